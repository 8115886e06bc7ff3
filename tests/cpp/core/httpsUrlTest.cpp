// The HTTPS client's URL handling: what goes on the request line and into
// the Host and CONNECT lines, how a Location is read, and which proxy
// texts are taken.
#include <gtest/gtest.h>

#include "httpsGet.h"
#include "https/systemProxy.h"
#include "https/url.h"

namespace velvona::detail {
namespace {

TEST(HttpsUrl, ParsesWhatTheRequestNeeds) {
  struct Case {
    const char *text;
    const char *scheme, *host;
    int port;
    const char *target, *authority, *host_header;
  };
  const Case cases[] = {
      {"https://Site.Example/control/site/prod", "https", "site.example", 0, "/control/site/prod",
       "site.example:443", "site.example"},
      {"HTTPS://127.0.0.1:8443", "https", "127.0.0.1", 8443, "/", "127.0.0.1:8443", "127.0.0.1:8443"},
      {"https://[::1]:443/a?b=c#frag", "https", "::1", 443, "/a?b=c", "[::1]:443", "[::1]"},
      {"https://h.example?q", "https", "h.example", 0, "/?q", "h.example:443", "h.example"},
      // Nothing of a URL may end the request line or add a header.
      {"https://h.example/a b\r\nX-Evil: 1", "https", "h.example", 0, "/a%20b%0D%0AX-Evil:%201",
       "h.example:443", "h.example"},
      {"https://h.example/caf\xc3\xa9", "https", "h.example", 0, "/caf%C3%A9", "h.example:443", "h.example"},
  };
  for (const Case &c : cases) {
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
    EXPECT_EQ(authority(*u, 443), c.authority) << c.text;
    EXPECT_EQ(host_header(*u, 443), c.host_header) << c.text;
    EXPECT_FALSE(u->has_userinfo) << c.text;
  }
}

TEST(HttpsUrl, DecodesUserInformation) {
  auto u = parse_url("http://al%40ice:p%3Ass:w@proxy.example:3128/");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ(u->user, "al@ice");
  EXPECT_EQ(u->password, "p:ss:w");
  EXPECT_EQ(u->host, "proxy.example");
  EXPECT_EQ(u->port, 3128);
}

TEST(HttpsUrl, RefusesMalformedUrls) {
  const std::pair<const char *, const char *> cases[] = {
      {"site.example/x", "Malformed URL: no \"scheme://\" at the start"},
      {"https:///x", "Malformed URL: no host"},
      {"https://h.example:0/", "Malformed URL: the port is not a number from 1 to 65535"},
      {"https://h.example:65536/", "Malformed URL: the port is not a number from 1 to 65535"},
      {"https://h.example:44x/", "Malformed URL: the port is not a number from 1 to 65535"},
      {"https://h ost/", "Malformed URL: host \"h ost\" has a character other than letters, digits and \"-._~\""},
      {"https://h\r\nX: y/", "Malformed URL: host \"h\\r\\nx\" has a character other than letters, digits and \"-._~\""},
      {"https://[::1/", "Malformed URL: unclosed \"[\" around the host"},
      {"https://[1.2.3.4]/", "Malformed URL: \"1.2.3.4\" in brackets is no IPv6 address"},
      {"https://[::1]x/", "Malformed URL: text after the bracketed host"},
      {"http://u:%zz@p/", "Malformed URL: bad percent escape in the password"},
      {"http://%4@p/", "Malformed URL: bad percent escape in the user name"},
  };
  for (const auto &[text, error] : cases) {
    auto u = parse_url(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().text(), error) << text;
  }
}

TEST(HttpsUrl, ReadsALocationAgainstTheUrlItAnswered) {
  auto base = parse_url("https://site.example:8443/control/site/prod?v=1");
  ASSERT_TRUE(base);
  const std::pair<const char *, const char *> cases[] = {
      {"https://other.example/x", "https://other.example/x"},
      {"//other.example:9/x", "https://other.example:9/x"},
      {"/moved", "https://site.example:8443/moved"},
      {"stag", "https://site.example:8443/control/site/stag"},
      {"../../up?x#f", "https://site.example:8443/up?x"},
      {"./a/./b/../c/", "https://site.example:8443/control/site/a/c/"},
      {"?v=2", "https://site.example:8443/control/site/prod?v=2"},
      {"", "https://site.example:8443/control/site/prod?v=1"},
      {"/../../x", "https://site.example:8443/x"},
      {"/a b", "https://site.example:8443/a%20b"},
      {"http://plain.example/x", "http://plain.example/x"},
  };
  for (const auto &[ref, want] : cases) {
    auto u = resolve_reference(*base, ref);
    ASSERT_TRUE(u) << ref << ": " << u.error().text();
    EXPECT_EQ(display_url(*u), want) << ref;
  }
  auto odd = resolve_reference(*base, "https:nohost");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "Malformed URL: a reference with a scheme but no host");
}

TEST(HttpsProxyUrl, TakesHttpAndHttpsProxiesOnly) {
  const std::pair<const char *, const char *> taken[] = {
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"HTTP://proxy.example", "http://proxy.example"},
      {"https://u:p@proxy.example:8443/", "https://u:p@proxy.example:8443/"},
  };
  for (const auto &[text, want] : taken) {
    std::string why;
    EXPECT_EQ(proxy_url(text, &why), std::optional<std::string>(want)) << text << ": " << why;
  }
  const std::pair<const char *, const char *> refused[] = {
      {"socks5://alice:s3cret@127.0.0.1:1080", "unsupported proxy scheme \"socks5\""},
      {"ftp://p", "unsupported proxy scheme \"ftp\""},
      {"http://", "no host"},
      {"proxy.example:99999", "the port is not a number from 1 to 65535"},
      // Credentials without a host read as a host and a port: the reason
      // must not show the password.
      {"alice:s3cret", "the port is not a number from 1 to 65535"},
  };
  for (const auto &[text, why_want] : refused) {
    std::string why;
    EXPECT_EQ(proxy_url(text, &why), std::nullopt) << text;
    EXPECT_EQ(why, why_want) << text;
  }
}

TEST(HttpsProxyUrl, RedactsUserInformation) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://alice:s3cret@proxy:3128", "http://***@proxy:3128"},
      {"alice:s3cret@proxy:3128/x@y", "***@proxy:3128/x@y"},
      {"http://a@b:c@proxy/", "http://***@proxy/"},
      {"http://proxy:3128", "http://proxy:3128"},
  };
  for (const auto &[text, want] : cases) EXPECT_EQ(redact_proxy(text), want) << text;
}

TEST(NoProxy, CoversNamesDomainsAddressesAndNetworks) {
  struct Case {
    const char *list, *host;
    bool covered;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "a.b.example.com", true},
      {".example.com", "a.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"EXAMPLE.com.", "Site.Example.COM", true},
      {"other.org, example.com", "x.example.com", true},
      {"other.org example.com", "x.example.com", true},
      {"other.org", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.9.8.7", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"10.0.0.0/8", "ten.example", false},
      {"[::1]", "::1", true},
      {"0:0::1", "::1", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"127.0.0.0/33", "127.0.0.1", false},
      {"", "example.com", false},
      {",,", "example.com", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(no_proxy_covers(c.list, c.host), c.covered) << "\"" << c.list << "\" / " << c.host;
  }
}

}  // namespace
}  // namespace velvona::detail
