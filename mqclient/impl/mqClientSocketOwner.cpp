// Who owns the other end of a TCP connection that comes from this machine.
// The kernel lists every TCP socket of the network namespace with the user
// id of its owner (/proc/net/tcp and /proc/net/tcp6): the peer's end is the
// line whose local address is the connection's remote one and whose remote
// address is the connection's local one. Each line reads
//   "  sl: LOCAL:PORT REMOTE:PORT st tx:rx tr:when retrnsmt uid ...",
// st the TCP state in hex. A socket its process closed belongs to no one
// any more, and the kernel lists it (closing, or in its time-wait form)
// under user 0: only an established line names the owner, and only while
// our end has not seen the peer's FIN, which a close sends.
// an IPv4 address as 8 hex digits and an IPv6 one as 32, each 32-bit word
// printed as the number the machine holds in memory, the port as 4 hex
// digits. A peer whose socket is IPv4 while ours is an IPv4-mapped IPv6
// socket (or the other way round) is found by comparing both in the mapped
// form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mqClientSocket.h"

namespace {

// An address as 16 bytes (IPv4 in its mapped form) and a port.
struct Endpoint {
  unsigned char addr[16];
  uint16_t port;
  bool operator==(const Endpoint &o) const { return port == o.port && memcmp(addr, o.addr, 16) == 0; }
};

bool fromSockAddr(const sockaddr_storage &sa, Endpoint *e) {
  memset(e, 0, sizeof *e);
  if (sa.ss_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(sa);
    e->addr[10] = e->addr[11] = 0xFF;
    memcpy(e->addr + 12, &v4.sin_addr, 4);
    e->port = ntohs(v4.sin_port);
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(sa);
    memcpy(e->addr, &v6.sin6_addr, 16);
    e->port = ntohs(v6.sin6_port);
    return true;
  }
  return false;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and the port (IPv6).
bool fromTable(const char *text, Endpoint *e) {
  memset(e, 0, sizeof *e);
  const char *colon = strchr(text, ':');
  if (colon == nullptr) return false;
  size_t digits = (size_t)(colon - text);
  if (digits != 8 && digits != 32) return false;
  size_t words = digits / 8;
  unsigned char *out = words == 1 ? e->addr + 12 : e->addr;
  if (words == 1) e->addr[10] = e->addr[11] = 0xFF;
  for (size_t i = 0; i < words; ++i) {
    char word[9];
    memcpy(word, text + 8 * i, 8);
    word[8] = '\0';
    char *end = nullptr;
    uint32_t v = (uint32_t)strtoul(word, &end, 16);
    if (end != word + 8) return false;
    memcpy(out + 4 * i, &v, 4);  // the word as the machine holds it
  }
  char *end = nullptr;
  unsigned long port = strtoul(colon + 1, &end, 16);
  if (end == colon + 1 || port > 0xFFFF) return false;
  e->port = (uint16_t)port;
  return true;
}

constexpr unsigned kEstablished = 1;  // TCP_ESTABLISHED

// The owner of the socket whose local end is `local` and remote end
// `remote`, from one table: 0, -2 when the socket is listed but not
// established, -1 when it is not listed.
int findOwner(const char *table, const Endpoint &local, const Endpoint &remote, uid_t *uid_p) {
  FILE *f = fopen(table, "re");
  if (f == nullptr) return -1;
  char line[512];
  int rc = -1;
  if (fgets(line, sizeof line, f) != nullptr) {  // the column names
    while (rc != 0 && fgets(line, sizeof line, f) != nullptr) {
      char l[64], r[64];
      unsigned state = 0, uid = 0;
      Endpoint le, re;
      if (sscanf(line, "%*s %63s %63s %x %*s %*s %*s %u", l, r, &state, &uid) != 4) continue;
      if (!fromTable(l, &le) || !fromTable(r, &re) || !(le == local) || !(re == remote)) continue;
      // One established socket at most has these ends (a closed one of the
      // same ends may be listed beside it).
      if (state != kEstablished) {
        rc = -2;
        continue;
      }
      *uid_p = (uid_t)uid;
      rc = 0;
    }
  }
  fclose(f);
  return rc;
}

// True once the peer's FIN reached our end (or the connection broke).
bool peerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

int _mqClient_localPeerUid(int fd, uid_t *uid_p) {
  sockaddr_storage mine{}, theirs{};
  socklen_t len = sizeof mine;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &len) != 0) return -1;
  len = sizeof theirs;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&theirs), &len) != 0) return -1;
  Endpoint local, remote;
  if (!fromSockAddr(mine, &local) || !fromSockAddr(theirs, &remote)) return -1;
  // The peer's line: its end is our remote one. The owner read counts only
  // when the peer had not closed before it nor while it was read.
  if (peerClosed(fd)) return -2;
  uid_t uid = 0;
  int rc = findOwner("/proc/net/tcp", remote, local, &uid);
  if (rc != 0) {
    int rc6 = findOwner("/proc/net/tcp6", remote, local, &uid);
    rc = rc6 == 0 || rc == -1 ? rc6 : rc;
  }
  if (rc != 0) return rc;
  if (peerClosed(fd)) return -2;
  *uid_p = uid;
  return 0;
}
