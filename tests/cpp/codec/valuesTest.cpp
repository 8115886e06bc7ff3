// Text forms and parsers of the value types: float text, Decimal, Date.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "velvona/codec/text.h"
#include "velvona/codec/values.h"

namespace {

using namespace velvona::codec;

// Texts are compared character by character, so the sign of zero and the spelling of "inf" and
// "NaN" are part of what float_text must keep.
TEST(CodecFloatText, ShortestRoundTripWithoutExponent) {
  struct Case {
    double v;
    const char* text;
  };
  // Rows such as 1e21 and 123e-20 check that very large and very small values are written out in
  // full digits, with no exponent.
  const Case cases[] = {
      {2.0, "2"},          {1.5, "1.5"},       {0.1, "0.1"},
      {-2.5, "-2.5"},      {1e21, "1000000000000000000000"},
      {1e30, "1000000000000000000000000000000"},
      {1e-7, "0.0000001"}, {123.456, "123.456"}, {123e-20, "0.00000000000000000123"},
      {0.0, "0"},          {-0.0, "-0"},       {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
  // 5e-324 is the smallest positive double. One digit identifies it, and that digit stands at the
  // 324th decimal place, so 323 zeros precede it.
  EXPECT_EQ(float_text(5e-324), "0." + std::string(323, '0') + "5");
  // The argument type matters: "0.1" is enough to tell 0.1f from other floats, but the same value
  // widened to double needs 17 digits to differ from its neighbouring doubles.
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(float_text(static_cast<double>(0.1f)), "0.10000000149011612");
  // This variant adds ".0" only where the text would read as a whole number; 1.5 and infinity stay
  // as they are.
  EXPECT_EQ(float_text_point(2.0), "2.0");
  EXPECT_EQ(float_text_point(1.5), "1.5");
  EXPECT_EQ(float_text_point(std::numeric_limits<double>::infinity()), "inf");
}

TEST(CodecFloatText, RandomDoublesReadBack) {
  std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (int k = 0; k < 20000; ++k) {
    // Random bit patterns, unlike random values from a range, spread over the exponents and also
    // reach subnormals.
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, 8);
    // NaN never equals itself, so the comparison below would fail for it; the table above covers
    // the non-finite values.
    if (!std::isfinite(v)) continue;
    std::string t = float_text(v);
    ASSERT_EQ(t.find('e'), std::string::npos) << "seed=" << seed << " text=" << t;
    // -0.0 == 0.0 holds, so this line cannot notice a lost sign of zero; the fixed row for -0.0
    // does.
    ASSERT_EQ(std::strtod(t.c_str(), nullptr), v) << "seed=" << seed << " text=" << t;
  }
}

TEST(CodecDecimal, ParsesPlainAndScientificKeepingScale) {
  struct Case {
    const char* in;
    const char* text;  // or the failure message
  };
  // The largest accepted row is 2^96 - 1, and one more overflows. Surplus fraction digits are
  // rounded instead: 29 places ending in 89 become 28 places ending in 9, the 8 being rounded up.
  const Case plain[] = {
      {"100", "100"},
      {"1.50", "1.50"},
      {"+7", "7"},
      {"-0.001", "-0.001"},
      {".5", "0.5"},
      {"79228162514264337593543950335", "79228162514264337593543950335"},
      {"79228162514264337593543950336", "Invalid decimal: overflow from too many digits"},
      {"0.12345678901234567890123456789", "0.1234567890123456789012345679"},
      {"", "Invalid decimal: empty"},
      {"1.2.3", "Invalid decimal: two decimal points"},
      {"1e2", "Invalid decimal: unknown character"},
      {"12a", "Invalid decimal: unknown character"},
      {"-", "Invalid decimal: no digits found"},
  };
  for (const Case& c : plain) {
    std::string why;
    auto d = Decimal::parse(c.in, &why);
    // One column serves both outcomes: a parsed value is compared by its text, a refused one by
    // the message left in why.
    EXPECT_EQ(d ? d->text() : why, c.text) << c.in;
  }
  // The exponent moves the scale and keeps written zeros: 1.50 has two places, E1 takes one away,
  // and the result is 15.0, not 15.
  EXPECT_EQ(Decimal::parse_scientific("1e2")->text(), "100");
  EXPECT_EQ(Decimal::parse_scientific("1.50E1")->text(), "15.0");
  EXPECT_EQ(Decimal::parse_scientific("25e-3")->text(), "0.025");
  EXPECT_FALSE(Decimal::parse_scientific("1e"));
  // This value would need 29 decimal places, one more than the plain parser kept above.
  EXPECT_FALSE(Decimal::parse_scientific("1e-29"));
  // Equality goes by value and ignores scale and the sign of zero, although text() keeps the
  // scale.
  EXPECT_EQ(*Decimal::parse("100"), *Decimal::parse("100.00"));
  EXPECT_FALSE(*Decimal::parse("100") == *Decimal::parse("100.01"));
  EXPECT_EQ(*Decimal::parse("0"), *Decimal::parse("-0.0"));
  // INT64_MIN has no positive counterpart in 64 signed bits, so its magnitude needs a wider or
  // unsigned type.
  EXPECT_EQ(Decimal::from_int(INT64_MIN).text(), "-9223372036854775808");
  EXPECT_EQ(Decimal::from_uint(UINT64_MAX).text(), "18446744073709551615");
  EXPECT_DOUBLE_EQ(Decimal::parse("580.25")->to_double(), 580.25);
}

TEST(CodecDate, UnixDaysRoundTrip) {
  std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::int64_t> days(-719162, 2932896);  // years 1 to 9999
  for (int k = 0; k < 10000; ++k) {
    std::int64_t d = days(rng);
    Date date = Date::from_unix_days(d);
    ASSERT_EQ(date.unix_days(), d) << "seed=" << seed;
    auto back = parse_date_flexible(date.text());
    ASSERT_TRUE(back) << "seed=" << seed << " " << date.text();
    ASSERT_EQ(*back, date) << "seed=" << seed;
  }
  // The day lies after 29 February of a leap year; without the leap day the result would be 6
  // March.
  EXPECT_EQ(Date::from_unix_days(19787).text(), "2024-03-05");
  std::string why;
  // Beyond 20,000,000,000 in magnitude the text is milliseconds.
  EXPECT_FALSE(parse_date_flexible("-62135683200000", &why));  // the day before year 1
  // The value is -719163 whole days in milliseconds, one day below the lowest day number drawn
  // above.
  EXPECT_EQ(why, "date_too_small");
  ASSERT_TRUE(parse_date_flexible("-62135596800000"));
  EXPECT_EQ(parse_date_flexible("-62135596800000")->text(), "0001-01-01");
  // Without its last three zeros the number is still read as milliseconds. Divided by 86,400,000
  // it gives about -719.16 days, so it is refused as not a whole day.
  EXPECT_FALSE(parse_date_flexible("-62135596800", &why));
  EXPECT_EQ(why, "date_not_exact");
}

}  // namespace

#include "velvona/codec/textForms.h"
#include "velvona/codec/value.h"

namespace {

using namespace velvona::codec;

TEST(CodecTextForms, AccountAndContract) {
  // The expected texts follow Python's repr style: single quotes, and False with a capital letter.
  EXPECT_EQ(account_text(AccountType::Future, "P", "B", "A", false, "u"),
            "FutureAccount(person_id='P', broker_id='B', account_id='A', signed=False, username='u')");
  EXPECT_EQ(account_text(AccountType::Stock, "P", "B", "A", true, "u").substr(0, 13), "StockAccount(");
  EXPECT_EQ(account_text(AccountType::Intl, "P", "B", "A", true, "u").substr(0, 8), "Account(");
  // Enum members show both name and value, which differ for the security type (Stock, 'STK') and
  // agree for the exchange.
  EXPECT_EQ(contract_text(velvona::SecurityType::STK, velvona::Exchange::TSE, "2330"),
            "BaseContract(security_type=<SecurityType.Stock: 'STK'>, exchange=<Exchange.TSE: 'TSE'>, code='2330')");
  EXPECT_EQ(contract_text(velvona::SecurityType::OPT, velvona::Exchange::TAIFEX, "TXO"),
            "BaseContract(security_type=<SecurityType.Option: 'OPT'>, exchange=<Exchange.TAIFEX: 'TAIFEX'>, "
            "code='TXO')");
  EXPECT_EQ(optional_cond_text(std::nullopt), "None");
  EXPECT_EQ(optional_cond_text(StockOrderCond::ShortSelling), "Some(ShortSelling)");
}

// The input contains zero bytes, so the s suffix is needed to keep its full length. The literal is
// split before "a" because a hex escape would otherwise take that letter as another digit.
TEST(CodecDynamicValue, KeepsItemsAndWritesThemBack) {
  using namespace std::string_literals;
  // [nil, -3, 1.5, "a", bin 01, {"k": [true]}, ext(5, 0102), str ff]
  std::string in = "\x98\xc0\xfd\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00\xa1" "a" "\xc4\x01\x01\x81\xa1k\x91\xc3"
                   "\xd5\x05\x01\x02\xa1\xff"s;
  auto v = decode<Value>(as_bytes(in));
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v.value().text(), "[nil, -3, 1.5, \"a\", [1], {\"k\": [true]}, [5, [1, 2]], [255]]");
  // The last item arrives as a string, but its single byte ff is not valid UTF-8, so it is kept as
  // bytes and printed as [255].
  EXPECT_EQ(v.value().items[7].kind, Value::Kind::Bin);
  std::string again = encode(v.value());
  auto back = decode<Value>(as_bytes(again));
  ASSERT_TRUE(back);
  // Comparing texts, not bytes, lets the second encoding differ from the input in its headers.
  EXPECT_EQ(back.value().text(), v.value().text());
}

}  // namespace
