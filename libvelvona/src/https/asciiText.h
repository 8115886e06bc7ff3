#pragma once

// Small text helpers of the HTTPS client: URL schemes, host names and
// header names compare without regard to ASCII case, and a variable set to
// an empty text counts as unset.

#include <cstdlib>
#include <string>
#include <string_view>

namespace velvona::detail {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline const char *env_nonempty(const char *name) {
  const char *v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace velvona::detail
