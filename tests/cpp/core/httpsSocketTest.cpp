// Connecting to the addresses a name gave: the first that takes the
// connection wins, and the error of a name whose addresses all refuse
// names the peer as the caller gave it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "https/socketStream.h"

namespace velvona::detail {
namespace {

using namespace std::chrono_literals;

Address loopback(int port) {
  Address a;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&a.storage);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  a.length = sizeof(sockaddr_in);
  return a;
}

// A listening socket on 127.0.0.1 (port 0 picks one), or a port nothing
// listens on when `listens` is false.
struct Port {
  explicit Port(bool listens) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Address a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a.storage), a.length);
    socklen_t len = a.length;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a.storage), &len);
    port = ntohs(reinterpret_cast<sockaddr_in *>(&a.storage)->sin_port);
    if (listens) {
      ::listen(fd, 4);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~Port() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  int port = 0;
};

TEST(HttpsSocket, TakesTheFirstAddressThatAccepts) {
  Port refused(false), open(true);
  auto s = SocketStream::connect({loopback(refused.port), loopback(open.port)}, "site.example", open.port,
                                 Deadline(5s));
  ASSERT_TRUE(s) << s.error().text();
  const int peer = ::accept(open.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE((*s)->write_all("ping", Deadline(5s)));
  char buf[8] = {};
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 4);
  ::send(peer, "pong", 4, 0);
  ::close(peer);
  std::string got;
  for (;;) {
    auto n = (*s)->read_some(buf, sizeof buf, Deadline(5s));
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "pong");
}

TEST(HttpsSocket, AllRefusedNamesThePeer) {
  Port a(false), b(false);
  auto s = SocketStream::connect({loopback(a.port), loopback(b.port)}, "site.example", 8443, Deadline(5s));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "Couldn't connect to server: Failed to connect to site.example port 8443: Connection refused");
}

TEST(HttpsSocket, AReadThatWaitsPastTheDeadlineIsATimeOut) {
  Port open(true);
  auto s = SocketStream::connect({loopback(open.port)}, "127.0.0.1", open.port, Deadline(5s));
  ASSERT_TRUE(s) << s.error().text();
  char buf[4];
  auto n = (*s)->read_some(buf, sizeof buf, Deadline(100ms));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "Timeout was reached");
}

}  // namespace
}  // namespace velvona::detail
