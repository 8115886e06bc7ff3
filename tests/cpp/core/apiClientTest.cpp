// The library client against the local router and broker stand-in:
// construction, login (fresh, cached, refused cache), usage, trade
// subscription, the log lines of stream subscriptions, request failures,
// dispatch and logout.

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apiClientSuite.h"
#include "routerFixture.h"
#include "coreTestUtil.h"
#include "streamPayload.h"
#include "velvona/core/apiClient.h"
#include "velvona/core/orders.h"
#include "velvona/base58.h"
#include "velvona/core/runtime.h"
#include "velvona/core/session.h"
#include "velvona/stream/subscription.h"

namespace velvona {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

class ApiClientTest : public ApiClientSuite {};

TEST_F(ApiClientTest, fresh_client_has_no_session_and_version_1_0_0) {
  auto client = make_client(true);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->version(), "1.0.0");
  EXPECT_TRUE(client->simulation());
  EXPECT_FALSE(client->logged_in());
  EXPECT_FALSE(client->mq().connected());
  EXPECT_FALSE(client->mq().session_token());
  EXPECT_TRUE(client->accounts().empty());
  EXPECT_FALSE(client->stock_account());
  EXPECT_FALSE(client->futopt_account());
  EXPECT_EQ(client->stream_channels().tick_stk_rx.len(), 0u);
  EXPECT_EQ(client->site_config().host, router_->info()["router_host"].get<std::string>());
}

TEST_F(ApiClientTest, fresh_login_signs_the_record_and_stores_the_token) {
  // Started before the client is made and at Debug level, so that the search for secrets further
  // down covers construction and the whole login.
  log::Capture cap(log::Capture::Options{.max_level = log::Level::Debug});
  auto client = make_client();
  ASSERT_TRUE(client);
  auto r = rt_.block_on(client->login(router_->apiKey(), router_->secretKey(), true, 30000));
  ASSERT_TRUE(r) << r.error().display();

  auto expected = router_->info()["accounts"];
  ASSERT_EQ(r.value().size(), expected.size());
  EXPECT_EQ(r.value()[0].account_id, expected[0]["account_id"].get<std::string>());
  ASSERT_TRUE(client->stock_account());
  EXPECT_TRUE(client->ip_address().has_value());
  EXPECT_TRUE(client->mq().connected());
  EXPECT_TRUE(std::filesystem::exists(token_file(1)));

  auto logins = requests("api/v1/auth/token_login");
  ASSERT_EQ(logins.size(), 1u);
  const auto &payload = logins[0]["payload"];
  EXPECT_FALSE(payload.contains("token"));  // no cached token: only msg and sign
  auto msg = base58_decode(payload["msg"].get<std::string>());
  auto sig = base58_decode(payload["sign"].get<std::string>());
  ASSERT_EQ(sig.size(), crypto_sign_BYTES);
  // The secret key is the base58 text of the 32-byte Ed25519 seed. Deriving the public key from it
  // here lets the test check the signature over the bytes of msg exactly as they were sent,
  // without knowing how the record is laid out.
  auto seed = base58_decode(router_->secretKey());
  ASSERT_EQ(seed.size(), crypto_sign_SEEDBYTES);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk), 0);
  // One flipped bit in the middle of the record must break the signature; this shows that the
  // check above does not pass for just any bytes.
  msg[msg.size() / 2] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk), 0);

  // The session now carries the broker's client name.
  auto sessions = router_->call("sessions");
  // The router lists its own view of the sessions. One that is logged in must bear the name the
  // client holds, so both sides agree on it after the login.
  bool named = false;
  for (auto &s : sessions) {
    if (s["logged_in"].get<bool>() &&
        s["client_name"].get<std::string>() == client->session()->client_name) named = true;
  }
  EXPECT_TRUE(named) << sessions.dump();
  EXPECT_EQ(client->session()->client_name.rfind(router_->apiKey().substr(0, 10) + "/", 0), 0u);

  // No secret reaches a log line.
  std::string text = cap.text();
  EXPECT_EQ(text.find(router_->secretKey()), std::string::npos);
  EXPECT_EQ(text.find(client->session()->token), std::string::npos);
  std::vector<std::string> raw_lines;
  for (auto &l : testing::events(cap)) {
    if (l.find("response raw data") != std::string::npos) raw_lines.push_back(l);
  }
  ASSERT_EQ(raw_lines.size(), 1u);  // the login reply: its count, not its bytes
  // A dumped reply would show its bytes as a list in square brackets, as in the test of the order
  // reply near the end, so a bracket here would mean that the token's bytes are in the log.
  EXPECT_EQ(raw_lines[0].find('['), std::string::npos) << raw_lines[0];
  EXPECT_TRUE(testing::events_at(cap, "WARN").empty()) << cap.text();
  auto infos = testing::events_at(cap, "INFO");
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "INFO velvona::api::api_v1::auth::token_login: No cached token available, "
                      "performing new login"),
            infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "INFO velvona::api::api_v1::auth::token_login: Stored new token in slot 1"),
            infos.end());
  EXPECT_EQ(router_->call("anomalies").size(), 0u);
}

TEST_F(ApiClientTest, second_login_reuses_the_cached_token_after_usage_confirms_it) {
  auto first = logged_in_client();
  ASSERT_TRUE(first);
  std::string token = first->session()->token;
  // Dropping the client frees slot 1 but leaves its token file in place, which is what the second
  // client is to find.
  drop(first);

  log::Capture cap;
  auto second = make_client();
  ASSERT_TRUE(second);
  auto r = rt_.block_on(second->login(router_->apiKey(), router_->secretKey(), false, 1));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(second->session()->token, token);
  // Still the one login of the first client: the second asked only for the usage, with the token
  // as the whole payload, and took the good answer as proof that the token holds.
  EXPECT_EQ(requests("api/v1/auth/token_login").size(), 1u);
  auto usage = requests("api/v1/auth/usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["payload"], (nlohmann::json{{"token", token}}));
  std::vector<std::string> flow;
  for (auto &l : testing::events(cap)) {
    if (l.find("auth::") != std::string::npos) flow.push_back(l);
  }
  EXPECT_EQ(flow,
            (std::vector<std::string>{
                "INFO velvona::api::api_v1::auth::token_login: Found cached token from slot 1, "
                "verifying...",
                "INFO velvona::api::api_v1::auth::token_login: Cached token is valid, using it"}));
  EXPECT_EQ(second->ip_address(), std::optional<std::string>("127.0.0.1"));
}

TEST_F(ApiClientTest, refused_cached_token_is_removed_and_a_token_login_follows) {
  auto first = logged_in_client();
  ASSERT_TRUE(first);
  std::string stale = first->session()->token;
  drop(first);
  // Scripted before the second login, whose check of the cached token will be the next usage
  // request and so meet this 401.
  router_->call("script_reply",
                {{"topic", "api/v1/auth/usage"}, {"status", 401}, {"detail", "Invalid token"}});

  log::Capture cap;
  auto second = make_client();
  ASSERT_TRUE(second);
  auto r = rt_.block_on(second->login(router_->apiKey(), router_->secretKey()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(second->session()->token, stale);

  auto lines = testing::events(cap);
  std::vector<std::string> flow;
  for (auto &l : lines) {
    if (l.find("auth::") != std::string::npos) flow.push_back(l);
  }
  ASSERT_GE(flow.size(), 5u) << cap.text();
  EXPECT_EQ(flow[0],
            "INFO velvona::api::api_v1::auth::token_login: Found cached token from slot 1, "
            "verifying...");
  // The reply's topic stands in the middle of this line and changes with the session, so the text
  // before it and after it is checked apart.
  EXPECT_EQ(flow[1].rfind("WARN velvona::api::api_v1::auth::usage: Token validation error: "
                          "Request ",
                          0),
            0u)
      << flow[1];
  EXPECT_NE(flow[1].find(" error code: 401, detail: Invalid token"), std::string::npos);
  EXPECT_EQ(flow[2], "WARN velvona::api::api_v1::auth::token_login: Cached token is invalid, removing it");
  EXPECT_EQ(flow[3], "INFO velvona::api::api_v1::auth::token_login: No cached token available, "
                     "performing new login");

  // The token login carried the refused token ahead of msg and sign.
  auto logins = requests("api/v1/auth/token_login");
  // Login 0 belongs to the first client and login 1 to the second. A refused token goes along in
  // the new request, unlike a first login, whose payload has no token field.
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1]["payload"]["token"], stale);
  EXPECT_TRUE(std::filesystem::exists(token_file(1)));  // the new token, in the freed slot
}

TEST_F(ApiClientTest, empty_ip_address_is_kept_after_a_token_login_and_absent_from_the_cache) {
  // An account whose login reply carries an empty address. The test tells an empty text from no
  // value: after the token login the client holds the empty text, after the cached one it holds
  // nothing.
  auto acct = router_->call("add_account", {{"api_key", "EMPTYIPKEY01"}, {"ip_address", ""}});
  std::string key = acct["api_key"], secret = acct["secret_key"];
  auto first = make_client();
  ASSERT_TRUE(first);
  ASSERT_TRUE(rt_.block_on(first->login(key, secret)));
  EXPECT_EQ(first->ip_address(), std::optional<std::string>(""));
  drop(first);
  auto second = make_client();
  ASSERT_TRUE(second);
  ASSERT_TRUE(rt_.block_on(second->login(key, secret)));
  // The count stays at 1, so the second login did go through the cache and the missing address
  // comes from there.
  EXPECT_EQ(requests("api/v1/auth/token_login").size(), 1u);
  EXPECT_EQ(second->ip_address(), std::nullopt);
}

TEST_F(ApiClientTest, usage_and_trade_subscription) {
  auto client = logged_in_client();
  ASSERT_TRUE(client);
  auto u = rt_.block_on(client->usage());
  ASSERT_TRUE(u) << u.error().display();
  EXPECT_EQ(u.value().connections, 1);
  // The limit is 500 times 1024 times 1024 = 524,288,000 bytes. The remainder equals it, as
  // nothing has been used yet.
  EXPECT_EQ(u.value().limit_bytes, 524288000);
  EXPECT_EQ(u.value().remaining_bytes, 524288000);

  Account acct = *client->stock_account();
  auto sub = rt_.block_on(client->subscribe_trade(acct, 5000));
  ASSERT_TRUE(sub) << sub.error().display();
  EXPECT_EQ(sub.value().account.account_id, acct.account_id);
  EXPECT_TRUE(sub.value().subscribe_trade);
  // The last argument is the time-out in milliseconds. With 0 the call still has to bring back a
  // reply, so 0 does not mean giving up at once.
  auto unsub = rt_.block_on(client->unsubscribe_trade(acct, 0));
  ASSERT_TRUE(unsub) << unsub.error().display();
  EXPECT_FALSE(unsub.value().subscribe_trade);

  auto subs = requests("api/v1/auth/subscribe_trade");
  ASSERT_EQ(subs.size(), 2u);
  std::vector<std::string> keys;
  for (auto &[k, v] : subs[0]["payload"].items()) keys.push_back(k);
  // json objects sort their keys; the wire order is checked on the raw bytes.
  auto raw = subs[0]["raw"].get<std::vector<std::uint8_t>>();
  std::string wire(raw.begin(), raw.end());
  // find gives the first position of a key, so rising positions mean that the keys were written in
  // this order. A missing key would give npos, the largest value, so the last one, version, is
  // also checked by its value below.
  auto pos = [&](const char *k) { return wire.find(k); };
  EXPECT_EQ(raw[0], 0x84);
  EXPECT_LT(pos("token"), pos("account"));
  EXPECT_LT(pos("account"), pos("subscribe_trade"));
  EXPECT_LT(pos("subscribe_trade"), pos("version"));
  EXPECT_EQ(subs[0]["payload"]["version"], "1.0.0");
  EXPECT_EQ(subs[1]["payload"]["subscribe_trade"], false);
}

// Every subscription change logs its topic and the messaging client's
// return code, refused or not; a subscription also logs the wrapper's
// address before the call.
TEST_F(ApiClientTest, stream_subscription_changes_log_their_topic_and_return_code) {
  auto client = logged_in_client();
  ASSERT_TRUE(client);
  const BaseContract stock{SecurityType::STK, Exchange::TSE, "2330", std::nullopt};
  // The pattern names the quote topic of 2330 only, so the tick subscription, which uses a topic
  // beginning with TIC, passes and the one for BidAsk is refused.
  router_->call("reject_subscription", {{"pattern", "QUO/v1/STK/*/TSE/2330"}});
  log::Capture cap(log::Capture::Options{.max_level = log::Level::Debug});
  auto tick = rt_.block_on(stream::subscribe_topic(*client, stock, QuoteType::Tick, false));
  EXPECT_TRUE(tick) << tick.error().display();
  auto bidask = rt_.block_on(stream::subscribe_topic(*client, stock, QuoteType::BidAsk, false));
  ASSERT_FALSE(bidask);
  EXPECT_EQ(bidask.error().display(),
            "subscribe error: security_type STK exchange: TSE code: 2330 target_code:  BidAsk");
  auto untick = rt_.block_on(stream::unsubscribe_topic(*client, stock, QuoteType::Tick, false));
  EXPECT_TRUE(untick) << untick.error().display();

  // Both kinds of line go into one list in the order they were logged, which shows that each
  // address line comes before its subscribe line. The address itself is replaced by a fixed text
  // after its 0x form has been checked.
  std::vector<std::string> lines;
  for (std::string &e : testing::events(cap)) {
    if (e.find("velvona::api::api_v1::stream: ") != std::string::npos) lines.push_back(e);
    // The address differs from run to run: only its form is checked.
    if (e.find("subscribe const user_p: ") != std::string::npos) {
      EXPECT_EQ(e.rfind("DEBUG mqbind::mqclient: subscribe const user_p: 0x", 0), 0u) << e;
      lines.push_back("DEBUG mqbind::mqclient: subscribe const user_p: <address>");
    }
  }
  const std::vector<std::string> expected = {
      "DEBUG mqbind::mqclient: subscribe const user_p: <address>",
      "DEBUG velvona::api::api_v1::stream: subscribe: TIC/v1/STK/*/TSE/2330 Ok",
      "DEBUG mqbind::mqclient: subscribe const user_p: <address>",
      "DEBUG velvona::api::api_v1::stream: subscribe: QUO/v1/STK/*/TSE/2330 Fail",
      "DEBUG velvona::api::api_v1::stream: unsubscribe: TIC/v1/STK/*/TSE/2330 Ok",
  };
  EXPECT_EQ(lines, expected) << cap.text();
}

TEST_F(ApiClientTest, request_failures_give_the_exchange_errors) {
  auto client = logged_in_client();
  ASSERT_TRUE(client);
  Account acct = *client->stock_account();
  const char *topic = "api/v1/auth/subscribe_trade";

  struct Case {
    nlohmann::json script;
    std::uint32_t code;
    std::string detail;
  };
  const Case cases[] = {
      {{{"status", 503}, {"detail", "System maintenance"}}, 503, "System maintenance"},
      {{{"status", 500}}, 500, "no detail"},
  };
  for (const Case &c : cases) {
    // The table is const, so the topic is added to a copy. A script without a detail is expected
    // to come back with the text "no detail".
    nlohmann::json script = c.script;
    script["topic"] = topic;
    router_->call("script_reply", script);
    auto r = rt_.block_on(client->subscribe_trade(acct, 5000));
    ASSERT_FALSE(r) << c.script.dump();
    // The errors are nested: the client's Session error wraps the session's RequestResp, which
    // carries code, detail and topic. get_if gives null for another kind, so each step is asserted
    // before it is followed.
    const auto *s = r.error().get_if<ClientError::Session>();
    ASSERT_TRUE(s);
    const auto *resp = s->source.get_if<SessionError::RequestResp>();
    ASSERT_TRUE(resp) << r.error().debug();
    EXPECT_EQ(resp->code, c.code);
    EXPECT_EQ(resp->detail, c.detail);
    // The reply's destination: the session's own inbox, not the request topic.
    EXPECT_TRUE(resp->topic.starts_with("#P2P/localrouter/")) << resp->topic;
    EXPECT_EQ(s->source.display(), "Request " + resp->topic + " error code: " +
                                       std::to_string(c.code) + ", detail: " + c.detail);
  }

  // A reply later than the time-out is a time-out; the late reply is dropped
  // and the next request gets its own answer.
  router_->call("script_reply", {{"topic", topic}, {"delay", 0.5}});
  // Read before the request, because the time-out text names the request by this number: a counter
  // at 7 gives "Corr: c7".
  auto corr_before = client->mq().core().request_counter.load();
  auto late = rt_.block_on(client->subscribe_trade(acct, 50));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(),
            fmt::format("Velvona error Timeout Topic: {}, Corr: c{}, Timeout: 50ms", topic,
                        corr_before));
  // The timed-out request must have taken its entry out of the pending ones; otherwise it would
  // stay there and the late reply would find it.
  EXPECT_EQ(client->mq().pending_count(), 0u);
  // 700 ms is past the 500 ms delay, so the late reply has arrived before the next request goes
  // out. That one is an unsubscription, whose false flag cannot be mistaken for the late reply to
  // a subscription.
  std::this_thread::sleep_for(700ms);
  auto next = rt_.block_on(client->unsubscribe_trade(acct, 5000));
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_FALSE(next.value().subscribe_trade);

  // An empty attachment and an undecodable one.
  router_->call("script_reply", {{"topic", topic}, {"raw", {{"bytes", nlohmann::json::array()}}}});
  auto empty = rt_.block_on(client->subscribe_trade(acct, 5000));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().get_if<ClientError::Session>()->source.kind(),
            SessionError::Kind::RequestRespMsg);
  router_->call("script_reply", {{"topic", topic}, {"raw", {{"bytes", {0xc1}}}}});
  log::Capture cap;
  auto bad = rt_.block_on(client->subscribe_trade(acct, 5000));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().get_if<ClientError::Session>()->source.kind(), SessionError::Kind::Decode);
  auto errors = testing::events_at(cap, "ERROR");
  ASSERT_EQ(errors.size(), 1u) << cap.text();
  EXPECT_EQ(errors[0].rfind("ERROR velvona::api::session: ResponseHeader decode failed: ", 0), 0u)
      << errors[0];
}

TEST_F(ApiClientTest, concurrent_requests_get_their_own_ids_and_replies) {
  auto client = logged_in_client();
  ASSERT_TRUE(client);
  Account acct = *client->stock_account();
  // The first reply is held back, so the second overtakes it.
  router_->call("script_reply", {{"topic", "api/v1/auth/usage"}, {"delay", 0.3}});
  // Declared before the thread that writes to it: locals are destroyed in reverse order and a
  // jthread joins in its destructor, so the result outlives its writer.
  ApiResult<UsageOut> first;
  std::jthread t([&] { first = rt_.block_on(client->usage()); });
  // Waiting until the router has the usage request fixes the order: the second request is sent
  // while the first reply is being held for 0.3 s.
  router_->call("wait_for_request", {{"topic", "api/v1/auth/usage"}, {"count", 1}});
  auto second = rt_.block_on(client->unsubscribe_trade(acct, 5000));
  t.join();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  // A usage figure in the first result shows that the reply was matched by its id and not by the
  // order of arrival.
  EXPECT_EQ(first.value().limit_bytes, 524288000);
  auto usage = requests("api/v1/auth/usage");
  auto sub = requests("api/v1/auth/subscribe_trade");
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_NE(usage.back()["correlation_id"], sub[0]["correlation_id"]);
}

TEST_F(ApiClientTest, dispatch_routes_by_content_type_and_topic) {
  auto client = logged_in_client();
  ASSERT_TRUE(client);
  // The lower-case topic is subscribed as well, so its message does reach the client and it is the
  // dispatch that drops it.
  for (const char *t : {"TIC/v1/STK/x/OTC/2330", "QUO/v2/FOP/x/TXF", "tic/v1/stk/x/OTC/1", "L/quote"}) {
    ASSERT_EQ(client->mq().subscribe(t), bind::MqReturnCode::Ok) << t;
  }
  const auto tick_payload = testing::stream_payload(stream::kinds::kTickStkV1);
  const auto quote_payload = testing::stream_payload(stream::kinds::kQuoteFopV1);
  // Published before the real tick: if it were routed to the tick channel, it would come out first
  // and the payload comparison below would fail.
  router_->call("publish", {{"topic", "tic/v1/stk/x/OTC/1"}, {"payload", 1}});  // dropped
  router_->call("publish", {{"topic", "TIC/v1/STK/x/OTC/2330"},
                            {"payload", {{"bytes", tick_payload}}}});
  router_->call("publish", {{"topic", "QUO/v2/FOP/x/TXF"}, {"payload", {{"bytes", quote_payload}}}});
  router_->call("publish_sdt",
                {{"topic", "L/quote"}, {"fields", {{"b", 1}, {"a", "x"}, {"n", {{"k", 1}}}}}});
  router_->call("publish", {{"topic", "L/quote"}, {"payload", 1}, {"ct", "json"}});  // no map: warned

  const auto &ch = client->stream_channels();
  auto tick = ch.tick_stk_rx.recv_for(5s);
  ASSERT_TRUE(tick);
  // The topic names OTC in its fifth part, and the tick carries it. The quote topic
  // QUO/v2/FOP/x/TXF names no exchange, and the quote is given TAIFEX.
  EXPECT_EQ(tick->exchange(), Exchange::OTC);
  EXPECT_EQ(std::vector<std::uint8_t>(tick->payload().begin(), tick->payload().end()),
            tick_payload);
  auto quote = ch.quote_fop_rx.recv_for(5s);
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->exchange(), Exchange::TAIFEX);
  auto legacy = ch.legacy_rx.recv_for(5s);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->topic, "L/quote");
  // The nested map n is left out, and the keys come out sorted whatever order they were sent in.
  EXPECT_EQ(legacy->data.dump(), R"({"a":"x","b":1})");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ch.tick_stk_rx.len(), 0u);  // the lower-case topic went nowhere
  EXPECT_EQ(ch.legacy_rx.len(), 0u);
}

TEST_F(ApiClientTest, logout_tells_the_broker_removes_the_token_file_and_disconnects) {
  auto client = logged_in_client();
  ASSERT_TRUE(client);
  // Copied before the logout, since the client no longer has a session token afterwards.
  std::string token = client->session()->token;
  ASSERT_TRUE(std::filesystem::exists(token_file(1)));
  auto r = rt_.block_on(client->logout());
  ASSERT_TRUE(r) << r.error().display();
  auto logouts = requests("api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0]["payload"], (nlohmann::json{{"token", token}}));
  EXPECT_FALSE(std::filesystem::exists(token_file(1)));
  EXPECT_FALSE(client->mq().connected());
  EXPECT_FALSE(client->logged_in());
  EXPECT_FALSE(client->mq().session_token());
  // The next login cannot reuse anything.
  drop(client);
  auto again = logged_in_client();
  ASSERT_TRUE(again);
  EXPECT_EQ(requests("api/v1/auth/token_login").size(), 2u);
}

TEST_F(ApiClientTest, failed_logout_keeps_the_token_file) {
  auto client = logged_in_client();
  ASSERT_TRUE(client);
  // The refusal is the broker's, but the client still ends its session and its connection. The
  // token file stays, so a later login can find the token.
  router_->call("script_reply", {{"topic", "api/v1/auth/logout"}, {"status", 401}, {"detail", "Invalid token"}});
  auto r = rt_.block_on(client->logout());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<ClientError::Session>()->source.get_if<SessionError::RequestResp>()->code,
            401u);
  EXPECT_FALSE(client->logged_in());
  EXPECT_FALSE(client->mq().connected());
  drop(client);
  EXPECT_TRUE(std::filesystem::exists(token_file(1)));
}


// Failures of the login: each ends with the given display text, leaves the
// client without a session and sends what the case says.
TEST_F(ApiClientTest, login_failures_leave_no_session) {
  // Takes the client by value, and the callers hand over a temporary, so the client is gone before
  // the next case starts. Its ASSERTs leave only this lambda.
  auto expect_failed_login = [&](std::shared_ptr<ApiClient> client, const std::string &secret,
                                 const std::string &display) {
    ASSERT_TRUE(client);
    auto r = rt_.block_on(client->login(router_->apiKey(), secret));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), display);
    EXPECT_FALSE(client->logged_in());
    EXPECT_FALSE(client->mq().connected());
    EXPECT_FALSE(client->mq().session_token());
  };

  {
    SCOPED_TRACE("secret key that is not base58");
    expect_failed_login(make_client(), "0OIl-not-base58",
                        "token_login error secret key is not the base58 text of a 32-byte seed");
    EXPECT_EQ(requests("api/v1/auth/token_login").size(), 0u);
  }
  {
    // The broker accepts this login, but the token has no expiry to be read, so it cannot be
    // stored. A token that cannot be stored fails the login as a whole, and no file is left.
    SCOPED_TRACE("token without exp");
    router_->call("script_reply", {{"topic", "api/v1/auth/token_login"},
                                   {"status", 200},
                                   {"response",
                                    {{"token", "not-a-jwt"},
                                     {"accounts", nlohmann::json::array()},
                                     {"detail", ""},
                                     {"ip_address", ""},
                                     {"client_name", "X"},
                                     {"contract_download", false},
                                     {"web_token", ""}}}});
    expect_failed_login(make_client(), router_->secretKey(),
                        "Velvona error Request token_pool error code: 500, detail: Failed to store "
                        "token: Invalid token format");
    EXPECT_FALSE(std::filesystem::exists(token_file(1)));
  }
  {
    SCOPED_TRACE("every slot held by someone else");
    // Opened with the same keys as the client's, so these locks lie on the very slots the login
    // will try.
    auto pool = open_token_pool(router_->apiKey(), router_->secretKey());
    ASSERT_TRUE(pool);
    std::vector<TokenSlot> held;
    for (std::uint32_t n = 1; n <= kTokenSlots; ++n) {
      auto slot = lock_token_slot(*pool.value(), n);
      ASSERT_TRUE(slot);
      // The slot is moved into `held` to keep its lock; left in the loop it would be destroyed at
      // the end of the round.
      held.push_back(std::move(slot).value());
    }
    expect_failed_login(make_client(), router_->secretKey(),
                        "Velvona error Request token_pool error code: 500, detail: Failed to store "
                        "token: No available token slot");
  }
  {
    SCOPED_TRACE("no home directory");
    // The client is made after the three variables are unset, so construction itself needs no home
    // directory; the lack shows only when the login opens the token pool.
    ScopedEnv a("VN_HOME_PATH", std::nullopt), b("HOME", std::nullopt),
        c("USERPROFILE", std::nullopt);
    expect_failed_login(make_client(), router_->secretKey(),
                        "Velvona error Request token_pool error code: 500, detail: Failed to "
                        "create token pool: IO error: Cannot find home directory");
  }
}

TEST_F(ApiClientTest, site_configuration_that_never_opens_fails_construction) {
  router_->call("set_site_mode", {{"mode", "body"}, {"body", "not sealed"}});
  // The configuration has two sources here, the router's answer and this fallback. Neither text
  // can be opened, so neither source can save the construction, which reports an error named
  // site_config.
  ScopedEnv fallback("VN_SITE_FALLBACK_PROD", "also-not-sealed");
  auto made = rt_.block_on(ApiClient::create(std::nullopt, std::nullopt));
  ASSERT_FALSE(made);
  ASSERT_TRUE(made.error().get_if<ClientError::Response>());
  EXPECT_EQ(made.error().get_if<ClientError::Response>()->api, "site_config");
}

// The fail-count loop of a library request: the router drops the
// connection at the n-th frame from the request on (both directions
// counted, from 0), for n = 0, 1, 2, ... until the request completes
// without reaching the fault. Each run ends in one result, an error or the
// usage. (The messaging layer's login and request loops are in the
// session tests.)
TEST_F(ApiClientTest, usage_ends_cleanly_whatever_frame_fails) {
  bool completed = false;
  // n is the frame to break. The limit of 20 keeps the loop finite should no run get through; the
  // EXPECT after it then fails.
  for (int n = 0; n < 20 && !completed; ++n) {
    SCOPED_TRACE("failed frame " + std::to_string(n));
    auto client = logged_in_client();
    ASSERT_TRUE(client);
    // Only a rise above the value taken here counts as a fault of this round. The fault picks its
    // connection by the name the login gave the client, so the login must come first.
    int fired = router_->call("faults_fired").get<int>();
    router_->call("fail_frame", {n, client->session()->client_name});
    auto r = rt_.block_on(client->usage());
    bool reached = router_->call("faults_fired").get<int>() > fired;
    // Three outcomes are possible: success without reaching the fault ends the loop, success
    // although the fault fired goes on to the next frame, and an error is right only if the fault
    // fired.
    if (r) {
      completed = !reached;
    } else {
      EXPECT_TRUE(reached);
      EXPECT_FALSE(r.error().display().empty());
    }
    drop(client);
    router_->call("reset");
  }
  EXPECT_TRUE(completed);
}

// The reason is the messaging client's, in the error; the library adds no
// WARN line of its own.
TEST_F(ApiClientTest, unreachable_router_is_a_connect_error) {
  // Port 1 of the loopback address is a place where no router listens. The configuration has to be
  // served before make_client, which reads it.
  auto config = router_->call("site_config", {{"host", "tcp://127.0.0.1:1"}});
  router_->call("serve_site_config", {{"config", config}});
  auto client = make_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->site_config().host, "tcp://127.0.0.1:1");
  log::Capture cap;
  auto r = rt_.block_on(client->login(router_->apiKey(), router_->secretKey()));
  ASSERT_FALSE(r);
  const std::string shown = r.error().display();
  const std::string hosts = "Velvona connect error to tcp://127.0.0.1:1: ";
  const std::string head = hosts + "CommunicationError: TCP connection failure for fd ";
  const std::string tail = ", error = Connection refused (111)";
  EXPECT_EQ(shown.rfind(head, 0), 0u) << shown;
  EXPECT_TRUE(shown.ends_with(tail)) << shown;
  for (const auto &w : testing::events_at(cap, "WARN")) {
    EXPECT_EQ(w.find("Messaging session connect failed"), std::string::npos) << w;
  }
  EXPECT_FALSE(client->mq().connected());
  EXPECT_EQ(client->mq().session(), nullptr);
}


// A client outlives the runtime it was made on: its tasks (the dispatch
// task, the heartbeat) end with the runtime, and the later drop must not
// wake anything on the runtime's executor.
TEST_F(ApiClientTest, client_dropped_after_its_runtime_stopped) {
  // Declared outside the block, so it still holds the client when `own` is destroyed at the
  // closing brace.
  std::shared_ptr<ApiClient> client;
  {
    Runtime own(2);
    auto made = own.block_on(ApiClient::create(std::nullopt, std::nullopt));
    ASSERT_TRUE(made) << made.error().display();
    client = made.value();
    auto r = own.block_on(client->login(router_->apiKey(), router_->secretKey()));
    ASSERT_TRUE(r) << r.error().display();
  }
  // The login state is kept in the client and outlasts the runtime. The drop must then free slot 1
  // with that runtime gone, or it reports a failure after five seconds.
  EXPECT_TRUE(client->logged_in());
  drop(client);
}

// The runtime goes while a request waits for a reply the router holds
// back; the waiting operation ends (its reply channel is cancelled) and
// takes the last reference to the client with it, on the runtime.
TEST_F(ApiClientTest, runtime_dropped_while_a_request_waits_for_its_reply) {
  // Scripted once and meant to hold back the reply in each of the three rounds; one second is long
  // enough for the runtime to go first.
  router_->call("script_reply", {{"topic", "api/v1/auth/usage"}, {"delay", 1.0}, {"repeat", 0}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto ended = std::make_shared<std::optional<std::string>>();
    {
      Runtime own(2);
      auto made = own.block_on(ApiClient::create(std::nullopt, std::nullopt));
      ASSERT_TRUE(made) << made.error().display();
      std::shared_ptr<ApiClient> client = made.value();
      auto r = own.block_on(client->login(router_->apiKey(), router_->secretKey()));
      ASSERT_TRUE(r) << r.error().display();
      // Counted before the spawn: a rise tells that the request has reached the router, so the
      // runtime is destroyed while the reply is being awaited and not before the request was sent.
      auto before = requests("api/v1/auth/usage").size();
      // The lambda captures nothing. Its parameters are kept in the coroutine's own frame, whereas
      // captures would vanish with the temporary lambda at the end of this statement. The client
      // is moved in, which leaves the test without a reference.
      own.spawn([](std::shared_ptr<ApiClient> c,
                   std::shared_ptr<std::optional<std::string>> out) -> asio::awaitable<void> {
        auto u = co_await c->usage();
        *out = u ? "ok" : u.error().display();
      }(std::move(client), ended));
      while (requests("api/v1/auth/usage").size() == before) std::this_thread::sleep_for(5ms);
    }
    // A value here shows that the waiting operation was resumed and ran to its end before the
    // runtime's destructor returned, and was not just thrown away.
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ(**ended,
              "Velvona error Session error MqClient send request api/v1/auth/usage, code: Fail, "
              "Error ErrorInfo { sub_code: SubCode(InternalError), error_str: \"Request receiver "
              "closed\" }");
  }
}

TEST_F(ApiClientTest, login_refuses_empty_and_oversized_texts_before_connecting) {
  const std::string key = router_->apiKey(), secret = router_->secretKey();
  const std::string huge(10 * 1024 * 1024, 'k');
  const struct {
    std::string key, secret, display;
  } rows[] = {
      {"", secret, "Invalid argument key: must not be empty"},
      {key, "", "Invalid argument secret_key: must not be empty"},
      {huge, secret, "Invalid argument key: longer than 1024 bytes"},
      {key, huge, "Invalid argument secret_key: longer than 1024 bytes"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.display);
    auto client = make_client();
    ASSERT_TRUE(client);
    auto r = rt_.block_on(client->login(row.key, row.secret));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), row.display);
    // The same error as the Python layer gives it: a VelvonaValueError whose text has the
    // operation's name in front.
    auto py = to_python_error(r.error(), "login");
    EXPECT_EQ(py.kind, ExceptionKind::VelvonaValueError);
    EXPECT_EQ(py.message, "login: " + row.display);
    EXPECT_FALSE(client->mq().connected());
  }
  EXPECT_EQ(requests("api/v1/auth/token_login").size(), 0u);
  // Not even the pool's directory exists, so the arguments are checked before the token pool is
  // opened.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "token_pool"));
}

}  // namespace
}  // namespace velvona

namespace velvona {
namespace {

// An order through the library endpoints on the paper topics (no
// certificate needed), and the trade cache a new login starts without.
TEST_F(ApiClientTest, paper_order_is_placed_updated_cancelled_and_forgotten_by_the_next_login) {
  auto client = make_client(true);
  ASSERT_TRUE(client);
  ASSERT_TRUE(rt_.block_on(client->login(router_->apiKey(), router_->secretKey())));
  BaseContract contract{SecurityType::STK, Exchange::TSE, "2330", std::nullopt};
  StockOrder order;
  order.price = 580;
  order.quantity = 1;
  auto placed = rt_.block_on(place_stock_order_request(*client, contract, order, 5000));
  ASSERT_TRUE(placed) << placed.error().display();
  const std::string id = placed.value().order.id;
  EXPECT_EQ(placed.value().order.ca, "");
  ASSERT_TRUE(placed.value().order.account);
  EXPECT_EQ(placed.value().order.account->account_type, codec::AccountType::Stock);

  auto updated = rt_.block_on(update_order_request(*client, id, 585.0, 2, 5000));
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated.value().order.price, 585.0);
  EXPECT_EQ(updated.value().order.quantity, 2);
  ASSERT_TRUE(rt_.block_on(cancel_order_request(*client, id, 5000)));
  auto status = rt_.block_on(update_trade_status_request(*client, id, 5000));
  ASSERT_TRUE(status) << status.error().display();
  ASSERT_EQ(status.value().size(), 1u);
  EXPECT_EQ(status.value()[0].status.status, codec::Status::Cancelled);
  // Placing, updating, cancelling and asking for the status all refer to one trade, so the cache
  // holds one entry.
  auto cached = snapshot_trades(*client);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_TRUE(cached[0].order.account) << "the status reply has none; the cached one stays";
  EXPECT_EQ(requests("api/v1/paper/update_price").size(), 1u);

  auto combo = rt_.block_on(place_comboorder_request(*client, ComboContract{}, FuturesOrder{}, 5000));
  ASSERT_FALSE(combo);
  EXPECT_EQ(combo.error().display(),
            "place_comboorder error Combo orders are not available in paper/simulation mode");

  // The same client logs in again, so the empty cache shows that the trades were cleared and not
  // merely that a new object started without them. Cancelling by the old id then fails on the
  // lookup.
  ASSERT_TRUE(rt_.block_on(client->logout()));
  ASSERT_TRUE(rt_.block_on(client->login(router_->apiKey(), router_->secretKey())));
  EXPECT_TRUE(snapshot_trades(*client).empty());
  auto gone = rt_.block_on(cancel_order_request(*client, id, 5000));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "cancel_order error Trade " + id + " not found in cache");
}

// The exchange logs what it sends and what comes back: the request by its
// topic and record, the reply by its length and at most its first 500 bytes.
TEST_F(ApiClientTest, an_order_reply_is_logged_by_its_length_and_its_first_500_bytes) {
  auto client = make_client(true);
  ASSERT_TRUE(client);
  ASSERT_TRUE(rt_.block_on(client->login(router_->apiKey(), router_->secretKey())));
  // 600 bytes that open with the reserved marker, so that no reader takes them.
  nlohmann::json raw = nlohmann::json::array();
  std::string shown = "[";
  for (int i = 0; i < 600; ++i) {
    // Byte 0 is the marker 0xc1, shown as 193; the others count up and wrap at 256, so byte 255 is
    // 255, byte 256 is 0 and byte 499, the last one shown, is 243.
    const int b = i == 0 ? 0xc1 : i % 256;
    raw.push_back(b);
    // The expected text is built along with the bytes but stops after 500 of them, with no sign
    // that 100 more follow; the length in the log line tells that.
    if (i < 500) shown += (i ? ", " : "") + std::to_string(b);
  }
  shown += "]";
  router_->call("script_reply", {{"topic", "api/v1/paper/place_order"}, {"raw", {{"bytes", raw}}}});
  StockOrder order;
  order.price = 580;
  order.quantity = 1;
  // Started after the login, so the session lines caught are those of the order alone: one request
  // and one reply.
  log::Capture cap(log::Capture::Options{.max_level = log::Level::Debug});
  auto placed = rt_.block_on(place_stock_order_request(
      *client, BaseContract{SecurityType::STK, Exchange::TSE, "2330", std::nullopt}, order, 5000));
  ASSERT_FALSE(placed);
  std::vector<std::string> exchange;
  for (auto &e : testing::events(cap)) {
    if (e.rfind("DEBUG velvona::api::session: ", 0) == 0) exchange.push_back(e);
  }
  ASSERT_EQ(exchange.size(), 2u) << cap.text();
  EXPECT_EQ(exchange[0].rfind("DEBUG velvona::api::session: request: api/v1/paper/place_order, "
                              "PlaceOrderIn { contract: BaseContract { security_type: STK, exchange: "
                              "TSE, code: \"2330\", target_code: None }, order: StockOrder { ",
                              0),
            0u)
      << exchange[0];
  EXPECT_EQ(exchange[1], "DEBUG velvona::api::session: response raw data (600 bytes): " + shown);
  EXPECT_TRUE(snapshot_trades(*client).empty());
}

}  // namespace
}  // namespace velvona
