// Descriptions of the data handlers: credit enquiry, short-stock sources,
// regulatory lists, daily quotes, scanner, K-bars, ticks, contracts and
// snapshots, with the contract request that most of them take.

#include "dsl.h"
#include "velvona/codec/wireEnums.h"
#include "velvona/describe/registry.h"
#include "velvona/describe/schemas.h"
#include "velvona/types/contract.h"

namespace velvona::describe {

// The values are read from the codec's table for SecurityType, which keeps the described texts
// equal to those on the wire. The exchange builder below does the same with its own table.
Schema build_schema_security_type(Components &c) {
  return enum_component(c, "velvona::api::SecurityType", wire_texts<SecurityType>());
}

Schema build_schema_exchange(Components &c) {
  return enum_component(c, "velvona::api::Exchange", wire_texts<Exchange>());
}

// The request that identifies one contract, nested by the list requests as well as by the K-bar
// and tick requests, so a change here reaches the bodies of all of them. Security type, exchange
// and code are required; target_code may be left out or sent as null.
Schema build_schema_contract_request(Components &c) {
  return component(c, "velvona::server::http::types::ContractRequest", [](Components &c) {
    // The braces evaluate left to right, so the security type is registered before the exchange.
    // Swapping the properties would also swap the order of registration.
    return object_of({req("security_type", build_schema_security_type(c)),
                      req("exchange", build_schema_exchange(c)),
                      req("code", str().with_description("Security code")),
                      opt("target_code", str().nullable_().with_description(
                                             "Target code (optional, for derivatives)"))},
                     "Contract request used across multiple endpoints");
  });
}

// The common shape of the requests that hold nothing but a required contracts array; the callers
// differ only in path and description.
static Schema contracts_request(Components &c, std::string_view path, std::string description) {
  // The lambda takes description by reference, so it relies on register_component running the
  // builder before it returns.
  return component(c, path, [&](Components &c) {
    return object_of({req("contracts", array_of(build_schema_contract_request(c)))}, description);
  });
}

static Schema build_schema_credit_enquire_request(Components &c) {
  return contracts_request(c, "velvona::server::http::data::CreditEnquireRequest", "Credit enquire request");
}

// Describes one row. The endpoint wraps it in an array, unlike the table-shaped results further
// down, which are returned as a single object.
static Schema build_schema_credit_enquire(Components &c) {
  return component(c, "velvona::api::api_v1::data::credit_enquires::CreditEnquire", [](Components &) {
    return object_of({req("update_time", str()), req("system", str()), req("stock_id", str()),
                      req("margin_unit", i32()), req("short_unit", i32())});
  });
}

static Schema build_schema_short_stock_sources_request(Components &c) {
  return contracts_request(c, "velvona::server::http::data::ShortStockSourcesRequest",
                           "Short stock sources request");
}

// One row again, wrapped in an array by its endpoint; ts is a 64-bit integer while the source
// quantity is 32-bit.
static Schema build_schema_short_stock_source(Components &c) {
  return component(c, "velvona::api::api_v1::data::short_stock_sources::ShortStockSource",
                   [](Components &) {
                     return object_of({req("code", str()), req("short_stock_source", i32()),
                                       req("ts", i64())});
                   });
}

// A column of a table-shaped result.
static Schema column(Schema item, bool items_nullable = false) {
  // The mark goes on the item and not on the array: single entries may be null, but the column
  // itself may not. column(f64(), true) therefore becomes an array whose items are nullable
  // numbers.
  if (items_nullable) item.nullable = true;
  return array_of(std::move(item));
}

// A table stored by column: one object holding an array for each field, instead of an array of row
// objects. Update time, close and announced date may have null entries; code and reason may not.
static Schema build_schema_notice_resp(Components &c) {
  return component(c, "velvona::api::api_v1::data::regulatory::NoticeResp", [](Components &) {
    return object_of({req("code", column(str())), req("updated_at", column(str(), true)),
                      req("close", column(f64(), true)), req("reason", column(str())),
                      req("announced_date", column(str(), true))});
  });
}

// Column-wise like the notice table. The dates, the update time and both limits accept null
// entries, while code, interval and description do not. Each column is itself required, so a table
// without rows still needs its arrays, which may be empty.
static Schema build_schema_punish_resp(Components &c) {
  return component(c, "velvona::api::api_v1::data::regulatory::PunishResp", [](Components &) {
    return object_of({req("code", column(str())), req("start_date", column(str(), true)),
                      req("end_date", column(str(), true)), req("updated_at", column(str(), true)),
                      req("interval", column(str())), req("unit_limit", column(f64(), true)),
                      req("total_limit", column(f64(), true)), req("description", column(str())),
                      req("announced_date", column(str(), true))});
  });
}

static Schema build_schema_daily_quotes_request(Components &c) {
  return component(c, "velvona::server::http::data::DailyQuotesRequest", [](Components &) {
    // exclude is optional and no default is given for it, so the schema does not say what leaving
    // it out means.
    return object_of({req("date", str()), opt("exclude", flag())}, "Daily quotes request");
  });
}

static Schema build_schema_daily_quotes(Components &c) {
  return component(c, "velvona::api::api_v1::data::daily_quotes::DailyQuotes", [](Components &) {
    // The capitalised names are the JSON keys themselves, so changing their case changes the
    // described format. The K-bar table capitalises its price columns too, but keeps ts in lower
    // case, and its Amount is a double where this one is a 64-bit integer.
    return object_of({req("Date", column(str())), req("Code", column(str())),
                      req("Open", column(f64())), req("High", column(f64())),
                      req("Low", column(f64())), req("Close", column(f64())),
                      req("Volume", column(i64())), req("Transaction", column(i64())),
                      req("Amount", column(i64()))});
  });
}

static Schema build_schema_scanner_request(Components &c) {
  return component(c, "velvona::server::http::data::ScannerRequest", [](Components &c) {
    // These values are listed by hand and not taken from a codec table, so a new scanner type has
    // to be added here as well. The component is registered before the object that uses it is put
    // together.
    Schema type = enum_component(c, "velvona::api::api_v1::data::scanner::ScannerType",
                                 {"ChangePercentRank", "ChangePriceRank", "DayRangeRank",
                                  "VolumeRank", "AmountRank", "TickCountRank"});
    // count may be left out, but when present it may not be below 0. No upper limit or default is
    // described.
    return object_of({req("scanner_type", type), req("date", str()), req("ascending", flag()),
                      opt("count", i32().with_minimum(0))},
                     "Scanner request");
  });
}

// One ranked row, with each field required. tick_type and change_type are plain 32-bit integers
// here, whereas the snapshot schema describes fields of the same names as text enums, so the two
// are not interchangeable.
static Schema build_schema_scanner_item(Components &c) {
  return component(c, "velvona::api::api_v1::data::scanner::ScannerItem", [](Components &) {
    return object_of({
        req("date", str()), req("code", str()), req("name", str()), req("ts", i64()),
        req("open", f64()), req("high", f64()), req("low", f64()), req("close", f64()),
        req("price_range", f64()), req("tick_type", i32()), req("change_price", f64()),
        req("change_type", i32()), req("average_price", f64()), req("volume", i64()),
        req("total_volume", i64()), req("amount", i64()), req("total_amount", i64()),
        req("yesterday_volume", i64()), req("volume_ratio", f64()), req("buy_price", f64()),
        req("buy_volume", i64()), req("sell_price", f64()), req("sell_volume", i64()),
        req("bid_orders", i64()), req("bid_volumes", i64()), req("ask_orders", i64()),
        req("ask_volumes", i64()), req("rank_value", f64()),
    });
  });
}

// Takes one contract object, not an array, together with a start and an end. Both are plain
// strings with no format or pattern attached, so the schema alone does not constrain how a date is
// written.
static Schema build_schema_kbars_request(Components &c) {
  return component(c, "velvona::server::http::data::KBarsRequest", [](Components &c) {
    return object_of({req("contract", build_schema_contract_request(c)), req("start", str()),
                      req("end", str())},
                     "KBars request");
  });
}

// One array per field, with non-null entries throughout, since column is called without its second
// argument.
static Schema build_schema_kbars(Components &c) {
  return component(c, "velvona::api::api_v1::data::kbars::KBars", [](Components &) {
    return object_of({req("ts", column(i64())), req("Open", column(f64())),
                      req("High", column(f64())), req("Low", column(f64())),
                      req("Close", column(f64())), req("Volume", column(i64())),
                      req("Amount", column(f64()))});
  });
}

// Only the contract and the date are required. The query type picks one of three modes, and the
// remaining fields stay optional for each of them: the schema does not tie time_start, time_end or
// last_cnt to a particular mode.
static Schema build_schema_ticks_request(Components &c) {
  return component(c, "velvona::server::http::data::TicksRequest", [](Components &c) {
    // The contract schema is built before TicksQueryType, because the list is evaluated in order.
    // The two times may be omitted or sent as null; last_cnt may be omitted but is not marked
    // nullable.
    return object_of({req("contract", build_schema_contract_request(c)), req("date", str()),
                      opt("query_type", enum_component(c, "velvona::api::api_v1::data::ticks::TicksQueryType",
                                                       {"AllDay", "RangeTime", "LastCount"})),
                      opt("time_start", str().nullable_()), opt("time_end", str().nullable_()),
                      opt("last_cnt", i32())},
                     "Ticks request");
  });
}

// Column-wise with lower-case keys, unlike the K-bar table. Prices are doubles, volumes are 64-bit
// integers and tick_type is a column of 32-bit integers.
static Schema build_schema_ticks(Components &c) {
  return component(c, "velvona::api::api_v1::data::ticks::Ticks", [](Components &) {
    return object_of({req("ts", column(i64())), req("close", column(f64())),
                      req("volume", column(i64())), req("bid_price", column(f64())),
                      req("bid_volume", column(i64())), req("ask_price", column(f64())),
                      req("ask_volume", column(i64())), req("tick_type", column(i32()))});
  });
}

static Schema build_schema_contract_record(Components &c) {
  return component(c, "velvona::api::api_v1::contracts::types::ContractRecord", [](Components &) {
    // Defaults from a default-made contract row; the two enum fields are
    // plain texts in this schema and default to the empty text.
    const ContractRecord d{};
    // These three helpers pair a schema type with a default of the matching C++ type, so the table
    // below cannot describe a number with a text default.
    auto text = [](const std::string &v) { return str().with_default(v); };
    auto number = [](double v) { return f64().with_default(v); };
    auto integer = [](std::int64_t v) { return i64().with_default(v); };
    // Each field is optional and carries a default. An empty text still counts as one: to_json
    // checks whether a default is present, not whether it is empty, so "" is written out.
    return object_of({
        opt("security_type", text("")), opt("exchange", text("")), opt("code", text(d.code)),
        opt("symbol", text(d.symbol)), opt("name", text(d.name)), opt("category", text(d.category)),
        opt("currency", text(d.currency)), opt("delivery_month", text(d.delivery_month)),
        opt("delivery_date", text(d.delivery_date)), opt("strike_price", number(d.strike_price)),
        opt("option_right", text(d.option_right)), opt("underlying_kind", text(d.underlying_kind)),
        opt("underlying_code", text(d.underlying_code)), opt("unit", number(d.unit)),
        opt("multiplier", integer(d.multiplier)), opt("limit_up", number(d.limit_up)),
        opt("limit_down", number(d.limit_down)), opt("reference", number(d.reference)),
        opt("update_date", text(d.update_date)),
        opt("margin_trading_balance", integer(d.margin_trading_balance)),
        opt("short_selling_balance", integer(d.short_selling_balance)),
        opt("day_trade", text(d.day_trade)), opt("target_code", text(d.target_code)),
    });
  });
}

// Has the same single contracts array as contracts_request builds, but is written out because the
// array carries a description of its own besides the one on the object.
static Schema build_schema_snapshot_request(Components &c) {
  return component(c, "velvona::server::http::data::SnapshotRequest", [](Components &c) {
    return object_of({req("contracts", array_of(build_schema_contract_request(c))
                                           .with_description("List of contracts to get snapshots for"))},
                     "Snapshot request for multiple contracts");
  });
}

// Describes one snapshot; the endpoint returns an array of them. Number types are chosen field by
// field and differ from the scanner row: yesterday_volume is a double here and a 64-bit integer
// there, so definitions should not be copied between the two.
static Schema build_schema_snapshot(Components &c) {
  return component(c, "velvona::api::api_v1::data::snapshots::Snapshot", [](Components &c) {
    return object_of({
        req("ts", i64().with_minimum(0)), req("code", str()), req("exchange", str()),
        req("open", f64()), req("high", f64()), req("low", f64()), req("close", f64()),
        req("tick_type", enum_component(c, "velvona::api::api_v1::data::snapshots::TickType",
                                        {"None", "Buy", "Sell"})),
        req("change_price", f64()), req("change_rate", f64()),
        req("change_type", enum_component(c, "velvona::api::api_v1::data::snapshots::ChangeType",
                                          {"LimitUp", "Up", "Unchanged", "Down", "Dowm", "LimitDown"})),
        req("average_price", f64()), req("volume", i64()), req("total_volume", i64()),
        req("amount", i64()), req("total_amount", i64()), req("yesterday_volume", f64()),
        req("buy_price", f64()), req("buy_volume", f64()), req("sell_price", f64()),
        req("sell_volume", i64()), req("volume_ratio", f64()),
    });
  });
}

static Schema unsigned_integer() {
  // Starts from a plain object schema and overwrites its type, so the result is an integer with a
  // lower bound of 0 and no width set here. to_json writes that bound as 0, not 0.0.
  Schema s = object_schema();
  s.type = BasicType::Integer;
  s.minimum = 0;
  return s;
}

static Schema build_schema_contracts_query_request(Components &c) {
  return component(c, "velvona::server::http::data::ContractsQueryRequest", [](Components &) {
    // The defaults and the accepted security types are stated only in the description texts. No
    // default value or enum is attached, so a tool reading the schema cannot enforce them. page is
    // signed because -1 asks for all pages, while page_size has a minimum of 0.
    return object_of(
        {req("security_type", str().with_description(
                                  "Security type: \"STK\", \"FUT\", \"OPT\", \"IND\"")),
         opt("page", i32().with_description("Page number (default 1, -1 = all)")),
         opt("page_size", unsigned_integer().with_description("Page size (default 1000)"))},
        "Paginated contract query request");
  });
}

// Wraps the matching rows with the paging figures. The rows use the same ContractRecord component
// as the lookup by code, so a change to that record shows in both answers.
static Schema build_schema_contracts_query_response(Components &c) {
  return component(c, "velvona::server::http::data::ContractsQueryResponse", [](Components &c) {
    return object_of({req("contracts", array_of(build_schema_contract_record(c))),
                      req("security_type", str()), req("page", i32()),
                      req("page_size", unsigned_integer()), req("max_page", i32()),
                      req("total", unsigned_integer())},
                     "Paginated contract query response");
  });
}

// The handler name supplies both the end of the path and the operation id: get_kbars gives
// "velvona::server::http::data::get_kbars" and "get_kbars". Renaming a handler therefore also
// changes its published operation id.
#define VN_DATA_TEXTS(handler, summary, ok) \
  {"velvona::server::http::data::" #handler, #handler, "data", summary, ok}

static EndpointDescription describe_get_credit_enquire() {
  // VN_BODY takes the builder's name and calls it, while VN_OUT takes a whole expression. That
  // expression has to use the name c, which is the parameter of the lambda the macro creates.
  return describe_endpoint(VN_DATA_TEXTS(get_credit_enquire, "Get credit enquire data",
                                         "Credit enquire data retrieved successfully"),
                           VN_BODY(build_schema_credit_enquire_request),
                           VN_OUT(array_of(build_schema_credit_enquire(c))));
}
static EndpointDescription describe_get_short_stock_sources() {
  return describe_endpoint(VN_DATA_TEXTS(get_short_stock_sources, "Get short stock sources data",
                                         "Short stock sources data retrieved successfully"),
                           VN_BODY(build_schema_short_stock_sources_request),
                           VN_OUT(array_of(build_schema_short_stock_source(c))));
}
static EndpointDescription describe_get_regulatory_notice() {
  // No input step is given, so neither parameters nor a body are described. The table object is
  // returned as it is, without array_of, because its fields are arrays already.
  return describe_endpoint(VN_DATA_TEXTS(get_regulatory_notice, "Get regulatory notice data",
                                         "Regulatory notice data retrieved successfully"),
                           nullptr, VN_OUT(build_schema_notice_resp(c)));
}
static EndpointDescription describe_get_regulatory_punish() {
  return describe_endpoint(VN_DATA_TEXTS(get_regulatory_punish, "Get regulatory punish data",
                                         "Regulatory punish data retrieved successfully"),
                           nullptr, VN_OUT(build_schema_punish_resp(c)));
}
static EndpointDescription describe_get_daily_quotes() {
  return describe_endpoint(VN_DATA_TEXTS(get_daily_quotes, "Get daily quotes",
                                         "Daily quotes retrieved successfully"),
                           VN_BODY(build_schema_daily_quotes_request),
                           VN_OUT(build_schema_daily_quotes(c)));
}
static EndpointDescription describe_get_scanner() {
  return describe_endpoint(VN_DATA_TEXTS(get_scanner, "Get scanner data",
                                         "Scanner data retrieved successfully"),
                           VN_BODY(build_schema_scanner_request),
                           VN_OUT(array_of(build_schema_scanner_item(c))));
}
static EndpointDescription describe_get_kbars() {
  return describe_endpoint(VN_DATA_TEXTS(get_kbars, "Get KBars data", "KBars data retrieved successfully"),
                           VN_BODY(build_schema_kbars_request), VN_OUT(build_schema_kbars(c)));
}
static EndpointDescription describe_get_ticks() {
  return describe_endpoint(VN_DATA_TEXTS(get_ticks, "Get tick data", "Tick data retrieved successfully"),
                           VN_BODY(build_schema_ticks_request), VN_OUT(build_schema_ticks(c)));
}
static EndpointDescription describe_get_contract_by_code() {
  // A single record is returned, in contrast to the paged wrapper of query_contracts.
  return describe_endpoint(VN_DATA_TEXTS(get_contract_by_code, "Look up a single contract by code",
                                         "Contract found"),
                           nullptr, VN_OUT(build_schema_contract_record(c)));
}
static EndpointDescription describe_get_snapshots() {
  // The body holds a list of contracts and the answer is an array of snapshots; the schemas state
  // no rule that links the two lengths.
  return describe_endpoint(VN_DATA_TEXTS(get_snapshots, "Get market data snapshots",
                                         "Snapshot data retrieved successfully"),
                           VN_BODY(build_schema_snapshot_request),
                           VN_OUT(array_of(build_schema_snapshot(c))));
}
static EndpointDescription describe_query_contracts() {
  return describe_endpoint(VN_DATA_TEXTS(query_contracts, "Query contracts with pagination",
                                         "Contracts retrieved successfully"),
                           VN_BODY(build_schema_contracts_query_request),
                           VN_OUT(build_schema_contracts_query_response(c)));
}

// Forms the path from the handler name just as VN_DATA_TEXTS does, so the registered path and the
// described path agree as long as both get the same name.
#define VN_DATA_ENDPOINT(handler, order) \
  VN_REGISTER_ENDPOINT(handler, "velvona::server::http::data::" #handler, order)
// The numbers run from 3 to 13 without gaps or repeats, following 0 to 2 of the auth handlers.
// Inserting an endpoint in the middle means renumbering those after it.
VN_DATA_ENDPOINT(get_credit_enquire, 3)
VN_DATA_ENDPOINT(get_short_stock_sources, 4)
VN_DATA_ENDPOINT(get_regulatory_notice, 5)
VN_DATA_ENDPOINT(get_regulatory_punish, 6)
VN_DATA_ENDPOINT(get_daily_quotes, 7)
VN_DATA_ENDPOINT(get_scanner, 8)
VN_DATA_ENDPOINT(get_kbars, 9)
VN_DATA_ENDPOINT(get_ticks, 10)
VN_DATA_ENDPOINT(get_contract_by_code, 11)
VN_DATA_ENDPOINT(get_snapshots, 12)
VN_DATA_ENDPOINT(query_contracts, 13)

}  // namespace velvona::describe
