// Two of our own sessions facing each other on loopback: a listening
// session (the server side) in one context and connecting sessions in
// another, each context with its own thread, everything they report
// recorded. Every session answers each request it receives with "re:" and
// the request's payload, on the session that received it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "impl/mqClientSessionInt.h"
#include "routerFixture.h"
#include "sessionRecorder.h"
#include "substrateFixture.h"

namespace vntest {

// A loopback port held for one test: bound with SO_REUSEADDR and never
// listening, so the kernel hands it to no other socket while a listener
// of ours (which also sets SO_REUSEADDR) binds it and listens.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort &) = delete;
  ReservedPort &operator=(const ReservedPort &) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A blocking TCP connection to a loopback port, for the peers that are not
// sessions of ours.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A byte relay between a peer and a listener: forwards both ways on its
// own thread until frozen, when it stops reading and writing but keeps
// both connections open (what a peer that hangs looks like).
class Relay {
 public:
  explicit Relay(int targetPort) : target_(targetPort) {
    fd_ = listenOnLoopback(4, &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    for (int fd : {fd_, a_, b_})
      if (fd >= 0) ::close(fd);
  }
  int port() const { return port_; }
  void freeze() { frozen_ = true; }

 private:
  void run() {
    while (!stop_ && a_ < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        a_ = ::accept(fd_, nullptr, nullptr);
        b_ = connectLoopback(target_);
      }
    }
    char buf[16384];
    while (!stop_) {
      if (frozen_) {
        ::poll(nullptr, 0, 20);
        continue;
      }
      pollfd p[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;  // either end closed: so does the relay, on destruction
        if (::write(p[1 - i].fd, buf, (size_t)n) != n) return;
      }
    }
  }

  int target_;
  int fd_ = -1, a_ = -1, b_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::thread thread_;
};

}  // namespace vntest

// Records like any other recorder and answers requests.
struct Replier : SessionRecorder {
  static int onMessage(mqClient_opaqueSession session, mqClient_opaqueMsg msg, void *user) {
    SessionRecorder::onMessage(session, msg, user);
    mqClient_destination_t replyTo{};
    if (mqClient_msg_getReplyTo(msg, &replyTo, sizeof replyTo) != MQCLIENT_OK || replyTo.dest == nullptr) return 0;
    const char *corr = nullptr;
    mqClient_msg_getCorrelationId(msg, &corr);
    void *data = nullptr;
    uint32_t size = 0;
    mqClient_msg_getAttachmentPtr(msg, &data, &size);
    std::string text = "re:" + std::string(static_cast<char *>(data), size);
    mqClient_opaqueMsg reply = nullptr;
    mqClient_msg_alloc(&reply);
    mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, replyTo.dest};
    mqClient_msg_setDestination(reply, &d, sizeof d);
    if (corr != nullptr) mqClient_msg_setCorrelationId(reply, corr);
    mqClient_msg_setAsReplyMsg(reply, 1);
    mqClient_msg_setBinaryAttachment(reply, text.data(), (uint32_t)text.size());
    mqClient_session_sendMsg(session, reply);
    mqClient_msg_free(&reply);
    return 0;
  }
};

// The peer subscriptions a family's subscription callback hears of, by
// the child that serves the peer; it confirms those that ask for it, as
// the callback then owns the answer.
struct PeerSubEvents {
  std::mutex mu;
  std::vector<std::tuple<void *, int, std::string>> seen;
  static void record(void *session, int add, const char *topic, uint32_t, uint32_t, uint32_t hasTag, uint32_t tag,
                     void *user) {
    auto *e = static_cast<PeerSubEvents *>(user);
    {
      std::lock_guard<std::mutex> lock(e->mu);
      e->seen.emplace_back(session, add, topic);
    }
    _mqClient_session_t *child = _mqClient_sessionLookup(session);
    if (!hasTag || child == nullptr) return;
    char buf[512];
    uint32_t size = 0;
    _mqClient_dmf_buildResponseMsg(buf, &size, _MQCLIENT_DMF_PROTO_SMP, true, tag, 200, "OK", nullptr, 0);
    _mqClient_sendControlMsg(&child->channel, buf, size);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size();
  }
};

class ListenTest : public mqClientLibrary {
 protected:
  void SetUp() override {
    mqClientLibrary::SetUp();
    if (HasFatalFailure()) return;
    srvCtx_ = makeContext(true);
    cliCtx_ = makeContext(true);
    ASSERT_NE(srvCtx_, nullptr);
    ASSERT_NE(cliCtx_, nullptr);
  }

  void TearDown() override {
    for (auto &c : clients_)
      if (c.session != nullptr) {
        EXPECT_EQ(mqClient_session_destroy(&c.session), MQCLIENT_OK);
      }
    if (server_ != nullptr) {
      EXPECT_EQ(mqClient_session_destroy(&server_), MQCLIENT_OK);
    }
    if (cliCtx_ != nullptr) {
      EXPECT_EQ(mqClient_context_destroy(&cliCtx_), MQCLIENT_OK) << lastErrorText();
    }
    if (srvCtx_ != nullptr) {
      EXPECT_EQ(mqClient_context_destroy(&srvCtx_), MQCLIENT_OK) << lastErrorText();
    }
    mqClientLibrary::TearDown();
  }

  // The listen entry of the test's port with the scheme given.
  std::string listenHost(const std::string &scheme = "listen") {
    return scheme + ":127.0.0.1:" + std::to_string(port_.port());
  }
  std::string peerHost(const std::string &scheme = "tcp") {
    return scheme + "://127.0.0.1:" + std::to_string(port_.port());
  }

  // Both ends log in with the same user name and password: the listener
  // admits the peers that know them. The keep-alive interval is short, so
  // that a lost peer is found quickly, but not so short that a listener's
  // context thread busy with another peer's TLS handshake misses the
  // limit: at 300 ms, under the thread sanitizer on a machine loaded twice
  // over, an established peer's keep-alives went unanswered through a
  // second peer's handshake and the first session went down.
  static std::vector<std::string> common(const std::string &host, const std::vector<std::string> &extra) {
    std::vector<std::string> p = {"SESSION_HOST", host, "SESSION_USERNAME", "peer", "SESSION_PASSWORD", "secret",
                                  "SESSION_VPN_NAME", "loopback", "SESSION_CONNECT_TIMEOUT_MS", "2000",
                                  "SESSION_KEEP_ALIVE_INTERVAL_MS", "1000"};
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }

  mqClient_returnCode_t createIn(mqClient_opaqueContext ctx, const std::vector<std::string> &props,
                                 SessionRecorder *rec, mqClient_session_rxMsgCallbackFunc onMsg,
                                 mqClient_opaqueSession *out) {
    std::vector<const char *> arr;
    for (auto &p : props) arr.push_back(p.c_str());
    arr.push_back(nullptr);
    mqClient_sessionFuncInfo_t fi{};
    fi.eventInfo.callback_p = SessionRecorder::onEvent;
    fi.eventInfo.user_p = rec;
    fi.rxMsgInfo.callback_p = onMsg;
    fi.rxMsgInfo.user_p = rec;
    return mqClient_session_create(arr.data(), ctx, out, &fi, sizeof fi);
  }

  // The listening session, connected (it listens once connect returns).
  void startServer(const std::string &scheme = "listen", const std::vector<std::string> &extra = {}) {
    std::vector<std::string> p = common(listenHost(scheme), {"SESSION_CONNECT_BLOCKING", "0"});
    p.insert(p.end(), extra.begin(), extra.end());
    ASSERT_EQ(createIn(srvCtx_, p, &srv_, Replier::onMessage, &server_), MQCLIENT_OK) << lastErrorText();
    ASSERT_EQ(mqClient_session_connect(server_), MQCLIENT_IN_PROGRESS) << lastErrorText();
  }

  struct Client {
    mqClient_opaqueSession session = nullptr;
    std::unique_ptr<Replier> rec = std::make_unique<Replier>();
  };

  // A connecting session; its blocking connect returns once it is up.
  Client &addClient(const std::string &scheme = "tcp", const std::vector<std::string> &extra = {}) {
    return addClientTo(peerHost(scheme), extra);
  }
  Client &addClientTo(const std::string &host, const std::vector<std::string> &extra = {}) {
    clients_.emplace_back();
    Client &c = clients_.back();
    std::vector<std::string> p = common(host, {"SESSION_CLIENT_NAME", "client-" + std::to_string(clients_.size())});
    p.insert(p.end(), extra.begin(), extra.end());
    EXPECT_EQ(createIn(cliCtx_, p, c.rec.get(), Replier::onMessage, &c.session), MQCLIENT_OK)
        << lastErrorText();
    return c;
  }

  static mqClient_opaqueMsg makeMsg(const std::string &topic, const std::string &payload) {
    mqClient_opaqueMsg m = nullptr;
    EXPECT_EQ(mqClient_msg_alloc(&m), MQCLIENT_OK);
    mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, topic.c_str()};
    EXPECT_EQ(mqClient_msg_setDestination(m, &d, sizeof d), MQCLIENT_OK);
    EXPECT_EQ(mqClient_msg_setBinaryAttachment(m, payload.data(), (uint32_t)payload.size()), MQCLIENT_OK);
    return m;
  }

  static mqClient_returnCode_t publish(mqClient_opaqueSession s, const std::string &topic,
                                       const std::string &payload) {
    mqClient_opaqueMsg m = makeMsg(topic, payload);
    mqClient_returnCode_t rc = mqClient_session_sendMsg(s, m);
    mqClient_msg_free(&m);
    return rc;
  }

  // A request and its reply's payload ("" when none came).
  static std::string request(mqClient_opaqueSession s, const std::string &topic, const std::string &payload) {
    mqClient_opaqueMsg m = makeMsg(topic, payload);
    mqClient_opaqueMsg reply = nullptr;
    mqClient_returnCode_t rc = mqClient_session_sendRequest(s, m, &reply, 3000);
    mqClient_msg_free(&m);
    if (rc != MQCLIENT_OK) return "request failed: " + lastErrorText();
    void *data = nullptr;
    uint32_t size = 0;
    mqClient_msg_getAttachmentPtr(reply, &data, &size);
    std::string text(static_cast<char *>(data), size);
    mqClient_msg_free(&reply);
    return text;
  }

  // The server's subscription callback records into e.
  void watchPeerSubscriptions(PeerSubEvents *e) {
    _mqClient_session_t *top = _mqClient_sessionLookup(server_);
    ASSERT_NE(top, nullptr);
    _MQCLIENT_MUTEX_LOCK(&top->shared_p->mutex);
    top->subs.subEventCallback = PeerSubEvents::record;
    top->subs.subEventUser_p = e;
    _MQCLIENT_MUTEX_UNLOCK(&top->shared_p->mutex);
  }

  // The children that serve accepted connections of the server.
  int acceptedChildren() {
    _mqClient_session_t *s = _mqClient_sessionLookup(server_);
    if (s == nullptr) return -1;
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    int n = 0;
    for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p) n += k->autoDestroy ? 1 : 0;
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    return n;
  }

  // The stacks of the children that serve accepted connections, top layer
  // first, one after the other; "" without any.
  std::string childStack() {
    std::string names;
    _mqClient_session_t *s = _mqClient_sessionLookup(server_);
    if (s == nullptr) return names;
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p)
      if (k->autoDestroy)
        for (_mqClient_transport_t *t = k->channel.transport_p; t != nullptr; t = t->below)
          names += (names.empty() ? "" : ",") + std::string(t->name);
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    return names;
  }

  // Polls cond every 5 ms for up to timeoutMs.
  static bool waitFor(const std::function<bool()> &cond, int timeoutMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  vntest::ReservedPort port_;
  mqClient_opaqueContext srvCtx_ = nullptr, cliCtx_ = nullptr;
  mqClient_opaqueSession server_ = nullptr;
  Replier srv_;
  std::deque<Client> clients_;  // stable references
};
