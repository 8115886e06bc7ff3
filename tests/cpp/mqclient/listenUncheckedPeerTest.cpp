// Peers of a listener that try to be served without a good login: a peer
// that never logs in and one refused for its password, each sending a
// subscription and a message instead of (or right behind) its login, on
// every transport a listener runs, and a crowd of them at once; they are
// not sessions of ours but a script that writes the wire bytes itself (or
// the test, with the script's bytes).
// Then logins naming another message VPN than the listener's.
#include <gtest/gtest.h>

#include <dirent.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "impl/mqClientHandle.h"
#include "listenPeerFixture.h"

namespace {

struct Listener {
  const char *name;
  const char *scheme, *wire;  // the listener's entry, the hostile peer's transport
  std::vector<std::string> props;
  const char *good;  // a good peer's scheme, with the listener's props plus these
  std::vector<std::string> goodProps;
};

std::vector<Listener> listeners() {
  const std::vector<std::string> tls = tlstest::listenerCertProps(), trust = tlstest::peerTrustProps();
  const std::vector<std::string> zip = {"SESSION_COMPRESSION_LEVEL", "5"};
  return {
      {"tcp", "listen", "tcp", {}, "tcp", {}},
      {"compressed", "listen", "zip", zip, "tcp", zip},
      {"tls", "listens", "tls", tls, "tcps", trust},
      {"websocket", "wslisten", "ws", {}, "ws", {}},
      {"secure_websocket", "wsslisten", "wss", tls, "wss", trust},
  };
}

// What a hostile peer hears, and the one line the listener logs of it.
struct Attempt {
  const char *scenario;
  const char *answers;
  const char *logged;
};

const Attempt kAttempts[] = {
    {"nologin", R"([[15, 400, "Message Not Expected"]])",
     "received protocol 15 message before the peer's login, closing the connection"},
    {"refused", R"([[12, 401, "Unauthorized"]])",
     "Login of peer 'hostile-refused' refused: user name or password do not match"},
};

int openFds() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The peer's time from its last answer to the end of the connection, or
// -1 when it did not see the end.
double closeMs(const std::string &out) {
  size_t at = out.find("\"close_ms\": ");
  if (at == std::string::npos) return -1;
  const char *v = out.c_str() + at + 12;
  return strncmp(v, "null", 4) == 0 ? -1 : strtod(v, nullptr);
}

class UncheckedPeerTest : public ListenPeerTest {
 protected:
  // A connect timer far longer than any wait here: the connection must end
  // for what the peer sent, not because the timer ran out.
  void startListener(const std::string &scheme, std::vector<std::string> props) {
    props.insert(props.end(), {"SESSION_CONNECT_TIMEOUT_MS", "30000"});
    startServer(scheme, props);
    watchPeerSubscriptions(&subs_);
  }

  // Nothing of the hostile peers reached the application.
  void expectNothingDelivered() {
    {
      std::lock_guard<std::mutex> lock(srv_.mu);
      EXPECT_TRUE(srv_.messages.empty()) << srv_.messages.size() << " messages, first on " << srv_.messages[0].topic;
    }
    EXPECT_EQ(subs_.size(), 0u);
    EXPECT_TRUE(srv_.eventCodes().empty());
  }

  std::string hostile(const std::string &args) { return vntest::run(vntest::peerScript("unchecked_peer.py", args)); }

  PeerSubEvents subs_;
};

class UncheckedPeerTransportTest : public UncheckedPeerTest, public ::testing::WithParamInterface<Listener> {};

TEST_P(UncheckedPeerTransportTest, HearsOnlyItsRefusalAndIsClosedAtOnce) {
  const Listener &l = GetParam();
  startListener(l.scheme, l.props);
  for (const Attempt &a : kAttempts) {
    SCOPED_TRACE(a.scenario);
    std::string out = hostile(std::string(l.wire) + " " + std::to_string(port_.port()) + " " + a.scenario);
    EXPECT_NE(out.find("{\"answers\": " + std::string(a.answers) + ", \"closed\": true"), std::string::npos) << out;
    // Closed with the answer: well within a second, where a listener that
    // left it to the connect timer took thirty.
    double ms = closeMs(out);
    EXPECT_GE(ms, 0) << out;
    EXPECT_LT(ms, 1000) << out;
    ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
    EXPECT_EQ(logLines(a.logged), 1) << a.logged;
  }
  expectNothingDelivered();
  std::vector<std::string> good = l.props;
  good.insert(good.end(), l.goodProps.begin(), l.goodProps.end());
  expectGoodPeerServed(l.good, good);
}

INSTANTIATE_TEST_SUITE_P(Listeners, UncheckedPeerTransportTest, ::testing::ValuesIn(listeners()),
                         [](const ::testing::TestParamInfo<Listener> &i) { return std::string(i.param.name); });

// What a scenario of the hostile script sends on a plain connection.
std::string scenarioBytes(const std::string &scenario) {
  std::string hex = vntest::run(vntest::peerScript("unchecked_peer.py", "bytes " + scenario));
  std::string out;
  for (size_t i = 0; i + 1 < hex.size() && isxdigit((unsigned char)hex[i]); i += 2)
    out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Five hundred such peers, all connected at once (half never log in, half
// are refused) before any sends: each hears its refusal alone and is
// ended; once they are gone the listener holds no more children, handles
// or descriptors than before them. The test plays them itself, with the
// script's bytes: the listener's backlog is short, so they connect a few
// at a time, each batch accepted before the next.
TEST_F(UncheckedPeerTest, CrowdLeavesNothingBehind) {
  constexpr int kPeers = 500, kBatch = 8;
  const std::string bytes[2] = {scenarioBytes("nologin"), scenarioBytes("refused")};
  const char *const refusal[2] = {"Message Not Expected", "Unauthorized"};
  ASSERT_GT(bytes[0].size(), 0u);
  ASSERT_GT(bytes[1].size(), bytes[0].size());
  startListener("listen", {});
  const int fds = openFds();
  const uint32_t handles = _mqClient_handleTable_g.inUse.load();
  std::vector<pollfd> peers;
  for (int i = 0; i < kPeers; ++i) {
    int fd = vntest::connectLoopback(port_.port());
    ASSERT_GE(fd, 0);
    peers.push_back({fd, POLLIN, 0});
    if (peers.size() % kBatch == 0 || i == kPeers - 1) {
      ASSERT_TRUE(waitFor([&] { return acceptedChildren() == (int)peers.size(); }, 30000)) << acceptedChildren();
    }
  }
  for (int i = 0; i < kPeers; ++i)
    ASSERT_EQ(::write(peers[i].fd, bytes[i % 2].data(), bytes[i % 2].size()), (ssize_t)bytes[i % 2].size());
  std::vector<std::string> heard(kPeers);
  int open = kPeers;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    if (::poll(peers.data(), peers.size(), 100) <= 0) continue;
    for (int i = 0; i < kPeers; ++i) {
      if (peers[i].fd < 0 || !(peers[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[512];
      ssize_t n = ::read(peers[i].fd, buf, sizeof buf);
      if (n > 0) {
        heard[i].append(buf, (size_t)n);
        continue;
      }
      ::close(peers[i].fd);
      peers[i].fd = -1;
      --open;
    }
  }
  for (pollfd &p : peers)
    if (p.fd >= 0) ::close(p.fd);
  EXPECT_EQ(open, 0) << "peers the listener did not end";
  int refused[2] = {0, 0};
  for (int i = 0; i < kPeers; ++i) {
    // One short answer, the refusal: never an "OK".
    bool one = heard[i].size() < 64 && heard[i].find(refusal[i % 2]) != std::string::npos &&
               heard[i].find("OK") == std::string::npos;
    refused[i % 2] += one;
  }
  EXPECT_EQ(refused[0], kPeers / 2);
  EXPECT_EQ(refused[1], kPeers / 2);
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 0; }, 30000)) << acceptedChildren();
  EXPECT_TRUE(waitFor([&] { return openFds() <= fds; })) << openFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(waitFor([&] { return _mqClient_handleTable_g.inUse.load() <= handles; }))
      << _mqClient_handleTable_g.inUse.load() << " handles, " << handles << " before";
  expectNothingDelivered();
}

// TLS peers that connect and never begin the handshake: every connection
// the listener accepted holds its TLS object on one context, the one the
// listener built when it began to listen, where each used to cost a
// context of its own (a megabyte and tens of milliseconds of the context
// thread) before the peer had said a word. A peer that then logs in is
// served on it, and the context goes with the listener.
TEST_F(UncheckedPeerTest, TlsPeersThatNeverLogInShareTheListenersContext) {
  constexpr int kPeers = 24;
  startListener("listens", tlstest::listenerCertProps());
  _mqClient_session_t *listener = _mqClient_sessionLookup(server_);
  ASSERT_NE(listener, nullptr);
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) {
    int fd = vntest::connectLoopback(port_.port());
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
  }
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == kPeers; }, 30000)) << acceptedChildren();
  std::vector<SSL_CTX *> contexts;
  SSL_CTX *listening = nullptr;  // the one the listening member of the family holds
  _MQCLIENT_MUTEX_LOCK(&listener->shared_p->mutex);
  for (_mqClient_session_t *k = listener; k != nullptr; k = k == listener ? k->firstChild_p : k->nextChild_p) {
    if (!k->autoDestroy) {
      if (k->channel.state == _MQCLIENT_CHANNEL_STATE_LISTENING) listening = k->channel.ssl.serverCtx_p;
      continue;
    }
    _MQCLIENT_MUTEX_LOCK(&k->channel.ssl.mutex);
    contexts.push_back(k->channel.ssl.ssl_p != nullptr ? SSL_get_SSL_CTX(k->channel.ssl.ssl_p) : nullptr);
    _MQCLIENT_MUTEX_UNLOCK(&k->channel.ssl.mutex);
  }
  _MQCLIENT_MUTEX_UNLOCK(&listener->shared_p->mutex);
  ASSERT_EQ(contexts.size(), (size_t)kPeers);
  EXPECT_NE(contexts[0], nullptr);
  for (SSL_CTX *c : contexts) EXPECT_EQ(c, contexts[0]);
  EXPECT_EQ(listening, contexts[0]);
  for (int fd : peers) ::close(fd);
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 0; }, 30000)) << acceptedChildren();
  expectNothingDelivered();
  std::vector<std::string> good = tlstest::listenerCertProps();
  for (auto &p : tlstest::peerTrustProps()) good.push_back(p);
  expectGoodPeerServed("tcps", good);
}

// ---- the peer's message VPN ----

struct VpnCase {
  const char *name;
  const char *listener, *peer;  // their SESSION_VPN_NAME
  bool admitted;
};

class PeerVpnTest : public UncheckedPeerTest, public ::testing::WithParamInterface<VpnCase> {};

// A listener that names a VPN admits the logins to that one only, as it
// admits only its own password; one that names none takes the peer's.
TEST_P(PeerVpnTest, ListenerAdmitsItsOwnVpnOnly) {
  const VpnCase &v = GetParam();
  startListener("listen", {"SESSION_VPN_NAME", v.listener});
  Client &c = addClient("tcp", {"SESSION_VPN_NAME", v.peer});
  if (v.admitted) {
    ASSERT_EQ(mqClient_session_connect(c.session), MQCLIENT_OK) << lastErrorText();
    EXPECT_EQ(request(c.session, "svc", "vpn"), "re:vpn");
    EXPECT_EQ(logLines("refused"), 0);
    return;
  }
  EXPECT_NE(mqClient_session_connect(c.session), MQCLIENT_OK);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_LOGIN_FAILURE) << lastErrorText();
  EXPECT_EQ(lastErrorText(), "Unauthorized");
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
  EXPECT_EQ(logLines("Login of peer 'client-1' refused: message VPN '" + std::string(v.peer) +
                     "' is not the listener's for session '"),
            1);
  expectNothingDelivered();
}

const VpnCase kVpnCases[] = {
    {"another_vpn", "loopback", "elsewhere", false},
    {"no_vpn", "loopback", "", false},
    {"same_vpn", "loopback", "loopback", true},
    {"listener_without_vpn", "", "elsewhere", true},
};

INSTANTIATE_TEST_SUITE_P(Vpns, PeerVpnTest, ::testing::ValuesIn(kVpnCases),
                         [](const ::testing::TestParamInfo<VpnCase> &i) { return std::string(i.param.name); });

}  // namespace
