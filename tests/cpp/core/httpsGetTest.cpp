// The HTTPS GET end to end against real peers on loopback: the cases are
// tests/python/transports/test_site_https.py, which starts the peers and
// runs this program's HttpsGetLive.Get once per case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "httpsGet.h"
#include "https/tlsStream.h"

namespace velvona::detail {
namespace {

// GETs $VN_HTTPS_LIVE_URL (through $VN_HTTPS_LIVE_PROXY when that is set)
// within $VN_HTTPS_LIVE_TIMEOUT_MS and writes the outcome and how long it
// took as JSON to $VN_HTTPS_LIVE_OUT.
TEST(HttpsGetLive, Get) {
  const char *out = std::getenv("VN_HTTPS_LIVE_OUT");
  if (!out) GTEST_SKIP() << "run from tests/python/transports/test_site_https.py";
  const char *url = std::getenv("VN_HTTPS_LIVE_URL");
  const char *timeout = std::getenv("VN_HTTPS_LIVE_TIMEOUT_MS");
  ASSERT_TRUE(url && timeout);
  std::optional<std::string> proxy;
  if (const char *p = std::getenv("VN_HTTPS_LIVE_PROXY")) proxy = p;
  const auto start = std::chrono::steady_clock::now();
  HttpsOutcome got = https_get(url, proxy, std::chrono::milliseconds(std::atol(timeout)));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  static constexpr const char *kStages[] = {"Sent", "Answered", "Body"};
  nlohmann::json j = {{"stage", kStages[static_cast<int>(got.stage)]},
                      {"status", got.status},
                      {"body", got.body},
                      {"error", got.error},
                      {"ms", took.count()}};
  // dump() refuses bytes that are not UTF-8; a body is shown as Latin-1.
  std::ofstream(out) << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Where OpenSSL's built-in store is missing (a wheel's OpenSSL on another
// distribution) the first bundle that exists stands in; none is none.
TEST(HttpsTrustStore, TheFirstReadableKnownBundleStandsIn) {
  const std::string here = ::testing::TempDir() + "vn-bundle.pem";
  std::ofstream(here) << "\n";
  const char *both[] = {"/nonexistent/one.pem", here.c_str(), "/etc/hostname"};
  EXPECT_STREQ(first_readable(both), here.c_str());
  const char *none[] = {"/nonexistent/one.pem", "/nonexistent/two.pem"};
  EXPECT_EQ(first_readable(none), nullptr);
  std::remove(here.c_str());
}

}  // namespace
}  // namespace velvona::detail
