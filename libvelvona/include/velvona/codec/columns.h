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
// message of a request), else a copy; and, per field in declaration order, the span of its
// list's elements within that copy: items back to back, or one element
// per byte when the list came as a bin. A field left out (a defaulted one)
// has an empty span. Reading walks the record exactly as RecordCodec does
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
    if (fields[k].read == &FieldOps<M, DefaultCodec<V>>::read) return k;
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

  // Member M's column as the record would hold it.
  template <auto M, class V>
  bool values(std::vector<V>& out) const {
    using EC = DefaultCodec<V>;
    out.clear();
    out.reserve(count(column_of<M>()));
    return each(column_of<M>(), [&](Reader& e) { return EC::read(e, out.emplace_back()); });
  }

 private:
  friend struct ColumnTableCodec;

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
        if (!f.read_column) return false;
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
