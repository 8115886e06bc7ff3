// Properties that every registered description holds, the per-endpoint
// expectations, and the schemas checked against the codec's record tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "describeUtil.h"
#include "velvona/core/accountCodec.h"
#include "velvona/core/contractCodec.h"
#include "velvona/core/orderRecords.h"
#include "velvona/core/portfolioRecords.h"
#include "velvona/describe/schemas.h"

namespace velvona::describe {
namespace {

// Calls fn on the schema itself first, then on what lies below it through properties and items, to
// any depth. A reference is handed to fn as it stands and its target is not looked up, so
// components that refer to each other cannot make the walk run forever.
void each_schema(const Schema &s, const std::function<void(const Schema &)> &fn) {
  fn(s);
  for (const auto &[n, p] : s.properties) each_schema(p, fn);
  for (const Schema &i : s.items) each_schema(i, fn);
}

// Walks the schemas an endpoint holds in its parameters, request body and responses, and then its
// components. The components need their own loop because the walk does not follow references: a
// response that is a bare reference yields one call, and the fields of its target are reached
// through d.components.
void each_schema(const EndpointDescription &d, const std::function<void(const Schema &)> &fn) {
  const Operation &op = d.operation;
  // A parameter may come without a schema, and a description without a request body; both are
  // passed over.
  for (const Parameter &p : op.parameters)
    if (p.schema) each_schema(*p.schema, fn);
  if (op.request_body)
    for (const auto &[m, s] : op.request_body->content) each_schema(s, fn);
  for (const auto &[st, r] : op.responses)
    for (const auto &[m, s] : r.content) each_schema(s, fn);
  for (const auto &[n, s] : d.components) each_schema(s, fn);
}

// Cuts the prefix off a reference and leaves the component name, the key used in d.components. The
// reference must begin with kSchemaRefPrefix: nothing is compared here, and substr throws when the
// string is shorter than the prefix.
std::string component_of(const Schema &ref) { return ref.ref.substr(kSchemaRefPrefix.size()); }

// The other tests build on what is checked here: they dereference operation_id, take the first
// response as the 200 one and read the single items entry of an array. When several tests fail
// together, this one is the place to start.
TEST(DescribeDescriptions, EveryDescriptionHoldsTheSharedShape) {
  for (const auto &[node, d] : test::registered()) {
    const Operation &op = d.operation;
    // An absent id and an empty one are treated alike, and either ends the test at the assertion
    // below. The trace names the endpoint in each failure reported during this round of the loop.
    const std::string id = op.operation_id.value_or("");
    SCOPED_TRACE(id);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(op.tags.size(), 1u);
    EXPECT_TRUE(op.summary.has_value());
    // The statuses are gathered in the order the responses stand, so the comparison below checks
    // that order along with the set. "200" has to come first, since ok_shape and the expectations
    // read responses.front().
    std::vector<std::string> statuses;
    for (const auto &[st, r] : op.responses) {
      statuses.push_back(st);
      // Both comparisons are on the whole text, so a description that merely contains "Ok" still
      // passes.
      EXPECT_NE(r.description, "Response with json format data");
      EXPECT_NE(r.description, "Ok");
    }
    // health_check is the one endpoint without error responses. The expectations test makes the
    // same exception when it adds ErrorResponse to the wanted components, so the two conditions
    // have to change together.
    if (id == "health_check")
      EXPECT_EQ(statuses, (std::vector<std::string>{"200"}));
    else
      EXPECT_EQ(statuses, (std::vector<std::string>{"200", "400", "401", "422", "500"}));
    // A body is optional, but one that is present has exactly one media type. The size is asserted
    // before content[0] is read.
    if (op.request_body) {
      EXPECT_EQ(op.request_body->description, "Extract json format data from request.");
      ASSERT_EQ(op.request_body->content.size(), 1u);
      EXPECT_EQ(op.request_body->content[0].first, "application/json");
    }
    // An ASSERT inside this lambda returns from the lambda alone, so the walk goes on with the
    // next schema and one bad schema does not hide the others.
    each_schema(d, [&](const Schema &s) {
      if (s.kind == SchemaKind::Reference) {
        // rfind with start position 0 can match only at the very beginning, so a result of 0 means
        // that the reference starts with the prefix. This has to hold before component_of cuts the
        // prefix off on the next line.
        ASSERT_EQ(s.ref.rfind(kSchemaRefPrefix, 0), 0u) << s.ref;
        EXPECT_TRUE(d.components.contains(component_of(s))) << "dangling " << s.ref;
      }
      // Strictly ascending names mean sorted and free of duplicates in one check. The loop starts
      // at 1 to compare neighbours, so a schema with no property or a single one passes without a
      // comparison.
      for (std::size_t i = 1; i < s.properties.size(); ++i)
        EXPECT_LT(s.properties[i - 1].first, s.properties[i].first);
      std::set<std::string> seen;
      // The required list need not be sorted, unlike the properties. Each name must belong to a
      // property of the same schema, and insert returns false in `second` when a name comes a
      // second time.
      for (const std::string &r : s.required) {
        EXPECT_NE(s.property(r), nullptr) << "required " << r << " is no property";
        EXPECT_TRUE(seen.insert(r).second) << "required twice: " << r;
      }
      // An array describes its elements with exactly one schema. ok_shape depends on this when it
      // takes items.front() without a check.
      if (s.kind == SchemaKind::Array) {
        EXPECT_EQ(s.items.size(), 1u);
      }
    });
    // No component is left as the placeholder reference of its own build.
    for (const auto &[name, s] : d.components) EXPECT_NE(s.kind, SchemaKind::Reference) << name;
  }
}

// The 200 schema as "<component>" or "[<component>]".
std::string ok_shape(const Operation &op) {
  // The first response is the 200 one because the responses stand in status order. front() needs
  // at least one response, which the shared shape test establishes by comparing the whole status
  // list.
  const Response &ok = op.responses.front().second;
  // The event streams declare no content for their 200 response, so they come out as an empty
  // string, which is what their rows in the table hold.
  if (ok.content.empty()) return "";
  const Schema &s = ok.content.front().second;
  // A schema written in place has no component name, so it is shown in angle brackets.
  // get_receivers gives "<string>" this way; any other basic type gives "<?>", which no row
  // expects and which therefore fails the comparison.
  if (s.kind == SchemaKind::Object) return "<" + std::string(s.type == BasicType::String ? "string" : "?") + ">";
  // A list of references is shown by its element, so the reply of list_accounts reads
  // "[velvona.api.Account]". What remains after this line is taken to be a plain reference.
  if (s.kind == SchemaKind::Array) return "[" + component_of(s.items.front()) + "]";
  return component_of(s);
}

// The rows of the table fill these members by position, so reordering the strings here would shift
// their meaning in each row without a compile error. The order of components is free and repeats
// do no harm, as they are compared as a set.
struct Expectation {
  std::string operation_id, tag, summary, ok_description, ok_schema;
  std::vector<std::string> components;  // besides ErrorResponse
};

// These prefixes are plain pointers to literals, so they are set before any start-up code runs.
// The vectors below are built at start-up through the literal operators and need them by then.
const char *const kApi = "velvona.api.";
const char *const kOrderT = "velvona.api.api_v1.order.types.";
const char *const kReserve = "velvona.api.api_v1.order.reserve.";
const char *const kHttp = "velvona.server.http.";

// Each suffix puts one prefix in front of the literal: "Trade"_o becomes
// "velvona.api.api_v1.order.types.Trade" and "Account"_a becomes "velvona.api.Account". The result
// is a std::string, which is why rows can write "[" + "Trade"_o + "]". A wrong suffix still
// compiles and shows up only as a name that does not match.
std::string operator""_o(const char *s, std::size_t) { return std::string(kOrderT) + s; }
std::string operator""_r(const char *s, std::size_t) { return std::string(kReserve) + s; }
std::string operator""_h(const char *s, std::size_t) { return std::string(kHttp) + s; }
std::string operator""_a(const char *s, std::size_t) { return std::string(kApi) + s; }

// The names that come along whenever a request carries a contract: the request form and the two
// enums it uses. This is not BaseContract, the form found in replies, so endpoints with both list
// both.
const std::vector<std::string> kContractRequest = {"types.ContractRequest"_h, "SecurityType"_a, "Exchange"_a};
const std::vector<std::string> kAccount = {"Account"_a, "AccountType"_a};
// The full set of components behind a Trade reply, nested ones included, since a description has
// to carry each component that its schemas refer to. A new type inside Trade needs one entry here
// and then holds for the order endpoints that answer with a Trade.
std::vector<std::string> trade_components() {
  return {"Trade"_o, "BaseContract"_a, "SecurityType"_a, "Exchange"_a, "OrderResult"_o, "Action"_o,
          "OrderType"_o, "PriceType"_o, "Account"_a, "AccountType"_a, "OrderStatusInfo"_o, "Status"_o};
}
// The portfolio modules have a prefix of their own, and the literal starts with the module name:
// "margin.Margin"_p becomes "velvona.api.api_v1.portf.margin.Margin".
std::string operator""_p(const char *s, std::size_t) {
  return std::string("velvona.api.api_v1.portf.") + s;
}
std::string operator""_c(const char *s, std::size_t) {
  return std::string("velvona.api.api_v1.order.combo_types.") + s;
}
// Combo replies share the enums, OrderResult and the account types with plain trades, but have
// their own contract and status records. BaseContract and OrderStatusInfo are therefore absent,
// and adding them would make the exact comparison fail.
std::vector<std::string> combo_components() {
  return {"ComboTrade"_c, "ComboContract"_c, "ComboBase"_c, "ComboStatus"_c, "Action"_o, "SecurityType"_a,
          "Exchange"_a, "OrderResult"_o, "OrderType"_o, "PriceType"_o, "Account"_a, "AccountType"_a,
          "Status"_o};
}
// Kept as a std::string rather than a literal, so that "[" + kWatchlist + "]" joins text. It
// serves both as the expected 200 schema and as a component name.
const std::string kWatchlist = "velvona.api.api_v1.watchlist.Watchlist";
std::vector<std::string> watchlist_components() {
  return {kWatchlist, "BaseContract"_a, "SecurityType"_a, "Exchange"_a};
}
// The types used by the order and deal events, which share one prefix. The enums and account types
// that the events also use live under other prefixes, so the row for order_deal_records adds those
// itself.
std::vector<std::string> callback_components() {
  std::vector<std::string> out;
  for (const char *n : {"OrderEventData", "StockOrderEvent", "StockOrderDetail", "StockEventContract",
                        "StockDealEvent", "FuturesOrderEvent", "FuturesOrderDetail", "FuturesEventContract",
                        "FuturesDealEvent", "OperationResponse", "OpType", "EventOrderStatus", "CallPut",
                        "MarketType"})
    out.push_back(std::string("velvona.api.api_v1.order.callback.") + n);
  return out;
}
// Joins two lists for the table rows. The left one is taken by value, so it can be extended and
// returned without touching the shared constants. Repeats are kept here and vanish when the test
// turns the list into a set. The first operand in a row has to be spelled as
// std::vector<std::string>{...}, because a bare braced list cannot stand beside +.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One row per registered endpoint, found by operation_id, so the order of the rows does not
// matter. The table is a local static built on the first call, which happens inside a test, after
// the constants above have been set up.
const std::vector<Expectation> &expectations() {
  // In the fifth column a bare name is a single record, a name in square brackets a list,
  // "<string>" plain text, and an empty string a reply without content. ErrorResponse is left out
  // of the last column because the test adds it.
  static const std::vector<Expectation> table = {
      {"list_accounts", "auth", "List all accounts", "Account list", "[velvona.api.Account]", kAccount},
      {"get_usage", "auth", "Get API usage statistics", "Usage statistics",
       "velvona.api.api_v1.auth.usage.UsageOut", {"velvona.api.api_v1.auth.usage.UsageOut"}},
      {"get_ca_expiretime", "auth", "Get CA certificate expiry time", "CA expiry time",
       "auth.CaExpireResponse"_h, {"auth.CaExpireResponse"_h}},
      {"get_credit_enquire", "data", "Get credit enquire data", "Credit enquire data retrieved successfully",
       "[velvona.api.api_v1.data.credit_enquires.CreditEnquire]",
       std::vector<std::string>{"data.CreditEnquireRequest"_h,
                                "velvona.api.api_v1.data.credit_enquires.CreditEnquire"} + kContractRequest},
      {"get_short_stock_sources", "data", "Get short stock sources data",
       "Short stock sources data retrieved successfully",
       "[velvona.api.api_v1.data.short_stock_sources.ShortStockSource]",
       std::vector<std::string>{"data.ShortStockSourcesRequest"_h,
                                "velvona.api.api_v1.data.short_stock_sources.ShortStockSource"} + kContractRequest},
      {"get_regulatory_notice", "data", "Get regulatory notice data", "Regulatory notice data retrieved successfully",
       "velvona.api.api_v1.data.regulatory.NoticeResp", {"velvona.api.api_v1.data.regulatory.NoticeResp"}},
      {"get_regulatory_punish", "data", "Get regulatory punish data", "Regulatory punish data retrieved successfully",
       "velvona.api.api_v1.data.regulatory.PunishResp", {"velvona.api.api_v1.data.regulatory.PunishResp"}},
      {"get_daily_quotes", "data", "Get daily quotes", "Daily quotes retrieved successfully",
       "velvona.api.api_v1.data.daily_quotes.DailyQuotes",
       {"data.DailyQuotesRequest"_h, "velvona.api.api_v1.data.daily_quotes.DailyQuotes"}},
      {"get_scanner", "data", "Get scanner data", "Scanner data retrieved successfully",
       "[velvona.api.api_v1.data.scanner.ScannerItem]",
       {"data.ScannerRequest"_h, "velvona.api.api_v1.data.scanner.ScannerType",
        "velvona.api.api_v1.data.scanner.ScannerItem"}},
      {"get_kbars", "data", "Get KBars data", "KBars data retrieved successfully",
       "velvona.api.api_v1.data.kbars.KBars",
       std::vector<std::string>{"data.KBarsRequest"_h, "velvona.api.api_v1.data.kbars.KBars"} + kContractRequest},
      {"get_ticks", "data", "Get tick data", "Tick data retrieved successfully", "velvona.api.api_v1.data.ticks.Ticks",
       std::vector<std::string>{"data.TicksRequest"_h, "velvona.api.api_v1.data.ticks.TicksQueryType",
                                "velvona.api.api_v1.data.ticks.Ticks"} + kContractRequest},
      {"get_contract_by_code", "data", "Look up a single contract by code", "Contract found",
       "velvona.api.api_v1.contracts.types.ContractRecord", {"velvona.api.api_v1.contracts.types.ContractRecord"}},
      {"get_snapshots", "data", "Get market data snapshots", "Snapshot data retrieved successfully",
       "[velvona.api.api_v1.data.snapshots.Snapshot]",
       std::vector<std::string>{"data.SnapshotRequest"_h, "velvona.api.api_v1.data.snapshots.Snapshot",
                                "velvona.api.api_v1.data.snapshots.TickType",
                                "velvona.api.api_v1.data.snapshots.ChangeType"} + kContractRequest},
      {"query_contracts", "data", "Query contracts with pagination", "Contracts retrieved successfully",
       "data.ContractsQueryResponse"_h,
       {"data.ContractsQueryRequest"_h, "data.ContractsQueryResponse"_h,
        "velvona.api.api_v1.contracts.types.ContractRecord"}},
      {"update_price", "order", "Update an order's price", "Price updated successfully", "Trade"_o,
       std::vector<std::string>{"order.UpdatePriceRequest"_h} + trade_components()},
      {"place_order", "order", "Place a stock or futures order", "Order placed successfully", "Trade"_o,
       std::vector<std::string>{"order.PlaceOrderRequest"_h, "StockOrder"_o, "StockPriceType"_o,
                                "StockOrderLot"_o, "StockOrderCond"_o, "FuturesOrder"_o,
                                "FuturesPriceType"_o, "FuturesOCType"_o} +
           kContractRequest + trade_components()},
      {"get_trades", "order", "Get all trades (update status first, then list from cache)",
       "Trades retrieved successfully", "[" + "Trade"_o + "]",
       std::vector<std::string>{"types.AccountRequest"_h} + trade_components()},
      {"reserve_earmarking", "order", "Reserve earmarking", "Earmarking reserved successfully",
       "EarmarkingOrderResp"_r,
       std::vector<std::string>{"order.ReserveEarmarkingRequest"_h, "types.AccountRequest"_h,
                                "EarmarkingOrderResp"_r, "BaseContract"_a} + kContractRequest + kAccount},
      {"earmarking_detail", "order", "Get earmarking detail", "Earmarking detail retrieved",
       "EarmarkStocksDetail"_r,
       std::vector<std::string>{"types.AccountRequest"_h, "EarmarkStocksDetail"_r, "EarmarkStockDetail"_r,
                                "BaseContract"_a, "SecurityType"_a, "Exchange"_a} + kAccount},
      {"order_deal_records", "order", "Get order deal records", "Order deal records retrieved successfully",
       "[velvona.api.api_v1.order.callback.OrderEventData]",
       std::vector<std::string>{"types.AccountRequest"_h, "Action"_o, "OrderType"_o, "StockPriceType"_o,
                                "StockOrderCond"_o, "StockOrderLot"_o, "FuturesPriceType"_o,
                                "FuturesOCType"_o, "SecurityType"_a, "Exchange"_a} +
           kAccount + callback_components()},
      {"reserve_stock", "order", "Reserve stock", "Stock reserved successfully", "ReserveOrderResp"_r,
       std::vector<std::string>{"order.ReserveStockRequest"_h, "types.AccountRequest"_h,
                                "ReserveOrderResp"_r, "BaseContract"_a} + kContractRequest + kAccount},
      {"stock_reserve_detail", "order", "Get stock reserve detail", "Stock reserve detail retrieved",
       "ReserveStocksDetail"_r,
       std::vector<std::string>{"types.AccountRequest"_h, "ReserveStocksDetail"_r, "ReserveStockDetail"_r,
                                "BaseContract"_a, "SecurityType"_a, "Exchange"_a} + kAccount},
      {"stock_reserve_summary", "order", "Get stock reserve summary", "Stock reserve summary retrieved",
       "ReserveStocksSummary"_r,
       std::vector<std::string>{"types.AccountRequest"_h, "ReserveStocksSummary"_r, "ReserveStockSummary"_r,
                                "BaseContract"_a, "SecurityType"_a, "Exchange"_a} + kAccount},
      {"get_combotrades", "order", "Get all combo trades (update status first, then list from cache)",
       "Combo trades retrieved successfully", "[" + "ComboTrade"_c + "]",
       std::vector<std::string>{"types.AccountRequest"_h} + combo_components()},
      {"place_comboorder", "order", "Place a combo order", "Combo order placed successfully", "ComboTrade"_c,
       std::vector<std::string>{"order.PlaceComboOrderRequest"_h, "FuturesOrder"_o, "FuturesPriceType"_o,
                                "FuturesOCType"_o} + combo_components()},
      {"cancel_order", "order", "Cancel an order by trade ID", "Order cancelled successfully", "Trade"_o,
       std::vector<std::string>{"order.CancelOrderRequest"_h} + trade_components()},
      {"cancel_comboorder", "order", "Cancel a combo order by trade ID", "Combo order cancelled successfully",
       "ComboTrade"_c, std::vector<std::string>{"order.CancelComboOrderRequest"_h} + combo_components()},
      {"update_qty", "order", "Update an order's quantity", "Quantity updated successfully", "Trade"_o,
       std::vector<std::string>{"order.UpdateQtyRequest"_h} + trade_components()},
      {"get_settlement", "portfolio", "Get settlement list", "Settlement list retrieved successfully",
       "[" + "settlements.Settlement"_p + "]", {"types.AccountRequest"_h, "settlements.Settlement"_p}},
      {"get_trading_limits", "portfolio", "Get trading limits", "Trading limits retrieved successfully",
       "trading_limits.TradingLimits"_p, {"types.AccountRequest"_h, "trading_limits.TradingLimits"_p}},
      {"get_profit_loss", "portfolio", "Get profit and loss", "Profit loss retrieved successfully",
       "[" + "profit_loss.ProfitLoss"_p + "]",
       {"portf.ProfitLossRequest"_h, "types.AccountRequest"_h, "positions.Unit"_p, "profit_loss.ProfitLoss"_p,
        "profit_loss.StockProfitLoss"_p, "StockOrderCond"_o, "profit_loss.FutureProfitLoss"_p, "Action"_o}},
      {"get_margin", "portfolio", "Get margin info", "Margin info retrieved successfully", "margin.Margin"_p,
       {"types.AccountRequest"_h, "margin.Margin"_p}},
      {"get_profit_loss_detail", "portfolio", "Get profit and loss detail",
       "Profit loss detail retrieved successfully", "[" + "profit_loss_detail.ProfitDetail"_p + "]",
       {"portf.ProfitLossDetailRequest"_h, "types.AccountRequest"_h, "positions.Unit"_p,
        "profit_loss_detail.ProfitDetail"_p, "profit_loss_detail.StockProfitDetail"_p,
        "profit_loss_detail.FutureProfitDetail"_p}},
      {"get_profit_loss_summary", "portfolio", "Get profit and loss summary",
       "Profit loss summary retrieved successfully", "profit_loss_summary.ProfitLossSummaryTotal"_p,
       {"portf.ProfitLossSummaryRequest"_h, "types.AccountRequest"_h, "profit_loss_summary.ProfitLossSummaryTotal"_p,
        "profit_loss_summary.ProfitLossSummary"_p, "profit_loss_summary.StockProfitLossSummary"_p,
        "profit_loss_summary.FutureProfitLossSummary"_p, "profit_loss_summary.ProfitLossTotal"_p}},
      {"get_account_balance", "portfolio", "Get account balance", "Account balance retrieved successfully",
       "account_balance.AccountBalance"_p, {"types.AccountRequest"_h, "account_balance.AccountBalance"_p}},
      {"get_positions", "portfolio", "Get positions", "Positions retrieved successfully",
       "[" + "positions.Position"_p + "]",
       {"portf.PositionRequest"_h, "types.AccountRequest"_h, "positions.Unit"_p, "positions.Position"_p,
        "positions.StockPosition"_p, "Action"_o, "StockOrderCond"_o, "positions.FuturePosition"_p}},
      {"get_settlements_legacy", "portfolio", "Get settlements (legacy format)",
       "Settlements retrieved successfully", "settlement.SettlementLegacy"_p,
       {"types.AccountRequest"_h, "settlement.SettlementLegacy"_p}},
      {"get_position_detail", "portfolio", "Get position detail", "Position detail retrieved successfully",
       "[" + "position_detail.PositionDetail"_p + "]",
       {"portf.PositionDetailRequest"_h, "types.AccountRequest"_h, "position_detail.PositionDetail"_p,
        "position_detail.StockPositionDetail"_p, "position_detail.FuturePositionDetail"_p, "Action"_o,
        "StockOrderCond"_o}},
      {"quote_stk_stream", "stream", "Quote STK data stream endpoint (SSE)", "Quote STK data stream", "", {}},
      {"quote_fop_stream", "stream", "Quote FOP data stream endpoint (SSE)", "Quote FOP data stream", "", {}},
      {"bidask_stk_stream", "stream", "BidAsk STK data stream endpoint (SSE)", "BidAsk STK data stream", "", {}},
      {"bidask_fop_stream", "stream", "BidAsk FOP data stream endpoint (SSE)", "BidAsk FOP data stream", "", {}},
      {"tick_stk_stream", "stream", "Tick STK data stream endpoint (SSE)", "Tick STK data stream", "", {}},
      {"tick_fop_stream", "stream", "Tick FOP data stream endpoint (SSE)", "Tick FOP data stream", "", {}},
      {"market_data_stream", "stream", "Market data stream endpoint (SSE - Server-Sent Events)", "Market data stream", "", {}},
      {"order_event_stream", "stream", "Order event data stream endpoint (SSE)", "Order event data stream", "", {}},
      {"get_connection_status", "stream", "Get current connection status", "Connection status information",
       "stream.ConnectionStatus"_h, {"stream.ConnectionStatus"_h}},
      {"get_receivers", "stream", "Get market data receivers info", "Receiver information", "<string>", {}},
      {"subscribe", "stream", "Subscribe to market data", "Subscription successful", "stream.SubscriptionResponse"_h,
       {"stream.SubscriptionRequest"_h, "SecurityType"_a, "Exchange"_a, "QuoteType"_a,
        "stream.SubscriptionResponse"_h}},
      {"unsubscribe", "stream", "Unsubscribe from market data", "Unsubscription successful",
       "stream.SubscriptionResponse"_h,
       {"stream.SubscriptionRequest"_h, "SecurityType"_a, "Exchange"_a, "QuoteType"_a,
        "stream.SubscriptionResponse"_h}},
      {"health_check", "health", "Health check endpoint", "Service is healthy", "handlers.HealthResponse"_h,
       {"handlers.HealthResponse"_h}},
      {"api_info", "info", "API information endpoint", "API information", "handlers.ApiInfoResponse"_h,
       {"handlers.ApiInfoResponse"_h}},
      {"delete_watchlist", "watchlist", "Delete a watchlist by ID", "Watchlist deleted successfully", kWatchlist, watchlist_components()},
      {"get_watchlist", "watchlist", "Get a single watchlist by ID", "Watchlist retrieved successfully", kWatchlist, watchlist_components()},
      {"sync_watchlist", "watchlist", "Sync (replace all) contracts in a watchlist", "Watchlist synced successfully", kWatchlist, std::vector<std::string>{"watchlist.ContractsRequest"_h} + kContractRequest + watchlist_components()},
      {"create_watchlist", "watchlist", "Create a new watchlist", "Watchlist created successfully", kWatchlist, std::vector<std::string>{"watchlist.CreateWatchlistRequest"_h} + kContractRequest + watchlist_components()},
      {"add_contracts", "watchlist", "Add contracts to a watchlist", "Contracts added successfully", kWatchlist, std::vector<std::string>{"watchlist.ContractsRequest"_h} + kContractRequest + watchlist_components()},
      {"remove_contracts", "watchlist", "Remove contracts from a watchlist", "Contracts removed successfully", kWatchlist, std::vector<std::string>{"watchlist.ContractsRequest"_h} + kContractRequest + watchlist_components()},
      {"list_watchlists", "watchlist", "List all watchlists", "Watchlists retrieved successfully", "[" + kWatchlist + "]", watchlist_components()},
  };
  return table;
}

TEST(DescribeDescriptions, EachEndpointMatchesItsExpectations) {
  // The descriptions are copied into the map, because the vector returned by registered() lives
  // only as long as the loop over it. The lookups below then go by id, independent of the order of
  // registration.
  std::map<std::string, EndpointDescription> by_id;
  for (auto &r : test::registered()) by_id.emplace(*r.description.operation.operation_id, r.description);
  // The equal sizes and the lookup of each row work together: an endpoint without a row upsets the
  // count, and a row without an endpoint fails the contains check. A new endpoint therefore needs
  // its row before this test passes.
  ASSERT_EQ(by_id.size(), expectations().size());
  for (const Expectation &e : expectations()) {
    SCOPED_TRACE(e.operation_id);
    ASSERT_TRUE(by_id.contains(e.operation_id));
    const EndpointDescription &d = by_id.at(e.operation_id);
    EXPECT_EQ(d.operation.tags, std::vector<std::string>{e.tag});
    EXPECT_EQ(d.operation.summary, e.summary);
    EXPECT_EQ(d.operation.responses.front().second.description, e.ok_description);
    EXPECT_EQ(ok_shape(d.operation), e.ok_schema);
    // The set removes names that the joined lists bring twice. For place_order, SecurityType and
    // Exchange arrive with both kContractRequest and trade_components(), yet count once.
    std::set<std::string> want(e.components.begin(), e.components.end());
    if (e.operation_id != "health_check") want.insert("types.ErrorResponse"_h);
    std::set<std::string> got;
    for (const auto &[name, s] : d.components) got.insert(name);
    // The sets must be equal, so a component that is registered but not expected fails just as a
    // missing one does.
    EXPECT_EQ(got, want);
  }
}

// Parameters, bodies and media types where endpoints differ from the rest.
TEST(DescribeDescriptions, ParametersBodiesAndMediaTypes) {
  // The watchlist endpoints that address one existing list. create_watchlist and list_watchlists
  // are not among them and fall to the last branch, which demands that there are no parameters at
  // all.
  const std::set<std::string> with_id = {"delete_watchlist", "get_watchlist", "sync_watchlist", "add_contracts",
                                         "remove_contracts"};
  for (const auto &[node, d] : test::registered()) {
    const Operation &op = d.operation;
    const std::string id = *op.operation_id;
    SCOPED_TRACE(id);
    if (with_id.contains(id)) {
      // Asserted rather than expected, since the lines below index the first parameter. The
      // description must name both the parameter and the place it is read from.
      ASSERT_EQ(op.parameters.size(), 1u);
      EXPECT_EQ(op.parameters[0].name, "id");
      EXPECT_EQ(op.parameters[0].in, ParamIn::Path);
      EXPECT_EQ(op.parameters[0].description, "Get parameter `id` from request url path.");
    } else if (id == "get_ca_expiretime") {
      // The only endpoint with a query parameter. The name is covered through the description
      // text, which contains `person_id`.
      ASSERT_EQ(op.parameters.size(), 1u);
      EXPECT_EQ(op.parameters[0].in, ParamIn::Query);
      EXPECT_EQ(op.parameters[0].description, "Get parameter `person_id` from request url query.");
    } else {
      EXPECT_TRUE(op.parameters.empty());
    }
    const Content &ok = op.responses.front().second.content;
    // The plain text reply goes with the "<string>" schema in the table. The streams have empty
    // content, so neither branch applies to them and their media type is not checked here.
    if (id == "get_receivers") {
      ASSERT_EQ(ok.size(), 1u);
      EXPECT_EQ(ok[0].first, "text/plain");
    } else if (!ok.empty()) {
      EXPECT_EQ(ok.size(), 1u);
      EXPECT_EQ(ok[0].first, "application/json");
    }
  }
}

// Works on an empty Components and Operation instead of the registry, so the helpers are seen
// without the effect of any endpoint. The steps build on one another: the path parameter is added
// to an operation that already has the query one.
TEST(DescribeDescriptions, SharedPiecesKeepTheirForm) {
  Components c;
  Operation op;
  // A query parameter merged twice stays one; another location makes two.
  add_query_parameter(op, "person_id");
  add_query_parameter(op, "person_id");
  ASSERT_EQ(op.parameters.size(), 1u);
  EXPECT_EQ(op.parameters[0].description, "Get parameter `person_id` from request url query.");
  EXPECT_EQ(op.parameters[0].required, true);
  add_path_parameter(op, "person_id");
  ASSERT_EQ(op.parameters.size(), 2u);
  EXPECT_EQ(op.parameters[1].description, "Get parameter `person_id` from request url path.");
  // A body set twice leaves the second; the component stays one.
  register_json_body_account_request(c, op);
  // The components are copied after the first registration, so the comparison shows both an added
  // entry and a changed one after the second.
  Components once = c;
  register_json_body_account_request(c, op);
  EXPECT_EQ(c, once);
  // The body must hold the same schema that the builder returns when called again on the same
  // components, so repeated builds have to agree.
  EXPECT_TRUE(op.request_body->content[0].second == build_schema_account_request(c));
  // Properties stand by name while the required list keeps its marking order.
  Schema o = object_schema();
  // The calls run in the order b, a. The properties come out as a, b because they are kept sorted,
  // while the required list stays b, a.
  o.add_property("b", string_schema());
  o.mark_required("b");
  o.add_property("a", string_schema());
  o.mark_required("a");
  // Marking the same name again must change nothing; otherwise the list below would read b, a, a,
  // and the shared shape test refuses such repeats.
  o.mark_required("a");
  EXPECT_EQ(o.properties.front().first, "a");
  EXPECT_EQ(o.required, (std::vector<std::string>{"b", "a"}));
}

// The result depends on earlier calls, because component_name remembers which type took a name.
// The first type keeps the plain form, the second gets a 2 at the end, and asking for the first
// again must still give the plain form. Swapping the first two calls would swap the names.
TEST(DescribeDescriptions, SameNameFromAnotherTypeGetsANumber) {
  // "a::b.c" and "a.b::c" both read "a.b.c" once dotted.
  EXPECT_EQ(component_name(described("vn_test::x.y")), "vn_test.x.y");
  EXPECT_EQ(component_name(described("vn_test.x::y")), "vn_test.x.y2");
  EXPECT_EQ(component_name(described("vn_test::x.y")), "vn_test.x.y");
}

// The schema of a record against the codec's field table: the same property
// names, and the required list exactly the fields the codec requires.
template <class T>
void expect_matches_record(const Components &c, const std::string &component) {
  // T selects the codec's field table and `component` the schema to hold against it; the compiler
  // cannot tell whether the two belong together. Only names and required fields are compared, not
  // the types of the properties.
  SCOPED_TRACE(component);
  // A missing component ends this helper but not the calling test, so the records after it are
  // still checked.
  ASSERT_TRUE(c.contains(component));
  const Schema &s = c.at(component);
  constexpr const auto &desc = codec::record_desc<T>;
  std::set<std::string> names, required;
  // Each field counts as a property, but only those marked Required go into the second set. A
  // field with any other presence must appear in the schema and stay out of its required list.
  for (const auto &f : desc.fields) {
    names.emplace(f.name);
    if (f.presence == codec::Presence::Required) required.emplace(f.name);
  }
  std::set<std::string> props;
  for (const auto &[n, p] : s.properties) props.insert(n);
  EXPECT_EQ(props, names);
  // Compared as sets, because the required list keeps the order of marking, which need not be that
  // of the codec's table.
  EXPECT_EQ(std::set<std::string>(s.required.begin(), s.required.end()), required);
}

TEST(DescribeDescriptions, OrderSchemasMatchTheCodecRecords) {
  // The builders are called for what they add to c, and their return values are dropped. Account,
  // BaseContract, OrderResult and OrderStatusInfo have no call of their own, so they must arrive
  // as nested parts of the three schemas built here.
  Components c;
  build_schema_trade(c);
  build_schema_stock_order(c);
  build_schema_futures_order(c);
  expect_matches_record<velvona::Account>(c, "Account"_a);
  expect_matches_record<velvona::BaseContract>(c, "BaseContract"_a);
  expect_matches_record<velvona::Trade>(c, "Trade"_o);
  expect_matches_record<velvona::OrderResult>(c, "OrderResult"_o);
  expect_matches_record<velvona::OrderStatusInfo>(c, "OrderStatusInfo"_o);
  expect_matches_record<velvona::StockOrder>(c, "StockOrder"_o);
  expect_matches_record<velvona::FuturesOrder>(c, "FuturesOrder"_o);
  // Built into the same components as the plain trade, so shared types such as OrderResult meet
  // entries that already exist.
  build_schema_combo_trade(c);
  expect_matches_record<velvona::ComboTrade>(c, "ComboTrade"_c);
  expect_matches_record<velvona::ComboStatus>(c, "ComboStatus"_c);
  expect_matches_record<velvona::ComboContract>(c, "ComboContract"_c);
  expect_matches_record<velvona::ComboBase>(c, "ComboBase"_c);
}

// The portfolio replies, through the creators that register them.
TEST(DescribeDescriptions, PortfolioSchemasMatchTheCodecRecords) {
  // Merges the components of the endpoints tagged portfolio into one collection. Types that
  // several replies share, such as positions.Unit, end up as a single entry.
  Components c;
  for (const auto &r : test::registered())
    if (r.description.operation.tags == std::vector<std::string>{"portfolio"})
      c.insert(r.description.components.begin(), r.description.components.end());
  expect_matches_record<velvona::Settlement>(c, "settlements.Settlement"_p);
  expect_matches_record<velvona::TradingLimits>(c, "trading_limits.TradingLimits"_p);
  expect_matches_record<velvona::Margin>(c, "margin.Margin"_p);
  expect_matches_record<velvona::AccountBalance>(c, "account_balance.AccountBalance"_p);
  expect_matches_record<velvona::SettlementLegacy>(c, "settlement.SettlementLegacy"_p);
  // For replies with a stock and a futures form, the two forms are checked one by one. The
  // enclosing types, such as ProfitLoss, are a choice between forms rather than a record with
  // fields, and the next test looks at those.
  expect_matches_record<velvona::StockProfitLoss>(c, "profit_loss.StockProfitLoss"_p);
  expect_matches_record<velvona::FutureProfitLoss>(c, "profit_loss.FutureProfitLoss"_p);
  expect_matches_record<velvona::StockProfitDetail>(c, "profit_loss_detail.StockProfitDetail"_p);
  expect_matches_record<velvona::FutureProfitDetail>(c, "profit_loss_detail.FutureProfitDetail"_p);
  expect_matches_record<velvona::StockProfitLossSummary>(c, "profit_loss_summary.StockProfitLossSummary"_p);
  expect_matches_record<velvona::FutureProfitLossSummary>(c, "profit_loss_summary.FutureProfitLossSummary"_p);
  expect_matches_record<velvona::ProfitLossTotal>(c, "profit_loss_summary.ProfitLossTotal"_p);
  expect_matches_record<velvona::ProfitLossSummaryTotal>(c, "profit_loss_summary.ProfitLossSummaryTotal"_p);
  expect_matches_record<velvona::StockPosition>(c, "positions.StockPosition"_p);
  expect_matches_record<velvona::FuturePosition>(c, "positions.FuturePosition"_p);
  expect_matches_record<velvona::StockPositionDetail>(c, "position_detail.StockPositionDetail"_p);
  expect_matches_record<velvona::FuturePositionDetail>(c, "position_detail.FuturePositionDetail"_p);
}

// The note on each two-form portfolio record: the stock form first, the
// field that keeps a futures value out, and the line on defaults where
// the record carries one.
TEST(DescribeDescriptions, TwoFormRecordsCarryTheirNotes) {
  // Collected from the registered endpoints as in the test before, so the notes are checked on the
  // schemas that the endpoints really carry.
  Components c;
  for (const auto &r : test::registered())
    if (r.description.operation.tags == std::vector<std::string>{"portfolio"})
      c.insert(r.description.components.begin(), r.description.components.end());
  // The common parts of the notes, joined around the word for the record and the name of one
  // required field. The first case comes out as "The order of the two forms matters when a record
  // is decoded.", a line break, and then the sentence on the stock form with `dseq` in it.
  const std::string order = "The order of the two forms matters when a ";
  const std::string tried = " is decoded.\nThe stock form is tried first, and its required fields (such as `";
  const std::string no_default = "\nNo default value may be given to those fields.";
  // The comparison is on the exact text, line breaks included. Two of the notes break the line
  // before "keep", two end with the sentence on defaults, and the last has a wording of its own,
  // so it is written out in full.
  const std::pair<std::string, std::string> cases[] = {
      {"profit_loss.ProfitLoss"_p,
       order + "record" + tried + "dseq`) keep a futures record from matching it." + no_default},
      {"positions.Position"_p,
       order + "position" + tried + "yd_quantity`) keep a futures position from matching it." + no_default},
      {"profit_loss_detail.ProfitDetail"_p,
       order + "record" + tried + "cost`)\nkeep a futures record from matching it."},
      {"profit_loss_summary.ProfitLossSummary"_p,
       order + "summary line" + tried + "entry_cost`)\nkeep a futures summary line from matching it."},
      {"position_detail.PositionDetail"_p,
       "PositionDetail is an untagged choice whose variant order matters when JSON is decoded.\n"
       "Stock is tried first; its required field `ex_dividends` (no default)\n"
       "ensures Future JSON won't match."},
  };
  for (const auto &[name, note] : cases) {
    // The entry is looked up and asserted first, since the iterator is dereferenced below. A
    // missing type ends the test, so the cases after it are not reached.
    auto it = c.find(name);
    ASSERT_NE(it, c.end()) << name;
    EXPECT_EQ(it->second.kind, SchemaKind::OneOf) << name;
    EXPECT_EQ(it->second.description, note) << name;
  }
}

}  // namespace
}  // namespace velvona::describe
