// The order and deal records reply (its [state, record] pairs and their
// list), the request and its log text, and the request log lines of the
// portfolio and deal-record queries against the local router.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "apiClientSuite.h"
#include "velvona/core/orderDealRecords.h"
#include "velvona/core/orderEventCodec.h"
#include "velvona/core/portfolio.h"
#include "velvona/log.h"

namespace velvona {
namespace {

using json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using Records = std::vector<OrderEventItem>;

Bytes pack(const json &j) { return json::to_msgpack(j); }

const json kEventAccount = {{"account_type", "S"}, {"person_id", "A123456789"}, {"broker_id", "9A95"},
                       {"account_id", "0001234"}, {"signed", true}, {"username", "U"}};

json stock_order() {
  return {{"operation", {{"op_type", "New"}, {"op_code", "00"}, {"op_msg", ""}}},
          {"order",
           {{"id", "i1"}, {"seqno", "s1"}, {"ordno", "o1"}, {"account", kEventAccount},
            {"action", "Buy"}, {"price", 600.0}, {"quantity", 2}, {"order_type", "ROD"},
            {"price_type", "LMT"}, {"order_cond", "Cash"}, {"order_lot", "Common"}}},
          {"status", {{"id", "i1"}, {"exchange_ts", 1700000000.5}}},
          {"contract", {{"exchange", "TSE"}, {"code", "2330"}}}};
}
json futures_order() {
  return {{"operation", {{"op_type", "Cancel"}, {"op_code", "00"}, {"op_msg", ""}}},
          {"order",
           {{"id", "f1"}, {"seqno", "s2"}, {"ordno", "o2"}, {"account", kEventAccount},
            {"action", "Sell"}, {"price", 17000}, {"quantity", 1}, {"order_type", "ROD"},
            {"price_type", "LMT"}, {"market_type", "Day"}, {"oc_type", "Auto"},
            {"subaccount", ""}}},
          {"status", {{"id", "f1"}, {"exchange_ts", 90}}},
          {"contract",
           {{"security_type", "FUT"}, {"code", "TXF"}, {"exchange", "TSE"},
            {"delivery_month", "202601"}}}};
}
json stock_deal() {
  return {{"trade_id", "t1"}, {"seqno", "s1"}, {"ordno", "o1"}, {"exchange_seq", "e1"},
          {"action", "Buy"}, {"code", "2330"}, {"order_cond", "Cash"}, {"order_lot", "Odd"},
          {"price", 600}, {"quantity", 2}, {"ts", 1700000001.25}};
}
json futures_deal() {
  return {{"trade_id", "t2"}, {"seqno", "s2"}, {"ordno", "o2"}, {"exchange_seq", "e2"},
          {"action", "Sell"}, {"code", "TXF"}, {"price", 17001.5}, {"quantity", 4},
          {"subaccount", ""}, {"security_type", "FUT"}, {"delivery_month", "202601"},
          {"ts", 1700000002}};
}
// A record's values in field order: its array form.
json values_of(const json &m) {
  json out = json::array();
  for (const auto &[k, v] : m.items()) out.push_back(v);
  return out;
}

codec::DecodeResult<Records> read(const json &list) { return codec::decode<Records>(pack(list)); }

// The state of each pair, and the record as the order callback's dict shows it.
std::vector<std::string> texts(const Records &rs) {
  std::vector<std::string> out;
  for (const auto &[state, data] : rs) {
    EXPECT_EQ(order_state_of(data), state);
    out.push_back(std::string(order_state_name(state)) + " " + format_order_event_dict(data));
  }
  return out;
}
std::string event_text(OrderState s, const json &record) {
  auto ev = decode_order_event(s, pack(record));
  if (!ev) return "error: " + ev.error().text;
  return std::string(order_state_name(s)) + " " + format_order_event_dict(ev.value());
}

TEST(OrderDealRecords, each_state_text_and_its_name_read_the_record_the_event_would_be) {
  struct Kind {
    const char *short_text, *name;
    OrderState state;
    json record;
  };
  const Kind kinds[] = {{"SORDER", "StockOrder", OrderState::StockOrder, stock_order()},
                        {"SDEAL", "StockDeal", OrderState::StockDeal, stock_deal()},
                        {"FORDER", "FuturesOrder", OrderState::FuturesOrder, futures_order()},
                        {"FDEAL", "FuturesDeal", OrderState::FuturesDeal, futures_deal()}};
  json list = json::array();
  std::vector<std::string> expected;
  for (const Kind &k : kinds) {
    list.push_back({k.short_text, k.record});
    list.push_back({k.name, values_of(k.record)});
    const std::string alone = event_text(k.state, k.record);
    ASSERT_EQ(alone.rfind("error", 0), std::string::npos) << alone;
    expected.insert(expected.end(), {alone, alone});
  }
  auto r = read(list);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(texts(r.value()), expected);
}

TEST(OrderDealRecords, defaults_and_forms_of_the_records_in_a_pair) {
  json c = stock_order();
  c["contract"] = json::array({"TSE", "2330"});  // security_type IND, empty texts
  c["status"] = json::array({"i1", 5});          // an integer time stamp is a float
  c["operation"]["op_type"] = {{"UpdatePrice", nullptr}};
  json f = futures_order();  // "TSE" is plain text in a futures contract; no option_right
  f["operation"]["op_type"] = 3;
  auto r = read(json::array({json::array({"SORDER", c}), json::array({"FORDER", f})}));
  ASSERT_TRUE(r) << r.error().text;
  const auto &so = std::get<StockOrderEvent>(r.value()[0].second);
  EXPECT_EQ(so.contract.security_type, SecurityType::IND);
  EXPECT_EQ(so.contract.symbol + so.contract.name + so.contract.currency, "");
  EXPECT_EQ(so.status.exchange_ts, 5.0);
  EXPECT_EQ(so.status.order_quantity, 0);
  EXPECT_EQ(so.operation.op_type, codec::OpType::UpdatePrice);
  const auto &fo = std::get<FuturesOrderEvent>(r.value()[1].second);
  EXPECT_EQ(fo.contract.exchange, "TSE");
  EXPECT_EQ(fo.contract.option_right, codec::CallPut::Future);
  EXPECT_EQ(fo.operation.op_type, codec::OpType::UpdatePrice);
  EXPECT_FALSE(fo.order.combo);

  EXPECT_TRUE(read(json::array()).value().empty());
  EXPECT_TRUE(read(json::binary({})).value().empty());  // a bin of no bytes: no elements
}

struct Failing {
  const char *name;
  json reply;  // the `response` list
  std::string text;
};

json with(json rec, const std::string &part, const std::string &key, json value) {
  rec[part][key] = std::move(value);
  return rec;
}
json without(json rec, const std::string &part, const std::string &key) {
  rec[part].erase(key);
  return rec;
}
json pairs(json first) { return json::array({json::array({"SDEAL", stock_deal()}), std::move(first)}); }

class OrderDealRecordFailures : public ::testing::TestWithParam<Failing> {};

// One bad element fails the whole reply, however many good ones came first.
TEST_P(OrderDealRecordFailures, fail_the_whole_reply_with_the_reader_text) {
  auto r = read(GetParam().reply);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    OrderDealRecords, OrderDealRecordFailures,
    ::testing::Values(
        Failing{"nil_list", nullptr, "invalid type: unit value, expected a sequence"},
        Failing{"map_list", json::object({{"a", 1}}), "invalid type: map, expected a sequence"},
        Failing{"bin_list", json::binary({1}),
                "invalid type: integer `1`, expected [state_string, record_map]"},
        Failing{"lower_case_state", pairs({"sdeal", stock_deal()}), "unknown order state: sdeal"},
        Failing{"part_of_a_state", pairs({"SDEA", stock_deal()}), "unknown order state: SDEA"},
        Failing{"state_not_text", pairs({1, stock_deal()}),
                "invalid type: integer `1`, expected a string"},
        Failing{"empty_pair", pairs(json::array()),
                "invalid length 0, expected [state_string, record_map]"},
        Failing{"state_alone", pairs({"SORDER"}),
                "invalid length 1, expected [state_string, record_map]"},
        Failing{"unknown_state_alone", pairs({"bogus"}),
                "invalid length 1, expected [state_string, record_map]"},
        Failing{"non_text_alone", pairs({1}),
                "invalid length 1, expected [state_string, record_map]"},
        Failing{"three_elements", pairs({"SORDER", stock_order(), 0}),
                "array had incorrect length, expected 2"},
        Failing{"map_element", pairs({{"state", "SORDER"}}),
                "invalid type: map, expected [state_string, record_map]"},
        Failing{"bin_element", pairs(json::binary({1, 2})),
                "invalid type: byte array, expected [state_string, record_map]"},
        Failing{"order_detail_without_ordno", pairs({"SORDER", without(stock_order(), "order", "ordno")}),
                "missing field `ordno`"},
        Failing{"futures_contract_without_security_type",
                pairs({"FORDER", without(futures_order(), "contract", "security_type")}),
                "missing field `security_type`"},
        Failing{"stock_contract_of_one", pairs({"SORDER", [] {
                                                  json rec = stock_order();
                                                  rec["contract"] = json::array({"TSE"});
                                                  return rec;
                                                }()}),
                "invalid length 1, expected struct StockEventContract with 6 elements"},
        Failing{"status_without_exchange_ts",
                pairs({"SORDER", without(stock_order(), "status", "exchange_ts")}),
                "missing field `exchange_ts`"},
        Failing{"order_quantity_as_float",
                pairs({"SORDER", with(stock_order(), "status", "order_quantity", 2.0)}),
                "invalid type: floating point `2.0`, expected i32"},
        Failing{"op_type_lower_case",
                pairs({"SORDER", with(stock_order(), "operation", "op_type", "updateprice")}),
                "unknown variant `updateprice`, expected one of `New`, `Cancel`, `UpdateQty`, "
                "`UpdatePrice`, `Reject`"},
        Failing{"unknown_stock_exchange",
                pairs({"SORDER", with(stock_order(), "contract", "exchange", "XYZ")}),
                "unknown variant `XYZ`, expected one of `TSE`, `OTC`, `OES`, `TAIFEX`, `TIM`"},
        Failing{"stock_deal_of_ten", pairs({"SDEAL", [] {
                                              json v = values_of(stock_deal());
                                              v.erase(v.end() - 1);
                                              return v;
                                            }()}),
                "invalid length 10, expected struct StockDealEvent with 15 elements"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(OrderDealRecords, request_is_the_account_after_the_token_and_its_log_text_hides_the_person) {
  OrderDealRecordsIn in;
  in.account = Account{codec::AccountType::Stock, "A123456789", "9A95", "0001234", true, "U"};
  const std::string with_token = codec::encode_request(std::string_view("tok"), in);
  EXPECT_EQ(json::from_msgpack(with_token), (json{{"token", "tok"}, {"account", kEventAccount}}));
  EXPECT_EQ(json::from_msgpack(codec::encode_request(std::nullopt, in)), (json{{"account", kEventAccount}}));
  EXPECT_EQ(order_deal_records_debug(in),
            "OrderDealRecordsIn { account: Account { account_type: S, person_id: <hidden>, "
            "broker_id: \"9A95\", account_id: \"0001234\", signed: true, username: \"U\" } }");
}

class QueryLogTest : public ApiClientSuite {};

// The request log line names the account but never whose it is.
TEST_F(QueryLogTest, portfolio_and_deal_record_request_lines_hide_the_person_id) {
  auto client = logged_in_client();
  ASSERT_TRUE(client);
  Account account = *client->stock_account();
  ASSERT_FALSE(account.person_id.empty());
  log::Capture cap(log::Capture::Options{.max_level = log::Level::Debug});
  auto balance = rt_.block_on(
      account_balance_request(*client, std::string(kAccountBalanceTopic), account, 5000));
  ASSERT_TRUE(balance) << balance.error().display();
  auto records = rt_.block_on(
      order_deal_records_request(*client, std::string(kOrderDealRecordsTopic), account, 5000));
  ASSERT_TRUE(records) << records.error().display();
  EXPECT_TRUE(records.value().empty());
  const std::string text = cap.text();
  for (const char *rec : {"AccountBalanceIn { account: Account {",
                          "OrderDealRecordsIn { account: Account {"}) {
    EXPECT_NE(text.find(rec), std::string::npos) << rec << "\n" << text;
  }
  EXPECT_NE(text.find("person_id: <hidden>, broker_id: \"" + account.broker_id + "\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(account.person_id), std::string::npos) << text;
  rt_.block_on(client->logout());
}

}  // namespace
}  // namespace velvona
