// Record reading by field table: map, array and bin forms, key rules,
// presence classes, and the two-form values read from a buffered tree.

#include <gtest/gtest.h>

#include "codecTestUtil.h"

namespace codec_test {
namespace {

// Checks how whole records are decoded from msgpack: from a map keyed by field name or index, from
// an array by position, or from a bin whose bytes stand for array elements. It then covers
// positions, where each element is tried as a stock position first and as a futures position
// second, and ends with the readers for decimals, price ladders, dates and times. Tables compare
// outcome texts, and cases that depend on the decoded value use read. The position tests share
// helpers: stock_position_map builds a valid row, positions_of wraps it in a response, and only
// takes the single element back out.
struct Row {
  const char* name;
  std::string bytes;
  std::string want;
};

// Each type is read with its default codec here. Cases that need a special codec call read or
// outcome directly.
template <class T>
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(outcome<T>(row.bytes), row.want) << row.name << " bytes=" << to_hex(row.bytes);
  }
}

// This is the encoded key with its marker, not the bare name, so it can be joined straight to
// other encoded items.
const std::string kCode = S("status_code");

TEST(CodecRecord, MapKeysByNameOrIndexUnknownSkipped) {
  // An unsigned integer of any width works as a field index, but a signed one fails even when it
  // is 0. Unknown names and indexes are skipped with their whole value, nested or not, yet that
  // value must still be well formed. Duplicates are judged by field and not by spelling, so the
  // name followed by index 0 counts as a repeat. Reading stops at the end of the record, so bytes
  // after it are ignored.
  check_rows<ResponseStatus>({
      {"by name", M(1) + kCode + U(200), "ok"},
      {"by index", M(1) + U(0) + U(200), "ok"},
      {"by uint16 index", M(1) + U16(0) + U(200), "ok"},
      {"by uint64 index", M(1) + U64(0) + U(200), "ok"},
      {"index past fields", M(2) + U(5) + S("x") + kCode + U(200), "ok"},
      {"unknown nested", M(2) + S("trace") + (M(1) + S("a") + A(2) + M(0) + A(0)) + kCode + U(200), "ok"},
      {"bin key", M(1) + BIN("status_code") + U(200), "ok"},
      {"case matters", M(1) + S("Status_code") + U(200), "missing field `status_code`"},
      {"negative key", M(1) + NEG(-1) + U(200), "invalid type: integer `-1`, expected field identifier"},
      {"int8 key 0", M(1) + I8(0) + U(200), "invalid type: integer `0`, expected field identifier"},
      {"nil key", M(1) + NIL + U(200), "invalid type: unit value, expected field identifier"},
      {"bool key", M(1) + TRUE_ + U(200), "invalid type: boolean `true`, expected field identifier"},
      {"float key", M(1) + F64(1.5) + U(200), "invalid type: floating point `1.5`, expected field identifier"},
      {"array key", M(1) + A(0) + U(200), "invalid type: sequence, expected field identifier"},
      {"map key", M(1) + M(0) + U(200), "invalid type: map, expected field identifier"},
      {"repeated", M(2) + kCode + U(200) + kCode + U(200), "duplicate field `status_code`"},
      {"repeated by index", M(2) + kCode + U(200) + U(0) + U(201), "duplicate field `status_code`"},
      {"empty", M(0), "missing field `status_code`"},
      {"trailing bytes", M(1) + kCode + U(200) + B({0xc1, 0xff}), "ok"},
      {"unknown value cut", M(2) + S("x") + B({0xa5, 'a'}), "IO error while reading data: unexpected end of file"},
      {"unknown value reserved", M(2) + S("x") + B({0xc1}), "wrong msgpack marker Reserved"},
  });
  // Index 5 is past the two fields, so its value is skipped and must not end up in detail.
  auto r = read<ResponseStatus>(M(2) + U(5) + S("x") + U(0) + U(200));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().status_code, 200u);
  EXPECT_FALSE(r.value().detail);
  // A str key that is not UTF-8 is still matched as bytes, and skipped.
  EXPECT_EQ(outcome<ResponseStatus>(M(2) + S("\xff") + U(1) + kCode + U(200)), "ok");
}

TEST(CodecRecord, ArrayFormDefaultsTrailingFieldsAndRejectsExtra) {
  // Elements fill the fields in order, and a missing last element leaves detail absent. With too
  // many elements the known fields are still read first, so a bad first element is reported ahead
  // of the wrong length.
  check_rows<ResponseStatus>({
      {"one element", A(1) + U(200), "ok"},
      {"two elements", A(2) + U(200) + S("d"), "ok"},
      {"empty", A(0), "invalid length 0, expected struct ResponseStatus with 2 elements"},
      {"three", A(3) + U(200) + NIL + U(1), "array had incorrect length, expected 2"},
      // The elements are read before the length is judged.
      {"three bad first", A(3) + S("x") + NIL + U(1), "wrong msgpack marker FixStr(1)"},
  });
  check_rows<ResponseHeader>({
      {"envelope as two", A(2) + (A(1) + U(200)) + M(0), "array had incorrect length, expected 1"},
      {"empty", A(0), "invalid length 0, expected struct ResponseHeader with 1 element"},
  });
  // An optional field still holds its position.
  check_rows<BaseContract>({
      {"three", A(3) + S("STK") + S("TSE") + S("2330"), "invalid length 3, expected struct BaseContract with 4 elements"},
      {"four", A(4) + S("STK") + S("TSE") + S("2330") + NIL, "ok"},
  });
}

TEST(CodecRecord, BinStandsForAnArrayOfBytes) {
  // The single byte c8 is 200 and fills the first field; detail has no byte and stays absent.
  auto r = read<ResponseStatus>(BIN("\xc8"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().status_code, 200u);
  EXPECT_FALSE(r.value().detail);
  // The second byte is offered to detail as the integer 1, which is not one of the kinds it takes.
  check_rows<ResponseStatus>({
      {"empty bin", BIN(""), "invalid length 0, expected struct ResponseStatus with 2 elements"},
      {"two bytes", BIN("\xc8\x01"), "invalid type: integer `1`, expected a string, array, or null"},
  });
  // An enum read straight from the wire accepts 1 as an index, but a byte taken from a bin is
  // refused.
  check_rows<Account>({{"enum from byte", BIN("\x01"), "invalid type: integer `1`, expected enum AccountType"}});
}

TEST(CodecRecord, WrongKindNamesTheRecord) {
  // A str is quoted in the message, so it must be valid UTF-8 first; the bytes c3 28 fail on that
  // instead of on the kind. A reserved marker or empty input likewise fails before the record can
  // complain about the kind.
  check_rows<ResponseHeader>({
      {"nil", NIL, "invalid type: unit value, expected struct ResponseHeader"},
      {"true", TRUE_, "invalid type: boolean `true`, expected struct ResponseHeader"},
      {"int", U(5), "invalid type: integer `5`, expected struct ResponseHeader"},
      {"negative", NEG(-5), "invalid type: integer `-5`, expected struct ResponseHeader"},
      {"float", F64(1.5), "invalid type: floating point `1.5`, expected struct ResponseHeader"},
      {"text", S("abc"), "invalid type: string \"abc\", expected struct ResponseHeader"},
      {"bad utf8 text", S("\xc3\x28"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ext", B({0xd4, 0x01, 0x00}), "invalid type: newtype struct, expected struct ResponseHeader"},
      {"reserved", B({0xc1}), "wrong msgpack marker Reserved"},
      {"empty", "", "IO error while reading marker: failed to fill whole buffer"},
  });
}

TEST(CodecRecord, AccountFieldsAllDefaulted) {
  // Four of the six fields are given by position and the other two take their defaults, false and
  // the empty text.
  auto a = read<Account>(A(4) + S("F") + S("P1") + S("B1") + S("A1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a.value().account_type, AccountType::Future);
  EXPECT_EQ(a.value().account_id, "A1");
  EXPECT_FALSE(a.value().signed_);
  EXPECT_EQ(a.value().username, "");
  auto b = read<Account>(M(1) + S("account_id") + S("X"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b.value().account_type, AccountType::Stock);
  EXPECT_EQ(b.value().person_id, "");
  // Defaults apply to absent fields only: a nil that is present is read as a value and fails.
  // Since every field has a default, an empty map and an empty array are both complete accounts.
  check_rows<Account>({
      {"empty map", M(0), "ok"},
      {"empty array", A(0), "ok"},
      {"seven", A(7) + S("S") + S("") + S("") + S("") + FALSE_ + S("") + S(""), "array had incorrect length, expected 6"},
      {"nil text", M(1) + S("person_id") + NIL, "invalid type: unit value, expected a string"},
      {"int signed", M(1) + S("signed") + U(1), "invalid type: integer `1`, expected a boolean"},
      {"type X", M(1) + S("account_type") + S("X"), "unknown variant `X`, expected one of `S`, `F`, `H`"},
  });
}

TEST(CodecRecord, OptionalFieldNilAndAbsentAgree) {
  auto with_nil = read<BaseContract>(M(4) + S("security_type") + S("STK") + S("exchange") + S("TSE") + S("code") +
                                     S("2330") + S("target_code") + NIL);
  // The keys come in the reverse of field order to show that a map may list them in any order.
  auto absent = read<BaseContract>(M(3) + S("code") + S("2330") + S("exchange") + S("TSE") + S("security_type") +
                                   S("STK"));
  ASSERT_TRUE(with_nil);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(with_nil.value().target_code);
  EXPECT_FALSE(absent.value().target_code);
  EXPECT_EQ(absent.value().exchange, velvona::Exchange::TSE);
  // The first row lacks both security_type and exchange; the one that comes first in field order
  // is reported.
  check_rows<BaseContract>({
      {"missing first", M(1) + S("code") + S("2330"), "missing field `security_type`"},
      {"bad exchange", M(3) + S("security_type") + S("STK") + S("exchange") + S("ABC") + S("code") + S("1"),
       "unknown variant `ABC`, expected one of `TSE`, `OTC`, `OES`, `TAIFEX`, `TIM`"},
  });
}

// ---- two-form values ----

std::string stock_position_map(const std::string& extra = "", int extra_count = 0) {
  // The header count must match the entries that follow, so extra_count has to equal the number of
  // key and value pairs in extra. With a wrong count the reader would stop early or run into
  // whatever comes next.
  return M(8 + extra_count) + S("id") + U(1) + S("code") + S("2330") + S("direction") + S("Buy") + S("quantity") +
         U(10) + S("price") + F64(580.0) + S("last_price") + F64(590.0) + S("pnl") + U(5) + S("yd_quantity") + U(3) +
         extra;
}

// Wraps one encoded element as the only entry of a positions list. The caller may pass a map, an
// array or a damaged element.
std::string positions_of(const std::string& element) { return M(1) + S("positions") + A(1) + element; }

// Call this only on a successful result. The reference points into the result, so the result must
// outlive it, and at(0) throws if the list is empty.
const Position& only(const DecodeResult<PositionsResp>& r) { return r.value().positions.at(0); }

TEST(CodecUntagged, StockFormFirstThenFutures) {
  auto r = read<PositionsResp>(positions_of(stock_position_map()));
  ASSERT_TRUE(r) << r.error().text;
  // std::get throws if the futures form was chosen, so this line also proves which form won. The
  // row sends pnl as an integer, which must read as 5.0, and leaves out cond and interest, which
  // take their defaults.
  const auto& s = std::get<StockPosition>(only(r));
  EXPECT_EQ(s.cond, StockOrderCond::Cash);
  EXPECT_EQ(s.pnl, 5.0);
  EXPECT_EQ(s.interest, 0);

  // nil for a defaulted stock field fails the stock form; the futures form
  // ignores every stock-only key.
  auto fut = read<PositionsResp>(positions_of(stock_position_map(S("interest") + NIL, 1)));
  ASSERT_TRUE(fut) << fut.error().text;
  EXPECT_TRUE(std::holds_alternative<FuturePosition>(only(fut)));

  // direction is missing, and both forms need it. The final message is a general one that does not
  // say why either form failed.
  std::string neither = M(6) + S("id") + U(1) + S("code") + S("2330") + S("quantity") + U(10) + S("price") +
                        F64(1) + S("last_price") + F64(1) + S("pnl") + F64(1);
  EXPECT_EQ(outcome<PositionsResp>(positions_of(neither)), "data did not match any variant of untagged enum Position");
}

TEST(CodecUntagged, CondFormsAndBareIndex) {
  struct Case {
    const char* name;
    std::string cond;
    bool stock;
  };
  // A cond that the stock form cannot read raises no error: the row quietly becomes a futures
  // position, because that form ignores the key. So the flag is the only sign of a refusal. The
  // name as str or bin works, as does a one-entry map to nil keyed by name or small index. A bare
  // index, a uint16 index or a value other than nil does not.
  std::vector<Case> cases = {
      {"text", S("MarginTrading"), true},
      {"map from text", M(1) + S("MarginTrading") + NIL, true},
      {"map from index", M(1) + U(2) + NIL, true},
      {"map to value", M(1) + U(2) + U(0), false},
      {"bare index", U(2), false},
      {"map from uint16 index", M(1) + U16(2) + NIL, false},
      {"bytes holding the name", BIN("MarginTrading"), true},
  };
  // The cond pair is added as a ninth entry, hence the extra count of 1.
  for (const Case& c : cases) {
    auto r = read<PositionsResp>(positions_of(stock_position_map(S("cond") + c.cond, 1)));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(std::holds_alternative<StockPosition>(only(r)), c.stock) << c.name;
    if (c.stock) {
      EXPECT_EQ(std::get<StockPosition>(only(r)).cond, StockOrderCond::MarginTrading) << c.name;
    }
  }
  // The direction keeps the text-only rule: bytes holding "Buy" fit neither form.
  std::string row = stock_position_map();
  // Only the encoded value is swapped, so the entry count in the header stays right. If the text
  // were not found, replace would throw instead of letting the test pass on an unchanged row.
  row.replace(row.find(S("Buy")), S("Buy").size(), BIN("Buy"));
  EXPECT_EQ(outcome<PositionsResp>(positions_of(row)), "data did not match any variant of untagged enum Position");
}

TEST(CodecUntagged, IntegerKeysOnlyFromU8AndU64) {
  // The keys 0 to 7 stand for the eight required stock fields in order, so key 2 is the direction.
  std::string by_index = M(8) + U(0) + U(1) + U(1) + S("2330") + U(2) + S("Sell") + U(3) + U(10) + U(4) + F64(1) +
                         U(5) + F64(1) + U(6) + F64(1) + U(7) + U(0);
  auto r = read<PositionsResp>(positions_of(by_index));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(std::get<StockPosition>(only(r)).direction, Action::Sell);
  // substr(1) drops the one-byte header for eight entries, and a header for nine with an unknown
  // pair goes in front. Key 13 is just past the last stock field, index 12, and must be skipped
  // rather than fail the row.
  std::string extra13 = M(9) + U(13) + U(9) + by_index.substr(1);
  EXPECT_EQ(outcome<PositionsResp>(positions_of(extra13)), "ok");
  // Only key 3 changes, to a uint16. A record read straight from the wire accepts such a key, but
  // here it makes both forms fail.
  std::string u16key = M(8) + U(0) + U(1) + U(1) + S("2330") + U(2) + S("Sell") + U16(3) + U(10) + U(4) + F64(1) +
                       U(5) + F64(1) + U(6) + F64(1) + U(7) + U(0);
  EXPECT_EQ(outcome<PositionsResp>(positions_of(u16key)), "data did not match any variant of untagged enum Position");
}

TEST(CodecUntagged, ArrayLengthsPickTheForm) {
  // n must be at least 7, since seven elements are always written and the header has to match.
  // Positions from 7 up are filled with 0, except position 8, which is the cond and needs a valid
  // name.
  auto arr = [](int n) {
    std::string s = A(n) + U(1) + S("2330") + S("Buy") + U(10) + F64(1) + F64(2) + F64(3);
    for (int k = 7; k < n; ++k) s += k == 8 ? S("Cash") : U(0);
    return s;
  };
  // The stock form takes 8 to 13 elements and the futures form exactly 7. With 7 the stock form
  // lacks its last required field and the futures form fits; 14 is too long for both.
  auto r13 = read<PositionsResp>(positions_of(arr(13)));
  auto r8 = read<PositionsResp>(positions_of(arr(8)));
  auto r7 = read<PositionsResp>(positions_of(arr(7)));
  ASSERT_TRUE(r13 && r8 && r7);
  EXPECT_TRUE(std::holds_alternative<StockPosition>(only(r13)));
  EXPECT_TRUE(std::holds_alternative<StockPosition>(only(r8)));
  EXPECT_TRUE(std::holds_alternative<FuturePosition>(only(r7)));
  EXPECT_EQ(outcome<PositionsResp>(positions_of(arr(14))), "data did not match any variant of untagged enum Position");
}

TEST(CodecUntagged, NumbersAndListShapes) {
  // Returns the valid stock row with the value of one key replaced by v, whatever the length of
  // the old and new values.
  auto with = [](const char* key, const std::string& v) {
    std::string m = stock_position_map();
    std::string k = S(key);
    // The search uses the encoded key, whose first byte is its length marker. That keeps
    // "quantity" from matching inside "yd_quantity", where the byte in front is an underscore.
    std::size_t at = m.find(k);
    std::size_t vstart = at + k.size();
    // Replace the value that follows the key (one item of known size).
    Reader rd(as_bytes(std::string_view(m).substr(vstart)));
    // Skipping one item moves the reader to the end of the old value, so the distance from vstart
    // is the length to cut out.
    rd.skip();
    std::size_t vlen = static_cast<std::size_t>(rd.pos() - reinterpret_cast<const std::uint8_t*>(m.data() + vstart));
    return m.substr(0, vstart) + v + m.substr(vstart + vlen);
  };
  EXPECT_EQ(outcome<PositionsResp>(positions_of(with("quantity", F64(10.0)))),
            "data did not match any variant of untagged enum Position");
  // 2147483648 is one past the largest 32-bit signed integer. Both forms need the quantity, so
  // neither can take the row. A negative quantity, by contrast, is accepted.
  EXPECT_EQ(outcome<PositionsResp>(positions_of(with("quantity", U(2147483648u)))),
            "data did not match any variant of untagged enum Position");
  EXPECT_EQ(outcome<PositionsResp>(positions_of(with("quantity", I64(-5)))), "ok");

  EXPECT_TRUE(read<PositionsResp>(M(1) + S("positions") + A(0)).value().positions.empty());
  EXPECT_TRUE(read<PositionsResp>(M(1) + S("positions") + BIN("")).value().positions.empty());
  // The bin stands for a list with the integer 1 as its element, and a bare integer fits neither
  // form. An empty bin is simply an empty list.
  EXPECT_EQ(outcome<PositionsResp>(M(1) + S("positions") + BIN("\x01")),
            "data did not match any variant of untagged enum Position");
  EXPECT_EQ(outcome<PositionsResp>(M(0)), "missing field `positions`");

  std::string future = A(7) + U(2) + S("TXF") + S("Sell") + U(1) + F64(1) + F64(2) + F64(3);
  // Each element picks its form on its own, so one list can mix both kinds and even map and array
  // encodings, and the order is kept.
  auto mixed = read<PositionsResp>(M(1) + S("positions") + A(3) + stock_position_map() + future + stock_position_map());
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed.value().positions.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<StockPosition>(mixed.value().positions[0]));
  EXPECT_TRUE(std::holds_alternative<FuturePosition>(mixed.value().positions[1]));
  EXPECT_TRUE(std::holds_alternative<StockPosition>(mixed.value().positions[2]));
  // A cut element is a wire failure, not a form failure.
  std::string cut = M(1) + S("positions") + A(1) + stock_position_map();
  // The last byte is the whole value of yd_quantity, a one-byte integer. Its key is still read, so
  // the failure is a missing marker.
  cut.resize(cut.size() - 1);
  EXPECT_EQ(outcome<PositionsResp>(cut), "IO error while reading marker: failed to fill whole buffer");
}

// ---- special readers ----

TEST(CodecSpecial, DecimalFromTextIntegerOrFloat) {
  struct Case {
    std::string bytes;
    std::string want;  // text form, or the failure
  };
  // Text keeps its trailing zeros, so "1.50" stays 1.50, and an exponent is written out, so 1.5E-3
  // becomes 0.0015. Floats go through their shortest decimal text. -2.5 is exact in binary and
  // looks the same from a 32-bit float, while 580.3 does not. NaN and 1e30 have the right kind but
  // cannot be held, so they are invalid values; nil and bin are invalid types.
  std::vector<Case> cases = {
      {U(100), "100"},
      {S("100"), "100"},
      {S("1e2"), "100"},
      {S("1.50"), "1.50"},
      {S("-0.25"), "-0.25"},
      {S("1.5E-3"), "0.0015"},
      {I64(-2), "-2"},
      {F64(1.5), "1.5"},
      {F64(0.1), "0.1"},
      // A float 32 widened to 64 bits first, then its shortest text.
      {F32(0.1f), "0.10000000149011612"},
      {F32(580.3f), "580.2999877929688"},
      {F32(-2.5f), "-2.5"},
      {F64(1e-7), "0.0000001"},
      {S("abc"), "invalid value: string \"abc\", expected a Decimal type representing a fixed-point number"},
      {S(""), "invalid value: string \"\", expected a Decimal type representing a fixed-point number"},
      {F64(std::numeric_limits<double>::quiet_NaN()),
       "invalid value: floating point `NaN`, expected a Decimal type representing a fixed-point number"},
      {F64(1e30),
       "invalid value: floating point `1000000000000000000000000000000.0`, expected a Decimal type representing a "
       "fixed-point number"},
      {NIL, "invalid type: unit value, expected a Decimal type representing a fixed-point number"},
      {BIN("1"), "invalid type: byte array, expected a Decimal type representing a fixed-point number"},
  };
  for (const Case& c : cases) {
    auto r = read<Decimal>(c.bytes);
    EXPECT_EQ(r ? r.value().text() : r.error().text, c.want) << to_hex(c.bytes);
    // The buffered form (a value read for a two-form union) reads the same.
    Reader in(as_bytes(c.bytes));
    Tree t;
    // Buffering checks only that the bytes are well formed, so it must succeed even for rows that
    // are no decimal, such as "abc" or nil.
    ASSERT_TRUE(t.build(in)) << to_hex(c.bytes);
    Decimal d;
    if (r) {
      // Rows that read directly must give the same text from the tree, so a decimal does not
      // depend on which path reached it.
      ASSERT_TRUE(DecimalCodec::read_tree(t, 0, d)) << to_hex(c.bytes);
      EXPECT_EQ(d.text(), c.want) << to_hex(c.bytes);
    }
  }
  // Equality goes by value: the exponent form and the plain integer must compare equal.
  EXPECT_EQ(read<Decimal>(S("1e2")).value(), read<Decimal>(U(100)).value());
}

TEST(CodecSpecial, OptionalDecimalTextIsAbsentWhenNotADecimal) {
  using OD = std::optional<Decimal>;
  // Text that does not parse gives an absent value rather than an error. The rule is narrower than
  // for a plain Decimal, which reads "1e2" as 100 while it is absent here. Only a wrong kind, such
  // as an integer, still fails.
  EXPECT_EQ((read<OD, OptionalDecimalText>(S("12.5")).value()->text()), "12.5");
  EXPECT_FALSE((read<OD, OptionalDecimalText>(S("")).value()));
  EXPECT_FALSE((read<OD, OptionalDecimalText>(S("1e2")).value()));
  EXPECT_FALSE((read<OD, OptionalDecimalText>(NIL).value()));
  EXPECT_EQ((outcome<OD, OptionalDecimalText>(U(1))), "invalid type: integer `1`, expected a string");
}

TEST(CodecSpecial, LadderOfFive) {
  std::string five = A(5) + S("1") + S("2.5") + S("3") + S("4") + S("5");
  auto r = read<Ladder>(M(1) + S("price") + five);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r.value().price[1].text(), "2.5");
  // The two lists follow different rules. price takes texts only and has its own length message,
  // which gives the count received. volume is an ordinary fixed array of numbers, so four elements
  // report the length found and six report the length wanted. volume may also be left out, as in
  // the successful read above.
  check_rows<Ladder>({
      {"two", M(1) + S("price") + A(2) + S("1") + S("2"), "Expected array of length 5, got 2"},
      {"bad text", M(1) + S("price") + A(5) + S("1") + S("2") + S("x") + S("4") + S("5"),
       "Invalid decimal: unknown character"},
      {"numbers", M(1) + S("price") + A(5) + U(1) + U(2) + U(3) + U(4) + U(5),
       "invalid type: integer `1`, expected a string"},
      {"volume short", M(2) + S("price") + five + S("volume") + A(4) + U(1) + U(2) + U(3) + U(4),
       "invalid length 4, expected an array of length 5"},
      {"volume long", M(2) + S("price") + five + S("volume") + A(6) + U(1) + U(2) + U(3) + U(4) + U(5) + U(6),
       "array had incorrect length, expected 5"},
  });
}

TEST(CodecSpecial, FlexibleDates) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // A date is text in year, month, day order with - or /, or a whole number of Unix seconds or
  // milliseconds. The number must fall on midnight: 1709596800 is 19787 times 86400 and gives
  // 2024-03-05, while one second more is date_not_exact. Negative numbers reach back before 1970.
  // The same number sent as a msgpack integer is refused, since only text is read.
  std::vector<Case> cases = {
      {S("2024-03-05"), "2024-03-05"},
      {S("2024/03/05"), "2024-03-05"},
      {S("1709596800"), "2024-03-05"},
      {S("1709596800000"), "2024-03-05"},
      {S("-86400"), "1969-12-31"},
      {S("+0"), "1970-01-01"},
      {S("2024-02-29"), "2024-02-29"},
      {S("1709596801"), "date_not_exact"},
      {S("2024/3/5"), "too_short"},
      {S("2024-03-05T00:00"), "extra_characters"},
      {S("2024.03.05"), "invalid_char_date_sep"},
      {S("2023-02-29"), "out_of_range_day"},
      {S("2024-13-01"), "out_of_range_month"},
      {U(1709596800), "invalid type: integer `1709596800`, expected a borrowed string"},
  };
  for (const Case& c : cases) {
    auto r = read<Date>(c.bytes);
    EXPECT_EQ(r ? r.value().text() : r.error().text, c.want) << to_hex(c.bytes);
  }
}

TEST(CodecSpecial, TimesOfDay) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Seconds may be left out and print as 00. A fraction may follow a point or a comma, is padded
  // to six digits, so .5 becomes .500000, and fails with a seventh. The offset may come with or
  // without its colon, and its minus may be U+2212, the bytes e2 88 92. That literal is split so
  // that the digits after it are not read as part of the hex escape.
  std::vector<Case> cases = {
      {"09:30", "09:30:00"},
      {"09:30:15", "09:30:15"},
      {"09:30:15.5", "09:30:15.500000"},
      {"09:30:15,123456Z", "09:30:15.123456Z"},
      {"09:30:15+08:00", "09:30:15+08:00"},
      {"09:30:15+0800", "09:30:15+08:00"},
      {"09:30:15\xE2\x88\x92" "05:30", "09:30:15-05:30"},
      {"23:59:59z", "23:59:59Z"},
      {"24:00", "out_of_range_hour"},
      {"09:60", "out_of_range_minute"},
      {"09:30:15.1234567", "second_fraction_too_long"},
      {"9:30", "too_short"},
      {"09-30", "invalid_char_time_sep"},
      {"09:30Z1", "extra_characters"},
      {"09:30+24:00", "out_of_range_tz"},
  };
  for (const Case& c : cases) {
    auto r = read<TimeOfDay>(S(c.text));
    EXPECT_EQ(r ? r.value().text() : r.error().text, c.want) << c.text;
  }
  // A time without an offset must stay distinct from one marked Z, so the flag is checked on its
  // own.
  auto z = read<TimeOfDay>(S("09:30")).value();
  EXPECT_FALSE(z.has_offset);
  EXPECT_TRUE(read<TimeOfDay>(S("09:30Z")).value().has_offset);
}

}  // namespace
}  // namespace codec_test
