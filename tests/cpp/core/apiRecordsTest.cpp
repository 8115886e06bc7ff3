// The trade subscription reply record: its forms and its failures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "velvona/core/apiRecords.h"

namespace velvona {
namespace {

using json = nlohmann::ordered_json;

const json kAccount = {{"account_type", "S"}, {"person_id", "P"}, {"broker_id", "B"},
                       {"account_id", "A1"}, {"signed", true}, {"username", "U"}};

TEST(SubscribeTradeOut, forms_and_failures) {
  struct Case {
    const char *name;
    json reply;
    const char *error;  // null: reads as account A1, true, ts
    std::int64_t ts = 0;
  };
  const Case cases[] = {
      {"map in another order", {{"ts", 5}, {"subscribe_trade", true}, {"account", kAccount}},
       nullptr, 5},
      {"array", json::array({kAccount, true, 5}), nullptr, 5},
      {"negative ts", {{"account", kAccount}, {"subscribe_trade", true}, {"ts", -7}}, nullptr, -7},
      {"flag as 1", {{"account", kAccount}, {"subscribe_trade", 1}, {"ts", 5}},
       "invalid type: integer `1`, expected a boolean"},
      {"no account", {{"subscribe_trade", true}, {"ts", 5}}, "missing field `account`"},
      {"short array", json::array({kAccount, true}),
       "invalid length 2, expected struct SubscribeTradeOut with 3 elements"},
      {"long array", json::array({kAccount, true, 5, 0}), "array had incorrect length, expected 3"},
  };
  for (const Case &c : cases) {
    auto bytes = json::to_msgpack(c.reply);
    auto r = codec::decode<SubscribeTradeOut>(bytes);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(r.value().account.account_id, "A1") << c.name;
    EXPECT_TRUE(r.value().subscribe_trade) << c.name;
    EXPECT_EQ(r.value().ts, c.ts) << c.name;
  }
}

}  // namespace
}  // namespace velvona
