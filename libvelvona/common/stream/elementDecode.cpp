#include "velvona/stream/elementDecode.h"

#include <limits>
#include <string>
#include <type_traits>

#include "velvona/codec/text.h"

namespace velvona::stream {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool fail(ElementFailure& f, ElementErrorKind kind, std::size_t offset, std::uint8_t marker = 0) {
  f.kind = kind;
  f.offset = offset;
  f.marker = marker;
  return false;
}

bool out_of_range(ElementFailure& f, std::size_t offset) { return fail(f, ElementErrorKind::OutOfRange, offset); }

std::uint64_t be(const std::uint8_t* s, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | s[k];
  return v;
}

// A wire integer: its value as read, whether it came in a signed form, and
// the name of that form for the negative-value texts.
struct WireInt {
  std::uint64_t u = 0;
  std::int64_t i = 0;
  bool is_signed = false;
  std::string_view width;
};

// Reads the integer at `offset` if its marker is in the family; false with
// `known` false when the marker is no integer, or with an out-of-range
// failure when its bytes run past the end.
bool wire_int(Bytes p, std::size_t offset, WireInt& w, bool& known, ElementFailure& f) {
  known = true;
  const std::uint8_t m = p[offset];
  if (m <= 0x7f) {
    w.u = m;
    return true;
  }
  if (m >= 0xe0) {
    w.is_signed = true;
    w.i = static_cast<std::int8_t>(m);
    w.width = "int8";
    return true;
  }
  std::size_t n = 0;
  bool sig = false;
  switch (m) {
    case 0xcc: n = 1; break;
    case 0xcd: n = 2; break;
    case 0xce: n = 4; break;
    case 0xcf: n = 8; break;
    case 0xd0: n = 1; sig = true; w.width = "int8"; break;
    case 0xd1: n = 2; sig = true; w.width = "int16"; break;
    case 0xd2: n = 4; sig = true; w.width = "int32"; break;
    case 0xd3: n = 8; sig = true; w.width = "int64"; break;
    default: known = false; return false;
  }
  if (offset + n >= p.size()) return out_of_range(f, offset);
  const std::uint64_t raw = be(p.data() + offset + 1, n);
  if (sig) {
    w.is_signed = true;
    const unsigned shift = static_cast<unsigned>(64 - 8 * n);
    w.i = static_cast<std::int64_t>(raw << shift) >> shift;
  } else {
    w.u = raw;
  }
  return true;
}

bool negative(ElementFailure& f, ElementErrorKind kind, std::size_t offset, const WireInt& w) {
  f.value = std::to_string(w.i);
  f.width = w.width;
  return fail(f, kind, offset);
}

// The text body at `offset` (fixstr or str 8) without any check of its bytes.
bool text_body(Bytes p, std::size_t offset, std::string_view& out, ElementFailure& f) {
  if (offset >= p.size()) return out_of_range(f, offset);
  const std::uint8_t m = p[offset];
  std::size_t start, len;
  if (m >= 0xa0 && m <= 0xbf) {
    start = offset + 1;
    len = m & 0x1f;
  } else if (m == 0xd9) {
    if (offset + 1 >= p.size()) return out_of_range(f, offset);
    start = offset + 2;
    len = p[offset + 1];
  } else {
    return fail(f, ElementErrorKind::StringMarker, offset, m);
  }
  if (start + len > p.size()) return out_of_range(f, offset);
  out = std::string_view(reinterpret_cast<const char*>(p.data() + start), len);
  return true;
}

bool reason(ElementFailure& f, ElementErrorKind kind, std::size_t offset, std::string why) {
  f.reason = std::move(why);
  return fail(f, kind, offset);
}

}  // namespace

bool decode_text(Bytes p, std::size_t offset, std::string_view& out, ElementFailure& f) {
  if (!text_body(p, offset, out, f)) return false;
  // Checked here so that making the Python string cannot fail later.
  if (!codec::utf8_check(out)) return fail(f, ElementErrorKind::InvalidUtf8, offset);
  return true;
}

namespace {

// The text at `offset` run through `parse`; a text that does not parse is
// the failure `kind` with the parser's own words.
template <class V, class Parse>
bool parsed(Bytes p, std::size_t offset, V& out, ElementFailure& f, ElementErrorKind kind, Parse parse) {
  std::string_view s;
  if (!text_body(p, offset, s, f)) return false;
  std::string why;
  auto v = parse(s, &why);
  if (!v) return reason(f, kind, offset, std::move(why));
  out = *v;
  return true;
}

// A decimal element's text `s` (the element at `offset`, not empty: the
// empty text is the absent value, zero for a decimal text and none for an
// optional one). Any other text must be a number, since reading a garbled
// price as 0 (or as absent) would pass a wrong value on as a real one. It
// is parsed into `out` itself: a decimal handed back through an optional
// was copied with loads wider than the parser's stores, which missed the
// store forwarding on every price.
bool decimal_text(std::string_view s, std::size_t offset, codec::Decimal& out, ElementFailure& f) {
  std::string why;
  if (out.parse_in_place(s, &why)) return true;
  return reason(f, ElementErrorKind::InvalidDecimal, offset, std::move(why));
}

}  // namespace

bool decode_date(Bytes p, std::size_t offset, codec::Date& out, ElementFailure& f) {
  return parsed(p, offset, out, f, ElementErrorKind::InvalidDate, codec::parse_message_date);
}

bool decode_time(Bytes p, std::size_t offset, codec::TimeOfDay& out, ElementFailure& f) {
  return parsed(p, offset, out, f, ElementErrorKind::InvalidTime, codec::parse_message_time);
}

bool decode_decimal(Bytes p, std::size_t offset, codec::Decimal& out, ElementFailure& f) {
  std::string_view s;
  if (!text_body(p, offset, s, f)) return false;
  if (s.empty()) {
    out = codec::Decimal();
    return true;
  }
  return decimal_text(s, offset, out, f);
}

bool decode_optional_decimal(Bytes p, std::size_t offset, std::optional<codec::Decimal>& out, ElementFailure& f) {
  std::string_view s;
  if (!text_body(p, offset, s, f)) return false;
  if (s.empty()) {
    out.reset();
    return true;
  }
  return decimal_text(s, offset, out.emplace(), f);
}

namespace {

// The four integer encodings: the 32-bit ones refuse the 64-bit markers
// whatever their value, the unsigned ones refuse negative fixints as a
// marker and other negative values by their value, and the signed ones
// refuse an unsigned value above their maximum.
template <class T>
bool decode_integer(Bytes p, std::size_t offset, T& out, ElementFailure& f, ElementErrorKind marker,
                    ElementErrorKind negative_value, ElementErrorKind too_large) {
  constexpr bool kWide = sizeof(T) == 8;
  constexpr bool kSigned = std::is_signed_v<T>;
  if (offset >= p.size()) return out_of_range(f, offset);
  const std::uint8_t m = p[offset];
  if ((!kWide && (m == 0xcf || m == 0xd3)) || (!kSigned && m >= 0xe0)) return fail(f, marker, offset, m);
  WireInt w;
  bool known;
  if (!wire_int(p, offset, w, known, f)) return known ? false : fail(f, marker, offset, m);
  if (w.is_signed) {
    if (!kSigned && w.i < 0) return negative(f, negative_value, offset, w);
    out = static_cast<T>(w.i);
  } else if (kSigned && w.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    f.value = std::to_string(w.u);
    return fail(f, too_large, offset);
  } else {
    out = static_cast<T>(w.u);
  }
  return true;
}

}  // namespace

bool decode_u32(Bytes p, std::size_t offset, std::uint32_t& out, ElementFailure& f) {
  return decode_integer(p, offset, out, f, ElementErrorKind::U32Marker, ElementErrorKind::NegativeU32,
                        ElementErrorKind::U32Marker);
}

bool decode_u64(Bytes p, std::size_t offset, std::uint64_t& out, ElementFailure& f) {
  return decode_integer(p, offset, out, f, ElementErrorKind::U64Marker, ElementErrorKind::NegativeU64,
                        ElementErrorKind::U64Marker);
}

bool decode_i32(Bytes p, std::size_t offset, std::int32_t& out, ElementFailure& f) {
  return decode_integer(p, offset, out, f, ElementErrorKind::I32Marker, ElementErrorKind::I32Marker,
                        ElementErrorKind::U32OverI32);
}

bool decode_i64(Bytes p, std::size_t offset, std::int64_t& out, ElementFailure& f) {
  return decode_integer(p, offset, out, f, ElementErrorKind::I64Marker, ElementErrorKind::I64Marker,
                        ElementErrorKind::U64OverI64);
}

bool decode_bool(Bytes p, std::size_t offset, bool& out, ElementFailure& f) {
  if (offset >= p.size()) return out_of_range(f, offset);
  switch (p[offset]) {
    case 0xc2: case 0x00: out = false; return true;
    case 0xc3: case 0x01: out = true; return true;
    default: return fail(f, ElementErrorKind::BoolMarker, offset, p[offset]);
  }
}

}  // namespace velvona::stream
