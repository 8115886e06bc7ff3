// The check of the TLS settings made when a session with a TLS host is
// created, as a table: each row changes the defaults in one way and names
// the result and the last error it must leave.
#include "tlsTestHarness.h"

namespace {

using tlstest::cert;

// Runs the check of a session's TLS settings over a table of configurations. Each row starts from
// the library defaults, lets its adjust function change them, and states the return code, subcode
// and error text that must result. The rows are built once as test parameters, while their adjust
// functions run later, inside the test, so whatever they point to must outlive the building of the
// table. Two smaller tests pin the defaults themselves and the password callback.
struct ConfigCase {
  const char *name;
  std::function<void(_mqClient_sslConfig_t &)> adjust;
  int rc;
  mqClient_subCode_t subCode;  // OK: no error is stored
  std::string text;
};

// Lets GoogleTest print a row by its name in failure messages; without it the parameter would be
// shown as raw bytes.
std::ostream &operator<<(std::ostream &os, const ConfigCase &c) { return os << c.name; }

// Returns the same static object on each call, so a second call replaces the credentials of the
// first. The three bytes are no real certificate: rows that expect success with them show that the
// check does not decode the content.
_mqClient_ssl_memCredentials_t *memWith(uint32_t trust, bool client) {
  static unsigned char bytes[] = {1, 2, 3};
  static _mqClient_ssl_ASN1Data_t item = {bytes, sizeof bytes};
  static _mqClient_ssl_memCredentials_t m;
  memset(&m, 0, sizeof m);
  m.trust_p = trust > 0 ? &item : nullptr;
  m.numTrust = trust;
  if (client) m.client = {EVP_PKEY_RSA, item, item};
  return &m;
}

std::vector<ConfigCase> cases() {
  // Static so that the lambdas can use them without a capture and the c_str() pointers stored in
  // the configuration stay valid after this function returns.
  static std::string clientPem, clientKey, plain, hashed;
  clientPem = cert("client.pem");
  clientKey = cert("client.key");
  plain = cert("plain");
  // The prefix selects a hashed directory. It is not part of the path, as the error text of the
  // missing hashed directory shows.
  hashed = "hashed:" + cert("hashed");
  return {
      {"defaults_use_the_system_trust_store", nullptr, 0, MQCLIENT_SUBCODE_OK, ""},
      {"plain_trust_directory", [](_mqClient_sslConfig_t &c) { c.trustStoreDir_p = plain.c_str(); }, 0,
       MQCLIENT_SUBCODE_OK, ""},
      {"hashed_trust_directory", [](_mqClient_sslConfig_t &c) { c.trustStoreDir_p = hashed.c_str(); }, 0,
       MQCLIENT_SUBCODE_OK, ""},
      {"missing_trust_directory", [](_mqClient_sslConfig_t &c) { c.trustStoreDir_p = "/nonexistent/ts"; }, -1,
       MQCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE,
       "Session 'tls-test' cannot access 'SESSION_SSL_TRUST_STORE_DIR' : '/nonexistent/ts'"},
      {"missing_hashed_trust_directory", [](_mqClient_sslConfig_t &c) { c.trustStoreDir_p = "hashed:/nonexistent/h"; },
       -1, MQCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE,
       "Session 'tls-test' cannot access 'SESSION_SSL_TRUST_STORE_DIR' : '/nonexistent/h'"},
      {"trust_bytes_and_directory",
       [](_mqClient_sslConfig_t &c) {
         c.trustStoreDir_p = plain.c_str();
         // The count passed here is what the error text reports as certificates='2'.
         c.mem_p = memWith(2, false);
       },
       -1, MQCLIENT_SUBCODE_PARAM_CONFLICT,
       "Cannot specify ssl Trust Store bytes[certificates='2'] when property 'SESSION_SSL_TRUST_STORE_DIR' has been "
       "set for session 'tls-test'"},
      {"client_certificate_files",
       [](_mqClient_sslConfig_t &c) {
         c.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
         c.certFile_p = clientPem.c_str();
         c.keyFile_p = clientKey.c_str();
       },
       0, MQCLIENT_SUBCODE_OK, ""},
      {"client_certificate_without_certificate_file",
       [](_mqClient_sslConfig_t &c) {
         c.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
         // Only the key is given, so the missing certificate must be the one reported.
         c.keyFile_p = clientKey.c_str();
       },
       -1, MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY,
       "Session 'tls-test' has unspecified property 'SESSION_SSL_CLIENT_CERTIFICATE_FILE'"},
      {"client_certificate_without_key_file",
       [](_mqClient_sslConfig_t &c) {
         c.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
         c.certFile_p = clientPem.c_str();
       },
       -1, MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY,
       "Session 'tls-test' has unspecified property 'SESSION_SSL_CLIENT_PRIVATE_KEY_FILE'"},
      {"client_key_file_not_found",
       [](_mqClient_sslConfig_t &c) {
         c.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
         c.certFile_p = clientPem.c_str();
         // The certificate file exists, so the check gets past it and fails on the key.
         c.keyFile_p = "/nonexistent/client.key";
       },
       -1, MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY,
       "Session 'tls-test' cannot access 'SESSION_SSL_CLIENT_PRIVATE_KEY_FILE' : '/nonexistent/client.key'"},
      {"client_certificate_bytes_and_file",
       [](_mqClient_sslConfig_t &c) {
         c.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
         c.certFile_p = clientPem.c_str();
         // No trust bytes, so the conflict can only come from the client certificate being given
         // both ways.
         c.mem_p = memWith(0, true);
       },
       -1, MQCLIENT_SUBCODE_PARAM_CONFLICT,
       "Cannot specify client certificate bytes when property 'SESSION_SSL_CLIENT_CERTIFICATE_FILE' has been set for "
       "session 'tls-test'"},
      {"client_certificate_bytes_alone",
       [](_mqClient_sslConfig_t &c) {
         c.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
         // Credentials in memory stand in for both files; neither file property is then required.
         c.mem_p = memWith(0, true);
       },
       0, MQCLIENT_SUBCODE_OK, ""},
      {"psk_given",
       [](_mqClient_sslConfig_t &c) {
         c.authScheme = _MQCLIENT_SSL_AUTH_TLS_PSK;
         c.psk_p = "a2V5";
         c.trustStoreDir_p = "/nonexistent/skipped";  // a PSK session ends the check here
       },
       0, MQCLIENT_SUBCODE_OK, ""},
      {"psk_missing", [](_mqClient_sslConfig_t &c) { c.authScheme = _MQCLIENT_SSL_AUTH_TLS_PSK; }, -1,
       MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY,
       "Session 'tls-test' has unspecified property 'SESSION_SSL_CLIENT_PSK'"},
      {"later_failure_is_the_last_error",
       [](_mqClient_sslConfig_t &c) {
         // Neither client file is set, which is a failure by itself. The check still goes on to
         // the trust store, and that error replaces the first one.
         c.authScheme = _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE;
         c.trustStoreDir_p = "/nonexistent/ts";
       },
       -1, MQCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE,
       "Session 'tls-test' cannot access 'SESSION_SSL_TRUST_STORE_DIR' : '/nonexistent/ts'"},
  };
}

class TlsConfig : public mqClientLibrary, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(TlsConfig, SessionPropertiesAreChecked) {
  ASSERT_FALSE(tlstest::certDir().empty());
  const ConfigCase &tc = GetParam();
  _mqClient_sslConfig_t c;
  _mqClient_ssl_configDefaults(&c);
  // The name appears in the expected error texts.
  c.sessionName_p = "tls-test";
  // The defaults row has no function, and calling an empty std::function would throw.
  if (tc.adjust) tc.adjust(c);
  // Clears what earlier calls left, so that rows expecting success can demand an OK subcode and an
  // empty text.
  mqClient_resetLastErrorInfo();
  EXPECT_EQ(_mqClient_ssl_validateConfig(&c), tc.rc);
  EXPECT_EQ(lastSubCode(), tc.subCode);
  EXPECT_EQ(lastErrorText(), tc.text);
}

INSTANTIATE_TEST_SUITE_P(Table, TlsConfig, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ConfigCase> &i) { return std::string(i.param.name); });

// Each table row builds on these values, so a changed default shows up here under its own name.
TEST(TlsConfigDefaults, VerifyEverythingAndNeverDowngrade) {
  _mqClient_sslConfig_t c;
  _mqClient_ssl_configDefaults(&c);
  EXPECT_TRUE(c.validateCertificate);
  EXPECT_TRUE(c.validateDate);
  EXPECT_TRUE(c.validateHost);
  EXPECT_EQ(c.securityLevel, 1);
  EXPECT_EQ(c.maxChainDepth, 3);
  EXPECT_EQ(c.downgradeTo, -1);
}

TEST(TlsPasswordCallback, CutsAtTheBufferAndTerminates) {
  char buf[6];
  char password[] = "longer-than-five";
  // Six bytes hold five characters and the terminator; the returned length leaves the terminator
  // out.
  EXPECT_EQ(_mqClient_ssl_passwordCallback(buf, sizeof buf, 0, password), 5);
  EXPECT_STREQ(buf, "longe");
  // Without a password the callback reports length 0.
  EXPECT_EQ(_mqClient_ssl_passwordCallback(buf, sizeof buf, 0, nullptr), 0);
}

}  // namespace
