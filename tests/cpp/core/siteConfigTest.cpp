#include "velvona/core/siteConfig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "coreTestUtil.h"
#include "velvona/base58.h"
#include "velvona/codec/writer.h"
#include "velvona/core/runtime.h"

namespace velvona {
namespace {

using testing::ScopedEnv;

// Keys made here: the client's pair and the site sender's pair.
struct TestKeys {
  std::array<std::uint8_t, 32> client_pk{}, client_sk{}, sender_pk{}, sender_sk{};
  TestKeys() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_box_keypair(client_pk.data(), client_sk.data());
    crypto_box_keypair(sender_pk.data(), sender_sk.data());
  }
  SiteKeys client() const { return SiteKeys{client_sk, sender_pk}; }
  // nonce || box of `plain`, as base58.
  std::string seal(std::string_view plain) const {
    std::vector<std::uint8_t> out(crypto_box_NONCEBYTES + crypto_box_MACBYTES + plain.size());
    randombytes_buf(out.data(), crypto_box_NONCEBYTES);
    if (crypto_box_easy(out.data() + crypto_box_NONCEBYTES,
                        reinterpret_cast<const unsigned char *>(plain.data()), plain.size(), out.data(),
                        client_pk.data(), sender_sk.data()) != 0) {
      throw std::runtime_error("crypto_box_easy failed");
    }
    return base58_encode(out);
  }
};

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::string config_map(std::vector<std::pair<std::string, std::string>> entries) {
  codec::Writer w;
  w.map_header(static_cast<std::uint32_t>(entries.size()));
  for (auto &[k, v] : entries) {
    w.str(k);
    w.str(v);
  }
  return w.take();
}

const SiteConfig kConfig{"tcp://127.0.0.1:5555", "velvona", "user", "pw"};
std::string good_plain() {
  return config_map({{"host", kConfig.host}, {"vpn", kConfig.vpn}, {"user", kConfig.user},
                     {"password", kConfig.password}});
}

TEST(OpenSiteConfig, OpensBothFormsOfTheConfiguration) {
  TestKeys k;
  codec::Writer arr;
  arr.array_header(4);
  for (auto *s : {&kConfig.host, &kConfig.vpn, &kConfig.user, &kConfig.password}) arr.str(*s);
  const std::string plains[] = {
      good_plain(),
      config_map({{"password", "pw"}, {"trace", "x"}, {"user", "user"}, {"vpn", "velvona"},
                  {"host", kConfig.host}}),
      arr.take(),
  };
  for (const auto &plain : plains) {
    auto r = open_site_config(k.seal(plain), k.client());
    ASSERT_TRUE(std::holds_alternative<SiteConfig>(r)) << std::get<SiteOpenError>(r).text;
    EXPECT_EQ(std::get<SiteConfig>(r), kConfig);
  }
}

TEST(OpenSiteConfig, RefusesWhatIsNotASealedConfiguration) {
  TestKeys k, other;
  codec::Writer three;
  three.array_header(3);
  for (int n = 0; n < 3; ++n) three.str("x");
  codec::Writer int_host;
  int_host.map_header(4);
  int_host.str("host");
  int_host.uinteger(1);
  for (auto *f : {"vpn", "user", "password"}) {
    int_host.str(f);
    int_host.str("x");
  }
  std::vector<std::uint8_t> short_box(24 + 16, 0);
  struct Case {
    const char *name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"error page", "<html>500</html>", "not base58: *"},
      {"no nonce", base58_encode(std::vector<std::uint8_t>(23, 7)), "sealed text of 23 bytes has no nonce"},
      {"16-byte box", base58_encode(short_box), "box of 16 bytes is too short"},
      {"other keys", other.seal(good_plain()), "box does not open under the site keys"},
      {"missing field", k.seal(config_map({{"host", "h"}, {"vpn", "v"}, {"user", "u"}})),
       "not a site configuration: missing field `password`"},
      {"duplicate field",
       k.seal(config_map({{"host", "h"}, {"host", "h"}, {"vpn", "v"}, {"user", "u"}, {"password", "p"}})),
       "not a site configuration: duplicate field `host`"},
      {"integer host", k.seal(int_host.take()), "not a site configuration: *"},
      {"three values", k.seal(three.take()), "not a site configuration: *"},
      {"not MessagePack", k.seal("\xc1"), "not a site configuration: *"},
  };
  for (const Case &c : cases) {
    auto r = open_site_config(c.text, k.client());
    ASSERT_TRUE(std::holds_alternative<SiteOpenError>(r)) << c.name;
    const std::string &got = std::get<SiteOpenError>(r).text;
    if (c.error.back() == '*') {
      EXPECT_EQ(got.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
  // A changed byte anywhere in the box fails authentication.
  auto raw = base58_decode(k.seal(good_plain()));
  raw[30] ^= 1;
  EXPECT_EQ(std::get<SiteOpenError>(open_site_config(base58_encode(raw), k.client())).text,
            "box does not open under the site keys");
}

TEST(SiteKeySetting, AcceptsHexOrBase58OfExactly32Bytes) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t n = 0; n < 32; ++n) key[n] = static_cast<std::uint8_t>(n * 7 + 1);
  EXPECT_EQ(parse_site_key(hex(key)), key);
  EXPECT_EQ(parse_site_key(base58_encode(key)), key);
  std::string why;
  EXPECT_FALSE(parse_site_key(hex(key).substr(2), &why));
  EXPECT_EQ(why, "neither 64 hex digits nor base58");
  EXPECT_FALSE(parse_site_key(base58_encode(std::span(key).first(31)), &why));
  EXPECT_EQ(why, "decodes to 31 bytes, not 32");
}

TEST(SiteSourcesFromSettings, ReadsTheEnvironment) {
  TestKeys k;
  ScopedEnv h("VN_SITE_HOSTS", " a.example:1 , b.example:2 ");
  ScopedEnv s("VN_SITE_SECRET_KEY", hex(k.client_sk));
  ScopedEnv p("VN_SITE_SENDER_PUBLIC_KEY", base58_encode(k.sender_pk));
  ScopedEnv f("VN_SITE_FALLBACK_PROD", "FALLBACK");
  auto src = SiteSources::from_settings();
  EXPECT_EQ(src.hosts, (std::vector<std::string>{"a.example:1", "b.example:2"}));
  ASSERT_TRUE(src.keys) << src.key_problem;
  EXPECT_EQ(src.keys->secret_key, k.client_sk);
  EXPECT_EQ(src.keys->sender_public_key, k.sender_pk);
  EXPECT_EQ(src.fallback_prod, "FALLBACK");
  {
    ScopedEnv bad("VN_SITE_SECRET_KEY", "0Ol");
    auto b = SiteSources::from_settings();
    EXPECT_FALSE(b.keys);
    EXPECT_EQ(b.key_problem, "VN_SITE_SECRET_KEY neither 64 hex digits nor base58");
  }
}

// A local port on which nothing listens: connections are refused at once.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::variant<SiteConfig, ClientError> fetch(SiteSources src, std::optional<std::string> proxy = {}) {
  Runtime rt(2, 1);
  return rt.block_on(fetch_site_info(SiteEnvironment::Prod, std::move(proxy), std::move(src)));
}

TEST(FetchSiteInfo, UnreachableHostsGiveSixErrorsThenTheFallback) {
  TestKeys k;
  const int pa = closed_port(), pb = closed_port();
  SiteSources src;
  src.hosts = {fmt::format("127.0.0.1:{}", pa), fmt::format("127.0.0.1:{}", pb)};
  src.keys = k.client();
  src.fallback_prod = k.seal(good_plain());
  src.fallback_stag = "unused";
  log::Capture cap({log::Level::Debug});
  auto r = fetch(src);
  ASSERT_TRUE(std::holds_alternative<SiteConfig>(r)) << std::get<ClientError>(r).display();
  EXPECT_EQ(std::get<SiteConfig>(r), kConfig);

  auto errors = testing::events_at(cap, "ERROR");
  ASSERT_EQ(errors.size(), 6u);
  std::vector<std::string> attempts;
  for (auto &e : testing::events(cap)) {
    if (e.find("Attempting to fetch site info from: ") != std::string::npos) attempts.push_back(e);
  }
  ASSERT_EQ(attempts.size(), 6u);
  for (int n = 0; n < 6; ++n) {
    const std::string prefix =
        fmt::format("ERROR velvona::utils: get site info failed {} time, error: ", n);
    EXPECT_EQ(errors[n].substr(0, prefix.size()), prefix) << errors[n];
    EXPECT_EQ(errors[n].substr(errors[n].size() - 13), ", retrying...");
    EXPECT_EQ(attempts[n], fmt::format("DEBUG velvona::utils: Attempting to fetch site info from: "
                                       "https://127.0.0.1:{}/control/site/prod",
                                       n % 2 ? pb : pa));
  }
  auto all = testing::events(cap);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2],
            "DEBUG velvona::utils: Failed to fetch site info from remote URLs, using fallback configuration");
  EXPECT_EQ(all.back(), "DEBUG velvona::utils: Using fallback Prod configuration");
}

TEST(FetchSiteInfo, FallbackThatDoesNotOpenIsAnError) {
  TestKeys k;
  SiteSources src;
  src.keys = k.client();
  src.fallback_prod = "garbage0";
  auto r = fetch(src);
  ASSERT_TRUE(std::holds_alternative<ClientError>(r));
  EXPECT_EQ(std::get<ClientError>(r).display(),
            "site_config error Failed to open the fallback site configuration: not base58: "
            "invalid base58 character '0' at position 7");
}

TEST(FetchSiteInfo, MissingKeysAreAnErrorNamingTheSetting) {
  SiteSources src;
  src.key_problem = "VN_SITE_SECRET_KEY is not set";
  auto r = fetch(src);
  ASSERT_TRUE(std::holds_alternative<ClientError>(r));
  EXPECT_EQ(std::get<ClientError>(r).display(),
            "site_config error Site keys unusable: VN_SITE_SECRET_KEY is not set");
}

TEST(FetchSiteInfo, UnusableProxyIsDroppedWithoutALogLine) {
  TestKeys k;
  SiteSources src;
  src.hosts = {fmt::format("127.0.0.1:{}", closed_port())};
  src.keys = k.client();
  src.fallback_prod = k.seal(good_plain());
  src.attempts = 1;
  log::Capture cap({log::Level::Debug});
  fetch(src, "socks5://alice:s3cret@127.0.0.1:1080");
  EXPECT_TRUE(testing::events_at(cap, "WARN").empty()) << cap.text();
  EXPECT_EQ(cap.text().find("1080"), std::string::npos) << cap.text();
  EXPECT_EQ(cap.text().find("s3cret"), std::string::npos);
}

TEST(FetchSiteInfo, ProxyWithoutSchemeIsAnHttpProxy) {
  TestKeys k;
  const int proxy_port = closed_port();
  SiteSources src;
  src.hosts = {fmt::format("127.0.0.1:{}", closed_port())};
  src.keys = k.client();
  src.fallback_prod = k.seal(good_plain());
  src.attempts = 1;
  log::Capture cap({log::Level::Debug});
  fetch(src, fmt::format("127.0.0.1:{}", proxy_port));
  auto errors = testing::events_at(cap, "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  // The attempt went to the proxy, not to the site host.
  EXPECT_NE(errors[0].find(fmt::format("port {}", proxy_port)), std::string::npos) << errors[0];
  EXPECT_TRUE(testing::events_at(cap, "WARN").empty());
}

// Driven by tests/python/core/test_site_fetch.py against the local router's
// site server: fetches with the VN_SITE_* settings of the environment and
// writes the outcome and every log line as JSON to $VN_SITE_LIVE_OUT.
TEST(SiteFetchLive, Fetch) {
  const char *out = std::getenv("VN_SITE_LIVE_OUT");
  if (!out) GTEST_SKIP() << "run from tests/python/core/test_site_fetch.py";
  log::Capture cap({log::Level::Debug});
  std::optional<std::string> proxy;
  if (const char *p = std::getenv("VN_SITE_LIVE_PROXY")) proxy = p;
  Runtime rt(2, 2);
  auto r = rt.block_on(fetch_site_info(SiteEnvironment::Prod, proxy));
  nlohmann::json j;
  if (auto *cfg = std::get_if<SiteConfig>(&r)) {
    j["config"] = {{"host", cfg->host}, {"vpn", cfg->vpn}, {"user", cfg->user}, {"password", cfg->password}};
  } else {
    j["error"] = std::get<ClientError>(r).display();
  }
  j["events"] = testing::events(cap);
  std::ofstream(out) << j.dump();
}

}  // namespace
}  // namespace velvona
