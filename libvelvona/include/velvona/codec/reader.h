#pragma once
// The MessagePack cursor under every record reader: one forward pass over a
// borrowed buffer, the depth budget, skipping, and the builders of every
// failure text. Nothing here allocates on the success path.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "velvona/codec/decodeError.h"

namespace velvona::codec {

// Marker families; the byte-level form inside a family only matters for
// names, widths and the buffered tree.
enum class Family : std::uint8_t { Nil, Bool, UInt, SInt, F32, F64, Str, Bin, Array, Map, Ext, Reserved };

constexpr Family family_of(std::uint8_t m) {
  if (m <= 0x7f) return Family::UInt;
  if (m <= 0x8f) return Family::Map;
  if (m <= 0x9f) return Family::Array;
  if (m <= 0xbf) return Family::Str;
  if (m >= 0xe0) return Family::SInt;
  switch (m) {
    case 0xc0: return Family::Nil;
    case 0xc1: return Family::Reserved;
    case 0xc2: case 0xc3: return Family::Bool;
    case 0xc4: case 0xc5: case 0xc6: return Family::Bin;
    case 0xc7: case 0xc8: case 0xc9: return Family::Ext;
    case 0xca: return Family::F32;
    case 0xcb: return Family::F64;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: return Family::UInt;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: return Family::SInt;
    case 0xd9: case 0xda: case 0xdb: return Family::Str;
    case 0xdc: case 0xdd: return Family::Array;
    case 0xde: case 0xdf: return Family::Map;
    default: return Family::Ext;  // 0xd4..0xd8 fixext
  }
}

// The marker's name as failure texts show it: FixPos(5), FixStr(3), Str8,
// FixArray(2), Map16, FixExt1, Reserved, ...
std::string marker_name(std::uint8_t m);

// One item's marker and what directly follows it. For str, bin and ext the
// payload is a view into the input; for array and map only the count is read.
struct Head {
  std::uint8_t marker = 0;
  Family fam = Family::Nil;
  std::int8_t ext_type = 0;
  std::uint32_t len = 0;  // payload bytes, or element / entry count
  const std::uint8_t* data = nullptr;
  std::uint64_t u = 0;  // UInt value; 1/0 for Bool
  std::int64_t i = 0;   // SInt value
  double f = 0;         // F32 (widened) or F64 value

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), len}; }
};

// What came, as the first placeholder of "invalid type"/"invalid value"
// texts: "integer `5`", "floating point `1.0`", "string \"x\"", "unit value".
std::string describe(const Head& h);

// Big-endian loads of the fixed-width number payloads.
template <class U>
inline U load_be(const std::uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
    else if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
    else v = __builtin_bswap64(v);
  }
  return v;
}
inline std::uint16_t load_be16(const std::uint8_t* p) { return load_be<std::uint16_t>(p); }
inline std::uint32_t load_be32(const std::uint8_t* p) { return load_be<std::uint32_t>(p); }
inline std::uint64_t load_be64(const std::uint8_t* p) { return load_be<std::uint64_t>(p); }

class Reader {
 public:
  static constexpr std::uint16_t kDepthBudget = 1024;

  Reader(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}
  explicit Reader(std::span<const std::uint8_t> in) : Reader(in.data(), in.data() + in.size()) {}

  // Next marker without consuming it; fails at the end of input.
  bool peek(std::uint8_t& m) {
    if (p_ == end_) return marker_eof();
    m = *p_;
    return true;
  }
  // Consumes one marker and its fixed part (see Head). Fails on Reserved.
  bool head(Head& h);
  // Every fixed-width number marker (positive and negative fixint, uint 8
  // to 64, int 8 to 64, float 32 and 64) read in place, as head() reads it:
  // true with `h` filled and the number consumed; false, consuming nothing,
  // for any other marker or too few bytes (the caller then takes head(),
  // which names the fault). Inline because large columns are read through
  // it element by element.
  [[gnu::always_inline]] bool number_in_place(Head& h) {
    if (p_ == end_) return false;
    const std::uint8_t m = *p_;
    h.marker = m;
    if (m < 0x80) {
      h.fam = Family::UInt;
      h.u = m;
      p_ += 1;
      return true;
    }
    if (m >= 0xe0) {
      h.fam = Family::SInt;
      h.i = static_cast<std::int8_t>(m);
      p_ += 1;
      return true;
    }
    // Each form steps by its own constant: in a column of one form the next
    // position is then predicted rather than waited for.
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const std::uint8_t* q = p_ + 1;
    switch (m) {
      case 0xca: {
        if (left < 5) return false;
        const std::uint32_t bits = load_be32(q);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        h.fam = Family::F32;
        h.f = f;
        p_ += 5;
        return true;
      }
      case 0xcb: {
        if (left < 9) return false;
        const std::uint64_t bits = load_be64(q);
        h.fam = Family::F64;
        std::memcpy(&h.f, &bits, sizeof bits);
        p_ += 9;
        return true;
      }
      case 0xcc:
        if (left < 2) return false;
        h.fam = Family::UInt;
        h.u = q[0];
        p_ += 2;
        return true;
      case 0xcd:
        if (left < 3) return false;
        h.fam = Family::UInt;
        h.u = load_be16(q);
        p_ += 3;
        return true;
      case 0xce:
        if (left < 5) return false;
        h.fam = Family::UInt;
        h.u = load_be32(q);
        p_ += 5;
        return true;
      case 0xcf:
        if (left < 9) return false;
        h.fam = Family::UInt;
        h.u = load_be64(q);
        p_ += 9;
        return true;
      case 0xd0:
        if (left < 2) return false;
        h.fam = Family::SInt;
        h.i = static_cast<std::int8_t>(q[0]);
        p_ += 2;
        return true;
      case 0xd1:
        if (left < 3) return false;
        h.fam = Family::SInt;
        h.i = static_cast<std::int16_t>(load_be16(q));
        p_ += 3;
        return true;
      case 0xd2:
        if (left < 5) return false;
        h.fam = Family::SInt;
        h.i = static_cast<std::int32_t>(load_be32(q));
        p_ += 5;
        return true;
      case 0xd3:
        if (left < 9) return false;
        h.fam = Family::SInt;
        h.i = static_cast<std::int64_t>(load_be64(q));
        p_ += 9;
        return true;
      default:
        return false;
    }
  }
  // A fixstr or str 8 of ASCII bytes that the input holds whole, seen in
  // place and not consumed: true with `text` and `size` (the item's bytes,
  // marker included) set, for the caller to consume with advance(size)
  // once it takes the text; false, for any other item, leaving the caller
  // to head(). ASCII is valid UTF-8, so such a text needs no other check:
  // the short texts of prices, codes, dates and times are read this way.
  [[gnu::always_inline]] bool peek_ascii_text(std::string_view& text, std::size_t& size) const {
    if (p_ == end_) return false;
    const std::uint8_t m = *p_;
    std::size_t start, len;
    if (m >= 0xa0 && m <= 0xbf) {
      start = 1;
      len = m & 0x1f;
    } else if (m == 0xd9 && end_ - p_ >= 2) {
      start = 2;
      len = p_[1];
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end_ - p_) < start + len) return false;
    const std::uint8_t* t = p_ + start;
    std::uint64_t high = 0;
    std::size_t k = 0;
    for (; k + 8 <= len; k += 8) {
      std::uint64_t w;
      std::memcpy(&w, t + k, sizeof w);
      high |= w;
    }
    for (; k < len; ++k) high |= t[k];
    if (high & 0x8080808080808080ull) return false;
    text = std::string_view(reinterpret_cast<const char*>(t), len);
    size = start + len;
    return true;
  }
  void advance(std::size_t n) { p_ += n; }
  // Consumes one item whole, nested containers included (depth counted).
  bool skip();

  // Each container entered spends one unit of the budget.
  bool enter() {
    if (--depth_ == 0) return depth_exceeded();
    return true;
  }
  void leave() { ++depth_; }

  const std::uint8_t* pos() const { return p_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  std::uint16_t depth() const { return depth_; }
  void set_depth(std::uint16_t d) { depth_ = d; }

  // Set on a sub-reader that presents one byte of a bin read in place of a
  // sequence: such an element is a plain number to its reader, never a
  // variant index or an optional's payload.
  bool from_bytes = false;

  // What keeps the input alive, when its holder lets readers keep views
  // into it past the read (a column table then holds this instead of a
  // copy); null otherwise, and always on a sub-reader over local bytes.
  const std::shared_ptr<const void>* owner = nullptr;

  // The failure of the last call that returned false.
  DecodeError error;

  // Failure builders; each stores the failure and returns false.
  bool fail(DecodeErrorKind kind, std::string text, std::string arg);
  bool syntax(std::string message);
  bool invalid_type(const Head& h, std::string_view expected);
  bool invalid_type(std::string_view what, std::string_view expected);
  bool invalid_value(const Head& h, std::string_view expected);
  bool invalid_value(std::string_view what, std::string_view expected);
  bool invalid_length(std::size_t n, std::string_view expected);
  bool missing_field(std::string_view name);
  bool duplicate_field(std::string_view name);
  bool unknown_variant(std::string_view text, std::span<const std::string_view> expected);
  bool type_mismatch(std::uint8_t marker);
  bool length_mismatch(std::uint64_t n);
  bool utf8_error(const Head& h);
  bool depth_exceeded();
  bool marker_eof();

 private:
  bool fixed(std::size_t n);  // a fixed-size part must be there
  bool slice(std::size_t n);  // a declared payload must be there
  std::uint64_t be(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | p_[k];
    p_ += n;
    return v;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint16_t depth_ = kDepthBudget;
};

// Reads a map key against the field names (byte for byte, length first) and
// returns the field's index, `names.size()` for a key that names no field, or
// -1 on failure. Unsigned integer keys are field indexes. Keys usually come
// in declaration order, so the name at `hint` is tried first.
int read_field_key(Reader& r, std::span<const std::string_view> names, std::size_t hint = 0);

// Index of `text` among `names`, or names.size().
inline std::size_t match_name(std::string_view text, std::span<const std::string_view> names) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k].size() == text.size() && text == names[k]) return k;
  }
  return names.size();
}

// "struct X" and "struct X with N elements" (" element" for one field).
std::string struct_text(std::string_view name);
std::string struct_len_text(std::string_view name, std::size_t n);

// Fails with the right text for an item that is not a map, array or bin where
// a record named `name` is expected.
bool not_a_record(Reader& r, std::string_view name);
// Same for an item that is not an array or bin where a sequence is expected;
// `expected` is "a sequence" or a fixed-array text.
bool not_a_sequence(Reader& r, std::string_view expected);

}  // namespace velvona::codec
