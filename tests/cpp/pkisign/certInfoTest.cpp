/*
 * Checks the end of validity and the person id read from certificates inside PKCS#12 files. Each
 * test loads a signer from a fixture file and passes its certificate to the function under test.
 * Expected dates are either written in the table or read from a matching PEM file by the openssl
 * command line.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkiFixture.h"
#include "pkisign/caSigner.h"
#include "pkisign/certInfo.h"

using namespace velvona::pkisign;

namespace {

std::string iso(const UtcDateTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02uZ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

struct NotAfterCase {
  const char* file;
  const char* expected;  // nullptr: whatever the openssl command line reads
};

class CertNotAfter : public ::testing::TestWithParam<NotAfterCase> {};

// The table reaches for extremes: 1969 lies before the Unix epoch, where a time count is negative,
// and 9999 is the last year four digits can hold.
TEST_P(CertNotAfter, reads_back_exactly) {
  const NotAfterCase& c = GetParam();
  auto signer = load_ca_signer(pkitest::fixture(c.file), pkitest::kPassword, "");
  ASSERT_TRUE(signer.ok()) << signer.error().text();
  auto not_after = cert_not_after(signer.value()->certificate());
  ASSERT_TRUE(not_after.ok()) << not_after.error().text();

  std::string expected;
  if (c.expected) {
    expected = c.expected;
  } else {
    // The PEM file shares the fixture's base name, so valid.p12 is compared with valid.pem.
    std::string pem = std::string(c.file).replace(std::string(c.file).find(".p12"), 4, ".pem");
    pkitest::Ran r = pkitest::run("openssl x509 -noout -enddate -dateopt iso_8601 -in " +
                                  pkitest::quote(pkitest::fixture(pem)));
    ASSERT_EQ(r.status, 0) << r.output;
    // The tool prints a label, an equals sign and the date; the label and the final newline are
    // cut off, leaving the same layout that iso produces.
    expected = r.output.substr(r.output.find('=') + 1);
    expected.erase(expected.find_last_not_of("\n") + 1);
  }
  EXPECT_EQ(iso(not_after.value()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CertNotAfter,
    ::testing::Values(NotAfterCase{"fixed.p12", "2030-01-15 12:34:56Z"},
                      NotAfterCase{"far.p12", "9999-12-31 23:59:59Z"},
                      NotAfterCase{"old.p12", "1969-07-04 12:00:00Z"},
                      NotAfterCase{"expired.p12", "2020-01-01 00:00:00Z"},
                      NotAfterCase{"notyet.p12", "2041-01-01 00:00:00Z"},
                      NotAfterCase{"valid.p12", nullptr}, NotAfterCase{"other.p12", nullptr}),
    [](const auto& info) {
      // Test names may not contain a dot, so fixed.p12 becomes fixed.
      std::string n = info.param.file;
      return n.substr(0, n.find('.'));
    });

TEST(CertCommonName, is_the_text_before_the_first_hyphen) {
  const struct {
    const char* file;
    const char* expected;
  } cases[] = {
      {"valid.p12", "A123456789"},      // "A123456789-TEST-USER-01": more hyphens follow
      {"nohyphen.p12", "C111222333"},   // the whole name
      {"leadhyphen.p12", ""},           // "-leading"
      {"other.p12", "B987654321"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto signer = load_ca_signer(pkitest::fixture(c.file), pkitest::kPassword, "");
    ASSERT_TRUE(signer.ok()) << signer.error().text();
    // A name that starts with a hyphen gives an empty id and still counts as success, not as a
    // missing name.
    auto cn = cert_common_name(signer.value()->certificate());
    ASSERT_TRUE(cn.ok()) << cn.error().text();
    EXPECT_EQ(cn.value(), c.expected);
  }
}

}  // namespace
