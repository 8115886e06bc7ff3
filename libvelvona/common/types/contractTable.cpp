/*
 * Finds contracts in a table of rows and lists the groups the rows fall into. A lookup narrows
 * rows by security type, then by a grouping column if one is given, then by a key that may be a
 * code or a symbol. first_match picks the row and read_contract_row turns it into a record,
 * logging a warning if the table can't supply one. The searches reach the data through size and
 * text, so they don't depend on how a table stores its rows.
 */
#include "velvona/types/contractTable.h"

#include <algorithm>

#include "velvona/log.h"

namespace velvona {

namespace {

constexpr const char kTarget[] = "velvona::api::api_v1::contracts::collection";

// A column the table can't supply equals nothing, not even an empty value, so such a row drops out
// of the search.
bool column_is(const ContractTable &t, std::size_t row, std::string_view column,
               std::string_view value) {
  const auto v = t.text(row, column);
  return v && *v == value;
}

std::string joined(const std::vector<std::string> &items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::vector<std::size_t> ContractTable::rows_matching(std::string_view security_type,
                                                      std::string_view column,
                                                      std::string_view value,
                                                      std::string_view key) const {
  std::vector<std::size_t> matches;
  for (std::size_t r = 0; r < size(); ++r) {
    if (!column_is(*this, r, "security_type", security_type)) continue;
    // An empty column name switches the group filter off, and value is then ignored.
    if (!column.empty() && !column_is(*this, r, column, value)) continue;
    // One test covers both columns, so a row whose code and symbol both equal the key is added
    // once. Rows come out in ascending order, which first_match relies on.
    if (column_is(*this, r, "code", key) || column_is(*this, r, "symbol", key)) matches.push_back(r);
  }
  return matches;
}

std::optional<ContractTable::Match> ContractTable::first_match(std::string_view security_type,
                                                              std::string_view column,
                                                              std::string_view value,
                                                              std::string_view key) const {
  const std::vector<std::size_t> rows = rows_matching(security_type, column, value, key);
  if (rows.empty()) return std::nullopt;
  // A code match wins over a symbol match even when it comes later: if row 4 matches by symbol and
  // row 7 by code, the result is row 7 with by_symbol false. The first symbol match is used just
  // when no code matches.
  for (std::size_t r : rows) {
    if (column_is(*this, r, "code", key)) return Match{r, false};
  }
  return Match{rows.front(), true};
}

// Fills the enum fields of each record from the wire texts beside them, so whatever the caller put
// in those two fields is overwritten.
RowContractTable::RowContractTable(std::vector<ContractRow> rows) : rows_(std::move(rows)) {
  for (ContractRow &r : rows_) {
    r.record.security_type = security_type_from_wire(r.security_type);
    r.record.exchange = exchange_from_wire(r.exchange);
  }
}

std::optional<std::string_view> RowContractTable::text(std::size_t row,
                                                       std::string_view column) const {
  if (row >= rows_.size()) return std::nullopt;
  const ContractRow &r = rows_[row];
  // Type and exchange come from the wire text, not from the record's enums. An exchange text that
  // can't be parsed therefore still matches and groups under its own spelling, although the record
  // falls back to TSE.
  if (column == "security_type") return r.security_type;
  if (column == "exchange") return r.exchange;
  if (column == "code") return r.record.code;
  if (column == "symbol") return r.record.symbol;
  if (column == "category") return r.record.category;
  return std::nullopt;
}

std::optional<ContractRecord> RowContractTable::row_to_record(std::size_t row) const {
  if (row >= rows_.size()) return std::nullopt;
  return rows_[row].record;
}

std::string_view grouping_column(std::string_view security_type) {
  // Futures and options are grouped by category, all other types by exchange. The argument is the
  // wire text, so the comparison is exact and case-sensitive.
  return security_type == "FUT" || security_type == "OPT" ? "category" : "exchange";
}

std::vector<std::string> ContractTable::group_values(std::string_view security_type,
                                                     std::string_view column) const {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < size(); ++r) {
    if (!column_is(*this, r, "security_type", security_type)) continue;
    const auto v = text(r, column);
    // Keeps the first appearance of each value: TSE, OTC, TSE gives TSE, OTC. The linear search
    // preserves table order, and emplace_back copies the text out of the view.
    if (v && std::find(out.begin(), out.end(), *v) == out.end()) out.emplace_back(*v);
  }
  return out;
}

std::vector<std::string> list_group_values(const ContractTable &t, std::string_view security_type,
                                           std::string_view column) {
  return t.group_values(security_type, column);
}

std::string format_group_values(const ContractTable &t, std::string_view security_type,
                                std::string_view column) {
  std::vector<std::string> values = list_group_values(t, security_type, column);
  std::sort(values.begin(), values.end());  // bytewise: std::string compares as unsigned chars
  // Sorted values are joined in brackets, as in "(OTC, TSE)"; with no values the text is "()".
  return "(" + joined(values) + ")";
}

// The filter arguments must be the ones that produced found. They don't affect which row is read,
// but the warning repeats the search with them to work out the position.
std::optional<ContractRecord> read_contract_row(const ContractTable &t,
                                               std::string_view security_type,
                                               std::string_view column, std::string_view value,
                                               std::string_view key,
                                               const ContractTable::Match &found) {
  auto rec = t.row_to_record(found.row);
  if (rec) return rec;
  // The row's position among all the rows that matched, for the warning.
  std::size_t index = 0;
  if (!found.by_symbol) {
    const std::vector<std::size_t> rows = t.rows_matching(security_type, column, value, key);
    // Position within the matches, not the row number: with matches 4 and 7 and found.row 7, index
    // is 1. The second scan is made just on this failure path, and symbol matches skip it because
    // their messages have no index.
    index = static_cast<std::size_t>(std::find(rows.begin(), rows.end(), found.row) - rows.begin());
  }
  if (column.empty() && found.by_symbol) {
    VN_LOG_WARN(kTarget,
                "row_to_record returned None for code='{}' (symbol match) despite matching row",
                key);
  } else if (column.empty()) {
    VN_LOG_WARN(kTarget,
                "row_to_record returned None for code='{}' at index {} despite matching row", key,
                index);
  } else if (found.by_symbol) {
    VN_LOG_WARN(kTarget,
                "row_to_record returned None for code='{}' in group '{}'='{}' (symbol match) "
                "despite matching row",
                key, column, value);
  } else {
    VN_LOG_WARN(kTarget,
                "row_to_record returned None for code='{}' in group '{}'='{}' at index {} "
                "despite matching row",
                key, column, value, index);
  }
  return std::nullopt;
}

std::optional<ContractRecord> find_contract(const ContractTable &t, std::string_view security_type,
                                            std::string_view key) {
  const auto found = t.first_match(security_type, {}, {}, key);
  if (!found) return std::nullopt;
  // The empty column and value must match those given to first_match, so that the same rows are
  // searched again and the ungrouped warning is chosen.
  return read_contract_row(t, security_type, {}, {}, key, *found);
}

std::optional<ContractRecord> find_contract_in_group(const ContractTable &t,
                                                     std::string_view security_type,
                                                     std::string_view column,
                                                     std::string_view value, std::string_view key) {
  const auto found = t.first_match(security_type, column, value, key);
  if (!found) return std::nullopt;
  return read_contract_row(t, security_type, column, value, key, *found);
}

std::string format_group(const ContractTable &t, std::string_view security_type,
                         std::string_view column, std::string_view value) {
  std::vector<std::string> symbols;
  for (std::size_t r = 0; r < t.size(); ++r) {
    // Unlike in rows_matching, an empty column doesn't mean "no filter" here: the column is
    // compared in any case.
    if (!column_is(t, r, "security_type", security_type) || !column_is(t, r, column, value)) {
      continue;
    }
    // A row without a symbol keeps its place as an empty entry, so the number of entries equals
    // the number of rows in the group.
    symbols.emplace_back(t.text(r, "symbol").value_or(""));
  }
  return std::string(value) + "(" + joined(symbols) + ")";
}

}  // namespace velvona
