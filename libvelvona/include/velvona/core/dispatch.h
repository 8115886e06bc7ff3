#pragma once

// The task that sorts the messages of subscribed topics into the stream
// channels: by the user property "ct" ("msgpack" takes the stream path,
// anything else the legacy structured-data-map path) and, on the stream
// path, by the first ten characters of the topic.

#include <asio/awaitable.hpp>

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

// The target of the dispatch task's log lines.
inline constexpr std::string_view kDispatchTarget = "velvona::api";

// The kind a stream topic selects, none for a topic that is not one.
std::optional<StreamKind> stream_kind_of(std::string_view topic);
// The fifth "/" piece of a stock topic as an exchange; TSE otherwise.
Exchange exchange_of_topic(std::string_view topic);
// The JSON object of a legacy map's fields: keys in ascending byte order,
// the later of two equal names kept.
nlohmann::json legacy_fields_json(const std::vector<bind::MqField> &fields);

// What became of one message.
enum class DispatchOutcome { Sent, Dropped, End };
DispatchOutcome dispatch_one(const bind::MqMsg &msg, const StreamChannels &out);

// The stream path of one message: indexes a copy of `payload` as a record of
// `kind` and sends it on the kind's channel, dropping the oldest record of a
// full one. A payload the index builder refuses is logged and dropped; a
// channel without receivers ends the task (its "Failed to send {what}" line).
DispatchOutcome send_stream_record(StreamKind kind, std::string_view what,
                                   std::span<const std::uint8_t> payload, Exchange exchange,
                                   const StreamChannels &out);
// The legacy channel's slot in StreamChannels::overflow, after the six kinds.
inline constexpr std::size_t kLegacyOverflowSlot = 6;

// Runs until the input closes or an output has no receiver left.
asio::awaitable<void> dispatch_received_messages(bind::MessageReceiver input, StreamChannels out);

}  // namespace velvona
