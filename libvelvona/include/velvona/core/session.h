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

template <class T>
asio::awaitable<SessionReply<T>> session_request(bind::MqClient &mq, std::string topic,
                                                 std::string payload, std::string record_debug,
                                                 std::uint32_t timeout_ms,
                                                 ExchangeOptions opts = {}) {
  // Replies of the authentication topics carry tokens and account data:
  // their bytes never reach a log line.
  if (is_auth_topic(topic)) opts.secret_reply = true;
  auto sent = co_await send_and_wait(mq, std::move(topic), std::move(payload),
                                     std::move(record_debug), timeout_ms);
  if (auto *e = std::get_if<SessionError>(&sent)) co_return std::move(*e);
  const bind::MqMsg &reply = std::get<bind::MqMsg>(sent);
  auto bytes = reply_bytes(reply, opts);
  if (auto *e = std::get_if<SessionError>(&bytes)) co_return std::move(*e);
  auto span = std::get<0>(bytes);
  auto r = codec::read_reply<T>(span);
  if (auto *ok = std::get_if<codec::Response<T>>(&r)) co_return std::move(*ok);
  if (auto *err = std::get_if<codec::ReplyError>(&r)) co_return reply_error_of(reply, *err);
  co_return decode_failure_of(span, std::get<codec::ReplyDecodeFailure>(r), opts);
}

// Disconnects the client's messaging session and destroys it (the
// messaging client frees a session only on destruction). Blocking.
void drop_messaging_session(bind::MqClient &mq);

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
