#pragma once

// One blocking HTTPS GET, for the site-configuration fetch, on the client
// in https/: TLS from OpenSSL, names from c-ares, the HTTP/1.1 exchange
// our own. Blocking-pool threads only: the call waits for the network.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velvona::detail {

struct HttpsOutcome {
  enum class Stage { Sent, Answered, Body };
  // Sent: the request failed before any answer (connect, TLS, time-out).
  // Body: an answer began but its body could not be read whole, or it was
  //   a redirect that cannot be followed.
  // Answered: `status` and `body` hold the answer.
  Stage stage = Stage::Sent;
  long status = 0;
  std::string body;
  std::string error;  // the failure's text for Sent and Body
};

// The proxy URL a proxy text stands for: "http://<text>" when the text has
// no scheme; nullopt (with the reason in *why) when the scheme is neither
// http nor https or the text is no URL.
std::optional<std::string> proxy_url(std::string_view text, std::string *why);

// The proxy text with any user information replaced by "***", for logs.
std::string redact_proxy(std::string_view text);

// GETs the https `url` within `timeout` (resolving, connecting, TLS,
// request and body of every hop together), following up to 5 redirects to
// https URLs. Goes through `proxy` when given (whatever NO_PROXY says) or
// else through the proxy the environment names (https_proxy, all_proxy,
// no_proxy): an HTTP CONNECT tunnel, over TLS to an https proxy, with
// Basic credentials from the proxy URL's user information. The peer's
// certificate must be valid for the host; CURL_CA_BUNDLE, else
// SSL_CERT_FILE, names the trust store when set. The body is at most
// 1 MiB.
HttpsOutcome https_get(const std::string &url, const std::optional<std::string> &proxy,
                       std::chrono::milliseconds timeout);

}  // namespace velvona::detail
