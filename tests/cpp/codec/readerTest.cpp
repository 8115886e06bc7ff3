// Direct reading rules: scalars, texts, enums, failures of the wire itself.

#include <gtest/gtest.h>

#include "codecTestUtil.h"
#include "velvona/codec/value.h"

namespace codec_test {
namespace {

// Feeds hand-built msgpack bytes to the value readers and checks the exact outcome: the decoded
// value, or the full text of the failure. Most tests hand a table to check_rows, which compares
// what outcome returns with the wanted text, while direct read calls check the values that a plain
// "ok" would hide. Later tests go beneath that layer, comparing the two ways Reader takes a
// number, and check the text rendering of whole values. Failure texts are compared to the
// character, so rewording a message breaks rows here. The tests share no state and can run in any
// order.
struct Row {
  const char* name;
  std::string bytes;
  std::string want;  // "ok" or the failure text
};

// C selects the codec and falls back to Auto. Rows are checked with EXPECT, so one bad row does
// not hide the ones after it, and the row name plus hex dump tell which one failed.
template <class T, class C = Auto>
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // The extra parentheses around the outcome call are needed: without them the preprocessor
    // would split the macro arguments at the comma in the template argument list.
    EXPECT_EQ((outcome<T, C>(row.bytes)), row.want) << row.name << " bytes=" << to_hex(row.bytes);
  }
}

TEST(CodecReader, IntegersWidenAcrossMarkersAndFailOutOfRange) {
  // Three kinds of failure are kept apart. A number that does not fit is an invalid value (300 is
  // above 255), a float, nil or boolean is an invalid type, and text, bin, array, map, ext or the
  // reserved marker is reported by its marker name. The width and sign of the marker do not
  // matter, only the value, which is why a signed 5 still reads as u8.
  check_rows<std::uint8_t>({
      {"uint8 200", U(200), "ok"},
      {"uint16 300", U(300), "invalid value: integer `300`, expected u8"},
      {"int8 5", I8(5), "ok"},
      {"negative fixint", NEG(-1), "invalid value: integer `-1`, expected u8"},
      {"float", F64(1.0), "invalid type: floating point `1.0`, expected u8"},
      {"nil", NIL, "invalid type: unit value, expected u8"},
      {"bool", TRUE_, "invalid type: boolean `true`, expected u8"},
      {"text", S("abc"), "wrong msgpack marker FixStr(3)"},
      {"str8", B({0xd9, 0x01, 'a'}), "wrong msgpack marker Str8"},
      {"array", A(2) + U(1) + U(2), "wrong msgpack marker FixArray(2)"},
      {"map", M(0), "wrong msgpack marker FixMap(0)"},
      {"bin", BIN("x"), "wrong msgpack marker Bin8"},
      {"ext", B({0xd4, 0x01, 0x00}), "wrong msgpack marker FixExt1"},
      {"reserved", B({0xc1}), "wrong msgpack marker Reserved"},
  });
  // The lower bound is tested on both sides: -2147483648 fits in i32 and -2147483649 does not.
  // 3000000000 passes the upper bound of 2147483647. A float is refused for its kind before range
  // matters.
  check_rows<std::int32_t>({
      {"uint32 3e9", U32(3000000000u), "invalid value: integer `3000000000`, expected i32"},
      {"int64 -2^31", I64(-2147483648ll), "ok"},
      {"int64 -2^31-1", I64(-2147483649ll), "invalid value: integer `-2147483649`, expected i32"},
      {"float 1.5", F64(1.5), "invalid type: floating point `1.5`, expected i32"},
  });
  check_rows<std::uint32_t>({
      {"uint64 2^32", U64(1ull << 32), "invalid value: integer `4294967296`, expected u32"},
      {"uint64 2^32-1", U64((1ull << 32) - 1), "ok"},
      {"int8 -1", I8(-1), "invalid value: integer `-1`, expected u32"},
  });
  // 2^63 is one past the largest i64. The message must print it as an unsigned number, not wrapped
  // to a negative one.
  check_rows<std::int64_t>({
      {"uint64 2^63", U64(1ull << 63), "invalid value: integer `9223372036854775808`, expected i64"},
  });
  // The tables above prove only that a read succeeded. These lines prove that the number itself
  // survives the change of width or sign.
  EXPECT_EQ(read<std::uint8_t>(U(200)).value(), 200);
  EXPECT_EQ(read<std::uint32_t>(I8(5)).value(), 5u);
  EXPECT_EQ(read<std::int64_t>(I64(-7)).value(), -7);
}

TEST(CodecReader, RealsTakeEveryIntegerAndBothFloatWidths) {
  EXPECT_EQ(read<double>(U(7)).value(), 7.0);
  EXPECT_EQ(read<double>(U(100)).value(), 100.0);
  EXPECT_EQ(read<double>(NEG(-3)).value(), -3.0);
  // 1.5 is exact in binary, so the 32-bit form widens to precisely the same double. A value such
  // as 0.1f would not compare equal to 0.1.
  EXPECT_EQ(read<double>(F32(1.5f)).value(), 1.5);
  EXPECT_EQ(read<double>(F64(0.1)).value(), 0.1);
  // Text is not parsed as a number, even when it spells one, and it fails by marker name just as
  // it does for integers.
  check_rows<double>({
      {"nil", NIL, "invalid type: unit value, expected f64"},
      {"bool", FALSE_, "invalid type: boolean `false`, expected f64"},
      {"text", S("1.5"), "wrong msgpack marker FixStr(3)"},
  });
}

TEST(CodecReader, BooleansTakeOnlyTrueAndFalse) {
  EXPECT_TRUE(read<bool>(TRUE_).value());
  EXPECT_FALSE(read<bool>(FALSE_).value());
  // There is no conversion by truthiness: the integer 1 and the text "true" both fail.
  check_rows<bool>({
      {"int", U(1), "invalid type: integer `1`, expected a boolean"},
      {"nil", NIL, "invalid type: unit value, expected a boolean"},
      {"text", S("true"), "wrong msgpack marker FixStr(4)"},
  });
}

TEST(CodecReader, TextsNeedUtf8AndAcceptUtf8Bins) {
  // A bin whose bytes are valid UTF-8 is accepted as text.
  EXPECT_EQ(read<std::string>(BIN("abc")).value(), "abc");
  EXPECT_EQ(read<std::string>(S("台積電")).value(), "台積電");
  // A borrowed text points into the input buffer.
  std::string in = S("2330");
  auto v = read<std::string_view>(in).value();
  EXPECT_EQ(v, "2330");
  // The text starts one byte in because a four-byte text needs only a one-byte marker in front.
  // The view stays valid only as long as the input string does, which is why the input is a named
  // variable.
  EXPECT_EQ(v.data(), in.data() + 1);
  // In the UTF-8 failures the index is the count of good bytes before the bad sequence. For 61 62
  // e2 28 a1, "ab" is good and e2 is not followed by a continuation byte, so one byte is invalid
  // from index 2. For e2 82 28 the first two bytes fit and the third does not, giving two bytes
  // from index 0. A sequence that just runs out is called incomplete instead. Bad bytes in a bin
  // take a different message, which shows no index.
  check_rows<std::string>({
      {"bad utf8 str", S("\xff\xfe"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad second byte", S("ab\xe2\x28\xa1"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"bad third byte", S("\xe2\x82\x28"),
       "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"cut sequence", S("a\xe2\x82"), "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"bad utf8 bin", BIN("\xff"), "invalid value: byte array, expected a string"},
      {"int", U(1), "invalid type: integer `1`, expected a string"},
      {"nil", NIL, "invalid type: unit value, expected a string"},
      {"array", A(0), "invalid type: sequence, expected a string"},
      {"map", M(0), "invalid type: map, expected a string"},
      {"ext", B({0xd4, 0x01, 0x00}), "invalid type: newtype struct, expected a string"},
  });
  check_rows<std::string_view>({{"int", U(1), "invalid type: integer `1`, expected a borrowed string"}});
}

TEST(CodecReader, CutInputNamesWhereItEnded) {
  // The text tells how far the read got: no marker at all, a length that is cut, or a payload
  // shorter than its length. In the last row 0xa5 announces five bytes and only two follow.
  check_rows<std::string>({
      {"empty", "", "IO error while reading marker: failed to fill whole buffer"},
      {"cut length", B({0xda, 0x00}), "IO error while reading data: failed to fill whole buffer"},
      {"cut payload", B({0xa5, 'a', 'b'}), "IO error while reading data: unexpected end of file"},
  });
  check_rows<std::uint64_t>({{"cut number", B({0xcf, 0, 0, 0}), "IO error while reading data: failed to fill whole buffer"}});
  // The header promises two elements and one is present, so the failure comes from looking for the
  // marker of the second.
  check_rows<std::vector<std::int32_t>>({
      {"missing element", A(2) + U(1), "IO error while reading marker: failed to fill whole buffer"},
      {"cut array16 length", B({0xdc, 0x00}), "IO error while reading data: failed to fill whole buffer"},
  });
}

// The in-place number read takes every fixed-width number marker exactly
// as the general head read does, and a cut one not at all.
TEST(CodecReader, InPlaceNumbersMatchTheHeadRead) {
  // The list covers the ends of each width, where sign extension or byte order would go wrong:
  // 0xd1 0x80 0x00 is -32768 and 0xd1 0x7f 0xff is 32767. The smallest 64-bit number is written as
  // a subtraction because its magnitude does not fit a signed literal.
  const std::string forms[] = {
      U(0), U(127), NEG(-32), NEG(-1), U(200), U16(65535), U32(4294967295u), U64(18446744073709551615ull),
      U64(1704268800000000000ull), I8(-128), I8(127), B({0xd1, 0x80, 0x00}), B({0xd1, 0x7f, 0xff}),
      B({0xd2, 0x80, 0, 0, 0}), I64(-9223372036854775807ll - 1), I64(5), F32(0.1f), F32(-1e38f),
      F64(-0.0), F64(1e300), F64(0.1)};
  for (const std::string& f : forms) {
    // Each reader keeps its own position over the same bytes, so neither read affects the other.
    Reader a(as_bytes(f)), b(as_bytes(f));
    Head x, y;
    ASSERT_TRUE(a.number_in_place(x)) << to_hex(f);
    ASSERT_TRUE(b.head(y)) << to_hex(f);
    EXPECT_EQ(x.fam, y.fam) << to_hex(f);
    EXPECT_EQ(x.marker, y.marker) << to_hex(f);
    if (y.fam == Family::UInt) {
      EXPECT_EQ(x.u, y.u) << to_hex(f);
    }
    if (y.fam == Family::SInt) {
      EXPECT_EQ(x.i, y.i) << to_hex(f);
    }
    if (y.fam == Family::F32 || y.fam == Family::F64) {
      // The bytes are compared rather than the values, because == would treat -0.0 and 0.0 as
      // equal and miss a lost sign.
      EXPECT_EQ(std::memcmp(&x.f, &y.f, sizeof x.f), 0) << to_hex(f);
    }
    EXPECT_EQ(a.remaining(), 0u) << to_hex(f);
    // Each proper prefix, the empty one included, must be refused with the position unmoved, so
    // that a head read can still start at the marker.
    for (std::size_t n = 0; n < f.size(); ++n) {
      const std::string cut = f.substr(0, n);
      Reader c(as_bytes(cut));
      EXPECT_FALSE(c.number_in_place(x)) << to_hex(cut);
      EXPECT_EQ(c.remaining(), n) << to_hex(cut);
    }
  }
  // Anything else is left to the head read.
  for (const std::string& other : {NIL, TRUE_, S("1"), A(0), M(0), BIN(""), B({0xd4, 1, 0}), B({0xc1})}) {
    Reader r(as_bytes(other));
    Head h;
    EXPECT_FALSE(r.number_in_place(h)) << to_hex(other);
    EXPECT_EQ(r.remaining(), other.size());
  }
}

TEST(CodecReader, EnumsTakeTextIndexOrOneEntryMap) {
  // The map form needs exactly one entry with nil as its value. When the count is wrong, the
  // number in the message is the count that was found, so two entries give "expected 2". An index
  // must come as an unsigned integer: a signed 1 fails although 1 is in range. Bad UTF-8 fails at
  // once in a str, but in a bin the bad byte becomes U+FFFD and the result fails as an unknown
  // name. That literal is split so that the F is not taken as part of the hex escape.
  check_rows<AccountType>({
      {"text", S("F"), "ok"},
      {"index", U(1), "ok"},
      {"map to nil", M(1) + S("F") + NIL, "ok"},
      {"map from index", M(1) + U(1) + NIL, "ok"},
      {"bin text", BIN("F"), "ok"},
      {"map to value", M(1) + S("F") + U(1), "wrong msgpack marker FixPos(1)"},
      {"map of two", M(2) + S("F") + NIL + S("S") + NIL, "array had incorrect length, expected 2"},
      {"empty map", M(0), "array had incorrect length, expected 0"},
      {"index too big", U(3), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"signed index", I8(1), "invalid type: integer `1`, expected variant identifier"},
      {"nil", NIL, "invalid type: unit value, expected variant identifier"},
      {"float", F64(1.0), "invalid type: floating point `1.0`, expected variant identifier"},
      {"array", A(0), "invalid type: sequence, expected variant identifier"},
      {"unknown text", S("Stock"), "unknown variant `Stock`, expected one of `S`, `F`, `H`"},
      {"bad utf8 bin", BIN("\xff" "F"), "unknown variant `\xEF\xBF\xBD" "F`, expected one of `S`, `F`, `H`"},
      {"bad utf8 str", S("\xff"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  });
  EXPECT_EQ(read<AccountType>(M(1) + S("F") + NIL).value(), AccountType::Future);
  // Indexes count from zero in the order the failure texts list the names: TSE, OTC, OES, TAIFEX,
  // so 3 is TAIFEX.
  EXPECT_EQ(read<velvona::Exchange>(U(3)).value(), velvona::Exchange::TAIFEX);
  EXPECT_EQ(read<Status>(M(1) + S("Filled") + NIL).value(), Status::Filled);
  EXPECT_EQ(read<FuturesPriceType>(S("MKP")).value(), FuturesPriceType::MKP);
  check_rows<velvona::Exchange>({
      {"index 5", U(5), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"lower case", S("tse"), "unknown variant `tse`, expected one of `TSE`, `OTC`, `OES`, `TAIFEX`, `TIM`"},
  });
  // Names match exactly, with no case folding or trimming. With two variants the message joins
  // them with "or"; longer lists use "expected one of".
  check_rows<Action>({
      {"lower case", S("buy"), "unknown variant `buy`, expected `Buy` or `Sell`"},
      {"trailing blank", S("Buy "), "unknown variant `Buy `, expected `Buy` or `Sell`"},
  });
  // MKP is a futures price type only, so the stock enum must refuse the same text that
  // FuturesPriceType accepts above.
  check_rows<StockPriceType>({{"MKP", S("MKP"), "unknown variant `MKP`, expected `LMT` or `MKT`"}});
  check_rows<Status>({{"index 8", U(8), "invalid value: integer `8`, expected variant index 0 <= i < 8"}});
  check_rows<velvona::SecurityType>({{"index 4", U(4), "invalid value: integer `4`, expected variant index 0 <= i < 4"}});
}

TEST(CodecReader, TextOnlyEnumsFailWithTheirOwnTexts) {
  // Dowm and Down are separate texts, and each must give the enumerator of the same spelling.
  EXPECT_EQ((read<ChangeType, ChangeTypeCodec>(S("Dowm")).value()), ChangeType::Dowm);
  EXPECT_EQ((read<ChangeType, ChangeTypeCodec>(S("Down")).value()), ChangeType::Down);
  EXPECT_EQ((read<ChangeType, ChangeTypeCodec>(S("LimitDown")).value()), ChangeType::LimitDown);
  EXPECT_EQ((read<TickType, TickTypeCodec>(S("None")).value()), TickType::None);
  EXPECT_EQ((outcome<TickType, TickTypeCodec>(S(""))), "Unknown TickType: ");
  EXPECT_EQ((outcome<ChangeType, ChangeTypeCodec>(S("up"))), "Unknown ChangeType: up");
  // These codecs accept neither the index nor the one-entry map that the other enums allow; both
  // fail as a wrong kind where a string is expected.
  EXPECT_EQ((outcome<TickType, TickTypeCodec>(U(1))), "invalid type: integer `1`, expected a string");
  EXPECT_EQ((outcome<TickType, TickTypeCodec>(M(1) + S("Buy") + NIL)), "invalid type: map, expected a string");
}

TEST(CodecReader, ListsAndFixedArrays) {
  EXPECT_TRUE(read<std::vector<std::int32_t>>(A(0)).value().empty());
  // A bin reads as a list with one element per byte, so 01 02 gives {1, 2}.
  EXPECT_EQ(read<std::vector<std::int32_t>>(BIN("\x01\x02")).value(), (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(read<std::vector<std::int32_t>>(BIN("")).value().empty());
  check_rows<std::vector<std::int32_t>>({
      {"nil", NIL, "invalid type: unit value, expected a sequence"},
      {"text", S("ab"), "invalid type: string \"ab\", expected a sequence"},
      {"map", M(0), "invalid type: map, expected a sequence"},
      {"bad element", A(1) + S("x"), "wrong msgpack marker FixStr(1)"},
  });
  // The two length failures carry different numbers: too few elements reports the count found, 3,
  // while too many reports the count wanted, 5.
  check_rows<std::array<std::int64_t, 5>>({
      {"five", A(5) + U(1) + U(2) + U(3) + U(4) + U(5), "ok"},
      {"three", A(3) + U(1) + U(2) + U(3), "invalid length 3, expected an array of length 5"},
      {"six", A(6) + U(1) + U(2) + U(3) + U(4) + U(5) + U(6), "array had incorrect length, expected 5"},
  });
  // Optionals inside a bin-as-sequence see plain numbers, not payloads.
  check_rows<std::vector<std::optional<std::int32_t>>>({
      {"bin", BIN("\x01"), "invalid type: integer `1`, expected option"},
      {"nil element", A(2) + NIL + U(4), "ok"},
  });
}

TEST(CodecReader, ShownTextsAreEscaped) {
  EXPECT_EQ(outcome<std::int32_t>(S("a")), "wrong msgpack marker FixStr(1)");
  EXPECT_EQ(outcome<BaseContract>(S("q\"\\\n\t\x01")),
            "invalid type: string \"q\\\"\\\\\\n\\t\\u{1}\", expected struct BaseContract");
  // The 32-bit float is widened before it is shown, which exposes the digits that 0.1f really
  // holds.
  EXPECT_EQ(outcome<BaseContract>(F32(0.1f)),
            "invalid type: floating point `0.10000000149011612`, expected struct BaseContract");
  // Large floats are written out in full with a trailing .0, never with an exponent.
  EXPECT_EQ(outcome<BaseContract>(F64(1e21)),
            "invalid type: floating point `1000000000000000000000.0`, expected struct BaseContract");
  EXPECT_EQ(outcome<BaseContract>(F64(-0.0)), "invalid type: floating point `-0.0`, expected struct BaseContract");
}

// Builds that many one-element arrays around a nil, so two levels give [[nil]].
std::string nested_arrays(int levels) {
  std::string s;
  for (int k = 0; k < levels; ++k) s += A(1);
  return s + NIL;
}

TEST(CodecReader, DepthBudgetAllows1023Levels) {
  EXPECT_EQ(render_value_text(as_bytes(nested_arrays(1023))).substr(0, 4), "[[[[");
  EXPECT_EQ(render_value_text(as_bytes(nested_arrays(1024))), "depth limit exceeded");
  // Skipped values count the same way, the record's own map included.
  std::string ok = M(2) + S("status_code") + U(200) + S("x") + nested_arrays(1022);
  // The record's own map is one level and the skipped value adds 1023, which makes 1024, one more
  // than allowed. The accepted case above has 1022 and lands on the limit.
  std::string deep = M(2) + S("status_code") + U(200) + S("x") + nested_arrays(1023);
  EXPECT_EQ(outcome<ResponseStatus>(ok), "ok");
  EXPECT_EQ(outcome<ResponseStatus>(deep), "depth limit exceeded");
  auto r = read<ResponseStatus>(deep);
  EXPECT_EQ(r.error().kind, DecodeErrorKind::DepthLimitExceeded);
  EXPECT_EQ(r.error().debug(), "DepthLimitExceeded");
}

TEST(CodecReader, DiagnosticFormNamesTheKind) {
  // debug() wraps the detail in the name of its kind. For LengthMismatch the number is the field
  // count of the record, 2, not the three elements sent.
  EXPECT_EQ(read<ResponseStatus>(M(0)).error().debug(), "Syntax(\"missing field `status_code`\")");
  EXPECT_EQ(read<std::int32_t>(S("abc")).error().debug(), "TypeMismatch(FixStr(3))");
  EXPECT_EQ(read<std::int32_t>("").error().debug(), "InvalidMarkerRead(\"failed to fill whole buffer\")");
  EXPECT_EQ(read<ResponseStatus>(A(3) + U(200) + NIL + U(1)).error().debug(), "LengthMismatch(2)");
}

TEST(CodecValueText, RendersEveryKind) {
  std::string in = A(10) + NIL + TRUE_ + NEG(-3) + U(1ull << 40) + F64(2.0) + F32(0.1f) + S("a\"b") +
                   BIN("\x01\x02") + (M(1) + S("k") + A(2) + U(1) + U(2)) + B({0xd5, 0x05, 0x01, 0x02});
  // Rendering differs from the failure texts: 2.0 loses its fraction and the 32-bit 0.1 stays
  // short instead of being widened. A bin becomes a list of its bytes, and an ext becomes a pair
  // of its type and its bytes, here 5 and [1, 2].
  EXPECT_EQ(render_value_text(as_bytes(in)),
            "[nil, true, -3, 1099511627776, 2, 0.1, \"a\\\"b\", [1, 2], {\"k\": [1, 2]}, [5, [1, 2]]]");
  // A str that is not UTF-8 falls back to the list of its bytes.
  EXPECT_EQ(render_value_text(as_bytes(S("\xff"))), "[255]");
  EXPECT_EQ(render_value_text(as_bytes(B({0xc1}))), "wrong msgpack marker Reserved");
}

// A text cut for a log line keeps whole characters and tells its length.
TEST(CodecValueText, ACappedTextKeepsWholeCharactersAndTellsItsLength) {
  std::string e;
  for (int k = 0; k < 120; ++k) e += "\xc3\xa9";  // two bytes each
  const std::string in = A(2) + S(e) + S(e);
  const std::string text = render_value_text(as_bytes(in));
  ASSERT_EQ(text.size(), 488u);  // ["é...", "é..."]
  // Each text is 240 bytes, and brackets, quotes and separator add 8, giving 488. The second text
  // starts at offset 246, so a cap of 256 keeps ten of its bytes, five whole characters. A cap of
  // 257 would split the sixth and must back up to the same place.
  const std::string cut = text.substr(0, 256) + "... (488 bytes of text)";
  // 256 falls between two characters of the second text, 257 inside one.
  EXPECT_EQ(render_value_text_capped(as_bytes(in), 256), cut);
  EXPECT_EQ(render_value_text_capped(as_bytes(in), 257), cut);
  // A cap equal to the length cuts nothing, so no length note is added.
  EXPECT_EQ(render_value_text_capped(as_bytes(in), 488), text);
  // A failure text is capped in the same way as a rendered value.
  EXPECT_EQ(render_value_text_capped(as_bytes(B({0xc1})), 8), "wrong ms... (29 bytes of text)");
}

}  // namespace
}  // namespace codec_test
