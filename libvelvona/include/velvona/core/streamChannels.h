#pragma once

// The seven channels the dispatch task fills from subscribed topics, and
// the record each carries.
//
// A stream channel carries the lazily indexed record of its kind: the
// payload copied once out of the received message, its element offsets and
// the exchange (from the topic for the stock kinds, TAIFEX for futures and
// options); elements are decoded by whoever takes the record. A legacy
// quote is the topic and the message's structured-data map as a JSON
// object.
//
// The channels are bounded (streamBound.h): the library client keeps a
// receiving end of each, so a kind nobody reads would otherwise grow
// without limit. When one is full the dispatch task drops its oldest item.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "velvona/core/channel.h"
#include "velvona/enums.h"
#include "velvona/stream/lazyRecord.h"
#include "velvona/core/streamBound.h"

namespace velvona {

enum class StreamKind : std::uint8_t { TickStk, TickFop, BidAskStk, BidAskFop, QuoteStk, QuoteFop };

struct LegacyQuote {
  std::string topic;
  nlohmann::json data;  // an object, keys in ascending byte order
};

// One sending and one receiving end of each channel, made in this order.
struct StreamChannels {
  Sender<stream::TickSTKv1Optimized> tick_stk_tx;
  Sender<stream::TickFOPv1Optimized> tick_fop_tx;
  Sender<stream::BidAskSTKv1Optimized> bidask_stk_tx;
  Sender<stream::BidAskFOPv1Optimized> bidask_fop_tx;
  Sender<stream::QuoteSTKv1Optimized> quote_stk_tx;
  Sender<stream::QuoteFOPv1Optimized> quote_fop_tx;
  Receiver<stream::TickSTKv1Optimized> tick_stk_rx;
  Receiver<stream::TickFOPv1Optimized> tick_fop_rx;
  Receiver<stream::BidAskSTKv1Optimized> bidask_stk_rx;
  Receiver<stream::BidAskFOPv1Optimized> bidask_fop_rx;
  Receiver<stream::QuoteSTKv1Optimized> quote_stk_rx;
  Receiver<stream::QuoteFOPv1Optimized> quote_fop_rx;
  Sender<LegacyQuote> legacy_tx;
  Receiver<LegacyQuote> legacy_rx;
  // The bound of every channel above, and the drops the dispatch task
  // counts against it (shared by the copies of this struct).
  std::size_t capacity = kDefaultStreamChannelCapacity;
  std::shared_ptr<StreamOverflow> overflow;

  // With the capacity of the environment (stream_channel_capacity()).
  static StreamChannels make();
  static StreamChannels make(std::size_t capacity);
};

}  // namespace velvona
