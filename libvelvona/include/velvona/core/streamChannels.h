#pragma once

// The seven channels the stream router fills from subscribed topics
// (streamRouter.h), and the record each carries.
//
// A stream channel carries the lazily indexed record of its kind: the
// payload copied once out of the receive buffer, its element offsets and
// the exchange (from the topic for the stock kinds, TAIFEX for futures and
// options); elements are decoded by whoever takes the record. A legacy
// quote is the topic and the message's structured-data map as a JSON
// object.
//
// Who runs a record's index scan is the channels' choice (IndexedBy): the
// router, before it sends the record, or the consumer, as it takes it
// (index_taken below). The scan is a quarter of the reading thread's work
// per message, and that thread bounds the stream for every consumer of the
// connection, where a consumer's thread has time to spare.
//
// The channels are bounded (streamBound.h): the library client keeps a
// receiving end of each, so a kind nobody reads would otherwise grow
// without limit. When one is full the router drops its oldest items.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velvona/core/channel.h"
#include "velvona/enums.h"
#include "velvona/stream/lazyRecord.h"
#include "velvona/core/streamBound.h"

namespace velvona {

enum class StreamKind : std::uint8_t { TickStk, TickFop, BidAskStk, BidAskFop, QuoteStk, QuoteFop };
inline constexpr std::size_t kStreamKinds = 6;

struct LegacyQuote {
  std::string topic;
  nlohmann::json data;  // an object, keys in ascending byte order
};

enum class IndexedBy : std::uint8_t { Router, Consumer };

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
  // The bound of every channel above, and the drops the stream router
  // counts against it (shared by the copies of this struct).
  std::size_t capacity = kDefaultStreamChannelCapacity;
  std::shared_ptr<StreamOverflow> overflow;
  // With Consumer, every consumer of the six record channels calls
  // index_taken on what it takes, before it hands a record on.
  IndexedBy indexed_by = IndexedBy::Router;

  // With the capacity of the environment (stream_channel_capacity()).
  static StreamChannels make();
  static StreamChannels make(std::size_t capacity);

  // Kind K's sending end.
  template <StreamKind K>
  const auto &sender() const {
    if constexpr (K == StreamKind::TickStk) return tick_stk_tx;
    else if constexpr (K == StreamKind::TickFop) return tick_fop_tx;
    else if constexpr (K == StreamKind::BidAskStk) return bidask_stk_tx;
    else if constexpr (K == StreamKind::BidAskFop) return bidask_fop_tx;
    else if constexpr (K == StreamKind::QuoteStk) return quote_stk_tx;
    else return quote_fop_tx;
  }
  // Drops the receiving ends, for a holder that only sends: its own ends
  // would keep a channel "alive" after every reader is gone.
  void keep_senders_only();
};

// The record of kind K.
template <StreamKind K>
using StreamRecordOf =
    typename std::remove_cvref_t<decltype(std::declval<StreamChannels>().sender<K>())>::value_type;

// f.template operator()<K>() for the kind `k` names.
template <class F>
decltype(auto) on_stream_kind(StreamKind k, F &&f) {
  switch (k) {
    case StreamKind::TickStk: return f.template operator()<StreamKind::TickStk>();
    case StreamKind::TickFop: return f.template operator()<StreamKind::TickFop>();
    case StreamKind::BidAskStk: return f.template operator()<StreamKind::BidAskStk>();
    case StreamKind::BidAskFop: return f.template operator()<StreamKind::BidAskFop>();
    case StreamKind::QuoteStk: return f.template operator()<StreamKind::QuoteStk>();
    case StreamKind::QuoteFop: break;
  }
  return f.template operator()<StreamKind::QuoteFop>();
}

// The error line of a stream message whose payload the index scan refused
// (the message is dropped).
void log_refused_payload(const stream::MessageIndexError &err, std::span<const std::uint8_t> payload);

// Indexes `record` if it is not yet; false, with the error line, when the
// scan refuses its payload (the record is then to be dropped).
template <const auto &T>
bool index_taken(stream::LazyRecord<T> &record) {
  stream::MessageIndexError err;
  if (record.index(err)) [[likely]] return true;
  log_refused_payload(err, record.payload());
  return false;
}

// The same for two records at once (LazyRecord::index_two): whether each is
// kept.
template <const auto &T>
std::pair<bool, bool> index_taken(stream::LazyRecord<T> &a, stream::LazyRecord<T> &b) {
  stream::MessageIndexError err_a, err_b;
  stream::LazyRecord<T>::index_two(a, b, err_a, err_b);
  if (a.indexed() && b.indexed()) [[likely]] return {true, true};
  if (!a.indexed()) log_refused_payload(err_a, a.payload());
  if (!b.indexed()) log_refused_payload(err_b, b.payload());
  return {a.indexed(), b.indexed()};
}

// The same for each record of `records`, two at a time, and drops those
// refused, keeping the order of the others.
template <const auto &T>
void index_taken(std::vector<stream::LazyRecord<T>> &records) {
  using R = stream::LazyRecord<T>;
  // The records were built on the reading thread's core: their lines are
  // asked for a few records ahead, so that their loads overlap.
  constexpr std::size_t kAhead = 4;
  const std::size_t n = records.size();
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) R::prefetch_read(records[i]);
  bool refused = false;
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) {
    if (i + kAhead < n) R::prefetch_read(records[i + kAhead]);
    if (i + kAhead + 1 < n) R::prefetch_read(records[i + kAhead + 1]);
    const auto [a, b] = index_taken(records[i], records[i + 1]);
    refused |= !a || !b;
  }
  if (i < n) refused |= !index_taken(records[i]);
  if (!refused) [[likely]] return;
  // Records are built in place and never assigned: the kept ones move
  // into a vector of the same room.
  std::vector<R> kept;
  kept.reserve(records.capacity());
  for (R &r : records)
    if (r.indexed()) kept.emplace_back(std::move(r));
  records.swap(kept);
}

}  // namespace velvona
