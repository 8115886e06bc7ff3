// Descriptions of the order handlers: price update, order placement, the
// trade list, and stock reservation and earmarking.

#include "dsl.h"
#include "velvona/describe/registry.h"
#include "velvona/describe/schemas.h"

namespace velvona::describe {

namespace {
// Ends in "::" so that a bare type name can be appended directly.
constexpr std::string_view kReserve = "velvona::api::api_v1::order::reserve::";
// Both views are turned into strings because std::string has no portable operator+ for
// string_view. reserve_path("ReserveOrderResp") gives
// "velvona::api::api_v1::order::reserve::ReserveOrderResp". The result is a temporary, which lives
// until the end of the full expression and so outlasts the component call it is passed to.
std::string reserve_path(std::string_view name) { return std::string(kReserve) + std::string(name); }

}  // namespace

// The builder leaves its Components parameter unnamed because both fields are plain values and
// pull in no other component.
static Schema build_schema_update_price_request(Components &c) {
  return component(c, "velvona::server::http::order::UpdatePriceRequest", [](Components &) {
    return object_of({req("trade_id", str()), req("price", f64())});
  });
}

// One request type serves both markets. The contract is required and the two orders are optional
// members, so the schema itself does not say which order goes with which contract.
static Schema build_schema_place_order_request(Components &c) {
  return component(c, "velvona::server::http::order::PlaceOrderRequest", [](Components &c) {
    // The lambda captures nothing, so c here is its own parameter and not the outer one. Braced
    // lists are evaluated left to right, which makes the contract, stock order and futures order
    // build in that order.
    return object_of({req("contract", build_schema_contract_request(c)),
                      opt("stock_order", optional_ref(build_schema_stock_order(c))),
                      opt("futures_order", optional_ref(build_schema_futures_order(c)))});
  });
}

// all_of joins the shared account request with the fields of this request. Both parts describe the
// same JSON object, so account_id and the like sit beside contract, share and price and are not
// nested under a key of their own.
static Schema build_schema_reserve_earmarking_request(Components &c) {
  return component(c, "velvona::server::http::order::ReserveEarmarkingRequest", [](Components &c) {
    Schema ref = build_schema_account_request(c);
    return all_of({ref, object_of({req("contract", build_schema_contract_request(c)),
                                   req("share", i32()), req("price", f64())})});
  });
}

// Same flat layout as the earmarking request, but without a price.
static Schema build_schema_reserve_stock_request(Components &c) {
  return component(c, "velvona::server::http::order::ReserveStockRequest", [](Components &c) {
    Schema ref = build_schema_account_request(c);
    return all_of({ref, object_of({req("contract", build_schema_contract_request(c)), req("share", i32())})});
  });
}

// Differs from ReserveOrderResp only by the price field. The status here is a flag(), not the
// order status enumeration that trades use.
static Schema build_schema_earmarking_order_resp(Components &c) {
  return component(c, reserve_path("EarmarkingOrderResp"), [](Components &c) {
    return object_of({req("contract", build_schema_base_contract(c)), req("account", build_schema_account(c)),
                      req("share", i32()), req("price", f64()), req("status", flag()),
                      req("info", str())});
  });
}

static Schema build_schema_reserve_order_resp(Components &c) {
  return component(c, reserve_path("ReserveOrderResp"), [](Components &c) {
    return object_of({req("contract", build_schema_base_contract(c)), req("account", build_schema_account(c)),
                      req("share", i32()), req("status", flag()), req("info", str())});
  });
}

// {stocks: [element], account} with the element registered on the way.
template <class Element>
static Schema stocks_of(Components &c, std::string_view path, Element &&element) {
  // The lambda borrows element by reference, so it must run before stocks_of returns. Keeping the
  // callback for later would leave it with a dangling reference.
  return component(c, path, [&](Components &c) {
    // element(c) is called inside the outer component's builder, so the entry type is built first
    // and the account after it. The array then holds whatever schema element returned.
    return object_of({req("stocks", array_of(element(c))), req("account", build_schema_account(c))});
  });
}

// The two paths differ by one letter: EarmarkStocksDetail is the whole answer with its account,
// EarmarkStockDetail is one entry of its list. Swapping them would put the wrong description under
// each name.
static Schema build_schema_earmark_stocks_detail(Components &c) {
  return stocks_of(c, reserve_path("EarmarkStocksDetail"), [](Components &c) {
    return component(c, reserve_path("EarmarkStockDetail"), [](Components &c) {
      return object_of({req("contract", build_schema_base_contract(c)), req("share", i32()),
                        req("price", f64()), req("amount", i32()), req("order_datetime", str()),
                        req("status", flag()), req("info", str())});
    });
  });
}

// Same pairing of plural answer and singular entry as for earmarking. The entry has no price or
// amount.
static Schema build_schema_reserve_stocks_detail(Components &c) {
  return stocks_of(c, reserve_path("ReserveStocksDetail"), [](Components &c) {
    return component(c, reserve_path("ReserveStockDetail"), [](Components &c) {
      return object_of({req("contract", build_schema_base_contract(c)), req("share", i32()),
                        req("order_datetime", str()), req("status", flag()), req("info", str())});
    });
  });
}

// Entries carry only the contract and two share counts. There is no status, info or time, since an
// entry here is not a single reservation.
static Schema build_schema_reserve_stocks_summary(Components &c) {
  return stocks_of(c, reserve_path("ReserveStocksSummary"), [](Components &c) {
    return component(c, reserve_path("ReserveStockSummary"), [](Components &c) {
      return object_of({req("contract", build_schema_base_contract(c)), req("available_share", i32()),
                        req("reserved_share", i32())});
    });
  });
}

// VN_BODY is given the name of a builder function, while VN_OUT is given an expression that
// already uses c. That c does not exist in this function, so the expression only makes sense
// inside the macro.
static EndpointDescription describe_update_price() {
  return describe_endpoint(VN_ORDER_TEXTS(update_price, "update_price", "Update an order's price",
                                          "Price updated successfully"),
                           VN_BODY(build_schema_update_price_request), VN_OUT(build_schema_trade(c)));
}
static EndpointDescription describe_place_order() {
  return describe_endpoint(VN_ORDER_TEXTS(place_order, "place_order", "Place a stock or futures order",
                                          "Order placed successfully"),
                           VN_BODY(build_schema_place_order_request), VN_OUT(build_schema_trade(c)));
}
// The answer is a bare array of trades, with no named component around the list.
// register_json_body_account_request is passed without VN_BODY because it already takes the
// components and the operation and fills in the request body itself. The operation is called
// "get_trades" although the handler is trades.
static EndpointDescription describe_trades() {
  return describe_endpoint(
      VN_ORDER_TEXTS(trades, "get_trades", "Get all trades (update status first, then list from cache)",
                     "Trades retrieved successfully"),
      register_json_body_account_request, VN_OUT(array_of(build_schema_trade(c))));
}
static EndpointDescription describe_reserve_earmarking() {
  return describe_endpoint(VN_ORDER_TEXTS(reserve_earmarking, "reserve_earmarking", "Reserve earmarking",
                                          "Earmarking reserved successfully"),
                           VN_BODY(build_schema_reserve_earmarking_request),
                           VN_OUT(build_schema_earmarking_order_resp(c)));
}
// Takes just the account body, like the other calls that only read; the reserving calls need a
// contract and a share count as well.
static EndpointDescription describe_earmarking_detail() {
  return describe_endpoint(VN_ORDER_TEXTS(earmarking_detail, "earmarking_detail", "Get earmarking detail",
                                          "Earmarking detail retrieved"),
                           register_json_body_account_request, VN_OUT(build_schema_earmark_stocks_detail(c)));
}
static EndpointDescription describe_reserve_stock() {
  return describe_endpoint(VN_ORDER_TEXTS(reserve_stock, "reserve_stock", "Reserve stock",
                                          "Stock reserved successfully"),
                           VN_BODY(build_schema_reserve_stock_request),
                           VN_OUT(build_schema_reserve_order_resp(c)));
}
static EndpointDescription describe_stock_reserve_detail() {
  return describe_endpoint(VN_ORDER_TEXTS(stock_reserve_detail, "stock_reserve_detail",
                                          "Get stock reserve detail", "Stock reserve detail retrieved"),
                           register_json_body_account_request, VN_OUT(build_schema_reserve_stocks_detail(c)));
}
static EndpointDescription describe_stock_reserve_summary() {
  return describe_endpoint(VN_ORDER_TEXTS(stock_reserve_summary, "stock_reserve_summary",
                                          "Get stock reserve summary", "Stock reserve summary retrieved"),
                           register_json_body_account_request, VN_OUT(build_schema_reserve_stocks_summary(c)));
}

// #handler turns the handler name into text, and the adjacent literals join, so place_order
// becomes "velvona::server::http::order::place_order". Renaming a handler here therefore also
// changes the registered path.
#define VN_ORDER_ENDPOINT(handler, order) \
  VN_REGISTER_ENDPOINT(handler, "velvona::server::http::order::" #handler, order)
// Each name matches the ending of a describe_ function above. The order numbers are shared with
// the other order descriptions: 19 belongs to the deal records and 20 and 23 to combination
// orders, which explains the gaps. A new endpoint needs a number that none of them uses.
VN_ORDER_ENDPOINT(update_price, 14)
VN_ORDER_ENDPOINT(place_order, 15)
VN_ORDER_ENDPOINT(trades, 16)
VN_ORDER_ENDPOINT(reserve_earmarking, 17)
VN_ORDER_ENDPOINT(earmarking_detail, 18)
VN_ORDER_ENDPOINT(reserve_stock, 21)
VN_ORDER_ENDPOINT(stock_reserve_detail, 22)
VN_ORDER_ENDPOINT(stock_reserve_summary, 24)

}  // namespace velvona::describe
