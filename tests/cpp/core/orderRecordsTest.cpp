// The order records (request form, reply reading rules), the request log
// text of an order, and the trade cache under concurrent writers.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "velvona/codec/writer.h"
#include "velvona/core/orderRecords.h"
#include "velvona/core/orders.h"
#include "velvona/core/tradeCache.h"

namespace {

using namespace velvona;
using codec::Writer;

// Each byte becomes two lowercase digits, high half first, so 0x0f gives "0f". The loop variable
// is unsigned because a plain char may be negative above 0x7f, and the shifted value would then
// index outside the digit table.
std::string hex(const std::string &bytes) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The tests pass temporaries here and inspect the result in later statements, so a decoded record
// has to own its strings and not point into `bytes`.
template <class T>
codec::DecodeResult<T> read(const std::string &bytes) {
  return codec::decode<T>(codec::as_bytes(bytes));
}

// A status of `n` leading fields given as an array.
std::string status_array(std::uint32_t n) {
  Writer w;
  // The header must announce just as many values as follow. With n = 1 only the id is written,
  // with n = 2 the status too, and with n = 4 two nils come after them. An n of 0 would still
  // write the id, so n starts at 1.
  w.array_header(n);
  w.str("id1");
  if (n > 1) w.str("Filled");
  for (std::uint32_t k = 2; k < n; ++k) w.nil();
  return w.take();
}

// Only price and quantity are set, so the other entries come from the record's defaults. The whole
// byte string is compared, which means a changed default, key order or number format fails here.
TEST(OrderRecords, stock_order_without_options_is_six_entries_with_price_as_float) {
  StockOrder o;
  o.price = 100;
  o.quantity = 1000;
  std::string bytes = codec::encode(o);
  EXPECT_EQ(hex(bytes),
            "86a6616374696f6ea3427579a57072696365cb4059000000000000a87175616e74697479cd03e8"
            "aa70726963655f74797065a34c4d54aa6f726465725f74797065a3524f44a26361a0");
}

TEST(OrderRecords, order_result_array_may_end_after_quantity) {
  Writer w;
  // Six values follow, matching the header. The later fields are left off the end of the array,
  // not sent as nil.
  w.array_header(6);
  w.str("id1");
  w.str("s1");
  w.str("o1");
  w.str("Sell");
  w.integer(std::int64_t{100});  // an integer price reads as a float
  w.integer(std::int64_t{3});
  auto r = read<OrderResult>(w.take());
  // An ASSERT, not an EXPECT, because value() below is only meaningful after a successful read.
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value().price, 100.0);
  EXPECT_EQ(r.value().action, codec::Action::Sell);
  EXPECT_FALSE(r.value().order_type);
  EXPECT_FALSE(r.value().account);
  EXPECT_EQ(r.value().ca, "");
}

// The name becomes the suffix of the generated test's name, so it must be unique in the suite and
// hold only letters, digits and underscores.
struct Failing {
  const char *name;
  std::string bytes;
  std::string text;
};

class StatusFailures : public ::testing::TestWithParam<Failing> {};

TEST_P(StatusFailures, fail_with_the_decoder_text) {
  auto r = read<OrderStatusInfo>(GetParam().bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, GetParam().text);
}

// Builds a status record as a map whose status is a number, which the decoder takes as a variant
// index instead of a variant name.
std::string status_with(std::uint8_t code_marker_value) {
  Writer w;
  w.map_header(2);
  w.str("id");
  w.str("x");
  w.str("status");
  w.integer(std::int64_t{code_marker_value});
  return w.take();
}

// The three cases fail at different points: an array that ends before the status, an index one
// past the last valid one (0 to 7), and a map without the status key. A short array is reported by
// its length, a map by the name of the missing field.
INSTANTIATE_TEST_SUITE_P(
    OrderRecords, StatusFailures,
    ::testing::Values(
        Failing{"id_alone", status_array(1),
                "invalid length 1, expected struct OrderStatusInfo with 10 elements"},
        Failing{"status_out_of_range", status_with(8),
                "invalid value: integer `8`, expected variant index 0 <= i < 8"},
        Failing{"status_missing", [] {
                  // The lambda is called on the spot, because a Writer needs several statements
                  // and the initializer takes one expression.
                  Writer w;
                  w.map_header(1);
                  w.str("id");
                  w.str("x");
                  return w.take();
                }(),
                "missing field `status`"}),
    [](const auto &info) { return std::string(info.param.name); });

// Two is the shortest array that reads; the `id_alone` case above shows one element failing.
TEST(OrderRecords, status_array_of_two_reads_with_every_option_absent) {
  auto r = read<OrderStatusInfo>(status_array(2));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value().status, codec::Status::Filled);
  EXPECT_FALSE(r.value().order_datetime);
  EXPECT_FALSE(r.value().cancel_quantity);
}

TEST(OrderRecords, combo_status_deals_keep_the_later_list_of_a_repeated_key) {
  // Writes one deal as a four-element array into the given writer. Only the price varies, so it
  // tells the deals apart in the checks.
  auto deal = [](Writer &w, double price) {
    w.array_header(4);
    w.str("d");
    w.f64(price);
    w.integer(std::int64_t{1});
    w.f64(5.0);
  };
  Writer w;
  w.map_header(3);
  w.str("id");
  w.str("c1");
  w.str("status");
  w.str("PartFilled");
  w.str("deals");
  // The header counts entries, not distinct keys: "A" is written twice, yet the decoded map has
  // size 1. The second list replaces the first, giving two deals (2.0, 3.0) where appending would
  // give three.
  w.map_header(2);
  w.str("A");
  w.array_header(1);
  deal(w, 1.0);
  w.str("A");
  w.array_header(2);
  deal(w, 2.0);
  deal(w, 3.0);
  auto r = read<ComboStatus>(w.take());
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r.value().deals.size(), 1u);
  ASSERT_EQ(r.value().deals.at("A").size(), 2u);
  EXPECT_EQ(r.value().deals.at("A")[1].price, 3.0);

  // A nil is not accepted as an empty map for `deals`; the read fails with a type error.
  Writer nil_deals;
  nil_deals.map_header(3);
  nil_deals.str("id");
  nil_deals.str("c1");
  nil_deals.str("status");
  nil_deals.str("Filled");
  nil_deals.str("deals");
  nil_deals.nil();
  auto bad = read<ComboStatus>(nil_deals.take());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "invalid type: unit value, expected a map");
}

TEST(OrderRecords, request_log_text_hides_the_signature_and_the_person) {
  PlaceOrderIn<StockOrder> in;
  in.contract.code = "2330";
  in.order.quantity = 1;
  in.order.ca = "SECRET-SIGNATURE";
  in.order.account = Account{codec::AccountType::Stock, "A123456789", "9A95", "0001234", true, "U"};
  const std::string text = order_request_debug(in);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("A123456789"), std::string::npos) << text;
  // Finding the marker beside the field name shows that the field is masked, not dropped. The
  // account id stays readable.
  EXPECT_NE(text.find("person_id: <hidden>"), std::string::npos) << text;
  EXPECT_NE(text.find("ca: <hidden>"), std::string::npos) << text;
  EXPECT_NE(text.find("account_id: \"0001234\""), std::string::npos) << text;
}

// Each writer reads the entry and writes it back changed; were the read
// and the write apart, concurrent writers would lose each other's changes.
TEST(TradeCacheTest, concurrent_read_modify_writes_lose_nothing) {
  TradeCache<Trade> cache;
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread splits its 500 updates evenly, 250 to a key, so all eight threads compete
        // for both entries.
        cache.update(i % 2 ? "even" : "odd", [&](const Trade *cur) {
          // The pointer is null on the first update of a key, so counting starts from a default
          // Trade. Later calls copy the current entry and return the changed copy.
          Trade next = cur ? *cur : Trade{};
          next.order.quantity += 1;
          next.order.seqno = std::to_string(t);
          return next;
        });
      }
    });
  }
  // All writers must be finished before the totals are read, or the sum could still be growing.
  for (auto &th : threads) th.join();
  // Each update adds one, so the two quantities must add up to 8 * 500 = 4000; a single
  // overwritten update would leave the sum short.
  EXPECT_EQ(cache.find("even")->order.quantity + cache.find("odd")->order.quantity,
            kThreads * kEach);
  EXPECT_EQ(cache.snapshot().size(), 2u);
  EXPECT_FALSE(cache.find("neither"));
}

TEST(TradeCacheTest, a_found_copy_is_independent_of_later_stores) {
  TradeCache<ComboTrade> cache;
  ComboTrade t;
  t.order.id = "1";
  t.contract.legs.push_back(ComboBase{});
  cache.store("1", t);
  auto copy = cache.find("1");
  // Changes the local object and stores it under the same key. The copy found earlier must keep
  // its one leg, while a new lookup sees none.
  t.contract.legs.clear();
  cache.store("1", t);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->contract.legs.size(), 1u);
  EXPECT_TRUE(cache.find("1")->contract.legs.empty());
}

}  // namespace
