/*
 * Pairs plain structs with compile-time field tables that tie each member to its wire key.
 * market_request writes a request struct through its table and decodes the reply's `response`
 * through the table of the reply type. The codec_record overload is chosen by the type of its
 * unnamed pointer parameter, so a record and its table belong together in this namespace. Replies
 * come in two shapes: lists of row records wrapped in a one-field record, and column records,
 * which are also offered as ColumnTable. Nothing here holds state, but field order is part of the
 * wire format.
 */
#pragma once

// The request and reply records of the market-data queries, one field table
// each. Requests travel as maps in field order; replies are read as maps
// (text or field-index keys, in any order) or as arrays in field order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velvona/core/contractCodec.h"
#include "velvona/codec/columns.h"
#include "velvona/codec/record.h"
#include "velvona/codec/valueReaders.h"
#include "velvona/codec/wireEnums.h"
#include "velvona/types/contract.h"
#include "velvona/types/notice.h"

namespace velvona {

// Position is the only link between a text and its enumerator, so this list has to keep the
// declaration order of ScannerType. Inserting or reordering an entry on one side alone would make
// the codec use the wrong ranking without a compile error.
inline constexpr std::string_view kScannerTypeTexts[] = {
    "ChangePercentRank", "ChangePriceRank", "DayRangeRank", "VolumeRank", "AmountRank",
    "TickCountRank"};
constexpr codec::EnumDesc codec_enum(ScannerType *) { return {"ScannerType", kScannerTypeTexts}; }

// ---- requests -----------------------------------------------------------

// The two regulatory queries carry nothing but the token.
struct EmptyPayload {};
// A table with no fields still makes this a record, so the same market_request template serves
// these queries and needs no special case.
constexpr auto codec_record(EmptyPayload *) { return codec::record<EmptyPayload>("EmptyPayload"); }

struct DailyQuotesIn {
  std::string date;
  // The wire key is "exclude_warrant", while the log text calls it "exclude". Left alone, the flag
  // goes out as true.
  bool exclude = true;
};
constexpr auto codec_record(DailyQuotesIn *) {
  using namespace codec;
  return record<DailyQuotesIn>("DailyQuotesIn", field<&DailyQuotesIn::date>("date"),
                               field<&DailyQuotesIn::exclude>("exclude_warrant"));
}

// Snapshots, credit enquiries and short-stock sources ask for a list of
// contracts, in the caller's order, duplicates kept. `record` names the
// request in its log line (SnapshotsIn, CreditEnquireIn,
// ShortStockSourcesIn); it does not travel.
struct ContractsIn {
  // The field has no skip flag, so an empty vector still sends the "contracts" key, with an empty
  // list.
  std::vector<BaseContract> contracts;
  // A view, not a copy: the text it points at must outlive the request record, which a string
  // literal does. A credit or short-stock query has to set it, or its log line will read
  // SnapshotsIn.
  std::string_view record = "SnapshotsIn";
};
constexpr auto codec_record(ContractsIn *) {
  using namespace codec;
  // `record` is left out of the table on purpose of the format: only fields listed here are
  // encoded. The table's own name, ContractsIn, is shared by the three queries.
  return record<ContractsIn>("ContractsIn", field<&ContractsIn::contracts>("contracts"));
}

// The defaults ask for the first 100 entries by change percent with `ascending` true; `date` has
// no default beyond the empty text, so the caller fills it.
struct ScannerIn {
  ScannerType scanner_type = ScannerType::ChangePercentRank;
  std::string date;
  bool ascending = true;
  std::uint32_t count = 100;
};
constexpr auto codec_record(ScannerIn *) {
  using namespace codec;
  // None of these fields is optional, so the request carries all four even when they hold their
  // defaults.
  return record<ScannerIn>("ScannerIn", field<&ScannerIn::scanner_type>("scanner_type"),
                           field<&ScannerIn::date>("date"),
                           field<&ScannerIn::ascending>("ascending"),
                           field<&ScannerIn::count>("count"));
}

// Filled by position, as in KBarsIn{contract, "2024-03-04", "2024-03-05"}. `start` and `end` are
// both texts, so swapping the members would still compile and silently reverse the range.
struct KBarsIn {
  BaseContract contract;
  std::string start;
  std::string end;
};
constexpr auto codec_record(KBarsIn *) {
  using namespace codec;
  return record<KBarsIn>("KBarsIn", field<&KBarsIn::contract>("contract"),
                         field<&KBarsIn::start>("start"), field<&KBarsIn::end>("end"));
}

// Both ends travel whenever a range is given; to ask without a range, leave the optional in
// TicksIn empty rather than sending two empty texts.
struct TimeRange {
  std::string start;
  std::string end;
};
constexpr auto codec_record(TimeRange *) {
  using namespace codec;
  return record<TimeRange>("TimeRange", field<&TimeRange::start>("start"),
                           field<&TimeRange::end>("end"));
}

struct TicksIn {
  BaseContract contract;
  std::string date;
  // Nothing here ties the query type to `time_range` or `last_cnt`. The caller has to set the ones
  // that belong together, since any combination is encoded as it stands.
  codec::TicksQueryType query_type = codec::TicksQueryType::AllDay;
  std::optional<TimeRange> time_range;  // left out of the request when absent
  std::int32_t last_cnt = 0;
};
constexpr auto codec_record(TicksIn *) {
  using namespace codec;
  // Only `time_range` can drop out: with it the record contributes five map entries, without it
  // four. `last_cnt` has no such flag, so its 0 is sent.
  return record<TicksIn>("TicksIn", field<&TicksIn::contract>("contract"),
                         field<&TicksIn::date>("date"), field<&TicksIn::query_type>("query_type"),
                         field<&TicksIn::time_range>("time_range", kOptional, kSkipIfAbsent),
                         field<&TicksIn::last_cnt>("last_cnt"));
}

// ---- replies --------------------------------------------------------------
// Every field is required; columns are independent lists (their lengths are
// neither compared nor paired).

struct PyKBars {
  // Row i is element i of each column, but decoding does not ensure that it exists: three `ts` and
  // two `Close` values still read without error. Compare the sizes before indexing across columns.
  std::vector<std::int64_t> ts;
  std::vector<double> Open, High, Low, Close;
  std::vector<std::int64_t> Volume;
  std::vector<double> Amount;
};
constexpr auto codec_record(PyKBars *) {
  using namespace codec;
  // An array reply is matched by position alone, so the sixth element becomes Volume. Moving a
  // field here changes what such a reply means, even though replies keyed by text would still
  // read.
  return record<PyKBars>("PyKBars", field<&PyKBars::ts>("ts"), field<&PyKBars::Open>("Open"),
                         field<&PyKBars::High>("High"), field<&PyKBars::Low>("Low"),
                         field<&PyKBars::Close>("Close"), field<&PyKBars::Volume>("Volume"),
                         field<&PyKBars::Amount>("Amount"));
}

// One trade per row with the bid and ask beside it, again as separate columns. The numbers in
// `tick_type` stay raw, whereas PySnapshot turns its own into an enumeration.
struct PyTicks {
  std::vector<std::int64_t> ts;
  std::vector<double> close;
  std::vector<std::int64_t> volume;
  std::vector<double> bid_price;
  std::vector<std::int64_t> bid_volume;
  std::vector<double> ask_price;
  std::vector<std::int64_t> ask_volume;
  std::vector<std::int32_t> tick_type;  // the broker's numbers
};
constexpr auto codec_record(PyTicks *) {
  using namespace codec;
  // These keys are lower case ("close", "volume") where PyKBars has "Close" and "Volume", so the
  // two tables cannot stand in for each other.
  return record<PyTicks>("PyTicks", field<&PyTicks::ts>("ts"), field<&PyTicks::close>("close"),
                         field<&PyTicks::volume>("volume"), field<&PyTicks::bid_price>("bid_price"),
                         field<&PyTicks::bid_volume>("bid_volume"),
                         field<&PyTicks::ask_price>("ask_price"),
                         field<&PyTicks::ask_volume>("ask_volume"),
                         field<&PyTicks::tick_type>("tick_type"));
}

// One contract's row, not a set of columns. The initialisers only give a freshly built struct
// defined values; since the fields are required, a reply that lacks one is an error and does not
// fall back to zero.
struct PySnapshot {
  // Unsigned here, while the other `ts` members in these records are signed 64-bit; convert with
  // care when comparing them.
  std::uint64_t ts = 0;
  std::string code;
  std::string exchange;
  double open = 0, high = 0, low = 0, close = 0;
  codec::TickType tick_type = codec::TickType::None;
  double change_price = 0, change_rate = 0;
  codec::ChangeType change_type = codec::ChangeType::Unchanged;
  double average_price = 0;
  std::int64_t volume = 0, total_volume = 0, amount = 0, total_amount = 0;
  // `yesterday_volume` and `buy_volume` are doubles, though `sell_volume` is an integer and
  // PyScannerItem holds both as integers. Code shared between the two records must not assume one
  // type.
  double yesterday_volume = 0, buy_price = 0, buy_volume = 0, sell_price = 0;
  std::int64_t sell_volume = 0;
  double volume_ratio = 0;
};
constexpr auto codec_record(PySnapshot *) {
  using namespace codec;
  using S = PySnapshot;
  // The alias S only shortens the member pointers. The 22 fields follow the struct's order, which
  // makes the two easy to compare when one is changed.
  return record<S>(
      "PySnapshot", field<&S::ts>("ts"), field<&S::code>("code"), field<&S::exchange>("exchange"),
      field<&S::open>("open"), field<&S::high>("high"), field<&S::low>("low"),
      field<&S::close>("close"), field<&S::tick_type>("tick_type"),
      field<&S::change_price>("change_price"), field<&S::change_rate>("change_rate"),
      field<&S::change_type>("change_type"), field<&S::average_price>("average_price"),
      field<&S::volume>("volume"), field<&S::total_volume>("total_volume"),
      field<&S::amount>("amount"), field<&S::total_amount>("total_amount"),
      field<&S::yesterday_volume>("yesterday_volume"), field<&S::buy_price>("buy_price"),
      field<&S::buy_volume>("buy_volume"), field<&S::sell_price>("sell_price"),
      field<&S::sell_volume>("sell_volume"), field<&S::volume_ratio>("volume_ratio"));
}
// The reply wraps its rows under one key, so in array form it is a one-element array whose element
// is the list of snapshots.
struct SnapshotsResp {
  std::vector<PySnapshot> snapshot;
};
constexpr auto codec_record(SnapshotsResp *) {
  using namespace codec;
  return record<SnapshotsResp>("SnapshotsResp", field<&SnapshotsResp::snapshot>("snapshot"));
}

// Dates and codes are columns too, so a row is named by Date[i] together with Code[i], and one
// reply can hold several of either.
struct PyDailyQuotes {
  std::vector<std::string> Date, Code;
  std::vector<double> Open, High, Low, Close;
  std::vector<std::int64_t> Volume, Transaction, Amount;
};
constexpr auto codec_record(PyDailyQuotes *) {
  using namespace codec;
  using D = PyDailyQuotes;
  // The keys are capitalised like the members; renaming a member is harmless to the wire as long
  // as the quoted text stays.
  return record<D>("PyDailyQuotes", field<&D::Date>("Date"), field<&D::Code>("Code"),
                   field<&D::Open>("Open"), field<&D::High>("High"), field<&D::Low>("Low"),
                   field<&D::Close>("Close"), field<&D::Volume>("Volume"),
                   field<&D::Transaction>("Transaction"), field<&D::Amount>("Amount"));
}

// A row of the ranking, with the value it was ranked by in `rank_value`. `tick_type` and
// `change_type` are plain integers here, so they need converting before they are compared with the
// enumerations PySnapshot uses.
struct PyScannerItem {
  std::string date, code, name;
  std::int64_t ts = 0;
  double open = 0, high = 0, low = 0, close = 0, price_range = 0;
  std::int32_t tick_type = 0;
  double change_price = 0;
  std::int32_t change_type = 0;
  double average_price = 0;
  std::int64_t volume = 0, total_volume = 0, amount = 0, total_amount = 0, yesterday_volume = 0;
  double volume_ratio = 0, buy_price = 0;
  std::int64_t buy_volume = 0;
  double sell_price = 0;
  std::int64_t sell_volume = 0, bid_orders = 0, bid_volumes = 0, ask_orders = 0, ask_volumes = 0;
  double rank_value = 0;
};
constexpr auto codec_record(PyScannerItem *) {
  using namespace codec;
  using S = PyScannerItem;
  // The order is not that of PySnapshot: `volume_ratio` comes before the buy and sell fields here
  // and after them there. Copying a run of fields from one table to the other would misread array
  // replies.
  return record<S>(
      "PyScannerItem", field<&S::date>("date"), field<&S::code>("code"), field<&S::name>("name"),
      field<&S::ts>("ts"), field<&S::open>("open"), field<&S::high>("high"),
      field<&S::low>("low"), field<&S::close>("close"), field<&S::price_range>("price_range"),
      field<&S::tick_type>("tick_type"), field<&S::change_price>("change_price"),
      field<&S::change_type>("change_type"), field<&S::average_price>("average_price"),
      field<&S::volume>("volume"), field<&S::total_volume>("total_volume"),
      field<&S::amount>("amount"), field<&S::total_amount>("total_amount"),
      field<&S::yesterday_volume>("yesterday_volume"), field<&S::volume_ratio>("volume_ratio"),
      field<&S::buy_price>("buy_price"), field<&S::buy_volume>("buy_volume"),
      field<&S::sell_price>("sell_price"), field<&S::sell_volume>("sell_volume"),
      field<&S::bid_orders>("bid_orders"), field<&S::bid_volumes>("bid_volumes"),
      field<&S::ask_orders>("ask_orders"), field<&S::ask_volumes>("ask_volumes"),
      field<&S::rank_value>("rank_value"));
}
// The row order of the reply is kept in the vector, so an item's index is its place in the list as
// received.
struct ScannersResp {
  std::vector<PyScannerItem> scanners;
};
constexpr auto codec_record(ScannersResp *) {
  using namespace codec;
  return record<ScannersResp>("ScannersResp", field<&ScannersResp::scanners>("scanners"));
}

// Each row names its stock in `stock_id`, not in `code` as the snapshot and scanner rows do, so a
// lookup shared between them needs the right member.
struct PyCreditEnquire {
  std::string update_time, system, stock_id;
  std::int32_t margin_unit = 0, short_unit = 0;
};
constexpr auto codec_record(PyCreditEnquire *) {
  using namespace codec;
  using C = PyCreditEnquire;
  return record<C>("PyCreditEnquire", field<&C::update_time>("update_time"),
                   field<&C::system>("system"), field<&C::stock_id>("stock_id"),
                   field<&C::margin_unit>("margin_unit"), field<&C::short_unit>("short_unit"));
}
struct CreditEnquiresResp {
  std::vector<PyCreditEnquire> credit_enquire;
};
constexpr auto codec_record(CreditEnquiresResp *) {
  using namespace codec;
  // The key is the singular "credit_enquire" although the value is a list; "snapshot" is the same,
  // while "scanners" and "short_stock_sources" are plural. The texts have to be kept exactly as
  // they are.
  return record<CreditEnquiresResp>("CreditEnquiresResp",
                                    field<&CreditEnquiresResp::credit_enquire>("credit_enquire"));
}

struct PyShortStockSource {
  std::string code;
  std::int32_t short_stock_source = 0;
  std::int64_t ts = 0;
};
constexpr auto codec_record(PyShortStockSource *) {
  using namespace codec;
  using S = PyShortStockSource;
  // `ts` comes last here, unlike the column records of bars and ticks, where it comes first; array
  // replies depend on that.
  return record<S>("PyShortStockSource", field<&S::code>("code"),
                   field<&S::short_stock_source>("short_stock_source"), field<&S::ts>("ts"));
}
struct ShortStockSourcesResp {
  std::vector<PyShortStockSource> short_stock_sources;
};
constexpr auto codec_record(ShortStockSourcesResp *) {
  using namespace codec;
  return record<ShortStockSourcesResp>(
      "ShortStockSourcesResp",
      field<&ShortStockSourcesResp::short_stock_sources>("short_stock_sources"));
}

// Notice is declared with the public types, and its table is added here. NoticeTable below relies
// on this overload to know the columns.
constexpr auto codec_record(Notice *) {
  using namespace codec;
  // The table's name is "PyNotice" although the struct is Notice, so a search for the struct's
  // name will not find text that uses the record name.
  return record<Notice>("PyNotice", field<&Notice::code>("code"),
                        field<&Notice::updated_at>("updated_at"), field<&Notice::close>("close"),
                        field<&Notice::reason>("reason"),
                        field<&Notice::announced_date>("announced_date"));
}
constexpr auto codec_record(Punish *) {
  using namespace codec;
  // `updated_at` is fourth here but second in the Notice table. The two replies share several
  // keys, yet their array forms are not interchangeable.
  return record<Punish>(
      "PyPunish", field<&Punish::code>("code"), field<&Punish::start_date>("start_date"),
      field<&Punish::end_date>("end_date"), field<&Punish::updated_at>("updated_at"),
      field<&Punish::interval>("interval"), field<&Punish::unit_limit>("unit_limit"),
      field<&Punish::total_limit>("total_limit"), field<&Punish::description>("description"),
      field<&Punish::announced_date>("announced_date"));
}

// The column replies as the Python classes keep them: the record's bytes,
// read for errors by the record's own table and converted column by column
// when a column is read.
using KBarsTable = codec::ColumnTable<PyKBars>;
using TicksTable = codec::ColumnTable<PyTicks>;
using DailyQuotesTable = codec::ColumnTable<PyDailyQuotes>;
using NoticeTable = codec::ColumnTable<Notice>;
using PunishTable = codec::ColumnTable<Punish>;

}  // namespace velvona
