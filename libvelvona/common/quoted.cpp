/*
 * Writes a text in double quotes, escaping quotes, backslashes and control characters. The form
 * decides whether NUL gets its short escape and whether C1 controls are escaped too. Other bytes
 * are copied unchanged, with no check that they are valid UTF-8.
 */
#include "velvona/quoted.h"

#include <cstdint>

namespace velvona {

namespace {

void append_hex_escape(std::string &out, std::uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int sh = 20; sh >= 0; sh -= 4) {
    unsigned d = (cp >> sh) & 0xf;
    // Skips leading zeros but keeps the last digit: 0x1b gives 1b, and 0 gives 0.
    if (d || started || sh == 0) {
      out += kHex[d];
      started = true;
    }
  }
  out += '}';
}

}  // namespace

void append_quoted(std::string &out, std::string_view text, QuoteForm form) {
  out.push_back('"');
  auto p = reinterpret_cast<const std::uint8_t *>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t b = p[i];
    std::uint32_t cp = b;
    std::size_t w = 1;
    if (form.escape_c1) {
      // Only the two-byte sequences can hold a C1 control; longer ones are
      // copied whole, a truncated one as far as it goes.
      if (b >= 0xc0 && b < 0xe0 && i + 1 < n) {
        // For example, the bytes c2 85 give (2 << 6) | 5 = 0x85, a C1 control.
        cp = ((b & 0x1fu) << 6) | (p[i + 1] & 0x3fu);
        w = 2;
      } else if (b >= 0xe0 && b < 0xf0) {
        // cp stays the lead byte, which no escape below matches, so the sequence is copied as it
        // is.
        w = 3;
      } else if (b >= 0xf0) {
        w = 4;
      }
      if (w > n - i) w = n - i;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp == 0 && form.nul_as_zero) {
          out += "\\0";
        } else if (cp < 0x20 || cp == 0x7f || (form.escape_c1 && cp >= 0x80 && cp < 0xa0)) {
          append_hex_escape(out, cp);
        } else {
          out.append(reinterpret_cast<const char *>(p + i), w);
        }
    }
    i += w;
  }
  out.push_back('"');
}

std::string quoted(std::string_view text, QuoteForm form) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, form);
  return out;
}

}  // namespace velvona
