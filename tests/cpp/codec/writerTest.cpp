// The writer against bytes packed by Python's msgpack (goldens.inc), and
// write-then-read round trips through the record tables.

#include <gtest/gtest.h>

#include "codecTestUtil.h"

namespace codec_test {
namespace {

#include "goldens.inc"

// These values are also contained in the golden order bytes, so changing one here means packing
// those arrays again.
Account futures_account() {
  Account a;
  a.account_type = AccountType::Future;
  a.person_id = "A123456789";
  a.broker_id = "F002000";
  a.account_id = "1234567";
  a.signed_ = true;
  a.username = "trader";
  return a;
}

// ca and custom_field keep their defaults here; tests that need them set them on their own copy.
StockOrderIn stock_order() {
  StockOrderIn o;
  o.action = Action::Buy;
  o.price = 580.5;
  o.quantity = 1000;
  o.order_cond = StockOrderCond::Cash;
  o.account = futures_account();
  return o;
}

// Fifteen fields: with the token the envelope needs a map 16 header.
struct Wide15 {
  // Field k holds k * 1000, so two fields written in the wrong order change the bytes.
  std::int32_t f00 = 0;
  std::int32_t f01 = 1000;
  std::int32_t f02 = 2000;
  std::int32_t f03 = 3000;
  std::int32_t f04 = 4000;
  std::int32_t f05 = 5000;
  std::int32_t f06 = 6000;
  std::int32_t f07 = 7000;
  std::int32_t f08 = 8000;
  std::int32_t f09 = 9000;
  std::int32_t f10 = 10000;
  std::int32_t f11 = 11000;
  std::int32_t f12 = 12000;
  std::int32_t f13 = 13000;
  std::int32_t f14 = 14000;
};
// The pointer parameter has no name and is never read; its type alone selects this table for
// Wide15. A member added to the struct needs an entry here as well.
constexpr auto codec_record(Wide15*) {
  return record<Wide15>("Wide15",
      field<&Wide15::f00>("f00"),
      field<&Wide15::f01>("f01"),
      field<&Wide15::f02>("f02"),
      field<&Wide15::f03>("f03"),
      field<&Wide15::f04>("f04"),
      field<&Wide15::f05>("f05"),
      field<&Wide15::f06>("f06"),
      field<&Wide15::f07>("f07"),
      field<&Wide15::f08>("f08"),
      field<&Wide15::f09>("f09"),
      field<&Wide15::f10>("f10"),
      field<&Wide15::f11>("f11"),
      field<&Wide15::f12>("f12"),
      field<&Wide15::f13>("f13"),
      field<&Wide15::f14>("f14"));
}

TEST(CodecWriter, RequestEnvelopeMatchesMsgpack) {
  StockOrderIn o = stock_order();
  EXPECT_EQ(to_hex(encode_request(std::string_view("tok-1"), o)), to_hex(kStockOrderWithToken));
  // With no token the envelope must equal the plain encoding of the order, which the next line
  // checks against the same bytes.
  EXPECT_EQ(to_hex(encode_request(std::nullopt, o)), to_hex(kStockOrderNoToken));
  EXPECT_EQ(to_hex(encode(o)), to_hex(kStockOrderNoToken));
  // The order is changed in place, so the comparisons that expect Cash and no ca have to come
  // before this.
  o.order_cond = StockOrderCond::MarginTrading;
  o.ca = "sig";
  EXPECT_EQ(to_hex(encode(o)), to_hex(kStockOrderWithCa));
}

TEST(CodecWriter, AbsentOptionalsAreLeftOutAndCountedOut) {
  StockOrderIn o = stock_order();
  o.order_cond.reset();
  // The first byte of a small map is 0x80 plus the number of pairs, so eleven pairs give 0x8b. A
  // header that still counted the omitted field would promise a pair that never follows.
  std::string with = encode_request(std::string_view("t"), o);
  // token + 10 present fields; order_cond left out, ca (unmarked) as nil.
  EXPECT_EQ(static_cast<unsigned char>(with[0]), 0x8b);
  EXPECT_EQ(with.find("order_cond"), std::string::npos);
  // An unset ca still writes its key, directly followed by nil, so the two kinds of unset optional
  // must not be treated alike.
  EXPECT_NE(with.find(S("ca") + NIL), std::string::npos);

  BaseContract c{velvona::SecurityType::STK, velvona::Exchange::TSE, "2330", std::nullopt};
  EXPECT_EQ(to_hex(encode(c)), to_hex(kContract3));
  BaseContract opt{velvona::SecurityType::OPT, velvona::Exchange::TAIFEX, "TXO18000L4", "TXO"};
  EXPECT_EQ(to_hex(encode(opt)), to_hex(kContract4));
}

TEST(CodecWriter, SmallestFormsForNumbersAndTexts) {
  // The values sit on both sides of each width limit: -32 is the last negative number that fits in
  // the tag byte, -33 the first that needs an int8, and so on up to 64 bits.
  std::vector<std::int64_t> s = {0,       127,          -1,           -32, -33, -128, -129, -32768, -32769,
                                 -(1ll << 31), -(1ll << 31) - 1, INT64_MIN, 128, 255, 256,  65535, 65536,
                                 (1ll << 32) - 1, 1ll << 32, INT64_MAX};
  EXPECT_EQ(to_hex(encode(s)), to_hex(kSignedList));
  std::vector<std::uint64_t> u = {0, 127, 128, 255, 256, 65535, 65536, (1ull << 32) - 1, 1ull << 32, UINT64_MAX};
  EXPECT_EQ(to_hex(encode(u)), to_hex(kUnsignedList));
  // 0.0 and -0.0 compare equal as numbers; only the byte comparison shows whether the sign is
  // written.
  std::vector<double> d = {0.0, -0.0, 0.1, 580.5, -1.5, 1e300, 5e-324};
  EXPECT_EQ(to_hex(encode(d)), to_hex(kRealList));
  // The lengths straddle the limits of the string headers, 31/32 and 255/256. The last text has
  // three characters but nine UTF-8 bytes, and the header must count bytes.
  std::vector<std::string> t = {"", std::string(31, 'a'), std::string(32, 'b'), std::string(255, 'c'),
                                std::string(256, 'd'), "台積電"};
  EXPECT_EQ(to_hex(encode(t)), to_hex(kTextList));
  EXPECT_EQ(to_hex(encode(std::vector<std::int32_t>{})), to_hex(kEmptyList));
  // The spot values of the integer rule.
  EXPECT_EQ(to_hex(encode(std::int32_t{-33})), "d0df");
  // A positive value takes the unsigned form (tag cc) even when its C++ type is signed.
  EXPECT_EQ(to_hex(encode(std::int32_t{128})), "cc80");
  EXPECT_EQ(to_hex(encode(std::int32_t{-32})), "e0");
  EXPECT_EQ(to_hex(encode(std::uint8_t{127})), "7f");
  // 65536 no longer fits a 16-bit length, so tag db with four length bytes follows; 65535 still
  // fits tag da with two.
  EXPECT_EQ(to_hex(encode(std::string(65536, 'x'))).substr(0, 10), "db00010000");
  EXPECT_EQ(to_hex(encode(std::string(65535, 'x'))).substr(0, 6), "daffff");
}

TEST(CodecWriter, EnvelopeHeaderGrowsWithTheCount) {
  // Fifteen pairs are the most a one-byte map header can hold (0x8f). The token makes sixteen,
  // which needs the three bytes de 00 10.
  EXPECT_EQ(to_hex(encode_request(std::string_view("t"), Wide15{})), to_hex(kWide15WithToken));
  EXPECT_EQ(to_hex(encode(Wide15{})), to_hex(kWide15NoToken));
}

TEST(CodecWriter, PositionalAccount) {
  Account a;
  a.account_type = AccountType::Future;
  a.person_id = "A";
  a.broker_id = "B";
  a.account_id = "C";
  a.signed_ = true;
  a.username = "u";
  // 0x96 opens an array of six, a1 46 is the account type "F", and c3 is true. No names are
  // written, so the order of the fields is the format; the map form of the same account starts
  // with 0x86.
  EXPECT_EQ(to_hex(encode_positional(a)), "96a146a141a142a143c3a175");
  EXPECT_EQ(to_hex(encode_positional(a)), to_hex(kAccountPositional));
  EXPECT_EQ(to_hex(encode(a)).substr(0, 2), "86");
}

TEST(CodecWriter, RoundTripsThroughTheReader) {
  StockOrderIn o = stock_order();
  o.ca = "sig";
  o.custom_field = "memo";
  auto back = read<StockOrderIn>(encode(o));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back.value().price, 580.5);
  EXPECT_EQ(back.value().order_cond, StockOrderCond::Cash);
  EXPECT_EQ(back.value().account.username, "trader");
  EXPECT_EQ(back.value().ca, "sig");

  // The same read call accepts an account as an array, without being told which form it gets.
  auto pos = read<Account>(encode_positional(futures_account()));
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos.value().account_type, AccountType::Future);
  EXPECT_TRUE(pos.value().signed_);

  Ladder l;
  for (int k = 0; k < 5; ++k) {
    l.price[k] = *Decimal::parse(std::to_string(k) + ".25");
    // The volumes run from -2000 through 0 to 2000, so both signs and zero are covered.
    l.volume[k] = k * 1000 - 2000;
  }
  Writer w;
  // The ladder is written by hand, so the headers must match what follows: two pairs, the first
  // with five prices.
  w.map_header(2);
  w.str("price");
  w.array_header(5);
  for (const auto& p : l.price) DecimalCodec::write(w, p);
  w.str("volume");
  encode(w, l.volume);
  auto lb = read<Ladder>(w.take());
  ASSERT_TRUE(lb) << lb.error().text;
  // Getting "3.25" back shows that the price kept its scale as well as its value.
  EXPECT_EQ(lb.value().price[3].text(), "3.25");
  EXPECT_EQ(lb.value().volume[0], -2000);
}

}  // namespace
}  // namespace codec_test
