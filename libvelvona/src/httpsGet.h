#pragma once

// One blocking HTTPS GET over libcurl, for the site-configuration fetch.
// Blocking-pool threads only: the call waits for the network.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velvona::detail {

struct HttpsOutcome {
  enum class Stage { Sent, Answered, Body };
  // Sent: the request failed before any answer (connect, TLS, time-out).
  // Body: an answer began but its body could not be read whole.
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

// GETs `url` with a total time-out, through `proxy` when given (for every
// scheme, regardless of NO_PROXY) or else through the proxies the
// environment names (http_proxy, https_proxy, all_proxy, no_proxy). The
// peer is verified; CURL_CA_BUNDLE, else SSL_CERT_FILE, names the trust
// store when set.
HttpsOutcome https_get(const std::string &url, const std::optional<std::string> &proxy,
                       std::chrono::milliseconds timeout);

}  // namespace velvona::detail
