// Kerberos logins against a real KDC and the local router, which accepts
// the client's token with the service principal's keytab and, when asked,
// answers with its own (mutual authentication). Failures: the router's
// answer missing or not checking, an expired ticket, a service principal
// the realm or the router does not know, the KDC down, and a router that
// takes no Kerberos logins.
#include <thread>

#include "impl/mqClientGssKrb.h"
#include "impl/mqClientSessionInt.h"
#include "kerberosRealm.h"
#include "sessionTest.h"

namespace {

class KerberosLoginTest : public SessionTest {
 protected:
  // The realm comes first: the router inherits its krb5.conf.
  static void SetUpTestSuite() {
    realm_ = new vntest::KerberosRealm();
    realmError_ = realm_->create();
    SessionTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    SessionTest::TearDownTestSuite();
    delete realm_;
    realm_ = nullptr;
  }

  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(realmError_.empty()) << realmError_;
    // A test that stopped the KDC leaves it to the next one to bring back.
    if (!realm_->running()) {
      ASSERT_TRUE(realm_->startKdc()) << "the KDC did not start again";
    }
  }

  std::vector<std::string> krbProps(bool mutual, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> p = baseProps(router_->compressedHost(),
                                           {"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_GSS_KRB",
                                            "SESSION_KRB_MUTUAL_AUTH", mutual ? "1" : "0"});
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }

  // The session's log name, as the error texts show it.
  std::string sessionName() {
    _mqClient_session_t *s = _mqClient_sessionLookup(session_);
    return s ? s->logName : "";
  }

  static inline vntest::KerberosRealm *realm_ = nullptr;
  static inline std::string realmError_;
};

struct LoginCase {
  const char *name;
  bool mutual;
  const char *answer;  // the router's scripted answer token
};

class KerberosLoginOk : public KerberosLoginTest, public ::testing::WithParamInterface<LoginCase> {};

// The router learns who logged in from the ticket alone: no password goes.
TEST_P(KerberosLoginOk, LogsInWithTheTicketOfTheCredentialCache) {
  const LoginCase &c = GetParam();
  ASSERT_EQ(realm_->login(), "");
  router_->call("accept_kerberos", {realm_->routerKeytab(), c.answer});
  connectUp(krbProps(c.mutual));
  EXPECT_EQ(router_->call("kerberos_logins"), nlohmann::json::array({realm_->clientPrincipal()}));
  auto rs = routerSession();
  ASSERT_FALSE(rs.is_null());
  EXPECT_EQ(rs.value("username", ""), realm_->clientPrincipal());
  // The exchange is over: nothing of it is kept past the login.
  _mqClient_session_t *s = _mqClient_sessionLookup(session_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->gss.context, GSS_C_NO_CONTEXT);
  EXPECT_EQ(s->gss.outputToken.value, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kerberos, KerberosLoginOk,
                         ::testing::Values(LoginCase{"Mutual", true, "valid"},
                                           LoginCase{"NotMutual", false, "none"},
                                           // Without mutual authentication the answer is not looked at.
                                           LoginCase{"NotMutualIgnoresAnswer", false, "corrupt"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct FailCase {
  const char *name;
  // Sets the scene; may stop the KDC.
  std::function<void(vntest::KerberosRealm &, vntest::LocalRouter &)> scene;
  bool mutual;
  std::vector<std::string> props;
  mqClient_returnCode_t connectRc;
  mqClient_subCode_t subCode;
  // The error text; "{s}" stands for the session's log name.
  std::string text;
};

class KerberosLoginFails : public KerberosLoginTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(KerberosLoginFails, ConnectFailsWithTheReason) {
  const FailCase &c = GetParam();
  c.scene(*realm_, *router_);
  ASSERT_EQ(create(krbProps(c.mutual, c.props)), MQCLIENT_OK) << lastErrorText();
  std::string name = sessionName();
  auto connections = [&] {
    int n = 0;
    for (auto &e : router_->call("events")) n += e[0] == "connect";
    return n;
  };
  const int before = connections();
  // Refused before the login goes out: Fail; refused by the login: Not
  // ready, as for any login failure.
  EXPECT_EQ(mqClient_session_connect(session_), c.connectRc);
  // A token that cannot be made opens no connection at all (the router
  // would take one it was offered within this time).
  if (c.connectRc == MQCLIENT_FAIL) {
    EXPECT_FALSE(router_->waitFor([&] { return connections() > before; }, 500));
  }
  std::string expected = c.text;
  if (auto at = expected.find("{s}"); at != std::string::npos) expected.replace(at, 3, name);
  EXPECT_EQ(lastErrorText(), expected);
  EXPECT_EQ(lastSubCode(), c.subCode);
  if (c.connectRc == MQCLIENT_NOT_READY) {
    // The login's failure also reaches the session's events.
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
    EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR), expected);
    EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR), c.subCode);
  }
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_UP_NOTICE), 0);
  // A router that took the login sees the client go.
  EXPECT_TRUE(router_->waitFor([&] { return routerSession().is_null(); }));
}

void ticketAndRouter(vntest::KerberosRealm &realm, vntest::LocalRouter &router, const char *answer = "valid") {
  ASSERT_EQ(realm.login(), "");
  router.call("accept_kerberos", {realm.routerKeytab(), answer});
}

const std::string kUnspecified = "Unspecified GSS failure.  Minor code may provide more information";

INSTANTIATE_TEST_SUITE_P(
    Kerberos, KerberosLoginFails,
    ::testing::Values(
        // Mutual authentication: the router must prove itself with a token
        // that checks.
        FailCase{"MutualWithoutAnswer", [](auto &k, auto &r) { ticketAndRouter(k, r, "none"); }, true, {},
                 MQCLIENT_NOT_READY, MQCLIENT_SUBCODE_LOGIN_FAILURE, "empty token rejected by API on session '{s}'"},
        FailCase{"MutualWithAnswerThatDoesNotCheck", [](auto &k, auto &r) { ticketAndRouter(k, r, "corrupt"); },
                 true, {}, MQCLIENT_NOT_READY, MQCLIENT_SUBCODE_LOGIN_FAILURE,
                 "gss_init_sec_context token rejected by API ('" + kUnspecified +
                     "', 'Decrypt integrity check failed'), on session '{s}'"},
        FailCase{"ExpiredTicket",
                 [](auto &k, auto &r) {
                   ASSERT_EQ(k.login("1s"), "");
                   r.call("accept_kerberos", {k.routerKeytab()});
                   std::this_thread::sleep_for(std::chrono::milliseconds(2100));
                 },
                 true, {}, MQCLIENT_FAIL, MQCLIENT_SUBCODE_LOGIN_FAILURE,
                 "_gss_init_sec_context error ('" + kUnspecified + "', 'Ticket expired'), "
                 "serviceName 'deduro@127.0.0.1', on session '{s}'"},
        FailCase{"ServiceUnknownToTheRealm", [](auto &k, auto &r) { ticketAndRouter(k, r); }, true,
                 {"SESSION_KRB_SERVICE_NAME", "nosuch"}, MQCLIENT_FAIL, MQCLIENT_SUBCODE_LOGIN_FAILURE,
                 "_gss_init_sec_context error ('" + kUnspecified +
                     "', 'Server nosuch/127.0.0.1@VELVONA.TEST not found in Kerberos database'), serviceName "
                     "'nosuch@127.0.0.1', on session '{s}'"},
        FailCase{"ServiceTheRouterHasNoKeyFor", [](auto &k, auto &r) { ticketAndRouter(k, r); }, true,
                 {"SESSION_KRB_SERVICE_NAME", "other"}, MQCLIENT_NOT_READY, MQCLIENT_SUBCODE_LOGIN_FAILURE, "GSS Invalid Authentication"},
        FailCase{"KdcDown",
                 [](auto &k, auto &r) {
                   ticketAndRouter(k, r);
                   k.stopKdc();
                 },
                 false, {}, MQCLIENT_FAIL, MQCLIENT_SUBCODE_LOGIN_FAILURE,
                 "_gss_init_sec_context error ('" + kUnspecified +
                     "', 'Cannot contact any KDC for realm 'VELVONA.TEST''), serviceName 'deduro@127.0.0.1', on "
                     "session '{s}'"},
        FailCase{"RouterTakesNoKerberos", [](auto &k, auto &) { ASSERT_EQ(k.login(), ""); }, false, {},
                 MQCLIENT_NOT_READY, MQCLIENT_SUBCODE_KERBEROS_AUTHENTICATION_IS_SHUTDOWN, "Kerberos Authentication Is Shutdown"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
