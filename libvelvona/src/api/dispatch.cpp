// Subscribed messages that reach the library as messages (MqMsg) to the
// per-kind stream channels: the stream road of one message and the legacy
// road of the older structured-data quotes.

#include "velvona/core/dispatch.h"

#include <cmath>
#include <map>
#include <string>

#include "stream/streamRoutes.h"
#include "velvona/log.h"

namespace velvona {

namespace {

constexpr std::string_view kTarget = kDispatchTarget;
using stream_routes::route_of;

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
  if (const stream_routes::Route *r = route_of(topic)) return r->kind;
  return std::nullopt;
}

Exchange exchange_of_topic(std::string_view topic) {
  // A plain walk: this runs for every stock message, on topics of a few
  // dozen characters.
  std::size_t start = 0, pieces = 0, k = 0;
  for (; k < topic.size(); ++k) {
    if (topic[k] != '/') continue;
    if (pieces == 4) break;
    if (++pieces == 4) start = k + 1;
  }
  if (pieces < 4) return Exchange::TSE;
  return parse_exchange(topic.substr(start, k - start)).value_or(Exchange::TSE);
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
    const stream_routes::Route *route = route_of(topic);
    if (!route) return DispatchOutcome::Dropped;
    auto att = msg.get_binary_attachment();
    if (!att) {
      stream_routes::log_no_payload(topic);
      return DispatchOutcome::Dropped;
    }
    return send_stream_record(route->kind, route->what, att.value(),
                              stream_routes::exchange_for(*route, topic), out);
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

}  // namespace velvona
