#pragma once
// Records as declarative field tables over the MessagePack reader and writer.
//
// A record is a plain struct plus one constexpr table, found by argument-
// dependent lookup beside the struct:
//
//   constexpr auto codec_record(ResponseStatus*) {
//     using namespace velvona::codec;
//     return record<ResponseStatus>("ResponseStatus",
//         field<&ResponseStatus::status_code>("status_code"),
//         field<&ResponseStatus::detail, StatusDetail>("detail", kDefaulted));
//   }
//
// Each table entry holds the wire name, the presence class and generated
// readers and writer for the member; the declaration index is the entry's
// position. The member's C++ type picks its codec (integers, reals, bool,
// texts, optionals, lists, fixed arrays, enums with a codec_enum table,
// records, two-form variants, Decimal, Date, TimeOfDay); a second template
// argument names a special codec instead.
//
// Two reading rule sets stay apart: `read` follows the direct rules over the
// wire, `read_tree` the rules for a value already buffered into a Tree (the
// forms of a two-form value). They differ in which integer keys select a
// field, whether a bin stands for a sequence, and how an enum is accepted.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "velvona/codec/decodeError.h"
#include "velvona/codec/reader.h"
#include "velvona/codec/text.h"
#include "velvona/codec/tree.h"
#include "velvona/codec/writer.h"

namespace velvona::codec {

// ---- presence ---------------------------------------------------------

// Required: must come. Optional (a std::optional member): may be left out
// of a map, nil reads as absent, but holds a position in an array.
// Defaulted: keeps the value the struct's default member initializer gives
// when absent, in a map or past the end of an array.
enum class Presence : std::uint8_t { Required, Optional, Defaulted };
inline constexpr Presence kRequired = Presence::Required;
inline constexpr Presence kOptional = Presence::Optional;
inline constexpr Presence kDefaulted = Presence::Defaulted;

// Writing: an absent optional with this mark is left out (no key, no nil);
// without it an absent optional is written as nil.
enum class WriteMark : std::uint8_t { None, SkipIfAbsent };
inline constexpr WriteMark kSkipIfAbsent = WriteMark::SkipIfAbsent;

// ---- codec selection --------------------------------------------------

struct Auto {};
template <class V>
struct DefaultCodecT;  // specialised below and beside the special value types
template <class V>
using DefaultCodec = typename DefaultCodecT<V>::type;
template <class C, class V>
struct codec_for_t {
  using type = C;
};
template <class V>
struct codec_for_t<Auto, V> {
  using type = DefaultCodec<V>;
};
template <class C, class V>
using codec_for = typename codec_for_t<C, V>::type;

// Whether codec C reads V from a buffered tree, and whether it writes V.
template <class C, class V>
concept TreeReadable = requires(const Tree& t, V& v) { C::read_tree(t, std::uint32_t{0}, v); };
template <class C, class V>
concept Writable = requires(Writer& w, const V& v) { C::write(w, v); };

// Runs `fn` on a reader that presents byte `b` as the item it stands for
// when a bin is read in place of a sequence.
template <class Fn>
bool read_from_byte(Reader& r, std::uint8_t b, Fn&& fn) {
  // Room for the widest number, though the reader's end stops at n: the
  // inlined number readers then never look past the array, even on paths
  // the end check rules out.
  std::uint8_t buf[9] = {b, b};
  std::size_t n = 1;
  if (b > 0x7f) {
    buf[0] = 0xcc;
    n = 2;
  }
  Reader sub(buf, buf + n);
  sub.set_depth(r.depth());
  sub.from_bytes = true;
  if (fn(sub)) return true;
  r.error = std::move(sub.error);
  return false;
}

// ---- scalars ----------------------------------------------------------

template <class V>
constexpr std::string_view number_name() {
  if constexpr (std::is_floating_point_v<V>) {
    return sizeof(V) == 4 ? "f32" : "f64";
  } else if constexpr (std::is_signed_v<V>) {
    return sizeof(V) == 1 ? "i8" : sizeof(V) == 2 ? "i16" : sizeof(V) == 4 ? "i32" : "i64";
  } else {
    return sizeof(V) == 1 ? "u8" : sizeof(V) == 2 ? "u16" : sizeof(V) == 4 ? "u32" : "u64";
  }
}

// Numbers and booleans look only at number-like markers; anything else is
// the wrong marker.
inline bool number_like(Family f) { return f <= Family::F64; }

// The head of a number-like value; any other marker is the wrong type.
[[gnu::always_inline]] inline bool number_head(Reader& r, Head& h) {
  if (r.number_in_place(h)) return true;
  std::uint8_t m = 0;
  if (!r.peek(m)) return false;
  if (!number_like(family_of(m))) return r.type_mismatch(m);
  return r.head(h);
}

// Whether a signed wire integer fits V.
template <class V>
constexpr bool signed_fits(std::int64_t i) {
  using L = std::numeric_limits<V>;
  if constexpr (std::is_signed_v<V>) {
    return i >= static_cast<std::int64_t>(L::min()) && i <= static_cast<std::int64_t>(L::max());
  } else {
    return i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(L::max());
  }
}

// The number readers are inlined: whole columns are read through them.
struct IntCodec {
  template <class V>
  [[gnu::always_inline]] static bool read(Reader& r, V& out) {
    Head h;
    if (!number_head(r, h)) return false;
    using L = std::numeric_limits<V>;
    if (h.fam == Family::UInt) {
      if (h.u <= static_cast<std::uint64_t>(L::max())) {
        out = static_cast<V>(h.u);
        return true;
      }
      return r.invalid_value(h, number_name<V>());
    }
    if (h.fam == Family::SInt) {
      if (signed_fits<V>(h.i)) {
        out = static_cast<V>(h.i);
        return true;
      }
      return r.invalid_value(h, number_name<V>());
    }
    return r.invalid_type(h, number_name<V>());
  }
  template <class V>
  static bool read_tree(const Tree& t, std::uint32_t i, V& out) {
    const Node& n = t.at(i);
    using L = std::numeric_limits<V>;
    if (n.is_unsigned()) {
      if (n.u > static_cast<std::uint64_t>(L::max())) return false;
      out = static_cast<V>(n.u);
      return true;
    }
    if (n.is_signed()) {
      if (!signed_fits<V>(n.i)) return false;
      out = static_cast<V>(n.i);
      return true;
    }
    return false;
  }
  template <class V>
  static void write(Writer& w, const V& v) {
    w.integer(v);
  }
};

struct FloatCodec {
  template <class V>
  [[gnu::always_inline]] static bool read(Reader& r, V& out) {
    Head h;
    if (!number_head(r, h)) return false;
    switch (h.fam) {
      case Family::UInt: out = static_cast<V>(h.u); return true;
      case Family::SInt: out = static_cast<V>(h.i); return true;
      case Family::F32:
      case Family::F64: out = static_cast<V>(h.f); return true;
      default: return r.invalid_type(h, number_name<V>());
    }
  }
  template <class V>
  static bool read_tree(const Tree& t, std::uint32_t i, V& out) {
    const Node& n = t.at(i);
    if (n.is_unsigned()) out = static_cast<V>(n.u);
    else if (n.is_signed()) out = static_cast<V>(n.i);
    else if (n.kind == NodeKind::F32 || n.kind == NodeKind::F64) out = static_cast<V>(n.f);
    else return false;
    return true;
  }
  template <class V>
  static void write(Writer& w, const V& v) {
    w.f64(static_cast<double>(v));
  }
};

struct BoolCodec {
  static bool read(Reader& r, bool& out) {
    Head h;
    if (!number_head(r, h)) return false;
    if (h.fam != Family::Bool) return r.invalid_type(h, "a boolean");
    out = h.u != 0;
    return true;
  }
  static bool read_tree(const Tree& t, std::uint32_t i, bool& out) {
    const Node& n = t.at(i);
    if (n.kind != NodeKind::Bool) return false;
    out = n.u != 0;
    return true;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// Reads a text item (str, or bin holding UTF-8) as a view into the input;
// `expected` names the target in failures ("a string", "a borrowed string").
bool read_text_view_general(Reader& r, std::string_view& out, std::string_view expected);
inline bool read_text_view(Reader& r, std::string_view& out, std::string_view expected) {
  std::size_t n = 0;
  if (r.peek_ascii_text(out, n)) {
    r.advance(n);
    return true;
  }
  return read_text_view_general(r, out, expected);
}
bool tree_text_view(const Node& n, std::string_view& out);

// A text the record keeps: copied out of the input.
struct TextCodec {
  static bool read(Reader& r, std::string& out) {
    std::string_view v;
    if (!read_text_view(r, v, "a string")) return false;
    out.assign(v.data(), v.size());
    return true;
  }
  static bool read_tree(const Tree& t, std::uint32_t i, std::string& out) {
    std::string_view v;
    if (!tree_text_view(t.at(i), v)) return false;
    out.assign(v.data(), v.size());
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.str(v); }
};

// A text borrowed from the input buffer: valid while the buffer lives.
struct BorrowedTextCodec {
  static bool read(Reader& r, std::string_view& out) { return read_text_view(r, out, "a borrowed string"); }
  static bool read_tree(const Tree& t, std::uint32_t i, std::string_view& out) {
    return tree_text_view(t.at(i), out);
  }
  static void write(Writer& w, std::string_view v) { w.str(v); }
};

// ---- containers -------------------------------------------------------

template <class C = Auto>
struct OptionalOf {
  template <class V>
  static bool read(Reader& r, std::optional<V>& out) {
    std::uint8_t m = 0;
    if (!r.peek(m)) return false;
    if (m == 0xc0) {
      Head h;
      r.head(h);
      out.reset();
      return true;
    }
    if (r.from_bytes) {
      Head h;
      if (!r.head(h)) return false;
      return r.invalid_type(h, "option");
    }
    return codec_for<C, V>::read(r, out.emplace());
  }
  template <class V>
    requires TreeReadable<codec_for<C, V>, V>
  static bool read_tree(const Tree& t, std::uint32_t i, std::optional<V>& out) {
    if (t.at(i).kind == NodeKind::Nil) {
      out.reset();
      return true;
    }
    return codec_for<C, V>::read_tree(t, i, out.emplace());
  }
  template <class V>
    requires Writable<codec_for<C, V>, V>
  static void write(Writer& w, const std::optional<V>& v) {
    if (!v) {
      w.nil();
    } else {
      codec_for<C, V>::write(w, *v);
    }
  }
};

// Lists never trust the header's count for their first reservation.
inline std::size_t cautious_reserve(std::size_t count, std::size_t remaining, std::size_t elem_size) {
  std::size_t cap = (std::size_t{1} << 20) / (elem_size ? elem_size : 1);
  return std::min({count, remaining + 1, cap});
}

// The walk of every sequence reader: an array's items, or a bin's bytes each
// presented as the number it stands for; anything else is no sequence.
// `begin(head, room)` runs once the count (head.len) is known, `room` being
// the input bytes that can hold the elements (for a first reservation);
// then `each(reader)` once per element, in order; the first element that
// fails ends the walk.
template <class Begin, class Each>
bool read_sequence(Reader& r, Begin&& begin, Each&& each) {
  std::uint8_t m = 0;
  if (!r.peek(m)) return false;
  Family f = family_of(m);
  if (f == Family::Array) {
    Head h;
    if (!r.head(h) || !r.enter()) return false;
    begin(h, r.remaining());
    for (std::uint32_t k = 0; k < h.len; ++k) {
      if (!each(r)) return false;
    }
    r.leave();
    return true;
  }
  if (f == Family::Bin) {
    Head h;
    if (!r.head(h)) return false;
    begin(h, std::size_t{h.len});
    for (std::uint32_t k = 0; k < h.len; ++k) {
      if (!read_from_byte(r, h.data[k], [&](Reader& s) { return each(s); })) return false;
    }
    return true;
  }
  return not_a_sequence(r, "a sequence");
}

// Where a list's elements lie in the input, for readers that keep the
// bytes of a list rather than its values (columns.h): `count` elements in
// the `size` bytes at `data`, MessagePack items back to back, or, when
// `from_bytes`, one element per byte (a bin read in place of a sequence).
struct ColumnSpan {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint32_t count = 0;
  bool from_bytes = false;
  // When every element carries this one fixed-width number marker (0xca to
  // 0xd3): a column whose elements lie `1 + payload` bytes apart. 0 for
  // any other column.
  std::uint8_t uniform = 0;
  // When every element is a number in a plain form (a fixint or one of the
  // markers 0xca to 0xd3) that the element codec takes: each element's
  // width follows from its marker (a volume column of fixints, uint 8 and
  // uint 16, as a packer writes small counts).
  bool plain_numbers = false;
};

// The width of a number item in a plain form by its marker (a fixint, or
// a marker 0xca to 0xd3 and its payload); 0 for every other marker.
inline constexpr std::array<std::uint8_t, 256> kPlainNumberWidth = [] {
  std::array<std::uint8_t, 256> w{};
  for (unsigned m = 0; m < 0x80; ++m) w[m] = 1;
  for (unsigned m = 0xe0; m < 0x100; ++m) w[m] = 1;
  constexpr std::uint8_t kPayload[10] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
  for (unsigned m = 0xca; m <= 0xd3; ++m) w[m] = static_cast<std::uint8_t>(1 + kPayload[m - 0xca]);
  return w;
}();

// A column of numbers as brokers write one: every element with the same
// fixed-width marker (a price column all float 64, stamps all uint 64), or
// numbers in plain forms of differing widths (small counts). Such an array
// at the reader whose every element `accept(marker, payload)` takes is
// checked by one pass over the markers (a strided one while they agree);
// the array's header and elements are then consumed and its span set.
// Anything else consumes nothing and returns false, leaving the element
// by element reading (which also gives the failure texts).
template <class Accept>
[[gnu::always_inline]] inline bool read_plain_numbers(Reader& r, ColumnSpan& out, Accept&& accept) {
  const std::uint8_t* p = r.pos();
  const std::size_t left = r.remaining();
  if (left < 2 || r.depth() <= 1) return false;  // the depth failure is the general road's
  std::size_t header;
  std::uint32_t count;
  if (p[0] >= 0x90 && p[0] <= 0x9f) {
    header = 1;
    count = p[0] & 0x0f;
  } else if (p[0] == 0xdc && left >= 3) {
    header = 3;
    count = load_be16(p + 1);
  } else if (p[0] == 0xdd && left >= 5) {
    header = 5;
    count = load_be32(p + 1);
  } else {
    return false;
  }
  if (count == 0 || left <= header) return false;
  const std::uint8_t* e = p + header;
  const std::uint8_t* const end = p + left;
  const std::uint8_t m = *e;
  const std::size_t width = kPlainNumberWidth[m];
  if (width == 0) return false;
  // While the markers agree (all of one fixed width), elements lie `width`
  // apart; the first that differs goes on to the marker by marker pass.
  std::uint32_t i = 0;
  if (width > 1) {
    const std::uint32_t fits = static_cast<std::uint32_t>(std::min<std::size_t>(count, (end - e) / width));
    for (; i < fits && *e == m; ++i, e += width) {
      if (!accept(m, e + 1)) return false;
    }
  }
  const bool uniform = i == count;
  for (; i < count; ++i) {
    if (e >= end) return false;
    const std::uint8_t em = *e;
    const std::size_t w = kPlainNumberWidth[em];
    if (w == 0 || static_cast<std::size_t>(end - e) < w || !accept(em, e + 1)) return false;
    e += w;
  }
  out.data = p + header;
  out.size = static_cast<std::size_t>(e - out.data);
  out.count = count;
  out.from_bytes = false;
  out.uniform = uniform ? m : 0;
  out.plain_numbers = true;
  r.advance(header + out.size);
  return true;
}

// What the number codecs take of V without looking further than the
// marker and, for the widest unsigned forms, the payload's top bit; a
// form they take only for some values is left to them (false).
template <class V>
[[gnu::always_inline]] constexpr bool takes_number(std::uint8_t m, const std::uint8_t* payload) {
  if constexpr (std::is_same_v<V, double>) {
    return m < 0x80 || m >= 0xe0 || (m >= 0xca && m <= 0xd3);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return m < 0x80 || m >= 0xe0 || (m >= 0xcc && m <= 0xce) || (m >= 0xd0 && m <= 0xd3) ||
           (m == 0xcf && !(payload[0] & 0x80));
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    return m < 0x80 || m >= 0xe0 || m == 0xcc || m == 0xcd || (m >= 0xd0 && m <= 0xd2) ||
           (m == 0xce && !(payload[0] & 0x80));
  } else {
    return false;
  }
}
template <class V>
inline constexpr bool kUniformColumn =
    std::is_same_v<V, double> || std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::int32_t>;

template <class C = Auto>
struct ListOf {
  template <class V>
  static bool read(Reader& r, std::vector<V>& out) {
    static_assert(!std::is_same_v<V, bool>, "use std::vector<std::uint8_t> or a struct");
    using EC = codec_for<C, V>;
    out.clear();
    return read_sequence(
        r, [&](const Head& h, std::size_t room) { out.reserve(cautious_reserve(h.len, room, sizeof(V))); },
        [&](Reader& e) { return EC::read(e, out.emplace_back()); });
  }
  // The same walk and failures as `read`, every element read into one
  // scratch value: the list is located, not kept.
  template <class V>
  static bool read_column(Reader& r, ColumnSpan& out) {
    using EC = codec_for<C, V>;
    if constexpr (kUniformColumn<V> && (std::is_same_v<EC, IntCodec> || std::is_same_v<EC, FloatCodec>)) {
      if (read_plain_numbers(r, out, [](std::uint8_t m, const std::uint8_t* payload)
                                        __attribute__((always_inline)) { return takes_number<V>(m, payload); }))
        return true;
    }
    V scratch{};
    const std::uint8_t* first = nullptr;
    const bool ok = read_sequence(
        r,
        [&](const Head& h, std::size_t) {
          out.count = h.len;
          out.from_bytes = h.fam == Family::Bin;
          first = out.from_bytes ? h.data : r.pos();
        },
        [&](Reader& e) __attribute__((always_inline)) { return EC::read(e, scratch); });
    if (!ok) return false;
    out.data = first;
    out.size = out.from_bytes ? out.count : static_cast<std::size_t>(r.pos() - first);
    return true;
  }
  template <class V>
    requires TreeReadable<codec_for<C, V>, V>
  static bool read_tree(const Tree& t, std::uint32_t i, std::vector<V>& out) {
    const Node& n = t.at(i);
    if (n.kind != NodeKind::Array) return false;
    out.clear();
    out.reserve(n.count);
    std::uint32_t j = t.first_child(i);
    for (std::uint32_t k = 0; k < n.count; ++k, j = t.next(j)) {
      if (!codec_for<C, V>::read_tree(t, j, out.emplace_back())) return false;
    }
    return true;
  }
  template <class V>
    requires Writable<codec_for<C, V>, V>
  static void write(Writer& w, const std::vector<V>& v) {
    w.array_header(static_cast<std::uint32_t>(v.size()));
    for (const V& e : v) codec_for<C, V>::write(w, e);
  }
};

std::string fixed_array_text(std::size_t n);  // "an array of length 5"

template <class C = Auto>
struct FixedArrayOf {
  template <class V, std::size_t N>
  static bool read(Reader& r, std::array<V, N>& out) {
    using EC = codec_for<C, V>;
    std::uint8_t m = 0;
    if (!r.peek(m)) return false;
    Family f = family_of(m);
    if (f == Family::Array) {
      Head h;
      if (!r.head(h) || !r.enter()) return false;
      for (std::size_t k = 0; k < N; ++k) {
        if (k >= h.len) return r.invalid_length(k, fixed_array_text(N));
        if (!EC::read(r, out[k])) return false;
      }
      if (h.len > N) return r.length_mismatch(N);
      r.leave();
      return true;
    }
    if (f == Family::Bin) {
      Head h;
      if (!r.head(h)) return false;
      for (std::size_t k = 0; k < N; ++k) {
        if (k >= h.len) return r.invalid_length(k, fixed_array_text(N));
        if (!read_from_byte(r, h.data[k], [&](Reader& s) { return EC::read(s, out[k]); })) return false;
      }
      return true;
    }
    return not_a_sequence(r, fixed_array_text(N));
  }
  template <class V, std::size_t N>
    requires TreeReadable<codec_for<C, V>, V>
  static bool read_tree(const Tree& t, std::uint32_t i, std::array<V, N>& out) {
    const Node& n = t.at(i);
    if (n.kind != NodeKind::Array || n.count != N) return false;
    std::uint32_t j = t.first_child(i);
    for (std::size_t k = 0; k < N; ++k, j = t.next(j)) {
      if (!codec_for<C, V>::read_tree(t, j, out[k])) return false;
    }
    return true;
  }
  template <class V, std::size_t N>
    requires Writable<codec_for<C, V>, V>
  static void write(Writer& w, const std::array<V, N>& v) {
    w.array_header(static_cast<std::uint32_t>(N));
    for (const V& e : v) codec_for<C, V>::write(w, e);
  }
};

// ---- enumerations -----------------------------------------------------

// Wire texts in variant-index order. Declared beside the enum:
//   inline constexpr std::string_view kActionTexts[] = {"Buy", "Sell"};
//   constexpr EnumDesc codec_enum(Action*) { return {"Action", kActionTexts}; }
struct EnumDesc {
  std::string_view name;
  std::span<const std::string_view> texts;
  // A buffered value may also name its variant with bytes (not only a
  // one-entry map's key): the reply rows take an order condition so.
  bool bytes_name_buffered = false;
};

template <class E>
concept WireEnum = std::is_enum_v<E> && requires { codec_enum(static_cast<E*>(nullptr)); };
template <WireEnum E>
inline constexpr EnumDesc enum_desc = codec_enum(static_cast<E*>(nullptr));

// Variant index read by the direct rules (text, bin, unsigned index, or a
// one-entry map to nil), or -1 on failure.
int read_enum_index(Reader& r, const EnumDesc& d);
// By the buffered rules: text (or bytes, where the enum allows them), or a
// one-entry map from text or U8/U64 index to nil. -1 when the form fails.
int tree_enum_index(const Tree& t, std::uint32_t i, const EnumDesc& d);
// "enum Action"
std::string enum_text(std::string_view name);
// The text of variant `index`, for writers and text forms.
template <WireEnum E>
constexpr std::string_view wire_text(E v) {
  return enum_desc<E>.texts[static_cast<std::size_t>(v)];
}

struct EnumCodec {
  template <class E>
  static bool read(Reader& r, E& out) {
    constexpr EnumDesc d = enum_desc<E>;
    if (r.from_bytes) {
      Head h;
      if (!r.head(h)) return false;
      return r.invalid_type(h, enum_text(d.name));
    }
    int idx = read_enum_index(r, d);
    if (idx < 0) return false;
    out = static_cast<E>(idx);
    return true;
  }
  template <class E>
  static bool read_tree(const Tree& t, std::uint32_t i, E& out) {
    int idx = tree_enum_index(t, i, enum_desc<E>);
    if (idx < 0) return false;
    out = static_cast<E>(idx);
    return true;
  }
  template <class E>
  static void write(Writer& w, E v) {
    w.str(wire_text(v));
  }
};

// ---- records ----------------------------------------------------------

template <class T>
struct FieldDesc {
  std::string_view name;
  Presence presence = Presence::Required;
  bool skip_if_absent = false;
  bool (*read)(Reader&, T&) = nullptr;
  bool (*read_tree)(const Tree&, std::uint32_t, T&) = nullptr;  // null: no buffered form
  void (*write)(Writer&, const T&) = nullptr;                   // null: read-only kind
  bool (*absent)(const T&) = nullptr;                           // null: never absent
  bool (*read_column)(Reader&, ColumnSpan&) = nullptr;          // null: not a list
  // For checks at compile time, which cannot compare the function
  // addresses above under every build (the sanitizers' take none as
  // constant): the field's member and codec (column_of), and whether
  // read_column is set.
  std::string_view ops;
  bool column = false;
};

template <class T, std::size_t N>
struct RecordDesc {
  static constexpr std::size_t size = N;
  std::string_view name;
  std::array<FieldDesc<T>, N> fields;
  std::array<std::string_view, N> names;
};

template <class M>
struct member_traits;
template <class O, class V>
struct member_traits<V O::*> {
  using owner = O;
  using value = V;
};

template <class V>
struct is_std_vector : std::false_type {};
template <class V, class A>
struct is_std_vector<std::vector<V, A>> : std::true_type {};
template <class V>
struct is_std_optional : std::false_type {};
template <class V>
struct is_std_optional<std::optional<V>> : std::true_type {};

template <auto M, class C>
struct FieldOps {
  using O = typename member_traits<decltype(M)>::owner;
  using V = typename member_traits<decltype(M)>::value;
  static bool read(Reader& r, O& o) { return C::read(r, o.*M); }
  static bool read_tree(const Tree& t, std::uint32_t i, O& o) { return C::read_tree(t, i, o.*M); }
  static void write(Writer& w, const O& o) { C::write(w, o.*M); }
  static bool absent(const O& o) { return !(o.*M).has_value(); }
  static bool read_column(Reader& r, ColumnSpan& s) { return C::template read_column<typename V::value_type>(r, s); }
  // Names M and C.
  static consteval std::string_view id() { return __PRETTY_FUNCTION__; }
};

// Whether codec C locates a list of V in place (ListOf does).
template <class C, class V>
concept ColumnReadable = requires(Reader& r, ColumnSpan& s) { C::template read_column<typename V::value_type>(r, s); };

template <auto M, class C = Auto>
constexpr auto field(std::string_view name, Presence presence = Presence::Required,
                     WriteMark mark = WriteMark::None) {
  using O = typename member_traits<decltype(M)>::owner;
  using V = typename member_traits<decltype(M)>::value;
  using Cd = codec_for<C, V>;
  using Ops = FieldOps<M, Cd>;
  FieldDesc<O> d;
  d.name = name;
  d.presence = presence;
  d.skip_if_absent = mark == WriteMark::SkipIfAbsent;
  d.read = &Ops::read;
  d.ops = Ops::id();
  if constexpr (TreeReadable<Cd, V>) {
    d.read_tree = &Ops::read_tree;
  }
  if constexpr (Writable<Cd, V>) {
    d.write = &Ops::write;
  }
  if constexpr (is_std_optional<V>::value) {
    d.absent = &Ops::absent;
  }
  if constexpr (is_std_vector<V>::value && ColumnReadable<Cd, V>) {
    d.read_column = &Ops::read_column;
    d.column = true;
  }
  return d;
}

template <class T, class... F>
constexpr RecordDesc<T, sizeof...(F)> record(std::string_view name, F... fields) {
  RecordDesc<T, sizeof...(F)> d{name, {fields...}, {}};
  for (std::size_t k = 0; k < sizeof...(F); ++k) d.names[k] = d.fields[k].name;
  return d;
}

template <class T>
concept Record = requires { codec_record(static_cast<T*>(nullptr)); };
template <Record T>
inline constexpr auto record_desc = codec_record(static_cast<T*>(nullptr));

struct RecordCodec {
  template <class T>
  static bool read(Reader& r, T& out) {
    constexpr const auto& d = record_desc<T>;
    return read_fields<T>(r, [&](std::size_t k, Reader& fr) { return d.fields[k].read(fr, out); });
  }

  // The walk of `read` over T's field table, with field k read by
  // `field(k, reader)`: a map by its keys (unknown keys skipped, each field
  // at most once, required fields checked at the end), an array by
  // position, a bin with one byte per field.
  template <class T, class Field>
  static bool read_fields(Reader& r, Field&& field) {
    constexpr const auto& d = record_desc<T>;
    constexpr std::size_t N = std::remove_cvref_t<decltype(d)>::size;
    std::uint8_t m = 0;
    if (!r.peek(m)) return false;
    Family f = family_of(m);
    if (f == Family::Map) {
      Head h;
      if (!r.head(h) || !r.enter()) return false;
      std::array<bool, N> seen{};
      std::size_t hint = 0;
      for (std::uint32_t k = 0; k < h.len; ++k) {
        int idx = read_field_key(r, d.names, hint);
        if (idx < 0) return false;
        if (idx == static_cast<int>(N)) {
          if (!r.skip()) return false;
          continue;
        }
        if (seen[idx]) return r.duplicate_field(d.names[idx]);
        seen[idx] = true;
        hint = static_cast<std::size_t>(idx) + 1;
        if (!field(static_cast<std::size_t>(idx), r)) return false;
      }
      r.leave();
      for (std::size_t k = 0; k < N; ++k) {
        if (!seen[k] && d.fields[k].presence == Presence::Required) return r.missing_field(d.names[k]);
      }
      return true;
    }
    if (f == Family::Array) {
      Head h;
      if (!r.head(h) || !r.enter()) return false;
      for (std::size_t k = 0; k < N; ++k) {
        if (k < h.len) {
          if (!field(k, r)) return false;
        } else if (d.fields[k].presence != Presence::Defaulted) {
          return r.invalid_length(k, struct_len_text(d.name, N));
        }
      }
      if (h.len > N) return r.length_mismatch(N);
      r.leave();
      return true;
    }
    if (f == Family::Bin) {
      // Each byte is one element; bytes past the last field are ignored.
      Head h;
      if (!r.head(h)) return false;
      for (std::size_t k = 0; k < N; ++k) {
        if (k < h.len) {
          if (!read_from_byte(r, h.data[k], [&](Reader& s) { return field(k, s); })) return false;
        } else if (d.fields[k].presence != Presence::Defaulted) {
          return r.invalid_length(k, struct_len_text(d.name, N));
        }
      }
      return true;
    }
    return not_a_record(r, d.name);
  }

  template <class T>
  static bool read_tree(const Tree& t, std::uint32_t i, T& out) {
    constexpr const auto& d = record_desc<T>;
    constexpr std::size_t N = std::remove_cvref_t<decltype(d)>::size;
    const Node& n = t.at(i);
    if (n.kind == NodeKind::Map) {
      std::array<bool, N> seen{};
      std::uint32_t j = t.first_child(i);
      for (std::uint32_t k = 0; k < n.count; ++k) {
        std::uint32_t val = t.next(j);
        int idx = tree_field_key(t.at(j), d.names);
        if (idx < 0) return false;
        if (idx < static_cast<int>(N)) {
          if (seen[idx] || !d.fields[idx].read_tree) return false;
          seen[idx] = true;
          if (!d.fields[idx].read_tree(t, val, out)) return false;
        }
        j = t.next(val);
      }
      for (std::size_t k = 0; k < N; ++k) {
        if (!seen[k] && d.fields[k].presence == Presence::Required) return false;
      }
      return true;
    }
    if (n.kind == NodeKind::Array) {
      if (n.count > N) return false;
      std::uint32_t j = t.first_child(i);
      for (std::size_t k = 0; k < N; ++k) {
        if (k < n.count) {
          if (!d.fields[k].read_tree || !d.fields[k].read_tree(t, j, out)) return false;
          j = t.next(j);
        } else if (d.fields[k].presence != Presence::Defaulted) {
          return false;
        }
      }
      return true;
    }
    return false;
  }

  // Number of entries the record writes.
  template <class T>
  static std::uint32_t present_count(const T& v) {
    constexpr const auto& d = record_desc<T>;
    std::uint32_t n = 0;
    for (const auto& fd : d.fields) n += !(fd.skip_if_absent && fd.absent && fd.absent(v));
    return n;
  }
  // The record's entries (key, value) without a map header.
  template <class T>
  static void write_entries(Writer& w, const T& v) {
    constexpr const auto& d = record_desc<T>;
    for (const auto& fd : d.fields) {
      if (fd.skip_if_absent && fd.absent && fd.absent(v)) continue;
      w.str(fd.name);
      write_field(w, fd, v);
    }
  }
  template <class T>
  static void write(Writer& w, const T& v) {
    constexpr const auto& d = record_desc<T>;
    if (w.positional()) {
      w.array_header(present_count(v));
      for (const auto& fd : d.fields) {
        if (fd.skip_if_absent && fd.absent && fd.absent(v)) continue;
        write_field(w, fd, v);
      }
      return;
    }
    w.map_header(present_count(v));
    write_entries(w, v);
  }

 private:
  // A kind without a writer only comes in replies; writing one is a caller
  // bug, answered with nil rather than a crash.
  template <class T>
  static void write_field(Writer& w, const FieldDesc<T>& fd, const T& v) {
    if (fd.write) {
      fd.write(w, v);
    } else {
      w.nil();
    }
  }
};

// ---- two-form values ----------------------------------------------------

// A std::variant of record forms read by trying each form, in order, on the
// buffered item. Named beside its forms:
//   constexpr std::string_view codec_untagged(std::variant<StockPosition, FuturePosition>*) {
//     return "Position";
//   }
template <class V>
concept Untagged = requires { codec_untagged(static_cast<V*>(nullptr)); };
template <Untagged V>
inline constexpr std::string_view untagged_name = codec_untagged(static_cast<V*>(nullptr));

struct UntaggedCodec {
  template <class... A>
  static bool read_tree(const Tree& t, std::uint32_t i, std::variant<A...>& out) {
    return (try_form<A>(t, i, out) || ...);
  }
  template <class... A>
  static bool read(Reader& r, std::variant<A...>& out) {
    // One scratch tree per thread and union type: forms are read from the
    // tree only, so no other direct read of this union runs while it is used.
    thread_local Tree tree;
    bool built = tree.build(r);
    bool fits = built && read_tree(tree, 0, out);
    tree.trim();
    if (!built) return false;
    if (fits) return true;
    std::string m = "data did not match any variant of untagged enum ";
    m += untagged_name<std::variant<A...>>;
    return r.syntax(std::move(m));
  }
  template <class... A>
  static void write(Writer& w, const std::variant<A...>& v) {
    std::visit([&](const auto& x) { DefaultCodec<std::remove_cvref_t<decltype(x)>>::write(w, x); }, v);
  }

 private:
  template <class F, class Var>
  static bool try_form(const Tree& t, std::uint32_t i, Var& out) {
    F tmp{};
    if (!DefaultCodec<F>::read_tree(t, i, tmp)) return false;
    out.template emplace<F>(std::move(tmp));
    return true;
  }
};

// ---- default codec per member type ------------------------------------

template <class V>
struct is_std_array : std::false_type {};
template <class V, std::size_t N>
struct is_std_array<std::array<V, N>> : std::true_type {};

template <class V>
  requires std::same_as<V, bool>
struct DefaultCodecT<V> {
  using type = BoolCodec;
};
template <class V>
  requires(std::integral<V> && !std::same_as<V, bool>)
struct DefaultCodecT<V> {
  using type = IntCodec;
};
template <std::floating_point V>
struct DefaultCodecT<V> {
  using type = FloatCodec;
};
template <>
struct DefaultCodecT<std::string> {
  using type = TextCodec;
};
template <>
struct DefaultCodecT<std::string_view> {
  using type = BorrowedTextCodec;
};
template <class V>
  requires is_std_optional<V>::value
struct DefaultCodecT<V> {
  using type = OptionalOf<>;
};
template <class V>
  requires is_std_vector<V>::value
struct DefaultCodecT<V> {
  using type = ListOf<>;
};
template <class V>
  requires is_std_array<V>::value
struct DefaultCodecT<V> {
  using type = FixedArrayOf<>;
};
template <WireEnum V>
struct DefaultCodecT<V> {
  using type = EnumCodec;
};
template <Record V>
struct DefaultCodecT<V> {
  using type = RecordCodec;
};
template <Untagged V>
struct DefaultCodecT<V> {
  using type = UntaggedCodec;
};

// ---- entry points -----------------------------------------------------

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads one item from the start of `bytes` (bytes after it are ignored)
// with a fresh reader and a full depth budget.
template <class T, class C = Auto>
bool decode(std::span<const std::uint8_t> bytes, T& out, DecodeError& err) {
  Reader r(bytes);
  if (codec_for<C, T>::read(r, out)) return true;
  err = std::move(r.error);
  return false;
}

// The same, with `owner` keeping `bytes` alive for as long as a value read
// from them holds it (see Reader::owner).
template <class T, class C = Auto>
bool decode(std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>& owner, T& out,
            DecodeError& err) {
  Reader r(bytes);
  r.owner = &owner;
  if (codec_for<C, T>::read(r, out)) return true;
  err = std::move(r.error);
  return false;
}

template <class T, class C = Auto>
DecodeResult<T> decode(std::span<const std::uint8_t> bytes) {
  T out{};
  DecodeError err;
  if (decode<T, C>(bytes, out, err)) return DecodeResult<T>(std::move(out));
  return DecodeResult<T>(std::move(err));
}

template <class T, class C = Auto>
void encode(Writer& w, const T& v) {
  codec_for<C, T>::write(w, v);
}

template <class T, class C = Auto>
std::string encode(const T& v) {
  Writer w;
  codec_for<C, T>::write(w, v);
  return w.take();
}

// Arrays of the fields in declaration order, nested records included.
template <class T, class C = Auto>
std::string encode_positional(const T& v) {
  Writer w;
  w.set_positional(true);
  codec_for<C, T>::write(w, v);
  return w.take();
}

// The request envelope: one map whose first entry is "token", followed by
// the record's present fields; without a token the record alone.
template <Record T>
void encode_request(Writer& w, std::optional<std::string_view> token, const T& rec) {
  if (!token) {
    RecordCodec::write(w, rec);
    return;
  }
  w.map_header(1 + RecordCodec::present_count(rec));
  w.str("token");
  w.str(*token);
  RecordCodec::write_entries(w, rec);
}

template <Record T>
std::string encode_request(std::optional<std::string_view> token, const T& rec) {
  Writer w;
  encode_request(w, token, rec);
  return w.take();
}

// Writing fails only when the output cannot grow; this form reports that as
// nullopt instead of an exception, for callers that return failures as
// values.
template <Record T>
std::optional<std::string> try_encode_request(std::optional<std::string_view> token, const T& rec) noexcept {
  try {
    return encode_request(token, rec);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace velvona::codec
