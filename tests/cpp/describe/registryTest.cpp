// The registry list: every endpoint once, in load order, and creators that
// give the same description on every call.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "describeUtil.h"
#include "velvona/describe/json.h"

namespace velvona::describe {
namespace {

// Module and handler of every endpoint, in the order of the load-time
// constructors.
const std::vector<std::pair<std::string, std::string>> kLoadOrder = {
    {"auth", "get_accounts"}, {"auth", "get_usage"}, {"auth", "get_ca_expiretime"},
    {"data", "get_credit_enquire"}, {"data", "get_short_stock_sources"},
    {"data", "get_regulatory_notice"}, {"data", "get_regulatory_punish"},
    {"data", "get_daily_quotes"}, {"data", "get_scanner"}, {"data", "get_kbars"},
    {"data", "get_ticks"}, {"data", "get_contract_by_code"}, {"data", "get_snapshots"},
    {"data", "query_contracts"},
    {"order", "update_price"}, {"order", "place_order"}, {"order", "trades"},
    {"order", "reserve_earmarking"}, {"order", "earmarking_detail"},
    {"order", "order_deal_records"}, {"order", "combotrades"}, {"order", "reserve_stock"},
    {"order", "stock_reserve_detail"}, {"order", "place_comboorder"},
    {"order", "stock_reserve_summary"}, {"order", "cancel_order"},
    {"order", "cancel_comboorder"}, {"order", "update_qty"},
    {"portf", "get_settlement"}, {"portf", "get_trading_limits"}, {"portf", "get_profit_loss"},
    {"portf", "get_margin"}, {"portf", "get_profit_loss_detail"},
    {"portf", "get_profit_loss_summary"}, {"portf", "get_account_balance"},
    {"portf", "get_positions"}, {"portf", "get_settlements"}, {"portf", "get_position_detail"},
    {"stream", "quote_stk_stream"}, {"stream", "quote_fop_stream"},
    {"stream", "bidask_stk_stream"}, {"stream", "bidask_fop_stream"},
    {"stream", "get_connection_status"}, {"stream", "get_receivers"},
    {"stream", "order_event_stream"}, {"stream", "subscribe"},
    {"stream", "market_data_stream"}, {"stream", "tick_fop_stream"},
    {"stream", "tick_stk_stream"}, {"stream", "unsubscribe"},
    {"handlers", "api_info"}, {"handlers", "health_check"},
    {"watchlist", "delete_watchlist"}, {"watchlist", "get_watchlist"},
    {"watchlist", "sync_watchlist"}, {"watchlist", "create_watchlist"},
    {"watchlist", "add_contracts"}, {"watchlist", "remove_contracts"},
    {"watchlist", "list_watchlists"},
};

// Walked from the head, the nodes stand in the reverse of the load order,
// each endpoint once .
TEST(DescribeRegistry, ListHoldsEachEndpointOnceNewestFirst) {
  // Keys are the two halves of the type id, since a pair of integers already has the ordering
  // std::map needs. The value is the endpoint's index in kLoadOrder.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> position;
  for (std::size_t i = 0; i < kLoadOrder.size(); ++i) {
    // The id is computed from the full path string, so the first entry,
    // "velvona::server::http::auth::get_accounts", maps to index 0.
    TypeId id = type_id_of("velvona::server::http::" + kLoadOrder[i].first + "::" + kLoadOrder[i].second);
    // emplace reports false when the key is already present. The test stops there, because two
    // endpoints sharing an id could not be told apart in the walk below.
    ASSERT_TRUE(position.emplace(std::pair{id.hi, id.lo}, i).second) << "type ids must differ";
  }
  // Starting one past the last index lets the head node pass the first comparison whichever
  // endpoint it holds.
  std::size_t count = 0, previous = kLoadOrder.size();
  const EndpointRegistryNode *last = nullptr;
  for (const EndpointRegistryNode *n = endpoint_registry_head(); n; n = n->next) {
    TypeId id = n->entry->type_id();
    auto it = position.find({id.hi, id.lo});
    // This must be fatal, as the next lines dereference the iterator. The creator in the message
    // runs only on failure.
    ASSERT_NE(it, position.end()) << "unknown endpoint " << n->entry->create().operation.operation_id.value_or("?");
    // Strictly less rejects repeats as well as wrong order: indexes 58, 57, 57 fail at the third
    // node because 57 is not below 57.
    EXPECT_LT(it->second, previous) << kLoadOrder[it->second].second << " out of order";
    previous = it->second;
    // Compares addresses: every node has to point at the one shared submit object.
    EXPECT_EQ(n->submit, &kEndpointRegistrySubmit);
    last = n;
    ++count;
  }
  // An empty list never enters the loop and leaves last null, so this guards the dereferences of
  // both the tail and the head below.
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->entry->type_id(), type_id_of("velvona::server::http::auth::get_accounts"));
  // Known ids with strictly falling indexes rule out strangers and repeats; the equal count then
  // rules out a missing endpoint.
  EXPECT_EQ(count, kLoadOrder.size());
  EXPECT_EQ(endpoint_registry_head()->entry->type_id(),
            type_id_of("velvona::server::http::watchlist::list_watchlists"));
}

TEST(DescribeRegistry, CreatorCalledTwiceGivesEqualDescriptions) {
  // An empty list would pass here unnoticed; the test above is what catches that.
  for (const EndpointRegistryNode *n = endpoint_registry_head(); n; n = n->next) {
    EndpointDescription a = n->entry->create();
    EndpointDescription b = n->entry->create();
    EXPECT_TRUE(a == b) << a.operation.operation_id.value_or("?");
  }
}

// The test hook of the document check: with VN_DESCRIBE_DOCUMENT set, all
// descriptions are written there as one OpenAPI document, one path per
// operation id (the descriptions carry no paths or methods of their own).
TEST(DescribeRegistry, WritesOpenApiDocumentOnRequest) {
  const char *path = std::getenv("VN_DESCRIBE_DOCUMENT");
  // The skip also returns from the test, so path is non-null from here on.
  if (!path) GTEST_SKIP() << "VN_DESCRIBE_DOCUMENT not set";
  // ordered_json keeps insertion order, so the written file starts with openapi and info, followed
  // by paths and components.
  nlohmann::ordered_json doc = {{"openapi", "3.0.3"},
                                {"info", {{"title", "velvona"}, {"version", "1"}}}};
  // Explicit objects make an empty result print as {} instead of null.
  nlohmann::ordered_json paths = nlohmann::ordered_json::object();
  nlohmann::ordered_json schemas = nlohmann::ordered_json::object();
  for (const auto &r : test::registered()) {
    const std::string id = r.description.operation.operation_id.value_or("");
    nlohmann::ordered_json op = to_json(r.description.operation);
    std::string route = "/" + id;
    // OpenAPI wants each path parameter to appear in the route template: id "a" with path
    // parameter "b" becomes "/a/{b}".
    for (const Parameter &p : r.description.operation.parameters)
      if (p.in == ParamIn::Path) route += "/{" + p.name + "}";
    // Assignment replaces an existing entry, so routes have to be distinct for every operation to
    // reach the document.
    paths[route] = {{"post", op}};
    // Held in a named variable because items() only refers to the json object, which must outlive
    // the loop.
    const nlohmann::ordered_json components = to_json(r.description.components);
    // Schemas are merged by name across endpoints; a shared name appears once, with the last one
    // written kept.
    for (const auto &[name, s] : components.items()) schemas[name] = s;
  }
  doc["paths"] = paths;
  doc["components"] = {{"schemas", schemas}};
  // The temporary stream is flushed and closed at the end of this statement, and any earlier
  // content of the file is replaced.
  std::ofstream(path) << doc.dump(2);
}

}  // namespace
}  // namespace velvona::describe
