/*
 * Signs data with signers loaded from the fixtures and has the openssl command line verify the
 * result and return the embedded content. Plain signatures go to the checker as they are, while
 * timestamped ones are percent-decoded first. Further tests pin down the clock handling, the
 * percent encoding and the exact sequence of debug log lines.
 */
#include <gtest/gtest.h>
#include <velvona/log.h>

#include <chrono>
#include <optional>
#include <string>

#include "pkiFixture.h"
#include "pkisign/caSigner.h"
#include "pkisign/signing.h"

using namespace velvona::pkisign;
using namespace std::string_literals;

namespace {

constexpr const char* kIp = "203.0.113.7";

// Returns null after recording a failure, so callers assert on the pointer before using it.
// ADD_FAILURE is used because the fatal ASSERT macros work only in functions returning void.
std::unique_ptr<CaSigner> load(const std::string& file) {
  auto s = load_ca_signer(pkitest::fixture(file), pkitest::kPassword, kIp);
  if (!s.ok()) ADD_FAILURE() << file << ": " << s.error().text();
  return s.ok() ? std::move(s).value() : nullptr;
}

// The loop variable is unsigned because isalnum is undefined for negative values. An empty string
// passes, so callers that need content check for it separately.
bool only_letters_digits(const std::string& s, const std::string& also) {
  for (unsigned char c : s)
    if (!std::isalnum(c) && also.find(static_cast<char>(c)) == std::string::npos) return false;
  return true;
}

// The data is a std::string, not a C string, so that a row can hold NUL bytes.
struct SignCase {
  const char* name;
  const char* file;
  std::string data;
  // Certificates not valid today verify with the dates left out.
  bool ignore_dates = false;
};

std::ostream& operator<<(std::ostream& os, const SignCase& c) { return os << c.name; }

class Sign : public ::testing::TestWithParam<SignCase> {};

TEST_P(Sign, makes_signed_data_that_openssl_verifies) {
  const SignCase& c = GetParam();
  auto signer = load(c.file);
  ASSERT_TRUE(signer);
  auto sig = sign(*signer, c.data);
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  EXPECT_FALSE(sig.value().empty());
  // Hyphens, spaces and line breaks are not in the allowed set, so PEM header lines or wrapped
  // base64 would fail here.
  EXPECT_TRUE(only_letters_digits(sig.value(), "+/=")) << sig.value();

  pkitest::Checked checked = pkitest::check_signature(sig.value(), c.ignore_dates);
  EXPECT_TRUE(checked.verified) << checked.log;
  EXPECT_EQ(checked.content, c.data);
  EXPECT_EQ(checked.certificates, 1) << "only the user certificate travels";
}

// The binary row needs its s suffix: with it the data is 14 bytes, without it the text would stop
// at the NUL after 6. The space after \x80 matters too, since the following "e" would otherwise be
// read as another hex digit.
const SignCase kSignCases[] = {
    {"text", "valid.p12", "hello, broker"},
    {"binary_bytes_kept_as_they_are", "valid.p12", "a\r\nb\nc\0d\xff\x80 end"s},
    {"large", "valid.p12", std::string(200000, 'x')},
    {"single_byte", "valid.p12", "z"},
    {"legacy_file", "legacy.p12", "legacy payload"},
    {"pbe_3des_file", "des3.p12", "3des payload"},
    {"ec_key", "ec.p12", "ec payload"},
    {"chain_file_carries_only_user_certificate", "chain.p12", "chain payload"},
    {"expired_certificate", "expired.p12", "old payload", true},
    {"not_yet_valid_certificate", "notyet.p12", "future payload", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Sign, ::testing::ValuesIn(kSignCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty text still gives a SignedData with its (empty) content embedded.
TEST(SignEmpty, empty_text_is_signed_data_with_empty_content) {
  auto signer = load("valid.p12");
  ASSERT_TRUE(signer);
  // A default string_view has a null data pointer as well as size 0, so this covers both.
  auto sig = sign(*signer, std::string_view());
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  pkitest::Scratch s;
  pkitest::write_file(s.path("sig.b64"), sig.value());
  pkitest::Ran parsed = pkitest::run("openssl base64 -d -A -in " + pkitest::quote(s.path("sig.b64")) +
                                     " | openssl asn1parse -inform DER");
  // The shell reports the status of the last command in a pipeline, so this is the result of
  // asn1parse.
  ASSERT_EQ(parsed.status, 0) << parsed.output;
  EXPECT_NE(parsed.output.find(":pkcs7-signedData"), std::string::npos) << parsed.output;
  pkitest::Checked checked = pkitest::check_signature(sig.value());
  // Needed beside the content check, because an output file that was never written also reads as
  // empty.
  EXPECT_TRUE(checked.verified) << checked.log;
  EXPECT_EQ(checked.content, "");
}

TEST(SignTimestamped, signs_identity_and_current_seconds_percent_encoded) {
  auto signer = load("valid.p12");
  ASSERT_TRUE(signer);
  // Readings before and after the call bracket the signed second; all three are often equal, so
  // the comparisons below include equality.
  long long before = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  auto sig = sign_timestamped(*signer);
  long long after = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  // Base64's +, / and = must have become escapes, which leaves % as the only extra character.
  EXPECT_TRUE(only_letters_digits(sig.value(), "%")) << sig.value();

  pkitest::Checked checked = pkitest::check_signature(pkitest::percent_decode(sig.value()));
  EXPECT_TRUE(checked.verified) << checked.log;
  std::string prefix = "A123456789"s + kIp;
  // Fatal, because the seconds are cut out by the length of this prefix.
  ASSERT_EQ(checked.content.rfind(prefix, 0), 0u) << checked.content;
  std::string secs = checked.content.substr(prefix.size());
  ASSERT_FALSE(secs.empty());
  // stoll would accept a leading sign or space and ignore trailing text, so the digits are checked
  // first.
  EXPECT_TRUE(only_letters_digits(secs, "") &&
              secs.find_first_not_of("0123456789") == std::string::npos)
      << secs;
  long long t = std::stoll(secs);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST(SignTimestamped, fixed_clock_signs_that_second) {
  auto signer = load("valid.p12");
  ASSERT_TRUE(signer);
  // The 999 milliseconds tell truncation from rounding: the signed second must be 1700000000, not
  // 1700000001.
  auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  auto sig = sign_timestamped(*signer, at);
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  pkitest::Checked checked = pkitest::check_signature(pkitest::percent_decode(sig.value()));
  EXPECT_TRUE(checked.verified) << checked.log;
  EXPECT_EQ(checked.content, "A123456789"s + kIp + "1700000000");
}

TEST(SignTimestamped, clock_before_epoch_fails) {
  auto signer = load("valid.p12");
  ASSERT_TRUE(signer);
  // -1 ms is the edge case: cut to whole seconds it becomes 0, which looks valid, so the sign has
  // to be noticed before that conversion.
  for (long long ms : {-1LL, -1000LL, -86400000LL}) {
    auto sig = sign_timestamped(*signer, std::chrono::system_clock::time_point(
                                             std::chrono::milliseconds(ms)));
    ASSERT_FALSE(sig.ok()) << ms;
    EXPECT_EQ(sig.error().kind, SignerErrorKind::SystemTime);
    EXPECT_EQ(sig.error().text(), "SystemTime Error second time provided was later than self");
  }
}

TEST(PercentEncode, keeps_only_letters_and_digits) {
  // The marks -_.~ are escaped too, although common URL encoding leaves them alone. The last row
  // checks that a NUL does not end the input and that high bytes give exactly two digits.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09", "AZaz09"},
      {"a+b/c=", "a%2Bb%2Fc%3D"},
      {"-_.~ ", "%2D%5F%2E%7E%20"},
      {"\x00\xff\x80"s, "%00%FF%80"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(SignLog, logs_each_step_at_debug_and_nothing_secret) {
  auto signer = load("valid.p12");
  ASSERT_TRUE(signer);
  // Opened after the signer is loaded, so the comparison covers the signing steps alone.
  velvona::log::Capture capture({.max_level = velvona::log::Level::Debug});
  auto sig = sign_timestamped(*signer);
  ASSERT_TRUE(sig.ok());
  std::vector<std::string> steps;
  for (const std::string& line : capture.lines()) {
    ASSERT_NE(line.find("DEBUG pkisign: "), std::string::npos) << line;
    // The 9 is the length of "pkisign: ", which leaves just the message.
    steps.push_back(line.substr(line.find("pkisign: ") + 9));
  }
  // The whole list is compared, so an added, dropped, reworded or reordered log line fails the
  // test, including one that would print a secret.
  EXPECT_EQ(steps, (std::vector<std::string>{"now", "get now done.", "new stack", "sign",
                                             "signed done to pem", "to pem done", "split",
                                             "done"}));
}

}  // namespace
