/*
 * Turns a host name into socket addresses that already carry the port. A literal IP address
 * returns at once; other names start one c-ares query, which drive() advances in a loop until
 * on_answer() marks the shared Answer as done or the deadline passes. Everything runs on the
 * calling thread, the callback included, so Answer needs no lock.
 */
#include "resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

namespace velvona::detail {

namespace {

// `port` goes in before the query starts, the rest comes back from the callback. `done` is
// separate from `status` because the initial status already reads as success.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  int port = 0;
  std::vector<Address> addresses;
};

// The family must be set beforehand, since it decides which layout the port is written to;
// anything but AF_INET is taken as IPv6.
void set_port(Address &a, int port) {
  if (a.storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in *>(&a.storage)->sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6 *>(&a.storage)->sin6_port = htons(static_cast<std::uint16_t>(port));
  }
}

// c-ares calls this once per query: with the answer, or with
// ARES_EDESTRUCTION when the channel goes first.
void on_answer(void *arg, int status, int /*timeouts*/, ares_addrinfo *result) {
  auto *answer = static_cast<Answer *>(arg);
  answer->done = true;
  answer->status = status;
  if (status == ARES_SUCCESS && result) {
    for (const ares_addrinfo_node *n = result->nodes; n; n = n->ai_next) {
      if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
      // Keeps the copy below within the storage of an Address.
      if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address a;
      std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
      a.length = static_cast<socklen_t>(n->ai_addrlen);
      set_port(a, answer->port);
      answer->addresses.push_back(a);
    }
  }
  // The callback owns the result and must free it; the addresses were copied out above.
  if (result) ares_freeaddrinfo(result);
}

struct ChannelDeleter {
  void operator()(ares_channel ch) const { ares_destroy(ch); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

std::optional<Address> literal(const std::string &host, int port) {
  Address a;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&a.storage);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    a.length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    a.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  // Only now is the family known that set_port() goes by.
  set_port(a, port);
  return a;
}

HttpsFailure not_resolved(PeerRole role, const std::string &host, const char *why) {
  const bool proxy = role == PeerRole::Proxy;
  return https_failure(proxy ? HttpsFailureKind::ResolveProxy : HttpsFailureKind::Resolve,
                       std::string(proxy ? "Could not resolve proxy: " : "Could not resolve host: ") + host +
                           " (" + why + ")");
}

// One poll over the channel's sockets, at most until c-ares's next retry
// or the deadline, then lets c-ares read, write or time its queries out.
void drive(ares_channel ch, const Deadline &deadline) {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
  pollfd fds[ARES_GETSOCK_MAXNUM];
  nfds_t n = 0;
  // The bits tell for each slot whether c-ares wants to read or write. Unused slots have neither
  // and are left out, so fds is packed and its index differs from the slot's.
  for (int k = 0; k < ARES_GETSOCK_MAXNUM; ++k) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, k)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, k)) events |= POLLOUT;
    if (events) fds[n++] = pollfd{socks[k], events, 0};
  }
  const int left = deadline.poll_ms();
  timeval limit{left / 1000, (left % 1000) * 1000};
  timeval wait{};
  ares_timeout(ch, &limit, &wait);
  const int ms = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
  const int ready = ::poll(fds, n, ms);
  bool processed = false;
  for (nfds_t k = 0; ready > 0 && k < n; ++k) {
    if (!fds[k].revents) continue;
    // An error or hang-up counts as both readable and writable, so that c-ares touches the socket
    // and finds the failure itself.
    const bool in = fds[k].revents & (POLLIN | POLLERR | POLLHUP);
    const bool out = fds[k].revents & (POLLOUT | POLLERR | POLLHUP);
    ares_process_fd(ch, in ? fds[k].fd : ARES_SOCKET_BAD, out ? fds[k].fd : ARES_SOCKET_BAD);
    processed = true;
  }
  // Also taken when poll() failed or reported nothing, so each round gives c-ares the chance to
  // expire a query.
  if (!processed) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // retries, time-outs
}

}  // namespace

HttpsResult<std::vector<Address>> resolve(const std::string &host, int port, PeerRole role,
                                          const Deadline &deadline, const std::string &nameservers) {
  if (auto a = literal(host, port)) return std::vector<Address>{*a};
  // No ares_library_init here: on Linux a channel needs none, and the
  // messaging client's own init and cleanup calls are not thread-safe
  // against another caller's.

  // Declared before the channel: destroying the channel answers a query
  // still open (ARES_EDESTRUCTION) into it.
  Answer answer;
  // Has to be set before the query starts, because c-ares may call back from inside
  // ares_getaddrinfo.
  answer.port = port;
  ares_channel raw = nullptr;
  ares_options options{};
  if (int rc = ares_init_options(&raw, &options, 0); rc != ARES_SUCCESS) {
    return not_resolved(role, host, ares_strerror(rc));
  }
  Channel ch(raw);
  if (!nameservers.empty()) {
    if (int rc = ares_set_servers_ports_csv(ch.get(), nameservers.c_str()); rc != ARES_SUCCESS) {
      return not_resolved(role, host, ares_strerror(rc));
    }
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No service name is passed, so the port comes from set_port() in the callback.
  ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, on_answer, &answer);
  while (!answer.done) {
    // Returning here destroys the channel first and `answer` after it, so the cancelled query
    // still reports into a live object.
    if (deadline.passed()) return https_failure(HttpsFailureKind::Timeout);
    drive(ch.get(), deadline);
  }
  if (answer.status != ARES_SUCCESS) return not_resolved(role, host, ares_strerror(answer.status));
  // A successful query can still leave nothing, as the callback drops families other than IPv4 and
  // IPv6.
  if (answer.addresses.empty()) return not_resolved(role, host, "no IPv4 or IPv6 address");
  // A member is not moved implicitly on return, so without std::move the vector would be copied.
  return std::move(answer.addresses);
}

}  // namespace velvona::detail
