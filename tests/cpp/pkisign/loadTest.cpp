/*
 * Loads PKCS#12 fixtures through load_ca_signer and checks either the signer that comes out or the
 * exact kind and wording of the failure. One parameterized body runs each table row and picks the
 * success or failure branch by whether the row has a person id. The separate tests cover what a
 * row cannot express: a password with a NUL byte, a file altered at run time, and loads that
 * follow one another in one process.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkiFixture.h"
#include "pkisign/caSigner.h"

using namespace velvona::pkisign;

namespace {

constexpr const char* kIp = "203.0.113.7";

// A null person_id marks a failure row. An empty one is still a success: it says the signer loads
// and carries an empty id.
struct LoadCase {
  const char* name;
  // A name starting with '/' is used as it stands; others are looked up in the fixture directory.
  const char* file;
  // Must not be null, because the test body reads its first character.
  const char* password;
  // Success: the person id the signer carries.
  const char* person_id;
  // Failure: the kind, and the text exactly, or its start and a part
  // (OpenSSL's own wording carries file names and line numbers).
  SignerErrorKind kind = SignerErrorKind::OpenSsl;
  // Each of the three text fields is checked only when set, so a row can combine a prefix with a
  // part.
  const char* text = nullptr;
  const char* text_prefix = nullptr;
  const char* text_part = nullptr;
};

// GoogleTest prints a failing parameter through this; without it the struct would show as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const LoadCase& c) { return os << c.name; }

class LoadCaSigner : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadCaSigner, opens_the_file_or_names_what_is_wrong) {
  const LoadCase& c = GetParam();
  std::string path = c.file[0] == '/' ? c.file : pkitest::fixture(c.file);
  auto loaded = load_ca_signer(path, c.password, kIp);
  if (c.person_id) {
    // Fatal, because the lines below dereference the signer.
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    const CaSigner& s = *loaded.value();
    EXPECT_EQ(s.person_id(), c.person_id);
    // Id and address are joined with no separator, as in "A123456789203.0.113.7"; with an empty id
    // only the address remains.
    EXPECT_EQ(s.identity_text(), std::string(c.person_id) + kIp);
    EXPECT_NE(s.certificate(), nullptr);
    EXPECT_NE(s.private_key(), nullptr);
    return;
  }
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(signer_error_name(loaded.error().kind), signer_error_name(c.kind));
  std::string text = loaded.error().text();
  if (c.text) {
    EXPECT_EQ(text, c.text);
  }
  if (c.text_prefix) {
    // Searching backwards from position 0 can match only at index 0, so this is a starts-with
    // test.
    EXPECT_EQ(text.rfind(c.text_prefix, 0), 0u) << text;
  }
  if (c.text_part) {
    EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
  }
  // No password may leak into an error.
  if (*c.password) {
    // An empty password is found at index 0 of any text, hence the guard around this check.
    EXPECT_EQ(text.find(c.password), std::string::npos) << text;
  }
}

// Rows fill the fields by position, so a failure row matched by prefix puts nullptr in the exact
// text first. The ReadFile rows spell out Linux errno numbers and wording. The endless device has
// no end of file, so that row finishes only if the loader limits how much it reads.
const LoadCase kLoadCases[] = {
    {"modern_encryption", "valid.p12", pkitest::kPassword, "A123456789"},
    {"legacy_rc2_and_3des", "legacy.p12", pkitest::kPassword, "A123456789"},
    {"pbe_sha1_3des", "des3.p12", pkitest::kPassword, "A123456789"},
    {"ec_key", "ec.p12", pkitest::kPassword, "E555666777"},
    {"with_issuer_chain", "chain.p12", pkitest::kPassword, "A123456789"},
    {"without_mac", "nomac.p12", pkitest::kPassword, "A123456789"},
    {"empty_password", "emptypass.p12", "", "A123456789"},
    {"common_name_without_hyphen", "nohyphen.p12", pkitest::kPassword, "C111222333"},
    {"common_name_starting_with_hyphen", "leadhyphen.p12", pkitest::kPassword, ""},
    {"another_person", "other.p12", pkitest::kPassword, "B987654321"},
    {"expired_still_loads", "expired.p12", pkitest::kPassword, "A123456789"},
    {"not_yet_valid_still_loads", "notyet.p12", pkitest::kPassword, "A123456789"},

    {"wrong_password", "valid.p12", "not-the-password", nullptr,
     SignerErrorKind::CaPasswordIncorrect, nullptr, "Ca Password Incorrect error:",
     ":mac verify failure:"},
    {"wrong_password_legacy", "legacy.p12", "not-the-password", nullptr,
     SignerErrorKind::CaPasswordIncorrect, nullptr, "Ca Password Incorrect error:",
     ":mac verify failure:"},
    {"wrong_password_without_mac", "nomac.p12", "not-the-password", nullptr,
     SignerErrorKind::CaPasswordIncorrect, nullptr, "Ca Password Incorrect error:"},
    {"password_for_passwordless_file", "emptypass.p12", "x", nullptr,
     SignerErrorKind::CaPasswordIncorrect, nullptr, "Ca Password Incorrect error:"},
    {"empty_password_for_protected_file", "valid.p12", "", nullptr,
     SignerErrorKind::CaPasswordIncorrect, nullptr, "Ca Password Incorrect error:"},

    {"no_common_name", "nocn.p12", pkitest::kPassword, nullptr,
     SignerErrorKind::CertPersonIdNotFound, "Cert Person ID Not Found"},
    {"certificate_without_key", "nokey.p12", pkitest::kPassword, nullptr,
     SignerErrorKind::PKeyNotFound, "PKey Not Found"},
    {"key_without_certificate", "nocert.p12", pkitest::kPassword, nullptr,
     SignerErrorKind::CertNotFound, "Cert Not Found"},
    {"base64_text_not_der", "base64.p12", pkitest::kPassword, nullptr, SignerErrorKind::OpenSsl,
     nullptr, "OpenSSL Error error:"},
    {"truncated_der", "truncated.p12", pkitest::kPassword, nullptr, SignerErrorKind::OpenSsl,
     nullptr, "OpenSSL Error error:"},
    {"missing_file", "missing.p12", pkitest::kPassword, nullptr, SignerErrorKind::ReadFile,
     "ReadFile Error No such file or directory (os error 2)"},
    {"directory", "ca-db", pkitest::kPassword, nullptr, SignerErrorKind::ReadFile,
     "ReadFile Error Is a directory (os error 21)"},
    {"endless_device", "/dev/zero", pkitest::kPassword, nullptr, SignerErrorKind::ReadFile,
     "ReadFile Error File too large (os error 27)"},
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, LoadCaSigner, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A C string cannot hold the NUL case, so it stands outside the table.
TEST(LoadCaSignerPassword, holding_a_nul_byte_is_refused_as_incorrect) {
  using namespace std::string_literals;
  // The s suffix keeps all 16 bytes. The 11 before the NUL are the right password for this file,
  // so code that cut the text at the NUL would open it and fail this test.
  auto loaded = load_ca_signer(pkitest::fixture("valid.p12"), "user-pass-1\0tail"s, kIp);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(), "Ca Password Incorrect password holds a NUL byte");
}

// A file whose MAC names a digest this build does not know cannot be
// checked at all: that is the file's fault, and must not read as a wrong
// password, or the user would retype a right one forever.
TEST(LoadCaSignerPassword, unknown_mac_digest_is_not_a_wrong_password) {
  std::string der = pkitest::read_file(pkitest::fixture("valid.p12"));
  const std::string sha256_oid = "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01";
  // A PKCS#12 file stores its MAC data after its contents, so the last match is the one in the
  // MAC.
  std::size_t at = der.rfind(sha256_oid);
  ASSERT_NE(at, std::string::npos);
  // Only the last of the 11 bytes changes, from 0x01 to 0x7f. The length stays the same, so the
  // DER around it still parses and only the digest is unknown.
  der[at + sha256_oid.size() - 1] = '\x7f';
  pkitest::Scratch s;
  // The altered copy goes to a scratch directory because other tests share the fixture.
  pkitest::write_file(s.path("odd-mac.p12"), der);

  auto loaded = load_ca_signer(s.path("odd-mac.p12"), pkitest::kPassword, kIp);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, SignerErrorKind::OpenSsl) << loaded.error().text();
  EXPECT_EQ(loaded.error().text().rfind("OpenSSL Error error:", 0), 0u);
}

// OpenSSL keeps errors in a per-thread queue until they are taken out, so entries left by one load
// could turn up in the text of a later one. The order of the three loads matters: decoding
// failure, success, then a wrong password.
TEST(LoadCaSignerQueue, a_failure_leaves_no_stale_openssl_errors) {
  auto bad = load_ca_signer(pkitest::fixture("base64.p12"), pkitest::kPassword, kIp);
  ASSERT_FALSE(bad.ok());
  auto good = load_ca_signer(pkitest::fixture("valid.p12"), pkitest::kPassword, kIp);
  ASSERT_TRUE(good.ok()) << good.error().text();
  auto wrong = load_ca_signer(pkitest::fixture("valid.p12"), "nope", kIp);
  ASSERT_FALSE(wrong.ok());
  // Only this failure's own entries, not the base64 file's decoding errors.
  EXPECT_EQ(wrong.error().text().find("wrong tag"), std::string::npos) << wrong.error().text();
  EXPECT_EQ(wrong.error().text().find("header too long"), std::string::npos);
}

}  // namespace
