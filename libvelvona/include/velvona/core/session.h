#pragma once

// The one request/reply exchange every library operation uses, and the
// creation of the messaging session it runs over.
//
//   auto r = co_await session_request<UsageOut>(mq, "api/v1/auth/usage",
//                                               token_only_payload(mq), "()", 5000);
//   if (auto *e = std::get_if<SessionError>(&r)) ...
//   const UsageOut &u = std::get<0>(r).response;
//
// The payload is the request envelope: {"token": ..., fields...}, built by
// `request_payload` from the messaging client's current token. A reply is
// correlated by the request id ("c0", "c1", ...), awaited under the time-out
// (0 means a day), checked by its status and decoded in place.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "mqbind/mqclient.h"
#include "mqbind/mqmsg.h"
#include "velvona/codec/envelope.h"
#include "velvona/codec/record.h"
#include "velvona/errors.h"
#include "velvona/core/runtime.h"
#include "velvona/core/siteConfig.h"

namespace velvona {

inline constexpr std::string_view kSessionTarget = "velvona::api::session";

// The request envelope of `rec` under the client's current token.
template <class T>
std::string request_payload(const bind::MqClient &mq, const T &rec) {
  auto token = mq.session_token();
  std::optional<std::string_view> t;
  if (token) t = std::string_view(*token);
  return codec::encode_request(t, rec);
}
// A field-less request of the usage and logout kind: {"token": ...}, or a
// MessagePack nil without a token.
std::string token_only_payload(const bind::MqClient &mq);

struct ExchangeOptions {
  // The reply carries a secret (the token login): its bytes never reach a
  // log line, only their count.
  bool secret_reply = false;
};

// "api/v1/auth/...": the topics whose replies are never logged raw.
bool is_auth_topic(std::string_view topic);

// A reply message that arrived, or why none did.
using ExchangeResult = std::variant<bind::MqMsg, SessionError>;

// Sends `payload` Deliver-To-One to `topic` and waits for the correlated
// reply. `record_debug` is the record's debug text for the request log
// line ("()" for field-less requests).
asio::awaitable<ExchangeResult> send_and_wait(bind::MqClient &mq, std::string topic,
                                              std::string payload, std::string record_debug,
                                              std::uint32_t timeout_ms);
// The same exchange for a caller that waits (Runtime::caller_waits()):
// the calling thread sends and blocks for the reply, without a coroutine
// frame of its own.
ExchangeResult exchange_here(bind::MqClient &mq, const std::string &topic,
                             const std::string &payload, const std::string &record_debug,
                             std::uint32_t timeout_ms);

// The reply's attachment, or the RequestRespMsg error for a missing or
// empty one. Logs the raw-data line.
std::variant<std::span<const std::uint8_t>, SessionError> reply_bytes(const bind::MqMsg &reply,
                                                                      ExchangeOptions opts);
// The errors of a reply that did not end in a decoded Response. A status
// other than 200 names the reply's destination (the session's inbox, as the
// messaging client names it), whatever the request, so that every
// operation words the failure alike; empty when it cannot be read.
SessionError reply_error_of(const bind::MqMsg &reply, const codec::ReplyError &e);
SessionError decode_failure_of(std::span<const std::uint8_t> bytes,
                               const codec::ReplyDecodeFailure &f, ExchangeOptions opts);

template <class T>
using SessionReply = std::variant<codec::Response<T>, SessionError>;

// The decoded reply of an exchange, or its error.
template <class T>
SessionReply<T> reply_of(ExchangeResult sent, ExchangeOptions opts) {
  if (auto *e = std::get_if<SessionError>(&sent)) return std::move(*e);
  // Shared, so that a payload that keeps views into the attachment (a
  // column table) keeps the message instead of copying its bytes; a
  // message may be released on any thread.
  const std::shared_ptr<const void> held = std::make_shared<bind::MqMsg>(std::move(std::get<bind::MqMsg>(sent)));
  const bind::MqMsg &reply = *static_cast<const bind::MqMsg *>(held.get());
  auto bytes = reply_bytes(reply, opts);
  if (auto *e = std::get_if<SessionError>(&bytes)) return std::move(*e);
  auto span = std::get<0>(bytes);
  auto r = codec::read_reply<T>(span, &held);
  if (auto *ok = std::get_if<codec::Response<T>>(&r)) return std::move(*ok);
  if (auto *err = std::get_if<codec::ReplyError>(&r)) return reply_error_of(reply, *err);
  return decode_failure_of(span, std::get<codec::ReplyDecodeFailure>(r), opts);
}

template <class T>
asio::awaitable<SessionReply<T>> session_request(bind::MqClient &mq, std::string topic,
                                                 std::string payload, std::string record_debug,
                                                 std::uint32_t timeout_ms,
                                                 ExchangeOptions opts = {}) {
  // Replies of the authentication topics carry tokens and account data:
  // their bytes never reach a log line.
  if (is_auth_topic(topic)) opts.secret_reply = true;
  if (Runtime::caller_waits()) {
    co_return reply_of<T>(exchange_here(mq, topic, payload, record_debug, timeout_ms), opts);
  }
  auto sent = co_await send_and_wait(mq, std::move(topic), std::move(payload),
                                     std::move(record_debug), timeout_ms);
  co_return reply_of<T>(std::move(sent), opts);
}

// Disconnects the client's messaging session and destroys it (the
// messaging client frees a session only on destruction). Blocking.
void drop_messaging_session(bind::MqClient &mq);

// Whether an entry of the site's host list ("tcp://h:1,ws://h:80")
// reaches the router over HTTP or WebSocket, on which the messaging client
// refuses compression.
bool names_web_host(std::string_view hosts);

// The entries of a host list as a failed connect names them, each its
// scheme, host and port, the defaults of the messaging client filled in
// (for a compressed session or not): "tcp://h:1, tcps://h2:55443". Paths
// and proxy parts, which may hold credentials, are left out.
std::string describe_host_entries(std::string_view hosts, bool compressed);

// The eighteen session properties of a session on the site's router.
bind::SessionProps session_properties(const SiteConfig &site, std::string client_name);

// Replaces the client's messaging session by a new, connected one named
// `client_name`, or the default login name built from `key_prefix` and the
// clock. The replaced session is disconnected and destroyed. Fails with
// Connect (a value holding a NUL character included: nothing is created).
// The connect runs on the blocking pool.
asio::awaitable<std::optional<ClientError>> create_messaging_session(
    bind::MqClient &mq, const SiteConfig &site, std::string_view key_prefix,
    std::optional<std::string> client_name);

}  // namespace velvona
