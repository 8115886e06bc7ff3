// Sessions over TLS against the local router: login with verification on
// and compression inside TLS, each certificate fault as the connect's
// failure, client certificates (also in memory, with an in-memory trust
// store), and the property check at creation. While
// session creation does not yet build TLS stacks (it refuses a "tcps" host
// as an invalid part), these tests skip.
#include <atomic>
#include <memory>

#include <openssl/evp.h>

#include "impl/mqClientSessionInt.h"
#include "logCapture.h"
#include "sessionTest.h"
#include "tlsTestHarness.h"

namespace {

using tlstest::cert;

class TlsSession : public SessionTest {
 protected:
  TlsSession() { clientName_ = "tls-session-test"; }

  void SetUp() override {
    ASSERT_FALSE(tlstest::certDir().empty()) << "make_certs.sh failed";
    SessionTest::SetUp();
  }

  static int listener(const std::string &stem, bool requireClientCert = false) {
    nlohmann::json args = {cert(stem + ".pem"), cert(stem + ".key")};
    if (requireClientCert) args.push_back(cert("ca.pem"));
    auto port = router_->call("add_tls_listener", args);
    return port.is_number() ? port.get<int>() : 0;
  }

  // The login road's properties over TLS, trusting the test CA.
  std::vector<std::string> tlsProps(const std::string &host, int port) {
    return baseProps("tcps://" + host + ":" + std::to_string(port), {"SESSION_SSL_TRUST_STORE_DIR", cert("plain")});
  }

  // Creates the session; false (and the test skips) when session creation
  // cannot build a TLS stack yet.
  bool create(const std::vector<std::string> &props, mqClient_returnCode_t *rc_p = nullptr) {
    mqClient_returnCode_t rc = SessionTest::create(props);
    if (rc_p != nullptr) *rc_p = rc;
    if (rc != MQCLIENT_OK && lastErrorText().find("has invalid part 'tcps://") != std::string::npos) return false;
    return true;
  }
};

#define CREATE_OR_SKIP(props)                                                   \
  do {                                                                          \
    mqClient_returnCode_t rc_ = MQCLIENT_OK;                                    \
    if (!create((props), &rc_)) GTEST_SKIP() << "no TLS stacks in sessions yet"; \
    ASSERT_EQ(rc_, MQCLIENT_OK) << lastErrorText();                             \
  } while (0)

TEST_F(TlsSession, LoginOverTlsWithVerificationAndCompressionInside) {
  int port = listener("server");
  ASSERT_NE(port, 0);
  CREATE_OR_SKIP(tlsProps("localhost", port));
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  ASSERT_TRUE(router_->waitFor([&] { return !routerSession().is_null(); }));
  nlohmann::json s = routerSession();
  EXPECT_TRUE(s.value("tls", false));
  EXPECT_TRUE(s.value("compressed", false));
  // Traffic after the login goes compressed inside TLS: an echo request
  // makes the round trip.
  mqClient_opaqueMsg req = nullptr, reply = nullptr;
  ASSERT_EQ(mqClient_msg_alloc(&req), MQCLIENT_OK);
  std::string topic = router_->echoTopic();
  mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, topic.c_str()};
  ASSERT_EQ(mqClient_msg_setDestination(req, &d, sizeof d), MQCLIENT_OK);
  // A MessagePack map {"k": "zzz..."}: the broker stand-in answers maps.
  std::string body = std::string("\x81\xa1k\xda\x0f\xa0", 6) + std::string(4000, 'z');
  ASSERT_EQ(mqClient_msg_setBinaryAttachment(req, body.data(), (uint32_t)body.size()), MQCLIENT_OK);
  EXPECT_EQ(mqClient_session_sendRequest(session_, req, &reply, 5000), MQCLIENT_OK) << lastErrorText();
  mqClient_msg_free(&req);
  ASSERT_NE(reply, nullptr);
  EXPECT_TRUE(mqClient_msg_isReplyMsg(reply));
  mqClient_msg_free(&reply);
}

struct SessionFault {
  const char *name;
  const char *serverCert;
  std::vector<std::string> extra;
  mqClient_subCode_t subCode;
};

std::ostream &operator<<(std::ostream &os, const SessionFault &c) { return os << c.name; }

const SessionFault kFaults[] = {
    {"expired", "expired", {}, MQCLIENT_SUBCODE_CERTIFICATE_DATE_INVALID},
    {"wrong_host_name", "wronghost", {}, MQCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE},
    {"self_signed", "selfsigned", {}, MQCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE},
    {"router_common_name_not_listed", "router", {"SESSION_SSL_TRUSTED_COMMON_NAME_LIST", "other"},
     MQCLIENT_SUBCODE_UNTRUSTED_COMMONNAME},
    {"downgrade_refused_by_router", "server", {"SESSION_SSL_CONNECTION_DOWNGRADE_TO", "PLAIN_TEXT"},
     MQCLIENT_SUBCODE_LOGIN_FAILURE},
};

class TlsSessionFault : public TlsSession, public ::testing::WithParamInterface<SessionFault> {};

TEST_P(TlsSessionFault, ConnectFailsWithTheReason) {
  const SessionFault &tc = GetParam();
  int port = listener(tc.serverCert);
  ASSERT_NE(port, 0);
  std::vector<std::string> props = tlsProps("localhost", port);
  props.insert(props.end(), tc.extra.begin(), tc.extra.end());
  props.insert(props.end(), {"SESSION_CONNECT_RETRIES", "0"});
  CREATE_OR_SKIP(props);
  EXPECT_NE(mqClient_session_connect(session_), MQCLIENT_OK);
  EXPECT_EQ(lastSubCode(), tc.subCode) << lastErrorText();
  EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
  EXPECT_TRUE(routerSession().is_null());
}

INSTANTIATE_TEST_SUITE_P(Router, TlsSessionFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<SessionFault> &i) { return std::string(i.param.name); });

// The local router checks client certificates in TLS but logs in by
// password only: with our certificate the session gets past TLS and is
// refused at login; without one the router ends the TLS handshake.
TEST_F(TlsSession, ClientCertificateWithPasswordGetsPastTheRoutersTlsCheck) {
  int port = listener("server", true);
  ASSERT_NE(port, 0);
  std::vector<std::string> props = tlsProps("localhost", port);
  props.insert(props.end(), {"SESSION_CONNECT_RETRIES", "0", "SESSION_AUTHENTICATION_SCHEME",
                             "AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE", "SESSION_SSL_CLIENT_CERTIFICATE_FILE",
                             cert("client.pem"), "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE", cert("client-enc.key"),
                             "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD", "client-key-pass-1"});
  CREATE_OR_SKIP(props);
  EXPECT_NE(mqClient_session_connect(session_), MQCLIENT_OK);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_LOGIN_FAILURE) << lastErrorText();
  EXPECT_EQ(lastErrorText(), "Unauthorized");
}

TEST_F(TlsSession, RouterRefusesTheHandshakeWithoutAClientCertificate) {
  int port = listener("server", true);
  ASSERT_NE(port, 0);
  std::vector<std::string> props = tlsProps("localhost", port);
  props.insert(props.end(), {"SESSION_CONNECT_RETRIES", "0"});
  CREATE_OR_SKIP(props);
  EXPECT_NE(mqClient_session_connect(session_), MQCLIENT_OK);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR) << lastErrorText();
  EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
}

// The same with everything in memory instead of files: the trust store
// and the client's certificate and key, copied by the session's creation.
TEST_F(TlsSession, InMemoryTrustAndClientCredentialsGetPastTheRoutersTlsCheck) {
  int port = listener("server", true);
  ASSERT_NE(port, 0);
  std::vector<unsigned char> caDer = tlstest::readFile(cert("ca.der"));
  std::vector<unsigned char> certDer = tlstest::readFile(cert("client.der"));
  std::vector<unsigned char> keyDer = tlstest::readFile(cert("client-key.der"));
  ASSERT_FALSE(caDer.empty() || certDer.empty() || keyDer.empty());
  _mqClient_ssl_ASN1Data_t trust[] = {{caDer.data(), caDer.size()}};
  _mqClient_ssl_clientCredentials_t client = {EVP_PKEY_RSA, {certDer.data(), certDer.size()},
                                              {keyDer.data(), keyDer.size()}};
  std::vector<std::string> props =
      baseProps("tcps://localhost:" + std::to_string(port),
                {"SESSION_CONNECT_RETRIES", "0", "SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE"});
  std::vector<const char *> arr = propArray(props);
  mqClient_sessionFuncInfo_t fi = recordedFuncs(rec_);
  {
    LogCapture log;
    ASSERT_EQ(_mqClient_session_create(arr.data(), ctx_, &session_, &fi, sizeof fi, &client, trust, 1, nullptr, 0),
              MQCLIENT_OK)
        << lastErrorText();
    for (const char *line : {"allocating 16 bytes for 1 certs", "Allocated session prop certs[1]", "Copying cert 0"})
      EXPECT_EQ(log.count(line), 1) << line << "\n" << log.text();
  }
  // The session's copies are its own.
  certDer.assign(certDer.size(), 0);
  keyDer.assign(keyDer.size(), 0);
  caDer.assign(caDer.size(), 0);
  EXPECT_NE(mqClient_session_connect(session_), MQCLIENT_OK);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_LOGIN_FAILURE) << lastErrorText();
  EXPECT_EQ(lastErrorText(), "Unauthorized");
}

TEST_F(TlsSession, MissingTrustStoreDirectoryFailsTheCreation) {
  std::vector<std::string> props = tlsProps("localhost", 1);
  props.insert(props.end(), {"SESSION_SSL_TRUST_STORE_DIR", "/nonexistent/trust"});
  mqClient_returnCode_t rc = MQCLIENT_OK;
  if (!create(props, &rc)) GTEST_SKIP() << "no TLS stacks in sessions yet";
  EXPECT_EQ(rc, MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE);
  EXPECT_NE(lastErrorText().find("cannot access 'SESSION_SSL_TRUST_STORE_DIR' : '/nonexistent/trust'"),
            std::string::npos)
      << lastErrorText();
}

}  // namespace
