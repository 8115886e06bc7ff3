#pragma once

// The seven channels the dispatch task fills from subscribed topics, and
// the record each carries.
//
// Until the lazily indexed stream records exist, a stream record is the
// message's payload as received, with its topic and the exchange taken from
// the topic; the stream handlers decode it. A legacy quote is the topic and
// the message's structured-data map as a JSON object.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velvona/channel.h"
#include "velvona/enums.h"

namespace velvona {

enum class StreamKind : std::uint8_t { TickStk, TickFop, BidAskStk, BidAskFop, QuoteStk, QuoteFop };

struct StreamRecord {
  StreamKind kind = StreamKind::TickStk;
  std::string topic;
  // From the topic for the stock kinds; TAIFEX for futures and options.
  Exchange exchange = Exchange::TSE;
  std::vector<std::uint8_t> payload;  // the MessagePack bytes, copied
};

struct LegacyQuote {
  std::string topic;
  nlohmann::json data;  // an object, keys in ascending byte order
};

// One sending and one receiving end of each channel, made in this order.
struct StreamChannels {
  Sender<StreamRecord> tick_stk_tx, tick_fop_tx, bidask_stk_tx, bidask_fop_tx, quote_stk_tx,
      quote_fop_tx;
  Receiver<StreamRecord> tick_stk_rx, tick_fop_rx, bidask_stk_rx, bidask_fop_rx, quote_stk_rx,
      quote_fop_rx;
  Sender<LegacyQuote> legacy_tx;
  Receiver<LegacyQuote> legacy_rx;

  static StreamChannels make();
};

}  // namespace velvona
