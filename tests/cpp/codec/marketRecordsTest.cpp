// The market-data records: request bytes in their smallest forms, replies
// read from maps (text and index keys) and arrays, and the decoders'
// failure texts.
#include <gtest/gtest.h>

#include "codecTestUtil.h"
#include "velvona/core/marketRecords.h"

namespace codec_test {
namespace {

using velvona::Notice;
using velvona::PyCreditEnquire;
using velvona::PyKBars;
using velvona::PyScannerItem;
using velvona::PySnapshot;
using velvona::PyShortStockSource;

// The last field is empty, so the encoded contract has three keys. contract_map spells out the
// same values by hand and must be changed together with this.
velvona::BaseContract tsmc() {
  return {velvona::SecurityType::STK, velvona::Exchange::TSE, "2330", std::nullopt};
}
std::string contract_map() {
  return M(3) + S("security_type") + S("STK") + S("exchange") + S("TSE") + S("code") + S("2330");
}

TEST(MarketRequests, AreMapsInFieldOrderInTheirSmallestForms) {
  using velvona::TicksIn;
  // Without a token the empty payload is a map of no keys; with one, the token adds a single key.
  EXPECT_EQ(encode_request(std::nullopt, velvona::EmptyPayload{}), M(0));
  EXPECT_EQ(encode_request(std::optional<std::string_view>("t"), velvona::EmptyPayload{}),
            M(1) + S("token") + S("t"));
  EXPECT_EQ(encode_request(std::nullopt, velvona::DailyQuotesIn{"2024-01-05", true}),
            M(2) + S("date") + S("2024-01-05") + S("exclude_warrant") + TRUE_);
  // The count 200 is above 127, the largest value that fits in a single byte, so it takes a marker
  // byte and a value byte.
  EXPECT_EQ(encode_request(std::nullopt, velvona::ScannerIn{velvona::ScannerType::VolumeRank,
                                                            "d", false, 200}),
            M(4) + S("scanner_type") + S("VolumeRank") + S("date") + S("d") + S("ascending") +
                FALSE_ + S("count") + B({0xcc, 0xc8}));
  // An empty list is still written, unlike an empty optional, whose key is left out.
  EXPECT_EQ(encode_request(std::nullopt, velvona::ContractsIn{}), M(1) + S("contracts") + A(0));
  // time_range is unset, so four keys are expected. The -1 must come out in the one-byte negative
  // form.
  TicksIn t{tsmc(), "d", TicksQueryType::LastCount, std::nullopt, -1};
  EXPECT_EQ(encode_request(std::nullopt, t), M(4) + S("contract") + contract_map() + S("date") +
                                                 S("d") + S("query_type") + S("LastCount") +
                                                 S("last_cnt") + NEG(-1));
  // A range of two empty texts is present all the same, which raises the key count from 4 to 5.
  // The last_cnt of 0 is likewise written and not dropped as a default.
  t.time_range = velvona::TimeRange{"", ""};
  t.last_cnt = 0;
  EXPECT_EQ(encode_request(std::nullopt, t),
            M(5) + S("contract") + contract_map() + S("date") + S("d") + S("query_type") +
                S("LastCount") + S("time_range") + M(2) + S("start") + S("") + S("end") + S("") +
                S("last_cnt") + U(0));
  // With target_code set, the contract grows from three keys to four.
  velvona::BaseContract opt{velvona::SecurityType::OPT, velvona::Exchange::TAIFEX, "X", "TXO"};
  EXPECT_EQ(encode(opt), M(4) + S("security_type") + S("OPT") + S("exchange") + S("TAIFEX") +
                             S("code") + S("X") + S("target_code") + S("TXO"));
}

std::string kbars_columns(std::string open_key = "Open", int n = 7) {
  // The array has seven names, so n must not exceed 7. A changed open_key renames the second
  // column and leaves the rest readable.
  std::string keys[] = {"ts", open_key, "High", "Low", "Close", "Volume", "Amount"};
  std::string out = M(static_cast<std::uint32_t>(n));
  // Positions 0 and 5 are ts and Volume, integer columns that refuse floats, so they get 3 while
  // the price columns get 1.5.
  for (int k = 0; k < n; ++k) out += S(keys[k]) + A(1) + (k == 0 || k == 5 ? U(3) : F64(1.5));
  return out;
}

TEST(MarketReplies, ColumnsFromMapsArraysAndIndexKeys) {
  auto m = read<PyKBars>(kbars_columns());
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m.value().ts, std::vector<std::int64_t>{3});
  EXPECT_EQ(m.value().Amount, std::vector<double>{1.5});
  // The index key 6 fills Amount; 7 is skipped with its value.
  std::string idx = M(8);
  // Column k holds the two values k and 255, so each can be told apart by its first element: index
  // 5 gives Volume {5, 255} and index 6 gives Amount {6.0, 255.0}. 255 also needs a marker byte of
  // its own, so each column mixes two widths.
  for (int k = 0; k < 7; ++k) idx += U(k) + A(2) + U(k) + U(255);
  idx += U(7) + M(1) + S("x") + A(0);
  auto i = read<PyKBars>(idx);
  ASSERT_TRUE(i) << i.error().text;
  EXPECT_EQ(i.value().Amount, (std::vector<double>{6.0, 255.0}));
  EXPECT_EQ(i.value().Volume, (std::vector<std::int64_t>{5, 255}));
  // Columns of different lengths are taken as they come.
  auto a = read<PyKBars>(A(7) + A(3) + U(1) + U(2) + U(3) + A(0) + A(0) + A(0) + A(2) + F64(1) +
                         F32(2) + A(0) + A(0));
  // An ASSERT, because value() below has nothing to return after a failed read.
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a.value().ts.size(), 3u);
  EXPECT_EQ(a.value().Close, (std::vector<double>{1.0, 2.0}));
}

TEST(MarketReplies, FailureTexts) {
  // got is filled in while the table is built, so records of different types can share one list of
  // plain texts.
  struct Case {
    std::string what, got, want;
  };
  const std::string nine = NIL;
  // Many cases hold a single key. The bad value is met while the map is being read, so its failure
  // is reported and not the fields that are missing. The integer limits are tried one past the
  // end: 2147483648 for i32 and 9223372036854775808 for i64. "signed key" writes 1 as an int 8,
  // which is refused as an index although an unsigned 1 is accepted.
  const Case cases[] = {
      {"lower-case key", outcome<PyKBars>(kbars_columns("open")), "missing field `Open`"},
      {"eight elements", outcome<PyKBars>(A(8) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0)),
       "array had incorrect length, expected 7"},
      {"six elements", outcome<PyKBars>(A(6) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0)),
       "invalid length 6, expected struct PyKBars with 7 elements"},
      {"float volume", outcome<PyKBars>(M(1) + S("Volume") + A(1) + F64(10.0)),
       "invalid type: floating point `10.0`, expected i64"},
      {"negative ts", outcome<PySnapshot>(M(1) + S("ts") + NEG(-1)),
       "invalid value: integer `-1`, expected u64"},
      {"unknown tick type", outcome<PySnapshot>(M(1) + S("tick_type") + S("none")),
       "Unknown TickType: none"},
      {"duplicate code", outcome<PySnapshot>(M(2) + S("code") + S("a") + S("code") + S("b")),
       "duplicate field `code`"},
      {"signed key", outcome<Notice>(M(1) + I8(1) + A(0)),
       "invalid type: integer `1`, expected field identifier"},
      {"nil code", outcome<Notice>(M(1) + S("code") + A(1) + NIL),
       "invalid type: unit value, expected a string"},
      {"no announced_date", outcome<Notice>(M(4) + S("code") + A(0) + S("updated_at") + A(0) +
                                            S("close") + A(0) + S("reason") + A(0)),
       "missing field `announced_date`"},
      {"big margin unit", outcome<PyCreditEnquire>(M(1) + S("margin_unit") + U32(2147483648u)),
       "invalid value: integer `2147483648`, expected i32"},
      {"float short unit", outcome<PyCreditEnquire>(M(1) + S("short_unit") + F64(1.0)),
       "invalid type: floating point `1.0`, expected i32"},
      {"big ts", outcome<PyShortStockSource>(M(1) + S("ts") + U64(9223372036854775808ull)),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"text tick type", outcome<PyScannerItem>(M(1) + S("tick_type") + S("Buy")),
       "wrong msgpack marker FixStr(3)"},
      {"nil list", outcome<velvona::SnapshotsResp>(M(1) + S("snapshot") + NIL),
       "invalid type: unit value, expected a sequence"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(MarketReplies, OptionalElementsAndWideningFloats) {
  // The close column mixes an integer, a float and a nil: the 1 widens to 1.0, and the nil keeps
  // its place as an empty element, so positions still line up.
  auto n = read<Notice>(M(5) + S("code") + A(0) + S("updated_at") + A(1) + NIL + S("close") +
                        A(3) + U(1) + F64(2.5) + NIL + S("reason") + A(0) + S("announced_date") +
                        A(0));
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(n.value().close, (std::vector<std::optional<double>>{1.0, 2.5, std::nullopt}));
  // One nil gives a list with one empty element, not an empty list.
  EXPECT_EQ(n.value().updated_at, (std::vector<std::optional<std::string>>{std::nullopt}));
}

}  // namespace
}  // namespace codec_test
