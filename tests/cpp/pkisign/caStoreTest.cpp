/*
 * Checks how a CaStore takes in PKCS#12 files and then signs and reports expiry for the people
 * they belong to. A table of files, passwords and clock times drives activation against a fresh
 * store, comparing the result, the stored count and the logged warnings. Later tests activate
 * through a shared fixture and look entries up by the person id taken from the certificate.
 * Signatures are verified by decoding them and comparing the signed content, also while other
 * activations replace the entry being used.
 */
#include <gtest/gtest.h>
#include <velvona/log.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkiFixture.h"
#include "pkisign/caStore.h"

using namespace velvona::pkisign;
using namespace std::chrono;
using namespace std::string_literals;

namespace {

// Public address passed to activation unless a test gives its own; it comes from a range reserved
// for documentation.
constexpr const char* kIp = "203.0.113.7";

// Formats a date at fixed width, 20 characters for a four-digit year, which a test below uses to
// tell a date from an error text.
std::string iso(const UtcDateTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02uZ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// Builds a UTC time point from calendar parts, independent of the local time zone; utc(2030, 1,
// 15, 23, 59) is one minute before the end of that day.
system_clock::time_point utc(int y, unsigned m, unsigned d, unsigned h = 0, unsigned min = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

// Keeps the captured WARN lines of the CA module and strips everything up to the first colon
// followed by a space. The double colons in the module path have no space after them, so what
// remains is the message alone.
std::vector<std::string> warnings(const velvona::log::Capture& c) {
  std::vector<std::string> out;
  for (const std::string& line : c.lines())
    if (line.find(" WARN velvona::api::api_v1::auth::ca: ") != std::string::npos)
      out.push_back(line.substr(line.find(": ") + 2));
  return out;
}

struct ActivateCase {
  const char* name;
  const char* file;
  const char* password;
  std::optional<system_clock::time_point> now;  // none: the real clock
  const char* error;                            // nullptr: activates
  // Compared only in rows that expect an error; rows that activate name it just to reach the
  // warning field after it.
  CaErrorKind kind = CaErrorKind::CaError;
  const char* warning = nullptr;                // the one WARN expected, if any
  // Compares only the start of the error text, for the row whose message goes on with OpenSSL's
  // own wording.
  bool error_is_prefix = false;
};

// Lets GoogleTest print a failing parameter by its name instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const ActivateCase& c) { return os << c.name; }

class ActivateCa : public ::testing::TestWithParam<ActivateCase> {};

TEST_P(ActivateCa, accepts_or_refuses_by_file_password_and_date) {
  const ActivateCase& c = GetParam();
  CaStore store;
  // Must exist before the activation below, or the warning it logs would not be captured.
  velvona::log::Capture capture;
  auto path = pkitest::fixture(c.file);
  // Days are counted by calendar date, not by elapsed time. From 5 January 23:59 to the expiry on
  // the 15th is little more than nine and a half days, yet it counts as 10 and gives no warning,
  // while 6 January counts as 9 and does. On the 15th itself the count is 0 and activation still
  // succeeds, even after the hour of expiry.
  auto r = c.now ? store.activate_ca(path, c.password, kIp, *c.now)
                 : store.activate_ca(path, c.password, kIp);
  if (!c.error) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r.value());
    EXPECT_EQ(store.size(), 1u);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ca_error_name(r.error().kind), ca_error_name(c.kind));
    if (c.error_is_prefix)
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.error);
    // A refused activation must leave nothing behind in the store.
    EXPECT_EQ(store.size(), 0u);
  }
  // The whole list is compared, so an unexpected or repeated warning fails the test just as a
  // missing one does.
  std::vector<std::string> expected_warnings;
  if (c.warning) expected_warnings.push_back(c.warning);
  EXPECT_EQ(warnings(capture), expected_warnings);
}

// fixed.p12 expires 2030-01-15 12:34:56 UTC.
const ActivateCase kActivateCases[] = {
    {"valid_today", "valid.p12", pkitest::kPassword, std::nullopt, nullptr},
    {"legacy_file", "legacy.p12", pkitest::kPassword, std::nullopt, nullptr},
    {"expires_today_after_its_hour", "fixed.p12", pkitest::kPassword, utc(2030, 1, 15, 23, 59),
     nullptr, CaErrorKind::CaError, "CA expire after 0 days."},
    {"expires_in_9_days", "fixed.p12", pkitest::kPassword, utc(2030, 1, 6), nullptr,
     CaErrorKind::CaError, "CA expire after 9 days."},
    {"expires_in_10_days", "fixed.p12", pkitest::kPassword, utc(2030, 1, 5, 23, 59), nullptr},
    {"expired_yesterday", "fixed.p12", pkitest::kPassword, utc(2030, 1, 16), "Ca has expired!",
     CaErrorKind::CaExpired},
    {"expired_long_ago", "expired.p12", pkitest::kPassword, std::nullopt, "Ca has expired!",
     CaErrorKind::CaExpired},
    // Only the end of validity is checked at activation.
    {"not_yet_valid", "notyet.p12", pkitest::kPassword, std::nullopt, nullptr},
    {"wrong_password", "valid.p12", "wrong", std::nullopt, "Ca Password Incorrect",
     CaErrorKind::CaPasswordError},
    {"wrong_password_without_mac", "nomac.p12", "wrong", std::nullopt, "Ca Password Incorrect",
     CaErrorKind::CaPasswordError},
    {"missing_file", "missing.p12", pkitest::kPassword, std::nullopt,
     "CA error: ReadFile Error No such file or directory (os error 2)"},
    {"not_der", "base64.p12", pkitest::kPassword, std::nullopt, "CA error: OpenSSL Error error:",
     CaErrorKind::CaError, nullptr, true},
    {"no_common_name", "nocn.p12", pkitest::kPassword, std::nullopt,
     "CA error: Cert Person ID Not Found"},
    {"no_key", "nokey.p12", pkitest::kPassword, std::nullopt, "CA error: PKey Not Found"},
    {"no_certificate", "nocert.p12", pkitest::kPassword, std::nullopt, "CA error: Cert Not Found"},
};

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ActivateCa, ::testing::ValuesIn(kActivateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ActivateCaSession, without_public_ip_fails_before_reading_the_file) {
  CaStore store;
  // The missing file gives the same error as the valid one, which shows that the address is
  // checked before the file is opened.
  for (const char* file : {"valid.p12", "missing.p12"}) {
    auto r = store.activate_ca(pkitest::fixture(file), pkitest::kPassword, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CaErrorKind::PublicIpNotAvailable);
    EXPECT_EQ(r.error().text(), "Public IP not available");
  }
  EXPECT_EQ(store.size(), 0u);
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty store.
class ActivatedStore : public ::testing::Test {
 protected:
  // A failed assertion here returns from this helper only; the calling test carries on and later
  // checks may fail as a consequence.
  void activate(const char* file, const char* ip = kIp) {
    auto r = store_.activate_ca(pkitest::fixture(file), pkitest::kPassword, ip);
    ASSERT_TRUE(r.ok()) << file << ": " << r.error().text();
  }
  // Returns either the date or the error text as one string, so a test can compare both outcomes
  // with a single call.
  std::string expiry(const char* person) {
    auto r = store_.get_ca_expire_time(person);
    return r.ok() ? iso(r.value()) : r.error().text();
  }
  CaStore store_;
};

TEST_F(ActivatedStore, keys_by_the_certificates_own_person_id) {
  activate("valid.p12");
  activate("other.p12");
  EXPECT_EQ(store_.size(), 2u);
  EXPECT_EQ(expiry("B987654321").size(), 20u) << expiry("B987654321");
  // Lookups need the exact id: the full common name with its suffix, the id in lower case and the
  // empty string all miss, and each error repeats the id as it was given.
  for (const char* unknown : {"X000000000", "A123456789-TEST-USER-01", "a123456789", ""}) {
    SCOPED_TRACE(unknown);
    auto e = store_.get_ca_expire_time(unknown);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, CaErrorKind::CaNotActivated);
    EXPECT_EQ(e.error().text(), "CA not activated for person_id: "s + unknown);
    auto s = store_.sign_with_ca(unknown, "x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "CA not activated for person_id: "s + unknown);
    auto t = store_.sign_with_time(false, unknown);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "CA not activated for person_id: "s + unknown);
  }
}

TEST_F(ActivatedStore, another_persons_certificate_signs_nothing_for_this_person) {
  activate("other.p12");
  EXPECT_EQ(expiry("A123456789"), "CA not activated for person_id: A123456789");
  auto t = store_.sign_with_time(false, "A123456789");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, CaErrorKind::CaNotActivated);
  // The same call works for the certificate's owner, so the refusal above comes from the id and
  // not from a broken entry.
  EXPECT_TRUE(store_.sign_with_time(false, "B987654321").ok());
}

TEST_F(ActivatedStore, expiry_is_the_activated_certificates) {
  activate("fixed.p12");
  EXPECT_EQ(expiry("F246813579"), "2030-01-15 12:34:56Z");
}

TEST_F(ActivatedStore, activating_again_replaces_and_a_failure_keeps_the_entry) {
  activate("valid.p12");
  std::string first = expiry("A123456789");
  // Same person, a certificate with another end date: the second wins.
  activate("notyet.p12");
  EXPECT_EQ(store_.size(), 1u);
  EXPECT_EQ(expiry("A123456789"), "2041-01-01 00:00:00Z");
  // Going back to the first file restores the first date: the entry follows the last successful
  // activation.
  activate("valid.p12");
  EXPECT_EQ(expiry("A123456789"), first);

  // expired.p12 is A123456789's too; neither it nor a wrong password
  // disturbs what is stored.
  auto expired = store_.activate_ca(pkitest::fixture("expired.p12"), pkitest::kPassword, kIp);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().text(), "Ca has expired!");
  auto wrong = store_.activate_ca(pkitest::fixture("valid.p12"), "wrong", kIp);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(store_.size(), 1u);
  EXPECT_EQ(expiry("A123456789"), first);
}

TEST_F(ActivatedStore, sign_with_ca_gives_plain_base64_over_the_text) {
  activate("valid.p12");
  // Spaces, plus, slash and equals signs would show up any escaping applied to the text before it
  // is signed.
  const std::string text = "reserve 2330 1000 shares ~ + / =";
  auto sig = store_.sign_with_ca("A123456789", text);
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  // Unlike sign_with_time, this result is not percent-encoded and goes to the checker without
  // decoding.
  EXPECT_EQ(sig.value().find('%'), std::string::npos);
  pkitest::Checked c = pkitest::check_signature(sig.value());
  EXPECT_TRUE(c.verified) << c.log;
  EXPECT_EQ(c.content, text);
}

TEST_F(ActivatedStore, sign_with_time_uses_the_ip_given_at_activation) {
  // Differs from the default address, so finding it in the signed content proves that the value
  // given here was kept with the entry.
  activate("valid.p12", "198.51.100.23");
  auto sig = store_.sign_with_time(false, "A123456789");
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  // Base64 may contain plus, slash and equals signs; here they must appear as percent escapes, so
  // the result has to be decoded before it is verified.
  for (char c : sig.value()) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '%');
  pkitest::Checked c = pkitest::check_signature(pkitest::percent_decode(sig.value()));
  EXPECT_TRUE(c.verified) << c.log;
  // The person id is followed directly by the address with no separator. Only this beginning is
  // compared.
  EXPECT_EQ(c.content.rfind("A123456789198.51.100.23", 0), 0u) << c.content;
}

TEST(CaStoreSimulation, sign_with_time_is_empty_without_any_certificate) {
  CaStore store;
  // The first argument turns simulation on: the call succeeds with an empty signature although the
  // store holds no entry for this person.
  auto t = store.sign_with_time(true, "A123456789");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value(), "");
  // The other services still want an activated certificate.
  EXPECT_EQ(store.sign_with_ca("A123456789", "x").error().kind, CaErrorKind::CaNotActivated);
  EXPECT_EQ(store.get_ca_expire_time("A123456789").error().kind, CaErrorKind::CaNotActivated);
}

// Signers in flight keep their shard's read lock; an activation replacing
// the entry meanwhile must neither fail them nor free the signer under them.
TEST_F(ActivatedStore, signing_while_the_entry_is_replaced) {
  // Has to come before the threads start, since a signer finding no entry would count as a
  // failure.
  activate("valid.p12");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, signed_count{0};
  // One slot per thread, each written by its own thread and read only after the join, so no lock
  // is needed.
  std::vector<std::string> samples(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        // Odd threads sign with the time and even ones sign the fixed payload, so both signing
        // paths run against the replacements.
        auto r = i % 2 ? store_.sign_with_time(false, "A123456789")
                       : store_.sign_with_ca("A123456789", "payload");
        if (!r.ok()) {
          ++failures;
          continue;
        }
        samples[i] = r.value();
        ++signed_count;
      }
    });
  // Alternates two files of the same person, starting with legacy.p12, so each round replaces the
  // one entry and the size stays 1.
  for (int n = 0; n < 20; ++n) activate(n % 2 ? "valid.p12" : "legacy.p12");
  while (signed_count.load() < 40) std::this_thread::yield();
  stop = true;
  // Joining comes before the samples are read and before the fixture destroys the store the
  // threads use.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store_.size(), 1u);
  pkitest::Checked c = pkitest::check_signature(samples[0]);
  EXPECT_TRUE(c.verified) << c.log;
  EXPECT_EQ(c.content, "payload");
  // Slot 1 belongs to an odd thread, so its signature is percent-encoded, unlike slot 0.
  c = pkitest::check_signature(pkitest::percent_decode(samples[1]));
  EXPECT_TRUE(c.verified) << c.log;
}

TEST(CaErrorText, every_kind_reads_as_the_core_library_words_it) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The detail string appears in the text for this kind and for CaNotActivated; the other three
  // have fixed wording.
  EXPECT_EQ((CaError{CaErrorKind::CaError, "PKey Not Found"}).text(), "CA error: PKey Not Found");
  EXPECT_EQ((CaError{CaErrorKind::CaExpired, {}}).text(), "Ca has expired!");
  EXPECT_EQ((CaError{CaErrorKind::CaPasswordError, {}}).text(), "Ca Password Incorrect");
  EXPECT_EQ((CaError{CaErrorKind::CaNotActivated, "P1"}).text(),
            "CA not activated for person_id: P1");
  EXPECT_EQ((CaError{CaErrorKind::PublicIpNotAvailable, {}}).text(), "Public IP not available");
}

}  // namespace
