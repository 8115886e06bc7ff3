#pragma once

// The URLs the site fetch meets: the site's own (https), a proxy's (http or
// https, with user information) and a redirect's Location, which may be
// relative to the URL it answered. Parsing checks what would otherwise go
// out raw: the host reaches the Host and CONNECT lines and the TLS checks,
// the path the request line, so neither may carry spaces or line breaks.

#include <string>
#include <string_view>

#include "httpsFailure.h"

namespace velvona::detail {

struct Url {
  std::string scheme;    // lower case: "https", "http"
  std::string user;      // percent-decoded; empty when none
  std::string password;  // percent-decoded
  bool has_userinfo = false;
  std::string host;      // lower case; an IPv6 address without its brackets
  bool ipv6 = false;
  int port = 0;          // 0 when the URL gives none
  std::string target;    // path and query as sent: "/control/site/prod"

  // The port the URL gives, else `fallback`.
  int port_or(int fallback) const { return port != 0 ? port : fallback; }
};

// An absolute URL. Any scheme parses; callers decide which they take.
HttpsResult<Url> parse_url(std::string_view text);

// The URL a Location header names, read against the URL it answered.
HttpsResult<Url> resolve_reference(const Url &base, std::string_view ref);

// The host with brackets around an IPv6 address, then ":" and the port
// (`default_port` when the URL gives none): the CONNECT target.
std::string authority(const Url &url, int default_port);

// The same without the port when it is the default one: the Host header.
std::string host_header(const Url &url, int default_port);

// The URL without user information, for messages: "https://host:8443/path".
std::string display_url(const Url &url);

// True when `host` is an IPv4 or IPv6 address rather than a name.
bool is_ip_literal(std::string_view host);

}  // namespace velvona::detail
