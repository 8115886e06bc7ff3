// Descriptions of the stream handlers: the server-sent event streams, the
// connection and receiver information, and market-data subscriptions.

#include "dsl.h"
#include "velvona/describe/registry.h"
#include "velvona/describe/schemas.h"

namespace velvona::describe {

static Schema build_schema_connection_status(Components &c) {
  return component(c, "velvona::server::http::stream::ConnectionStatus", [](Components &) {
    // The count is made by hand: an object schema is turned into an integer by setting its type,
    // and the minimum of 0 rules out negative values. Leaving out the type line would describe
    // active_connections as an object.
    Schema count = object_schema();
    count.type = BasicType::Integer;
    count.minimum = 0;
    return object_of({req("active_connections", count), req("timestamp", str()), req("status", str())},
                     "Connection status response");
  });
}

// One shape serves three places: the body of subscribe, the body of unsubscribe, and the
// subscription field of the response. A change to it therefore touches both endpoints in both
// directions.
static Schema build_schema_subscription_request(Components &c) {
  return component(c, "velvona::server::http::stream::SubscriptionRequest", [](Components &c) {
    // target_code is optional and nullable, so a client may leave it out or send null.
    // intraday_odd may be left out too, but is not marked nullable. The quote type is an enum
    // component defined right here, with three accepted values.
    return object_of({req("security_type", build_schema_security_type(c)),
                      req("exchange", build_schema_exchange(c)),
                      req("code", str().with_description("Security code")),
                      opt("target_code",
                          str().nullable_().with_description("Target code (optional, for derivatives)")),
                      req("quote_type", enum_component(c, "velvona::api::QuoteType", {"Tick", "BidAsk", "Quote"})),
                      opt("intraday_odd", flag().with_description("Include intraday odd lot trades"))},
                     "Subscription request");
  });
}

// Builds the request schema through the same Components, so the response can be described whether
// or not the body was built before it. The subscription field is optional, so an answer with only
// success and message is valid.
static Schema build_schema_subscription_response(Components &c) {
  return component(c, "velvona::server::http::stream::SubscriptionResponse", [](Components &c) {
    return object_of({req("success", flag().with_description("Success status")),
                      req("message", str().with_description("Response message")),
                      opt("subscription", optional_ref(build_schema_subscription_request(c)))},
                     "Subscription response");
  });
}

// The handler name doubles as the operation id, so renaming a handler changes both its path and
// its id. The portfolio macro takes the id separately.
#define VN_STREAM_TEXTS(handler, summary, ok) \
  {"velvona::server::http::stream::" #handler, #handler, "stream", summary, ok}
// A server-sent event stream: no body, a "200" without content.
#define VN_SSE(handler, summary, ok)                                                        \
  static EndpointDescription describe_##handler() {                                         \
    return describe_endpoint(VN_STREAM_TEXTS(handler, summary, ok), nullptr, none_out);     \
  }

// Each of these eight lines defines one static function, here describe_quote_stk_stream. The lines
// only define the descriptions; the VN_STREAM_ENDPOINT list at the end registers them, so a new
// stream needs an entry in both places.
VN_SSE(quote_stk_stream, "Quote STK data stream endpoint (SSE)", "Quote STK data stream")
VN_SSE(quote_fop_stream, "Quote FOP data stream endpoint (SSE)", "Quote FOP data stream")
VN_SSE(bidask_stk_stream, "BidAsk STK data stream endpoint (SSE)", "BidAsk STK data stream")
VN_SSE(bidask_fop_stream, "BidAsk FOP data stream endpoint (SSE)", "BidAsk FOP data stream")
VN_SSE(tick_stk_stream, "Tick STK data stream endpoint (SSE)", "Tick STK data stream")
VN_SSE(tick_fop_stream, "Tick FOP data stream endpoint (SSE)", "Tick FOP data stream")
VN_SSE(market_data_stream, "Market data stream endpoint (SSE - Server-Sent Events)", "Market data stream")
VN_SSE(order_event_stream, "Order event data stream endpoint (SSE)", "Order event data stream")

static EndpointDescription describe_get_connection_status() {
  // The null second argument means that the request has no body.
  return describe_endpoint(VN_STREAM_TEXTS(get_connection_status, "Get current connection status",
                                           "Connection status information"),
                           nullptr, VN_OUT(build_schema_connection_status(c)));
}
// Written out without VN_STREAM_TEXTS because it needs a sixth value, the content type
// "text/plain", and the macro supplies five. The answer is a plain string and not a JSON object.
static EndpointDescription describe_get_receivers() {
  return describe_endpoint({"velvona::server::http::stream::get_receivers", "get_receivers", "stream",
                            "Get market data receivers info", "Receiver information", "text/plain"},
                           nullptr, VN_OUT(string_schema()));
}
static EndpointDescription describe_subscribe() {
  return describe_endpoint(VN_STREAM_TEXTS(subscribe, "Subscribe to market data", "Subscription successful"),
                           VN_BODY(build_schema_subscription_request),
                           VN_OUT(build_schema_subscription_response(c)));
}
// Takes the full subscription request, not an id, so a client names what to drop with the same
// fields it used to subscribe.
static EndpointDescription describe_unsubscribe() {
  return describe_endpoint(VN_STREAM_TEXTS(unsubscribe, "Unsubscribe from market data", "Unsubscription successful"),
                           VN_BODY(build_schema_subscription_request),
                           VN_OUT(build_schema_subscription_response(c)));
}

// Takes the handler once for both the identifier and the path, with the same prefix as
// VN_STREAM_TEXTS.
#define VN_STREAM_ENDPOINT(handler, order) \
  VN_REGISTER_ENDPOINT(handler, "velvona::server::http::stream::" #handler, order)
// Numbers 38 to 49 follow on from the portfolio handlers. The order differs from the definitions
// above: tick_fop_stream comes before tick_stk_stream here.
VN_STREAM_ENDPOINT(quote_stk_stream, 38)
VN_STREAM_ENDPOINT(quote_fop_stream, 39)
VN_STREAM_ENDPOINT(bidask_stk_stream, 40)
VN_STREAM_ENDPOINT(bidask_fop_stream, 41)
VN_STREAM_ENDPOINT(get_connection_status, 42)
VN_STREAM_ENDPOINT(get_receivers, 43)
VN_STREAM_ENDPOINT(order_event_stream, 44)
VN_STREAM_ENDPOINT(subscribe, 45)
VN_STREAM_ENDPOINT(market_data_stream, 46)
VN_STREAM_ENDPOINT(tick_fop_stream, 47)
VN_STREAM_ENDPOINT(tick_stk_stream, 48)
VN_STREAM_ENDPOINT(unsubscribe, 49)

}  // namespace velvona::describe
