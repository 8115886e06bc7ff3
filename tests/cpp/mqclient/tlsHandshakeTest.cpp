// The router's certificate as the client judges it: each fault of the
// server certificate gives its own sub-code and text, and each check can be
// switched off on its own. The peer is a real TLS server on a socket pair.
#include "tlsTestHarness.h"

namespace {

using tlstest::baseConfig;
using tlstest::cert;

// Each row drives one handshake in ServerCertificateIsJudged. subCode picks the branch of the
// test: a row expecting OK is checked against sni and an echoed message, any other value against
// text, so the field for the other branch is not read.
struct HandshakeCase {
  const char *name;
  const char *serverCert;  // file stem under the certificate directory
  const char *host;        // what the host entry names
  // May be nullptr, which leaves the function empty; the test checks for that before calling, as
  // calling an empty std::function throws.
  std::function<void(_mqClient_sslConfig_t &)> adjust;
  mqClient_subCode_t subCode;  // OK: the handshake must succeed
  const char *text;            // the last error text when it fails
  const char *sni;             // the server name the peer must see
};

// GoogleTest prints a row through this operator; without it a failing row would appear as a dump
// of raw bytes.
std::ostream &operator<<(std::ostream &os, const HandshakeCase &c) { return os << c.name; }

// A row with nullptr as sni has to expect a failure, because the name is compared only after a
// successful handshake. The two address rows expect an empty name, since the server name extension
// carries DNS names and not IP literals.
const HandshakeCase kCases[] = {
    {"good_cert_plain_trust_dir", "server", "localhost", nullptr, MQCLIENT_SUBCODE_OK, "", "localhost"},
    {"good_cert_hashed_trust_dir", "server", "localhost",
     [](_mqClient_sslConfig_t &c) {
       // The configuration takes a bare pointer from c_str(), so the string must outlive this
       // lambda; static storage keeps it alive until the handshake is over. The prefix belongs to
       // the configured value, not to the directory's own name.
       static std::string d;
       d = "hashed:" + cert("hashed");
       c.trustStoreDir_p = d.c_str();
     },
     MQCLIENT_SUBCODE_OK, "", "localhost"},
    {"good_cert_by_ipv4_address", "server", "127.0.0.1", nullptr, MQCLIENT_SUBCODE_OK, "", ""},
    {"good_cert_by_ipv6_literal", "server", "[::1]", nullptr, MQCLIENT_SUBCODE_OK, "", ""},
    {"expired", "expired", "localhost", nullptr, MQCLIENT_SUBCODE_CERTIFICATE_DATE_INVALID,
     "Session 'tls-test': The peer certificate has the invalid date, rc='certificate has expired'", nullptr},
    {"expired_with_date_check_off", "expired", "localhost",
     [](_mqClient_sslConfig_t &c) { c.validateDate = false; }, MQCLIENT_SUBCODE_OK, "", "localhost"},
    {"wrong_host_name", "wronghost", "localhost", nullptr, MQCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE,
     "Session 'tls-test': The peer certificate is not trusted, rc='hostname mismatch'", nullptr},
    {"wrong_address", "wronghost", "127.0.0.1", nullptr, MQCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE,
     "Session 'tls-test': The peer certificate is not trusted, rc='IP address mismatch'", nullptr},
    {"wrong_host_name_with_host_check_off", "wronghost", "localhost",
     [](_mqClient_sslConfig_t &c) { c.validateHost = false; }, MQCLIENT_SUBCODE_OK, "", "localhost"},
    {"self_signed", "selfsigned", "localhost", nullptr, MQCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE,
     "Session 'tls-test': The peer certificate is not trusted, rc='self-signed certificate'", nullptr},
    {"self_signed_with_validation_off", "selfsigned", "localhost",
     [](_mqClient_sslConfig_t &c) { c.validateCertificate = false; }, MQCLIENT_SUBCODE_OK, "", "localhost"},
    {"issuer_not_in_trust_store", "server", "localhost",
     [](_mqClient_sslConfig_t &c) {
       // Static for the same lifetime reason as in the hashed row. It is a separate variable
       // there, so neither row can overwrite the other's path.
       static std::string d;
       d = cert("other");  // trusts only a CA that issued nothing here
       c.trustStoreDir_p = d.c_str();
     },
     MQCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE,
     "Session 'tls-test': The peer certificate is not trusted, rc='unable to get local issuer certificate'", nullptr},
    {"chain_through_intermediate", "leafchain", "localhost", nullptr, MQCLIENT_SUBCODE_OK, "", "localhost"},
    {"chain_deeper_than_allowed", "leafchain", "localhost", [](_mqClient_sslConfig_t &c) { c.maxChainDepth = 0; },
     MQCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE,
     "Session 'tls-test': The peer certificate is not trusted, rc='certificate chain too long'", nullptr},
    {"common_name_in_trusted_list", "router", "localhost",
     [](_mqClient_sslConfig_t &c) { c.trustedCommonNames_p = "other,router"; }, MQCLIENT_SUBCODE_OK, "",
     "localhost"},
    {"common_name_with_leading_blank_in_list", "router", "localhost",
     [](_mqClient_sslConfig_t &c) { c.trustedCommonNames_p = "other, router"; }, MQCLIENT_SUBCODE_UNTRUSTED_COMMONNAME,
     "Session 'tls-test': The peer common name 'Router' is not trusted.", nullptr},
    {"common_name_longer_than_list_entry", "router", "localhost",
     [](_mqClient_sslConfig_t &c) { c.trustedCommonNames_p = "other,routers"; },
     MQCLIENT_SUBCODE_UNTRUSTED_COMMONNAME, "Session 'tls-test': The peer common name 'Router' is not trusted.",
     nullptr},
    {"in_memory_trust_certificate", "server", "localhost",
     [](_mqClient_sslConfig_t &c) {
       // The three statics form a chain that must stay alive through the handshake: the
       // configuration points to mem, mem.trust_p to item, and item to the bytes held by der.
       static std::vector<unsigned char> der;
       static _mqClient_ssl_ASN1Data_t item;
       static _mqClient_ssl_memCredentials_t mem;
       der = tlstest::readFile(cert("ca.der"));
       item = {der.data(), der.size()};
       // Zeroing leaves the remaining fields, such as the client credentials, empty, so only the
       // trust certificate set below is offered.
       memset(&mem, 0, sizeof mem);
       mem.trust_p = &item;
       mem.numTrust = 1;
       // The base configuration's trust directory already verifies this server, as the first row
       // shows. Clearing it means that only the certificate in memory can make the handshake
       // succeed.
       c.trustStoreDir_p = nullptr;
       c.mem_p = &mem;
     },
     MQCLIENT_SUBCODE_OK, "", "localhost"},
};

class TlsHandshake : public mqClientLibrary, public ::testing::WithParamInterface<HandshakeCase> {};

// Builds the configuration, lets the row change it, then connects to a peer that presents the
// row's certificate. The outcome is judged at the client: either a working connection or one exact
// sub-code and text.
TEST_P(TlsHandshake, ServerCertificateIsJudged) {
  ASSERT_FALSE(tlstest::certDir().empty()) << "make_certs.sh failed";
  const HandshakeCase &tc = GetParam();
  _mqClient_sslConfig_t config = baseConfig();
  if (tc.adjust) tc.adjust(config);
  tlstest::Stack stack(config, tc.host);
  tlstest::PeerOptions opt;
  opt.certFile = std::string(tc.serverCert) + ".pem";
  // The key normally shares the certificate's stem, so "expired" gives expired.pem with
  // expired.key. The chain file is the exception: leafchain.pem goes with leaf.key.
  opt.keyFile = std::string(tc.serverCert == std::string("leafchain") ? "leaf" : tc.serverCert) + ".key";
  stack.startPeer(opt);
  // Error information outlives a call, so it is reset here; what the failure branch reads then
  // comes from this connection.
  mqClient_resetLastErrorInfo();
  bool connected = stack.connect();
  if (tc.subCode == MQCLIENT_SUBCODE_OK) {
    ASSERT_TRUE(connected) << lastErrorText();
    EXPECT_EQ(stack.peer().serverName(), tc.sni);
    // Bytes make the round trip through the peer.
    std::string msg = "hello over tls";
    ASSERT_TRUE(stack.writeAll({{msg.data(), msg.size()}}));
    std::string got;
    ASSERT_EQ(stack.readSome(&got, msg.size()), MQCLIENT_OK) << lastErrorText();
    EXPECT_EQ(got, msg);
  } else {
    EXPECT_FALSE(connected);
    // A false result from connect() alone does not show that the layer above TLS was told of the
    // failure, so its flag is checked too.
    EXPECT_TRUE(stack.upper().failed);
    EXPECT_EQ(lastSubCode(), tc.subCode);
    EXPECT_EQ(lastErrorText(), tc.text);
  }
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Certificates, TlsHandshake, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HandshakeCase> &i) { return std::string(i.param.name); });

// Adds no set-up of its own, so its tests check the certificate directory themselves.
class TlsContext : public mqClientLibrary {};

// Level 6 is one past the upper end of 0-5. The fault is reported but does not stop open(), and
// the error is read before the handshake is pumped, while it is still the last one.
TEST_F(TlsContext, SecurityLevelOutOfRangeIsReportedAndTheConnectionStillWorks) {
  ASSERT_FALSE(tlstest::certDir().empty());
  _mqClient_sslConfig_t config = baseConfig();
  config.securityLevel = 6;
  tlstest::Stack stack(config);
  stack.startPeer({});
  ASSERT_EQ(stack.open(), MQCLIENT_OK);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(lastErrorText(), "Could not set OpenSSL security level to 6, valid range is 0-5. session 'tls-test'");
  // Waiting for either flag lets a failed handshake end the wait at once; the next check then
  // tells which of the two it was.
  EXPECT_TRUE(stack.pump([&] { return stack.upper().connected || stack.upper().failed; }));
  EXPECT_TRUE(stack.upper().connected);
}

// Going over the limit is reported, yet the context is still returned with the first 64
// certificates loaded.
TEST_F(TlsContext, TrustStoreOverTheFileLimitLoadsSixtyFour) {
  ASSERT_FALSE(tlstest::certDir().empty());
  std::string dir = tlstest::cert("many");
  _mqClient_sslConfig_t config = baseConfig();
  config.trustStoreDir_p = dir.c_str();
  SSL_CTX *ctx = _mqClient_ssl_createContext(&config, false);
  ASSERT_NE(ctx, nullptr);
  // The object list is borrowed from the store inside the context, so it has to be counted before
  // SSL_CTX_free.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))), 64);
  SSL_CTX_free(ctx);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE);
  EXPECT_EQ(lastErrorText(), "Session 'tls-test': files in trust store '" + dir + "' over the limit (64 files allowed)!");
}

// An empty directory is reported as a load failure but does not cost the caller the context, which
// the test must free itself.
TEST_F(TlsContext, EmptyTrustStoreDirectoryIsReported) {
  ASSERT_FALSE(tlstest::certDir().empty());
  std::string dir = tlstest::cert("empty");
  // With -p the command also succeeds when the directory is left from an earlier run.
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  _mqClient_sslConfig_t config = baseConfig();
  config.trustStoreDir_p = dir.c_str();
  SSL_CTX *ctx = _mqClient_ssl_createContext(&config, false);
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE);
  EXPECT_EQ(lastErrorText(), "Session 'tls-test' failed to load trust store '" + dir + "'");
}

TEST_F(TlsContext, DefaultCipherListAdmitsNoWeakSuite) {
  ASSERT_FALSE(tlstest::certDir().empty());
  _mqClient_sslConfig_t config = baseConfig();
  tlstest::Stack stack(config);
  stack.startPeer({});
  ASSERT_EQ(stack.open(), MQCLIENT_OK);
  int n = 0;
  // OpenSSL returns null once the index passes the last suite, which ends the loop and leaves n as
  // the number of suites seen.
  for (const char *name; (name = SSL_get_cipher_list(stack.layer().ssl_p, n)) != nullptr; ++n) {
    std::string s = name;
    for (const char *weak : {"RC4", "DES", "NULL", "EXP", "MD5", "anon"})
      EXPECT_EQ(s.find(weak), std::string::npos) << s;
  }
  // With an empty list the loop above would check nothing and still pass.
  EXPECT_GT(n, 0);
  EXPECT_EQ(SSL_get_min_proto_version(stack.layer().ssl_p), TLS1_2_VERSION);
}

// With no usable suite open() itself fails, and it does so before the socket layer is opened. Only
// the start of the text is compared, since the quoted reason follows it.
TEST_F(TlsContext, GivenCipherListWithOnlyWeakSuitesFailsTheOpen) {
  ASSERT_FALSE(tlstest::certDir().empty());
  _mqClient_sslConfig_t config = baseConfig();
  config.cipherSuites_p = "RC4-SHA,DES-CBC3-SHA";
  tlstest::Stack stack(config);
  stack.startPeer({});
  EXPECT_EQ(stack.open(), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(lastErrorText().rfind("Could not load SSL cipher list due to '", 0), 0u) << lastErrorText();
  EXPECT_FALSE(stack.pipe().opened);
}

TEST_F(TlsContext, ProtocolListsNeverSwitchOffTls13NorAllowBelowTls12) {
  ASSERT_FALSE(tlstest::certDir().empty());
  // minVersion is the floor each mask must give. Allowing only 1.2 keeps the floor at 1.2;
  // allowing only 1.0 and 1.1 gives 1.3, because those two are not enabled; excluding 1.2 also
  // gives 1.3; excluding SSLv3 changes nothing, so it stays 1.2.
  struct Row {
    bool protocolSet;
    uint32_t protocolMask;
    bool excludedSet;
    uint32_t excludedMask;
    int minVersion;
  } rows[] = {
      {true, _MQCLIENT_SSL_PROTO_TLSV1_2, false, 0, TLS1_2_VERSION},
      {true, _MQCLIENT_SSL_PROTO_TLSV1 | _MQCLIENT_SSL_PROTO_TLSV1_1, false, 0, TLS1_3_VERSION},
      {false, 0, true, _MQCLIENT_SSL_PROTO_TLSV1_2, TLS1_3_VERSION},
      {false, 0, true, _MQCLIENT_SSL_PROTO_SSLV3, TLS1_2_VERSION},
  };
  for (const Row &r : rows) {
    _mqClient_sslConfig_t config = baseConfig();
    config.protocolSet = r.protocolSet;
    config.protocolMask = r.protocolMask;
    config.excludedSet = r.excludedSet;
    config.excludedMask = r.excludedMask;
    tlstest::Stack stack(config);
    stack.startPeer({});
    ASSERT_TRUE(stack.connect()) << lastErrorText();
    EXPECT_EQ(SSL_get_min_proto_version(stack.layer().ssl_p), r.minVersion) << r.protocolMask << "/" << r.excludedMask;
    // Even the row that lists only TLS 1.2 must negotiate 1.3 with this peer.
    EXPECT_EQ(SSL_version(stack.layer().ssl_p), TLS1_3_VERSION);
  }
}

// Excluding 1.2 raises the client's floor to 1.3 while the peer stops at 1.2, so the two share no
// version and the handshake has to fail.
TEST_F(TlsContext, Tls12OnlyRouterIsRefusedWhenTls12IsExcluded) {
  ASSERT_FALSE(tlstest::certDir().empty());
  _mqClient_sslConfig_t config = baseConfig();
  config.excludedSet = true;
  config.excludedMask = _MQCLIENT_SSL_PROTO_TLSV1_2;
  tlstest::Stack stack(config);
  tlstest::PeerOptions opt;
  opt.maxVersion = TLS1_2_VERSION;
  stack.startPeer(opt);
  EXPECT_FALSE(stack.connect());
  EXPECT_TRUE(stack.upper().failed);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_EQ(lastErrorText().rfind("SSL error: '", 0), 0u) << lastErrorText();
}

}  // namespace
