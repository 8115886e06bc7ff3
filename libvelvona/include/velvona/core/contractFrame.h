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
// Lookups by code or symbol go through the index of each part (one per
// cache file or download), built where the part is made (the thread that
// read the file or finished the download) and kept by the merge, so the
// first lookup after a load costs what any other does. The index gives
// exactly the row a scan of the table would.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velvona/core/contractRecords.h"
#include "velvona/result.h"
#include "velvona/types/contractTable.h"

namespace arrow {
class MemoryPool;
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
// Where the tables' buffers come from: the C library's allocator, which
// gives large blocks back to the system when they are freed.
arrow::MemoryPool *contract_memory_pool();

namespace contracts {
class Column;
class ContractIndex;
}  // namespace contracts

class ContractFrame final : public ContractTable {
 public:
  ContractFrame();  // the empty frame: no columns, no rows
  // A frame of one part: the index is built here, on the calling thread.
  explicit ContractFrame(std::shared_ptr<arrow::Table> table);

  bool has_columns() const { return table_ != nullptr; }
  const std::shared_ptr<arrow::Table> &arrow_table() const { return table_; }
  // Bytes of the lookup index (the table's own buffers not counted).
  std::size_t index_bytes() const;

  std::size_t size() const override { return rows_; }
  std::optional<std::string_view> text(std::size_t row, std::string_view column) const override;
  std::optional<ContractRecord> row_to_record(std::size_t row) const override;
  bool row_readable(std::size_t row) const override;
  std::optional<Match> first_match(std::string_view security_type, std::string_view column,
                                   std::string_view value, std::string_view key) const override;
  std::vector<std::string> group_values(std::string_view security_type,
                                        std::string_view column) const override;

 private:
  friend void merge_contracts_frame(ContractFrame &merged, const ContractFrame &part);
  struct Part {
    std::size_t first_row;
    std::shared_ptr<const contracts::ContractIndex> index;
  };
  struct Groups {
    std::string security_type;
    std::vector<std::string> values;
  };
  ContractFrame(std::shared_ptr<arrow::Table> table, std::vector<Part> parts);
  void resolve_columns();
  void collect_groups();
  // The chunk and index of `row`'s cell in field `k`, given `first`, that
  // of field 0, which columns chunked alike share.
  std::pair<std::size_t, std::int64_t> cell(std::size_t row, std::size_t k,
                                            std::pair<std::size_t, std::int64_t> first) const;

  std::shared_ptr<arrow::Table> table_;
  std::size_t rows_ = 0;
  // By field (the schema's column of that name; null when missing).
  std::vector<std::shared_ptr<const contracts::Column>> fields_;
  bool readable_ = false;  // every field's column is there, of its kind
  bool aligned_ = false;   // ... and all are chunked alike
  std::vector<Part> parts_;
  std::vector<Groups> groups_;  // the parts' group values, merged in table order
};
using ContractFrameRef = std::shared_ptr<const ContractFrame>;

// Builds a frame from downloaded rows handed over a page at a time: one
// column per field, filled in row order, so that only one page of rows is
// held at once besides the columns. The first failure is kept and given
// by finish().
class ContractFrameBuilder {
 public:
  ContractFrameBuilder();
  ~ContractFrameBuilder();
  ContractFrameBuilder(const ContractFrameBuilder &) = delete;
  ContractFrameBuilder &operator=(const ContractFrameBuilder &) = delete;
  // Room for `rows` more rows, the texts' bytes at the rate of the rows
  // appended so far (a hint; the columns grow as needed). Growing by
  // steps instead leaves the freed smaller buffers among the kept ones.
  void reserve(std::size_t rows);
  void append(const std::vector<ContractWireRow> &rows);
  std::size_t size() const { return rows_; }
  Result<ContractFrame, std::string> finish();

 private:
  struct Columns;
  std::unique_ptr<Columns> cols_;
  std::size_t rows_ = 0;
  std::string error_;
};

// One column per field, filled from the rows in order.
Result<ContractFrame, std::string> build_contracts_frame(const std::vector<ContractWireRow> &rows);
// The whole Parquet file at `path`, opened without following a symbolic
// link and refused unless it is a regular file (a pipe or a device planted
// there would block the open or the read for ever). The columns are read
// on Arrow's threads, the index is built on the calling thread. A file
// whose columns are not the 23 of the table (names, order and types) is
// refused like an unreadable one.
Result<ContractFrame, std::string> read_contracts_parquet(const std::string &path);
// Writes the frame to a fresh temporary file beside `path` (never through a
// symbolic link planted there), synchronises it and renames it over `path`.
Result<std::monostate, std::string> write_contracts_parquet(const ContractFrame &frame,
                                                            const std::string &path);
// Appends `part` below `merged`; a part without rows changes nothing, and a
// part whose columns do not fit is logged and dropped.
void merge_contracts_frame(ContractFrame &merged, const ContractFrame &part);

}  // namespace velvona
