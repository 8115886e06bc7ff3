// The stream router: subscribed messages into the stream channels on the
// reading thread, one batch per kind and socket read.

#include "velvona/core/streamRouter.h"

#include <utility>

#include "streamRoutes.h"
#include "velvona/core/dispatch.h"
#include "velvona/log.h"

namespace velvona {

namespace {

// The records a 64 KiB read brings at most, give or take.
constexpr std::size_t kBatchRoom = 512;

}  // namespace

StreamRouter::StreamRouter(StreamChannels channels) : out_(std::move(channels)) {
  out_.keep_senders_only();
}

bool StreamRouter::take(const bind::ReceivedView &msg) {
  if (ended_) return true;
  const std::string_view topic = msg.topic();
  const stream_routes::Route *route = stream_routes::route_of(topic);
  auto ct = msg.user_prop("ct");
  if (!ct || *ct != "msgpack") return false;  // the legacy road
  if (!route) return true;  // a MessagePack message on no stream topic: dropped, no line
  const std::span<const std::uint8_t> payload = msg.payload();
  if (payload.empty()) {
    stream_routes::log_no_payload(topic);
    return true;
  }
  const Exchange exchange = route->stock ? stock_exchange(topic) : Exchange::TAIFEX;
  on_stream_kind(route->kind, [&]<StreamKind K>() {
    stream::MessageIndexError err;
    if (!stream::index_message_into<StreamRecordOf<K>::kTable>(payload, exchange, batch<K>(), err))
      stream_routes::log_refused(err, payload);
  });
  return true;
}

Exchange StreamRouter::stock_exchange(std::string_view topic) {
  if (topic != last_stock_topic_) {
    last_stock_topic_.assign(topic);
    last_stock_exchange_ = exchange_of_topic(topic);
  }
  return last_stock_exchange_;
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
void StreamRouter::flush() {
  auto &records = batch<K>();
  if (ended_) records.clear();
  if (records.empty()) return;
  BatchSend sent = out_.sender<K>().send_batch_displacing(records);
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
}

void StreamRouter::end_of_read() {
  flush<StreamKind::TickStk>();
  flush<StreamKind::TickFop>();
  flush<StreamKind::BidAskStk>();
  flush<StreamKind::BidAskFop>();
  flush<StreamKind::QuoteStk>();
  flush<StreamKind::QuoteFop>();
}

}  // namespace velvona
