// Host entries: grammar, default ports, paths, proxies and errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "impl/mqClientSocket.h"
#include "substrateFixture.h"

namespace {

using mqClientHostEntry = mqClientLibrary;

// Checks how the text of a host entry becomes an address record, and how bad text is refused. Each
// table row goes through the parser with a fresh record, and the test compares the fields the
// parser filled in, or the last error it stored. A row of this table also carries an input besides
// the text: the compression level, which moves the default port (plain h1 gives 55555 at level 0
// and 55003 at level 6). Later tests cover the port set by the session, the proxy suffix and real
// lookups.
struct hostCase {
  const char *entry;
  uint32_t kind;
  const char *host;
  int32_t port;  // after default-port rules
  bool tls, web;
  const char *path;  // or nullptr
  int32_t compression;
};

TEST_F(mqClientHostEntry, parses_schemes_hosts_ports_and_defaults) {
  const hostCase cases[] = {
      {"tcp://h1:55555", 1, "h1", 55555, false, false, nullptr, 0},
      {"TCP:h1:55555", 1, "h1", 55555, false, false, nullptr, 0},
      {"h1:55555", 1, "h1", 55555, false, false, nullptr, 0},
      {"//h1", 1, "h1", 55555, false, false, nullptr, 0},
      {"tcps:h1", 1, "h1", 55443, true, false, nullptr, 0},
      {"h1", 1, "h1", 55003, false, false, nullptr, 6},
      {"ws://h1/p", 4, "h1", 80, false, true, "/p", 0},
      {"wss://h1", 4, "h1", 443, true, true, nullptr, 0},
      {"https://h1:8443/a/b", 4, "h1", 8443, true, true, "/a/b", 0},
      {"listen:*", 3, "*", 55555, false, false, nullptr, 0},
      {"shm:local", 2, "local", 55555, false, false, nullptr, 0},
      {"[::1]:55555", 1, "[::1]", 55555, false, false, nullptr, 0},
      {"h1:0x1F90", 1, "h1", 8080, false, false, nullptr, 0},
      {"h1%socks5://proxy:1080", 1, "h1", 55555, false, false, nullptr, 0},
  };
  for (const hostCase &c : cases) {
    SCOPED_TRACE(c.entry);
    _mqClient_hostAddr_t rec;
    // The parser gets no text argument, so the entry has to be in the record before the call.
    rec.entryText_p = c.entry;
    // The last field is the session's own port; 0 leaves the choice to the entry and the defaults.
    _mqClient_hostEntryProps_t props = {false, c.compression, 0};
    int32_t port = 0;
    ASSERT_EQ(_mqClient_parseHostEntry(&props, &rec, &port), 0) << lastErrorText();
    EXPECT_EQ(rec.kind, c.kind);
    // The host is delimited by hostLen, so it is compared by length and not up to a terminator.
    EXPECT_EQ(std::string(rec.host_p, rec.hostLen), c.host);
    EXPECT_EQ(port, c.port);
    // The address holds the port in network byte order, hence ntohs; it must agree with the port
    // returned separately.
    EXPECT_EQ(ntohs(_mqClient_sockAddr_getPort(&rec.addr)), c.port);
    EXPECT_EQ(rec.tls != 0, c.tls);
    EXPECT_EQ(rec.web != 0, c.web);
    if (c.path)
      EXPECT_STREQ(rec.path_p, c.path);
    else
      EXPECT_EQ(rec.path_p, nullptr);
  }
}

TEST_F(mqClientHostEntry, session_port_wins_over_default_and_proxy_flags_are_set) {
  _mqClient_hostAddr_t rec;
  rec.entryText_p = "h1";
  _mqClient_hostEntryProps_t props = {false, 0, 1234};
  int32_t port = 0;
  ASSERT_EQ(_mqClient_parseHostEntry(&props, &rec, &port), 0);
  EXPECT_EQ(port, 1234);
  // Names under .invalid never resolve, so success with lookups switched on proves that a proxied
  // host is left alone.
  ASSERT_EQ(_mqClient_parseHostString("no-such-host.invalid%socks5://p:1", &rec, true), 0);
  EXPECT_EQ(rec.socks5Proxy, 1);  // and no lookup was made for the host
  ASSERT_EQ(_mqClient_parseHostString("h1%httpc://p:3128", &rec, false), 0);
  EXPECT_EQ(rec.httpProxy, 1);
  // A '%' inside brackets is an IPv6 zone, not the proxy separator.
  const char *zoned = "[fe80::1%eth0]:55555";
  EXPECT_EQ(_mqClient_stripHostSuffix(zoned), nullptr);
  const char *both = "[fe80::1%eth0]:1%socks5://u:p@x:9";
  // Offset 16 is the second '%', just after "[fe80::1%eth0]:1": 14 characters up to the bracket,
  // then ":1". The result points at the separator itself.
  EXPECT_EQ(_mqClient_stripHostSuffix(both), both + 16);
}

struct badHost {
  const char *entry;
  const char *text;
};

// The port rows fix the range at 1 to 65535 and show that trailing letters spoil the whole field,
// although a hexadecimal port such as 0x1F90 (8080) is accepted above.
TEST_F(mqClientHostEntry, rejects_bad_entries_with_their_texts) {
  const badHost cases[] = {
      {"h1:0", "Bad port field of '0' found in input host string 'h1:0'"},
      {"h1:65536", "Bad port field of '65536' found in input host string 'h1:65536'"},
      {"h1:12ab", "Bad port field of '12ab' found in input host string 'h1:12ab'"},
      {"tcp://h1:55555/x",
       "A path element (starting with '/') was found and is not allowed for the protocol; host string "
       "'tcp://h1:55555/x'"},
      {"h1:", "Empty field found in input host string 'h1:'"},
      {":h1", "Empty field found in input host string ':h1'"},
      {"tcp:*:55555", "Bad protocol field of 'tcp' found in when host is '*' in input host string 'tcp:*:55555'"},
      {"h1%ftp://p:1", "Invalid proxy protocol found in 'ftp://p:1'"},
  };
  for (const badHost &b : cases) {
    SCOPED_TRACE(b.entry);
    _mqClient_hostAddr_t rec;
    EXPECT_EQ(_mqClient_parseHostString(b.entry, &rec, false), -1);
    EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_EQ(lastErrorText(), b.text);
  }
}

TEST_F(mqClientHostEntry, resolves_loopback_and_bracketed_ipv6_asks_for_ipv6_only) {
  _mqClient_hostAddr_t rec;
  ASSERT_EQ(_mqClient_parseHostString("127.0.0.1", &rec, true), 0) << lastErrorText();
  EXPECT_EQ(rec.addr.ss_family, AF_INET);
  _mqClient_addrList_t list = {nullptr, 0};
  ASSERT_EQ(_mqClient_getAddrInfo("[::1]:55555", &list), 0) << lastErrorText();
  for (uint32_t i = 0; i < list.count; ++i) EXPECT_EQ(list.addrs_p[i].ss_family, AF_INET6);
  // The list belongs to the caller once the lookup has succeeded.
  _mqClient_addrList_free(&list);
  EXPECT_EQ(_mqClient_getAddrInfo("host.invalid", &list), -1);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_OS_ERROR);
}

}  // namespace
