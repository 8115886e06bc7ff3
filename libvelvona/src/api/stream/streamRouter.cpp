// The stream router: subscribed messages into the stream channels on the
// reading thread, one batch per kind and socket read.

#include "velvona/core/streamRouter.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "streamRoutes.h"
#include "velvona/core/dispatch.h"
#include "velvona/log.h"

namespace velvona {

namespace {

// The records of one batch: what a 64 KiB read brings, give or take. A
// larger read is sent on in batches of this many, the consumer woken once
// at the read's end, so that a consumer taking up to 1024 at a time takes
// whole vectors rather than moving records out of a longer one.
constexpr std::size_t kBatchRoom = 512;

// The slot the kind's next record is built in, readied while the next
// message is parsed (LazyRecord::prefetch_build): a feed sends runs of one
// kind, and a record of another kind only wastes the prefetch.
template <class R>
void ready_next_slot(const std::vector<R> &records, std::size_t payload_size) {
  if (records.size() < records.capacity())
    R::prefetch_build(records.data() + records.size(), payload_size);
}

}  // namespace

StreamRouter::StreamRouter(StreamChannels channels) : out_(std::move(channels)) {
  out_.keep_senders_only();
}

namespace {

// Whether the n bytes at a and b are the same, for 8 <= n <= 64: in
// words, the last ones overlapping the ones before (a topic is a few dozen
// bytes, for which a call of memcmp, or a loop, costs more than the
// compare).
inline bool same_bytes(const char *a, const char *b, std::size_t n) {
  auto diff = [&](std::size_t at) {
    std::uint64_t x, y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x ^ y;
  };
  if (n <= 16) return (diff(0) | diff(n - 8)) == 0;
  if (n <= 32) return (diff(0) | diff(8) | diff(n - 16) | diff(n - 8)) == 0;
  return (diff(0) | diff(8) | diff(16) | diff(24) | diff(n - 32) | diff(n - 24) | diff(n - 16) |
          diff(n - 8)) == 0;
}

}  // namespace

// Inlined into take: it runs for every stock message.
[[gnu::always_inline]] inline Exchange StreamRouter::stock_exchange(std::string_view topic) {
  const std::size_t n = topic.size();
  // Compared in full: the answer is kept for exactly this topic.
  if (n == last_stock_topic_len_ && n >= 8 && same_bytes(topic.data(), last_stock_topic_, n))
    return last_stock_exchange_;
  return read_stock_exchange(topic);
}

[[gnu::noinline]] Exchange StreamRouter::read_stock_exchange(std::string_view topic) {
  const Exchange exchange = exchange_of_topic(topic);
  if (topic.size() <= sizeof last_stock_topic_) {
    std::memcpy(last_stock_topic_, topic.data(), topic.size());
    last_stock_topic_len_ = topic.size();
    last_stock_exchange_ = exchange;
  } else {
    last_stock_topic_len_ = kNoTopic;
  }
  return exchange;
}

bool StreamRouter::take(const bind::ReceivedView &msg) {
  if (ended_) return true;
  const std::string_view topic = msg.topic();
  const stream_routes::Route *route = stream_routes::route_of(topic);
  if (!msg.user_prop_is("ct", "msgpack")) return false;  // the legacy road
  if (!route) return true;  // a MessagePack message on no stream topic: dropped, no line
  const std::span<const std::uint8_t> payload = msg.payload();
  if (payload.empty()) {
    stream_routes::log_no_payload(topic);
    return true;
  }
  const Exchange exchange = route->stock ? stock_exchange(topic) : Exchange::TAIFEX;
  on_stream_kind(route->kind, [&]<StreamKind K>() {
    stream::MessageIndexError err;
    auto &records = batch<K>();
    // Reads that follow a full one at once add to its batch: one that
    // fills its room goes now, before a record more would make the vector
    // move every record it holds. (A kind's first batch grows its vector.)
    if (records.size() == records.capacity() && records.capacity() >= kBatchRoom) {
      flush<K>(false);
      if (ended_) return;
    }
    if (out_.indexed_by == IndexedBy::Consumer)
      stream::append_unindexed<StreamRecordOf<K>::kTable>(payload, exchange, records);
    else if (!stream::index_message_into<StreamRecordOf<K>::kTable>(payload, exchange, records, err))
      stream_routes::log_refused(err, payload);
    ready_next_slot(records, payload.size());
  });
  return true;
}

void StreamRouter::take_message(bind::MqMsg msg) {
  if (ended_) return;
  // What this read brought before it goes first: a kind's records keep
  // their arrival order whichever road they took.
  end_of_read();
  if (ended_) return;
  if (dispatch_one(msg, out_) == DispatchOutcome::End) ended_ = true;
}

template <StreamKind K>
void StreamRouter::flush(bool wake) {
  auto &records = batch<K>();
  constexpr unsigned bit = 1u << static_cast<unsigned>(K);
  if (ended_) records.clear();
  if (records.empty()) {
    // What this read sent before waits for its wake.
    if (wake && (quiet_ & bit)) {
      quiet_ &= ~bit;
      out_.sender<K>().hand_on();
    }
    return;
  }
  const std::size_t last_size = records.back().payload().size();
  BatchSend sent = out_.sender<K>().send_batch_displacing(records, wake);
  quiet_ = wake ? quiet_ & ~bit : quiet_ | bit;
  if (sent.error) {
    VN_LOG_ERROR(kDispatchTarget, "Failed to send {}: {}", stream_routes::route_of(K).what,
                 to_string(*sent.error));
    ended_ = true;
    return;
  }
  out_.overflow->note(static_cast<std::size_t>(K), sent.displaced);
  // The vector handed back may be a fresh one: room for a read's worth, so
  // that building a batch does not move records to grow it.
  if (records.capacity() < kBatchRoom) records.reserve(kBatchRoom);
  // The next read's first record: its lines come while the socket is read.
  ready_next_slot(records, last_size);
}

void StreamRouter::end_of_read() {
  flush<StreamKind::TickStk>(true);
  flush<StreamKind::TickFop>(true);
  flush<StreamKind::BidAskStk>(true);
  flush<StreamKind::BidAskFop>(true);
  flush<StreamKind::QuoteStk>(true);
  flush<StreamKind::QuoteFop>(true);
}

}  // namespace velvona
