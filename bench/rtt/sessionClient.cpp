// The client side of the request/reply comparison: the library's messaging
// client through its C++ wrapper (MqClient), as the core library drives it.
// A context with its own thread, one session on the same plain listener as
// the raw baseline with compression off, and the same request (topic,
// deliver-to-one, ct=msgpack, attachment) sent with send_request, so that
// the session adds its inbox as reply-to and the reply comes back through
// the received-message callback, the pending-request map and the request's
// own reply channel.
//
// In flight N: N requests are sent, then replies are taken as they come,
// each one topping the window up again. The router answers in order, so
// waiting on the oldest request is waiting on the next reply to arrive.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "mqbind/mqclient.h"
#include "mqbind/utils.h"
#include "rtt/requestClient.h"

namespace vn_bench {

namespace {

using velvona::RecvStatus;
using velvona::bind::DestType;
using velvona::bind::MqClient;
using velvona::bind::MqMsg;
using velvona::bind::MqReturnCode;
using velvona::bind::PendingReply;
using velvona::bind::SessionProps;

// The raw baseline's request record, {"token": "bench"}, or the same with
// another token: {"token": token} in MessagePack.
std::string requestRecord(const std::string &token) {
  std::string r = "\x81\xa5token";
  const std::size_t n = token.size();
  if (n < 32) {
    r += (char)(0xa0 | n);
  } else if (n < 256) {
    r += '\xd9';
    r += (char)n;
  } else {
    r += '\xda';
    r += (char)(n >> 8);
    r += (char)(n & 0xff);
  }
  return r + token;
}
constexpr auto kReplyTimeout = std::chrono::seconds(10);

class SessionClient final : public RequestClient {
 public:
  SessionClient(int compressionLevel, const std::string &token)
      : compressionLevel_(compressionLevel), body_(requestRecord(token)) {}
  ~SessionClient() override { close(); }

  bool connect(const RouterEndpoint &router, const std::string &clientName,
               std::string &err) override {
    auto made = MqClient::create_context();
    if (!made) {
      err = "no messaging context: " + made.error().display();
      return false;
    }
    mq_.emplace(std::move(made).value());
    SessionProps p;
    p.host = "tcp://" + router.host + ":" + std::to_string(router.port);
    p.vpn_name = router.vpn;
    p.username = router.username;
    p.password = router.password;
    p.client_name = clientName;
    // The plain listener, as the raw baseline uses: no compression (or the
    // compressed listener, at the level the library's clients ask for).
    p.compression_level = velvona::bind::u32_to_cstring((std::uint32_t)compressionLevel_);
    p.connect_retries = velvona::bind::i32_to_cstring(0);
    mq_->connect_session(p);
    if (!mq_->connected()) {
      err = "session did not come up: " + velvona::bind::take_last_error().error_str;
      return false;
    }
    return buildRequest(err);
  }

  bool pump(std::uint32_t window, std::uint64_t replies, std::string &err) override {
    std::uint64_t target = replied_ + replies;
    while (replied_ < target) {
      while (inFlight_.size() < window)
        if (!sendRequest(err)) return false;
      if (!awaitOldest(err)) return false;
    }
    return true;
  }

  bool drain(std::string &err) override {
    while (!inFlight_.empty())
      if (!awaitOldest(err)) return false;
    return true;
  }

  void close() override {
    // Pending replies first: each takes its entry out of the client's map.
    inFlight_.clear();
    request_.reset();
    if (mq_) {
      if (mq_->connected()) mq_->disconnect_session();
      mq_.reset();
    }
  }

 private:
  // Built once; each send only changes the correlation id, as with the
  // raw baseline.
  bool buildRequest(std::string &err) {
    auto m = MqMsg::create();
    if (!m) {
      err = "no message: " + m.error().display();
      return false;
    }
    request_.emplace(std::move(m).value());
    request_->set_destination({DestType::Topic, kRequestTopic});
    if (request_->set_deliver_to_one(true) != MqReturnCode::Ok ||
        request_->set_binary_attachment(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t *>(body_.data()), body_.size())) !=
            MqReturnCode::Ok) {
      err = "request not built: " + velvona::bind::take_last_error().error_str;
      return false;
    }
    request_->set_user_prop("ct", "msgpack");
    return true;
  }

  bool sendRequest(std::string &err) {
    auto id = mq_->next_request_id();
    request_->set_correlation_id(id);
    auto pending = mq_->send_request(*request_);
    if (!pending) {
      err = "send_request: " + pending.error().display();
      return false;
    }
    inFlight_.push_back(std::move(pending).value());
    return true;
  }

  bool awaitOldest(std::string &err) {
    PendingReply &oldest = inFlight_.front();
    auto r = mq_->recv_reply_for(oldest, kReplyTimeout);
    if (!r) {
      err = r.status() == RecvStatus::Timeout
                ? "no reply to " + oldest.corr_id().str() + " within 10 s"
                : "reply channel of " + oldest.corr_id().str() + ": " +
                      std::string(velvona::to_string(r.status()));
      return false;
    }
    auto att = r->get_binary_attachment();
    if (!att || att->empty()) {
      err = "a reply without an attachment to " + oldest.corr_id().str();
      return false;
    }
    inFlight_.pop_front();
    replied_++;
    return true;
  }

  int compressionLevel_;
  std::string body_;
  std::optional<MqClient> mq_;
  std::optional<MqMsg> request_;
  std::deque<PendingReply> inFlight_;
  std::uint64_t replied_ = 0;
};

}  // namespace

std::unique_ptr<RequestClient> makeSessionClient(int compressionLevel, const std::string &token) {
  return std::make_unique<SessionClient>(compressionLevel, token);
}

}  // namespace vn_bench
