// The TLS layer in a stack: client certificates and pre-shared keys, the
// write and read paths with their want-read/want-write bookkeeping, peer
// close, control commands and the downgrade to plain text.
#include <algorithm>

#include "tlsTestHarness.h"

namespace {

using tlstest::baseConfig;
using tlstest::cert;

class TlsLayer : public mqClientLibrary {
 protected:
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so the tests below can rely on
  // the certificate files.
  void SetUp() override {
    mqClientLibrary::SetUp();
    ASSERT_FALSE(tlstest::certDir().empty()) << "make_certs.sh failed";
  }
};

// For a refused row subCode and textPrefix describe the last error at the client. Only the start
// of the text is compared, because what follows can hold a file path or further OpenSSL wording.
struct ClientCertCase {
  const char *name;
  const char *certFile;
  const char *keyFile;
  const char *password;
  bool accepted;  // by the peer, which requires a certificate from the test CA
  mqClient_subCode_t subCode;
  const char *textPrefix;
};

std::ostream &operator<<(std::ostream &os, const ClientCertCase &c) { return os << c.name; }

// The refused rows fail at different places: a wrong password or missing file gives a loading
// error at the client, while the certificate of the unknown CA loads well and is turned down by
// the peer, which shows as an alert on the read.
const ClientCertCase kClientCerts[] = {
    {"plain_key", "client.pem", "client.key", nullptr, true, MQCLIENT_SUBCODE_OK, ""},
    {"key_with_password", "client.pem", "client-enc.key", "client-key-pass-1", true, MQCLIENT_SUBCODE_OK, ""},
    {"key_with_wrong_password", "client.pem", "client-enc.key", "not-the-password", false,
     MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, "Failed to add the private key from file '"},
    {"missing_certificate_file", "absent.pem", "client.key", nullptr, false,
     MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, "can't open file '"},
    {"certificate_of_an_untrusted_ca", "otherclient.pem", "otherclient.key", nullptr, false,
     MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "SSL 'SSL-client' cannot read, sslErr = 1: 'tlsv1 alert unknown ca"},
};

class TlsClientCertificate : public TlsLayer, public ::testing::WithParamInterface<ClientCertCase> {};

TEST_P(TlsClientCertificate, IsPresentedAndJudgedByThePeer) {
  const ClientCertCase &tc = GetParam();
  // The configuration keeps pointers into these strings. They are declared before the stack, so
  // they are destroyed after it.
  std::string certPath = cert(tc.certFile), keyPath = cert(tc.keyFile);
  _mqClient_sslConfig_t config = baseConfig();
  config.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
  config.certFile_p = certPath.c_str();
  config.keyFile_p = keyPath.c_str();
  config.keyPassword_p = tc.password;
  tlstest::Stack stack(config);
  tlstest::PeerOptions opt;
  opt.requireClientCert = true;
  stack.startPeer(opt);
  mqClient_resetLastErrorInfo();
  bool connected = stack.connect();
  std::string got;
  // Starts as a failure, so a row that never connects counts as refused without a read.
  int readRc = MQCLIENT_FAIL;
  if (connected) {
    // With TLS 1.3 the peer judges the certificate after the client's side
    // of the handshake is done: a refusal shows on the first read.
    std::string msg = "ping";
    ASSERT_TRUE(stack.writeAll({{msg.data(), msg.size()}}));
    readRc = stack.readSome(&got, msg.size());
  }
  if (tc.accepted) {
    ASSERT_EQ(readRc, MQCLIENT_OK) << lastErrorText();
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(stack.peer().clientSubject(), "velvona-client");
  } else {
    EXPECT_NE(readRc, MQCLIENT_OK);
    EXPECT_EQ(lastSubCode(), tc.subCode) << lastErrorText();
    EXPECT_EQ(lastErrorText().rfind(tc.textPrefix, 0), 0u) << lastErrorText();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, TlsClientCertificate, ::testing::ValuesIn(kClientCerts),
                         [](const ::testing::TestParamInfo<ClientCertCase> &i) { return std::string(i.param.name); });

// Copies DER credentials into a session-owned record, connects with them, and checks by the
// subject the peer saw that they were the ones presented.
TEST_F(TlsLayer, InMemoryClientCredentialsArePresented) {
  std::vector<unsigned char> certDer = tlstest::readFile(cert("client.der"));
  std::vector<unsigned char> keyDer = tlstest::readFile(cert("client-key.der"));
  _mqClient_ssl_clientCredentials_t given = {EVP_PKEY_RSA, {certDer.data(), certDer.size()}, {keyDer.data(), keyDer.size()}};
  _mqClient_ssl_memCredentials_t mem;
  // The null and zero arguments stand for the parts not given here, so only the client certificate
  // and key are copied.
  ASSERT_EQ(_mqClient_ssl_memCredentials_copy(&mem, nullptr, 0, &given, nullptr, 0), 0);
  // The copy is the session's own: the caller's buffers may go.
  EXPECT_NE(mem.client.key.bytes_p, keyDer.data());
  _mqClient_sslConfig_t config = baseConfig();
  config.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
  config.mem_p = &mem;
  {
    // The inner block ends the stack's life before mem is freed, since its configuration points to
    // mem.
    tlstest::Stack stack(config);
    tlstest::PeerOptions opt;
    opt.requireClientCert = true;
    stack.startPeer(opt);
    ASSERT_TRUE(stack.connect()) << lastErrorText();
    std::string msg = "mem", got;
    ASSERT_TRUE(stack.writeAll({{msg.data(), msg.size()}}));
    ASSERT_EQ(stack.readSome(&got, msg.size()), MQCLIENT_OK) << lastErrorText();
    EXPECT_EQ(stack.peer().clientSubject(), "velvona-client");
  }
  // Freeing also resets the record: the key pointer becomes null and the key type 0, so no stale
  // pointer is left behind.
  _mqClient_ssl_memCredentials_free(&mem);
  EXPECT_EQ(mem.client.key.bytes_p, nullptr);
  EXPECT_EQ(mem.client.keyType, 0);
}

// The copy accepts the bytes without judging them and returns 0; it is open() that tries to load
// the key and fails.
TEST_F(TlsLayer, BrokenInMemoryKeyFailsTheOpen) {
  std::vector<unsigned char> certDer = tlstest::readFile(cert("client.der"));
  unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  _mqClient_ssl_clientCredentials_t given = {EVP_PKEY_RSA, {certDer.data(), certDer.size()}, {junk, sizeof junk}};
  _mqClient_ssl_memCredentials_t mem;
  ASSERT_EQ(_mqClient_ssl_memCredentials_copy(&mem, nullptr, 0, &given, nullptr, 0), 0);
  _mqClient_sslConfig_t config = baseConfig();
  config.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
  config.mem_p = &mem;
  {
    tlstest::Stack stack(config);
    stack.startPeer({});
    EXPECT_EQ(stack.open(), MQCLIENT_FAIL);
    EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY);
    EXPECT_EQ(lastErrorText().rfind("Session 'tls-test' failed to load private key: ", 0), 0u) << lastErrorText();
  }
  _mqClient_ssl_memCredentials_free(&mem);
}

// The identity is built as "psk:", the user name, a question mark and the VPN name, so "trader"
// and "velvona" give "psk:trader?velvona". Both the connection and the identity recorded by the
// peer are checked.
TEST_F(TlsLayer, PreSharedKeyIdentityIsUserQuestionMarkVpn) {
  _mqClient_sslConfig_t config = baseConfig();
  config.authScheme = _MQCLIENT_SSL_AUTH_TLS_PSK;
  config.username_p = "trader";
  config.vpnName_p = "velvona";
  config.psk_p = "c2QkfdB7CUhkaD9lRiJ0WKT0VC==";  // "secret-key-12345678"
  tlstest::Stack stack(config);
  tlstest::PeerOptions opt;
  opt.certFile.clear();
  opt.pskIdentity = "psk:trader?velvona";
  std::string key = "secret-key-12345678";
  // The peer gets the 19 raw key bytes while the client is configured with their 28-character
  // base64 form, so the handshake succeeds only if the client decodes it.
  opt.pskKey.assign(key.begin(), key.end());
  stack.startPeer(opt);
  ASSERT_TRUE(stack.connect()) << lastErrorText();
  std::string msg = "psk", got;
  ASSERT_TRUE(stack.writeAll({{msg.data(), msg.size()}}));
  ASSERT_EQ(stack.readSome(&got, msg.size()), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(got, "psk");
  EXPECT_EQ(stack.peer().pskIdentitySeen(), "psk:trader?velvona");
}

// A write that comes too early is not an error: it returns OK and reports all bytes as left over,
// so the caller has to keep them and try again.
TEST_F(TlsLayer, WriteBeforeTheHandshakeTakesNothing) {
  tlstest::Stack stack(baseConfig());
  stack.startPeer({});
  ASSERT_EQ(stack.open(), MQCLIENT_OK);
  char data[] = "early";
  struct iovec v = {data, 5};
  // Set to the full length beforehand; the value after the call tells how many bytes were not
  // taken, here still 5.
  uint32_t left = 5;
  EXPECT_EQ(stack.top()->ops.writeVector(stack.top(), &v, 1, &left), MQCLIENT_OK);
  EXPECT_EQ(left, 5u);
  EXPECT_EQ(stack.layer().state, _MQCLIENT_SSL_TRANSPORT_OPEN);
}

TEST_F(TlsLayer, ManyVectorsAndLargeMessagesSurviveTheRoundTrip) {
  tlstest::Stack stack(baseConfig());
  stack.startPeer({});
  ASSERT_TRUE(stack.connect()) << lastErrorText();
  // Header, parameters and payload in separate vectors, one payload far
  // bigger than a record and than both socket buffers, so the echo backs up
  // while we still write.
  std::string header = "HDR:", params(37, 'p'), payload(4000000, '\0');
  // The running alphabet makes a shifted or swapped piece visible, which a payload of one repeated
  // letter would hide.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = (char)('a' + i % 26);
  std::string tail = ":END";
  ASSERT_TRUE(stack.writeAll({{header.data(), header.size()},
                              {params.data(), params.size()},
                              {payload.data(), payload.size()},
                              {tail.data(), tail.size()}}));
  std::string want = header + params + payload + tail, got;
  // The peer echoes while we still write; read what has come so far too.
  ASSERT_EQ(stack.readSome(&got, want.size()), MQCLIENT_OK) << lastErrorText();
  // The length, 4 + 37 + 4000000 + 4 = 4000045 bytes, is checked first, so a short echo is told
  // apart from a damaged one.
  ASSERT_EQ(got.size(), want.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of four megabytes.
  EXPECT_TRUE(got == want);
  EXPECT_GT(stack.layer().records.load(), 0u);
}

// Plain text held inside OpenSSL raises no event on the socket, so a caller that stops reading
// early could wait forever. The layer must ask for a resume even when the read has no room for
// data.
TEST_F(TlsLayer, ZeroLengthReadStillAsksToResumeWhenPlainTextIsBuffered) {
  tlstest::Stack stack(baseConfig());
  stack.startPeer({});
  ASSERT_TRUE(stack.connect()) << lastErrorText();
  std::string msg(1000, 'x');
  ASSERT_TRUE(stack.writeAll({{msg.data(), msg.size()}}));
  // Read one byte so that OpenSSL holds the rest of the record.
  char one;
  uint32_t len = 0;
  // A read event need not bring plain text: the read may return OK with length 0. The loop
  // therefore tries again until one byte has come or 100 rounds are over.
  for (int i = 0; i < 100 && len == 0; ++i) {
    int seen = stack.upper().readEvents;
    stack.pump([&] { return stack.upper().readEvents > seen; }, 100);
    // The length goes in as the room in the buffer and comes back as the bytes delivered, so it
    // must be set again before each read.
    len = 1;
    ASSERT_EQ(stack.top()->ops.read(stack.top(), &one, &len), MQCLIENT_OK);
  }
  ASSERT_EQ(len, 1u);
  // Cleared so that the flag checked below can only come from the zero-length read.
  stack.pipe().resume = false;
  len = 0;
  EXPECT_EQ(stack.top()->ops.read(stack.top(), &one, &len), MQCLIENT_OK);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(stack.pipe().resume);
}

// sslErr 6 is OpenSSL's code for a stream ended by close-notify. The layer treats it as a failure
// and moves to the failed state for good.
TEST_F(TlsLayer, PeerCloseFailsTheReadAndLaterEventsAreIgnored) {
  tlstest::Stack stack(baseConfig());
  tlstest::PeerOptions opt;
  opt.mode = tlstest::PeerMode::CloseNotify;
  stack.startPeer(opt);
  ASSERT_TRUE(stack.connect()) << lastErrorText();
  std::string got;
  EXPECT_EQ(stack.readSome(&got, 1), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_EQ(lastErrorText(), "SSL 'SSL-client' cannot read, sslErr = 6: 'OpenSSL Error");
  EXPECT_EQ(stack.layer().state, _MQCLIENT_SSL_FAILED);
  // Starts at 10 to show that a read on a failed layer sets the length to 0 and does not leave the
  // old value for the caller to trust.
  uint32_t len = 10;
  char buf[10];
  EXPECT_EQ(stack.top()->ops.read(stack.top(), buf, &len), MQCLIENT_FAIL);
  EXPECT_EQ(len, 0u);
}

// The error text tells which layer refused. The first command stops at the TLS layer; the second,
// with a different leading part, is passed down and refused by the socket layer.
TEST_F(TlsLayer, UnknownTlsControlCommandIsRefusedOthersGoBelow) {
  tlstest::Stack stack(baseConfig());
  stack.startPeer({});
  ASSERT_TRUE(stack.connect()) << lastErrorText();
  EXPECT_EQ(stack.top()->ops.control(stack.top(), 0x53534C0000000002ull, nullptr), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_EQ(lastErrorText(), "SSL: Invalid Transport Control Commmand, 53534c0000000002");
  EXPECT_EQ(stack.top()->ops.control(stack.top(), 0x434F4D0000000007ull, nullptr), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "socket 'PIPE': Invalid Transport Control Commmand, 434f4d0000000007");
}

// The base configuration does not set downgradeTo, and the tests that do downgrade set it to 0
// first. A refusal must leave the layer in place and the session usable, which the echo proves.
TEST_F(TlsLayer, DowngradeIsRefusedUnlessTheCallerConfiguredIt) {
  tlstest::Stack stack(baseConfig());
  stack.startPeer({});
  ASSERT_TRUE(stack.connect()) << lastErrorText();
  EXPECT_EQ(stack.top()->ops.control(stack.top(), _MQCLIENT_TRANSPORT_CTL_SSL_DOWNGRADE, nullptr), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "SSL: downgrade to plain text refused in SSL state SSL_ESTABLISHED for session 'tls-test'");
  EXPECT_STREQ(stack.top()->name, "SSL-client");
  // Still encrypted and working.
  std::string msg = "still tls", got;
  ASSERT_TRUE(stack.writeAll({{msg.data(), msg.size()}}));
  ASSERT_EQ(stack.readSome(&got, msg.size()), MQCLIENT_OK);
  EXPECT_EQ(got, msg);
}

TEST_F(TlsLayer, DowngradeRemovesTheLayerAndTheSocketCarriesPlainText) {
  _mqClient_sslConfig_t config = baseConfig();
  config.downgradeTo = 0;
  tlstest::Stack stack(config);
  tlstest::PeerOptions opt;
  opt.mode = tlstest::PeerMode::DowngradeThenEcho;
  stack.startPeer(opt);
  ASSERT_TRUE(stack.connect()) << lastErrorText();
  // The command only starts the downgrade; the layer leaves while the events are pumped below,
  // after the exchange with the peer.
  ASSERT_EQ(stack.top()->ops.control(stack.top(), _MQCLIENT_TRANSPORT_CTL_SSL_DOWNGRADE, nullptr), MQCLIENT_OK);
  // The socket layer is the bottom one and has nothing below it, so a null link under the top
  // layer means that TLS is gone.
  ASSERT_TRUE(stack.pump([&] { return stack.top()->below == nullptr; })) << "layer not dropped";
  EXPECT_STREQ(stack.top()->name, "PIPE");
  EXPECT_EQ(stack.layer().state, _MQCLIENT_SSL_CLOSED);
  // The layer object can still be read here, but its OpenSSL session has been released and the
  // pointer cleared.
  EXPECT_EQ(stack.layer().ssl_p, nullptr);
  std::string msg = "now in plain text", got;
  ASSERT_TRUE(stack.writeAll({{msg.data(), msg.size()}}));
  ASSERT_EQ(stack.readSome(&got, msg.size()), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(got, msg);
}

TEST_F(TlsLayer, CloseSendsCloseNotifyAndClosesTheLayerBelow) {
  tlstest::Stack stack(baseConfig());
  stack.startPeer({});
  ASSERT_TRUE(stack.connect()) << lastErrorText();
  EXPECT_EQ(stack.closeStack(), MQCLIENT_OK);
  EXPECT_TRUE(stack.pipe().closed);
  EXPECT_EQ(stack.layer().state, _MQCLIENT_SSL_CLOSED);
  // The peer saw a clean end of the TLS stream and finished.
  for (int i = 0; i < 200 && !stack.peer().finished(); ++i) usleep(10000);
  // The peer finishes on its own schedule, so the wait above gives it up to 200 rounds of 10 ms,
  // about two seconds.
  EXPECT_TRUE(stack.peer().finished());
}

TEST_F(TlsLayer, UnregisterKeepsTheDirectionTheOtherSideStillNeeds) {
  tlstest::Stack stack(baseConfig());
  stack.startPeer({});
  ASSERT_TRUE(stack.connect()) << lastErrorText();
  // Set by hand to stand for a TLS write that cannot go on until data arrives. Dropping read
  // interest now must not reach the socket layer, or that write would never be resumed.
  stack.layer().writeWantRead = 1;
  stack.top()->ops.unregisterForFdEvents(nullptr, stack.top(), _MQCLIENT_FD_READ);
  EXPECT_TRUE(stack.pipe().registered & _MQCLIENT_FD_READ);
  // With no write depending on input, the same call must now take read interest off the socket
  // layer.
  stack.layer().writeWantRead = 0;
  stack.top()->ops.unregisterForFdEvents(nullptr, stack.top(), _MQCLIENT_FD_READ);
  EXPECT_FALSE(stack.pipe().registered & _MQCLIENT_FD_READ);
}

// Joins a client stack and a server stack by a socket pair and drives both from this thread, so no
// separate peer is involved.
TEST_F(TlsLayer, ServerFormAcceptsTheClientFormAndChecksItsCertificate) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string serverCert = cert("server.pem"), serverKey = cert("server.key");
  std::string clientCert = cert("client.pem"), clientKey = cert("client.key");
  _mqClient_sslConfig_t serverConfig = baseConfig();
  serverConfig.certFile_p = serverCert.c_str();
  serverConfig.keyFile_p = serverKey.c_str();
  _mqClient_sslConfig_t clientConfig = baseConfig();
  clientConfig.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
  clientConfig.certFile_p = clientCert.c_str();
  clientConfig.keyFile_p = clientKey.c_str();
  tlstest::Stack client(clientConfig, "localhost", sv[0]);
  tlstest::Stack server(serverConfig, "localhost", sv[1], true);
  ASSERT_EQ(server.open(), MQCLIENT_OK) << lastErrorText();
  ASSERT_NE(SSL_get_certificate(server.layer().ssl_p), nullptr);
  ASSERT_EQ(client.open(), MQCLIENT_OK) << lastErrorText();
  auto both = [&] { return client.upper().connected && server.upper().connected; };
  // Each side needs the other's messages to go on, so the two are pumped in short turns. The loop
  // ends when both are connected, when either fails, or after 250 rounds.
  for (int i = 0; i < 250 && !both() && !client.upper().failed && !server.upper().failed; ++i) {
    client.pump(both, 10);
    server.pump(both, 10);
  }
  ASSERT_TRUE(both()) << lastErrorText();
  EXPECT_FALSE(server.layer().isClient);
  // The server asked for the client's certificate and verified it.
  X509 *peer = SSL_get1_peer_certificate(server.layer().ssl_p);
  // Needed before the verify result is read: OpenSSL also reports X509_V_OK when the peer sent no
  // certificate at all.
  ASSERT_NE(peer, nullptr);
  // The get1 call returned a counted reference, which the caller has to release.
  X509_free(peer);
  EXPECT_EQ(SSL_get_verify_result(server.layer().ssl_p), X509_V_OK);
  server.top()->ops.registerForFdEvents(nullptr, server.top(), _MQCLIENT_FD_READ);
  std::string msg = "client to server";
  ASSERT_TRUE(client.writeAll({{msg.data(), msg.size()}}));
  std::string got;
  for (int i = 0; i < 100 && got.size() < msg.size(); ++i) {
    // The predicate is never true, so the pump runs for its full time; the read after it may still
    // find nothing and return OK with length 0.
    server.pump([] { return false; }, 10);
    char buf[64];
    uint32_t len = sizeof buf;
    ASSERT_EQ(server.top()->ops.read(server.top(), buf, &len), MQCLIENT_OK) << lastErrorText();
    got.append(buf, len);
  }
  EXPECT_EQ(got, msg);
}

// Sits between the client and the peer and hangs up on both once it has
// passed `cut` bytes from the peer to the client.
class CuttingRelay {
 public:
  CuttingRelay(int clientSide, int peerSide, size_t cut) : c_(clientSide), p_(peerSide), cut_(cut) {
    // Started in the body, when the other members are already initialised, because run() uses them
    // at once.
    thread_ = std::thread([this] { run(); });
  }
  // The relay owns both descriptors. The thread is joined before they are closed, so run() cannot
  // touch a descriptor number that has been closed or reused; the poll timeout of 20 ms lets an
  // idle thread notice the stop flag.
  ~CuttingRelay() {
    stop_ = true;
    thread_.join();
    close(c_);
    close(p_);
  }

 private:
  void run() {
    size_t passed = 0;
    char buf[4096];
    while (!stop_) {
      struct pollfd fds[2] = {{c_, POLLIN, 0}, {p_, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      // A hang-up is read as well, so the end of the stream shows as a read of 0 bytes and ends
      // the relay.
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(c_, buf, sizeof buf);
        if (n <= 0 || write(p_, buf, (size_t)n) != n) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        // Reads no more than what is left before the cut. With cut_ at 31 the first read takes at
        // most 31 bytes; with 0 it asks for none, gets 0 and hangs up without passing anything.
        // The subtraction cannot wrap, as the loop ends once passed reaches cut_.
        ssize_t n = read(p_, buf, std::min(sizeof buf, cut_ - passed));
        if (n <= 0 || write(c_, buf, (size_t)n) != n) break;
        passed += (size_t)n;
        if (passed >= cut_) break;
      }
    }
    // Shutting down ends the stream for both neighbours at once but keeps the descriptors valid
    // until the destructor closes them.
    shutdown(c_, SHUT_RDWR);
    shutdown(p_, SHUT_RDWR);
  }

  int c_, p_;
  size_t cut_;
  // Written by the destructor's thread and read by the relay's thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Repeats one short exchange with the cut moved on by 31 bytes each time: 0, 31, 62 and so on.
// Wherever the connection ends, the client must report a communication error and must not hang;
// the loop stops at the first cut that lets the whole exchange through.
TEST_F(TlsLayer, PeerCutOffAtEveryPointEndsInOneCleanError) {
  bool reachedTheEnd = false;
  for (size_t cut = 0; cut < 20000 && !reachedTheEnd; cut += 31) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    // Pair a joins the client to the relay and pair b the relay to the peer, so traffic between
    // the two has to pass the relay.
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    tlstest::Stack stack(baseConfig(), "localhost", a[0]);
    CuttingRelay relay(a[1], b[0], cut);
    tlstest::Peer peer(b[1], {});
    mqClient_resetLastErrorInfo();
    ASSERT_EQ(stack.open(), MQCLIENT_OK);
    // The wait must end in one of the two flags; running out of time here means that the handshake
    // missed the hang-up.
    ASSERT_TRUE(stack.pump([&] { return stack.upper().connected || stack.upper().failed; })) << "handshake hangs";
    if (stack.upper().failed) {
      EXPECT_FALSE(stack.upper().connected);
      EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR) << lastErrorText();
      // A cut inside the handshake has been judged in full, so the next one is tried.
      continue;
    }
    // Read events are registered here by hand, as this test opens the stack itself and does not
    // use connect().
    stack.top()->ops.registerForFdEvents(nullptr, stack.top(), _MQCLIENT_FD_READ);
    std::string msg = "after the handshake", got;
    // The relay may already have hung up after the handshake, so a failed write is an accepted end
    // too, if it carries the right sub-code.
    if (!stack.writeAll({{msg.data(), msg.size()}})) {
      EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR) << lastErrorText();
      continue;
    }
    int rc = stack.readSome(&got, msg.size());
    if (rc == MQCLIENT_OK && got == msg) {
      reachedTheEnd = true;  // the cut lies past everything this exchange needs
    } else {
      // Demands an outright failure, so a read that only ran out of time or delivered the wrong
      // bytes does not pass as a cut connection.
      EXPECT_EQ(rc, MQCLIENT_FAIL) << "read neither failed nor completed";
      EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR) << lastErrorText();
    }
  }
  // Without this the test would also pass if the exchange never completed at any cut up to 19995,
  // the last one tried.
  EXPECT_TRUE(reachedTheEnd);
}

}  // namespace
