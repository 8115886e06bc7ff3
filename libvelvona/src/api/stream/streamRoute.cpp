// The stream path of the dispatch task: the bounded per-kind channels and
// the index builder between a message's payload and its channel.

#include <utility>
#include <variant>

#include "velvona/core/dispatch.h"
#include "velvona/log.h"
#include "velvona/stream/streamErrors.h"

namespace velvona {

namespace {

template <class R>
void open_channel(Sender<R> &tx, Receiver<R> &rx, std::size_t capacity) {
  std::tie(tx, rx) = make_channel<R>(capacity);
}

// One copy of the payload (the index builder's), then the record moves on.
template <const auto &Table>
DispatchOutcome send_kind(const Sender<stream::LazyRecord<Table>> &tx, std::size_t slot,
                          std::string_view what, std::span<const std::uint8_t> payload,
                          Exchange exchange, StreamOverflow &overflow) {
  auto built = stream::index_message<Table>(payload, exchange);
  if (auto *err = std::get_if<stream::MessageIndexError>(&built)) {
    VN_LOG_ERROR(kDispatchTarget, "error: {}, buf: {}", err->text(), stream::buf_text(payload));
    return DispatchOutcome::Dropped;
  }
  DisplacingSend sent = tx.send_displacing(std::move(std::get<0>(built)));
  if (sent.error) {
    VN_LOG_ERROR(kDispatchTarget, "Failed to send {}: {}", what, to_string(*sent.error));
    return DispatchOutcome::End;
  }
  overflow.note(slot, sent.displaced);
  return DispatchOutcome::Sent;
}

}  // namespace

StreamChannels StreamChannels::make() { return make(stream_channel_capacity()); }

StreamChannels StreamChannels::make(std::size_t capacity) {
  StreamChannels c;
  c.capacity = capacity == 0 ? kDefaultStreamChannelCapacity : capacity;
  open_channel(c.tick_stk_tx, c.tick_stk_rx, c.capacity);
  open_channel(c.tick_fop_tx, c.tick_fop_rx, c.capacity);
  open_channel(c.bidask_stk_tx, c.bidask_stk_rx, c.capacity);
  open_channel(c.bidask_fop_tx, c.bidask_fop_rx, c.capacity);
  open_channel(c.quote_stk_tx, c.quote_stk_rx, c.capacity);
  open_channel(c.quote_fop_tx, c.quote_fop_rx, c.capacity);
  open_channel(c.legacy_tx, c.legacy_rx, c.capacity);
  c.overflow = std::make_shared<StreamOverflow>(c.capacity);
  return c;
}

DispatchOutcome send_stream_record(StreamKind kind, std::string_view what,
                                   std::span<const std::uint8_t> payload, Exchange exchange,
                                   const StreamChannels &out) {
  using namespace stream::kinds;
  StreamOverflow &ov = *out.overflow;
  const auto slot = static_cast<std::size_t>(kind);
  switch (kind) {
    case StreamKind::TickStk: return send_kind<kTickStkV1>(out.tick_stk_tx, slot, what, payload, exchange, ov);
    case StreamKind::TickFop: return send_kind<kTickFopV1>(out.tick_fop_tx, slot, what, payload, exchange, ov);
    case StreamKind::BidAskStk: return send_kind<kBidAskStkV1>(out.bidask_stk_tx, slot, what, payload, exchange, ov);
    case StreamKind::BidAskFop: return send_kind<kBidAskFopV1>(out.bidask_fop_tx, slot, what, payload, exchange, ov);
    case StreamKind::QuoteStk: return send_kind<kQuoteStkV1>(out.quote_stk_tx, slot, what, payload, exchange, ov);
    case StreamKind::QuoteFop: return send_kind<kQuoteFopV1>(out.quote_fop_tx, slot, what, payload, exchange, ov);
  }
  return DispatchOutcome::Dropped;
}

}  // namespace velvona
