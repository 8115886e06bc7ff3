// Descriptions of the combination orders and the order changes: combo trade
// list, combo placement and cancellation, order cancellation and quantity
// change.

#include "dsl.h"
#include "velvona/describe/registry.h"
#include "velvona/describe/schemas.h"

namespace velvona::describe {

namespace {
// Combination types have their own namespace prefix, apart from the one used for single orders.
constexpr std::string_view kCombo = "velvona::api::api_v1::order::combo_types::";
// combo_path("ComboTrade") gives "velvona::api::api_v1::order::combo_types::ComboTrade".
std::string combo_path(std::string_view name) { return std::string(kCombo) + std::string(name); }
}  // namespace

// Not static, unlike the request builders below. The contract is an object with a single member,
// legs, and not a bare array, so a client sends {"legs": [...]}.
Schema build_schema_combo_contract(Components &c) {
  return component(c, combo_path("ComboContract"), [](Components &c) {
    // ComboBase describes one leg and is built only here, inside the builder of its parent. The
    // option fields are both optional and nullable, so a leg without a strike price may leave the
    // key out or send null.
    Schema base = component(c, combo_path("ComboBase"), [](Components &c) {
      return object_of({req("action", build_schema_action(c)),
                        req("security_type", build_schema_security_type(c)),
                        req("exchange", build_schema_exchange(c)), req("code", str()),
                        opt("symbol", str().nullable_()), opt("category", str().nullable_()),
                        opt("delivery_month", str().nullable_()), opt("strike_price", f64().nullable_()),
                        opt("option_right", str().nullable_())});
    });
    return object_of({req("legs", array_of(base))});
  });
}

// The three parts are separate statements, so they are built in the order contract, order, status.
// The order part is the same OrderResult that a single trade uses; only the contract and the
// status are specific to combinations.
Schema build_schema_combo_trade(Components &c) {
  return component(c, combo_path("ComboTrade"), [](Components &c) {
    Schema contract = build_schema_combo_contract(c);
    Schema order = build_schema_order_result(c);
    // Times are numbers here (order_ts, modified_ts), whereas OrderStatusInfo gives them as
    // strings. The two statuses share the Status enumeration but cannot stand in for each other.
    Schema status = component(c, combo_path("ComboStatus"), [](Components &c) {
      Schema deals = object_schema();
      // The member is described as an object without listing its keys. The flag has to be set
      // before deals is passed on below.
      deals.free_form = true;
      return object_of({req("id", str()), req("status", build_schema_status(c)),
                        opt("status_code", str().nullable_()), opt("msg", str().nullable_()),
                        opt("order_ts", f64().nullable_()), opt("modified_ts", f64().nullable_()),
                        opt("modified_price", f64().nullable_()), opt("order_quantity", i32().nullable_()),
                        opt("deal_quantity", i32().nullable_()), opt("cancel_quantity", i32().nullable_()),
                        opt("deals", deals)});
    });
    return object_of({req("contract", contract), req("order", order), req("status", status)});
  });
}

// The order part reuses the FuturesOrder component, so a change to that schema also changes this
// request.
static Schema build_schema_place_combo_order_request(Components &c) {
  return component(c, "velvona::server::http::order::PlaceComboOrderRequest", [](Components &c) {
    return object_of({req("combo_contract", build_schema_combo_contract(c)),
                      req("order", build_schema_futures_order(c))});
  });
}

// Gives two requests the same single-field shape under different component paths. A field added
// here appears in both the plain and the combo cancellation.
static Schema trade_id_request(Components &c, std::string_view path) {
  return component(c, path, [](Components &) { return object_of({req("trade_id", str())}); });
}
static Schema build_schema_cancel_order_request(Components &c) {
  return trade_id_request(c, "velvona::server::http::order::CancelOrderRequest");
}
static Schema build_schema_cancel_combo_order_request(Components &c) {
  return trade_id_request(c, "velvona::server::http::order::CancelComboOrderRequest");
}
// Mirrors UpdatePriceRequest, with an integer quantity in place of the price.
static Schema build_schema_update_qty_request(Components &c) {
  return component(c, "velvona::server::http::order::UpdateQtyRequest", [](Components &) {
    return object_of({req("trade_id", str()), req("quantity", i32())});
  });
}

// Answers with a bare array of combo trades, like the plain trade list. The operation is named
// "get_combotrades", not after the handler.
static EndpointDescription describe_combotrades() {
  return describe_endpoint(
      VN_ORDER_TEXTS(combotrades, "get_combotrades",
                     "Get all combo trades (update status first, then list from cache)",
                     "Combo trades retrieved successfully"),
      register_json_body_account_request, VN_OUT(array_of(build_schema_combo_trade(c))));
}
static EndpointDescription describe_place_comboorder() {
  return describe_endpoint(VN_ORDER_TEXTS(place_comboorder, "place_comboorder", "Place a combo order",
                                          "Combo order placed successfully"),
                           VN_BODY(build_schema_place_combo_order_request), VN_OUT(build_schema_combo_trade(c)));
}
// Returns the plain Trade; its combo counterpart below takes the same kind of body but returns a
// ComboTrade.
static EndpointDescription describe_cancel_order() {
  return describe_endpoint(VN_ORDER_TEXTS(cancel_order, "cancel_order", "Cancel an order by trade ID",
                                          "Order cancelled successfully"),
                           VN_BODY(build_schema_cancel_order_request), VN_OUT(build_schema_trade(c)));
}
static EndpointDescription describe_cancel_comboorder() {
  return describe_endpoint(VN_ORDER_TEXTS(cancel_comboorder, "cancel_comboorder",
                                          "Cancel a combo order by trade ID", "Combo order cancelled successfully"),
                           VN_BODY(build_schema_cancel_combo_order_request), VN_OUT(build_schema_combo_trade(c)));
}
static EndpointDescription describe_update_qty() {
  return describe_endpoint(VN_ORDER_TEXTS(update_qty, "update_qty", "Update an order's quantity",
                                          "Quantity updated successfully"),
                           VN_BODY(build_schema_update_qty_request), VN_OUT(build_schema_trade(c)));
}

// Same expansion as for the plain order endpoints: cancel_order becomes
// "velvona::server::http::order::cancel_order". Macros end with their source file, so it is
// defined again here.
#define VN_ORDER_ENDPOINT(handler, order) \
  VN_REGISTER_ENDPOINT(handler, "velvona::server::http::order::" #handler, order)
// The numbers fit into the gaps left by the plain order endpoints and the deal records; together
// they cover 14 to 27 once each.
VN_ORDER_ENDPOINT(combotrades, 20)
VN_ORDER_ENDPOINT(place_comboorder, 23)
VN_ORDER_ENDPOINT(cancel_order, 25)
VN_ORDER_ENDPOINT(cancel_comboorder, 26)
VN_ORDER_ENDPOINT(update_qty, 27)

}  // namespace velvona::describe
