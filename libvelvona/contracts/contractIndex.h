#pragma once
// The lookup index of one part of a contract table (the rows one cache file
// or one download gave), built once where the part is made, on that thread,
// and never changed after: a merged table keeps the indexes of its parts
// and asks them in table order.
//
// Encoding. Two open-addressing hash tables, one keyed by (security type,
// code) and one by (security type, symbol). A slot is one 64-bit word: the
// high 32 bits of the key's hash as a tag, the low 32 bits the first row of
// the key plus one (0: empty). Keys are not stored: a probe compares the
// tag, then the texts of the row the slot names, so no key is built for a
// lookup and two different keys never meet, whatever bytes their texts
// hold. Rows of one key are chained in row order through `next` (one word
// per row, none when every key is met once), which is how a lookup inside a group (an exchange or a
// category) finds the first row of that group: it walks the key's rows and
// compares the group column. The tables are 70% full at most (a key per
// row); the hash's high bits give a key's first slot, its low bits the tag.
//
// The index also lists, per security type, the distinct values of its
// grouping column in order of first appearance.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contractColumn.h"

namespace velvona::contracts {

// The hash every probe of one lookup shares: computed once per lookup and
// handed to each part's index.
std::uint64_t key_hash(std::string_view security_type, std::string_view key);

class ContractIndex {
 public:
  enum class By : std::uint8_t { Code, Symbol };
  struct KeyColumns {
    ColumnRef security_type, code, symbol, exchange, category;
  };
  struct Groups {
    std::string security_type;
    std::vector<std::string> values;
  };

  // Indexes rows [0, rows) of the columns. A part without the text columns
  // security_type, code and symbol gets an empty index (nothing is found,
  // as a scan of such a table finds nothing).
  ContractIndex(KeyColumns cols, std::size_t rows);

  // The first row, in this part's order, of `security_type` whose code (or
  // symbol) is `key`; with a `group_column` ("exchange" or "category") only
  // rows whose group column is `value` count. `hash` is key_hash(security
  // type, key).
  std::optional<std::uint32_t> first(By by, std::uint64_t hash, std::string_view security_type,
                                     std::string_view group_column, std::string_view value,
                                     std::string_view key) const;
  const std::vector<Groups> &groups() const { return groups_; }
  // Bytes held beyond the columns it shares with the table.
  std::size_t bytes() const;

 private:
  struct Table {
    std::vector<std::uint64_t> slots;
    // The key's next row, kEnd after its last; empty when no key has two.
    std::vector<std::uint32_t> next;
  };
  static constexpr std::uint32_t kEnd = UINT32_MAX;

  // Fills `t` with the rows of `keys`; `types`, when given, gets the
  // security types met.
  void build(Table &t, const Column &keys, std::size_t rows, std::vector<std::string> *types);
  void note_groups(std::size_t rows);
  const Column &keys_of(By by) const { return by == By::Code ? *cols_.code : *cols_.symbol; }

  KeyColumns cols_;
  bool indexed_ = false;
  Table code_, symbol_;
  std::vector<std::string> types_;  // the security types of the rows
  std::vector<Groups> groups_;
};

}  // namespace velvona::contracts
