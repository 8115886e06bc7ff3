// The TCP client layer: its socket-name control command, and names resolved
// through c-ares (SESSION_ASYNC_DNS) against a name server of the test's
// own on loopback that answers when the test lets it: a lookup it holds
// back stalls no other session of the context, a name it does not know
// fails the connect with the resolver's text, and a session that goes
// while its lookup runs leaves no resolver socket behind.
#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "impl/mqClientContextInt.h"
#include "logCapture.h"
#include "nameServer.h"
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

using vntest::NameServer;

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
    mqClient_opaqueSession s = nullptr;
    auto props = lookupProps(name, {"SESSION_CONNECT_BLOCKING", "0", "SESSION_CONNECT_TIMEOUT_MS", "20000"});
    EXPECT_EQ(createRecorded(props, rec, &s), MQCLIENT_OK) << lastErrorText();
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

// Of the two addresses of the name, the first refuses: the layer goes on
// to the second, and only that connect reaches the session.
TEST_F(TcpLayerLookup, ARefusedAddressGivesWayToTheNextOne) {
  dns_.know("two.velvona.test", {"127.0.0.3", "127.0.0.1"});
  LogCapture log(MQCLIENT_LOG_DEBUG);
  connectUp(lookupProps("two.velvona.test"));
  barrier();
  std::string port = std::to_string(router_->compressedPort());
  EXPECT_EQ(log.count("with ipAddr '127.0.0.3' family['IPv4'] ip_port['" + port + "'] attempt 1 of 2"), 1);
  EXPECT_EQ(log.count("with ipAddr '127.0.0.1' family['IPv4'] ip_port['" + port + "'] attempt 2 of 2"), 1);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR), 0);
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
