// The pieces of the library client that need no router: session
// properties, the host entries a failed connect names, request payloads, the dispatch routing and the legacy map
// conversion, the refusal of a NUL in a session property.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "coreTestUtil.h"
#include "impl/mqClientSocket.h"
#include "streamPayload.h"
#include "velvona/core/apiRecords.h"
#include "velvona/core/dispatch.h"
#include "velvona/core/runtime.h"
#include "velvona/core/session.h"

namespace velvona {
namespace {

std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(ApiSessionProperties, eighteen_pairs_in_order_from_the_site_and_fixed_values) {
  SiteConfig site{"tcp://h:1", "vpn1", "user1", "pw1"};
  auto props = session_properties(site, "PYAPI/x");
  auto list = props.to_property_list();
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"SESSION_HOST", "tcp://h:1"},
      {"SESSION_VPN_NAME", "vpn1"},
      {"SESSION_USERNAME", "user1"},
      {"SESSION_PASSWORD", "pw1"},
      {"SESSION_COMPRESSION_LEVEL", "5"},
      {"SESSION_CLIENT_NAME", "PYAPI/x"},
      {"SESSION_CONNECT_TIMEOUT_MS", "3000"},
      {"SESSION_TCP_NODELAY", "1"},
      {"SESSION_RCV_TIMESTAMP", "0"},
      {"SESSION_SEND_TIMESTAMP", "0"},
      {"SESSION_SEND_SENDER_ID", "0"},
      {"SESSION_SEND_SEQUENCE_NUMBER", "0"},
      {"SESSION_CONNECT_RETRIES", "1"},
      {"SESSION_RECONNECT_RETRIES", "0"},
      {"SESSION_RECONNECT_RETRY_WAIT_MS", "3000"},
      {"SESSION_REAPPLY_SUBSCRIPTIONS", "1"},
      {"SESSION_KEEP_ALIVE_INTERVAL_MS", "3000"},
      {"SESSION_KEEP_ALIVE_LIMIT", "3"},
  };
  EXPECT_EQ(list, expected);
  auto array = bind::session_property_array(props);
  ASSERT_EQ(array.size(), 37u);
  EXPECT_EQ(array.back(), nullptr);
}

// What a failed connect tells of the site's host list: each entry's
// scheme, host and port, never a path or a proxy with its credentials.
TEST(ApiSessionHosts, each_entry_named_by_scheme_host_and_port) {
  const std::tuple<std::string_view, bool, std::string_view> cases[] = {
      {"tcp://127.0.0.1:1", true, "tcp://127.0.0.1:1"},
      {"127.0.0.1:1,TCPS://Router.Example:2", true, "tcp://127.0.0.1:1, tcps://Router.Example:2"},
      {"//h1,tcp:h2,tcp://h3", true, "tcp://h1:55003, tcp://h2:55003, tcp://h3:55003"},
      {"h1", false, "tcp://h1:55555"},
      {"tcps://h1", true, "tcps://h1:55443"},
      {"ws://h1/path,wss://h2,http://h3:8080/x,https://h4", false,
       "ws://h1:80, wss://h2:443, http://h3:8080, https://h4:443"},
      {"[::1]:7,[fe80::1%eth0]", true, "tcp://[::1]:7, tcp://[fe80::1%eth0]:55003"},
      {"tcp://h1:7%socks5://user:secret@proxy:1080", true, "tcp://h1:7"},
      {"h1%httpc://proxy:3128,h2", true, "tcp://h1:55003, tcp://h2:55003"},
      {"shm://h1:9", true, "shm://h1:9"},
  };
  for (const auto &[hosts, compressed, shown] : cases) {
    EXPECT_EQ(describe_host_entries(hosts, compressed), shown) << hosts;
  }
  EXPECT_TRUE(names_web_host("tcp://h1:1,ws://h2"));
  EXPECT_FALSE(names_web_host("tcp://h1:1,tcps://ws:2"));
}

// The default ports named are the ones the messaging client connects to.
TEST(ApiSessionHosts, default_ports_are_the_messaging_clients) {
  for (std::string entry : {"h1", "tcp://h1", "tcps://h1", "shm://h1", "ws://h1", "wss://h1",
                            "http://h1", "https://h1"}) {
    for (int compression : {0, 5}) {
      _mqClient_hostAddr_t rec;
      rec.entryText_p = entry.c_str();
      _mqClient_hostEntryProps_t props = {false, compression, 0};
      int32_t port = 0;
      ASSERT_EQ(_mqClient_parseHostEntry(&props, &rec, &port), 0) << entry;
      const std::string shown = describe_host_entries(entry, compression != 0);
      EXPECT_TRUE(shown.ends_with(":" + std::to_string(port))) << entry << " " << compression << ": " << shown;
    }
  }
}

TEST(ApiSessionCreate, a_nul_in_any_value_is_refused_before_a_session_exists) {
  Runtime rt(1);
  auto made = bind::MqClient::create_context();
  ASSERT_TRUE(made);
  bind::MqClient &mq = made.value();
  struct Case {
    SiteConfig site;
    std::optional<std::string> name;
    const char *property;
  };
  const Case cases[] = {
      {{std::string("tcp://h\0:1", 10), "v", "u", "p"}, "N", "SESSION_HOST"},
      {{"tcp://127.0.0.1:1", "v", "u", std::string("p\0w", 3)}, "N", "SESSION_PASSWORD"},
      {{"tcp://127.0.0.1:1", "v", "u", "p"}, std::string("N\0ame", 5), "SESSION_CLIENT_NAME"},
  };
  for (const Case &c : cases) {
    auto err = rt.block_on(create_messaging_session(mq, c.site, "KEY", c.name));
    ASSERT_TRUE(err);
    // Each entry named as the site gives it, a NUL in its host too.
    EXPECT_EQ(err->display(), "Velvona connect error to " + c.site.host +
                                  ": ParamOutOfRange: session property " + c.property +
                                  " holds a NUL character");
    EXPECT_EQ(mq.session(), nullptr);
    EXPECT_FALSE(mq.connected());
  }
}

TEST(ApiRequestPayload, token_first_and_nil_for_a_field_less_request_without_token) {
  auto made = bind::MqClient::create_context();
  ASSERT_TRUE(made);
  bind::MqClient &mq = made.value();
  EXPECT_EQ(token_only_payload(mq), bytes_of({0xc0}));
  SubscribeTradeIn rec{Account{}, false, "1.0.0"};
  EXPECT_EQ(static_cast<std::uint8_t>(request_payload(mq, rec)[0]), 0x83);

  mq.set_session_token("T1");
  EXPECT_EQ(token_only_payload(mq), bytes_of({0x81, 0xa5, 't', 'o', 'k', 'e', 'n', 0xa2, 'T', '1'}));
  std::string p = request_payload(mq, rec);
  EXPECT_EQ(p.substr(0, 10), bytes_of({0x84, 0xa5, 't', 'o', 'k', 'e', 'n', 0xa2, 'T', '1'}));
  EXPECT_NE(p.find(bytes_of({0xaf}) + "subscribe_trade" + bytes_of({0xc2})), std::string::npos);
}

TEST(ApiRequestExchange, a_request_without_a_session_fails_to_send) {
  Runtime rt(1);
  auto made = bind::MqClient::create_context();
  ASSERT_TRUE(made);
  bind::MqClient &mq = made.value();
  auto r = rt.block_on(session_request<UsageOut>(mq, "api/v1/auth/usage", token_only_payload(mq),
                                                 "()", 50));
  ASSERT_TRUE(std::holds_alternative<SessionError>(r));
  EXPECT_EQ(std::get<SessionError>(r).kind(), SessionError::Kind::MqClient);
  EXPECT_EQ(mq.pending_count(), 0u);
  EXPECT_EQ(mq.core().request_counter.load(), 1u);  // "c0" was used up
}

TEST(ApiDispatchRouting, topic_prefix_selects_the_kind) {
  const std::pair<std::string_view, std::optional<StreamKind>> cases[] = {
      {"TIC/v1/STK/x/OTC/2330", StreamKind::TickStk},
      {"TIC/v1/STK", StreamKind::TickStk},
      {"TIC/v1/FOP/x/TXF", StreamKind::TickFop},
      {"QUO/v1/STK/x", StreamKind::BidAskStk},
      {"QUO/v1/FOP/x", StreamKind::BidAskFop},
      {"QUO/v2/STK/x", StreamKind::QuoteStk},
      {"QUO/v2/FOP/x", StreamKind::QuoteFop},
      {"tic/v1/stk/x", std::nullopt},
      {"QUO/v3/STK/x", std::nullopt},
      {"TIC/v1/ST", std::nullopt},
      {"TIC/v1/ODD/x/TSE/1", std::nullopt},
  };
  for (const auto &[topic, kind] : cases) EXPECT_EQ(stream_kind_of(topic), kind) << topic;
}

TEST(ApiDispatchRouting, exchange_is_the_fifth_topic_piece) {
  const std::pair<std::string_view, Exchange> cases[] = {
      {"TIC/v1/STK/x/OTC/2330", Exchange::OTC}, {"TIC/v1/STK/x/XYZ/2330", Exchange::TSE},
      {"TIC/v1/STK", Exchange::TSE},            {"QUO/v1/STK/x/OES", Exchange::OES},
      {"QUO/v1/STK/x/TIM/", Exchange::TIM},     {"QUO/v2/STK/x//1", Exchange::TSE},
  };
  for (const auto &[topic, ex] : cases) EXPECT_EQ(exchange_of_topic(topic), ex) << topic;
}

TEST(ApiDispatchLegacy, fields_become_a_sorted_json_object) {
  using bind::MqField;
  std::vector<MqField> fields = {
      {"b", std::int32_t{1}},
      {"a", std::string("x")},
      {"b", std::int64_t{2}},
      {"u", std::uint64_t{1} << 63},
      {"max", ~std::uint64_t{0}},
      {"nan", std::numeric_limits<float>::quiet_NaN()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"d", 1.5},
      {"bytes", bind::MqBytes{1, 2}},
      {"none", bind::MqBytes{}},
      {"null", bind::MqNull{}},
      {"t", true},
  };
  EXPECT_EQ(legacy_fields_json(fields).dump(),
            R"({"a":"x","b":2,"bytes":[1,2],"d":1.5,"inf":null,"max":18446744073709551615,)"
            R"("nan":null,"none":[],"null":null,"t":true,"u":9223372036854775808})");
  EXPECT_EQ(legacy_fields_json({}).dump(), "{}");
}

bind::MqMsg stream_msg(std::string_view topic, std::optional<std::string_view> ct,
                       std::vector<std::uint8_t> payload) {
  auto msg = bind::MqMsg::create().value();
  msg.set_destination({bind::DestType::Topic, std::string(topic)});
  if (ct) msg.set_user_prop("ct", *ct);
  if (!payload.empty()) (void)msg.set_binary_attachment(payload);
  return msg;
}

TEST(ApiDispatchOne, stream_messages_reach_their_channel_and_others_are_dropped) {
  log::Capture cap;
  StreamChannels ch = StreamChannels::make();
  const auto bidask = testing::stream_payload(stream::kinds::kBidAskFopV1);
  EXPECT_EQ(dispatch_one(stream_msg("QUO/v1/FOP/x/TXF", "msgpack", bidask), ch),
            DispatchOutcome::Sent);
  auto got = ch.bidask_fop_rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->exchange(), Exchange::TAIFEX);
  EXPECT_EQ(std::vector<std::uint8_t>(got->payload().begin(), got->payload().end()), bidask);

  EXPECT_EQ(dispatch_one(stream_msg("QUO/v3/STK/x", "msgpack", {0x01}), ch),
            DispatchOutcome::Dropped);
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(dispatch_one(stream_msg("L/x", "json", {0x01}), ch), DispatchOutcome::Dropped);
  EXPECT_EQ(dispatch_one(stream_msg("L/y", std::nullopt, {0x01}), ch), DispatchOutcome::Dropped);
  EXPECT_EQ(testing::events(cap),
            (std::vector<std::string>{"WARN velvona::api: Legacy topic L/x has no SDT map attachment",
                                      "WARN velvona::api: Legacy topic L/y has no SDT map attachment"}));
}

TEST(ApiDispatchOne, a_channel_without_receivers_ends_the_task) {
  log::Capture cap;
  StreamChannels ch = StreamChannels::make();
  ch.bidask_stk_rx.reset();
  EXPECT_EQ(dispatch_one(stream_msg("QUO/v1/STK/x/TSE/1", "msgpack",
                                    testing::stream_payload(stream::kinds::kBidAskStkV1)),
                         ch),
            DispatchOutcome::End);
  EXPECT_EQ(testing::events(cap),
            (std::vector<std::string>{
                "ERROR velvona::api: Failed to send bidask: send to a half closed channel"}));
}

}  // namespace
}  // namespace velvona
