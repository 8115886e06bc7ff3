// Order and deal events from their MessagePack payloads: the kind of an
// inbox topic, every form of one event decoding alike, the defaults of
// absent fields, and the innermost failure of a malformed event.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "codec/codecTestUtil.h"
#include "velvona/core/orderEventCodec.h"

namespace velvona {
namespace {

using json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
namespace ct = codec_test;

// Decodes hand-built MessagePack payloads and compares the outcome, either the event's printed
// dict or the error's text, with an expected string. The samples are ordered JSON because their
// key order carries meaning: as_arrays turns it into array positions, and the expected texts
// follow it. text_of folds decoding and printing into one string, so different encodings of an
// event can be compared directly. The failure cases reuse the samples with a change made by with,
// without or a byte edit, or use bytes put together by hand.
Bytes pack(const json &j) { return json::to_msgpack(j); }
// Takes the bytes as they are, zero bytes included, for payloads that are already encoded and must
// not be packed again as a JSON text.
Bytes raw(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Shared by the stock and futures order samples. It stays a map even in their array forms, since
// as_arrays does not convert it.
const json kAccount = {{"account_type", "S"}, {"person_id", "P1"}, {"broker_id", "9A95"},
                       {"account_id", "0001234"}, {"signed", true}, {"username", "U"}};

// The values are repeated as literal text in the tests below, and some tests edit the packed bytes
// of "Sell" or of op_type, so a change here has to be carried over there. Keep the fields in
// record order as well, or the array form puts values at the wrong positions.
json stock_order_map() {
  return {{"operation", {{"op_type", "UpdatePrice"}, {"op_code", "00"}, {"op_msg", "ok"}}},
          {"order",
           {{"id", "i1"}, {"seqno", "s1"}, {"ordno", "o1"}, {"account", kAccount},
            {"action", "Sell"}, {"price", 12.5}, {"quantity", 3}, {"order_type", "IOC"},
            {"price_type", "MKT"}, {"order_cond", "ShortSelling"}, {"order_lot", "IntradayOdd"},
            {"custom_field", "cf"}}},
          {"status",
           {{"id", "i1"}, {"exchange_ts", 1700000000.5}, {"modified_price", 13.0},
            {"cancel_quantity", 1}, {"order_quantity", 2}, {"web_id", "W"}}},
          {"contract",
           {{"exchange", "OTC"}, {"code", "6488"}, {"security_type", "STK"}, {"symbol", "SYM"},
            {"name", "N"}, {"currency", "TWD"}}}};
}

// The same event with every record as an array of its values.
json as_arrays(const json &m) {
  // An explicit array keeps a map without entries an empty array; a default json would be null and
  // pack as nil.
  json out = json::array();
  // The walk follows insertion order, so the n-th field listed in a sample becomes the n-th
  // element.
  for (const auto &[k, v] : m.items()) {
    // Nested records are converted too: the stock sample's status becomes ["i1", 1700000000.5,
    // 13.0, 1, 2, "W"]. A flat deal never takes this branch and gives a single array.
    if (v.is_object() && k != "account") {
      out.push_back(as_arrays(v));
    } else {
      out.push_back(v);
    }
  }
  return out;
}

// The price, the strike price and exchange_ts are integers on purpose, to be read into float
// fields: 90 prints as 90.0. The status leaves out its last four fields, so this sample exercises
// defaults in both its map and its array form.
json futures_order_map() {
  return {{"operation", {{"op_type", "New"}, {"op_code", "00"}, {"op_msg", ""}}},
          {"order",
           {{"id", "f1"}, {"seqno", "s2"}, {"ordno", "o2"}, {"account", kAccount},
            {"action", "Buy"}, {"price", 17000}, {"quantity", 1}, {"order_type", "FOK"},
            {"price_type", "MKP"}, {"market_type", "Night"}, {"oc_type", "DayTrade"},
            {"subaccount", "sub"}, {"combo", true}}},
          {"status", {{"id", "f1"}, {"exchange_ts", 90}}},
          {"contract",
           {{"security_type", "OPT"}, {"code", "TXO"}, {"exchange", "TAIFEX"},
            {"delivery_month", "202601"}, {"full_code", "TXO17000A6"},
            {"delivery_date", "2026/01/21"}, {"strike_price", 17000}, {"option_right", "OptionPut"}}}};
}

// The first eleven fields, up to ts, are required and the last four have defaults. The test of
// defaults cuts the array form after the eleventh element and relies on this order.
json stock_deal_map() {
  return {{"trade_id", "t1"}, {"seqno", "s1"}, {"ordno", "o1"}, {"exchange_seq", "e1"},
          {"action", "Buy"}, {"code", "2330"}, {"order_cond", "Netting"}, {"order_lot", "Odd"},
          {"price", 600}, {"quantity", 2}, {"ts", 1700000001.25}, {"broker_id", "9A95"},
          {"account_id", "0001234"}, {"web_id", "W"}, {"custom_field", "cf"}};
}

// Here twelve fields come first, up to ts, and the seven after it have defaults, 19 in all. An
// integer ts and a fractional strike_price cover both number forms of a float field.
json futures_deal_map() {
  return {{"trade_id", "t2"}, {"seqno", "s2"}, {"ordno", "o2"}, {"exchange_seq", "e2"},
          {"action", "Sell"}, {"code", "TXF"}, {"price", 17001.5}, {"quantity", 4},
          {"subaccount", ""}, {"security_type", "FUT"}, {"delivery_month", "202601"},
          {"ts", 1700000002}, {"broker_id", "F002000"}, {"account_id", "1234567"},
          {"full_code", "TXFA6"}, {"strike_price", 0.5}, {"option_right", "OptionCall"},
          {"market_type", "Night"}, {"combo", true}};
}

// Returns the dict text, or the error's text behind "error: ". A dict text starts with a brace, so
// a failed decode can't pass for an expected event and its reason appears in the mismatch.
std::string text_of(OrderState s, const Bytes &payload) {
  auto ev = decode_order_event(s, payload);
  if (!ev) return "error: " + ev.error().text;
  // Checks that the decoded event holds the record of the kind asked for. A mismatch is recorded
  // without stopping, so the caller still gets its text.
  EXPECT_EQ(order_state_of(ev.value()), s);
  return format_order_event_dict(ev.value());
}

TEST(OrderEventCodec, topic_endings_name_the_kind) {
  // The ending alone decides, and case counts: "xxSORDER" matches without a slash before it, while
  // "sorder", a slash after the ending, or "DEAL" without its first letter give no kind.
  const std::pair<const char *, std::optional<OrderState>> cases[] = {
      {"#P2P/localrouter/me/SORDER", OrderState::StockOrder},
      {"SORDER", OrderState::StockOrder},
      {"xxSORDER", OrderState::StockOrder},
      {"#P2P/r/c/SDEAL", OrderState::StockDeal},
      {"#P2P/r/c/FORDER", OrderState::FuturesOrder},
      {"FDEAL", OrderState::FuturesDeal},
      {"#P2P/r/c/sorder", std::nullopt},
      {"#P2P/r/c/SORDER/", std::nullopt},
      {"DEAL", std::nullopt},
      {"", std::nullopt},
      {"#P2P/r/c/order", std::nullopt},
  };
  for (const auto &[topic, want] : cases) EXPECT_EQ(order_state_of_topic(topic), want) << topic;
  EXPECT_EQ(order_state_name(OrderState::FuturesDeal), "FuturesDeal");
}

// Every field kind of the four records: texts, floats from floats and
// integers, integers, booleans, enumerations, the nested account.
TEST(OrderEventCodec, each_kind_reads_every_field) {
  // The expected text is written in Python's style, with True for a boolean and a fraction on
  // every float, so 13.0 and the integer 3 stay distinguishable.
  EXPECT_EQ(text_of(OrderState::StockOrder, pack(stock_order_map())),
            "{'operation': {'op_type': 'UpdatePrice', 'op_code': '00', 'op_msg': 'ok'}, "
            "'order': {'id': 'i1', 'seqno': 's1', 'ordno': 'o1', 'account': {'account_type': 'S', "
            "'person_id': 'P1', 'broker_id': '9A95', 'account_id': '0001234', 'signed': True, "
            "'username': 'U'}, 'action': 'Sell', 'price': 12.5, 'quantity': 3, 'order_type': 'IOC', "
            "'price_type': 'MKT', 'order_cond': 'ShortSelling', 'order_lot': 'IntradayOdd', "
            "'custom_field': 'cf'}, 'status': {'id': 'i1', 'exchange_ts': 1700000000.5, "
            "'modified_price': 13.0, 'cancel_quantity': 1, 'order_quantity': 2, 'web_id': 'W'}, "
            "'contract': {'exchange': 'OTC', 'code': '6488', 'security_type': 'STK', "
            "'symbol': 'SYM', 'name': 'N', 'currency': 'TWD'}}");
  // The integer 17000 has to come out as 17000.0, and the four status fields the sample lacks
  // appear as 0.0, 0, 0 and the empty text.
  EXPECT_EQ(text_of(OrderState::FuturesOrder, pack(futures_order_map())),
            "{'operation': {'op_type': 'New', 'op_code': '00', 'op_msg': ''}, 'order': {'id': 'f1', "
            "'seqno': 's2', 'ordno': 'o2', 'account': {'account_type': 'S', 'person_id': 'P1', "
            "'broker_id': '9A95', 'account_id': '0001234', 'signed': True, 'username': 'U'}, "
            "'action': 'Buy', 'price': 17000.0, 'quantity': 1, 'order_type': 'FOK', "
            "'price_type': 'MKP', 'market_type': 'Night', 'oc_type': 'DayTrade', "
            "'subaccount': 'sub', 'combo': True}, 'status': {'id': 'f1', 'exchange_ts': 90.0, "
            "'modified_price': 0.0, 'cancel_quantity': 0, 'order_quantity': 0, 'web_id': ''}, "
            "'contract': {'security_type': 'OPT', 'code': 'TXO', 'exchange': 'TAIFEX', "
            "'delivery_month': '202601', 'full_code': 'TXO17000A6', 'delivery_date': '2026/01/21', "
            "'strike_price': 17000.0, 'option_right': 'OptionPut'}}");
  EXPECT_EQ(text_of(OrderState::StockDeal, pack(stock_deal_map())),
            "{'trade_id': 't1', 'seqno': 's1', 'ordno': 'o1', 'exchange_seq': 'e1', "
            "'action': 'Buy', 'code': '2330', 'order_cond': 'Netting', 'order_lot': 'Odd', "
            "'price': 600.0, 'quantity': 2, 'ts': 1700000001.25, 'broker_id': '9A95', "
            "'account_id': '0001234', 'web_id': 'W', 'custom_field': 'cf'}");
  EXPECT_EQ(text_of(OrderState::FuturesDeal, pack(futures_deal_map())),
            "{'trade_id': 't2', 'seqno': 's2', 'ordno': 'o2', 'exchange_seq': 'e2', "
            "'action': 'Sell', 'code': 'TXF', 'price': 17001.5, 'quantity': 4, 'subaccount': '', "
            "'security_type': 'FUT', 'delivery_month': '202601', 'ts': 1700000002.0, "
            "'broker_id': 'F002000', 'account_id': '1234567', 'full_code': 'TXFA6', "
            "'strike_price': 0.5, 'option_right': 'OptionCall', 'market_type': 'Night', "
            "'combo': True}");
}

// Arrays by position, integer keys in any order, unknown keys with any
// value, every enumeration form and trailing bytes all read as the map.
TEST(OrderEventCodec, every_form_of_an_event_reads_alike) {
  const json so = stock_order_map();
  // Integer keys need the byte builders: JSON object keys are texts.
  std::string by_index = ct::M(4);
  // Listed in record order, because a name's index here is also the integer key of that field:
  // operation is 0 and contract is 3.
  const char *names[] = {"operation", "order", "status", "contract"};
  // Counting down writes contract first and operation last, so a decoder that went by position
  // instead of by key would fail.
  for (int k = 3; k >= 0; --k) {
    Bytes v = pack(so[names[k]]);
    by_index += ct::U(k) + std::string(v.begin(), v.end());
  }
  json extra = so;
  // The unknown value nests an array, a map and a nil, so skipping it means walking a whole tree
  // and not just one marker.
  extra["extra"] = {{"nested", json::array({1, json::object({{"deep", nullptr}})})}};
  // The known keys are 0 to 3, so 4 is the first unknown one. It comes first in the map, and the
  // four real fields must still be read correctly after it is skipped; the header's 5 counts it.
  std::string with_key_4 = ct::M(5) + ct::U(4) + ct::S("skipped");
  for (const char *n : names) {
    Bytes v = pack(so[n]);
    with_key_4 += ct::S(n) + std::string(v.begin(), v.end());
  }
  json enum_forms = so;
  enum_forms["operation"]["op_type"] = 3;                                 // index of UpdatePrice
  // The entry's value is nil here. The malformed cases put true in its place and expect a marker
  // error.
  enum_forms["order"]["action"] = json::object({{"Sell", nullptr}});      // one-entry map
  enum_forms["contract"]["exchange"] = 1;                                 // OTC
  Bytes trailing = pack(so);
  // 0xc1 is the one marker MessagePack reserves, so a decoder that read on past the event would
  // fail on it.
  trailing.push_back(0xc1);
  Bytes bin_enum = pack(so);
  {
    // "Sell" as bin instead of str: same bytes after the marker.
    std::string s(bin_enum.begin(), bin_enum.end());
    // The search pattern includes the text's marker, so it finds the encoded value as a whole.
    // Without a match, replace would throw, hence the assertion first.
    auto at = s.find(ct::S("Sell"));
    ASSERT_NE(at, std::string::npos);
    // The bin header is a byte longer than the short text's marker. No other byte has to change,
    // because a map header counts entries and not bytes.
    s.replace(at, ct::S("Sell").size(), ct::BIN("Sell"));
    bin_enum = raw(s);
  }

  // The preceding test pins this text literally; here it only serves as the reference the other
  // forms must equal.
  const std::string want = text_of(OrderState::StockOrder, pack(so));
  const std::pair<const char *, Bytes> forms[] = {
      {"arrays", pack(as_arrays(so))},  {"integer keys, reversed", raw(by_index)},
      {"unknown key", pack(extra)},     {"unknown integer key 4", raw(with_key_4)},
      {"enum forms", pack(enum_forms)}, {"bytes after the value", trailing},
      {"bin enum text", bin_enum},
  };
  for (const auto &[name, payload] : forms) {
    EXPECT_EQ(text_of(OrderState::StockOrder, payload), want) << name;
  }
  // The array form also holds a shortened record: the status is just ["f1", 90], and its remaining
  // four fields come from defaults.
  EXPECT_EQ(text_of(OrderState::FuturesOrder, pack(as_arrays(futures_order_map()))),
            text_of(OrderState::FuturesOrder, pack(futures_order_map())));
  EXPECT_EQ(text_of(OrderState::StockDeal, pack(as_arrays(stock_deal_map()))),
            text_of(OrderState::StockDeal, pack(stock_deal_map())));
  EXPECT_EQ(text_of(OrderState::FuturesDeal, pack(as_arrays(futures_deal_map()))),
            text_of(OrderState::FuturesDeal, pack(futures_deal_map())));
}

// Absent defaulted fields, in a map or past the end of an array, take the
// index-0 variant, zero, false or the empty text.
TEST(OrderEventCodec, absent_fields_take_their_defaults) {
  json so = stock_order_map();
  so["order"].erase("custom_field");
  // Only the two required status fields remain. The modified price, both quantities and web_id
  // must be filled in by the decoder.
  so["status"] = {{"id", "i1"}, {"exchange_ts", 1.5}};
  // security_type is the enumeration left out here, and it prints as IND, its index-0 variant.
  so["contract"] = {{"exchange", "TSE"}, {"code", "2330"}};
  EXPECT_EQ(text_of(OrderState::StockOrder, pack(so)),
            "{'operation': {'op_type': 'UpdatePrice', 'op_code': '00', 'op_msg': 'ok'}, "
            "'order': {'id': 'i1', 'seqno': 's1', 'ordno': 'o1', 'account': {'account_type': 'S', "
            "'person_id': 'P1', 'broker_id': '9A95', 'account_id': '0001234', 'signed': True, "
            "'username': 'U'}, 'action': 'Sell', 'price': 12.5, 'quantity': 3, 'order_type': 'IOC', "
            "'price_type': 'MKT', 'order_cond': 'ShortSelling', 'order_lot': 'IntradayOdd', "
            "'custom_field': ''}, 'status': {'id': 'i1', 'exchange_ts': 1.5, "
            "'modified_price': 0.0, 'cancel_quantity': 0, 'order_quantity': 0, 'web_id': ''}, "
            "'contract': {'exchange': 'TSE', 'code': '2330', 'security_type': 'IND', "
            "'symbol': '', 'name': '', 'currency': ''}}");

  json fo = futures_order_map();
  fo["order"].erase("combo");
  // A four-element array inside an event that is otherwise a map: the two forms may be mixed from
  // record to record. The positions from full_code on lie past the array's end.
  fo["contract"] = json::array({"FUT", "TXF", "TAIFEX", "202601"});
  const std::string fo_text = text_of(OrderState::FuturesOrder, pack(fo));
  // Only the parts that changed are searched for; the full futures text is checked elsewhere. The
  // closing brace in the pattern shows that combo, though absent, is still printed as the last
  // field.
  EXPECT_NE(fo_text.find("'subaccount': 'sub', 'combo': False}"), std::string::npos) << fo_text;
  EXPECT_NE(fo_text.find("'contract': {'security_type': 'FUT', 'code': 'TXF', 'exchange': 'TAIFEX', "
                         "'delivery_month': '202601', 'full_code': '', 'delivery_date': '', "
                         "'strike_price': 0.0, 'option_right': 'Future'}"),
            std::string::npos)
      << fo_text;

  // An array can only leave out its tail. Going from 15 elements to 11 drops broker_id,
  // account_id, web_id and custom_field.
  json sd = as_arrays(stock_deal_map());
  while (sd.size() > 11) sd.erase(sd.size() - 1);  // the 11 required elements
  ASSERT_EQ(sd.size(), 11u);
  EXPECT_EQ(text_of(OrderState::StockDeal, pack(sd)),
            "{'trade_id': 't1', 'seqno': 's1', 'ordno': 'o1', 'exchange_seq': 'e1', "
            "'action': 'Buy', 'code': '2330', 'order_cond': 'Netting', 'order_lot': 'Odd', "
            "'price': 600.0, 'quantity': 2, 'ts': 1700000001.25, 'broker_id': '', "
            "'account_id': '', 'web_id': '', 'custom_field': ''}");

  json fd = futures_deal_map();
  // Removing these seven leaves the twelve required fields. The two enumerations among them must
  // come back as Future and Day.
  for (const char *k : {"broker_id", "account_id", "full_code", "strike_price", "option_right",
                        "market_type", "combo"}) {
    fd.erase(k);
  }
  EXPECT_EQ(text_of(OrderState::FuturesDeal, pack(fd)),
            "{'trade_id': 't2', 'seqno': 's2', 'ordno': 'o2', 'exchange_seq': 'e2', "
            "'action': 'Sell', 'code': 'TXF', 'price': 17001.5, 'quantity': 4, 'subaccount': '', "
            "'security_type': 'FUT', 'delivery_month': '202601', 'ts': 1700000002.0, "
            "'broker_id': '', 'account_id': '', 'full_code': '', 'strike_price': 0.0, "
            "'option_right': 'Future', 'market_type': 'Day', 'combo': False}");
}

// One payload that must fail to decode as `state`. The display text is compared in every case, the
// diagnostic form only where one is given.
struct Malformed {
  const char *name;
  OrderState state;
  Bytes payload;
  const char *text;   // the error's display text
  const char *debug;  // its diagnostic form, as the task's line shows it; null: not checked
};

// Works on its own copy, so one sample can serve many cases. The path must hold at least one key.
// A key that does not exist is added as an unknown field rather than reported, so a misspelt path
// changes nothing the decoder reads.
json with(json base, const std::vector<std::string> &path, json value) {
  json *at = &base;
  // Stops one key short, at the object that holds the last key. {"operation", "op_type"} takes one
  // step into operation; a single key takes none and edits the event itself.
  for (std::size_t k = 0; k + 1 < path.size(); ++k) at = &(*at)[path[k]];
  (*at)[path.back()] = std::move(value);
  return base;
}
// The counterpart of with, also on a copy. Erasing a key that is not there does nothing, so the
// sample must contain the last key for the case to mean anything.
json without(json base, const std::vector<std::string> &path) {
  json *at = &base;
  for (std::size_t k = 0; k + 1 < path.size(); ++k) at = &(*at)[path[k]];
  at->erase(path.back());
  return base;
}

TEST(OrderEventCodec, malformed_events_fail_with_the_innermost_error) {
  const json so = stock_order_map();
  json short_arr = as_arrays(so);
  // Drops the contract, the last of the four elements. It has no default, so the short array is an
  // error here, unlike an array that lacks only defaulted fields.
  short_arr.erase(3);
  json long_arr = as_arrays(so);
  long_arr.push_back(0);
  json sd_long = as_arrays(stock_deal_map());
  // A sixteenth element after a complete record. Too many elements give a different error from too
  // few: the length mismatch names only the expected count.
  sd_long.push_back("x");
  // This map also lacks the deal's other required fields, but the repeated key has to be reported
  // before any missing one.
  std::string dup = ct::M(2) + ct::S("price") + ct::U(1) + ct::S("price") + ct::U(1);
  std::string deep;
  // 1023 one-element arrays around a 0, inside the event's own map, make 1024 nested containers.
  // The key is unknown, so the case shows that the depth limit also holds for a value that is
  // merely skipped.
  for (int k = 0; k < 1023; ++k) deep += ct::A(1);
  deep += ct::U(0);
  std::string deep_event = ct::M(1) + ct::S("ignored") + deep;
  // An index written in a signed form is no variant index.
  Bytes packed = pack(with(so, {"operation", "op_type"}, 0));
  std::string signed_index(packed.begin(), packed.end());
  // The key is part of the pattern because a zero byte alone could match elsewhere in the payload.
  // If the pattern were missing, the replace below would throw and fail the test.
  const std::string unsigned_zero = ct::S("op_type") + ct::U(0);
  signed_index.replace(signed_index.find(unsigned_zero), unsigned_zero.size(),
                       ct::S("op_type") + ct::I8(0));

  // Several cases sit just past a limit: 2147483648 is one more than the largest i32, index 5
  // follows the variants 0 to 4, and index 3 follows 0 to 2. Others mark differences between
  // fields: nil does not count as absent even where a default exists, and an integer exchange is
  // valid in a stock contract, where it is an enumeration, but not in a futures contract, where it
  // is text. Errors inside a nested record carry no outer field name.
  const std::vector<Malformed> cases = {
      {"missing contract", OrderState::StockOrder, pack(without(so, {"contract"})),
       "missing field `contract`", "Syntax(\"missing field `contract`\")"},
      {"deal record as an order event", OrderState::StockOrder, pack(stock_deal_map()),
       "missing field `operation`", nullptr},
      {"array of three", OrderState::StockOrder, pack(short_arr),
       "invalid length 3, expected struct StockOrderEvent with 4 elements", nullptr},
      {"array of five", OrderState::StockOrder, pack(long_arr),
       "array had incorrect length, expected 4", "LengthMismatch(4)"},
      {"nil", OrderState::FuturesOrder, raw(ct::NIL),
       "invalid type: unit value, expected struct FuturesOrderEvent", nullptr},
      {"stock price type MKP", OrderState::StockOrder, pack(with(so, {"order", "price_type"}, "MKP")),
       "unknown variant `MKP`, expected `LMT` or `MKT`", nullptr},
      {"order type in lower case", OrderState::StockOrder,
       pack(with(so, {"order", "order_type"}, "rod")),
       "unknown variant `rod`, expected one of `ROD`, `IOC`, `FOK`", nullptr},
      {"op type index 5", OrderState::StockOrder, pack(with(so, {"operation", "op_type"}, 5)),
       "invalid value: integer `5`, expected variant index 0 <= i < 5", nullptr},
      {"op type as a map to true", OrderState::StockOrder,
       pack(with(so, {"operation", "op_type"}, json::object({{"Cancel", true}}))),
       "wrong msgpack marker True", nullptr},
      {"quantity past i32", OrderState::StockDeal, pack(with(stock_deal_map(), {"quantity"}, 2147483648u)),
       "invalid value: integer `2147483648`, expected i32", nullptr},
      {"nil in a defaulted text", OrderState::StockDeal, pack(with(stock_deal_map(), {"broker_id"}, nullptr)),
       "invalid type: unit value, expected a string", nullptr},
      {"price as text", OrderState::StockDeal, pack(with(stock_deal_map(), {"price"}, "1")),
       "wrong msgpack marker FixStr(1)", "TypeMismatch(FixStr(1))"},
      {"deal array of sixteen", OrderState::StockDeal, pack(sd_long),
       "array had incorrect length, expected 15", nullptr},
      {"combo as 1", OrderState::FuturesDeal, pack(with(futures_deal_map(), {"combo"}, 1)),
       "invalid type: integer `1`, expected a boolean", nullptr},
      {"option right index 3", OrderState::FuturesDeal,
       pack(with(futures_deal_map(), {"option_right"}, 3)),
       "invalid value: integer `3`, expected variant index 0 <= i < 3", nullptr},
      {"futures exchange as an integer", OrderState::FuturesOrder,
       pack(with(futures_order_map(), {"contract", "exchange"}, 3)),
       "invalid type: integer `3`, expected a string", nullptr},
      {"status without exchange_ts", OrderState::FuturesOrder,
       pack(with(futures_order_map(), {"status"}, json::object({{"id", "f1"}}))),
       "missing field `exchange_ts`", nullptr},
      {"duplicate price", OrderState::StockDeal, raw(dup), "duplicate field `price`", nullptr},
      {"too deep", OrderState::StockOrder, raw(deep_event), "depth limit exceeded",
       "DepthLimitExceeded"},
      {"index in a signed form", OrderState::StockOrder, raw(signed_index),
       "invalid type: integer `0`, expected variant identifier", nullptr},
      {"cut short", OrderState::StockOrder, raw(ct::M(1) + ct::S("operation")),
       "IO error while reading marker: failed to fill whole buffer", nullptr},
  };
  for (const Malformed &c : cases) {
    auto ev = decode_order_event(c.state, c.payload);
    // Reading the error below requires a failed decode, so an unexpected success ends the test
    // here and names its case.
    ASSERT_FALSE(ev) << c.name;
    EXPECT_EQ(ev.error().text, c.text) << c.name;
    if (c.debug) {
      EXPECT_EQ(ev.error().debug(), c.debug) << c.name;
    }
  }
}

}  // namespace
}  // namespace velvona
