// A session's peer side against the local router acting as its peer: the
// peer's subscription and client-control requests and their answers, and
// the source-topic routing those subscriptions switch on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impl/mqClientSessionInt.h"
#include "sessionTest.h"

namespace {

// ---- round robin ----

struct RoundRobinCase {
  uint32_t counter, targets;
  std::vector<uint32_t> order;
};

class RoundRobinTest : public ::testing::TestWithParam<RoundRobinCase> {};

TEST_P(RoundRobinTest, EvenCountersWalkUpOddOnesDown) {
  const RoundRobinCase &c = GetParam();
  std::vector<uint32_t> order(c.targets);
  _mqClient_roundRobinOrder(c.counter, c.targets, order.data());
  EXPECT_EQ(order, c.order);
}

INSTANTIATE_TEST_SUITE_P(Orders, RoundRobinTest,
                         ::testing::Values(RoundRobinCase{5, 4, {1, 0, 3, 2}}, RoundRobinCase{6, 4, {2, 3, 0, 1}},
                                           RoundRobinCase{0, 3, {0, 1, 2}}, RoundRobinCase{1, 3, {1, 0, 2}},
                                           RoundRobinCase{3, 3, {0, 2, 1}}, RoundRobinCase{7, 1, {0}},
                                           RoundRobinCase{0xFFFFFFFFu, 2, {1, 0}}));

// ---- the router as the session's peer ----

class PeerTest : public SessionTest {
 protected:
  // The answers the session gave to the router's peer requests, in order:
  // {protocol, code, text}.
  std::vector<std::tuple<int, int, std::string>> answers() {
    std::vector<std::tuple<int, int, std::string>> v;
    for (auto &e : router_->call("events"))
      if (e.size() >= 5 && e[0] == "peer_answer")
        v.emplace_back(e[2].get<int>(), e[3].get<int>(), e[4].get<std::string>());
    return v;
  }

  bool waitAnswers(size_t n) {
    return router_->waitFor([&] { return answers().size() >= n; });
  }

  // Topics of the data messages the router got from the test's session.
  std::vector<std::string> dataTopics() {
    std::vector<std::string> v;
    for (auto &e : router_->call("events"))
      if (e.size() >= 3 && e[0] == "data" && e[2].is_string()) v.push_back(e[2].get<std::string>());
    return v;
  }

  void publish(const std::string &topic) {
    mqClient_opaqueMsg m = makeMsg(topic, "x");
    EXPECT_EQ(mqClient_session_sendMsg(session_, m), MQCLIENT_OK) << lastErrorText();
    mqClient_msg_free(&m);
  }

  // Publishes each topic, then a marker that always reaches the router, and
  // returns the topics that reached it (the marker excluded). One
  // connection keeps the order, so what is missing before the marker was
  // not sent.
  std::vector<std::string> sentOf(const std::vector<std::string> &topics, const std::string &marker) {
    size_t before = dataTopics().size();
    for (auto &t : topics) publish(t);
    publish(marker);
    EXPECT_TRUE(router_->waitFor([&] {
      auto d = dataTopics();
      return d.size() > before && d.back() == marker;
    }));
    auto d = dataTopics();
    std::vector<std::string> got(d.begin() + (long)before, d.end() - 1);
    return got;
  }

  uint64_t routeDiscards() { return _mqClient_sessionLookup(session_)->stats.routeDiscards.load(); }
};

struct PeerRequestCase {
  const char *name;
  // Router calls made before the one whose answer is checked, then that one.
  std::vector<std::pair<const char *, nlohmann::json>> calls;
  int protocol, code;
  const char *text;
};

class PeerRequestTest : public PeerTest, public ::testing::WithParamInterface<PeerRequestCase> {};

// Each request gets its answer and the session stays up: a peer's bad
// request never fails the connection.
TEST_P(PeerRequestTest, IsAnsweredAndTheSessionStaysUp) {
  const PeerRequestCase &c = GetParam();
  connectUp(baseProps(router_->compressedHost()));
  for (auto &[method, kwargs] : c.calls) router_->call(method, nlohmann::json::array(), kwargs);
  ASSERT_TRUE(waitAnswers(c.calls.size())) << c.name;
  auto last = answers().back();
  EXPECT_EQ(std::get<0>(last), c.protocol);
  EXPECT_EQ(std::get<1>(last), c.code);
  EXPECT_EQ(std::get<2>(last), c.text);
  // A request on the same connection still works afterwards.
  router_->call("peer_client_ctl", {1});
  ASSERT_TRUE(waitAnswers(c.calls.size() + 1));
  EXPECT_EQ(answers().back(), std::make_tuple(12, 200, std::string("OK")));
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_DOWN_ERROR), 0);
}

using J = nlohmann::json;
const PeerRequestCase kPeerRequests[] = {
    {"subscribe", {{"peer_smp", J{{"topic", "a/b"}}}}, 15, 200, "OK"},
    {"subscribe_twice", {{"peer_smp", J{{"topic", "a/b"}}}, {"peer_smp", J{{"topic", "a/b"}}}}, 15, 400,
     "Subscription Already Exists"},
    {"other_flags",
     {{"peer_smp", J{{"topic", "a/*"}}}, {"peer_smp", J{{"topic", "a/*"}, {"rx_all_dto", true}}}},
     15,
     400,
     "Subscription Attributes Conflict With Existing Subscription"},
    {"unsubscribe_unknown", {{"peer_smp", J{{"topic", "a/b"}, {"add", false}}}}, 15, 400, "Subscription Not Found"},
    {"unsubscribe", {{"peer_smp", J{{"topic", "a/>"}}}, {"peer_smp", J{{"topic", "a/>"}, {"add", false}}}}, 15, 200,
     "OK"},
    {"bad_topic", {{"peer_smp", J{{"topic", "a//b"}}}}, 15, 400, "Topic Parse Error"},
    {"unterminated_topic", {{"peer_smp", J{{"topic", "a/b"}, {"terminated", false}}}}, 15, 400,
     "Topic Parse Error"},
    {"short_smp", {{"peer_smp", J{{"topic", "a"}, {"payload_len", 5}}}}, 15, 400, "Parse Error"},
    {"unknown_smp_type", {{"peer_smp", J{{"topic", "a/b"}, {"msg_type", 9}}}}, 15, 400, "Unknown Parameter"},
    {"ctl_update", {{"peer_client_ctl", J{{"msg_type", 1}}}}, 12, 200, "OK"},
    {"ctl_login", {{"peer_client_ctl", J{{"msg_type", 0}}}}, 12, 400, "Message Not Expected"},
    {"ctl_unknown", {{"peer_client_ctl", J{{"msg_type", 7}}}}, 12, 400, "Unknown ClientCtrl MsgType"},
    {"ctl_short", {{"peer_client_ctl", J{{"msg_type", 1}, {"payload_len", 3}}}}, 12, 400, "Parse Error"},
};

INSTANTIATE_TEST_SUITE_P(Requests, PeerRequestTest, ::testing::ValuesIn(kPeerRequests),
                         [](const auto &info) { return std::string(info.param.name); });

// Until a peer subscribes, messages go to the router; then only topics the
// peer subscribed to are sent (the rest are counted and dropped), '!'
// excludes a topic, and a new connection goes back to plain sending.
TEST_F(PeerTest, PeerSubscriptionsRouteWhatTheSessionSends) {
  connectUp(baseProps(router_->compressedHost(), {"SESSION_RECONNECT_RETRIES", "3", "SESSION_RECONNECT_RETRY_WAIT_MS", "50"}));
  EXPECT_EQ(sentOf({"q/1"}, "m/0"), std::vector<std::string>({"q/1"}));

  router_->call("peer_smp", {"r/>"});
  router_->call("peer_smp", {"m/>"});
  router_->call("peer_smp", {"!r/secret"});
  ASSERT_TRUE(waitAnswers(3));
  for (auto &a : answers()) EXPECT_EQ(a, std::make_tuple(15, 200, std::string("OK")));
  EXPECT_EQ(sentOf({"q/2", "r/x", "r/secret", "r/y/z"}, "m/1"), std::vector<std::string>({"r/x", "r/y/z"}));
  EXPECT_EQ(routeDiscards(), 2u);

  router_->call("peer_smp", {"r/>"}, {{"add", false}});
  ASSERT_TRUE(waitAnswers(4));
  EXPECT_EQ(sentOf({"r/x"}, "m/2"), std::vector<std::string>());
  EXPECT_EQ(routeDiscards(), 3u);

  // The peer's subscriptions end with its connection.
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  EXPECT_EQ(sentOf({"q/3", "r/x"}, "z/0"), std::vector<std::string>({"q/3", "r/x"}));
  EXPECT_EQ(routeDiscards(), 3u);
}

}  // namespace
