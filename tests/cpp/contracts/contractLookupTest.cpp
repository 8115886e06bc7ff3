// Lookups in the contract table: the index of each part, asked through a
// merged table, gives exactly the row a scan of the table gives, whatever
// bytes the texts hold, and the lookup functions on top pick by code first.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "velvona/core/contractFrame.h"

namespace velvona {
namespace {

using namespace std::string_literals;

// The key columns of one row; the other 18 take their empty values.
struct KeyRow {
  std::optional<std::string> security_type, exchange, code, symbol, category;
};

// A part with the 23 columns and nulls where a key is absent: its texts as
// the table keeps them (`dictionaries`: the repeated ones as dictionaries),
// or every text as plain UTF-8, as another writer's file could hold them.
ContractFrame part_of(const std::vector<KeyRow> &rows, bool dictionaries) {
  arrow::FieldVector fields;
  for (const auto &f : contract_schema()->fields()) {
    const bool dict = f->type()->id() == arrow::Type::DICTIONARY;
    fields.push_back(dict && !dictionaries ? arrow::field(f->name(), arrow::utf8()) : f);
  }
  auto schema = arrow::schema(std::move(fields));
  arrow::ArrayVector arrays;
  for (int f = 0; f < schema->num_fields(); ++f) {
    const std::string &name = schema->field(f)->name();
    const auto type = schema->field(f)->type()->id();
    std::shared_ptr<arrow::Array> a;
    auto fill = [&](auto &b) {
      for (const KeyRow &r : rows) {
        const std::optional<std::string> *v = name == "security_type" ? &r.security_type
                                              : name == "exchange"    ? &r.exchange
                                              : name == "code"        ? &r.code
                                              : name == "symbol"      ? &r.symbol
                                              : name == "category"    ? &r.category
                                                                      : nullptr;
        EXPECT_TRUE((v && !*v ? b.AppendNull() : b.Append(v ? **v : "")).ok());
      }
      EXPECT_TRUE(b.Finish(&a).ok());
    };
    if (type == arrow::Type::STRING) {
      arrow::StringBuilder b;
      fill(b);
    } else if (type == arrow::Type::DICTIONARY) {
      arrow::StringDictionary32Builder b;
      fill(b);
    } else if (type == arrow::Type::DOUBLE) {
      arrow::DoubleBuilder b;
      for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(b.Append(0.5).ok());
      EXPECT_TRUE(b.Finish(&a).ok());
    } else {
      arrow::Int64Builder b;
      for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(b.Append(7).ok());
      EXPECT_TRUE(b.Finish(&a).ok());
    }
    arrays.push_back(a);
  }
  return ContractFrame(arrow::Table::Make(schema, arrays, static_cast<std::int64_t>(rows.size())));
}

ContractFrame merged_of(const std::vector<std::vector<KeyRow>> &parts, bool dictionaries = true) {
  ContractFrame merged;
  for (const auto &p : parts) merge_contracts_frame(merged, part_of(p, dictionaries));
  return merged;
}

std::string shown(const std::optional<ContractTable::Match> &m) {
  if (!m) return "none";
  return std::to_string(m->row) + (m->by_symbol ? " by symbol" : " by code");
}

// Random tables over a few texts, some holding NUL bytes, that make keys
// meet across columns: a code that is another row's symbol, a group value
// that is a prefix of another joined with a code. Every lookup the views
// can ask is compared with the scan.
TEST(ContractIndex, GivesTheRowAScanGives) {
  const std::vector<std::string> types = {"STK", "IND", "FUT", "OPT", "ST"};
  const std::vector<std::string> groups = {"TSE", "OTC", "TSE\0A"s, "TXF", "", "A"};
  const std::vector<std::string> keys = {"1", "2", "A\0B"s, "B", "TSE", "", "1\0"s, "X"};
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](const std::vector<std::string> &from) -> std::optional<std::string> {
    if (rng() % 13 == 0) return std::nullopt;  // a null cell
    return from[rng() % from.size()];
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::vector<KeyRow>> parts(1 + rng() % 4);
    for (auto &p : parts) {
      const std::string main_type = types[rng() % types.size()];
      p.resize(rng() % 30);
      for (KeyRow &r : p) {
        // A part holds mostly one type, as a download does, but not only.
        r.security_type = rng() % 5 ? std::optional(main_type) : pick(types);
        r.exchange = pick(groups);
        r.category = pick(groups);
        r.code = pick(keys);
        r.symbol = pick(keys);
      }
    }
    const ContractFrame t = merged_of(parts, round % 2 == 0);
    ASSERT_EQ(t.size(), [&] {
      std::size_t n = 0;
      for (const auto &p : parts) n += p.size();
      return n;
    }());
    // Whether a row reads is told without reading it, as reading it tells.
    for (std::size_t r = 0; r <= t.size(); ++r) {
      ASSERT_EQ(t.row_readable(r), t.row_to_record(r).has_value()) << "round " << round << " row " << r;
    }
    for (const std::string &type : types) {
      for (const char *column : {"", "exchange", "category"}) {
        for (const std::string &value : groups) {
          for (const std::string &key : keys) {
            const auto indexed = t.first_match(type, column, value, key);
            const auto scanned = t.ContractTable::first_match(type, column, value, key);
            ASSERT_EQ(shown(indexed), shown(scanned))
                << "round " << round << ": " << type << " " << column << "=" << value << " key "
                << key;
          }
        }
      }
      const char *column = type == "FUT" || type == "OPT" ? "category" : "exchange";
      EXPECT_EQ(t.group_values(type, column), t.ContractTable::group_values(type, column))
          << "round " << round << ": " << type;
    }
  }
}

struct CollisionCase {
  const char *what;
  std::string group, key;  // asked
  std::optional<std::string> code;  // what the lookup gives
};

// A code holding NUL once found the row of another group whose value ran
// into the code ("TSE" + "A\0B" against "TSE\0A" + "B").
TEST(ContractIndex, KeysHoldingNulNeverMeetAnother) {
  const ContractFrame t = merged_of({{
      {"STK", "TSE\0A"s, "B", "SB", ""},
      {"STK", "TSE", "A", "SA", ""},
      {"STK", "TSE", "A\0B"s, "S\0"s, ""},
  }});
  const CollisionCase cases[] = {
      {"the group that runs into the code", "TSE", "A\0B"s, "A\0B"s},
      {"the group holding NUL", "TSE\0A"s, "B", "B"},
      {"the joined texts in another split", "TSE\0A"s, "\0B"s, std::nullopt},
      {"a symbol ending in NUL", "TSE", "S\0"s, "A\0B"s},
      {"a symbol cut before NUL", "TSE", "S", std::nullopt},
  };
  for (const auto &c : cases) {
    auto rec = find_contract_in_group(t, "STK", "exchange", c.group, c.key);
    EXPECT_EQ(rec ? std::optional(rec->code) : std::nullopt, c.code) << c.what;
  }
  // Without the middle row the first case finds nothing at all.
  const ContractFrame without = merged_of({{{"STK", "TSE\0A"s, "B", "SB", ""}}});
  EXPECT_FALSE(find_contract_in_group(without, "STK", "exchange", "TSE", "A\0B"s));
}

// The record of a found row: read from the merged chunks, refused when a
// cell is null, and the code match wins over an earlier symbol match.
TEST(ContractIndex, FoundRowsReadBackAcrossParts) {
  const ContractFrame t = merged_of({
      {{"IND", "TSE", "001", "X1", ""}},
      {{"STK", "TSE", "9", "X1", ""}, {"STK", "TSE", "X1", "Y", ""}, {"STK", "TSE", "N", std::nullopt, ""}},
      {{"STK", "OTC", "X1", "Z", ""}},
  });
  ASSERT_EQ(t.size(), 5u);
  auto by_code = find_contract(t, "STK", "X1");
  ASSERT_TRUE(by_code);
  EXPECT_EQ(by_code->symbol, "Y");
  EXPECT_EQ(by_code->multiplier, 7);
  auto in_otc = find_contract_in_group(t, "STK", "exchange", "OTC", "X1");
  ASSERT_TRUE(in_otc);
  EXPECT_EQ(in_otc->symbol, "Z");
  auto ind = find_contract_in_group(t, "IND", "exchange", "TSE", "X1");
  ASSERT_TRUE(ind);
  EXPECT_EQ(ind->code, "001");
  // The row with a null symbol is found by its code but cannot be read.
  EXPECT_TRUE(t.first_match("STK", "", "", "N"));
  EXPECT_FALSE(find_contract(t, "STK", "N"));
  EXPECT_TRUE(t.row_to_record(1));
}

}  // namespace
}  // namespace velvona
