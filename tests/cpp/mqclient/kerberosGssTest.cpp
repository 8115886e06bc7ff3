// The Kerberos layer's two ends against each other in one process, with
// tickets and service keys from a throw-away realm: the initiator's token,
// the acceptor of a listening session, and the initiator's check of the
// acceptor's answer. Also the loading of the GSS library by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "impl/mqClientGssKrb.h"
#include "kerberosRealm.h"
#include "substrateFixture.h"

namespace {

class KerberosGssTest : public mqClientLibrary {
 protected:
  static void SetUpTestSuite() {
    realm_ = new vntest::KerberosRealm();
    realmError_ = realm_->create();
  }
  static void TearDownTestSuite() {
    delete realm_;
    realm_ = nullptr;
  }

  void SetUp() override {
    mqClientLibrary::SetUp();
    ASSERT_TRUE(realmError_.empty()) << realmError_;
    ASSERT_EQ(realm_->login(), "");
    // The acceptor's keys: the router's keytab.
    setenv("KRB5_KTNAME", realm_->routerKeytab().c_str(), 1);
    ASSERT_EQ(_mqClient_gssKrb_loadLibrary("test"), MQCLIENT_OK) << lastErrorText();
    _mqClient_gssKrb_clear(&client_);
    _mqClient_gssKrb_clear(&listener_);
    _mqClient_gssKrb_bind(&client_, "client", "deduro", true);
    _mqClient_gssKrb_bind(&listener_, "listener", "deduro", true);
  }

  void TearDown() override {
    _mqClient_gssKrb_free(&client_);
    _mqClient_gssKrb_free(&listener_);
    unsetenv("KRB5_KTNAME");
    mqClientLibrary::TearDown();
  }

  static std::string token(_mqClient_gssKrb_t *g) {
    const char *t = nullptr;
    uint32_t n = 0;
    if (_mqClient_gssKrb_getToken(g, &t, &n) != 0) return {};
    return std::string(t, n);
  }

  static constexpr const char *kHost = "127.0.0.1";
  static inline vntest::KerberosRealm *realm_ = nullptr;
  static inline std::string realmError_;
  _mqClient_gssKrb_t client_{}, listener_{};
};

TEST_F(KerberosGssTest, ListenerAcceptsTheClientAndTheClientChecksTheAnswer) {
  ASSERT_EQ(_mqClient_gssKrb_acquireServiceCreds(&listener_, kHost, 9), MQCLIENT_OK);
  ASSERT_EQ(_mqClient_gssKrb_initSecContext(&client_, kHost, 9), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(client_.lastMajor, (OM_uint32)GSS_S_CONTINUE_NEEDED);  // the answer is still to come
  std::string login = token(&client_);
  ASSERT_FALSE(login.empty());
  ASSERT_EQ(_mqClient_gssKrb_acceptSecContext(&listener_, login.data(), (uint32_t)login.size()), MQCLIENT_OK)
      << lastErrorText();
  std::string answer = token(&listener_);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(_mqClient_gssKrb_processResponseToken(&client_, answer.data(), (uint32_t)answer.size(), "conn"),
            MQCLIENT_OK)
      << lastErrorText();
  EXPECT_EQ(client_.context, GSS_C_NO_CONTEXT);
  EXPECT_EQ(token(&client_), "");

  // The same token again is a replay, however good it was the first time.
  EXPECT_EQ(_mqClient_gssKrb_acceptSecContext(&listener_, login.data(), (uint32_t)login.size()), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_LOGIN_FAILURE);
  EXPECT_EQ(lastErrorText(),
            "gss_accept_sec_context error ('Unspecified GSS failure.  Minor code may provide more information', "
            "'Request is a replay'), on session 'listener'");
}

TEST_F(KerberosGssTest, ListenerRefusesATokenThatIsNotKerberos) {
  ASSERT_EQ(_mqClient_gssKrb_acquireServiceCreds(&listener_, kHost, 9), MQCLIENT_OK);
  std::string junk = "not a token";
  EXPECT_EQ(_mqClient_gssKrb_acceptSecContext(&listener_, junk.data(), (uint32_t)junk.size()), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_LOGIN_FAILURE);
  EXPECT_EQ(lastErrorText().rfind("gss_accept_sec_context error ('", 0), 0u) << lastErrorText();
  EXPECT_EQ(token(&listener_), "");
}

// Mutual authentication needs an exchange that is still open when the
// answer comes; one that was complete at once cannot have been answered.
TEST_F(KerberosGssTest, AnswerToAnExchangeThatWasAlreadyCompleteIsRejected) {
  _mqClient_gssKrb_bind(&client_, "client", "deduro", false);
  ASSERT_EQ(_mqClient_gssKrb_initSecContext(&client_, kHost, 9), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(client_.lastMajor, (OM_uint32)GSS_S_COMPLETE);
  client_.mutualAuth = true;
  std::string answer = "anything";
  EXPECT_EQ(_mqClient_gssKrb_processResponseToken(&client_, answer.data(), (uint32_t)answer.size(), "conn 1"),
            MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_LOGIN_FAILURE);
  EXPECT_EQ(lastErrorText(), "Token rejected by API on session 'client', connection 'conn 1', rc=0, mutual=1");
  EXPECT_EQ(client_.context, GSS_C_NO_CONTEXT);
}

struct LoadCase {
  const char *name;
  const char *library;
  int rc;
  const char *errorPrefix;  // of the last error on failure
};

class GssLibraryLoadTest : public mqClientLibrary, public ::testing::WithParamInterface<LoadCase> {};

// A library without every symbol leaves the table as it was.
TEST_P(GssLibraryLoadTest, LoadsAllSymbolsOrNone) {
  const LoadCase &c = GetParam();
  _mqClient_gssApi_t api{};
  _mqClient_dlLib_t *lib = nullptr;
  EXPECT_EQ(_mqClient_gssKrb_loadSymbols(&api, c.library, &lib), c.rc);
  if (c.rc == 0) {
    EXPECT_NE(api.hostBasedService_p, nullptr);
    EXPECT_NE(api.initSecContext, nullptr);
    EXPECT_NE(api.displayStatus, nullptr);
    _mqClient_dlClose(lib);
  } else {
    EXPECT_EQ(lib, nullptr);
    EXPECT_EQ(api.importName, nullptr);
    EXPECT_EQ(lastErrorText().rfind(c.errorPrefix, 0), 0u) << lastErrorText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kerberos, GssLibraryLoadTest,
    ::testing::Values(LoadCase{"Gss", "libgssapi_krb5.so.2", 0, ""},
                      LoadCase{"Missing", "libvn-no-such-gss.so", -1, "Could not load library 'libvn-no-such-gss.so', error: "},
                      LoadCase{"NotGss", "libz.so.1", -1, "Could not load symbol 'GSS_C_NT_HOSTBASED_SERVICE', error: "}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct Library : mqClientLibrary {
  using mqClientLibrary::makeContext;
};

// In a process of its own (the library stays loaded once it is), the GSS
// library named by GLOBAL_GSS_KRB_LIB not there: when the process has no
// GSS library of its own, a GSS session is refused with the loader's
// error; when it has one (a test program that links one through another
// library), that one serves and the name is never needed. 0 when the
// outcome is the one that fits, else 1.
int createWithUnloadableGssLibrary() {
  const bool processHasGss = dlsym(RTLD_DEFAULT, "gss_init_sec_context") != nullptr;
  const char *global[] = {"GLOBAL_GSS_KRB_LIB", "libvn-no-such-gss.so", nullptr};
  if (mqClient_initialize(MQCLIENT_LOG_CRITICAL, global) != MQCLIENT_OK) return 1;
  mqClient_opaqueContext ctx = Library::makeContext(true);
  const char *props[] = {"SESSION_HOST", "tcp://127.0.0.1:1", "SESSION_AUTHENTICATION_SCHEME",
                         "AUTHENTICATION_SCHEME_GSS_KRB", nullptr};
  mqClient_sessionFuncInfo_t fi{};
  fi.eventInfo.callback_p = [](mqClient_opaqueSession, const mqClient_sessionEventInfo_t *, void *) {};
  fi.rxMsgInfo.callback_p = [](mqClient_opaqueSession, mqClient_opaqueMsg, void *) { return 0; };
  mqClient_opaqueSession s = nullptr;
  int rc = mqClient_session_create(props, ctx, &s, &fi, sizeof fi);
  std::string text = mqClient_getLastErrorInfo()->errorStr;
  bool ok = processHasGss ? rc == MQCLIENT_OK && s != nullptr
                          : rc == MQCLIENT_FAIL && s == nullptr &&
                                mqClient_getLastErrorInfo()->subCode == MQCLIENT_SUBCODE_LIBRARY_NOT_LOADED &&
                                text.rfind("Could not load library 'libvn-no-such-gss.so', error: ", 0) == 0;
  if (!ok) fprintf(stderr, "rc %d, last error '%s'\n", rc, text.c_str());
  return ok ? 0 : 1;
}

TEST(GssLibraryAbsent, SessionCreationFailsWhenTheNamedLibraryCannotBeLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(createWithUnloadableGssLibrary()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
