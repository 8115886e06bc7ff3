// The stream channels, and the road of one message's payload into its
// kind's channel.

#include <utility>
#include <variant>

#include "streamRoutes.h"
#include "velvona/codec/value.h"
#include "velvona/core/dispatch.h"
#include "velvona/log.h"
#include "velvona/stream/streamErrors.h"

namespace velvona {

namespace stream_routes {

// Opens the bounded channels of the stream kinds and the legacy one, and carries a single payload
// into its kind's channel. StreamChannels::make builds the channels and their overflow counter on
// one capacity; send_stream_record then indexes a payload, sends the record and reports what it
// displaced to that counter. The lines for refused and empty payloads are kept apart, as the
// stream router logs them too.
void log_refused(const stream::MessageIndexError &err, std::span<const std::uint8_t> payload) {
  VN_LOG_ERROR(kDispatchTarget, "error: {}, buf: {}, v: {}", err.text(),
               stream::buf_text_capped(payload, kRefusedShown),
               codec::render_value_text_capped(payload, kRefusedShown));
}

void log_no_payload(std::string_view topic) {
  VN_LOG_WARN(kDispatchTarget, "dropped a message without payload on {}", topic);
}

}  // namespace stream_routes

void log_refused_payload(const stream::MessageIndexError &err, std::span<const std::uint8_t> payload) {
  stream_routes::log_refused(err, payload);
}

namespace {

template <class R>
void open_channel(Sender<R> &tx, Receiver<R> &rx, std::size_t capacity) {
  std::tie(tx, rx) = make_channel<R>(capacity);
}

}  // namespace

StreamChannels StreamChannels::make() { return make(stream_channel_capacity()); }

StreamChannels StreamChannels::make(std::size_t capacity) {
  StreamChannels c;
  // A capacity of 0 takes the default; the overflow warning then names the size the channels
  // really have.
  c.capacity = capacity == 0 ? kDefaultStreamChannelCapacity : capacity;
  open_channel(c.tick_stk_tx, c.tick_stk_rx, c.capacity);
  open_channel(c.tick_fop_tx, c.tick_fop_rx, c.capacity);
  open_channel(c.bidask_stk_tx, c.bidask_stk_rx, c.capacity);
  open_channel(c.bidask_fop_tx, c.bidask_fop_rx, c.capacity);
  open_channel(c.quote_stk_tx, c.quote_stk_rx, c.capacity);
  open_channel(c.quote_fop_tx, c.quote_fop_rx, c.capacity);
  open_channel(c.legacy_tx, c.legacy_rx, c.capacity);
  // A shared_ptr has to own the counter: its timer comes back through weak_from_this, which would
  // be empty otherwise, and a warning put off would not be told by the timer.
  c.overflow = std::make_shared<StreamOverflow>(c.capacity);
  return c;
}

// StreamRouter calls this on the channels it takes over, since it only sends.
void StreamChannels::keep_senders_only() {
  tick_stk_rx.reset();
  tick_fop_rx.reset();
  bidask_stk_rx.reset();
  bidask_fop_rx.reset();
  quote_stk_rx.reset();
  quote_fop_rx.reset();
  legacy_rx.reset();
}

DispatchOutcome send_stream_record(StreamKind kind, std::string_view what,
                                   std::span<const std::uint8_t> payload, Exchange exchange,
                                   const StreamChannels &out) {
  return on_stream_kind(kind, [&]<StreamKind K>() {
    using R = StreamRecordOf<K>;
    auto built = stream::index_message<R::kTable>(payload, exchange);
    // A refused payload costs this message alone: Dropped lets the reading go on, while the End of
    // a failed send makes StreamRouter stop taking messages.
    if (auto *err = std::get_if<stream::MessageIndexError>(&built)) {
      stream_routes::log_refused(*err, payload);
      return DispatchOutcome::Dropped;
    }
    DisplacingSend sent = out.sender<K>().send_displacing(std::move(std::get<0>(built)));
    if (sent.error) {
      VN_LOG_ERROR(kDispatchTarget, "Failed to send {}: {}", what, to_string(*sent.error));
      return DispatchOutcome::End;
    }
    // Told even when nothing was displaced: a note of 0 can still bring out the warning owed for
    // earlier drops.
    out.overflow->note(static_cast<std::size_t>(K), sent.displaced ? 1 : 0);
    return DispatchOutcome::Sent;
  });
}

}  // namespace velvona
