// Guaranteed publishing end to end against the local router: the
// assured-delivery handshake (granted, refused, retried on its timer,
// resumed after a reconnection), acknowledgement windows, rejections, the
// acknowledgement timer and retransmission in both control-version forms,
// an unknown flow name under each reconnect-fail action, publishing from
// inside an acknowledgement event, and a few thousand messages through
// reconnections, each acknowledged or rejected exactly once.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "impl/mqClientSessionInt.h"
#include "impl/mqClientPubFlow.h"
#include "sessionTest.h"

namespace {

using json = nlohmann::json;

// What happened to each message, by its correlation value (index + 1).
struct Outcomes {
  std::map<uintptr_t, std::vector<int>> byMsg;  // events 6 or 3
  std::map<uintptr_t, uint32_t> codes;
  std::map<uintptr_t, std::string> texts;
};

class PubFlowTest : public SessionTest {
 public:  // the fault table's scripts call gd()
  void grant(int highestVersion = 4) { router_->call("gd_publish", {"grant", true, {2, highestVersion}}); }

  json gd(const std::string &sw, json args = json::array(), json kwargs = json::object()) {
    json all = json::array({sw});
    for (auto &a : args) all.push_back(a);
    return router_->call("gd_publish", all, kwargs);
  }

  std::vector<std::string> props(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> p = {"SESSION_RECONNECT_RETRIES", "-1", "SESSION_RECONNECT_RETRY_WAIT_MS", "20",
                                  "SESSION_AD_HANDSHAKE_TIMEOUT_MS", "100", "SESSION_PUB_ACK_TIMER", "100"};
    p.insert(p.end(), extra.begin(), extra.end());
    return baseProps(router_->compressedHost(), p);
  }

  // One assured message on topic carrying correlation value n.
  mqClient_returnCode_t sendAssured(const std::string &topic, uintptr_t n) {
    mqClient_opaqueMsg m = makeMsg(topic, "assured " + std::to_string(n));
    EXPECT_EQ(mqClient_msg_setDeliveryMode(m, MQCLIENT_DELIVERY_MODE_PERSISTENT), MQCLIENT_OK);
    EXPECT_EQ(mqClient_msg_setCorrelationTagPtr(m, reinterpret_cast<void *>(n)), MQCLIENT_OK);
    mqClient_returnCode_t rc = mqClient_session_sendMsg(session_, m);
    mqClient_msg_free(&m);
    return rc;
  }

  Outcomes outcomes() {
    Outcomes o;
    std::lock_guard<std::mutex> lock(rec_.mu);
    for (size_t i = 0; i < rec_.events.size(); ++i) {
      auto &e = rec_.events[i];
      if (e.sessionEvent != MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT &&
          e.sessionEvent != MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR)
        continue;
      auto n = reinterpret_cast<uintptr_t>(e.correlation_p);
      o.byMsg[n].push_back(e.sessionEvent);
      o.codes[n] = e.responseCode;
      o.texts[n] = rec_.infos[i];
    }
    return o;
  }

  int outcomeCount() {
    return rec_.count(MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT) + rec_.count(MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR);
  }

  bool waitOutcomes(int n, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(rec_.mu);
    return rec_.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      int k = 0;
      for (auto &e : rec_.events)
        k += e.sessionEvent == MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT ||
             e.sessionEvent == MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR;
      return k >= n;
    });
  }

  // Router events of one kind ("gd_handshake", "gd_data", "gd_ack").
  std::vector<json> routerEvents(const std::string &kind) {
    std::vector<json> out;
    for (auto &e : router_->call("events"))
      if (e.is_array() && !e.empty() && e[0] == kind) out.push_back(e);
    return out;
  }

  // The first of each event comes in this order.
  void expectFirstInOrder(std::initializer_list<int> events) {
    auto codes = rec_.eventCodes();
    long prev = -1;
    for (int e : events) {
      long at = std::find(codes.begin(), codes.end(), e) - codes.begin();
      EXPECT_LT(at, (long)codes.size()) << "no event " << e;
      EXPECT_GT(at, prev) << "event " << e << " out of order";
      prev = at;
    }
  }

  // A session with the reconnect-fail action whose n messages are written
  // but unacknowledged when the router, on the next resume, no longer
  // knows the flow.
  void unackedThenUnknownFlow(const char *action, uintptr_t n) {
    grant();
    connectUp(props({"SESSION_PUB_ACK_TIMER", "60000", "SESSION_GD_RECONNECT_FAIL_ACTION", action}));
    router_->call("stall", {clientName_});
    for (uintptr_t i = 1; i <= n; ++i) ASSERT_EQ(sendAssured("gd/unknown", i), MQCLIENT_OK);
    gd("answer_unknown_flow", {1});
  }

  _mqClient_pubFlow_t *flow() {
    _mqClient_session_t *s = _mqClient_sessionLookup(session_);
    return s != nullptr ? s->pubFlow_p : nullptr;
  }

  // Reads the flow under its mutex, as the context thread may be writing it.
  template <class Read>
  auto locked(Read read) {
    _mqClient_pubFlow_t *f = flow();
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    auto value = read(f);
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return value;
  }
  bool windowEmpty() { return locked(_mqClient_pubFlow_isWindowEmpty); }

  // Each of 1..n had exactly one outcome; returns the rejected ones.
  std::vector<uintptr_t> expectEachOnce(uintptr_t n) {
    Outcomes o = outcomes();
    std::vector<uintptr_t> rejected;
    for (uintptr_t i = 1; i <= n; ++i) {
      auto it = o.byMsg.find(i);
      if (it == o.byMsg.end()) {
        ADD_FAILURE() << "message " << i << " got no outcome";
        continue;
      }
      EXPECT_EQ(it->second.size(), 1u) << "message " << i << " got " << it->second.size() << " outcomes";
      if (it->second[0] == MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR) rejected.push_back(i);
    }
    EXPECT_EQ(o.byMsg.size(), (size_t)n) << "outcomes for messages never sent";
    return rejected;
  }
};

// ---- the handshake ----

TEST_F(PubFlowTest, WithoutTheCapabilityNoHandshakeIsSentAndAssuredSendsAreRefused) {
  connectUp(props());
  EXPECT_TRUE(routerEvents("gd_handshake").empty());
  EXPECT_EQ(sendAssured("gd/plain", 1), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION);
  // Direct messaging goes on.
  mqClient_opaqueMsg m = makeMsg("gd/plain", "direct");
  EXPECT_EQ(mqClient_session_sendMsg(session_, m), MQCLIENT_OK);
  mqClient_msg_free(&m);
}

TEST_F(PubFlowTest, WindowSizeZeroDisablesAssuredPublishingWhateverTheRouterOffers) {
  grant();
  connectUp(props({"SESSION_PUB_WINDOW_SIZE", "0"}));
  EXPECT_TRUE(routerEvents("gd_handshake").empty());
  EXPECT_EQ(sendAssured("gd/zero", 1), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION);
}

TEST_F(PubFlowTest, FirstConnectionOpensANewFlowAndTheSessionComesUpInDataTransfer) {
  grant();
  connectUp(props({"SESSION_PUB_WINDOW_SIZE", "20"}));
  auto hs = routerEvents("gd_handshake");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0][2], "");  // a new flow has no name
  EXPECT_EQ(hs[0][3], 4);   // the control version decided at login
  EXPECT_EQ(hs[0][4], 20);
  ASSERT_NE(flow(), nullptr);
  EXPECT_EQ(flow()->state, _MQCLIENT_PUBFLOW_DATA_XFER);
  EXPECT_STREQ(flow()->flowName, "localrouter/pubflow/1");
  EXPECT_EQ(flow()->publisherId, 1001);
  ASSERT_EQ(sendAssured("gd/first", 1), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes(1));
  EXPECT_EQ(outcomes().byMsg[1], std::vector<int>{MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT});
}

struct HandshakeFault {
  const char *name;
  std::function<void(PubFlowTest *)> script;
  mqClient_subCode_t subCode;
  const char *errorPrefix;
};

class HandshakeFailure : public PubFlowTest, public ::testing::WithParamInterface<HandshakeFault> {};

TEST_P(HandshakeFailure, FailsTheConnection) {
  grant();
  GetParam().script(this);
  ASSERT_EQ(create(props({"SESSION_RECONNECT_RETRIES", "0", "SESSION_CONNECT_RETRIES", "0"})), MQCLIENT_OK);
  EXPECT_EQ(mqClient_session_connect(session_), MQCLIENT_NOT_READY);
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR), GetParam().subCode);
  std::string info = rec_.infoOf(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR);
  EXPECT_EQ(info.rfind(GetParam().errorPrefix, 0), 0u) << info;
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_UP_NOTICE), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, HandshakeFailure,
    ::testing::Values(
        HandshakeFault{"Refused", [](PubFlowTest *t) { t->gd("refuse_handshakes", {503, "Service Unavailable"}); },
                       MQCLIENT_SUBCODE_SERVICE_UNAVAILABLE, "Service Unavailable"},
        HandshakeFault{"NeverAnswered", [](PubFlowTest *t) { t->gd("ignore_handshakes", {100}); },
                       MQCLIENT_SUBCODE_PROTOCOL_ERROR, "No response to AD handshake after 3 attempts for session '"},
        HandshakeFault{"LargerWindowGranted", [](PubFlowTest *t) { t->gd("configure", {100}); },
                       MQCLIENT_SUBCODE_PROTOCOL_ERROR, "tcp_TxRx callback for session '"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PubFlowTest, AnUnansweredHandshakeIsResentOnItsTimerUpToTheLimit) {
  grant();
  gd("ignore_handshakes", {2});
  connectUp(props({"SESSION_AD_HANDSHAKE_LIMIT", "3"}));
  EXPECT_EQ(routerEvents("gd_handshake").size(), 3u);
  ASSERT_EQ(sendAssured("gd/retry", 1), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes(1));
}

TEST_F(PubFlowTest, APeersHandshakeIsAnsweredWithThePublisherWindowAndItsCorrelationTag) {
  grant();
  connectUp(props({"SESSION_PUB_WINDOW_SIZE", "33"}));
  gd("ask_handshake", {clientName_, 4242});
  ASSERT_TRUE(router_->waitFor([&] { return !routerEvents("gd_peer_answer").empty(); }));
  auto answer = routerEvents("gd_peer_answer")[0];
  EXPECT_EQ(answer[2], 200);
  EXPECT_EQ(answer[3], "OK");
  EXPECT_EQ(answer[4], 4242);
  EXPECT_EQ(answer[5], 33);
}

TEST_F(PubFlowTest, AZeroWindowFromTheRouterLeavesTheSessionUpWithoutAssuredPublishing) {
  grant();
  gd("configure", {0});
  connectUp(props());
  EXPECT_EQ(flow()->state, _MQCLIENT_PUBFLOW_NOT_SUPPORTED);
  EXPECT_EQ(sendAssured("gd/zero", 1), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION);
}

// ---- windows, acknowledgements and rejections ----

struct AckCase {
  int version;
  int ackEvery;
  bool belated;
};

class AckWindow : public PubFlowTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckWindow, EveryMessageIsAcknowledgedOnceInOrder) {
  grant(GetParam().version);
  gd("configure", json::array({nullptr, GetParam().ackEvery, GetParam().belated}));
  connectUp(props({"SESSION_PUB_WINDOW_SIZE", "10"}));
  const uintptr_t n = 47;  // wraps the window several times
  for (uintptr_t i = 1; i <= n; ++i) ASSERT_EQ(sendAssured("gd/window", i), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(waitOutcomes((int)n));
  EXPECT_TRUE(expectEachOnce(n).empty());
  std::vector<uintptr_t> order;
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    for (auto &e : rec_.events)
      if (e.sessionEvent == MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT)
        order.push_back(reinterpret_cast<uintptr_t>(e.correlation_p));
  }
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i + 1);
  EXPECT_EQ(flow()->lastMsgIdSent, n);
  EXPECT_TRUE(windowEmpty());
}

INSTANTIATE_TEST_SUITE_P(Acks, AckWindow,
                         ::testing::Values(AckCase{3, 1, false}, AckCase{4, 1, false}, AckCase{3, 4, true},
                                           AckCase{4, 4, true}, AckCase{4, 10, false}));

TEST_F(PubFlowTest, RejectionsCarryTheRouterResponseAndEveryOtherMessageIsAcknowledged) {
  grant();
  gd("reject", {"gd/reject/>"});
  gd("configure", json::array({nullptr, 3}));
  connectUp(props());
  const uintptr_t n = 12;
  for (uintptr_t i = 1; i <= n; ++i)
    ASSERT_EQ(sendAssured(i % 4 == 0 ? "gd/reject/x" : "gd/keep", i), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(waitOutcomes((int)n));
  auto rejected = expectEachOnce(n);
  EXPECT_EQ(rejected, (std::vector<uintptr_t>{4, 8, 12}));
  Outcomes o = outcomes();
  for (uintptr_t r : rejected) {
    EXPECT_EQ(o.codes[r], 503u);
    EXPECT_EQ(o.texts[r], "Spool Over Quota");
  }
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR), MQCLIENT_SUBCODE_SPOOL_OVER_QUOTA);
}

// An error response of the data protocol naming the publisher's flow is
// the flow's to report: "Message rejected on session" with the router's
// code and its text, the topic after it; the message itself is then
// acknowledged as the router takes it.
TEST_F(PubFlowTest, ADataErrorResponseNamingTheFlowRaisesMessageRejectedWithItsTopic) {
  grant();
  gd("reject", {"gd/err"}, {{"code", 400}, {"text", "Queue Not Found"}, {"count", 1}, {"as_error_response", true}});
  connectUp(props());
  ASSERT_EQ(sendAssured("gd/err", 1), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR));
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT));
  EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR), "Queue Not Found - Topic 'gd/err'");
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR), MQCLIENT_SUBCODE_QUEUE_NOT_FOUND);
  std::lock_guard<std::mutex> lock(rec_.mu);
  for (auto &e : rec_.events)
    if (e.sessionEvent == MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR) {
      EXPECT_EQ(e.responseCode, 400u);
    }
}

TEST_F(PubFlowTest, WindowedEventModeRaisesOneAcknowledgementPerRouterAcknowledgement) {
  grant();
  // Only full windows of four are acknowledged: a slow machine's pause
  // between two sends must not make the router acknowledge a part.
  gd("configure", json::array({nullptr, 4, false, 0, 60.0}));
  connectUp(props({"SESSION_ACK_EVENT_MODE", "SESSION_ACK_EVENT_MODE_WINDOWED"}));
  for (uintptr_t i = 1; i <= 8; ++i) ASSERT_EQ(sendAssured("gd/windowed", i), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes(2));
  ASSERT_TRUE(router_->waitFor([&] { return windowEmpty(); }));
  Outcomes o = outcomes();
  EXPECT_EQ(o.byMsg.size(), 2u);
  EXPECT_EQ(o.byMsg[4].size(), 1u);
  EXPECT_EQ(o.byMsg[8].size(), 1u);
}

TEST_F(PubFlowTest, AFullWindowRefusesANonBlockingSendAndRaisesReadyToSendOnce) {
  grant();
  connectUp(props({"SESSION_PUB_WINDOW_SIZE", "1", "SESSION_SEND_BLOCKING", "0", "SESSION_PUB_ACK_TIMER", "60000"}));
  router_->call("stall", {clientName_});
  ASSERT_EQ(sendAssured("gd/full", 1), MQCLIENT_OK);
  EXPECT_EQ(sendAssured("gd/full", 2), MQCLIENT_WOULD_BLOCK);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_EQ(lastErrorText(), "Assured Message Send Would Block");
  router_->call("resume", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CAN_SEND));
  ASSERT_EQ(sendAssured("gd/full", 2), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes(2));
  expectEachOnce(2);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_CAN_SEND), 1);
  expectFirstInOrder({MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT, MQCLIENT_SESSION_EVENT_CAN_SEND});
}

TEST_F(PubFlowTest, ABlockedSenderIsReleasedWithNotReadyWhenTheSessionDisconnects) {
  grant();
  connectUp(props({"SESSION_PUB_WINDOW_SIZE", "1", "SESSION_PUB_ACK_TIMER", "60000"}));
  router_->call("stall", {clientName_});
  ASSERT_EQ(sendAssured("gd/blocked", 1), MQCLIENT_OK);
  std::atomic<int> rc{1000};
  std::atomic<int> subCode{-1};
  std::thread sender([&] {
    rc = sendAssured("gd/blocked", 2);
    subCode = lastSubCode();
  });
  // The second send waits for room in the window.
  ASSERT_TRUE(router_->waitFor([&] { return locked([](_mqClient_pubFlow_t *f) { return f->windowFullCount; }) >= 1; }));
  EXPECT_EQ(rc.load(), 1000);
  EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
  sender.join();
  EXPECT_EQ(rc.load(), MQCLIENT_NOT_READY);
  EXPECT_EQ(subCode.load(), MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
}

TEST_F(PubFlowTest, ACloseFlowFromTheRouterTakesAssuredPublishingDown) {
  grant();
  connectUp(props());
  ASSERT_EQ(sendAssured("gd/close", 1), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes(1));
  gd("close_flow", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_ASSURED_DELIVERY_DOWN));
  EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_ASSURED_DELIVERY_DOWN), "AD Failed on Router");
  EXPECT_EQ(sendAssured("gd/close", 2), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION);
  // Direct messages still go.
  mqClient_opaqueMsg m = makeMsg("gd/close", "direct");
  EXPECT_EQ(mqClient_session_sendMsg(session_, m), MQCLIENT_OK);
  mqClient_msg_free(&m);
}

// ---- the acknowledgement timer and retransmission ----

struct LossCase {
  const char *name;
  int version;
  int dropAcks;
  int dropData;
};

class Retransmission : public PubFlowTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(Retransmission, LostTrafficIsRewrittenAndEachMessageAcknowledgedOnce) {
  grant(GetParam().version);
  connectUp(props({"SESSION_PUB_ACK_TIMER", "50"}));
  gd("drop_acks", {GetParam().dropAcks});
  gd("drop_data", {GetParam().dropData});
  const uintptr_t n = 6;
  for (uintptr_t i = 1; i <= n; ++i) ASSERT_EQ(sendAssured("gd/lossy", i), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes((int)n));
  expectEachOnce(n);
  int redelivered = 0;
  for (auto &e : routerEvents("gd_data")) redelivered += e[4].get<bool>();
  EXPECT_GE(redelivered, 1);
  EXPECT_TRUE(router_->waitFor([&] { return windowEmpty(); }));
}

INSTANTIATE_TEST_SUITE_P(Loss, Retransmission,
                         ::testing::Values(LossCase{"AcksLostV3", 3, 6, 0}, LossCase{"AcksLostV4", 4, 6, 0},
                                           LossCase{"DataLostV3", 3, 0, 1}, LossCase{"DataLostV4", 4, 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- reconnection ----

TEST_F(PubFlowTest, AReconnectedSessionResumesItsFlowByName) {
  grant();
  gd("configure", json::array({nullptr, 100}));
  connectUp(props({"SESSION_PUB_ACK_TIMER", "60000"}));
  gd("drop_acks", {100});
  for (uintptr_t i = 1; i <= 5; ++i) ASSERT_EQ(sendAssured("gd/resume", i), MQCLIENT_OK);
  ASSERT_TRUE(router_->waitFor([&] { return gd("info")["counts"].value("acks_dropped", 0) >= 1; }));
  gd("drop_acks", {0});
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  ASSERT_TRUE(waitOutcomes(5));
  expectEachOnce(5);
  auto hs = routerEvents("gd_handshake");
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[1][2], "localrouter/pubflow/1");
  // The router had them all: none is written again.
  for (auto &e : routerEvents("gd_data")) EXPECT_FALSE(e[4].get<bool>()) << e.dump();
  expectFirstInOrder({MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE, MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE,
                      MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT});
}

// Ids 11 to 15 unacknowledged when the connection drops; the router
// acknowledged up to 12 (the client never heard) and received up to 14.
// After the resume 11 and 12 are acknowledged and only 15 is written again.
TEST_F(PubFlowTest, AResumeSkipsWhatTheRouterReceivedAndRewritesOnlyTheRest) {
  grant();
  connectUp(props({"SESSION_PUB_ACK_TIMER", "60000"}));
  for (uintptr_t i = 1; i <= 10; ++i) ASSERT_EQ(sendAssured("gd/skip", i), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes(10));
  gd("drop_acks", {2});
  for (uintptr_t i = 11; i <= 12; ++i) ASSERT_EQ(sendAssured("gd/skip", i), MQCLIENT_OK);
  ASSERT_TRUE(router_->waitFor([&] { return gd("info")["counts"].value("acks_dropped", 0) == 2; }));
  gd("hold_acks", {true});
  for (uintptr_t i = 13; i <= 14; ++i) ASSERT_EQ(sendAssured("gd/skip", i), MQCLIENT_OK);
  ASSERT_TRUE(router_->waitFor([&] { return routerEvents("gd_data").size() == 14; }));
  gd("drop_data", {1});
  ASSERT_EQ(sendAssured("gd/skip", 15), MQCLIENT_OK);
  ASSERT_TRUE(router_->waitFor([&] { return gd("info")["counts"].value("data_dropped", 0) == 1; }));
  gd("hold_acks", {false});
  size_t dataBefore = routerEvents("gd_data").size();
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(waitOutcomes(15));
  expectEachOnce(15);
  auto data = routerEvents("gd_data");
  ASSERT_EQ(data.size(), dataBefore + 1) << json(data).dump();
  EXPECT_EQ(data.back()[3], 15);
  EXPECT_TRUE(data.back()[4].get<bool>());
  auto hs = routerEvents("gd_handshake");
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[1][2], "localrouter/pubflow/1");
}

// The router answers the resume with an acknowledged id below the ones it
// received, and acknowledges those right after its answer, so the window
// is empty when the session comes up. The next messages go on from the
// last id sent: an id the router has seen, given again, would make it take
// the new message for a duplicate of the old one, acknowledge it and drop it.
TEST_F(PubFlowTest, MessagesAfterAResumeNeverTakeAnIdTheRouterAlreadyReceived) {
  grant();
  connectUp(props({"SESSION_PUB_ACK_TIMER", "60000"}));
  ASSERT_EQ(sendAssured("gd/ids", 1), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes(1));
  gd("hold_acks", {true});
  for (uintptr_t i = 2; i <= 5; ++i) ASSERT_EQ(sendAssured("gd/ids", i), MQCLIENT_OK);
  ASSERT_TRUE(router_->waitFor([&] { return routerEvents("gd_data").size() == 5; }));
  gd("hold_acks", {false});
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  ASSERT_TRUE(waitOutcomes(5));
  for (uintptr_t i = 6; i <= 8; ++i) ASSERT_EQ(sendAssured("gd/ids", i), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes(8));
  expectEachOnce(8);
  std::vector<int> ids;
  for (auto &e : routerEvents("gd_data")) ids.push_back(e[3]);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  auto info = gd("info");
  EXPECT_EQ(info["flows"]["localrouter/pubflow/1"]["taken"], 8) << info.dump();
  EXPECT_EQ(info["counts"].value("duplicates", 0), 0) << info.dump();
}

TEST_F(PubFlowTest, UnknownFlowNameWithAutoRetryRenumbersAndRepublishesTheWindow) {
  unackedThenUnknownFlow("GD_RECONNECT_FAIL_ACTION_AUTO_RETRY", 4);
  gd("configure", json::array({nullptr, 1, false, 500}));  // the new flow numbers from 500
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  ASSERT_TRUE(waitOutcomes(4));
  expectEachOnce(4);
  auto hs = routerEvents("gd_handshake");
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hs[1][2], "localrouter/pubflow/1");
  EXPECT_EQ(hs[2][2], "");
  EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_REPUBLISH_UNACKED_MESSAGES),
            "Unknown Publisher 2 recovered: republished 4 messages sent but not acknowledged; published 0 messages "
            "not previously sent. All messages renumbered and resent");
  std::vector<uint64_t> ids;
  for (auto &e : routerEvents("gd_data"))
    if (e[2] == 2) ids.push_back(e[3].get<uint64_t>());
  EXPECT_EQ(ids, (std::vector<uint64_t>{501, 502, 503, 504}));
  expectFirstInOrder({MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE, MQCLIENT_SESSION_EVENT_REPUBLISH_UNACKED_MESSAGES,
                      MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE, MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT});
}

TEST_F(PubFlowTest, UnknownFlowNameWithDisconnectRejectsEachCancelledMessageThenGoesDown) {
  unackedThenUnknownFlow("GD_RECONNECT_FAIL_ACTION_DISCONNECT", 3);
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
  EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR), "Unknown Flow Name");
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR), MQCLIENT_SUBCODE_UNKNOWN_FLOW_NAME);
  auto rejected = expectEachOnce(3);
  EXPECT_EQ(rejected, (std::vector<uintptr_t>{1, 2, 3}));
  Outcomes o = outcomes();
  EXPECT_EQ(o.texts[1], "Unknown Flow Name");
  EXPECT_EQ(o.codes[1], 400u);
  EXPECT_EQ(mqClient_session_getState(session_), _MQCLIENT_SESSION_STATE_IDLE);
  EXPECT_TRUE(windowEmpty());
  // The rejections come before "Session down".
  auto codes = rec_.eventCodes();
  auto down = std::find(codes.begin(), codes.end(), MQCLIENT_SESSION_EVENT_DOWN_ERROR) - codes.begin();
  auto lastRej = std::find(codes.rbegin(), codes.rend(), MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR) - codes.rbegin();
  EXPECT_LT((long)codes.size() - 1 - lastRej, down);
}

// ---- publishing from an acknowledgement event ----

struct Republisher {
  SessionRecorder *rec;
  std::atomic<int> sent{0};
  std::atomic<int> rc{MQCLIENT_OK};
  static void onEvent(mqClient_opaqueSession session, const mqClient_sessionEventInfo_t *info, void *user) {
    auto *r = static_cast<Republisher *>(user);
    SessionRecorder::onEvent(session, info, r->rec);
    // Each acknowledgement of the first ten publishes the next message.
    auto n = reinterpret_cast<uintptr_t>(info->correlation_p);
    if (info->sessionEvent != MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT || n >= 10) return;
    mqClient_opaqueMsg m = nullptr;
    mqClient_msg_alloc(&m);
    mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, "gd/again"};
    mqClient_msg_setDestination(m, &d, sizeof d);
    mqClient_msg_setDeliveryMode(m, MQCLIENT_DELIVERY_MODE_PERSISTENT);
    mqClient_msg_setCorrelationTagPtr(m, reinterpret_cast<void *>(n + 1));
    int rc = mqClient_session_sendMsg(session, m);
    if (rc != MQCLIENT_OK) r->rc = rc;
    ++r->sent;
    mqClient_msg_free(&m);
  }
};

TEST_F(PubFlowTest, AnAcknowledgementCallbackMayPublishAnAssuredMessage) {
  grant();
  Republisher rp;
  rp.rec = &rec_;
  mqClient_sessionFuncInfo_t fi{};
  fi.eventInfo.callback_p = Republisher::onEvent;
  fi.eventInfo.user_p = &rp;
  fi.rxMsgInfo.callback_p = SessionRecorder::onMessage;
  fi.rxMsgInfo.user_p = &rec_;
  ASSERT_EQ(createWith(props(), fi, &session_), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(sendAssured("gd/again", 1), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes(10));
  expectEachOnce(10);
  EXPECT_EQ(rp.sent.load(), 9);
  EXPECT_EQ(rp.rc.load(), MQCLIENT_OK);
}

// ---- a failed send taken back ----

// The window and the message count are as before a send taken back, but
// the sequence number it was given stays spent: the next message carries
// the following one.
TEST_F(PubFlowTest, ASendThatFailsToEncodeLeavesTheWindowAsItWasAndSpendsItsSequenceNumber) {
  grant();
  connectUp(props({"SESSION_SEND_SEQUENCE_NUMBER", "1"}));
  ASSERT_EQ(sendAssured("gd/ok", 1), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes(1));
  uint32_t numSent = flow()->numMsgSent;
  uint64_t lastId = flow()->lastMsgIdSent;
  // A message without a destination fails in the encoder, after it was queued.
  mqClient_opaqueMsg m = nullptr;
  ASSERT_EQ(mqClient_msg_alloc(&m), MQCLIENT_OK);
  ASSERT_EQ(mqClient_msg_setDeliveryMode(m, MQCLIENT_DELIVERY_MODE_PERSISTENT), MQCLIENT_OK);
  ASSERT_EQ(mqClient_msg_setBinaryAttachment(m, "x", 1), MQCLIENT_OK);
  EXPECT_EQ(mqClient_session_sendMsg(session_, m), MQCLIENT_FAIL);
  mqClient_msg_free(&m);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TOPIC_MISSING);
  EXPECT_EQ(flow()->numMsgSent, numSent);
  EXPECT_EQ(flow()->lastMsgIdSent, lastId);
  EXPECT_TRUE(windowEmpty());
  ASSERT_EQ(sendAssured("gd/ok", 3), MQCLIENT_OK);
  ASSERT_TRUE(waitOutcomes(2));
  EXPECT_EQ(outcomes().byMsg.count(2), 0u);
  // On the wire: ids 1 and 2 in a row, sequence numbers 1 and 3.
  auto data = routerEvents("gd_data");
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0][3], 1);
  EXPECT_EQ(data[1][3], 2);
  EXPECT_EQ(data[0][5], 1);
  EXPECT_EQ(data[1][5], 3);
}

// ---- a few thousand through reconnections ----

TEST_F(PubFlowTest, ThousandsOfAssuredMessagesThroughReconnectsAreEachAcknowledgedOrRejectedOnce) {
  grant();
  gd("configure", json::array({nullptr, 7, true}));
  gd("reject", {"gd/soak/rej/>"});
  connectUp(props({"SESSION_PUB_WINDOW_SIZE", "50", "SESSION_PUB_ACK_TIMER", "40"}));
  const uintptr_t n = 3000;
  uint32_t seed = 20261216;
  std::vector<uintptr_t> toReject;
  for (uintptr_t i = 1; i <= n; ++i) {
    seed = seed * 1103515245u + 12345u;
    bool reject = (seed >> 16) % 97 == 0;
    if (reject) toReject.push_back(i);
    // Faults along the way: lost acknowledgements, dropped connections,
    // a router restart, and one flow the router lost.
    if (i % 400 == 0) gd("drop_acks", {3});
    if (i % 700 == 0) router_->call("close_session", {clientName_});
    if (i == 1500) router_->restart();
    if (i == 2200) {
      gd("answer_unknown_flow", {1});
      router_->call("close_session", {clientName_});
    }
    mqClient_returnCode_t rc;
    int tries = 0;
    while ((rc = sendAssured(reject ? "gd/soak/rej/x" : "gd/soak/ok", i)) != MQCLIENT_OK && ++tries < 500)
      usleep(10000);
    ASSERT_EQ(rc, MQCLIENT_OK) << "message " << i << ": " << lastErrorText() << " (seed 20261216)";
  }
  ASSERT_TRUE(waitOutcomes((int)n, 60000)) << outcomeCount() << " of " << n << " (seed 20261216)";
  auto rejected = expectEachOnce(n);
  EXPECT_EQ(rejected, toReject) << "seed 20261216";
  EXPECT_GE(rec_.count(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE), 4);
  auto info = gd("info");
  auto counts = info["counts"];
  EXPECT_EQ(counts.value("unknown_flow_name", 0), 1) << counts.dump();
  EXPECT_GT(counts.value("acks_dropped", 0), 0) << counts.dump();
  // The router refused each of them; a message refused again was sent
  // again into a new flow, after the router lost the one that refused it
  // first (the client cannot know which of its unsettled messages that
  // flow took), and never again into the same flow.
  // The message's number, from its attachment "assured <n>".
  auto numberOf = [](const json &attachment) {
    const std::string body = attachment;
    return (uintptr_t)std::stoul(body.substr(body.find(' ') + 1));
  };
  std::map<uintptr_t, std::vector<int>> refusedIn;  // message -> flows
  for (auto &r : info["refused"]) refusedIn[numberOf(r[2])].push_back(r[0]);
  std::vector<uintptr_t> refused;
  for (auto &[msg, flows] : refusedIn) {
    refused.push_back(msg);
    EXPECT_EQ(std::set<int>(flows.begin(), flows.end()).size(), flows.size()) << "message " << msg;
  }
  EXPECT_EQ(refused, toReject) << counts.dump();
  // Every other message reached the router: an acknowledgement without
  // that is a message lost.
  std::set<uintptr_t> taken;
  for (auto &a : info["accepted"]) taken.insert(numberOf(a));
  std::vector<uintptr_t> missing;
  for (uintptr_t i = 1; i <= n; ++i)
    if (!taken.count(i) && !std::binary_search(toReject.begin(), toReject.end(), i)) missing.push_back(i);
  EXPECT_TRUE(missing.empty()) << missing.size() << " never taken, first " << missing.front();
  EXPECT_TRUE(router_->waitFor([&] { return windowEmpty(); }));
}

}  // namespace
