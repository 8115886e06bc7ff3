#pragma once
// The contract table as the contract views see it: an immutable table of
// all downloaded contracts, shared by counted reference, with text columns
// named by the contract row's wire names. The views only read the columns
// "security_type", "code", "symbol", "exchange" and "category" and whole
// rows; any storage (a data frame, plain rows) can stand behind it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velvona/types/contract.h"

namespace velvona {

class ContractTable {
 public:
  virtual ~ContractTable() = default;
  virtual std::size_t size() const = 0;
  // The text of a text column at `row`; none for a null or an unknown column.
  virtual std::optional<std::string_view> text(std::size_t row, std::string_view column) const = 0;
  // The whole row, or none when it cannot be read.
  virtual std::optional<ContractRecord> row_to_record(std::size_t row) const = 0;
  // Whether row_to_record gives the row, told without reading it whole: a
  // table may check only what can refuse it (a missing column, a null).
  virtual bool row_readable(std::size_t row) const { return row_to_record(row).has_value(); }
  // The rows of `security_type` whose `column` equals `value` (any row when
  // `column` is empty) and whose code or symbol equals `key`, in table
  // order. This scans.
  std::vector<std::size_t> rows_matching(std::string_view security_type, std::string_view column,
                                         std::string_view value, std::string_view key) const;
  // The row a lookup gives among those rows: the first whose code is `key`,
  // else the first (whose symbol is `key`). This scans; a table may answer
  // from an index instead.
  struct Match {
    std::size_t row;
    bool by_symbol;
  };
  virtual std::optional<Match> first_match(std::string_view security_type, std::string_view column,
                                           std::string_view value, std::string_view key) const;
  // The distinct values of `column` among the rows of `security_type`, in
  // order of first appearance. This scans; a table may keep them instead.
  virtual std::vector<std::string> group_values(std::string_view security_type,
                                                std::string_view column) const;
};
using ContractTableRef = std::shared_ptr<const ContractTable>;

// One row kept as the wire gave it: the security type and exchange stay
// texts (they group and filter), the record carries their variants.
struct ContractRow {
  std::string security_type;
  std::string exchange;
  ContractRecord record;  // security_type and exchange derived from the texts
};

// A table over plain rows.
class RowContractTable final : public ContractTable {
 public:
  explicit RowContractTable(std::vector<ContractRow> rows);
  std::size_t size() const override { return rows_.size(); }
  std::optional<std::string_view> text(std::size_t row, std::string_view column) const override;
  std::optional<ContractRecord> row_to_record(std::size_t row) const override;
  bool row_readable(std::size_t row) const override { return row < rows_.size(); }

 private:
  std::vector<ContractRow> rows_;
};

// "exchange" for IND and STK, "category" for FUT and OPT.
std::string_view grouping_column(std::string_view security_type);
// The distinct values of `column` among the rows of `security_type`, in
// order of first appearance.
std::vector<std::string> list_group_values(const ContractTable &t, std::string_view security_type,
                                           std::string_view column);
// The same values sorted bytewise, as "(A, B)"; "()" without rows.
std::string format_group_values(const ContractTable &t, std::string_view security_type,
                                std::string_view column);
// The contract of `security_type` whose code (first) or symbol equals `key`;
// among several, the first in table order.
std::optional<ContractRecord> find_contract(const ContractTable &t, std::string_view security_type,
                                            std::string_view key);
// The same among the rows whose `column` equals `value`.
std::optional<ContractRecord> find_contract_in_group(const ContractTable &t,
                                                     std::string_view security_type,
                                                     std::string_view column,
                                                     std::string_view value, std::string_view key);
// The same in two steps, for a caller that keeps what it makes of a row:
// `t.first_match(...)` gives the row, this its record, or none (after a
// warning naming the lookup) when the row cannot be read. An empty
// `column` is a lookup in the whole security type.
std::optional<ContractRecord> read_contract_row(const ContractTable &t,
                                               std::string_view security_type,
                                               std::string_view column, std::string_view value,
                                               std::string_view key,
                                               const ContractTable::Match &found);
// "TSE(X1234, X5678)": the group value and its symbols in table order.
std::string format_group(const ContractTable &t, std::string_view security_type,
                         std::string_view column, std::string_view value);

}  // namespace velvona
