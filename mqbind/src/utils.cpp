/*
 * Small text helpers: numbers and flags as text, checked conversion for C calls, pointer and
 * quoted forms, and repair of broken UTF-8.
 */
#include "mqbind/utils.h"
#include "velvona/quoted.h"

#include <cstdio>

namespace velvona::bind {

std::string i32_to_cstring(std::int32_t v) { return std::to_string(v); }
std::string u32_to_cstring(std::uint32_t v) { return std::to_string(v); }
std::string flag_to_cstring(bool v) { return v ? "1" : "0"; }

std::optional<std::string> to_cstring(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::string hex_ptr(const void *p) { return MsgHandle(p).text(); }

std::string quote_debug(std::string_view text) { return velvona::quoted(text); }

// Copies the valid part, adds U+FFFD for the bad sequence and goes on after it. For "a", 0xFF, "b"
// with valid_up_to 1 and error_len 1, two bytes are removed and "b" is left for the next round.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto err = validate_utf8(bytes);
    if (!err) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, err->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // An incomplete sequence at the end is replaced as a whole.
    std::size_t skip = err->error_len ? *err->error_len : bytes.size() - err->valid_up_to;
    bytes.remove_prefix(err->valid_up_to + skip);
  }
  return out;
}

}  // namespace velvona::bind
