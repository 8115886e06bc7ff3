// The dispatch task: subscribed messages to the per-kind stream channels.

#include "velvona/core/dispatch.h"

#include <cmath>
#include <map>
#include <string>

#include "velvona/log.h"

namespace velvona {

namespace {

constexpr std::string_view kTarget = kDispatchTarget;

struct Route {
  std::string_view prefix;
  StreamKind kind;
  bool stock;
  std::string_view what;  // for the failed-send line
};
constexpr Route kRoutes[] = {
    {"TIC/v1/STK", StreamKind::TickStk, true, "tick"},
    {"TIC/v1/FOP", StreamKind::TickFop, false, "tick"},
    {"QUO/v1/STK", StreamKind::BidAskStk, true, "bidask"},
    {"QUO/v1/FOP", StreamKind::BidAskFop, false, "bidask"},
    {"QUO/v2/STK", StreamKind::QuoteStk, true, "quote stk"},
    {"QUO/v2/FOP", StreamKind::QuoteFop, false, "quote fop"},
};

const Route *route_of(std::string_view topic) {
  if (topic.size() < 10) return nullptr;
  std::string_view head = topic.substr(0, 10);
  for (const Route &r : kRoutes) {
    if (head == r.prefix) return &r;
  }
  return nullptr;
}

std::optional<nlohmann::json> json_of(const bind::MqFieldValue &v) {
  using nlohmann::json;
  return std::visit(
      [](const auto &x) -> std::optional<json> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bind::MqNull>) {
          return json(nullptr);
        } else if constexpr (std::is_same_v<T, bool>) {
          return json(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return json(x);  // unsigned as sent, 2^63 and above included
        } else if constexpr (std::is_integral_v<T>) {
          return json(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_floating_point_v<T>) {
          double d = static_cast<double>(x);
          if (!std::isfinite(d)) return json(nullptr);
          return json(d);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json(x);
        } else {
          json arr = json::array();
          for (std::uint8_t b : x) arr.push_back(b);
          return arr;
        }
      },
      v);
}

}  // namespace

std::optional<StreamKind> stream_kind_of(std::string_view topic) {
  if (const Route *r = route_of(topic)) return r->kind;
  return std::nullopt;
}

Exchange exchange_of_topic(std::string_view topic) {
  std::size_t start = 0;
  for (int piece = 0; piece < 4; ++piece) {
    std::size_t slash = topic.find('/', start);
    if (slash == std::string_view::npos) return Exchange::TSE;
    start = slash + 1;
  }
  std::size_t end = topic.find('/', start);
  std::string_view fifth = topic.substr(start, end == std::string_view::npos ? end : end - start);
  return parse_exchange(fifth).value_or(Exchange::TSE);
}

nlohmann::json legacy_fields_json(const std::vector<bind::MqField> &fields) {
  // std::map orders by bytes; assignment keeps the later of equal names.
  std::map<std::string, nlohmann::json> sorted;
  for (const bind::MqField &f : fields) {
    if (!f.name) continue;
    if (auto j = json_of(f.value)) sorted[*f.name] = std::move(*j);
  }
  nlohmann::json obj = nlohmann::json::object();
  for (auto &[k, v] : sorted) obj[k] = std::move(v);
  return obj;
}

DispatchOutcome dispatch_one(const bind::MqMsg &msg, const StreamChannels &out) {
  auto dest = msg.get_destination();
  if (!dest) {
    VN_LOG_WARN(kTarget, "dropped a message without a readable destination");
    return DispatchOutcome::Dropped;
  }
  const std::string &topic = dest->dest;
  auto ct = msg.get_user_prop("ct");
  if (ct && ct.value() == "msgpack") {
    const Route *route = route_of(topic);
    if (!route) return DispatchOutcome::Dropped;
    auto att = msg.get_binary_attachment();
    if (!att) {
      VN_LOG_WARN(kTarget, "dropped a message without payload on {}", topic);
      return DispatchOutcome::Dropped;
    }
    Exchange exchange = route->stock ? exchange_of_topic(topic) : Exchange::TAIFEX;
    return send_stream_record(route->kind, route->what, att.value(), exchange, out);
  }

  // The fields as the router sent them, read in place: a copy would widen
  // them into signed kinds (an unsigned 64-bit value of 2^63 or more would
  // turn negative) and could not hold an empty byte array.
  auto read = msg.attachment_map_fields();
  std::vector<bind::MqField> fields;
  bool ok = read.ok();
  if (ok) {
    fields = std::move(read).value();
    for (const bind::MqField &f : fields) {
      if (!f.name) ok = false;  // a field without a usable name spoils the quote
    }
  }
  if (!ok) {
    VN_LOG_WARN(kTarget, "Legacy topic {} has no SDT map attachment", topic);
    return DispatchOutcome::Dropped;
  }
  DisplacingSend sent = out.legacy_tx.send_displacing(LegacyQuote{topic, legacy_fields_json(fields)});
  if (sent.error) {
    VN_LOG_ERROR(kTarget, "Failed to send legacy quote: {}", to_string(*sent.error));
    return DispatchOutcome::End;
  }
  out.overflow->note(kLegacyOverflowSlot, sent.displaced);
  return DispatchOutcome::Sent;
}

// At most this many queued messages per wake, so that other tasks of the
// runtime get their turn.
constexpr std::size_t kDrainPerWake = 256;

asio::awaitable<void> dispatch_received_messages(bind::MessageReceiver input, StreamChannels out) {
  // The task holds sending ends only: its receiving ends would keep a
  // channel "alive" after every reader is gone.
  out.tick_stk_rx.reset();
  out.tick_fop_rx.reset();
  out.bidask_stk_rx.reset();
  out.bidask_fop_rx.reset();
  out.quote_stk_rx.reset();
  out.quote_fop_rx.reset();
  out.legacy_rx.reset();
  for (;;) {
    auto op = input.async_recv();
    RecvResult<bind::MqMsg> got = co_await std::move(op);
    if (!got) {
      VN_LOG_INFO(kTarget, "msg receiver error: {}", to_string(got.status()));
      co_return;
    }
    bind::MqMsg msg = got.take();
    if (dispatch_one(msg, out) == DispatchOutcome::End) co_return;
    // What queued meanwhile goes without a wait each: under load one wake
    // of this task serves many messages.
    for (std::size_t more = 0; more < kDrainPerWake; ++more) {
      RecvResult<bind::MqMsg> next = input.try_recv();
      if (!next) break;
      bind::MqMsg m = next.take();
      if (dispatch_one(m, out) == DispatchOutcome::End) co_return;
    }
  }
}

}  // namespace velvona
