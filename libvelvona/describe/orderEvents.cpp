// The order deal records and the order event schemas they are made of.

#include "dsl.h"
#include "velvona/codec/wireEnums.h"
#include "velvona/describe/registry.h"
#include "velvona/describe/schemas.h"

namespace velvona::describe {

namespace {
constexpr std::string_view kCallback = "velvona::api::api_v1::order::callback::";
// callback_path("CallPut") gives "velvona::api::api_v1::order::callback::CallPut". Event types
// live under this prefix, while shared ones such as Action keep the path set by their own
// builders.
std::string callback_path(std::string_view name) { return std::string(kCallback) + std::string(name); }
}  // namespace

// OpType is built in place as a component of its own. Its values come from the codec's enumeration
// through wire_texts, so they are not listed a second time here.
static Schema build_schema_operation_response(Components &c) {
  return component(c, callback_path("OperationResponse"), [](Components &c) {
    return object_of({req("op_type", enum_component(c, callback_path("OpType"), wire_texts<codec::OpType>())),
                      req("op_code", str()), req("op_msg", str())});
  });
}

// Optional fields are left out when they do not apply; unlike in OrderStatusInfo, none of them is
// marked nullable.
static Schema build_schema_event_order_status(Components &c) {
  return component(c, callback_path("EventOrderStatus"), [](Components &) {
    return object_of({req("id", str()), req("exchange_ts", f64()), opt("modified_price", f64()),
                      opt("cancel_quantity", i32()), opt("order_quantity", i32()), opt("web_id", str())});
  });
}

// Shared by the futures contract and the futures deal, so both refer to one enumeration.
static Schema build_schema_call_put(Components &c) {
  return enum_component(c, callback_path("CallPut"), wire_texts<codec::CallPut>());
}

// Required in a futures order detail but optional in a futures deal.
static Schema build_schema_market_type(Components &c) {
  return enum_component(c, callback_path("MarketType"), wire_texts<codec::MarketType>());
}

// Common frame of the stock and futures order events. The callers pass plain functions for the two
// parts that differ, while the operation and status parts are the same components in both events.
static Schema order_event(Components &c, std::string_view path, Schema (*detail)(Components &),
                          Schema (*contract)(Components &)) {
  // Captures the two function pointers by reference, so the builder must run before order_event
  // returns. The parts are built in the order operation, detail, status, contract.
  return component(c, path, [&](Components &c) {
    return object_of({req("operation", build_schema_operation_response(c)), req("order", detail(c)),
                      req("status", build_schema_event_order_status(c)), req("contract", contract(c))});
  });
}

// Shares its first eight fields with the futures detail. Condition and lot are the stock-only
// part, and the price type is the stock enumeration.
static Schema stock_order_detail(Components &c) {
  return component(c, callback_path("StockOrderDetail"), [](Components &c) {
    return object_of({req("id", str()), req("seqno", str()), req("ordno", str()),
                      req("account", build_schema_account(c)), req("action", build_schema_action(c)),
                      req("price", f64()), req("quantity", i32()),
                      req("order_type", build_schema_order_type(c)),
                      req("price_type", build_schema_stock_price_type(c)),
                      req("order_cond", build_schema_stock_order_cond(c)),
                      req("order_lot", build_schema_stock_order_lot(c)), opt("custom_field", str())});
  });
}

// The exchange is the shared enumeration here, whereas the futures event contract describes it as
// plain text.
static Schema stock_event_contract(Components &c) {
  return component(c, callback_path("StockEventContract"), [](Components &c) {
    return object_of({req("exchange", build_schema_exchange(c)), req("code", str()),
                      opt("security_type", build_schema_security_type(c)), opt("symbol", str()),
                      opt("name", str()), opt("currency", str())});
  });
}

// Replaces the condition and lot of a stock order with market type, open/close type and
// subaccount, all of them required.
static Schema futures_order_detail(Components &c) {
  return component(c, callback_path("FuturesOrderDetail"), [](Components &c) {
    return object_of({req("id", str()), req("seqno", str()), req("ordno", str()),
                      req("account", build_schema_account(c)), req("action", build_schema_action(c)),
                      req("price", f64()), req("quantity", i32()),
                      req("order_type", build_schema_order_type(c)),
                      req("price_type", build_schema_futures_price_type(c)),
                      req("market_type", build_schema_market_type(c)),
                      req("oc_type", build_schema_futures_octype(c)), req("subaccount", str()),
                      opt("combo", flag())});
  });
}

// The strike price and option right are optional because a future, unlike an option, has neither.
static Schema futures_event_contract(Components &c) {
  return component(c, callback_path("FuturesEventContract"), [](Components &c) {
    return object_of({req("security_type", build_schema_security_type(c)), req("code", str()),
                      req("exchange", str()), req("delivery_month", str()), opt("full_code", str()),
                      opt("delivery_date", str()), opt("strike_price", f64()),
                      opt("option_right", build_schema_call_put(c))});
  });
}

// A deal is flat: it has no operation, status or contract part, and names the instrument directly
// by its code. It therefore does not go through order_event.
static Schema stock_deal_event(Components &c) {
  return component(c, callback_path("StockDealEvent"), [](Components &c) {
    return object_of({req("trade_id", str()), req("seqno", str()), req("ordno", str()),
                      req("exchange_seq", str()), req("action", build_schema_action(c)), req("code", str()),
                      req("order_cond", build_schema_stock_order_cond(c)),
                      req("order_lot", build_schema_stock_order_lot(c)), req("price", f64()),
                      req("quantity", i32()), req("ts", f64()), opt("broker_id", str()),
                      opt("account_id", str()), opt("web_id", str()), opt("custom_field", str())});
  });
}

// Flat like the stock deal, but the code alone does not describe the instrument, so the security
// type and delivery month are required too.
static Schema futures_deal_event(Components &c) {
  return component(c, callback_path("FuturesDealEvent"), [](Components &c) {
    return object_of({req("trade_id", str()), req("seqno", str()), req("ordno", str()),
                      req("exchange_seq", str()), req("action", build_schema_action(c)), req("code", str()),
                      req("price", f64()), req("quantity", i32()), req("subaccount", str()),
                      req("security_type", build_schema_security_type(c)), req("delivery_month", str()),
                      req("ts", f64()), opt("broker_id", str()), opt("account_id", str()),
                      opt("full_code", str()), opt("strike_price", f64()),
                      opt("option_right", build_schema_call_put(c)),
                      opt("market_type", build_schema_market_type(c)), opt("combo", flag())});
  });
}

// Describes a tagged union. Each alternative is an object with one required key that names the
// event, so a stock deal arrives as {"StockDeal": {...}} and a reader picks the type from the key.
static Schema build_schema_order_event_data(Components &c) {
  return component(c, callback_path("OrderEventData"), [](Components &c) {
    // Wraps an event schema under its tag. The schema is taken by value and moved on, so a
    // temporary can be passed without an extra copy.
    auto kind = [](const char *name, Schema ref) { return object_of({req(name, std::move(ref))}); };
    // Starts empty and is filled one statement at a time, which fixes the order of the
    // alternatives: StockOrder, StockDeal, FuturesOrder, FuturesDeal.
    Schema s = one_of({});
    // The tag "StockOrder" and the component name StockOrderEvent differ on purpose of use: the
    // first is a key in the JSON, the second only names the schema.
    s.items.push_back(kind("StockOrder", order_event(c, callback_path("StockOrderEvent"), stock_order_detail,
                                                     stock_event_contract)));
    s.items.push_back(kind("StockDeal", stock_deal_event(c)));
    s.items.push_back(kind("FuturesOrder", order_event(c, callback_path("FuturesOrderEvent"),
                                                       futures_order_detail, futures_event_contract)));
    s.items.push_back(kind("FuturesDeal", futures_deal_event(c)));
    return s;
  });
}

// The texts are written out in full here. The first one is the same handler path that the
// registration below uses, so the two have to be changed together.
static EndpointDescription describe_order_deal_records() {
  return describe_endpoint({"velvona::server::http::order::order_deal_records", "order_deal_records", "order",
                            "Get order deal records", "Order deal records retrieved successfully"},
                           register_json_body_account_request,
                           VN_OUT(array_of(build_schema_order_event_data(c))));
}

// Number 19 falls between earmarking_detail at 18 and combotrades at 20.
VN_REGISTER_ENDPOINT(order_deal_records, "velvona::server::http::order::order_deal_records", 19)

}  // namespace velvona::describe
