#include "mqbind/utils.h"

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

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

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
