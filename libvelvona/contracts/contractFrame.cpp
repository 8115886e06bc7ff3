/*
 * Holds a table of contracts as Arrow columns, answers lookups and row reads from it, and moves it
 * to and from Parquet cache files. Downloaded rows go through the builder, one Arrow builder per
 * column, and come out as a frame; a cache file is read into the same schema and ends in the same
 * constructor. That constructor resolves the columns by name, builds the lookup index and collects
 * the groups, in that order. Merging joins two tables and carries their indexes along with shifted
 * row offsets. The column list ties everything together: its positions are the field numbers used
 * throughout.
 */
#include "velvona/core/contractFrame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "contractColumn.h"
#include "contractIndex.h"
#include "velvona/log.h"

namespace velvona {

namespace {

// Text, or text whose values repeat from row to row (an exchange, a date,
// a category), kept as a dictionary of its distinct texts with a 32-bit
// index per row: smaller, and read from a cache file without copying the
// texts of each row.
enum class Kind { Text, Repeated, Real, Int };

// The table's columns: name and kind, in field order; each row of the
// list reads its member of a downloaded row.
struct ColumnDef {
  const char *name;
  Kind kind;
};
// The order here is a contract with the rest of the code: for_each_member appends by it,
// row_to_record reads by it with literal positions, and the Field constants name five of its
// places. A column added or moved has to change in all of them, and cache files with the former
// columns are then refused by read_contracts_parquet.
constexpr ColumnDef kColumns[kContractColumns] = {
    {"security_type", Kind::Repeated}, {"exchange", Kind::Repeated},
    {"code", Kind::Text},              {"symbol", Kind::Text},
    {"name", Kind::Text},              {"category", Kind::Repeated},
    {"currency", Kind::Repeated},      {"delivery_month", Kind::Repeated},
    {"delivery_date", Kind::Repeated}, {"strike_price", Kind::Real},
    {"option_right", Kind::Repeated},  {"underlying_kind", Kind::Repeated},
    {"underlying_code", Kind::Repeated}, {"unit", Kind::Real},
    {"multiplier", Kind::Int},         {"limit_up", Kind::Real},
    {"limit_down", Kind::Real},        {"reference", Kind::Real},
    {"update_date", Kind::Repeated},   {"margin_trading_balance", Kind::Int},
    {"short_selling_balance", Kind::Int}, {"day_trade", Kind::Repeated},
    {"target_code", Kind::Repeated}};

// The dictionary type must stay int32 over utf8, since that is what both StringDictionary32Builder
// and the Parquet reader's dictionary columns produce; the strict type comparison after a read
// depends on it.
std::shared_ptr<arrow::DataType> type_of(Kind k) {
  switch (k) {
    case Kind::Text:
      return arrow::utf8();
    case Kind::Repeated:
      return arrow::dictionary(arrow::int32(), arrow::utf8());
    case Kind::Real:
      return arrow::float64();
    case Kind::Int:
      break;
  }
  return arrow::int64();
}

// What a column of the kind reads as: both text kinds are text.
constexpr contracts::ColumnKind read_kind(Kind k) {
  switch (k) {
    case Kind::Text:
    case Kind::Repeated: return contracts::ColumnKind::Text;
    case Kind::Real: return contracts::ColumnKind::Real;
    case Kind::Int: break;
  }
  return contracts::ColumnKind::Int;
}

// The members of a row in column order, as the column builders take them.
template <class Row, class F>
void for_each_member(Row &r, F &&f) {
  // The comma operator runs these calls strictly left to right, which lets the caller count
  // columns as it goes. The n-th call must be the n-th entry of kColumns, for example strike_price
  // as the tenth call for position 9.
  f(r.security_type), f(r.exchange), f(r.code), f(r.symbol), f(r.name), f(r.category);
  f(r.currency), f(r.delivery_month), f(r.delivery_date), f(r.strike_price), f(r.option_right);
  f(r.underlying_kind), f(r.underlying_code), f(r.unit), f(r.multiplier), f(r.limit_up);
  f(r.limit_down), f(r.reference), f(r.update_date), f(r.margin_trading_balance);
  f(r.short_selling_balance), f(r.day_trade), f(r.target_code);
}

std::string errno_text(int e) { return std::strerror(e); }

// The field of a column name, by the table's names.
std::optional<std::size_t> field_of(std::string_view name) {
  // A linear search over a couple of dozen short names; it runs per lookup of a named column,
  // while whole-row reads use positions and skip it.
  for (std::size_t k = 0; k < kContractColumns; ++k) {
    if (name == kColumns[k].name) return k;
  }
  return std::nullopt;
}

// Positions in kColumns, not a numbering of their own: category is 5 because name sits at 4 and is
// no key.
enum Field : std::size_t { kSecurityType = 0, kExchange = 1, kCode = 2, kSymbol = 3, kCategory = 5 };

using contracts::Column;
using contracts::ContractIndex;

}  // namespace

// One pool for the builders, the reader and the writer, so that their buffers come from the system
// allocator instead of Arrow's default pool. An Arrow call that is not handed this pool falls back
// to the default one.
arrow::MemoryPool *contract_memory_pool() { return arrow::system_memory_pool(); }

// Built once, on first use, and shared after that; C++ makes the initialisation of the local
// static safe across threads. The fields are nullable, Arrow's default, so a table that matches
// this schema can still hold nulls and rows have to be checked one by one.
std::shared_ptr<arrow::Schema> contract_schema() {
  static const std::shared_ptr<arrow::Schema> s = [] {
    arrow::FieldVector fields;
    for (const ColumnDef &c : kColumns) fields.push_back(arrow::field(c.name, type_of(c.kind)));
    return arrow::schema(std::move(fields));
  }();
  return s;
}

ContractFrame::ContractFrame() = default;

// For a table that has no index yet. The columns must be resolved first, because the index shares
// them, and the groups come last, because they are gathered from the index. A null table leaves a
// frame without columns, parts or groups.
ContractFrame::ContractFrame(std::shared_ptr<arrow::Table> table) : table_(std::move(table)) {
  if (!table_) return;
  rows_ = static_cast<std::size_t>(table_->num_rows());
  resolve_columns();
  // A column the table lacks is passed as null. Without text columns for security type, code and
  // symbol the index stays empty and finds nothing.
  ContractIndex::KeyColumns keys{fields_[kSecurityType], fields_[kCode], fields_[kSymbol],
                                 fields_[kExchange], fields_[kCategory]};
  parts_.push_back({0, std::make_shared<const ContractIndex>(std::move(keys), rows_)});
  collect_groups();
}

// For a merged table whose parts are indexed already: only the columns and groups are worked out
// again. The table must not be null, and the parts must be in table order with each first_row
// counting the rows before it.
ContractFrame::ContractFrame(std::shared_ptr<arrow::Table> table, std::vector<Part> parts)
    : table_(std::move(table)), parts_(std::move(parts)) {
  rows_ = static_cast<std::size_t>(table_->num_rows());
  resolve_columns();
  collect_groups();
}

// Matches columns by name, so their order in the table does not matter and unknown names are
// skipped. A known name the table lacks stays null in fields_, which is what the other methods
// test for.
void ContractFrame::resolve_columns() {
  fields_.assign(kContractColumns, nullptr);
  const arrow::Schema &schema = *table_->schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto k = field_of(schema.field(i)->name());
    // The first of two columns with one name.
    if (!k || fields_[*k]) continue;
    fields_[*k] = std::make_shared<const Column>(*table_->column(i));
  }
  // readable_ means that every listed column is present with the expected kind; aligned_ means
  // that, besides, all of them split into chunks at the same rows as column 0. Both can only go
  // from true to false in the loop, and the test of readable_ in front keeps the comparison of
  // starts from touching a null column.
  readable_ = aligned_ = true;
  for (std::size_t k = 0; k < kContractColumns; ++k) {
    readable_ = readable_ && fields_[k] && fields_[k]->kind() == read_kind(kColumns[k].kind);
    aligned_ = readable_ && aligned_ && fields_[k]->starts() == fields_[0]->starts();
  }
}

// Joins the parts' group lists in part order, keeping first appearances: values A, B in one part
// and B, C in the next give A, B, C. It adds to groups_ and so expects it empty.
void ContractFrame::collect_groups() {
  std::vector<std::unordered_set<std::string>> seen;
  for (const Part &p : parts_) {
    for (const ContractIndex::Groups &g : p.index->groups()) {
      std::size_t i = 0;
      while (i < groups_.size() && groups_[i].security_type != g.security_type) ++i;
      if (i == groups_.size()) {
        groups_.push_back({g.security_type, {}});
        // seen runs parallel to groups_, one set per security type under the same i, so both must
        // grow together.
        seen.emplace_back();
      }
      for (const std::string &v : g.values) {
        if (seen[i].insert(v).second) groups_[i].values.push_back(v);
      }
    }
  }
}

// Counts the indexes only, not the table. An index shared by several frames is counted in full by
// each of them.
std::size_t ContractFrame::index_bytes() const {
  std::size_t n = 0;
  for (const Part &p : parts_) n += p.index->bytes();
  return n;
}

std::vector<std::string> ContractFrame::group_values(std::string_view security_type,
                                                     std::string_view column_name) const {
  // The index lists values for one column per security type, its grouping column; a question about
  // another column goes to the base class.
  if (column_name != grouping_column(security_type)) {
    return ContractTable::group_values(security_type, column_name);
  }
  for (const Groups &g : groups_) {
    if (g.security_type == security_type) return g.values;
  }
  // The security type has no rows with a readable type here, so there are no values to list.
  return {};
}

// An empty result stands for a row past the end and for a column that is unknown or absent, as
// well as for a cell that yields no text.
std::optional<std::string_view> ContractFrame::text(std::size_t row,
                                                    std::string_view column_name) const {
  if (row >= rows_) return std::nullopt;
  const auto k = field_of(column_name);
  if (!k || !fields_[*k]) return std::nullopt;
  return fields_[*k]->text(row);
}

// Gives a cell's place as chunk number and index within the chunk. With chunks starting at rows 0
// and 100, row 130 is (1, 30). `first` must be that row's place in column 0; in an aligned table
// it holds for every column and saves the search.
inline std::pair<std::size_t, std::int64_t> ContractFrame::cell(
    std::size_t row, std::size_t k, std::pair<std::size_t, std::int64_t> first) const {
  return aligned_ ? first : fields_[k]->locate(row);
}

// Tells whether a row can be turned into a record without building one. It has to refuse the same
// rows as row_to_record: those past the end, those of a table with unusable columns, and those
// with a null.
bool ContractFrame::row_readable(std::size_t row) const {
  if (row >= rows_ || !readable_) return false;
  // Only a null refuses a row of readable columns, and only the chunks
  // that have nulls keep their bits: most cells need no read at all.
  const auto first = fields_[0]->locate(row);
  for (std::size_t k = 0; k < kContractColumns; ++k) {
    const auto [c, i] = cell(row, k, first);
    if (!fields_[k]->valid_at(c, i)) return false;
  }
  return true;
}

std::optional<ContractRecord> ContractFrame::row_to_record(std::size_t row) const {
  if (row >= rows_) return std::nullopt;
  // A column missing or of another type refuses every row.
  if (!readable_) return std::nullopt;
  // Columns chunked alike (tables are built, read and merged whole) share
  // the row's chunk, found once for all of them.
  const auto first = fields_[0]->locate(row);
  // Each cell is a miss of its own in a large table: all are fetched
  // before any is read, the texts' bytes once their offsets are in.
  for (std::size_t k = 0; k < kContractColumns; ++k) {
    const auto [ck, ik] = cell(row, k, first);
    fields_[k]->prefetch(ck, ik);
  }
  // A second pass, not part of the first: finding a text's bytes needs its offsets, and these are
  // what the first pass has just asked for. Joined into one loop, each column would wait for its
  // own offsets.
  for (std::size_t k = 0; k < kContractColumns; ++k) {
    const auto [ck, ik] = cell(row, k, first);
    fields_[k]->prefetch_text(ck, ik);
  }
  bool ok = true;
  auto text = [&](std::size_t k) {
    const auto [ck, ik] = cell(row, k, first);
    const auto v = fields_[k]->text_at(ck, ik);
    if (!v) ok = false;
    return v.value_or(std::string_view());
  };
  auto real = [&](std::size_t k) {
    const auto [ck, ik] = cell(row, k, first);
    // The cast to a DoubleArray relies on readable_, checked above, which guarantees the column's
    // kind; a position of another kind must not be passed here. The same goes for the integers
    // below.
    const auto v = fields_[k]->number_at<arrow::DoubleArray, double>(ck, ik);
    if (!v) ok = false;
    return v.value_or(0.0);
  };
  auto integer = [&](std::size_t k) {
    const auto [ck, ik] = cell(row, k, first);
    const auto v = fields_[k]->number_at<arrow::Int64Array, std::int64_t>(ck, ik);
    if (!v) ok = false;
    return v.value_or(0);
  };
  ContractRecord r;
  // The numbers are positions in kColumns, and each must go to the reader of its kind: 9, 13 and
  // 15 to 17 are reals, 14, 19 and 20 integers, the rest texts.
  r.security_type = security_type_from_wire(text(0));
  r.exchange = exchange_from_wire(text(1));
  r.code = text(2);
  r.symbol = text(3);
  r.name = text(4);
  r.category = text(5);
  r.currency = text(6);
  r.delivery_month = text(7);
  r.delivery_date = text(8);
  r.strike_price = real(9);
  r.option_right = text(10);
  r.underlying_kind = text(11);
  r.underlying_code = text(12);
  r.unit = real(13);
  r.multiplier = integer(14);
  r.limit_up = real(15);
  r.limit_down = real(16);
  r.reference = real(17);
  r.update_date = text(18);
  r.margin_trading_balance = integer(19);
  r.short_selling_balance = integer(20);
  r.day_trade = text(21);
  r.target_code = text(22);
  if (!ok) return std::nullopt;
  return r;
}

// Finds the first row of a security type whose code is the key, or failing that whose symbol is.
// An empty column name means no group condition.
std::optional<ContractTable::Match> ContractFrame::first_match(std::string_view security_type,
                                                              std::string_view column_name,
                                                              std::string_view value,
                                                              std::string_view key) const {
  // Only the groupings the views use are indexed; any other asks the scan.
  if (!column_name.empty() && column_name != "exchange" && column_name != "category") {
    return ContractTable::first_match(security_type, column_name, value, key);
  }
  // The hash depends only on the security type and key, so one value serves both tables of every
  // part.
  const std::uint64_t hash = contracts::key_hash(security_type, key);
  // The code pass covers all parts before the symbol pass starts: a code match in the last part
  // wins over a symbol match in the first. Swapping the two loops would change which row is found.
  for (auto by : {ContractIndex::By::Code, ContractIndex::By::Symbol}) {
    for (const Part &p : parts_) {
      if (auto r = p.index->first(by, hash, security_type, column_name, value, key)) {
        // The index counts rows within its part, so the part's offset is added: a hit at row 1 of
        // a part that begins at row 3 is table row 4. The flag tells the caller that the symbol
        // matched and not the code.
        return Match{p.first_row + *r, by == ContractIndex::By::Symbol};
      }
    }
  }
  return std::nullopt;
}

// Each builder kind has a slot for every column, though a column uses only the slot of its own
// kind. The column number then indexes any of the arrays directly, and the unused builders just
// stay empty.
struct ContractFrameBuilder::Columns {
  template <class B, std::size_t... I>
  static std::array<B, sizeof...(I)> make(std::index_sequence<I...>) {
    // Expands to one freshly made builder per index, constructed in place in the array, so the
    // builders need be neither copied nor moved. Making them here is also what gives them the
    // chosen pool in place of Arrow's default.
    if constexpr (std::is_same_v<B, arrow::StringDictionary32Builder>) {
      return {((void)I, B(arrow::utf8(), contract_memory_pool()))...};
    } else {
      return {((void)I, B(contract_memory_pool()))...};
    }
  }
  std::array<arrow::StringBuilder, kContractColumns> texts =
      make<arrow::StringBuilder>(std::make_index_sequence<kContractColumns>());
  std::array<arrow::StringDictionary32Builder, kContractColumns> repeated =
      make<arrow::StringDictionary32Builder>(std::make_index_sequence<kContractColumns>());
  std::array<arrow::DoubleBuilder, kContractColumns> reals =
      make<arrow::DoubleBuilder>(std::make_index_sequence<kContractColumns>());
  std::array<arrow::Int64Builder, kContractColumns> ints =
      make<arrow::Int64Builder>(std::make_index_sequence<kContractColumns>());
};

// Constructor and destructor are defined here because the unique_ptr needs the full definition of
// Columns to create and delete it.
ContractFrameBuilder::ContractFrameBuilder() : cols_(std::make_unique<Columns>()) {}
ContractFrameBuilder::~ContractFrameBuilder() = default;

// `rows` is the number still to come, on top of those already appended. Calling it is optional, as
// the builders grow by themselves; a failure is kept and makes append do nothing and finish return
// it.
void ContractFrameBuilder::reserve(std::size_t rows) {
  const auto n = static_cast<std::int64_t>(rows);
  arrow::Status st;
  for (std::size_t k = 0; k < kContractColumns && st.ok(); ++k) {
    switch (kColumns[k].kind) {
      case Kind::Text:
        st = cols_->texts[k].Reserve(n);
        // The texts' bytes at the rate of the rows appended so far.
        if (st.ok() && rows_ > 0) {
          // The average text length so far, with a sixteenth added for longer texts to come. With
          // 100 rows holding 800 bytes and 1600 rows expected, that is 8 * 1600 + 800 = 13600
          // bytes. Before the first row there is no average, hence the test for rows_ above, which
          // also keeps this from dividing by zero.
          const auto per_row = cols_->texts[k].value_data_length() / static_cast<std::int64_t>(rows_);
          st = cols_->texts[k].ReserveData(per_row * n + per_row * n / 16);
        }
        break;
      case Kind::Repeated: st = cols_->repeated[k].Reserve(n); break;
      case Kind::Real: st = cols_->reals[k].Reserve(n); break;
      case Kind::Int: st = cols_->ints[k].Reserve(n); break;
    }
  }
  if (!st.ok() && error_.empty()) error_ = st.ToString();
}

void ContractFrameBuilder::append(const std::vector<ContractWireRow> &rows) {
  // Errors stick: a row that failed halfway may leave the columns with different lengths, so
  // nothing more is added after it.
  if (!error_.empty()) return;
  arrow::Status st;
  for (const ContractWireRow &r : rows) {
    std::size_t k = 0;
    for_each_member(r, [&](const auto &m) {
      using M = std::remove_cvref_t<decltype(m)>;
      arrow::Status s;
      if constexpr (std::is_same_v<M, std::string>) {
        // Both text kinds are std::string in a row, so the member's type cannot choose between
        // them and the column list does. For numbers the type is enough.
        s = kColumns[k].kind == Kind::Repeated ? cols_->repeated[k].Append(m)
                                                : cols_->texts[k].Append(m);
      } else if constexpr (std::is_same_v<M, double>) {
        s = cols_->reals[k].Append(m);
      } else {
        s = cols_->ints[k].Append(m);
      }
      // Keeps the first failure of the row; a later column that succeeds must not cover it up.
      if (st.ok()) st = s;
      ++k;
    });
    if (!st.ok()) {
      error_ = st.ToString();
      return;
    }
    // Counts complete rows only. finish uses this as the table's length, and reserve divides by
    // it.
    ++rows_;
  }
}

// Finish moves the buffers out of each builder and resets it, so this is the last call on a
// builder that has been filled.
Result<ContractFrame, std::string> ContractFrameBuilder::finish() {
  if (!error_.empty()) return error_;
  arrow::ArrayVector arrays(kContractColumns);
  arrow::Status st;
  for (std::size_t k = 0; k < kContractColumns && st.ok(); ++k) {
    switch (kColumns[k].kind) {
      case Kind::Text: st = cols_->texts[k].Finish(&arrays[k]); break;
      case Kind::Repeated: st = cols_->repeated[k].Finish(&arrays[k]); break;
      case Kind::Real: st = cols_->reals[k].Finish(&arrays[k]); break;
      case Kind::Int: st = cols_->ints[k].Finish(&arrays[k]); break;
    }
  }
  if (!st.ok()) return st.ToString();
  auto table = arrow::Table::Make(contract_schema(), arrays, static_cast<std::int64_t>(rows_));
  // Checks the structure, such as that every column has as many rows as the table claims, before
  // the frame's constructor reads it.
  st = table->Validate();
  if (!st.ok()) return st.ToString();
  return ContractFrame(std::move(table));
}

// For rows that are all at hand. No error is tested between the steps, since the builder remembers
// the first one and finish reports it.
Result<ContractFrame, std::string> build_contracts_frame(const std::vector<ContractWireRow> &rows) {
  ContractFrameBuilder b;
  b.reserve(rows.size());
  b.append(rows);
  return b.finish();
}

// Returns a frame only if the file has exactly the columns of contract_schema, in the same order
// and types; anything else comes back as an error text. The index is built before this returns.
Result<ContractFrame, std::string> read_contracts_parquet(const std::string &path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; a
  // regular file ignores it, and it is cleared before the read anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno_text(errno);
  struct stat sb {};
  std::string refused;
  // Asks about the open descriptor and not the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &sb) != 0) {
    refused = errno_text(errno);
  } else if (!S_ISREG(sb.st_mode)) {
    refused = "not a regular file";
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    refused = errno_text(errno);
  }
  // The reason was turned into text before this point, because close may overwrite errno.
  if (!refused.empty()) {
    ::close(fd);
    return refused;
  }
  // From a successful open on, the file object owns the descriptor and closes it when destroyed,
  // which is why the later returns do not close it.
  auto file = arrow::io::ReadableFile::Open(fd, contract_memory_pool());
  if (!file.ok()) {
    ::close(fd);
    return file.status().ToString();
  }
  parquet::ArrowReaderProperties props;
  props.set_use_threads(true);
  props.set_pre_buffer(true);
  props.set_io_context(arrow::io::IOContext(contract_memory_pool()));
  parquet::arrow::FileReaderBuilder builder;
  std::shared_ptr<arrow::Table> table;
  try {  // parquet reports some corruption by throwing
    arrow::Status st = builder.Open(*file, parquet::ReaderProperties(contract_memory_pool()));
    if (!st.ok()) return st.ToString();
    // The repeated texts read as dictionaries, wherever the file has them.
    const parquet::SchemaDescriptor &columns = *builder.raw_reader()->metadata()->schema();
    for (int i = 0; i < columns.num_columns(); ++i) {
      const auto k = field_of(columns.Column(i)->name());
      // This must be set before the reader is built. Otherwise these columns come back as plain
      // utf8, and the type check below refuses the file, since no Arrow schema is stored in it to
      // say otherwise.
      if (k && kColumns[*k].kind == Kind::Repeated) props.set_read_dictionary(i, true);
    }
    auto reader = builder.memory_pool(contract_memory_pool())->properties(props)->Build();
    if (!reader.ok()) return reader.status().ToString();
    auto read = (*reader)->ReadTable();
    if (!read.ok()) return read.status().ToString();
    table = std::move(*read);
  } catch (const std::exception &e) {
    return std::string(e.what());
  }
  const arrow::Schema &got = *table->schema();
  const arrow::Schema &want = *contract_schema();
  // Compared first so that the loop below can use one index for both schemas.
  if (got.num_fields() != want.num_fields()) {
    return "the file has " + std::to_string(got.num_fields()) + " columns, not " +
           std::to_string(want.num_fields());
  }
  for (int i = 0; i < want.num_fields(); ++i) {
    const auto &g = *got.field(i);
    const auto &w = *want.field(i);
    // Names are compared by position, stricter than the frame itself, which finds columns by name.
    // A strike_price stored as whole numbers gives: column 9 is strike_price: int64, not
    // strike_price: double.
    if (g.name() != w.name() || !g.type()->Equals(*w.type())) {
      return "column " + std::to_string(i) + " is " + g.name() + ": " + g.type()->ToString() +
             ", not " + w.name() + ": " + w.type()->ToString();
    }
  }
  return ContractFrame(std::move(table));
}

// Writes beside the target and renames at the end, so a reader of the path sees either the
// previous file or the complete new one. The steps must stay in order: write, flush, fsync, close,
// rename, then fsync of the directory.
Result<std::monostate, std::string> write_contracts_parquet(const ContractFrame &frame,
                                                            const std::string &path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      // Logged but not returned: if the directory is really unusable, opening the temporary file
      // fails next and that error is returned.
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
  // A frame without a table is written as a file of zero rows with all the columns, which passes
  // the column check when read back.
  if (!table) {
    auto empty = arrow::Table::MakeEmpty(contract_schema());
    if (!empty.ok()) return empty.status().ToString();
    table = *empty;
  }
  auto props = parquet::WriterProperties::Builder()
                   .memory_pool(contract_memory_pool())
                   ->compression(parquet::Compression::ZSTD)
                   ->enable_statistics()
                   ->max_row_group_length(kContractRowGroupRows)
                   ->build();
  // No Arrow schema in the file's metadata: the Parquet types alone read
  // back as the same columns, and its serialisation would draw on Arrow's
  // default pool.
  auto arrow_props = parquet::ArrowWriterProperties::Builder().build();
  arrow::Status st = parquet::arrow::WriteTable(*table, contract_memory_pool(), *sink,
                                                kContractRowGroupRows, props, arrow_props);
  if (st.ok()) st = (*sink)->Flush();
  if (!st.ok()) {
    (void)(*sink)->Close();
    return st.ToString();
  }
  // Must come before the rename; otherwise a power loss could leave the new name on a file whose
  // data never reached the disk.
  if (::fsync(fd) != 0) {
    // Saved first, because closing the sink can change errno.
    const int e = errno;
    (void)(*sink)->Close();
    return "io error: " + errno_text(e);
  }
  st = (*sink)->Close();
  if (!st.ok()) return st.ToString();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return "io error: " + errno_text(errno);
  // The rename is an entry in the directory, which needs a sync of its own to last through a
  // crash. A failure here is ignored, as the new file is already in place. A path without a
  // directory part means the current one.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return std::monostate{};
}

// Appends the rows of `part` after those of `merged`. Nothing is removed as a duplicate: if both
// hold a key, a lookup by code returns the earlier, merged row. On failure `merged` stays as it
// was and the error is only logged.
void merge_contracts_frame(ContractFrame &merged, const ContractFrame &part) {
  if (part.size() == 0) return;
  if (merged.size() == 0) {
    merged = part;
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
  // Joins the lists of chunks and does not copy the rows. Two tables whose columns are chunked
  // alike give one that is too, so the quick cell lookup survives a merge.
  auto joined = arrow::ConcatenateTables({a, b});
  if (!joined.ok()) {
    VN_LOG_ERROR(kCollectionTarget, "Failed to merge contracts: {}", joined.status().ToString());
    return;
  }
  // The parts keep their indexes: the new part's rows follow the merged ones.
  std::vector<ContractFrame::Part> parts = merged.parts_;
  // With 100 merged rows, a part that began at row 0 of its own table now begins at 100, and one
  // at 40 begins at 140. The size must be read before `merged` is replaced below.
  for (const ContractFrame::Part &p : part.parts_) parts.push_back({merged.size() + p.first_row, p.index});
  merged = ContractFrame(*joined, std::move(parts));
}

}  // namespace velvona
