#pragma once

// Name resolution within the transfer's deadline. The system resolver
// (getaddrinfo) cannot be given a time limit, so names go through c-ares,
// whose queries this thread drives with poll() until the answer or the
// deadline; at the deadline the queries are cancelled, nothing is left
// running. Addresses come back in the order to try them.

#include <sys/socket.h>

#include <string>
#include <vector>

#include "deadline.h"
#include "httpsFailure.h"

namespace velvona::detail {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Whose name is resolved: it picks the failure (ResolveProxy for a proxy).
enum class PeerRole { Server, Proxy };

// The addresses of `host` (a name, or an IPv4 or IPv6 address, which is
// taken as it stands) with `port`. `nameservers` ("127.0.0.1:5353,...")
// replaces the system's name servers; empty keeps them.
HttpsResult<std::vector<Address>> resolve(const std::string &host, int port, PeerRole role,
                                          const Deadline &deadline, const std::string &nameservers = {});

}  // namespace velvona::detail
