// The TLS layer on the real TCP layer and context event loop, against the
// local router's TLS listeners (one per server certificate, made by
// tests/fixtures/tls/make_certs.sh). The context has no thread of its own:
// the test thread runs its loop, so every callback runs here.
#include "impl/mqClientContextInt.h"
#include "routerFixture.h"
#include "tlsTestHarness.h"

namespace {

using tlstest::cert;

// One client connection: TCP below, TLS above, and the test as the owner
// of the channel on top.
struct Connection {
  _mqClient_socket_t sock;
  _mqClient_sslLayer_t ssl;
  // A copy, because the TLS layer is initialised with its address and callers pass temporaries
  // such as baseConfig(). The copy is shallow: the char pointers inside still refer to the
  // caller's strings, which must outlive their use here.
  _mqClient_sslConfig_t config;
  _mqClient_transportOwner_t owner{};
  _mqClient_transport_t *head = nullptr;
  // The host entry refers to its text by pointer, so the string it was parsed from is kept beside
  // it for the same lifetime.
  std::string hostText;
  _mqClient_hostAddr_t host;
  bool connected = false;
  bool failed = false;
  mqClient_subCode_t subCode = MQCLIENT_SUBCODE_OK;
  std::string errorText;
  std::string received;

  // Builds the stack from the bottom up: after setTransport head is the TCP layer, after
  // addTransport it is the TLS layer, and the test talks to head from then on. The upcall is
  // registered with this as its user pointer, so a Connection must stay at one address; the
  // fixture holds it through a unique_ptr.
  Connection(mqClient_opaqueContext ctx, const _mqClient_sslConfig_t &c, const std::string &entry) : config(c) {
    owner.context_p = _mqClient_contextLookup(ctx);
    owner.contextHandle = ctx;
    owner.name_p = "tls-test";
    hostText = entry;
    _mqClient_parseHostString(hostText.c_str(), &host, false);
    _mqClient_socket_init(&sock, true);
    _mqClient_sslLayer_init(&ssl, &config);
    _mqClient_channel_setTransport(&head, &_mqClient_tcpTransportOps_g, upcall, this, &sock, "TCP",
                                   MQCLIENT_LOG_NOTICE);
    _mqClient_channel_addTransport(&head, &_mqClient_sslClientTransportOps_g, &ssl, "SSL-client");
  }

  ~Connection() {
    // Close goes through the layers, so it must run before they are freed, and the TLS state is
    // released last.
    if (head != nullptr) head->ops.close(head);
    _mqClient_channel_freeTransports(head);
    _mqClient_sslLayer_free(&ssl);
  }

  // Copies the error while still inside the callback, so that later library calls cannot replace
  // it before the test compares it.
  void fail() {
    failed = true;
    subCode = mqClient_getLastErrorInfo()->subCode;
    errorText = mqClient_getLastErrorInfo()->errorStr;
  }

  static void upcall(mqClient_opaqueContext, int, uint32_t events, void *user_p) {
    auto *c = static_cast<Connection *>(user_p);
    // An error ends the handling at once; other bits in the same mask are ignored.
    if (events & _MQCLIENT_FD_ERROR) {
      c->fail();
      return;
    }
    // The first WRITE event means the whole stack is up, TLS handshake included. READ is
    // registered here because a refusal by the router can still arrive afterwards, and it shows up
    // as a failed read.
    if ((events & _MQCLIENT_FD_WRITE) && !c->connected) {
      c->connected = true;
      c->head->ops.registerForFdEvents(&c->owner, c->head, _MQCLIENT_FD_READ);
    }
    if (events & _MQCLIENT_FD_READ) {
      char buf[4096];
      // Goes in as the buffer's capacity and comes back as the number of bytes read, which may be
      // 0.
      uint32_t len = sizeof buf;
      if (c->head->ops.read(c->head, buf, &len) != MQCLIENT_OK)
        c->fail();
      else
        c->received.append(buf, len);
    }
  }
};

class TlsRouter : public vntest::RouterSuite<mqClientLibrary, false> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tlstest::certDir().empty()) << "make_certs.sh failed";
    RouterSuite::SetUp();
    // A fatal assertion inside the base SetUp returns from that function alone, so the failure has
    // to be checked for here.
    if (HasFatalFailure()) return;
    ctx_ = makeContext(false);
    ASSERT_NE(ctx_, nullptr);
  }

  void TearDown() override {
    // The connection goes first: its owner record points into the context, and closing it needs
    // that context alive.
    conn_.reset();
    if (ctx_ != nullptr) {
      EXPECT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK) << lastErrorText();
    }
    mqClientLibrary::TearDown();
  }

  // A router listener with the given server certificate (and client CA).
  static int listener(const std::string &stem, bool requireClientCert = false) {
    // The chain file has no key of its own: "leafchain" gives leafchain.pem with leaf.key, while
    // "server" gives server.pem with server.key.
    std::string key = stem == "leafchain" ? "leaf" : stem;
    nlohmann::json args = {cert(stem + ".pem"), cert(key + ".key")};
    if (requireClientCert) args.push_back(cert("ca.pem"));
    auto port = router_->call("add_tls_listener", args);
    // 0 stands for a listener that could not be made; tests assert against it before connecting.
    return port.is_number() ? port.get<int>() : 0;
  }

  // Replaces the previous connection, so a reference from an earlier call is dead afterwards. It
  // returns once the connection is up or has failed, or after five seconds with neither flag set,
  // so callers must check the flags.
  Connection &connect(const _mqClient_sslConfig_t &config, const std::string &host, int port) {
    conn_ = std::make_unique<Connection>(ctx_, config, "tcps://" + host + ":" + std::to_string(port));
    // Open merely starts the connection: it is expected to succeed even for a refused port, where
    // the failure comes later as an event.
    EXPECT_EQ(conn_->head->ops.open(&conn_->owner, conn_->head, &conn_->host), MQCLIENT_OK) << lastErrorText();
    pump([&] { return conn_->connected || conn_->failed; });
    return *conn_;
  }

  // The condition is tested before the clock, so one that already holds returns true without
  // running the loop. False means the time ran out, which is the good outcome when waiting for a
  // failure that should not come.
  bool pump(const std::function<bool()> &done, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      mqClient_context_processEventsWait(ctx_, 1);
    }
    return true;
  }

  mqClient_opaqueContext ctx_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

struct RouterCase {
  const char *name;
  const char *serverCert;
  const char *host;
  // OK selects the success branch, where text is not used; otherwise both the subcode and the
  // exact text must match.
  mqClient_subCode_t subCode;
  const char *text;
};

std::ostream &operator<<(std::ostream &os, const RouterCase &c) { return os << c.name; }

// The first two rows share one certificate, which must therefore be valid for the host name and
// for the address.
const RouterCase kRouterCases[] = {
    {"good_by_name", "server", "localhost", MQCLIENT_SUBCODE_OK, ""},
    {"good_by_address", "server", "127.0.0.1", MQCLIENT_SUBCODE_OK, ""},
    {"expired", "expired", "localhost", MQCLIENT_SUBCODE_CERTIFICATE_DATE_INVALID,
     "Session 'tls-test': The peer certificate has the invalid date, rc='certificate has expired'"},
    {"wrong_host_name", "wronghost", "localhost", MQCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE,
     "Session 'tls-test': The peer certificate is not trusted, rc='hostname mismatch'"},
    {"self_signed", "selfsigned", "localhost", MQCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE,
     "Session 'tls-test': The peer certificate is not trusted, rc='self-signed certificate'"},
};

class TlsRouterCertificate : public TlsRouter, public ::testing::WithParamInterface<RouterCase> {};

TEST_P(TlsRouterCertificate, HandshakeOverTheTcpLayer) {
  const RouterCase &tc = GetParam();
  int port = listener(tc.serverCert);
  ASSERT_NE(port, 0);
  Connection &c = connect(tlstest::baseConfig(), tc.host, port);
  if (tc.subCode == MQCLIENT_SUBCODE_OK) {
    ASSERT_TRUE(c.connected) << c.errorText;
    EXPECT_FALSE(c.failed) << c.errorText;
    // The client can be connected before the router lists the session, so the router is polled
    // instead of asked once.
    EXPECT_TRUE(router_->waitFor([&] {
      for (auto &s : router_->call("sessions"))
        if (s.value("tls", false)) return true;
      return false;
    }));
  } else {
    EXPECT_FALSE(c.connected);
    ASSERT_TRUE(c.failed);
    EXPECT_EQ(c.subCode, tc.subCode);
    EXPECT_EQ(c.errorText, tc.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Listeners, TlsRouterCertificate, ::testing::ValuesIn(kRouterCases),
                         [](const ::testing::TestParamInfo<RouterCase> &i) { return std::string(i.param.name); });

TEST_F(TlsRouter, RouterThatRequiresAClientCertificateAcceptsOursAndRefusesNone) {
  int port = listener("server", true);
  ASSERT_NE(port, 0);
  // Declared outside the block because the config keeps raw pointers into these strings while the
  // connection uses them.
  std::string certFile = cert("client.pem"), keyFile = cert("client-enc.key");
  {
    _mqClient_sslConfig_t config = tlstest::baseConfig();
    config.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
    config.certFile_p = certFile.c_str();
    config.keyFile_p = keyFile.c_str();
    config.keyPassword_p = "client-key-pass-1";
    Connection &c = connect(config, "localhost", port);
    ASSERT_TRUE(c.connected) << c.errorText;
    // A refusal would arrive as an alert after our side of the handshake.
    pump([&] { return c.failed; }, 300);
    EXPECT_FALSE(c.failed) << c.errorText;
  }
  {
    Connection &c = connect(tlstest::baseConfig(), "localhost", port);
    // In TLS 1.3 the client finishes its handshake before the server has judged its certificate,
    // so connect() may return with connected set. The wait goes on until the refusal arrives, and
    // connected is deliberately not checked.
    pump([&] { return c.failed; });
    ASSERT_TRUE(c.failed);
    EXPECT_EQ(c.subCode, MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
    // The router's alert and its hang-up race: either is a fair reason.
    EXPECT_TRUE(c.errorText == "SSL 'SSL-client' cannot read, sslErr = 1: 'tlsv13 alert certificate required" ||
                c.errorText == "SSL 'SSL-client' cannot read, sslErr = 5: 'Peer closed connection")
        << c.errorText;
  }
}

TEST_F(TlsRouter, ConnectionRefusedBelowReachesTheTopAsAnError) {
  // The listener is gone before we connect: the TCP layer's ERROR passes
  // through the TLS layer untouched.
  Connection &c = connect(tlstest::baseConfig(), "127.0.0.1", vntest::refusedPort());
  EXPECT_TRUE(c.failed);
  EXPECT_FALSE(c.connected);
  EXPECT_EQ(c.ssl.state, _MQCLIENT_SSL_TRANSPORT_OPEN);
}

}  // namespace
