// The request records' debug texts, as the request log line shows them, and
// the alternate (multi-line) form of a debug text.
#include <gtest/gtest.h>

#include <string>

#include "velvona/core/marketData.h"
#include "velvona/core/watchlist.h"
#include "velvona/errors.h"
#include "velvona/types/debugText.h"

namespace velvona {
namespace {

// This contract has no target code and the next one has, so the expected texts cover both `None`
// and `Some("TXO")`.
const BaseContract kDebugTsmc{SecurityType::STK, Exchange::TSE, "2330", std::nullopt};
const BaseContract kDebugTxo{SecurityType::OPT, Exchange::TAIFEX, "TXO18000C4", std::string("TXO")};
// The expected text of kDebugTsmc, shared by many cases below; a change to that constant has to be
// made here as well.
constexpr char kDebugTsmcText[] =
    R"(BaseContract { security_type: STK, exchange: TSE, code: "2330", target_code: None })";

// The texts are compared whole, so renaming, reordering or adding a field in a record breaks its
// case. ContractsIn is the exception in naming: it prints under the name given as its second
// member, which is why the same type appears below as SnapshotsIn, CreditEnquireIn and
// ShortStockSourcesIn.
TEST(RequestDebugText, EachRecordByItsOwnNameAndFieldsInDeclarationOrder) {
  // A std::string, because two string literals or character arrays cannot be joined with `+` in
  // the expected texts.
  const std::string tsmc = kDebugTsmcText;
  // Each pair holds the produced text, then the expected one. Between them the cases cover an
  // empty record, empty and repeated lists, an absent and a present option, a negative count, and
  // quotes inside a name, which come out escaped with a backslash.
  const std::pair<std::string, std::string> cases[] = {
      {debug_text(EmptyPayload{}), "EmptyPayload"},
      {debug_text(FetchWatchlistsIn{}), "FetchWatchlistsIn"},
      // The field is `exclude`, whatever key it travels under.
      {debug_text(DailyQuotesIn{"2024-03-05", false}),
       R"(DailyQuotesIn { date: "2024-03-05", exclude: false })"},
      {debug_text(ContractsIn{{kDebugTsmc, kDebugTsmc}, "SnapshotsIn"}),
       "SnapshotsIn { contracts: [" + tsmc + ", " + tsmc + "] }"},
      {debug_text(ContractsIn{{}, "CreditEnquireIn"}), "CreditEnquireIn { contracts: [] }"},
      {debug_text(ContractsIn{{kDebugTxo}, "ShortStockSourcesIn"}),
       R"(ShortStockSourcesIn { contracts: [BaseContract { security_type: OPT, exchange: TAIFEX, )"
       R"(code: "TXO18000C4", target_code: Some("TXO") }] })"},
      {debug_text(ScannerIn{ScannerType::VolumeRank, "2024-03-05", false, 300}),
       R"(ScannerIn { scanner_type: VolumeRank, date: "2024-03-05", ascending: false, count: 300 })"},
      {debug_text(KBarsIn{kDebugTsmc, "2024-03-04", "2024-03-05"}),
       "KBarsIn { contract: " + tsmc + R"(, start: "2024-03-04", end: "2024-03-05" })"},
      {debug_text(TicksIn{kDebugTsmc, "2024-03-05", codec::TicksQueryType::LastCount, std::nullopt, -1}),
       "TicksIn { contract: " + tsmc +
           R"(, date: "2024-03-05", query_type: LastCount, time_range: None, last_cnt: -1 })"},
      {debug_text(TicksIn{kDebugTsmc, "d", codec::TicksQueryType::RangeTime,
                          TimeRange{"09:00:00", "09:30:00"}, 0}),
       "TicksIn { contract: " + tsmc +
           R"(, date: "d", query_type: RangeTime, time_range: Some(TimeRange { start: "09:00:00", )"
           R"(end: "09:30:00" }), last_cnt: 0 })"},
      {debug_text(FetchContractsIn{"OPT", 2, 5000}),
       R"(FetchContractsIn { security_type: "OPT", page: 2, page_size: 5000 })"},
      {debug_text(CreateWatchlistIn{"mine \"A\"", {kDebugTsmc}}),
       R"(CreateWatchlistIn { name: "mine \"A\"", contracts: [)" + tsmc + "] }"},
      {debug_text_of(Account{codec::AccountType::Future, "F123", "F002000", "1234567", false, "u"}),
       R"(Account { account_type: F, person_id: <hidden>, broker_id: "F002000", )"
       R"(account_id: "1234567", signed: false, username: "u" })"},
  };
  for (const auto &[got, want] : cases) EXPECT_EQ(got, want);
}

// The multi-line form is made from the finished one-line text, not from the record, so some cases
// can feed in plain literals. The conversion therefore has to tell braces and commas that belong
// to the structure from those inside quotes.
TEST(RequestDebugText, TheAlternateFormPutsEveryFieldOnALineOfItsOwn) {
  const SessionError timeout(SessionError::RequestTimeout{"api/v1/data/snapshots", 30000, "17"});
  // Pins the one-line form first, since the first case below uses it as input; if it were wrong,
  // the multi-line comparison would fail for an unrelated reason.
  ASSERT_EQ(timeout.debug(),
            R"(RequestTimeout { topic: "api/v1/data/snapshots", timeout_ms: 30000, corr_id: "17" })");
  // Each level indents by four spaces and each field ends with a comma, the last one included. The
  // exceptions are at the end: an empty list stays `[]`, a name without braces comes back
  // unchanged, and the `..` of a record with withheld fields gets its own line but no comma.
  const std::pair<std::string, std::string> cases[] = {
      {timeout.debug(),
       "RequestTimeout {\n"
       "    topic: \"api/v1/data/snapshots\",\n"
       "    timeout_ms: 30000,\n"
       "    corr_id: \"17\",\n"
       "}"},
      // Nested records go one step deeper; a list, a Some(..) and a quoted
      // text (even one that looks like a record) stay on their line.
      {debug_text(TicksIn{kDebugTsmc, "a { b, c }", codec::TicksQueryType::RangeTime,
                          TimeRange{"09:00:00", "09:30:00"}, 0}),
       "TicksIn {\n"
       "    contract: BaseContract {\n"
       "        security_type: STK,\n"
       "        exchange: TSE,\n"
       "        code: \"2330\",\n"
       "        target_code: None,\n"
       "    },\n"
       "    date: \"a { b, c }\",\n"
       "    query_type: RangeTime,\n"
       "    time_range: Some(TimeRange {\n"
       "        start: \"09:00:00\",\n"
       "        end: \"09:30:00\",\n"
       "    }),\n"
       "    last_cnt: 0,\n"
       "}"},
      {debug_text(ContractsIn{{}, "SnapshotsIn"}), "SnapshotsIn {\n    contracts: [],\n}"},
      {"EmptyPayload", "EmptyPayload"},
      {"CASign { .. }", "CASign {\n    ..\n}"},
  };
  // The first element is the input and the second the expected result, so a failure prints both
  // multi-line texts.
  for (const auto &[short_form, want] : cases) EXPECT_EQ(alternate_debug_form(short_form), want);
}

}  // namespace
}  // namespace velvona
