#pragma once

// How the messages of subscribed topics are sorted into the stream
// channels: by the user property "ct" ("msgpack" takes the stream path,
// anything else the legacy structured-data-map path) and, on the stream
// path, by the first ten characters of the topic. The stream router
// (streamRouter.h) does this on the reading thread; dispatch_one is its road
// for a message that reaches it as a message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "mqbind/mqclient.h"
#include "mqbind/types.h"
#include "velvona/core/streamChannels.h"

namespace velvona {

// The target of the stream routing's log lines.
inline constexpr std::string_view kDispatchTarget = "velvona::api";

// The kind a stream topic selects, none for a topic that is not one.
std::optional<StreamKind> stream_kind_of(std::string_view topic);
// The fifth "/" piece of a stock topic as an exchange; TSE otherwise.
Exchange exchange_of_topic(std::string_view topic);
// The JSON object of a legacy map's fields: keys in ascending byte order,
// the later of two equal names kept.
nlohmann::json legacy_fields_json(const std::vector<bind::MqField> &fields);

// What became of one message: End means a channel has no receiver left, and
// its sender stops dispatching.
enum class DispatchOutcome { Sent, Dropped, End };
DispatchOutcome dispatch_one(const bind::MqMsg &msg, const StreamChannels &out);

// The stream path of one message: indexes a copy of `payload` as a record of
// `kind` and sends it on the kind's channel, dropping the oldest record of a
// full one. A payload the index builder refuses is logged (its first bytes
// and its length) and dropped; a channel without receivers gives End (its
// "Failed to send {what}" line).
DispatchOutcome send_stream_record(StreamKind kind, std::string_view what,
                                   std::span<const std::uint8_t> payload, Exchange exchange,
                                   const StreamChannels &out);
// The legacy channel's slot in StreamChannels::overflow, after the six kinds.
inline constexpr std::size_t kLegacyOverflowSlot = 6;

}  // namespace velvona
