/*
 * Checks UTF-8, describes and repairs faulty text, and prints floating-point numbers in plain
 * decimal form. The checker reports the first fault as an offset and a length, where length 0
 * means the input ended inside a character. The fault description and the lossy conversion both
 * depend on that convention. Number printing takes the shortest digits that read back to the same
 * value and places the decimal point itself.
 */
#include "velvona/codec/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace velvona::codec {

bool utf8_check(const std::uint8_t* s, std::size_t n, Utf8Fault* fault) {
  std::size_t i = 0;
  // i is still the start of the faulty character here, so it equals the length of the valid
  // prefix. With E2 82 at the end of input the fault length is 0; with E2 82 41 it is 2. On
  // success the caller's fault is not touched.
  auto bad = [&](int len) {
    if (fault) *fault = Utf8Fault{i, len};
    return false;
  };
  while (i < n) {
    // ASCII runs are the common case: eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      // A byte above 0x7f has its top bit set, so a zero result proves all eight are ASCII.
      // Otherwise the bytes are taken singly from the same position.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xc0) == 0x80; };
    auto have = [&](std::size_t k) { return i + k < n; };
    // Two-byte leads start at 0xc2 because 0xc0 and 0xc1 could only encode ASCII in overlong form.
    if (b >= 0xc2 && b <= 0xdf) {
      if (!have(1)) return bad(0);
      if (!cont(1)) return bad(1);
      i += 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      if (!have(1)) return bad(0);
      std::uint8_t c = s[i + 1];
      // The second byte has a narrower range after 0xe0, to exclude overlong forms, and after
      // 0xed, to exclude surrogates: ED A0 80 fails with length 1.
      bool ok = (b == 0xe0) ? (c >= 0xa0 && c <= 0xbf)
                : (b == 0xed) ? (c >= 0x80 && c <= 0x9f)
                              : (c >= 0x80 && c <= 0xbf);
      if (!ok) return bad(1);
      if (!have(2)) return bad(0);
      if (!cont(2)) return bad(2);
      i += 3;
    } else if (b >= 0xf0 && b <= 0xf4) {
      if (!have(1)) return bad(0);
      std::uint8_t c = s[i + 1];
      // Likewise 0xf0 excludes overlong forms, and 0xf4 stops at U+10FFFF.
      bool ok = (b == 0xf0) ? (c >= 0x90 && c <= 0xbf)
                : (b == 0xf4) ? (c >= 0x80 && c <= 0x8f)
                              : (c >= 0x80 && c <= 0xbf);
      if (!ok) return bad(1);
      if (!have(2)) return bad(0);
      if (!cont(2)) return bad(2);
      if (!have(3)) return bad(0);
      if (!cont(3)) return bad(3);
      i += 4;
    } else {
      return bad(1);
    }
  }
  return true;
}

std::string utf8_fault_text(const Utf8Fault& f) {
  if (f.error_len > 0) {
    return "invalid utf-8 sequence of " + std::to_string(f.error_len) + " bytes from index " +
           std::to_string(f.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(f.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  auto p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  while (n > 0) {
    Utf8Fault f;
    if (utf8_check(p, n, &f)) {
      out.append(reinterpret_cast<const char*>(p), n);
      break;
    }
    out.append(reinterpret_cast<const char*>(p), f.valid_up_to);
    // Each fault becomes one replacement character, U+FFFD. The step after it covers the valid
    // prefix plus the fault, or everything left when the input was cut short, so the loop always
    // advances.
    out += "\xEF\xBF\xBD";
    std::size_t skip = f.valid_up_to + (f.error_len > 0 ? f.error_len : n - f.valid_up_to);
    p += skip;
    n -= skip;
  }
  return out;
}

namespace {
template <class F>
void append_float_t(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits come from the scientific form; they are then
  // laid out without an exponent (fixed notation would print the exact
  // binary value of large numbers: 1e30 as 1000000000000000019884624838656).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  int n = static_cast<int>(digits.size());
  // The exponent places the point among the digits. 1.5e+02 has digits 15 and gives 150; 1.25e+01
  // gives 12.5; 2.5e-03 gives "0.", two zeros and 25, so 0.0025.
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1), std::string::npos);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}
}  // namespace

void append_float(std::string& out, double v) { append_float_t(out, v); }
// A separate float overload matters: 0.1f prints as 0.1 here, but widened to double it would print
// as 0.10000000149011612.
void append_float(std::string& out, float v) { append_float_t(out, v); }

std::string float_text(double v) {
  std::string s;
  append_float(s, v);
  return s;
}
std::string float_text(float v) {
  std::string s;
  append_float(s, v);
  return s;
}

std::string float_text_point(double v) {
  std::string s = float_text(v);
  // Whole numbers gain ".0", so 3 becomes 3.0, while NaN and infinities keep their bare text.
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace velvona::codec
