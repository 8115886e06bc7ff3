// Name resolution within the transfer's deadline, against name servers of
// the test's own on loopback: one that never answers and one that knows no
// name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "https/resolve.h"
#include "nameServer.h"

namespace velvona::detail {
namespace {

using namespace std::chrono_literals;
using vntest::NameServer;

// Gives "address port", such as "::1 8443". Any family other than AF_INET is read as IPv6.
std::string address_text(const Address &a) {
  // Sized for the longest IPv6 text, which also fits IPv4, and zeroed so that a failed conversion
  // leaves an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (a.storage.ss_family == AF_INET) {
    auto *v4 = reinterpret_cast<const sockaddr_in *>(&a.storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    // Ports are stored in network byte order; unconverted, 8443 would read as 64288 on a
    // little-endian machine.
    port = ntohs(v4->sin_port);
  } else {
    auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a.storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    port = ntohs(v6->sin6_port);
  }
  return std::string(buf) + " " + std::to_string(port);
}

TEST(HttpsResolve, TakesAddressesAsTheyStand) {
  // A lookup sent to this server would use up the one-second deadline and fail, so success shows
  // that none was needed.
  NameServer silent(false);
  for (auto [host, want] : {std::pair{"127.0.0.1", "127.0.0.1 8443"}, std::pair{"::1", "::1 8443"}}) {
    auto r = resolve(host, 8443, PeerRole::Server, Deadline(1s), silent.address());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(address_text(r->front()), want);
  }
}

TEST(HttpsResolve, ReadsTheHostsFileBeforeAskingANameServer) {
  NameServer silent(false);
  auto r = resolve("localhost", 443, PeerRole::Server, Deadline(10s), silent.address());
  ASSERT_TRUE(r) << r.error().text();
  bool loopback = false;
  // The hosts file may give either loopback address or both, in any order, so one match is enough.
  for (const Address &a : *r) loopback |= address_text(a) == "127.0.0.1 443" || address_text(a) == "::1 443";
  EXPECT_TRUE(loopback);
}

TEST(HttpsResolve, AnUnknownNameFailsNamingTheRole) {
  NameServer nx(true);
  const std::pair<PeerRole, const char *> cases[] = {
      {PeerRole::Server, "Couldn't resolve host name: Could not resolve host: site.invalid (Domain name not found)"},
      {PeerRole::Proxy, "Couldn't resolve proxy name: Could not resolve proxy: site.invalid (Domain name not found)"},
  };
  // The role changes both halves of the message, while the name and the server's answer stay the
  // same.
  for (const auto &[role, text] : cases) {
    auto r = resolve("site.invalid", 443, role, Deadline(10s), nx.address());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
  // Shows that the failure came from asking this server and not from some earlier refusal of the
  // name.
  EXPECT_GT(nx.queries(), 0);
}

TEST(HttpsResolve, ASilentNameServerEndsAtTheDeadline) {
  NameServer silent(false);
  const auto start = std::chrono::steady_clock::now();
  auto r = resolve("site.invalid", 443, PeerRole::Server, Deadline(300ms), silent.address());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The error matches the one a stalled read gives, so callers see one text for both.
  EXPECT_EQ(r.error().text(), "Timeout was reached");
  // The name server's own retries would take many seconds; the deadline ends them.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace velvona::detail
