#pragma once

// The failures of the site-configuration GET, one row each: the short
// reason every text of that kind starts with. A failure's text is its
// reason, then ": " and the details of this case when there are any
// ("Couldn't connect to server: Failed to connect to 127.0.0.1 port 9:
// Connection refused"). Log readers and tests match on the reasons, so a
// reason changes only with them.

#include <cstddef>
#include <variant>
#include <string>
#include <string_view>

#include "velvona/result.h"

namespace velvona::detail {

// A site text is a few hundred bytes; anything far larger is not one and is
// cut off rather than buffered without bound. BodyTooLarge's text names it.
inline constexpr std::size_t kMaxHttpsBody = 1048576;

#define VN_HTTPS_FAILURES(X)                                           \
  X(Timeout, "Timeout was reached")                                    \
  X(BadUrl, "Malformed URL")                                           \
  X(Protocol, "Unsupported protocol")                                  \
  X(BadProxy, "Unusable proxy")                                        \
  X(Resolve, "Couldn't resolve host name")                             \
  X(ResolveProxy, "Couldn't resolve proxy name")                       \
  X(Connect, "Couldn't connect to server")                             \
  X(Tunnel, "Proxy CONNECT failed")                                    \
  X(CaCerts, "Problem with the CA certificates")                       \
  X(Tls, "TLS connect error")                                          \
  X(PeerCert, "Server certificate not accepted")                       \
  X(Send, "Failed sending data to the peer")                           \
  X(Recv, "Failure when receiving data from the peer")                 \
  X(BadResponse, "Invalid HTTP response")                              \
  X(Partial, "Incomplete response body")                               \
  X(TooManyRedirects, "Too many redirects")                            \
  X(BodyTooLarge, "response body larger than 1048576 bytes")

#define VN_HTTPS_FAILURE_KIND_(name, reason) name,
enum class HttpsFailureKind { VN_HTTPS_FAILURES(VN_HTTPS_FAILURE_KIND_) };
#undef VN_HTTPS_FAILURE_KIND_

std::string_view reason_of(HttpsFailureKind kind);

struct HttpsFailure {
  HttpsFailureKind kind;
  std::string detail;  // may be empty
  std::string text() const;
};

template <class T>
using HttpsResult = Result<T, HttpsFailure>;
using HttpsStatus = HttpsResult<std::monostate>;

inline HttpsFailure https_failure(HttpsFailureKind kind, std::string detail = {}) {
  return HttpsFailure{kind, std::move(detail)};
}

}  // namespace velvona::detail
