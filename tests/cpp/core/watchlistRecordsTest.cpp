// The watchlist request payloads as the broker receives them, and the
// watchlist reply record as the replies carry it.
#include "velvona/core/watchlist.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "codec/codecTestUtil.h"
#include "velvona/codec/envelope.h"
#include "velvona/codec/writer.h"

namespace velvona {
namespace {

using codec_test::to_hex;

// The two contracts differ in the last field: one has no target code, the other has one, so
// together they cover both map sizes, three entries and four.
const BaseContract kTsmc{SecurityType::STK, Exchange::TSE, "2330", std::nullopt};
const BaseContract kTxf{SecurityType::FUT, Exchange::TAIFEX, "TXFA4", "TXFR1"};

// The expected bytes are MessagePack written out by hand, one piece per value, so they check the
// encoder without going through Writer. In `a5746f6b656e`, `a5` is a string header for length 5
// and the rest spells "token"; a leading `82` opens a map of two entries.
TEST(WatchlistRequest, PayloadsWithAndWithoutToken) {
  struct Case {
    const char *what;
    std::string payload;
    std::string hex;
  };
  const std::optional<std::string_view> none, tok = "T";
  const Case cases[] = {
      {"fetch without token: an empty map", codec::encode_request(none, FetchWatchlistsIn{}), "80"},
      {"fetch with token: the token alone", codec::encode_request(tok, FetchWatchlistsIn{}),
       "81" "a5746f6b656e" "a154"},
      {"get without token: group_id alone", codec::encode_request(none, GetWatchlistIn{"g1"}),
       "81" "a867726f75705f6964" "a26731"},
      {"get with token: token, then group_id", codec::encode_request(tok, GetWatchlistIn{"g1"}),
       "82" "a5746f6b656e" "a154" "a867726f75705f6964" "a26731"},
      {"create without contracts: an empty array after the name",
       codec::encode_request(tok, CreateWatchlistIn{"A", {}}),
       "83" "a5746f6b656e" "a154" "a46e616d65" "a141" "a9636f6e747261637473" "90"},
  };
  for (const Case &c : cases) EXPECT_EQ(to_hex(c.payload), c.hex) << c.what;
}

TEST(WatchlistRequest, ContractsAreMapsWithTheTargetCodeOnlyWhenPresent) {
  const std::string p = codec::encode_request(std::nullopt, SyncWatchlistIn{"g", {kTsmc, kTxf}});
  // The expected side goes through Writer, so this test covers the keys, their order and the map
  // sizes rather than the encoding of single values. With no token the outer map has two entries.
  codec::Writer w;
  w.map_header(2);
  w.str("group_id");
  w.str("g");
  w.str("contracts");
  w.array_header(2);
  w.map_header(3);
  // The first element spells out std::pair because the type of the list is deduced from it; the
  // plain braces after it take the same type.
  for (auto [k, v] : {std::pair{"security_type", "STK"}, {"exchange", "TSE"}, {"code", "2330"}}) {
    w.str(k);
    w.str(v);
  }
  w.map_header(4);
  for (auto [k, v] : {std::pair{"security_type", "FUT"}, {"exchange", "TAIFEX"},
                      {"code", "TXFA4"}, {"target_code", "TXFR1"}}) {
    w.str(k);
    w.str(v);
  }
  EXPECT_EQ(to_hex(p), to_hex(w.take()));
}

// A record without fields prints its bare name. Strings stand in quotes, enum values do not, and
// an absent target code reads None.
TEST(WatchlistRequest, DebugTextsNameTheRecordAndItsFields) {
  EXPECT_EQ(debug_text(FetchWatchlistsIn{}), "FetchWatchlistsIn");
  EXPECT_EQ(debug_text(GetWatchlistIn{"g1"}), "GetWatchlistIn { group_id: \"g1\" }");
  EXPECT_EQ(debug_text(SyncWatchlistIn{"g1", {kTsmc}}),
            "SyncWatchlistIn { group_id: \"g1\", contracts: [BaseContract { security_type: STK, "
            "exchange: TSE, code: \"2330\", target_code: None }] }");
}

// One watchlist written by `fill`, read back.
template <class F>
codec::DecodeResult<Watchlist> read(F &&fill) {
  codec::Writer w;
  fill(w);
  // The result is used after `bytes` is gone, so a decoded Watchlist and an error text must own
  // their contents.
  const std::string bytes = w.take();
  return codec::decode<Watchlist>(codec::as_bytes(bytes));
}

// Writes one whole contract value, so the caller has to write the enclosing array header first.
// target_code is left out, and the reader must then leave it empty.
void contract_map(codec::Writer &w) {
  w.map_header(3);
  w.str("security_type");
  w.str("STK");
  w.str("exchange");
  w.str("TSE");
  w.str("code");
  w.str("2330");
}

TEST(WatchlistRecord, MapInAnyKeyOrderReadsLikeTheArray) {
  auto by_name = read([](codec::Writer &w) {
    // The count is five because the unknown key is an entry too.
    w.map_header(5);
    w.str("contracts");
    w.array_header(1);
    contract_map(w);
    w.str("name");
    w.str("tech");
    w.str("extra");  // skipped, nesting and all
    w.array_header(1);
    contract_map(w);
    w.str("person_id");
    w.str("P1");
    w.str("id");
    w.str("7");
  });
  auto by_position = read([](codec::Writer &w) {
    w.array_header(4);
    w.str("7");
    w.str("P1");
    w.str("tech");
    w.array_header(1);
    contract_map(w);
  });
  auto by_index = read([](codec::Writer &w) {
    // Integer keys stand for positions in the array form: 0 is id, 1 person_id, 2 name and 3
    // contracts. Key 3 comes first, so the order must be free here as well.
    w.map_header(4);
    w.uinteger(3);
    w.array_header(1);
    contract_map(w);
    w.uinteger(0);
    w.str("7");
    w.uinteger(1);
    w.str("P1");
    w.uinteger(2);
    w.str("tech");
  });
  for (auto *r : {&by_name, &by_position, &by_index}) {
    ASSERT_TRUE(*r) << r->error().text;
    const Watchlist &w = r->value();
    EXPECT_EQ(w.id, "7");
    EXPECT_EQ(w.person_id, "P1");
    EXPECT_EQ(w.name, "tech");
    ASSERT_EQ(w.contracts.size(), 1u);
    EXPECT_EQ(w.contracts[0].code, "2330");
    EXPECT_EQ(w.contracts[0].exchange, Exchange::TSE);
    EXPECT_FALSE(w.contracts[0].target_code);
  }
}

TEST(WatchlistRecord, Failures) {
  struct Case {
    const char *what;
    void (*fill)(codec::Writer &);
    std::string text;
  };
  const Case cases[] = {
      {"id as an integer",
       [](codec::Writer &w) {
         w.array_header(4);
         w.uinteger(5);
         w.str("P");
         w.str("n");
         w.array_header(0);
       },
       "invalid type: integer `5`, expected a string"},
      {"person_id missing",
       [](codec::Writer &w) {
         w.map_header(3);
         w.str("id");
         w.str("1");
         w.str("name");
         w.str("n");
         w.str("contracts");
         w.array_header(0);
       },
       "missing field `person_id`"},
      {"contracts nil",
       [](codec::Writer &w) {
         // A nil is refused rather than read as an empty list.
         w.array_header(4);
         w.str("1");
         w.str("P");
         w.str("n");
         w.nil();
       },
       "invalid type: unit value, expected a sequence"},
      {"short array",
       [](codec::Writer &w) {
         w.array_header(2);
         w.str("1");
         w.str("P");
       },
       "invalid length 2, expected struct Watchlist with 4 elements"},
      {"five elements",
       [](codec::Writer &w) {
         // The first four elements are valid, so the error comes from the surplus one. Its text
         // differs from that of the short array.
         w.array_header(5);
         for (const char *s : {"1", "P", "n"}) w.str(s);
         w.array_header(0);
         w.str("x");
       },
       "array had incorrect length, expected 4"},
      {"duplicate id",
       [](codec::Writer &w) {
         // The second id is reported although person_id, name and contracts are missing too, so a
         // duplicate has to be noticed before absent fields are.
         w.map_header(2);
         w.str("id");
         w.str("1");
         w.str("id");
         w.str("2");
       },
       "duplicate field `id`"},
      {"not a record", [](codec::Writer &w) { w.nil(); },
       "invalid type: unit value, expected struct Watchlist"},
  };
  for (const Case &c : cases) {
    auto r = read(c.fill);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.text) << c.what;
  }
}

TEST(WatchlistRecord, FetchReplyWithAnEmptyArrayIsNoWatchlists) {
  codec::Writer w;
  w.map_header(2);
  w.str("status");
  w.map_header(1);
  w.str("status_code");
  w.uinteger(200);
  w.str("response");
  w.array_header(0);
  const std::string bytes = w.take();
  auto r = codec::read_reply<std::vector<Watchlist>>(codec::as_bytes(bytes));
  // get_if gives null when the reply was read as another alternative, so the pointer is checked
  // before it is used.
  auto *ok = std::get_if<codec::Response<std::vector<Watchlist>>>(&r);
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->response.empty());
}

}  // namespace
}  // namespace velvona
