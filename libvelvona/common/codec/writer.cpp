/*
 * Appends values in MessagePack form to the string returned by out(), choosing the shortest marker
 * for integers, lengths and counts. Containers get a header only, so the caller writes the
 * elements afterwards.
 */
#include "velvona/codec/writer.h"

#include <cstring>

namespace velvona::codec {

void Writer::uinteger(std::uint64_t v) {
  std::string& o = out();
  if (v <= 0x7f) {
    o.push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    o.push_back('\xcc');
    be(v, 1);
  } else if (v <= 0xffff) {
    o.push_back('\xcd');
    be(v, 2);
  } else if (v <= 0xffffffffu) {
    o.push_back('\xce');
    be(v, 4);
  } else {
    o.push_back('\xcf');
    be(v, 8);
  }
}

void Writer::sinteger(std::int64_t v) {
  // Non-negative values share the unsigned forms, so 5 has the same bytes from either method.
  if (v >= 0) return uinteger(static_cast<std::uint64_t>(v));
  std::string& o = out();
  if (v >= -32) {
    // The low byte is both marker and value: -1 is 0xff and -32 is 0xe0.
    o.push_back(static_cast<char>(static_cast<std::uint8_t>(v)));
  } else if (v >= -128) {
    o.push_back('\xd0');
    be(static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768) {
    o.push_back('\xd1');
    be(static_cast<std::uint64_t>(v), 2);
  } else if (v >= -2147483648ll) {
    o.push_back('\xd2');
    be(static_cast<std::uint64_t>(v), 4);
  } else {
    o.push_back('\xd3');
    be(static_cast<std::uint64_t>(v), 8);
  }
}

void Writer::f64(double v) {
  std::uint64_t bits;
  // Copies the bit pattern, as a pointer cast would break the aliasing rules.
  std::memcpy(&bits, &v, 8);
  out().push_back('\xcb');
  be(bits, 8);
}

void Writer::str(std::string_view s) {
  std::size_t n = s.size();
  std::string& o = out();
  if (n <= 31) {
    // Up to 31 the length, in bytes, fits the marker's low five bits.
    o.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    o.push_back('\xd9');
    be(n, 1);
  } else if (n <= 0xffff) {
    o.push_back('\xda');
    be(n, 2);
  } else {
    o.push_back('\xdb');
    be(n, 4);
  }
  o.append(s);
}

void Writer::bin(std::span<const std::uint8_t> b) {
  std::size_t n = b.size();
  std::string& o = out();
  // Binary has no form with the length inside the marker, so even an empty one takes two bytes.
  if (n <= 0xff) {
    o.push_back('\xc4');
    be(n, 1);
  } else if (n <= 0xffff) {
    o.push_back('\xc5');
    be(n, 2);
  } else {
    o.push_back('\xc6');
    be(n, 4);
  }
  o.append(reinterpret_cast<const char*>(b.data()), n);
}

// Exactly n values must follow.
void Writer::array_header(std::uint32_t n) {
  std::string& o = out();
  if (n <= 15) {
    o.push_back(static_cast<char>(0x90 | n));
  } else if (n <= 0xffff) {
    o.push_back('\xdc');
    be(n, 2);
  } else {
    o.push_back('\xdd');
    be(n, 4);
  }
}

// n counts pairs, so 2n values must follow, keys and values alternating.
void Writer::map_header(std::uint32_t n) {
  std::string& o = out();
  if (n <= 15) {
    o.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    o.push_back('\xde');
    be(n, 2);
  } else {
    o.push_back('\xdf');
    be(n, 4);
  }
}

}  // namespace velvona::codec
