#pragma once

// The proxy settings of the environment, for a fetch that is given no proxy
// of its own: https_proxy (or HTTPS_PROXY), else all_proxy (or ALL_PROXY),
// unless no_proxy (or NO_PROXY) names the host.

#include <optional>
#include <string>
#include <string_view>

namespace velvona::detail {

struct EnvironmentProxy {
  const char *variable;  // which variable named it, for messages
  std::string value;     // as written there; may hold a password
};

std::optional<EnvironmentProxy> environment_proxy(std::string_view host);

// Whether a no_proxy list covers `host`: "*"; a name that is the host or
// one of its parent domains ("example.com" and ".example.com" both cover
// "a.example.com"); an address equal to the host's; a network
// ("10.0.0.0/8", "fd00::/8") that holds it. Items are separated by commas
// or spaces; case does not matter.
bool no_proxy_covers(std::string_view list, std::string_view host);

}  // namespace velvona::detail
