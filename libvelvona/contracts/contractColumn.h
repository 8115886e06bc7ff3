#pragma once
// One column of a contract table as the lookups read it: the column's
// chunks and the first row of each, so that a row is found by a binary
// search over the chunk starts instead of a walk. A column holds counted
// shares of its chunks, so whoever keeps it (the table, a part's index)
// keeps the data it points into alive.
//
// A text column is either plain UTF-8 (one text per row) or a dictionary
// of UTF-8 texts with 32-bit indices (the columns whose texts repeat: an
// exchange, a date); both read as texts here.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/api.h>

namespace velvona::contracts {

enum class ColumnKind { Text, Real, Int, Other };

class Column {
 public:
  explicit Column(const arrow::ChunkedArray &ca) {
    const arrow::DataType &t = *ca.type();
    if (t.id() == arrow::Type::STRING) {
      kind_ = ColumnKind::Text;
    } else if (t.id() == arrow::Type::DICTIONARY) {
      const auto &d = static_cast<const arrow::DictionaryType &>(t);
      if (d.index_type()->id() == arrow::Type::INT32 && d.value_type()->id() == arrow::Type::STRING) {
        kind_ = ColumnKind::Text;
      }
    } else if (t.id() == arrow::Type::DOUBLE) {
      kind_ = ColumnKind::Real;
    } else if (t.id() == arrow::Type::INT64) {
      kind_ = ColumnKind::Int;
    }
    std::int64_t start = 0;
    for (const auto &chunk : ca.chunks()) {
      if (chunk->length() == 0) continue;
      Chunk c{chunk, nullptr, nullptr};
      // A chunk without nulls may still carry its bits (a file's reader
      // gives them for any nullable column): they are dropped, so that
      // neither a read nor a check of a cell touches them.
      c.bits = chunk->null_count() > 0 ? chunk->null_bitmap_data() : nullptr;
      c.bits_offset = chunk->offset();
      if (kind_ == ColumnKind::Real || kind_ == ColumnKind::Int) {
        c.first = chunk->data()->GetValues<std::uint8_t>(1, chunk->offset() * 8);
      }
      if (kind_ == ColumnKind::Text && chunk->type_id() == arrow::Type::DICTIONARY) {
        const auto &d = static_cast<const arrow::DictionaryArray &>(*chunk);
        c.texts = static_cast<const arrow::StringArray *>(d.dictionary().get());
        c.indices = static_cast<const arrow::Int32Array &>(*d.indices()).raw_values();
        c.dictionary = d.dictionary();
      } else if (kind_ == ColumnKind::Text) {
        c.texts = static_cast<const arrow::StringArray *>(chunk.get());
        c.first = reinterpret_cast<const std::uint8_t *>(c.texts->raw_value_offsets());
      }
      chunks_.push_back(std::move(c));
      starts_.push_back(start);
      start += chunk->length();
    }
  }

  ColumnKind kind() const { return kind_; }
  const std::vector<std::int64_t> &starts() const { return starts_; }
  std::size_t chunk_count() const { return chunks_.size(); }

  // The number of the chunk holding `row` and the row's index inside it.
  std::pair<std::size_t, std::int64_t> locate(std::size_t row) const {
    std::size_t c = 0;
    if (starts_.size() > 1) {
      const auto it =
          std::upper_bound(starts_.begin(), starts_.end(), static_cast<std::int64_t>(row));
      c = static_cast<std::size_t>(it - starts_.begin()) - 1;
    }
    return {c, static_cast<std::int64_t>(row) - starts_[c]};
  }

  // Starts the memory loads that reading cell `i` of chunk `c` begins with
  // (its null bit, and its value, index or text offset), so that the cells
  // of one row, each a cache miss in a table larger than the caches, are
  // fetched at once instead of one after another. For a plain text, once
  // those have come, `prefetch_text` starts the load of its bytes.
  void prefetch(std::size_t c, std::int64_t i) const {
    const Chunk &k = chunks_[c];
    if (k.bits) __builtin_prefetch(k.bits + ((k.bits_offset + i) >> 3));
    if (k.indices) {
      __builtin_prefetch(k.indices + i);
    } else if (k.first) {
      __builtin_prefetch(k.first + (kind_ == ColumnKind::Text ? 4 : 8) * i);
    }
  }
  void prefetch_text(std::size_t c, std::int64_t i) const {
    const Chunk &k = chunks_[c];
    if (k.texts && !k.indices) __builtin_prefetch(k.texts->raw_data() + k.texts->value_offset(i));
  }

  // Whether cell `i` of chunk `c` is not null: a chunk without null bits
  // has none (the columns' types have no other kind of null), so only a
  // chunk with nulls reads memory for it.
  bool valid_at(std::size_t c, std::int64_t i) const {
    const Chunk &k = chunks_[c];
    if (!k.bits) return true;
    const std::int64_t bit = k.bits_offset + i;
    return (k.bits[bit >> 3] >> (bit & 7)) & 1;
  }
  // The cell `i` of chunk `c`: none for a null (or a column of another kind).
  std::optional<std::string_view> text_at(std::size_t c, std::int64_t i) const {
    const Chunk &k = chunks_[c];
    if (!k.texts || !valid_at(c, i)) return std::nullopt;
    return k.texts->GetView(k.indices ? k.indices[i] : i);
  }
  template <class A, class V>
  std::optional<V> number_at(std::size_t c, std::int64_t i) const {
    const Chunk &k = chunks_[c];
    if (!valid_at(c, i)) return std::nullopt;
    return static_cast<const A &>(*k.array).Value(i);
  }

  std::optional<std::string_view> text(std::size_t row) const {
    if (kind_ != ColumnKind::Text) return std::nullopt;
    const auto [c, i] = locate(row);
    return text_at(c, i);
  }
  std::int64_t chunk_length(std::size_t c) const { return chunks_[c].array->length(); }

 private:
  struct Chunk {
    std::shared_ptr<arrow::Array> array;
    const arrow::StringArray *texts;  // the texts, or the dictionary's
    const std::int32_t *indices;      // a dictionary's indices, else null
    std::shared_ptr<arrow::Array> dictionary = nullptr;
    // Where prefetch looks: the null bits (null without nulls) and their
    // first row's bit, and the first row's value (a number's) or text
    // offset (a plain text's).
    const std::uint8_t *bits = nullptr;
    std::int64_t bits_offset = 0;
    const std::uint8_t *first = nullptr;
  };
  ColumnKind kind_ = ColumnKind::Other;
  std::vector<Chunk> chunks_;
  std::vector<std::int64_t> starts_;  // the first row of each chunk
};
using ColumnRef = std::shared_ptr<const Column>;

// Reads a text column front to back, one row per call: what a pass over
// every row uses instead of a search per row. Only for a text column.
class TextCursor {
 public:
  explicit TextCursor(const Column *c) : col_(c && c->kind() == ColumnKind::Text ? c : nullptr) {}
  std::optional<std::string_view> next() {
    if (!col_) return std::nullopt;
    while (chunk_ < col_->chunk_count() && row_ >= col_->chunk_length(chunk_)) {
      ++chunk_;
      row_ = 0;
    }
    if (chunk_ >= col_->chunk_count()) return std::nullopt;
    return col_->text_at(chunk_, row_++);
  }

 private:
  const Column *col_;
  std::size_t chunk_ = 0;
  std::int64_t row_ = 0;
};

}  // namespace velvona::contracts
