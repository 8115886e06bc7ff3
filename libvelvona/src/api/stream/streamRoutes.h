#pragma once
// The routing of subscribed MessagePack messages: the first ten characters
// of the topic choose the kind, and the text of the failed-send line. One
// table for the message road (dispatch_one) and the view road (the
// stream router).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A route's ten characters as two words in the machine's byte order, so
// that route_of compares a topic with each route in two instructions
// instead of a call each.
struct RouteHead {
  std::uint64_t first8;
  std::uint16_t last2;
};
inline constexpr std::size_t kPrefixLength = 10;
static_assert([] {
  for (const Route &r : kRoutes)
    if (r.prefix.size() != kPrefixLength) return false;
  return true;
}());
inline constexpr auto kRouteHeads = [] {
  std::array<RouteHead, kStreamKinds> heads{};
  for (std::size_t k = 0; k < kStreamKinds; ++k) {
    std::array<char, 8> a{};
    std::array<char, 2> b{};
    for (std::size_t i = 0; i < 8; ++i) a[i] = kRoutes[k].prefix[i];
    for (std::size_t i = 0; i < 2; ++i) b[i] = kRoutes[k].prefix[8 + i];
    heads[k] = {std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint16_t>(b)};
  }
  return heads;
}();

// The row a topic selects, none for a topic that is no stream topic.
inline const Route *route_of(std::string_view topic) {
  if (topic.size() < kPrefixLength) return nullptr;
  std::uint64_t first8;
  std::uint16_t last2;
  std::memcpy(&first8, topic.data(), sizeof first8);
  std::memcpy(&last2, topic.data() + 8, sizeof last2);
  for (std::size_t k = 0; k < kStreamKinds; ++k) {
    if (first8 == kRouteHeads[k].first8 && last2 == kRouteHeads[k].last2) return &kRoutes[k];
  }
  return nullptr;
}

inline Exchange exchange_for(const Route &r, std::string_view topic) {
  return r.stock ? exchange_of_topic(topic) : Exchange::TAIFEX;
}

// The ERROR line of a payload the index scan refused, with its bytes and
// its value as far as it reads; each dump stops after kRefusedShown bytes
// (of the payload, of the value's text) and tells the whole length.
inline constexpr std::size_t kRefusedShown = 256;
void log_refused(const stream::MessageIndexError &err, std::span<const std::uint8_t> payload);

// The WARN line of a stream message without a payload.
void log_no_payload(std::string_view topic);

}  // namespace velvona::stream_routes
