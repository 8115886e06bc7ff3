#pragma once

// The contract table over Arrow: one typed column per contract field, in
// field order (15 UTF-8 texts, 5 doubles, 3 signed 64-bit integers), built
// from downloaded rows, written to and read from the Parquet cache file,
// and merged per security type into the session's table.
//
// A frame is a value until it is shared; the shared merged frame is never
// changed. Columns may be chunked (a merge appends the chunks of its parts
// without copying); a row is found by its chunk's offset. The "empty"
// frame has no columns at all: it is where a merge starts and what a
// failed build gives.
//
// Lookups by code go through an index of (security type, group value,
// code or symbol) to rows in table order, built on the first lookup and
// never changed after; it gives exactly the rows a scan of the table would.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velvona/core/contractRecords.h"
#include "velvona/result.h"
#include "velvona/types/contractTable.h"

namespace arrow {
class Table;
class Schema;
class ChunkedArray;
}  // namespace arrow

namespace velvona {

inline constexpr std::size_t kContractColumns = 23;
// The writer's row-group size, set explicitly (512 x 512).
inline constexpr std::int64_t kContractRowGroupRows = 262144;
inline constexpr char kCollectionTarget[] = "velvona::api::api_v1::contracts::collection";

// The 23 columns with their names and types, in field order.
std::shared_ptr<arrow::Schema> contract_schema();

class ContractFrame final : public ContractTable {
 public:
  ContractFrame();  // the empty frame: no columns, no rows
  explicit ContractFrame(std::shared_ptr<arrow::Table> table);

  bool has_columns() const { return table_ != nullptr; }
  const std::shared_ptr<arrow::Table> &arrow_table() const { return table_; }

  std::size_t size() const override { return rows_; }
  std::optional<std::string_view> text(std::size_t row, std::string_view column) const override;
  std::optional<ContractRecord> row_to_record(std::size_t row) const override;
  std::vector<std::size_t> rows_matching(std::string_view security_type, std::string_view column,
                                         std::string_view value,
                                         std::string_view key) const override;
  std::vector<std::string> group_values(std::string_view security_type,
                                        std::string_view column) const override;

 private:
  struct Column;     // a column's chunks and their row offsets
  struct LazyIndex;  // built once, on the first lookup
  const Column *column(std::string_view name) const;
  const LazyIndex &index() const;

  std::shared_ptr<arrow::Table> table_;
  std::size_t rows_ = 0;
  std::vector<std::shared_ptr<const Column>> columns_;  // by the table's column position
  std::shared_ptr<LazyIndex> index_;
};
using ContractFrameRef = std::shared_ptr<const ContractFrame>;

// One column per field, filled from the rows in order.
Result<ContractFrame, std::string> build_contracts_frame(const std::vector<ContractWireRow> &rows);
// The whole Parquet file at `path`, opened without following a symbolic
// link. A file whose columns are not the 23 of the table (names, order and
// types) is refused like an unreadable one.
Result<ContractFrame, std::string> read_contracts_parquet(const std::string &path);
// Writes the frame to a fresh temporary file beside `path` (never through a
// symbolic link planted there), synchronises it and renames it over `path`.
Result<std::monostate, std::string> write_contracts_parquet(const ContractFrame &frame,
                                                            const std::string &path);
// Appends `part` below `merged`; a part without rows changes nothing, and a
// part whose columns do not fit is logged and dropped.
void merge_contracts_frame(ContractFrame &merged, const ContractFrame &part);

}  // namespace velvona
