#pragma once
// One column of a contract table as the lookups read it: the column's
// chunks and the first row of each, so that a row is found by a binary
// search over the chunk starts instead of a walk. A column holds counted
// shares of its chunks, so whoever keeps it (the table, a part's index)
// keeps the data it points into alive.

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

class Column {
 public:
  explicit Column(const arrow::ChunkedArray &ca) : type_(ca.type()->id()) {
    std::int64_t start = 0;
    for (const auto &chunk : ca.chunks()) {
      if (chunk->length() == 0) continue;
      chunks_.push_back(chunk);
      starts_.push_back(start);
      start += chunk->length();
    }
  }

  arrow::Type::type type() const { return type_; }
  const std::vector<std::int64_t> &starts() const { return starts_; }
  std::size_t chunk_count() const { return chunks_.size(); }
  const arrow::Array &chunk(std::size_t c) const { return *chunks_[c]; }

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
  // The chunk holding `row` and the row's index inside it.
  std::pair<const arrow::Array *, std::int64_t> at(std::size_t row) const {
    const auto [c, i] = locate(row);
    return {chunks_[c].get(), i};
  }
  std::optional<std::string_view> text(std::size_t row) const {
    if (type_ != arrow::Type::STRING) return std::nullopt;
    auto [a, i] = at(row);
    if (a->IsNull(i)) return std::nullopt;
    return static_cast<const arrow::StringArray *>(a)->GetView(i);
  }
  template <class A, class V>
  std::optional<V> number(std::size_t row, arrow::Type::type want) const {
    if (type_ != want) return std::nullopt;
    auto [a, i] = at(row);
    if (a->IsNull(i)) return std::nullopt;
    return static_cast<const A *>(a)->Value(i);
  }

 private:
  arrow::Type::type type_;
  std::vector<std::shared_ptr<arrow::Array>> chunks_;
  std::vector<std::int64_t> starts_;  // the first row of each chunk
};
using ColumnRef = std::shared_ptr<const Column>;

// Reads a text column front to back, one row per call: what a pass over
// every row uses instead of a search per row. Only for a text column.
class TextCursor {
 public:
  explicit TextCursor(const Column *c) : col_(c && c->type() == arrow::Type::STRING ? c : nullptr) {}
  std::optional<std::string_view> next() {
    if (!col_) return std::nullopt;
    while (chunk_ < col_->chunk_count() &&
           row_ >= col_->chunk(chunk_).length()) {
      ++chunk_;
      row_ = 0;
    }
    if (chunk_ >= col_->chunk_count()) return std::nullopt;
    const auto &a = static_cast<const arrow::StringArray &>(col_->chunk(chunk_));
    const std::int64_t i = row_++;
    if (a.IsNull(i)) return std::nullopt;
    return a.GetView(i);
  }

 private:
  const Column *col_;
  std::size_t chunk_ = 0;
  std::int64_t row_ = 0;
};

}  // namespace velvona::contracts
