#pragma once
// The routing of subscribed MessagePack messages: the first ten characters
// of the topic choose the kind, and the text of the failed-send line. One
// table for the message road (dispatch_one) and the view road (the
// stream router).

#include <cstddef>
#include <span>
#include <string_view>

#include "velvona/core/dispatch.h"
#include "velvona/core/streamChannels.h"
#include "velvona/enums.h"

namespace velvona::stream_routes {

struct Route {
  std::string_view prefix;
  StreamKind kind;
  bool stock;             // the exchange comes from the topic
  std::string_view what;  // "Failed to send {what}: ..."
};

inline constexpr Route kRoutes[] = {
    {"TIC/v1/STK", StreamKind::TickStk, true, "tick"},
    {"TIC/v1/FOP", StreamKind::TickFop, false, "tick"},
    {"QUO/v1/STK", StreamKind::BidAskStk, true, "bidask"},
    {"QUO/v1/FOP", StreamKind::BidAskFop, false, "bidask"},
    {"QUO/v2/STK", StreamKind::QuoteStk, true, "quote stk"},
    {"QUO/v2/FOP", StreamKind::QuoteFop, false, "quote fop"},
};
static_assert(std::size(kRoutes) == kStreamKinds);
static_assert([] {
  for (std::size_t k = 0; k < kStreamKinds; ++k)
    if (static_cast<std::size_t>(kRoutes[k].kind) != k) return false;
  return true;
}());

// The row of the kind, in the kinds' order.
constexpr const Route &route_of(StreamKind k) { return kRoutes[static_cast<std::size_t>(k)]; }

// The row a topic selects, none for a topic that is no stream topic.
inline const Route *route_of(std::string_view topic) {
  if (topic.size() < 10) return nullptr;
  const std::string_view head = topic.substr(0, 10);
  for (const Route &r : kRoutes) {
    if (head == r.prefix) return &r;
  }
  return nullptr;
}

inline Exchange exchange_for(const Route &r, std::string_view topic) {
  return r.stock ? exchange_of_topic(topic) : Exchange::TAIFEX;
}

// The ERROR line of a payload the index scan refused; the dump of the bytes
// stops after kRefusedShown of them.
inline constexpr std::size_t kRefusedShown = 256;
void log_refused(const stream::MessageIndexError &err, std::span<const std::uint8_t> payload);

// The WARN line of a stream message without a payload.
void log_no_payload(std::string_view topic);

}  // namespace velvona::stream_routes
