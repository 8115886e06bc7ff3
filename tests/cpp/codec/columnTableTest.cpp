// Column tables against the records they stand for: on every input both
// readers agree on success or on the failure text, and a table's columns,
// read back, are the record's lists.
#include <gtest/gtest.h>

#include <random>

#include "codecTestUtil.h"
#include "velvona/codec/columns.h"
#include "velvona/core/marketRecords.h"

namespace codec_test {
namespace {

using velvona::Notice;
using velvona::PyDailyQuotes;
using velvona::PyKBars;
using velvona::PyTicks;

// Equal element by element, floats bit for bit (a NaN equals itself).
template <class V>
bool same_values(const std::vector<V>& a, const std::vector<V>& b) {
  // The bytes are compared because == would call 0.0 and -0.0 equal and would fail a NaN against
  // itself. The size test comes first so that memcmp never reads past the shorter vector, and the
  // empty test keeps it from being handed the null pointer an empty vector may return.
  if constexpr (std::is_same_v<V, double>) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
  } else if constexpr (std::is_same_v<V, std::optional<double>>) {
    // Unequal sizes have to leave here, since the loop indexes both vectors by the length of the
    // first.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Both sides must agree on having a value before either is dereferenced. Once this passes,
      // testing a[i] alone is enough to know that b[i] holds one too.
      if (a[i].has_value() != b[i].has_value()) return false;
      if (a[i] && std::memcmp(&*a[i], &*b[i], sizeof(double)) != 0) return false;
    }
    return true;
  } else {
    // Integers, texts and optional texts have no bit patterns that == would blur, so the vector's
    // own comparison decides.
    return a == b;
  }
}

// Element by element, each member's column of `t` equals that member of
// `rec`.
template <auto... M, class R>
::testing::AssertionResult same_columns(const R& rec, const ColumnTable<R>& t) {
  // Holds the first fault found. The lambda returns at once when it is set, so later columns
  // cannot overwrite the message of the one that failed first.
  std::string fault;
  // g++ 12 reports a lambda used only through a fold as set but unused.
  [[maybe_unused]] auto one = [&]<auto Mk>() {
    using V = typename std::remove_cvref_t<decltype(rec.*Mk)>::value_type;
    // The index is derived from the member pointer, so the values read through Mk and the count
    // asked for by k concern the same column.
    constexpr std::size_t k = column_of<Mk>();
    std::vector<V> got;
    if (!fault.empty()) return;
    // The checks go from the read itself to the values and then to the stored count. By the last
    // one, got is known to match the record, so a wrong count is the table's own.
    if (!t.template values<Mk>(got)) fault = "column " + std::to_string(k) + " did not read back";
    else if (!same_values(got, rec.*Mk)) fault = "column " + std::to_string(k) + " differs";
    else if (t.count(k) != got.size()) fault = "column " + std::to_string(k) + " miscounted";
  };
  (one.template operator()<M>(), ...);
  // An empty member list expands the fold to nothing and ends in success here, which is how
  // agree_on can be called without naming any members.
  if (!fault.empty()) return ::testing::AssertionFailure() << fault;
  return ::testing::AssertionSuccess();
}

// Declared without a body: only the PyKBars specialization defines it, and other record types go
// through agree_on, which takes the members to compare as template arguments.
template <class R>
::testing::AssertionResult agree(const std::string& bytes);

template <>
::testing::AssertionResult agree<PyKBars>(const std::string& bytes) {
  // The same bytes are decoded twice, once into plain vectors and once into a column table, and
  // the first result is the measure for the second.
  auto rec = read<PyKBars>(bytes);
  auto tab = read<ColumnTable<PyKBars>>(bytes);
  // The texts are looked at only after both sides are known to have the same outcome, so when rec
  // has failed tab has an error to read as well.
  if (bool(rec) != bool(tab) || (!rec && rec.error().text != tab.error().text)) {
    return ::testing::AssertionFailure() << "record: " << (rec ? "ok" : rec.error().text)
                                         << " | table: " << (tab ? "ok" : tab.error().text);
  }
  // Failing alike counts as agreement. There are no values to compare then, and calling value()
  // below would have nothing to return.
  if (!rec) return ::testing::AssertionSuccess() << rec.error().text;
  using K = PyKBars;
  // The members are listed by hand, so a column added to the record is compared only once it is
  // named here.
  return same_columns<&K::ts, &K::Open, &K::High, &K::Low, &K::Close, &K::Volume, &K::Amount>(
      rec.value(), tab.value());
}

// R comes first and the members follow as a pack that may be empty. With an empty pack only
// success or the failure text is compared; when a read is expected to succeed, name the members to
// have their values checked too.
template <class R, auto... M>
::testing::AssertionResult agree_on(const std::string& bytes) {
  auto rec = read<R>(bytes);
  auto tab = read<ColumnTable<R>>(bytes);
  if (bool(rec) != bool(tab) || (!rec && rec.error().text != tab.error().text)) {
    return ::testing::AssertionFailure() << "record: " << (rec ? "ok" : rec.error().text)
                                         << " | table: " << (tab ? "ok" : tab.error().text);
  }
  if (!rec) return ::testing::AssertionSuccess();
  return same_columns<M...>(rec.value(), tab.value());
}

// Both arguments are columns already encoded, header included, and the other five are empty
// arrays. ts precedes Open in the map, so when both are bad the failure of ts is met first.
std::string kbars(const std::string& ts, const std::string& open = A(0)) {
  return M(7) + S("ts") + ts + S("Open") + open + S("High") + A(0) + S("Low") + A(0) +
         S("Close") + A(0) + S("Volume") + A(0) + S("Amount") + A(0);
}

// Every number form in the columns that take it.
std::string busy_kbars() {
  // Each array header must equal the number of elements written after it: ts announces 5 and five
  // numbers follow. With a wrong count the reader would take the next key for an element, and the
  // case would test something else. High is a bin, whose bytes stand for the elements.
  return M(7) + S("ts") + A(5) + U(1704268800000000000ull) + I64(-5) + U32(7) + I8(-3) + NEG(-1) +
         S("Open") + A(4) + F64(580.5) + F32(0.1f) + U(3) + I8(-2) + S("High") + BIN("\x01\xff") +
         S("Low") + A(1) + F64(-0.0) + S("Close") + A(2) + F64(1e300) + U64(18446744073709551615ull) +
         S("Volume") + A(3) + U16(300) + B({0xd1, 0x80, 0x00}) + B({0xd2, 0x80, 0, 0, 0}) +
         S("Amount") + A(0);
}

// Columns of one wire form each, as brokers write them (the strided check).
std::string uniform_kbars(std::uint64_t middle_ts = 1704268860000000000ull) {
  // Each column keeps to one marker throughout, so its elements all have the same width. middle_ts
  // replaces only the second stamp: passing 9223372036854775808, one more than the largest i64,
  // puts the bad value between two good ones, where looking at the first or last element alone
  // would miss it.
  return M(7) + S("ts") + A(3) + U64(1704268800000000000ull) + U64(middle_ts) + U64(1704268920000000000ull) +
         S("Open") + A(4) + F64(580.5) + F64(-0.0) + F64(1e300) + F64(581) + S("High") + A(2) + F32(0.1f) +
         F32(2.5f) + S("Low") + A(3) + U(0) + U(127) + U(5) + S("Close") + A(2) + I8(-3) + I8(100) + S("Volume") +
         A(3) + U32(300) + U32(4294967295u) + U32(0) + S("Amount") + A(2) + U64(18446744073709551615ull) + U64(1);
}

// The bytes are owned strings rather than C strings because encoded replies contain zero bytes,
// which would end a C string early.
struct Case {
  const char* what;
  std::string bytes;
  const char* text;  // the failure both report, or nullptr for a success
};

TEST(ColumnTable, AgreesWithTheRecordOnHostileReplies) {
  // A one-character text, whose marker is reported as FixStr(1) wherever a number was expected.
  const std::string bad = S("x");
  // The expected texts follow from where reading stops. "uint 64 stamps cut short" announces three
  // stamps but holds two, so the third read lands on the key "Open", four letters long, and
  // reports FixStr(4). The huge counts announce far more than the input holds and must end in a
  // read error at the end of the bytes. "index keys and an unknown key" uses 0 to 6 for the seven
  // columns, and the value under 7 is skipped.
  const Case cases[] = {
      {"every number form", busy_kbars(), nullptr},
      {"columns of one form", uniform_kbars(), nullptr},
      {"one stamp past i64 among uint 64s", uniform_kbars(9223372036854775808ull),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"volumes of fixints, uint 8 and uint 16 (forms a packer mixes)",
       M(7) + S("ts") + A(0) + S("Open") + A(0) + S("High") + A(0) + S("Low") + A(0) + S("Close") + A(0) +
           S("Volume") + A(5) + U(7) + U(200) + U16(4999) + NEG(-2) + U(0) + S("Amount") + A(0),
       nullptr},
      {"a stamp past i64 after smaller forms", kbars(A(3) + U(1) + U16(300) + U64(9223372036854775808ull)),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"a float among uint 64 stamps", kbars(A(3) + U64(1) + F64(2) + U64(3)),
       "invalid type: floating point `2.0`, expected i64"},
      {"float stamps", kbars(A(2) + F64(1) + F64(2)), "invalid type: floating point `1.0`, expected i64"},
      {"uint 64 stamps cut short", kbars(A(3) + U64(1) + U64(2)), "wrong msgpack marker FixStr(4)"},
      {"array form", A(7) + A(1) + U(1) + A(0) + A(0) + A(0) + A(2) + F64(1) + F32(2) + A(0) + A(0), nullptr},
      {"index keys and an unknown key", M(8) + U(6) + A(1) + F64(2.5) + U(0) + A(1) + U(9) + U(1) + A(0) + U(2) +
           A(0) + U(3) + A(0) + U(4) + A(0) + U(5) + A(0) + U(7) + M(1) + S("x") + A(2) + NIL + NIL, nullptr},
      {"a bin for a column", kbars(BIN("\x05\x00\xff")), nullptr},
      {"an empty bin", kbars(BIN("")), nullptr},
      {"columns of different lengths", kbars(A(3) + U(1) + U(2) + U(3), A(1) + F64(1)), nullptr},
      {"text at the first element", kbars(A(3) + bad + U(2) + U(3)), "wrong msgpack marker FixStr(1)"},
      {"text at a middle element", kbars(A(3) + U(1) + bad + U(3)), "wrong msgpack marker FixStr(1)"},
      {"float at the last element", kbars(A(3) + U(1) + U(2) + F64(1.5)),
       "invalid type: floating point `1.5`, expected i64"},
      {"first failing column decides", kbars(A(1) + NIL, A(1) + bad),
       "invalid type: unit value, expected i64"},
      {"nil column", kbars(NIL), "invalid type: unit value, expected a sequence"},
      {"map for a column", kbars(M(1) + U(1) + U(1)), "invalid type: map, expected a sequence"},
      {"nil price", kbars(A(0), A(2) + F64(1) + NIL), "invalid type: unit value, expected f64"},
      {"bool price", kbars(A(0), A(1) + TRUE_), "invalid type: boolean `true`, expected f64"},
      {"nested list price", kbars(A(0), A(1) + A(1) + U(1)), "wrong msgpack marker FixArray(1)"},
      {"ts past i64", kbars(A(1) + U64(9223372036854775808ull)),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"huge array count", M(7) + S("ts") + B({0xdd, 0xff, 0xff, 0xff, 0xff}) + U(1),
       "IO error while reading marker: failed to fill whole buffer"},
      {"huge bin length", kbars(B({0xc6, 0xff, 0xff, 0xff, 0xff}) + U(1)),
       "IO error while reading data: unexpected end of file"},
      {"huge map count", B({0xdf, 0xff, 0xff, 0xff, 0xff}) + S("ts") + A(0),
       "IO error while reading marker: failed to fill whole buffer"},
      {"duplicate column", M(2) + S("ts") + A(0) + S("ts") + A(0), "duplicate field `ts`"},
      {"missing column", M(1) + S("ts") + A(0), "missing field `Open`"},
      {"six columns", A(6) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0),
       "invalid length 6, expected struct PyKBars with 7 elements"},
      {"eight columns", A(8) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0),
       "array had incorrect length, expected 7"},
      {"a bin record", BIN("\x01\x02"), "invalid type: integer `1`, expected a sequence"},
      {"a text record", S("kbars"), "invalid type: string \"kbars\", expected struct PyKBars"},
      {"reserved marker", kbars(A(1) + B({0xc1})), "wrong msgpack marker Reserved"},
  };
  for (const Case& c : cases) {
    // Agreement alone would also hold if both readers were wrong in the same way.
    EXPECT_TRUE(agree<PyKBars>(c.bytes)) << c.what;
    // This pins the table's outcome to a literal text. Together with the agreement above it fixes
    // the record's outcome too, with a null text standing for "ok".
    EXPECT_EQ(outcome<ColumnTable<PyKBars>>(c.bytes), c.text ? c.text : "ok") << c.what;
  }
}

// Text, optional and 32-bit columns, through the same comparison.
TEST(ColumnTable, AgreesOnTextAndOptionalColumns) {
  using D = PyDailyQuotes;
  using N = Notice;
  using T = PyTicks;
  // Only the Code column varies. The header says 9 and nine keys follow, so a failure comes from
  // the column passed in and not from a missing field.
  auto quotes = [](const std::string& code) {
    return M(9) + S("Date") + A(1) + S("2024-01-05") + S("Code") + code + S("Open") + A(0) + S("High") +
           A(0) + S("Low") + A(0) + S("Close") + A(0) + S("Volume") + A(0) + S("Transaction") + A(0) +
           S("Amount") + A(1) + U(20123456789ull);
  };
  // Varies the two columns whose elements may be nil: updated_at holds optional texts and close
  // optional prices.
  auto notice = [](const std::string& updated, const std::string& close) {
    return M(5) + S("code") + A(1) + S("2330") + S("updated_at") + updated + S("close") + close +
           S("reason") + A(0) + S("announced_date") + A(0);
  };
  // tick_type is written last, so the seven one-element columns before it have been read by the
  // time its value succeeds or fails.
  auto ticks = [](const std::string& tick_type) {
    std::string out = M(8);
    for (const char* k : {"ts", "close", "volume", "bid_price", "bid_volume", "ask_price", "ask_volume"}) {
      // Every column gets the integer 1, prices included, which works because an f64 column takes
      // integers as well.
      out += S(k) + A(1) + U(1);
    }
    return out + S("tick_type") + tick_type;
  };
  // The comparisons run while this array is being built, and the loop below merely reports them.
  // Entries that name no members compare the outcome alone. For tick types the limit is i32:
  // 2147483647 is the last value that fits and 2147483648 the first that does not, placed in the
  // middle of a run of uint 32 to show that every element is checked.
  const std::pair<const char*, ::testing::AssertionResult> cases[] = {
      {"texts", agree_on<D, &D::Date, &D::Code, &D::Open, &D::High, &D::Low, &D::Close, &D::Volume,
                         &D::Transaction, &D::Amount>(quotes(A(2) + S("2330") + BIN("2317")))},
      {"bad utf-8", agree_on<D>(quotes(A(2) + S("2330") + S("\xff")))},
      {"bin that is not utf-8", agree_on<D>(quotes(A(1) + BIN("\xc3")))},
      {"number for a text", agree_on<D>(quotes(A(1) + U(5)))},
      {"bin of bytes for texts", agree_on<D>(quotes(BIN("ab")))},
      {"optional elements", agree_on<N, &N::code, &N::updated_at, &N::close, &N::reason, &N::announced_date>(
                                notice(A(3) + NIL + S("t") + BIN("u"), A(3) + NIL + F32(2.5f) + U(7)))},
      {"bin for optional texts", agree_on<N>(notice(BIN("a"), A(0)))},
      {"bin for optional prices", agree_on<N, &N::code, &N::updated_at, &N::close, &N::reason,
                                           &N::announced_date>(notice(A(0), BIN("\x07")))},
      {"text price", agree_on<N>(notice(A(0), A(1) + S("1.5")))},
      {"uint 32 tick types, one past i32", agree_on<T>(ticks(A(3) + U32(1) + U32(2147483648u) + U32(2)))},
      {"uint 32 tick types", agree_on<T, &T::ts, &T::close, &T::volume, &T::bid_price, &T::bid_volume,
                                      &T::ask_price, &T::ask_volume, &T::tick_type>(
                                 ticks(A(3) + U32(1) + U32(2147483647u) + U32(2)))},
      {"int 64 tick types", agree_on<T>(ticks(A(2) + I64(1) + I64(2)))},
      {"32-bit tick types", agree_on<T, &T::ts, &T::close, &T::volume, &T::bid_price, &T::bid_volume,
                                     &T::ask_price, &T::ask_volume, &T::tick_type>(
                                ticks(A(3) + NEG(-32) + U(2147483647) + B({0xd2, 0x80, 0, 0, 0})))},
      {"tick type past i32", agree_on<T>(ticks(A(1) + U32(2147483648u)))},
  };
  for (const auto& [what, result] : cases) EXPECT_TRUE(result) << what;
}

// Every cut of a reply, and every single byte of it changed, reads alike.
TEST(ColumnTable, AgreesOnEveryCutAndEveryChangedByte) {
  // A fresh seed on each run varies the damage. It is printed with a failure, and putting that
  // number here repeats the run.
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (const std::string& full : {busy_kbars(), uniform_kbars()}) {
    // The bounds include both ends: n = 0 is the empty input and n = full.size() the whole reply,
    // which must still agree.
    for (std::size_t n = 0; n <= full.size(); ++n) {
      ASSERT_TRUE(agree<PyKBars>(full.substr(0, n))) << "cut at " << n;
    }
    // Positions are drawn at random with repeats, so a single run samples the possible changes and
    // does not list them all.
    for (int round = 0; round < 4000; ++round) {
      std::string b = full;
      // The position and the new byte are drawn in separate statements, which fixes their order
      // and lets a seed lead to the same change each time. The new byte may happen to equal the
      // old one, and the reply is then simply read unchanged.
      const std::size_t at = rng() % b.size();
      b[at] = static_cast<char>(rng() & 0xff);
      ASSERT_TRUE(agree<PyKBars>(b)) << "seed=" << seed << " byte " << at << " = "
                                     << static_cast<int>(static_cast<unsigned char>(b[at]));
    }
  }
}

// A list read at the last unit of the depth budget fails as a list does,
// whatever its elements.
TEST(ColumnTable, SpendsTheDepthBudgetAsAListDoes) {
  const std::string list = A(2) + F64(1) + F64(2);
  // The two depths lie next to each other at the bottom of the budget, where a column reader that
  // spent one unit more or less than the list reader would give a different result.
  for (std::uint16_t depth : {1, 2}) {
    // Two readers over the same bytes, each with its own position, budget and error, so neither
    // read can affect the other.
    Reader a(as_bytes(list)), b(as_bytes(list));
    a.set_depth(depth);
    b.set_depth(depth);
    std::vector<double> v;
    ColumnSpan span;
    // The list reader's result is the expected value; the test does not state by itself which
    // depth must fail.
    const bool listed = ListOf<>::read(a, v);
    EXPECT_EQ(ListOf<>::read_column<double>(b, span), listed) << depth;
    EXPECT_EQ(b.error.text, a.error.text) << depth;
    // Equal remainders mean that both stopped at the same byte, on failure as well as on success,
    // so whatever is read next starts from the same place.
    EXPECT_EQ(b.remaining(), a.remaining()) << depth;
  }
}

TEST(ColumnTable, KeepsOnlyItsOwnBytes) {
  // A table inside an envelope keeps the bytes of its record alone.
  const std::string rec = kbars(A(2) + U(1) + U(2));
  // The record sits behind the status, so its bytes are a proper part of the envelope, and a table
  // that kept the whole input would show a larger byte_size.
  const std::string env = M(2) + S("status") + M(1) + S("status_code") + U(200) + S("response") + rec;
  auto r = read<Response<ColumnTable<PyKBars>>>(env);
  ASSERT_TRUE(r) << r.error().text;
  const auto& t = r.value().response;
  EXPECT_EQ(t.byte_size(), rec.size());
  // No owner was handed over with the input, so the table has to hold bytes of its own.
  EXPECT_TRUE(t.copied());
  std::vector<std::int64_t> ts;
  ASSERT_TRUE(t.values<&PyKBars::ts>(ts));
  EXPECT_EQ(ts, (std::vector<std::int64_t>{1, 2}));
  // Moving the table keeps its columns readable.
  ColumnTable<PyKBars> moved = std::move(r.value().response);
  // ts still holds {1, 2} from the read above. A read that appended would leave {1, 2, 1, 2}, so
  // the next check also shows that values replaces what the vector held.
  ASSERT_TRUE(moved.values<&PyKBars::ts>(ts));
  EXPECT_EQ(ts, (std::vector<std::int64_t>{1, 2}));
  // Column 1 is Open, which kbars left as an empty array.
  EXPECT_EQ(moved.count(1), 0u);
}

// Given the input's owner, a table keeps it rather than a copy, and reads
// after everyone else has let go of the input.
TEST(ColumnTable, KeepsTheInputsOwnerInsteadOfACopy) {
  auto input = std::make_shared<const std::string>(kbars(A(2) + U(1) + U(2), A(1) + F64(2.5)));
  // A weak pointer does not keep the string alive, so expired() tells whether anyone else still
  // does.
  std::weak_ptr<const std::string> watch = input;
  ColumnTable<PyKBars> t;
  DecodeError err;
  {
    // The owner shares the string's reference count under a type-erased pointer. It is confined to
    // this block because, if it lived on, it would keep the input alive and the checks below would
    // say nothing about the table.
    const std::shared_ptr<const void> owner = input;
    ASSERT_TRUE(decode(as_bytes(*input), owner, t, err)) << err.text;
  }
  EXPECT_FALSE(t.copied());
  // The column's data must point into the input's own buffer. Both bounds are taken from input, so
  // they have to be checked before it is reset.
  EXPECT_GE(t.column(0).data, reinterpret_cast<const std::uint8_t*>(input->data()));
  EXPECT_LT(t.column(0).data, reinterpret_cast<const std::uint8_t*>(input->data() + input->size()));
  input.reset();
  // An ASSERT and not an EXPECT: if the string were already gone, the read below would touch freed
  // memory.
  ASSERT_FALSE(watch.expired());
  std::vector<double> open;
  ASSERT_TRUE(t.values<&PyKBars::Open>(open));
  EXPECT_EQ(open, std::vector<double>{2.5});
  // The copy takes a share of the owner, so clearing t must not release the input, while clearing
  // the copy as well must release it.
  ColumnTable<PyKBars> copy = t;
  t = ColumnTable<PyKBars>();
  ASSERT_FALSE(watch.expired());
  copy = ColumnTable<PyKBars>();
  EXPECT_TRUE(watch.expired());
  // A failed read keeps nothing.
  auto bad = std::make_shared<const std::string>(kbars(A(1) + NIL));
  std::weak_ptr<const std::string> bad_watch = bad;
  ColumnTable<PyKBars> u;
  {
    const std::shared_ptr<const void> owner = bad;
    EXPECT_FALSE(decode(as_bytes(*bad), owner, u, err));
  }
  bad.reset();
  EXPECT_TRUE(bad_watch.expired());
}

}  // namespace
}  // namespace codec_test
