#include "contractIndex.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "velvona/types/contractTable.h"

namespace velvona::contracts {

namespace {

std::uint64_t text_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Spreads the combined hash over all 64 bits: the low bits pick the slot,
// the high ones are the tag.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::uint64_t combine(std::uint64_t type_hash, std::string_view key) {
  return mix(text_hash(key) ^ (type_hash * 0x9e3779b97f4a7c15ull));
}

// The hash's high bits pick the slot (by multiplying into the table's size,
// which need not be a power of two), its low bits are the tag.
constexpr std::uint64_t home_of(std::uint64_t hash, std::uint64_t size) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(hash) * size) >> 64);
}
constexpr std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }
constexpr std::uint64_t slot_of(std::uint32_t tag, std::uint32_t row) {
  return (static_cast<std::uint64_t>(tag) << 32) | (static_cast<std::uint64_t>(row) + 1);
}
constexpr std::uint32_t slot_tag(std::uint64_t slot) { return static_cast<std::uint32_t>(slot >> 32); }
constexpr std::uint32_t row_of(std::uint64_t slot) {
  return static_cast<std::uint32_t>(slot & 0xffffffffu) - 1;
}

bool is_text(const ColumnRef &c) { return c && c->kind() == ColumnKind::Text; }

}  // namespace

std::uint64_t key_hash(std::string_view security_type, std::string_view key) {
  return combine(text_hash(security_type), key);
}

ContractIndex::ContractIndex(KeyColumns cols, std::size_t rows) : cols_(std::move(cols)) {
  if (!is_text(cols_.security_type) || !is_text(cols_.code) || !is_text(cols_.symbol) ||
      rows >= kEnd) {
    return;
  }
  indexed_ = true;
  // The symbol table and the group list are made on a thread of their own
  // while this one makes the code table: the index of the largest part is
  // what a load waits for last.
  std::exception_ptr failed;
  auto others = [this, rows, &failed] {
    try {
      build(symbol_, *cols_.symbol, rows, nullptr);
      note_groups(rows);
    } catch (...) {
      failed = std::current_exception();
    }
  };
  std::thread helper;
  try {
    helper = std::thread(others);
  } catch (const std::system_error &) {
    others();  // no thread to be had: one after the other
  }
  try {
    build(code_, *cols_.code, rows, &types_);
  } catch (...) {
    if (helper.joinable()) helper.join();
    throw;
  }
  if (helper.joinable()) helper.join();
  if (failed) std::rethrow_exception(failed);
}

void ContractIndex::build(Table &t, const Column &keys, std::size_t rows,
                          std::vector<std::string> *types) {
  const Column &type_col = *cols_.security_type;
  const std::uint64_t size = std::max<std::size_t>(16, rows * 10 / 7 + 1);
  t.slots.assign(size, 0);
  t.next.assign(rows, kEnd);
  // The last row of each key so far, by the key's first row: rows are
  // appended to their key's chain in row order.
  std::vector<std::uint32_t> tail(rows);
  bool chained = false;
  auto insert = [&](std::uint32_t row, std::uint64_t hash, std::string_view type,
                    std::string_view key) {
    const std::uint32_t tag = tag_of(hash);
    for (std::uint64_t i = home_of(hash, size);; i = i + 1 == size ? 0 : i + 1) {
      const std::uint64_t s = t.slots[i];
      if (s == 0) {
        t.slots[i] = slot_of(tag, row);
        tail[row] = row;
        return;
      }
      if (slot_tag(s) != tag) continue;
      const std::uint32_t head = row_of(s);
      if (keys.text(head) != key || type_col.text(head) != type) continue;
      t.next[tail[head]] = row;
      tail[head] = row;
      chained = true;
      return;
    }
  };
  // Rows go in blocks: the slots of a block's keys are fetched from memory
  // while the block is read, and filled after, so that the misses of a
  // table far larger than the caches overlap instead of coming one by one.
  struct Item {
    std::uint32_t row;
    std::uint64_t hash;
    std::string_view type, key;
  };
  constexpr std::size_t kBlock = 32;
  Item items[kBlock];
  TextCursor type_at(&type_col), key_at(&keys);
  std::string_view last_type;
  std::uint64_t last_type_hash = 0;
  bool have_type = false;
  for (std::size_t r = 0; r < rows;) {
    std::size_t n = 0;
    for (; n < kBlock && r < rows; ++r) {
      const auto type = type_at.next();
      const auto key = key_at.next();
      if (!type) continue;
      if (!have_type || *type != last_type) {
        last_type = *type;
        last_type_hash = text_hash(*type);
        have_type = true;
        if (types && std::find(types->begin(), types->end(), *type) == types->end()) {
          types->emplace_back(*type);
        }
      }
      if (!key) continue;
      const std::uint64_t hash = combine(last_type_hash, *key);
      __builtin_prefetch(&t.slots[home_of(hash, size)], 1);
      items[n++] = {static_cast<std::uint32_t>(r), hash, *type, *key};
    }
    for (std::size_t i = 0; i < n; ++i) insert(items[i].row, items[i].hash, items[i].type, items[i].key);
  }
  // Keys met once each (codes, as a rule) need no chain.
  if (!chained) std::vector<std::uint32_t>().swap(t.next);
}

void ContractIndex::note_groups(std::size_t rows) {
  TextCursor type_at(cols_.security_type.get()), exchange_at(cols_.exchange.get()),
      category_at(cols_.category.get());
  // Views into the columns, alive with them. Groups come in runs or in
  // short cycles (exchanges, categories), so the last few values met are
  // asked before the set.
  struct Seen {
    std::unordered_set<std::string_view> values;
    std::string_view recent[8];
    std::size_t next = 0;
  };
  std::vector<Seen> seen;
  std::string_view last_type;
  std::size_t g = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto type = type_at.next();
    const auto exchange = exchange_at.next();
    const auto category = category_at.next();
    if (!type) continue;
    if (seen.empty() || *type != last_type) {
      g = 0;
      while (g < groups_.size() && groups_[g].security_type != *type) ++g;
      if (g == groups_.size()) {
        groups_.push_back({std::string(*type), {}});
        seen.emplace_back();
      }
      last_type = *type;
    }
    const auto value = grouping_column(*type) == "category" ? category : exchange;
    if (!value) continue;
    Seen &s = seen[g];
    const auto filled = std::begin(s.recent) + std::min(s.next, std::size(s.recent));
    if (std::find(std::begin(s.recent), filled, *value) != filled) continue;
    if (s.values.insert(*value).second) groups_[g].values.emplace_back(*value);
    s.recent[s.next++ % std::size(s.recent)] = *value;
  }
}

std::optional<std::uint32_t> ContractIndex::first(By by, std::uint64_t hash,
                                                  std::string_view security_type,
                                                  std::string_view group_column,
                                                  std::string_view value,
                                                  std::string_view key) const {
  if (!indexed_) return std::nullopt;
  // A part holds the rows of one security type, as a rule: the others are
  // passed over without a probe.
  if (std::find(types_.begin(), types_.end(), security_type) == types_.end()) return std::nullopt;
  const Table &t = by == By::Code ? code_ : symbol_;
  const Column &keys = keys_of(by);
  const Column &types = *cols_.security_type;
  const std::uint32_t tag = tag_of(hash);
  const std::uint64_t size = t.slots.size();
  for (std::uint64_t i = home_of(hash, size);; i = i + 1 == size ? 0 : i + 1) {
    const std::uint64_t s = t.slots[i];
    if (s == 0) return std::nullopt;
    if (slot_tag(s) != tag) continue;
    const std::uint32_t head = row_of(s);
    if (keys.text(head) != key || types.text(head) != security_type) continue;
    if (group_column.empty()) return head;
    const ColumnRef &g = group_column == "category" ? cols_.category : cols_.exchange;
    if (!g) return std::nullopt;
    for (std::uint32_t r = head; r != kEnd; r = t.next.empty() ? kEnd : t.next[r]) {
      if (g->text(r) == value) return r;
    }
    return std::nullopt;
  }
}

std::size_t ContractIndex::bytes() const {
  std::size_t n = 0;
  for (const Table *t : {&code_, &symbol_}) {
    n += t->slots.capacity() * sizeof(std::uint64_t) + t->next.capacity() * sizeof(std::uint32_t);
  }
  for (const Groups &g : groups_) {
    for (const std::string &v : g.values) n += v.capacity() + sizeof(std::string);
  }
  return n;
}

}  // namespace velvona::contracts
