/*
 * Turns msgpack bytes into item heads and turns every decoding failure into a stored error plus a
 * false return. head() is the core: it consumes one marker with its scalar or byte payload, while
 * for arrays and maps it yields only the count, leaving the items to be read next. Callers then
 * branch on the family, and wrap nested items in enter() and leave() so that depth is counted. The
 * helpers that build messages all end in fail(), which fills the reader's single error. Field keys
 * and mistyped records are handled on top of these parts.
 */
#include "velvona/codec/reader.h"

#include <cstring>

#include "velvona/codec/text.h"

namespace velvona::codec {

// The macro expands to one case for each listed kind, so a kind added to the list gets its name
// here without further edits. The last return covers values outside the list.
std::string_view to_string(DecodeErrorKind kind) {
  switch (kind) {
#define VN_DECODE_KIND_(name) \
  case DecodeErrorKind::name: return #name;
    VN_DECODE_ERROR_KINDS(VN_DECODE_KIND_)
#undef VN_DECODE_KIND_
  }
  return "Uncategorized";
}

// Gives the kind with its argument, for example LengthMismatch(3). Marker names and counts stand
// bare, other arguments are quoted, and the depth error has no argument to show.
std::string DecodeError::debug() const {
  std::string out(to_string(kind));
  switch (kind) {
    case DecodeErrorKind::DepthLimitExceeded:
      break;
    case DecodeErrorKind::TypeMismatch:
    case DecodeErrorKind::LengthMismatch:
      out += '(';
      out += arg;
      out += ')';
      break;
    default:
      out += '(';
      append_quoted(out, arg);
      out += ')';
  }
  return out;
}

// The tests run upward through the ranges, so each needs only its upper bound. The low bits hold
// the small value or count: 0x93 gives FixArray(3), and 0xff read as signed gives FixNeg(-1).
std::string marker_name(std::uint8_t m) {
  if (m <= 0x7f) return "FixPos(" + std::to_string(m) + ")";
  if (m <= 0x8f) return "FixMap(" + std::to_string(m & 0x0f) + ")";
  if (m <= 0x9f) return "FixArray(" + std::to_string(m & 0x0f) + ")";
  if (m <= 0xbf) return "FixStr(" + std::to_string(m & 0x1f) + ")";
  if (m >= 0xe0) return "FixNeg(" + std::to_string(static_cast<std::int8_t>(m)) + ")";
  // Only 0xc0 to 0xdf reach this table, which has 32 entries in marker order: 0xcd is entry 13,
  // "U16". Moving an entry would misname markers.
  static const char* const names[] = {
      "Null",  "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16", "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",    "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",  "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32"};
  return names[m - 0xc0];
}

std::string describe(const Head& h) {
  switch (h.fam) {
    case Family::Nil: return "unit value";
    case Family::Bool: return h.u ? "boolean `true`" : "boolean `false`";
    case Family::UInt: return "integer `" + std::to_string(h.u) + "`";
    case Family::SInt: return "integer `" + std::to_string(h.i) + "`";
    case Family::F32:
    // Floats always go through the form with a decimal point, so 1.0 is not mistaken for an
    // integer in a message. An F32 is described by its widened value, so 0.1 reads as
    // 0.10000000149011612.
    case Family::F64: return "floating point `" + float_text_point(h.f) + "`";
    case Family::Str: return "string " + quoted(h.bytes());
    case Family::Bin: return "byte array";
    case Family::Array: return "sequence";
    case Family::Map: return "map";
    case Family::Ext: return "newtype struct";
    case Family::Reserved: break;
  }
  return "unit value";
}

// Returns false every time, so a caller can record the error and leave in one statement. A later
// failure overwrites an earlier one. text is the full message; arg is the part that debug() shows.
bool Reader::fail(DecodeErrorKind kind, std::string text, std::string arg) {
  error.kind = kind;
  error.text = std::move(text);
  error.arg = std::move(arg);
  return false;
}

bool Reader::syntax(std::string message) {
  // The message serves as both text and argument, so it is copied before the original is moved
  // away.
  std::string copy = message;
  return fail(DecodeErrorKind::Syntax, std::move(message), std::move(copy));
}

bool Reader::invalid_type(std::string_view what, std::string_view expected) {
  std::string m = "invalid type: ";
  m += what;
  m += ", expected ";
  m += expected;
  return syntax(std::move(m));
}
bool Reader::invalid_type(const Head& h, std::string_view expected) {
  return invalid_type(describe(h), expected);
}

bool Reader::invalid_value(std::string_view what, std::string_view expected) {
  std::string m = "invalid value: ";
  m += what;
  m += ", expected ";
  m += expected;
  return syntax(std::move(m));
}
bool Reader::invalid_value(const Head& h, std::string_view expected) {
  return invalid_value(describe(h), expected);
}

bool Reader::invalid_length(std::size_t n, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(n) + ", expected ";
  m += expected;
  return syntax(std::move(m));
}

bool Reader::missing_field(std::string_view name) {
  std::string m = "missing field `";
  m += name;
  m += '`';
  return syntax(std::move(m));
}

bool Reader::duplicate_field(std::string_view name) {
  std::string m = "duplicate field `";
  m += name;
  m += '`';
  return syntax(std::move(m));
}

bool Reader::unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  std::string m = "unknown variant `";
  m += text;
  m += "`, expected ";
  // The wording follows the number of variants: none, one name, two joined by "or", or a
  // comma-separated list after "one of".
  if (expected.empty()) {
    m += "there are no variants";
  } else if (expected.size() == 1) {
    m += '`';
    m += expected[0];
    m += '`';
  } else if (expected.size() == 2) {
    m += '`';
    m += expected[0];
    m += "` or `";
    m += expected[1];
    m += '`';
  } else {
    m += "one of ";
    for (std::size_t k = 0; k < expected.size(); ++k) {
      if (k) m += ", ";
      m += '`';
      m += expected[k];
      m += '`';
    }
  }
  return syntax(std::move(m));
}

bool Reader::type_mismatch(std::uint8_t marker) {
  std::string name = marker_name(marker);
  return fail(DecodeErrorKind::TypeMismatch, "wrong msgpack marker " + name, name);
}

bool Reader::length_mismatch(std::uint64_t n) {
  std::string count = std::to_string(n);
  return fail(DecodeErrorKind::LengthMismatch, "array had incorrect length, expected " + count, count);
}

bool Reader::utf8_error(const Head& h) {
  Utf8Fault f;
  // The check is run again only to learn where and how the text is broken. The head must hold
  // invalid bytes, or there is no fault to describe.
  utf8_check(h.data, h.len, &f);
  std::string why = utf8_fault_text(f);
  return fail(DecodeErrorKind::Utf8Error, "string found to be invalid utf8: " + why, why);
}

bool Reader::depth_exceeded() {
  return fail(DecodeErrorKind::DepthLimitExceeded, "depth limit exceeded", "");
}

bool Reader::marker_eof() {
  return fail(DecodeErrorKind::InvalidMarkerRead,
              "IO error while reading marker: failed to fill whole buffer",
              "failed to fill whole buffer");
}

// Makes sure n bytes remain without consuming them. It guards numbers, lengths and the ext type
// byte; slice() makes the same test for payloads but reports a different message.
bool Reader::fixed(std::size_t n) {
  if (remaining() >= n) return true;
  return fail(DecodeErrorKind::InvalidDataRead,
              "IO error while reading data: failed to fill whole buffer",
              "failed to fill whole buffer");
}

bool Reader::slice(std::size_t n) {
  if (remaining() >= n) return true;
  return fail(DecodeErrorKind::InvalidDataRead, "IO error while reading data: unexpected end of file",
              "unexpected end of file");
}

// Reads the next item's head. For str, bin and ext, h.data points into the input and nothing is
// copied. A failure can leave the reader past the marker, so decoding should not resume from
// there.
bool Reader::head(Head& h) {
  if (p_ == end_) return marker_eof();
  std::uint8_t m = *p_++;
  h.marker = m;
  h.fam = family_of(m);
  switch (h.fam) {
    case Family::Nil:
      return true;
    case Family::Bool:
      h.u = m == 0xc3;
      return true;
    case Family::UInt:
      if (m <= 0x7f) {
        h.u = m;
      } else {
        // The four unsigned markers are consecutive, so their distance from 0xcc is the power of
        // two of the width: 0xce is 2 away, hence 4 bytes.
        std::size_t n = std::size_t{1} << (m - 0xcc);
        if (!fixed(n)) return false;
        h.u = be(n);
      }
      return true;
    case Family::SInt:
      if (m >= 0xe0) {
        h.i = static_cast<std::int8_t>(m);
      } else {
        std::size_t n = std::size_t{1} << (m - 0xd0);
        if (!fixed(n)) return false;
        std::uint64_t v = be(n);
        // Sign-extend from the written width.
        unsigned bits = static_cast<unsigned>(n * 8);
        // For the single byte 0xfe, bit 7 is set, so all bits from 8 up are filled and the result
        // is -2. The 64-bit width is left out because it needs no extension and a shift by 64
        // would be undefined.
        if (bits < 64 && (v >> (bits - 1)) & 1) v |= ~std::uint64_t{0} << bits;
        h.i = static_cast<std::int64_t>(v);
      }
      return true;
    case Family::F32: {
      if (!fixed(4)) return false;
      std::uint32_t bits = static_cast<std::uint32_t>(be(4));
      float f;
      // Copying the bits reinterprets them as a float without breaking the aliasing rules.
      std::memcpy(&f, &bits, 4);
      h.f = f;
      return true;
    }
    case Family::F64: {
      if (!fixed(8)) return false;
      std::uint64_t bits = be(8);
      std::memcpy(&h.f, &bits, 8);
      return true;
    }
    case Family::Str:
    case Family::Bin: {
      std::size_t n;
      if (m >= 0xa0 && m <= 0xbf) {
        h.len = m & 0x1f;
      } else {
        // str 8/16/32 and bin 8/16/32 share this choice of a 1, 2 or 4 byte length field.
        n = (m == 0xd9 || m == 0xc4) ? 1 : (m == 0xda || m == 0xc5) ? 2 : 4;
        if (!fixed(n)) return false;
        h.len = static_cast<std::uint32_t>(be(n));
      }
      // The declared length comes from the input, so it is compared with what remains before the
      // pointer is taken and moved.
      if (!slice(h.len)) return false;
      h.data = p_;
      p_ += h.len;
      return true;
    }
    case Family::Array:
    case Family::Map:
      if (m <= 0x9f) {
        h.len = m & 0x0f;
      } else {
        std::size_t n = (m == 0xdc || m == 0xde) ? 2 : 4;
        if (!fixed(n)) return false;
        h.len = static_cast<std::uint32_t>(be(n));
      }
      return true;
    case Family::Ext: {
      if (m >= 0xd4 && m <= 0xd8) {
        // Fixed ext sizes run 1, 2, 4, 8, 16, so 0xd6 gives 1 << 2 = 4 bytes.
        h.len = 1u << (m - 0xd4);
      } else {
        std::size_t n = std::size_t{1} << (m - 0xc7);
        if (!fixed(n)) return false;
        h.len = static_cast<std::uint32_t>(be(n));
      }
      // The type byte lies between the length and the payload, and is not counted in the length.
      if (!fixed(1)) return false;
      h.ext_type = static_cast<std::int8_t>(*p_++);
      if (!slice(h.len)) return false;
      h.data = p_;
      p_ += h.len;
      return true;
    }
    case Family::Reserved:
      break;
  }
  return type_mismatch(m);
}

// Passes over one whole item, nested ones included. The fast path must leave the reader where it
// was when it declines, since head() then reads the same item.
bool Reader::skip() {
  Head h;
  if (number_in_place(h)) return true;  // the bulk of a skipped column
  if (!head(h)) return false;
  switch (h.fam) {
    case Family::Array:
      if (!enter()) return false;
      for (std::uint32_t k = 0; k < h.len; ++k) {
        Head e;
        // Numbers are tried here first, so a long numeric array is passed without a recursive call
        // for each element.
        if (!number_in_place(e) && !skip()) return false;
      }
      leave();
      return true;
    case Family::Map:
      if (!enter()) return false;
      for (std::uint32_t k = 0; k < h.len; ++k) {
        // A map's count is of pairs, so each round skips a key and a value.
        if (!skip() || !skip()) return false;
      }
      leave();
      return true;
    case Family::Ext:
      // head() has already consumed the payload, yet an ext still counts as one level, so one
      // sitting at the depth limit is refused here as it is in render_value.
      if (!enter()) return false;
      leave();
      return true;
    default:
      return true;
  }
}

// Gives the field's index, names.size() for an index out of range, or -1 with an error set. With
// four names, index 7 gives 4, which the caller can treat as an unknown field rather than a
// failure.
int read_field_key(Reader& r, std::span<const std::string_view> names, std::size_t hint) {
  Head h;
  if (!r.head(h)) return -1;
  int n = static_cast<int>(names.size());
  switch (h.fam) {
    case Family::Str:  // matched as bytes even when not UTF-8
    case Family::Bin:
      // The hint is a guess at the next field. It saves a search when fields arrive in the
      // expected order, and a wrong guess just falls through to the full match. Sizes are compared
      // first, so memcmp stays within both texts.
      if (hint < names.size() && names[hint].size() == h.len &&
          std::memcmp(names[hint].data(), h.data, h.len) == 0) {
        return static_cast<int>(hint);
      }
      return static_cast<int>(match_name(h.bytes(), names));
    case Family::UInt:
      return h.u < names.size() ? static_cast<int>(h.u) : n;
    case Family::Array:
    case Family::Map:
    case Family::Ext:
      if (!r.enter()) return -1;
      r.invalid_type(h, "field identifier");
      return -1;
    default:
      r.invalid_type(h, "field identifier");
      return -1;
  }
}

std::string struct_text(std::string_view name) {
  std::string s = "struct ";
  s += name;
  return s;
}

std::string struct_len_text(std::string_view name, std::size_t n) {
  std::string s = struct_text(name);
  s += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return s;
}

// Called once an item is known not to fit: it consumes the head to say what was found, and returns
// false on every path. Broken UTF-8 and a failed enter() take precedence over the type error.
bool not_a_record(Reader& r, std::string_view name) {
  Head h;
  if (!r.head(h)) return false;
  if (h.fam == Family::Str && !utf8_check(h.data, h.len)) return r.utf8_error(h);
  if (h.fam == Family::Ext) {
    if (!r.enter()) return false;
  }
  return r.invalid_type(h, struct_text(name));
}

bool not_a_sequence(Reader& r, std::string_view expected) {
  Head h;
  if (!r.head(h)) return false;
  if (h.fam == Family::Str && !utf8_check(h.data, h.len)) return r.utf8_error(h);
  // Here a map is entered too, since it is a wrong type where a sequence was expected;
  // not_a_record enters only ext.
  if (h.fam == Family::Map || h.fam == Family::Ext) {
    if (!r.enter()) return false;
  }
  return r.invalid_type(h, expected);
}

}  // namespace velvona::codec
