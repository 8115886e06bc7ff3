// The schemas of a trade, an order and an account request that the order,
// portfolio and stream descriptions share.

#include "dsl.h"
#include "velvona/codec/wireEnums.h"
#include "velvona/describe/schemas.h"

namespace velvona::describe {

namespace {
constexpr std::string_view kOrderTypes = "velvona::api::api_v1::order::types::";
// order_type_path("Trade") gives "velvona::api::api_v1::order::types::Trade".
std::string order_type_path(std::string_view name) { return std::string(kOrderTypes) + std::string(name); }
}  // namespace

// This and the eight enumeration builders after it work alike: the path names the component and
// wire_texts supplies its values from the codec enumeration. The path and the template argument
// must name the same type, or a component would list another type's values.
Schema build_schema_action(Components &c) {
  return enum_component(c, order_type_path("Action"), wire_texts<codec::Action>());
}
Schema build_schema_order_type(Components &c) {
  return enum_component(c, order_type_path("OrderType"), wire_texts<codec::OrderType>());
}
// The general price type, used by OrderResult, which describes stock and futures orders alike.
// Orders being placed use the narrower stock or futures enumeration instead.
Schema build_schema_price_type(Components &c) {
  return enum_component(c, order_type_path("PriceType"), wire_texts<codec::PriceType>());
}
// Shared by OrderStatusInfo and the status of a combo trade.
Schema build_schema_status(Components &c) {
  return enum_component(c, order_type_path("Status"), wire_texts<codec::Status>());
}
Schema build_schema_stock_price_type(Components &c) {
  return enum_component(c, order_type_path("StockPriceType"), wire_texts<codec::StockPriceType>());
}
Schema build_schema_stock_order_lot(Components &c) {
  return enum_component(c, order_type_path("StockOrderLot"), wire_texts<codec::StockOrderLot>());
}
Schema build_schema_stock_order_cond(Components &c) {
  return enum_component(c, order_type_path("StockOrderCond"), wire_texts<codec::StockOrderCond>());
}
Schema build_schema_futures_price_type(Components &c) {
  return enum_component(c, order_type_path("FuturesPriceType"), wire_texts<codec::FuturesPriceType>());
}
// The path keeps the capitals of FuturesOCType; it is this text, not the function name, that
// identifies the component.
Schema build_schema_futures_octype(Components &c) {
  return enum_component(c, order_type_path("FuturesOCType"), wire_texts<codec::FuturesOCType>());
}

// Sits directly under velvona::api, so its path is written out and does not use order_type_path.
Schema build_schema_base_contract(Components &c) {
  return component(c, "velvona::api::BaseContract", [](Components &c) {
    return object_of({req("security_type", build_schema_security_type(c)),
                      req("exchange", build_schema_exchange(c)), req("code", str()),
                      opt("target_code", str().nullable_())});
  });
}

// Used in both Trade and ComboTrade, so a change here reaches every answer that contains either.
// Optional members that refer to another component go through optional_ref, while plain values are
// marked with nullable_().
Schema build_schema_order_result(Components &c) {
  return component(c, order_type_path("OrderResult"), [](Components &c) {
    return object_of({
        req("id", str()), req("seqno", str()), req("ordno", str()),
        req("action", build_schema_action(c)), req("price", f64()), req("quantity", i32()),
        opt("order_type", optional_ref(build_schema_order_type(c))),
        opt("price_type", optional_ref(build_schema_price_type(c))),
        opt("custom_field", str().nullable_()),
        opt("account", optional_ref(build_schema_account(c))),
        opt("ca", str().with_description("CA signature (set after place_order for use in update/cancel)")),
    });
  });
}

// Only id and status are required. The times are strings, and the quantities and modified price
// may be missing or null.
Schema build_schema_order_status_info(Components &c) {
  return component(c, order_type_path("OrderStatusInfo"), [](Components &c) {
    return object_of({
        req("id", str()), req("status", build_schema_status(c)),
        opt("status_code", str().nullable_()), opt("order_datetime", str().nullable_()),
        opt("msg", str().nullable_()), opt("modified_time", str().nullable_()),
        opt("modified_price", f64().nullable_()), opt("order_quantity", i32().nullable_()),
        opt("deal_quantity", i32().nullable_()), opt("cancel_quantity", i32().nullable_()),
    });
  });
}

// Puts together the contract, the order as accepted and its current status. The update, placement
// and cancellation endpoints for single orders return it as it is, and the trade list returns an
// array of it.
Schema build_schema_trade(Components &c) {
  return component(c, order_type_path("Trade"), [](Components &c) {
    return object_of({req("contract", build_schema_base_contract(c)),
                      req("order", build_schema_order_result(c)),
                      req("status", build_schema_order_status_info(c))});
  });
}

// Also serves as the order part of a combo placement. The open/close type is optional here,
// although the futures order event requires it.
Schema build_schema_futures_order(Components &c) {
  return component(c, order_type_path("FuturesOrder"), [](Components &c) {
    return object_of({
        req("action", build_schema_action(c)), req("price", f64()), req("quantity", i32()),
        req("price_type", build_schema_futures_price_type(c)),
        req("order_type", build_schema_order_type(c)),
        opt("octype", optional_ref(build_schema_futures_octype(c))),
        opt("custom_field", str().nullable_()),
        opt("account", optional_ref(build_schema_account(c))), opt("ca", str()),
    });
  });
}

// Has the same five required fields as a futures order, but its price type is the stock
// enumeration. The lot, condition and daytrade_short fields have no futures counterpart.
Schema build_schema_stock_order(Components &c) {
  return component(c, order_type_path("StockOrder"), [](Components &c) {
    return object_of({
        req("action", build_schema_action(c)), req("price", f64()), req("quantity", i32()),
        req("price_type", build_schema_stock_price_type(c)),
        req("order_type", build_schema_order_type(c)),
        opt("order_lot", optional_ref(build_schema_stock_order_lot(c))),
        opt("order_cond", optional_ref(build_schema_stock_order_cond(c))),
        opt("daytrade_short", flag().nullable_()), opt("custom_field", str().nullable_()),
        opt("account", optional_ref(build_schema_account(c))), opt("ca", str()),
    });
  });
}

// No field is required, so an empty object matches. The schema is used both as a whole request
// body and as one half of the reserve requests; making a field required here would make it
// required there as well.
Schema build_schema_account_request(Components &c) {
  return component(c, "velvona::server::http::types::AccountRequest", [](Components &) {
    return object_of({opt("account_type", str().with_description(
                                              "Account type: \"S\" for stock, \"F\" for futures")),
                      opt("person_id", str().with_description("Person ID")),
                      opt("broker_id", str().with_description("Broker ID")),
                      opt("account_id", str().with_description("Account ID"))},
                     "Account request for endpoints that need account info");
  });
}

// Has the form describe_endpoint takes for its body argument, so endpoints that need only an
// account can pass it by name.
void register_json_body_account_request(Components &c, Operation &op) {
  RequestBody body = json_request_body(build_schema_account_request(c));
  (void)build_schema_account_request(c);
  // Replaces any request body the operation already had.
  op.request_body = std::move(body);
}

}  // namespace velvona::describe
