// The TCP client layer: its socket-name control command, and names resolved
// through c-ares (SESSION_ASYNC_DNS) against a name server of the test's
// own on loopback that answers when the test lets it: a lookup it holds
// back stalls no other session of the context, a name it does not know
// fails the connect with the resolver's text, and a session that goes
// while its lookup runs leaves no resolver socket behind.
#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "impl/mqClientContextInt.h"
#include "sessionTest.h"
#include "transport/mqClientTransport.h"

namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

// A UDP name server on 127.0.0.1. A name it knows is 127.0.0.1 (with no
// IPv6 address); a held name is answered only once released; any other
// name gets the answer code of the name's entry in `codes`, else
// "no such name".
class NameServer {
 public:
  NameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void know(const std::string &name) { with([&] { known_.insert(name); }); }
  void hold(const std::string &name) { with([&] { held_.insert(name); }); }
  void answerWith(const std::string &name, int rcode) { with([&] { codes_[name] = rcode; }); }
  void release(const std::string &name) {
    std::vector<Query> go;
    with([&] {
      held_.erase(name);
      known_.insert(name);
      for (auto it = waiting_.begin(); it != waiting_.end();)
        if (it->name == name) {
          go.push_back(*it);
          it = waiting_.erase(it);
        } else {
          ++it;
        }
    });
    for (const Query &q : go) answer(q);
  }
  int queries(const std::string &name) {
    int n = 0;
    with([&] { n = asked_[name]; });
    return n;
  }

 private:
  struct Query {
    std::string name;
    std::string bytes;  // header and question
    uint16_t type;
    sockaddr_in from;
  };

  template <class F>
  void with(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f();
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char q[512];
      Query query{};
      socklen_t len = sizeof query.from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&query.from), &len);
      if (n < 17) continue;
      size_t at = 12;
      while (at < (size_t)n && q[at] != 0) {
        if (!query.name.empty()) query.name += '.';
        query.name.append(reinterpret_cast<char *>(q) + at + 1, q[at]);
        at += 1 + q[at];
      }
      if (at + 5 > (size_t)n) continue;
      query.type = (uint16_t)(q[at + 1] << 8 | q[at + 2]);
      query.bytes.assign(reinterpret_cast<char *>(q), at + 5);
      bool held = false;
      with([&] {
        ++asked_[query.name];
        held = held_.count(query.name) != 0;
        if (held) waiting_.push_back(query);
      });
      if (!held) answer(query);
    }
  }

  void answer(const Query &q) {
    std::string r = q.bytes;
    bool known = false;
    int rcode = 3;
    with([&] {
      known = known_.count(q.name) != 0;
      if (codes_.count(q.name)) rcode = codes_[q.name];
    });
    bool withAddress = known && q.type == 1;
    r[2] = (char)(0x80 | (r[2] & 0x01));       // an answer, recursion as asked
    r[3] = (char)(0x80 | (known ? 0 : rcode));  // recursion available
    r[4] = 0, r[5] = 1;                         // the question
    r[6] = 0, r[7] = withAddress ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (withAddress) {
      const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      r.append(reinterpret_cast<const char *>(rr), sizeof rr);
    }
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr *>(&q.from), sizeof q.from);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> known_, held_;
  std::map<std::string, int> codes_;
  std::map<std::string, int> asked_;
  std::vector<Query> waiting_;
};

// UDP sockets of this machine that talk to port on 127.0.0.1: the
// resolver sockets a session opened towards the name server.
int udpSocketsTo(int port) {
  char remote[32];
  snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  int n = 0;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer;
    fields >> slot >> local >> peer;
    n += peer == remote;
  }
  return n;
}

class TcpLayerLookup : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    _mqClient_resolver_setServers(dns_.address().c_str());
  }
  void TearDown() override {
    SessionTest::TearDown();
    _mqClient_resolver_setServers(nullptr);
  }

  std::string entry(const std::string &name) { return "tcp://" + name + ":" + std::to_string(router_->compressedPort()); }

  // Names only the test's name server knows: the creation must not look
  // them up through the system's resolver.
  std::vector<std::string> lookupProps(const std::string &name, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"SESSION_ASYNC_DNS", "1", "SESSION_VALIDATE_HOST", "NONE"});
    return baseProps(entry(name), extra);
  }

  // A session of its own on ctx_, resolving through c-ares, whose connect
  // returns at once.
  mqClient_opaqueSession startLookup(const std::string &name, SessionRecorder &rec) {
    mqClient_sessionFuncInfo_t fi{};
    fi.eventInfo.callback_p = SessionRecorder::onEvent;
    fi.eventInfo.user_p = &rec;
    fi.rxMsgInfo.callback_p = SessionRecorder::onMessage;
    fi.rxMsgInfo.user_p = &rec;
    mqClient_opaqueSession s = nullptr;
    auto props = lookupProps(name, {"SESSION_CONNECT_BLOCKING", "0", "SESSION_CONNECT_TIMEOUT_MS", "20000"});
    EXPECT_EQ(createWith(props, fi, &s), MQCLIENT_OK) << lastErrorText();
    EXPECT_EQ(mqClient_session_connect(s), MQCLIENT_IN_PROGRESS) << lastErrorText();
    return s;
  }

  NameServer dns_;
};

TEST_F(TcpLayerLookup, AHeldLookupStallsNoOtherSessionOfTheContext) {
  dns_.hold("slow.velvona.test");
  SessionRecorder slowRec;
  mqClient_opaqueSession slow = startLookup("slow.velvona.test", slowRec);
  ASSERT_TRUE(eventually([&] { return dns_.queries("slow.velvona.test") > 0; }));

  // The context thread is free while the name server sits on the query.
  connectUp(baseProps(router_->compressedHost()));
  barrier();
  EXPECT_EQ(slowRec.count(MQCLIENT_SESSION_EVENT_UP_NOTICE), 0);

  dns_.release("slow.velvona.test");
  EXPECT_TRUE(slowRec.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  EXPECT_EQ(slowRec.count(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR), 0);
  mqClient_session_disconnect(slow);
  EXPECT_EQ(mqClient_session_destroy(&slow), MQCLIENT_OK);
}

TEST_F(TcpLayerLookup, AReconnectResolvesTheNameAgain) {
  dns_.know("again.velvona.test");
  auto props = lookupProps("again.velvona.test", {"SESSION_RECONNECT_RETRIES", "3", "SESSION_RECONNECT_RETRY_WAIT_MS", "50"});
  connectUp(props);
  int before = dns_.queries("again.velvona.test");
  router_->call("close_session", {clientName_});
  EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  EXPECT_GT(dns_.queries("again.velvona.test"), before);
  barrier();
}

struct FailedLookup {
  const char *name;
  int rcode;        // the name server's answer code
  int aresStatus;   // what c-ares makes of it
};

class TcpLayerFailedLookup : public TcpLayerLookup, public ::testing::WithParamInterface<FailedLookup> {};

TEST_P(TcpLayerFailedLookup, TheConnectFailsWithTheResolverText) {
  const FailedLookup &c = GetParam();
  dns_.answerWith(c.name, c.rcode);
  std::string text = std::string("ares_getaddrinfo() failed, host = '") + c.name + "', error = '" +
                     ares_strerror(c.aresStatus) + "'";
  expectConnectFails(lookupProps(c.name), MQCLIENT_SUBCODE_COMMUNICATION_ERROR, text);
  EXPECT_GT(dns_.queries(c.name), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, TcpLayerFailedLookup,
                         ::testing::Values(FailedLookup{"none.velvona.test", 3, ARES_ENOTFOUND},
                                           FailedLookup{"refused.velvona.test", 5, ARES_ECONNREFUSED}),
                         [](const ::testing::TestParamInfo<FailedLookup> &info) {
                           return std::string(info.param.rcode == 3 ? "no_such_name" : "refused");
                         });

// The session goes while the name server holds its query: the c-ares
// channel is destroyed with it (its socket closes), the late answer finds
// nobody, and the context serves the next session as before.
TEST_F(TcpLayerLookup, ASessionDestroyedDuringItsLookupLeavesNoResolverBehind) {
  dns_.hold("gone.velvona.test");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SessionRecorder rec;
    int asked = dns_.queries("gone.velvona.test");
    mqClient_opaqueSession s = startLookup("gone.velvona.test", rec);
    ASSERT_TRUE(eventually([&] { return dns_.queries("gone.velvona.test") > asked; }));
    EXPECT_GE(udpSocketsTo(dns_.port()), 1);
    if (round % 2 == 0) mqClient_session_disconnect(s);
    ASSERT_EQ(mqClient_session_destroy(&s), MQCLIENT_OK) << lastErrorText();
    EXPECT_TRUE(eventually([&] { return udpSocketsTo(dns_.port()) == 0; }));
    EXPECT_EQ(rec.count(MQCLIENT_SESSION_EVENT_UP_NOTICE), 0);
  }
  dns_.release("gone.velvona.test");
  connectUp(baseProps(router_->compressedHost()));
  barrier();
}

TEST_F(TcpLayerLookup, AContextDestroyedDuringALookupLeavesNoResolverBehind) {
  dns_.hold("late.velvona.test");
  SessionRecorder rec;
  startLookup("late.velvona.test", rec);  // the context destroys it
  ASSERT_TRUE(eventually([&] { return dns_.queries("late.velvona.test") > 0; }));
  ASSERT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK) << lastErrorText();
  EXPECT_TRUE(eventually([&] { return udpSocketsTo(dns_.port()) == 0; }));
  dns_.release("late.velvona.test");
}

// The socket-name command answers with the local address of the socket,
// and fails with the system's reason while there is none.
class TcpLayerControl : public mqClientLibrary {};

TEST_F(TcpLayerControl, SocketNameIsTheLocalAddress) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t alen = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &alen);
  std::string text = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  _mqClient_transportOwner_t owner{};
  owner.name_p = "tcp-test";
  _mqClient_socket_t sock;
  _mqClient_socket_init(&sock, true);
  _mqClient_transport_t *head = nullptr;
  ASSERT_EQ(_mqClient_channel_setTransport(&head, &_mqClient_tcpTransportOps_g, nullptr, nullptr, &sock, "TCP",
                                           MQCLIENT_LOG_NOTICE),
            MQCLIENT_OK);
  _mqClient_sockName_t name{};
  EXPECT_EQ(head->ops.control(head, _MQCLIENT_TRANSPORT_CTL_GET_SOCKNAME, &name), MQCLIENT_FAIL);
  EXPECT_EQ(name.valid, 0u);
  EXPECT_EQ(mqClient_getLastErrorInfo()->subCode, MQCLIENT_SUBCODE_OS_ERROR);
  EXPECT_EQ(std::string(mqClient_getLastErrorInfo()->errorStr).rfind("Could not get socket name for fd, error = ", 0), 0u)
      << mqClient_getLastErrorInfo()->errorStr;

  _mqClient_hostAddr_t host{};
  host.entryText_p = text.c_str();
  ASSERT_EQ(_mqClient_parseHostString(text.c_str(), &host, false), 0);
  ASSERT_EQ(head->ops.open(&owner, head, &host), MQCLIENT_OK) << mqClient_getLastErrorInfo()->errorStr;
  ASSERT_EQ(head->ops.control(head, _MQCLIENT_TRANSPORT_CTL_GET_SOCKNAME, &name), MQCLIENT_OK)
      << mqClient_getLastErrorInfo()->errorStr;
  EXPECT_EQ(name.valid, 1u);
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  ASSERT_EQ(::getsockname(sock.ref.fd, reinterpret_cast<sockaddr *>(&local), &llen), 0);
  ASSERT_EQ(name.addr.ss_family, AF_INET);
  auto *got = reinterpret_cast<const sockaddr_in *>(&name.addr);
  EXPECT_EQ(got->sin_addr.s_addr, local.sin_addr.s_addr);
  EXPECT_EQ(got->sin_port, local.sin_port);
  EXPECT_NE(got->sin_port, 0);

  head->ops.close(head);
  _mqClient_channel_freeTransports(head);
  ::close(listener);
}

}  // namespace
