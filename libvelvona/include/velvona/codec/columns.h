#pragma once
// A column record kept as its bytes: the reply of a whole table, one list
// per field (K-bars, ticks, daily quotes, ...), read for errors by the
// record's own field table and kept as the MessagePack items themselves,
// to be converted column by column where the values are used (into Python
// lists, straight from the bytes).
//
//   auto r = decode<ColumnTable<PyKBars>>(bytes);   // same failures as PyKBars
//   r.value().count(column_of<&PyKBars::Open>());
//
// Encoding: the record's bytes (the map or array as it came, keys and
// all), never changed and so shared by the copies of a table: the input
// itself when its holder lets readers keep it (Reader::owner: the reply
// message of a request), else a copy; and, per field in declaration
// order, the span of its list's elements within those bytes: items back
// to back (with their one marker when they all share one fixed-width
// form), or one element per byte when the list came as a bin. A field
// left out (a defaulted one) has an empty span. Reading walks the record exactly as RecordCodec does
// and every element through the field's element codec into one scratch
// value, so a table reads wherever the record reads, and fails wherever
// the record fails with the same text; its elements, read again through
// the same codec, are the record's values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "velvona/codec/record.h"

namespace velvona::codec {

// The position of member M's field in its record's table: the field that
// reads M with the default list codec (a compile-time failure when none
// does).
template <auto M>
consteval std::size_t column_of() {
  using R = typename member_traits<decltype(M)>::owner;
  using V = typename member_traits<decltype(M)>::value;
  const auto& fields = record_desc<R>.fields;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].ops == FieldOps<M, DefaultCodec<V>>::id()) return k;
  }
  throw "no field reads this member with the default codec";
}

template <Record R>
class ColumnTable {
 public:
  static constexpr std::size_t kColumns = std::remove_cvref_t<decltype(record_desc<R>)>::size;

  ColumnTable() = default;

  std::size_t count(std::size_t k) const { return cols_[k].count; }
  const ColumnSpan& column(std::size_t k) const { return cols_[k]; }
  // The record's bytes as it came, and whether they are a copy (rather
  // than the input, kept alive by its owner).
  std::size_t byte_size() const { return size_; }
  bool copied() const { return copied_; }

  // Calls `each(reader)` once per element of column k, the reader standing
  // at the element (for a bin-borne column, a reader presenting its byte
  // as a number); stops at the first false.
  template <class Each>
  [[gnu::always_inline]] bool each(std::size_t k, Each&& each) const {
    const ColumnSpan& c = cols_[k];
    Reader r(c.data, c.data + c.size);
    if (c.from_bytes) {
      for (std::uint32_t i = 0; i < c.count; ++i) {
        if (!read_from_byte(r, c.data[i], [&](Reader& s) { return each(s); })) return false;
      }
      return true;
    }
    for (std::uint32_t i = 0; i < c.count; ++i) {
      if (!each(r)) return false;
    }
    return true;
  }

  // Calls `each(value)` with every element of column k read as V, the
  // column's element type, as the number codecs read it (the column was
  // checked when it was read, so none fails); stops at the first false. A
  // column of one fixed-width form is decoded by a loop of that form.
  template <class V, class Each>
  [[gnu::always_inline]] bool each_number(std::size_t k, Each&& each) const {
    const ColumnSpan& c = cols_[k];
    switch (c.uniform) {
      case 0xca: return strided<V, 0xca>(c, each);
      case 0xcb: return strided<V, 0xcb>(c, each);
      case 0xcc: return strided<V, 0xcc>(c, each);
      case 0xcd: return strided<V, 0xcd>(c, each);
      case 0xce: return strided<V, 0xce>(c, each);
      case 0xcf: return strided<V, 0xcf>(c, each);
      case 0xd0: return strided<V, 0xd0>(c, each);
      case 0xd1: return strided<V, 0xd1>(c, each);
      case 0xd2: return strided<V, 0xd2>(c, each);
      case 0xd3: return strided<V, 0xd3>(c, each);
      default: break;
    }
    if (c.plain_numbers) return plain<V>(c, each);
    using EC = DefaultCodec<V>;
    return this->each(k, [&](Reader& r) __attribute__((always_inline)) {
      V v{};
      return EC::read(r, v) && each(v);
    });
  }

  // Member M's column as the record would hold it.
  template <auto M, class V>
  bool values(std::vector<V>& out) const {
    out.clear();
    out.reserve(count(column_of<M>()));
    if constexpr (kUniformColumn<V>) {
      return each_number<V>(column_of<M>(), [&](V v) {
        out.push_back(v);
        return true;
      });
    } else {
      using EC = DefaultCodec<V>;
      return each(column_of<M>(), [&](Reader& e) { return EC::read(e, out.emplace_back()); });
    }
  }

 private:
  friend struct ColumnTableCodec;

  // The value of an element of form M, as the number codecs give it for V
  // (the check took only forms and values they accept).
  template <class V, std::uint8_t M>
  [[gnu::always_inline]] static V number_at(const std::uint8_t* q) {
    if constexpr (M == 0xca) {
      float f;
      const std::uint32_t bits = load_be32(q);
      std::memcpy(&f, &bits, sizeof f);
      return static_cast<V>(f);
    } else if constexpr (M == 0xcb) {
      double d;
      const std::uint64_t bits = load_be64(q);
      std::memcpy(&d, &bits, sizeof d);
      return static_cast<V>(d);
    } else if constexpr (M == 0xcc) {
      return static_cast<V>(q[0]);
    } else if constexpr (M == 0xcd) {
      return static_cast<V>(load_be16(q));
    } else if constexpr (M == 0xce) {
      return static_cast<V>(load_be32(q));
    } else if constexpr (M == 0xcf) {
      return static_cast<V>(load_be64(q));
    } else if constexpr (M == 0xd0) {
      return static_cast<V>(static_cast<std::int8_t>(q[0]));
    } else if constexpr (M == 0xd1) {
      return static_cast<V>(static_cast<std::int16_t>(load_be16(q)));
    } else if constexpr (M == 0xd2) {
      return static_cast<V>(static_cast<std::int32_t>(load_be32(q)));
    } else {
      return static_cast<V>(static_cast<std::int64_t>(load_be64(q)));
    }
  }
  template <class V, std::uint8_t M, class Each>
  [[gnu::always_inline]] static bool strided(const ColumnSpan& c, Each& each) {
    constexpr std::size_t w = kPlainNumberWidth[M];
    const std::uint8_t* e = c.data;
    for (std::uint32_t i = 0; i < c.count; ++i, e += w) {
      if (!each(number_at<V, M>(e + 1))) return false;
    }
    return true;
  }

  // A column of numbers in plain forms of differing widths, each element
  // read by its marker.
  template <class V, class Each>
  [[gnu::always_inline]] static bool plain(const ColumnSpan& c, Each& each) {
    const std::uint8_t* e = c.data;
    const std::uint8_t* const end = c.data + c.size;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      if (e >= end) return false;
      const std::uint8_t m = *e;
      V v;
      if (m < 0x80) {
        v = static_cast<V>(m);
      } else if (m >= 0xe0) {
        v = static_cast<V>(static_cast<std::int8_t>(m));
      } else {
        switch (m) {
          case 0xca: v = number_at<V, 0xca>(e + 1); break;
          case 0xcb: v = number_at<V, 0xcb>(e + 1); break;
          case 0xcc: v = number_at<V, 0xcc>(e + 1); break;
          case 0xcd: v = number_at<V, 0xcd>(e + 1); break;
          case 0xce: v = number_at<V, 0xce>(e + 1); break;
          case 0xcf: v = number_at<V, 0xcf>(e + 1); break;
          case 0xd0: v = number_at<V, 0xd0>(e + 1); break;
          case 0xd1: v = number_at<V, 0xd1>(e + 1); break;
          case 0xd2: v = number_at<V, 0xd2>(e + 1); break;
          case 0xd3: v = number_at<V, 0xd3>(e + 1); break;
          default: return false;
        }
      }
      e += kPlainNumberWidth[m];
      if (!each(v)) return false;
    }
    return true;
  }

  // Keeps the input's owner; the spans point into the input.
  void keep(const std::shared_ptr<const void>& owner, const std::uint8_t* start, const std::uint8_t* end,
            const std::array<ColumnSpan, kColumns>& cols) {
    size_ = static_cast<std::size_t>(end - start);
    cols_ = cols;
    bytes_ = owner;
    copied_ = false;
  }
  // Takes a copy of the record's bytes [start, end) and moves the spans,
  // which point into them, onto the copy.
  void adopt(const std::uint8_t* start, const std::uint8_t* end, const std::array<ColumnSpan, kColumns>& cols) {
    copied_ = true;
    size_ = static_cast<std::size_t>(end - start);
    auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(size_ ? size_ : 1);
    if (size_) std::memcpy(copy.get(), start, size_);
    for (std::size_t k = 0; k < kColumns; ++k) {
      cols_[k] = cols[k];
      // An empty column needs no bytes (a bin-borne one points nowhere).
      cols_[k].data = cols[k].count ? copy.get() + (cols[k].data - start) : copy.get();
      if (!cols[k].count) cols_[k].size = 0;
    }
    bytes_ = std::move(copy);
  }

  std::shared_ptr<const void> bytes_;
  std::size_t size_ = 0;
  bool copied_ = false;
  std::array<ColumnSpan, kColumns> cols_{};
};

struct ColumnTableCodec {
  template <class R>
  static bool read(Reader& r, ColumnTable<R>& out) {
    constexpr const auto& d = record_desc<R>;
    constexpr std::size_t N = ColumnTable<R>::kColumns;
    static_assert([] {
      for (const auto& f : record_desc<R>.fields) {
        if (!f.column) return false;
      }
      return true;
    }(), "every field of a column table is a list");
    // Only the record's own item is kept, not what surrounds it.
    const std::uint8_t* start = r.pos();
    std::array<ColumnSpan, N> cols{};
    if (!RecordCodec::read_fields<R>(r, [&](std::size_t k, Reader& fr) { return d.fields[k].read_column(fr, cols[k]); })) {
      return false;
    }
    if (r.owner && *r.owner) {
      out.keep(*r.owner, start, r.pos(), cols);
    } else {
      out.adopt(start, r.pos(), cols);
    }
    return true;
  }
};

template <Record R>
struct DefaultCodecT<ColumnTable<R>> {
  using type = ColumnTableCodec;
};

}  // namespace velvona::codec
