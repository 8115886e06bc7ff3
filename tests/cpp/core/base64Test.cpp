// The token pool's base64: what it writes, and that it reads canonical text
// only, in either alphabet.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"

namespace velvona::detail {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, writes_the_padded_standard_alphabet_and_reads_it_back) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto &[plain, text] : cases) {
    EXPECT_EQ(base64_encode(bytes(plain)), text);
    auto back = base64_decode(text, nullptr);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes(plain)) << text;
  }
  auto url = base64url_decode_nopad("-_-_Zg", nullptr);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, bytes("\xfb\xff\xbf" "f"));
}

TEST(Base64, refuses_text_that_is_not_canonical) {
  struct Case {
    std::string_view text;
    bool url;
    std::string_view why;
  };
  const Case cases[] = {
      {"Zg=", false, "Invalid padding or last symbol"},   // padding cut short
      {"Zg", false, "Invalid padding or last symbol"},    // none at all
      {"Zh==", false, "Invalid padding or last symbol"},  // trailing bits set
      {"Zm9vY", false, "Invalid padding or last symbol"}, // 1 mod 4
      {"Zg===", false, "Invalid symbol 61, offset 4."},   // one '=' too many
      {"Zg==Zg==", false, "Invalid symbol 90, offset 4."},
      {"Zg=x", false, "Invalid symbol 120, offset 3."},
      {"-_-_", false, "Invalid symbol 45, offset 0."},    // the URL alphabet
      {"Zm 9v", false, "Invalid symbol 32, offset 2."},
      {"+/+/", true, "Invalid symbol 43, offset 0."},     // the standard one
      {"Zg==", true, "Invalid symbol 61, offset 2."},     // padded
      {"Zh", true, "Invalid padding or last symbol"},
      {"Z", true, "Invalid padding or last symbol"},
  };
  for (const Case &c : cases) {
    std::string why;
    auto r = c.url ? base64url_decode_nopad(c.text, &why) : base64_decode(c.text, &why);
    EXPECT_FALSE(r) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

}  // namespace
}  // namespace velvona::detail
