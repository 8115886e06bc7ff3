#include "velvona/core/contractFrame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "velvona/log.h"

namespace velvona {

namespace {

enum class Kind { Text, Real, Int };

// The table's columns: name and kind, in field order; each row of the
// list reads its member of a downloaded row.
struct ColumnDef {
  const char *name;
  Kind kind;
};
constexpr ColumnDef kColumns[kContractColumns] = {
    {"security_type", Kind::Text}, {"exchange", Kind::Text},
    {"code", Kind::Text},          {"symbol", Kind::Text},
    {"name", Kind::Text},          {"category", Kind::Text},
    {"currency", Kind::Text},      {"delivery_month", Kind::Text},
    {"delivery_date", Kind::Text}, {"strike_price", Kind::Real},
    {"option_right", Kind::Text},  {"underlying_kind", Kind::Text},
    {"underlying_code", Kind::Text}, {"unit", Kind::Real},
    {"multiplier", Kind::Int},     {"limit_up", Kind::Real},
    {"limit_down", Kind::Real},    {"reference", Kind::Real},
    {"update_date", Kind::Text},   {"margin_trading_balance", Kind::Int},
    {"short_selling_balance", Kind::Int}, {"day_trade", Kind::Text},
    {"target_code", Kind::Text}};

std::shared_ptr<arrow::DataType> type_of(Kind k) {
  switch (k) {
    case Kind::Text:
      return arrow::utf8();
    case Kind::Real:
      return arrow::float64();
    case Kind::Int:
      break;
  }
  return arrow::int64();
}

arrow::Type::type type_id_of(Kind k) { return type_of(k)->id(); }

// The members of a row in column order, as the column builders take them.
template <class Row, class F>
void for_each_member(Row &r, F &&f) {
  f(r.security_type), f(r.exchange), f(r.code), f(r.symbol), f(r.name), f(r.category);
  f(r.currency), f(r.delivery_month), f(r.delivery_date), f(r.strike_price), f(r.option_right);
  f(r.underlying_kind), f(r.underlying_code), f(r.unit), f(r.multiplier), f(r.limit_up);
  f(r.limit_down), f(r.reference), f(r.update_date), f(r.margin_trading_balance);
  f(r.short_selling_balance), f(r.day_trade), f(r.target_code);
}

std::string errno_text(int e) { return std::strerror(e); }

// An index key: the three texts joined by NUL, which no contract text holds
// (a text with one can only make its own key longer, never equal another).
std::string index_key(std::string_view a, std::string_view b, std::string_view c) {
  std::string k;
  k.reserve(a.size() + b.size() + c.size() + 2);
  k.append(a).push_back('\0');
  k.append(b).push_back('\0');
  k.append(c);
  return k;
}

}  // namespace

struct ContractFrame::Column {
  arrow::Type::type type = arrow::Type::NA;
  std::vector<std::shared_ptr<arrow::Array>> chunks;
  std::vector<std::int64_t> starts;  // the first row of each chunk

  // The chunk holding `row` and the row's index inside it.
  std::pair<const arrow::Array *, std::int64_t> at(std::size_t row) const {
    const auto it = std::upper_bound(starts.begin(), starts.end(), static_cast<std::int64_t>(row));
    const std::size_t c = static_cast<std::size_t>(it - starts.begin()) - 1;
    return {chunks[c].get(), static_cast<std::int64_t>(row) - starts[c]};
  }
  std::optional<std::string_view> text(std::size_t row) const {
    if (type != arrow::Type::STRING) return std::nullopt;
    auto [a, i] = at(row);
    if (a->IsNull(i)) return std::nullopt;
    return static_cast<const arrow::StringArray *>(a)->GetView(i);
  }
  template <class A, class V>
  std::optional<V> number(std::size_t row, arrow::Type::type want) const {
    if (type != want) return std::nullopt;
    auto [a, i] = at(row);
    if (a->IsNull(i)) return std::nullopt;
    return static_cast<const A *>(a)->Value(i);
  }
};

// Key -> rows in table order, for the rows of each security type under its
// grouping column (exchange or category), once by code and once by symbol.
struct ContractFrame::LazyIndex {
  std::once_flag once;
  std::unordered_map<std::string, std::vector<std::uint32_t>> rows;
  // (security type, column) -> its distinct values, made on first asking.
  std::mutex groups_mu;
  std::unordered_map<std::string, std::vector<std::string>> groups;
  // The columns the lookups read, by name, found once.
  std::once_flag columns_once;
  std::unordered_map<std::string, const void *> columns;
};

std::shared_ptr<arrow::Schema> contract_schema() {
  static const std::shared_ptr<arrow::Schema> s = [] {
    arrow::FieldVector fields;
    for (const ColumnDef &c : kColumns) fields.push_back(arrow::field(c.name, type_of(c.kind)));
    return arrow::schema(std::move(fields));
  }();
  return s;
}

ContractFrame::ContractFrame() : index_(std::make_shared<LazyIndex>()) {}

ContractFrame::ContractFrame(std::shared_ptr<arrow::Table> table)
    : table_(std::move(table)), index_(std::make_shared<LazyIndex>()) {
  if (!table_) return;
  rows_ = static_cast<std::size_t>(table_->num_rows());
  for (int c = 0; c < table_->num_columns(); ++c) {
    auto col = std::make_shared<Column>();
    const std::shared_ptr<arrow::ChunkedArray> &ca = table_->column(c);
    col->type = ca->type()->id();
    std::int64_t start = 0;
    for (const auto &chunk : ca->chunks()) {
      if (chunk->length() == 0) continue;
      col->chunks.push_back(chunk);
      col->starts.push_back(start);
      start += chunk->length();
    }
    columns_.push_back(std::move(col));
  }
}

const ContractFrame::Column *ContractFrame::column(std::string_view name) const {
  if (!table_) return nullptr;
  std::call_once(index_->columns_once, [this] {
    for (int i = 0; i < table_->num_columns(); ++i) {
      // The first of two columns with one name, as the schema's lookup gives.
      index_->columns.emplace(table_->schema()->field(i)->name(),
                              columns_[static_cast<std::size_t>(i)].get());
    }
  });
  const auto it = index_->columns.find(std::string(name));
  return it == index_->columns.end() ? nullptr : static_cast<const Column *>(it->second);
}

std::vector<std::string> ContractFrame::group_values(std::string_view security_type,
                                                     std::string_view column_name) const {
  const std::string key = index_key(security_type, column_name, {});
  {
    std::lock_guard lk(index_->groups_mu);
    if (auto it = index_->groups.find(key); it != index_->groups.end()) return it->second;
  }
  std::vector<std::string> values = ContractTable::group_values(security_type, column_name);
  std::lock_guard lk(index_->groups_mu);
  return index_->groups.emplace(key, std::move(values)).first->second;
}

std::optional<std::string_view> ContractFrame::text(std::size_t row,
                                                    std::string_view column_name) const {
  if (row >= rows_) return std::nullopt;
  const Column *c = column(column_name);
  return c ? c->text(row) : std::nullopt;
}

std::optional<ContractRecord> ContractFrame::row_to_record(std::size_t row) const {
  if (row >= rows_) return std::nullopt;
  const Column *cols[kContractColumns];
  for (std::size_t k = 0; k < kContractColumns; ++k) {
    cols[k] = column(kColumns[k].name);
    if (!cols[k] || cols[k]->type != type_id_of(kColumns[k].kind)) return std::nullopt;
  }
  ContractWireRow w;
  std::size_t k = 0;
  bool ok = true;
  auto fill = [&](auto &member) {
    using M = std::remove_cvref_t<decltype(member)>;
    const Column *c = cols[k++];
    if constexpr (std::is_same_v<M, std::string>) {
      auto v = c->text(row);
      if (v) member.assign(*v); else ok = false;
    } else if constexpr (std::is_same_v<M, double>) {
      auto v = c->number<arrow::DoubleArray, double>(row, arrow::Type::DOUBLE);
      if (v) member = *v; else ok = false;
    } else {
      auto v = c->number<arrow::Int64Array, std::int64_t>(row, arrow::Type::INT64);
      if (v) member = *v; else ok = false;
    }
  };
  for_each_member(w, fill);
  if (!ok) return std::nullopt;
  ContractRecord r;
  r.security_type = security_type_from_wire(w.security_type);
  r.exchange = exchange_from_wire(w.exchange);
  r.code = std::move(w.code);
  r.symbol = std::move(w.symbol);
  r.name = std::move(w.name);
  r.category = std::move(w.category);
  r.currency = std::move(w.currency);
  r.delivery_month = std::move(w.delivery_month);
  r.delivery_date = std::move(w.delivery_date);
  r.strike_price = w.strike_price;
  r.option_right = std::move(w.option_right);
  r.underlying_kind = std::move(w.underlying_kind);
  r.underlying_code = std::move(w.underlying_code);
  r.unit = w.unit;
  r.multiplier = w.multiplier;
  r.limit_up = w.limit_up;
  r.limit_down = w.limit_down;
  r.reference = w.reference;
  r.update_date = std::move(w.update_date);
  r.margin_trading_balance = w.margin_trading_balance;
  r.short_selling_balance = w.short_selling_balance;
  r.day_trade = std::move(w.day_trade);
  r.target_code = std::move(w.target_code);
  return r;
}

const ContractFrame::LazyIndex &ContractFrame::index() const {
  std::call_once(index_->once, [this] {
    const Column *st = column("security_type");
    const Column *code = column("code");
    const Column *symbol = column("symbol");
    const Column *exchange = column("exchange");
    const Column *category = column("category");
    if (!st || !code || !symbol) return;
    auto &m = index_->rows;
    m.reserve(rows_ * 2);
    for (std::size_t r = 0; r < rows_; ++r) {
      const auto t = st->text(r);
      if (!t) continue;
      const Column *g = grouping_column(*t) == "category" ? category : exchange;
      const auto gv = g ? g->text(r) : std::nullopt;
      if (!gv) continue;
      const auto c = code->text(r);
      const auto s = symbol->text(r);
      if (c) m[index_key(*t, *gv, *c)].push_back(static_cast<std::uint32_t>(r));
      if (s && s != c) m[index_key(*t, *gv, *s)].push_back(static_cast<std::uint32_t>(r));
    }
  });
  return *index_;
}

std::vector<std::size_t> ContractFrame::rows_matching(std::string_view security_type,
                                                      std::string_view column_name,
                                                      std::string_view value,
                                                      std::string_view key) const {
  // Only the grouping the views use is indexed; any other asks the scan.
  if (column_name.empty() || column_name != grouping_column(security_type) ||
      rows_ > UINT32_MAX) {
    return ContractTable::rows_matching(security_type, column_name, value, key);
  }
  const auto &m = index().rows;
  const auto it = m.find(index_key(security_type, value, key));
  if (it == m.end()) return {};
  return {it->second.begin(), it->second.end()};
}

Result<ContractFrame, std::string> build_contracts_frame(const std::vector<ContractWireRow> &rows) {
  arrow::StringBuilder texts[kContractColumns];
  arrow::DoubleBuilder reals[kContractColumns];
  arrow::Int64Builder ints[kContractColumns];
  arrow::Status st;
  for (std::size_t k = 0; k < kContractColumns && st.ok(); ++k) {
    const auto n = static_cast<std::int64_t>(rows.size());
    switch (kColumns[k].kind) {
      case Kind::Text: st = texts[k].Reserve(n); break;
      case Kind::Real: st = reals[k].Reserve(n); break;
      case Kind::Int: st = ints[k].Reserve(n); break;
    }
  }
  for (const ContractWireRow &r : rows) {
    if (!st.ok()) break;
    std::size_t k = 0;
    for_each_member(r, [&](const auto &m) {
      using M = std::remove_cvref_t<decltype(m)>;
      arrow::Status s;
      if constexpr (std::is_same_v<M, std::string>) {
        s = texts[k].Append(m);
      } else if constexpr (std::is_same_v<M, double>) {
        s = reals[k].Append(m);
      } else {
        s = ints[k].Append(m);
      }
      if (st.ok()) st = s;
      ++k;
    });
  }
  arrow::ArrayVector arrays(kContractColumns);
  for (std::size_t k = 0; k < kContractColumns && st.ok(); ++k) {
    switch (kColumns[k].kind) {
      case Kind::Text: st = texts[k].Finish(&arrays[k]); break;
      case Kind::Real: st = reals[k].Finish(&arrays[k]); break;
      case Kind::Int: st = ints[k].Finish(&arrays[k]); break;
    }
  }
  if (!st.ok()) return st.ToString();
  auto table = arrow::Table::Make(contract_schema(), arrays, static_cast<std::int64_t>(rows.size()));
  st = table->Validate();
  if (!st.ok()) return st.ToString();
  return ContractFrame(std::move(table));
}

Result<ContractFrame, std::string> read_contracts_parquet(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_text(errno);
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) {
    ::close(fd);
    return file.status().ToString();
  }
  auto reader = parquet::arrow::OpenFile(*file, arrow::default_memory_pool());
  if (!reader.ok()) return reader.status().ToString();
  std::shared_ptr<arrow::Table> table;
  arrow::Status st;
  try {
    st = (*reader)->ReadTable(&table);
  } catch (const std::exception &e) {  // parquet reports some corruption by throwing
    return std::string(e.what());
  }
  if (!st.ok()) return st.ToString();
  const arrow::Schema &got = *table->schema();
  const arrow::Schema &want = *contract_schema();
  if (got.num_fields() != want.num_fields()) {
    return "the file has " + std::to_string(got.num_fields()) + " columns, not " +
           std::to_string(want.num_fields());
  }
  for (int i = 0; i < want.num_fields(); ++i) {
    const auto &g = *got.field(i);
    const auto &w = *want.field(i);
    if (g.name() != w.name() || !g.type()->Equals(*w.type())) {
      return "column " + std::to_string(i) + " is " + g.name() + ": " + g.type()->ToString() +
             ", not " + w.name() + ": " + w.type()->ToString();
    }
  }
  return ContractFrame(std::move(table));
}

Result<std::monostate, std::string> write_contracts_parquet(const ContractFrame &frame,
                                                            const std::string &path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      VN_LOG_ERROR(kCollectionTarget, "Failed to create cache directory {}: {}", dir.string(),
                   ec.message());
    }
  }
  const std::string tmp = path + ".tmp";
  // A temporary file of a write that failed, or anything planted under
  // its name, goes first; the new one is then made here and nowhere else
  // (O_EXCL refuses a name that reappeared, O_NOFOLLOW any link).
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return "io error: " + errno_text(errno);
  auto sink = arrow::io::FileOutputStream::Open(fd);
  if (!sink.ok()) {
    ::close(fd);
    return sink.status().ToString();
  }
  std::shared_ptr<arrow::Table> table = frame.arrow_table();
  if (!table) {
    auto empty = arrow::Table::MakeEmpty(contract_schema());
    if (!empty.ok()) return empty.status().ToString();
    table = *empty;
  }
  auto props = parquet::WriterProperties::Builder()
                   .compression(parquet::Compression::ZSTD)
                   ->enable_statistics()
                   ->max_row_group_length(kContractRowGroupRows)
                   ->build();
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  arrow::Status st = parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *sink,
                                                kContractRowGroupRows, props, arrow_props);
  if (st.ok()) st = (*sink)->Flush();
  if (!st.ok()) {
    (void)(*sink)->Close();
    return st.ToString();
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    (void)(*sink)->Close();
    return "io error: " + errno_text(e);
  }
  st = (*sink)->Close();
  if (!st.ok()) return st.ToString();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return "io error: " + errno_text(errno);
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return std::monostate{};
}

void merge_contracts_frame(ContractFrame &merged, const ContractFrame &part) {
  if (part.size() == 0) return;
  if (merged.size() == 0) {
    merged = ContractFrame(part.arrow_table());
    return;
  }
  const auto &a = merged.arrow_table();
  const auto &b = part.arrow_table();
  if (!a->schema()->Equals(*b->schema(), /*check_metadata=*/false)) {
    VN_LOG_ERROR(kCollectionTarget, "Failed to merge contracts: {}",
                 "the tables' columns differ: [" + a->schema()->ToString() + "] and [" +
                     b->schema()->ToString() + "]");
    return;
  }
  auto joined = arrow::ConcatenateTables({a, b});
  if (!joined.ok()) {
    VN_LOG_ERROR(kCollectionTarget, "Failed to merge contracts: {}", joined.status().ToString());
    return;
  }
  merged = ContractFrame(*joined);
}

}  // namespace velvona
