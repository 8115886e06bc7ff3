// The request/reply exchange over the client's messaging session.

#include "velvona/core/session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "velvona/codec/value.h"
#include "velvona/codec/writer.h"
#include "velvona/core/interrupt.h"
#include "velvona/core/loopDeadlines.h"
#include "velvona/core/runtime.h"
#include "velvona/log.h"
#include "mqClientSubCode.h"

namespace velvona {

namespace {

constexpr std::chrono::seconds kNoTimeout{86400};
constexpr std::size_t kRawLogLimit = 500;
// A reply channel that ends without a reply (the client dropped, the
// runtime shutting down) is the messaging client's internal error: sub-code
// 6, shown by its name, SubCode(InternalError).
constexpr std::uint32_t kReceiverClosedSubCode = MQCLIENT_SUBCODE_INTERNAL_ERROR;
static_assert(kReceiverClosedSubCode == 6);

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

// A blocking caller's wait for its reply. With an interrupt probe on the
// thread it waits in slices and asks the probe after each; `interrupted`
// tells that the probe ended it.
RecvResult<bind::MqMsg> wait_for_reply(const bind::MqClient &mq, const bind::PendingReply &pending,
                                       std::chrono::milliseconds wait, bool &interrupted) {
  if (!InterruptProbe::installed()) return mq.recv_reply_for(pending, wait);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return RecvResult<bind::MqMsg>(RecvStatus::Timeout);
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kInterruptSlice);
    RecvResult<bind::MqMsg> got = mq.recv_reply_for(pending, slice);
    if (got || got.status() != RecvStatus::Timeout) return got;
    if (InterruptProbe::ask()) {
      interrupted = true;
      return got;
    }
  }
}

}  // namespace

bool is_auth_topic(std::string_view topic) { return topic.starts_with("api/v1/auth/"); }

std::string token_only_payload(const bind::MqClient &mq) {
  auto token = mq.session_token();
  std::string out;
  codec::Writer w(out);
  if (!token) {
    w.nil();
  } else {
    // One allocation: the map's head, the key and the text's head fit in 16.
    out.reserve(token->size() + 16);
    w.map_header(1);
    w.str("token");
    w.str(*token);
  }
  return out;
}

namespace {

// A request that left, and the reply wait it asks for.
struct SentRequest {
  bind::PendingReply pending;
  bind::CorrId id;
  std::chrono::milliseconds wait;
};

// A request message for `topic`: one an earlier request to it kept, or a
// new one with the fields all requests to the topic share.
std::variant<bind::KeptRequest, SessionError> request_message(bind::MqClient &mq,
                                                              const std::string &topic) {
  if (auto kept = mq.take_spare_request(topic)) return std::move(*kept);
  auto made = bind::MqMsg::create();
  if (!made) return SessionError(SessionError::MqClient{bind::MqClientError::MqMsg{made.error()}});
  bind::KeptRequest fresh{topic, std::move(made).value()};
  fresh.msg.set_destination({bind::DestType::Topic, topic});
  (void)fresh.msg.set_deliver_to_one(true);
  fresh.msg.set_user_prop("ct", "msgpack");
  return fresh;
}

// Builds the request and sends it. The message is kept for the next
// request to the topic, which changes only its attachment and correlation
// id: the messaging client gives it the sending session's inbox as reply-to
// again when that changed (a reconnect, a new client name), so its reply
// never goes to a session that is gone.
std::variant<SentRequest, SessionError> send_now(bind::MqClient &mq, const std::string &topic,
                                                 const std::string &payload,
                                                 const std::string &record_debug,
                                                 std::uint32_t timeout_ms) {
  auto got = request_message(mq, topic);
  if (auto *e = std::get_if<SessionError>(&got)) return std::move(*e);
  bind::KeptRequest &req = std::get<bind::KeptRequest>(got);
  bind::MqMsg &msg = req.msg;
  bind::CorrId id = mq.next_request_id();
  (void)msg.set_binary_attachment(
      {reinterpret_cast<const std::uint8_t *>(payload.data()), payload.size()});
  msg.set_correlation_id(id);
  VN_LOG_DEBUG(kSessionTarget, "request: {}, {}", topic, record_debug);

  auto pending = mq.send_request(msg);
  if (!pending) return SessionError(SessionError::MqClient{pending.error()});
  // Only a message that left is kept: one refused is freed with its state.
  mq.keep_spare_request(std::move(req));
  std::chrono::milliseconds wait =
      timeout_ms == 0 ? std::chrono::milliseconds(kNoTimeout) : std::chrono::milliseconds(timeout_ms);
  return SentRequest{std::move(pending).value(), id, wait};
}

// The reply, or why the wait ended without one. The caller drops `sent`
// afterwards, which takes the request off the map, so that a late reply
// finds nobody and is freed, as after a time-out.
ExchangeResult reply_or_failure(RecvResult<bind::MqMsg> &got, bool interrupted,
                                const SentRequest &sent, const std::string &topic,
                                std::uint32_t timeout_ms) {
  if (got) return got.take();
  if (interrupted) return SessionError(SessionError::Interrupted{topic, sent.id.str()});
  if (got.status() == RecvStatus::Timeout) {
    return SessionError(SessionError::RequestTimeout{topic, timeout_ms, sent.id.str()});
  }
  bind::ErrorInfo info;
  info.sub_code = bind::MqSubCode{kReceiverClosedSubCode};
  info.error_str = "Request receiver closed";
  return SessionError(SessionError::MqClient{
      bind::MqClientError::SendRequest{topic, bind::MqReturnCode::Fail, std::move(info)}});
}

}  // namespace

ExchangeResult exchange_here(bind::MqClient &mq, const std::string &topic,
                             const std::string &payload, const std::string &record_debug,
                             std::uint32_t timeout_ms) {
  auto sent = send_now(mq, topic, payload, record_debug, timeout_ms);
  if (auto *e = std::get_if<SessionError>(&sent)) return std::move(*e);
  SentRequest &req = std::get<SentRequest>(sent);
  bool interrupted = false;
  RecvResult<bind::MqMsg> got = wait_for_reply(mq, req.pending, req.wait, interrupted);
  return reply_or_failure(got, interrupted, req, topic, timeout_ms);
}

asio::awaitable<ExchangeResult> send_and_wait(bind::MqClient &mq, std::string topic,
                                              std::string payload, std::string record_debug,
                                              std::uint32_t timeout_ms) {
  // A blocking caller drives this task on its own thread: it waits for
  // the reply itself, and the thread that reads the reply wakes it.
  if (Runtime::caller_waits()) co_return exchange_here(mq, topic, payload, record_debug, timeout_ms);
  auto sent = send_now(mq, topic, payload, record_debug, timeout_ms);
  if (auto *e = std::get_if<SessionError>(&sent)) co_return std::move(*e);
  SentRequest &req = std::get<SentRequest>(sent);
  // A loop that reads the socket itself completes the wait on its thread,
  // with no other thread woken for the reply.
  if (LoopDeadlines *loop = Runtime::lent_deadlines()) loop->reply_wait_starts(mq);
  auto op = req.pending.async_recv_for(req.wait);
  RecvResult<bind::MqMsg> got = co_await std::move(op);
  co_return reply_or_failure(got, false, req, topic, timeout_ms);
}

std::variant<std::span<const std::uint8_t>, SessionError> reply_bytes(const bind::MqMsg &reply,
                                                                      ExchangeOptions opts) {
  auto att = reply.get_binary_attachment();
  if (!att) return SessionError(SessionError::RequestRespMsg{att.error()});
  std::span<const std::uint8_t> bytes = att.value();
  if (opts.secret_reply) {
    VN_LOG_DEBUG(kSessionTarget, "response raw data ({} bytes)", bytes.size());
  } else {
    VN_LOG_DEBUG(kSessionTarget, "response raw data ({} bytes): {}", bytes.size(),
                 byte_list(bytes.first(std::min(bytes.size(), kRawLogLimit))));
  }
  return bytes;
}

SessionError reply_error_of(const bind::MqMsg &reply, const codec::ReplyError &e) {
  std::string topic;
  if (auto dest = reply.get_destination()) topic = dest->dest;
  return SessionError(SessionError::RequestResp{std::move(topic), e.code, e.detail});
}

SessionError decode_failure_of(std::span<const std::uint8_t> bytes,
                               const codec::ReplyDecodeFailure &f, ExchangeOptions opts) {
  if (f.in_header) {
    if (opts.secret_reply) {
      VN_LOG_ERROR(kSessionTarget, "ResponseHeader decode failed: {}", f.error.text);
    } else {
      VN_LOG_ERROR(kSessionTarget, "ResponseHeader decode failed: {}. Raw msgpack: {}",
                   f.error.text, codec::render_value_outcome_capped(bytes, kRawLogLimit));
    }
  }
  return SessionError(SessionError::Decode{DecodeFailure{f.error.text, f.error.debug()}});
}

}  // namespace velvona
