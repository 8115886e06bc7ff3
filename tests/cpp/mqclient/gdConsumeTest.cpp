// Consumer flows against the local router's guaranteed endpoints over real
// sockets: binding, delivery in order through duplicates, gaps and a
// reconnect with every message acknowledged once, bind refusals and
// timeouts, router unbinds with and without reconnection, unbind timeouts,
// control messages naming flows the client does not have, acknowledgement
// batching, destruction with messages in flight, cut-through
// synchronisation with discard indications, session-down indications and
// the answers to topic-endpoint unsubscribes.
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contextHold.h"
#include "impl/mqClientFlow.h"
#include "flowRecorder.h"
#include "logCapture.h"
#include "impl/mqClientHandle.h"
#include "impl/mqClientSessionInt.h"
#include "sessionTest.h"

// Runs consumer flows against a scripted router and checks both ends: what the flow's callbacks
// received and what the router recorded. The fixture creates the endpoint q1, after which a test
// typically connects the session, creates a flow, waits for its up notice and then drives the
// router through gd(). Messages and flow events land in flows_, session events in rec_. What must
// happen is polled for up to a deadline; what must not happen is checked after a short sleep or a
// barrier(). Two library globals, this switch and the cut-through sync wait, are changed by tests
// and put back.
extern std::atomic<bool> _mqClient_flow_failHistoryInsert_g;

namespace {

class GdConsumeTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // next line would go on to use a router_ that may not have come up.
    if (HasFatalFailure()) return;
    gd("create_endpoint", {"q1"});
  }
  void TearDown() override {
    // The switch outlives a test, so one that stops at a fatal assertion while it is on would make
    // history inserts fail in the tests after it. It goes off before the base class takes the
    // session down.
    _mqClient_flow_failHistoryInsert_g = false;
    SessionTest::TearDown();
  }

  nlohmann::json gd(const std::string &method, nlohmann::json args = nlohmann::json::array(),
                    nlohmann::json kwargs = nlohmann::json::object()) {
    // The method name becomes the first positional argument and the outer array of args is spread
    // behind it: gd("enqueue", {"q1", 3}) calls the router with "enqueue", "q1", 3. An argument
    // that is a list itself therefore needs one more pair of braces.
    nlohmann::json a = nlohmann::json::array({method});
    for (auto &x : args) a.push_back(x);
    return router_->call("gd", a, kwargs);
  }

  std::vector<std::string> reconnecting(std::vector<std::string> extra = {}) {
    auto p = baseProps(router_->compressedHost(), {"SESSION_RECONNECT_RETRIES", "20",
                                                   "SESSION_RECONNECT_RETRY_WAIT_MS", "100"});
    // Names and values alternate in this list, so extra has to hold whole pairs. These properties
    // serve the tests in which the connection is lost and the session has to come back by itself.
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }

  mqClient_returnCode_t createFlow(std::vector<std::string> props, mqClient_opaqueFlow *flow_p = nullptr) {
    std::vector<const char *> arr;
    // The pointers lead into props, which is this function's own copy, so they hold until the
    // creation call has returned. The null pointer added after the loop ends the list.
    for (auto &p : props) arr.push_back(p.c_str());
    arr.push_back(nullptr);
    // Both callbacks record into flows_ whatever flow_p is, so a test that needs a second flow's
    // events apart builds its own function info instead of calling this helper.
    mqClient_flowFuncInfo_t fi{FlowRecorder::onMsg, &flows_, FlowRecorder::onEvent, &flows_};
    return mqClient_session_createFlow(arr.data(), session_, flow_p != nullptr ? flow_p : &flow_, &fi);
  }

  // Polls the router until pred holds for the endpoint's statistics.
  template <typename Pred>
  nlohmann::json waitStats(const std::string &ep, Pred pred, int ms = 20000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    nlohmann::json st;
    do {
      st = gd("stats", {ep});
      if (pred(st)) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    // When the time runs out the last statistics come back as they are and nothing fails here. A
    // caller that depends on the condition has to assert it again on the result.
    return st;
  }

  // The router's gd events of one kind ("bind", "ack", "unbind", ...).
  nlohmann::json gdEvents(const std::string &kind) { return gd("events_of", {kind}); }

  std::vector<std::string> expectedPayloads(int from, int to) {
    std::vector<std::string> v;
    // Both ends are included: (1, 3) gives m1, m2, m3. The router numbers on across enqueues, so
    // two batches of 1500 are compared with m1 to m3000.
    for (int i = from; i <= to; ++i) v.push_back("m" + std::to_string(i));
    return v;
  }

  // Runs fn on the context thread and waits for it: a look at what only
  // that thread changes.
  template <typename Fn>
  void onContext(Fn fn) {
    // The command takes a plain function and one pointer, which a capturing lambda cannot be. This
    // struct carries the lambda's address through that pointer, and its static run calls it.
    struct Call {
      Fn *fn;
      static int run(void *arg) {
        (*static_cast<Call *>(arg)->fn)();
        return 0;
      }
    } call{&fn};
    _mqClient_session_t *s = _mqClient_sessionLookup(session_);
    _mqClient_interThreadCmd_t cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.opcode = _MQCLIENT_EVENTPROC_GENERIC_FUNC;
    // The confirmation makes the send wait until run has finished. Both call and fn live in this
    // stack frame, so without it the context thread could use them after they are gone.
    cmd.confirm = 1;
    cmd.arg.ptr_p = &call;
    cmd.u.func.func_p = (void *)&Call::run;
    // The assertion needs a function that returns void, which is why a result has to leave through
    // the lambda's captures. If it fails it ends only this helper, and the calling test goes on.
    ASSERT_EQ(_mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.func, false, "test"), MQCLIENT_OK);
  }

  int32_t ctpState() {
    // This value stays when the command could not be run, and is set again when flow_ no longer
    // leads to a flow, so -1 matches none of the states the tests wait for.
    int32_t st = -1;
    onContext([&] {
      auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(flow_, _MQCLIENT_HANDLE_FLOW));
      st = f != nullptr ? f->ctp.ctpState : -1;
    });
    return st;
  }

  // A test may end with its flow still bound. As a member of the fixture the recorder is still
  // there while TearDown destroys the session, so late callbacks have somewhere to write.
  FlowRecorder flows_;
  mqClient_opaqueFlow flow_ = nullptr;
};

TEST_F(GdConsumeTest, ThousandsOfMessagesThroughDuplicatesGapsAndAReconnectAreDeliveredAndAcknowledgedOnce) {
  connectUp(reconnecting());
  // The numbers are spread over both batches: those up to 1450 lie within the first 1500 messages,
  // 2900 and 2950 within the second, which is sent after the reconnect. The checks at the end thus
  // cover a flow before and after it bound again.
  gd("script", {"q1"}, {{"duplicates", {10, 700, 1400, 2900}}, {"gaps", {50, 800, 1450, 2950}}});
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_ACK_TIMER_MS", "100"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  gd("enqueue", {"q1", 1500});
  // The connection is cut once 600 of the 1500 have arrived, so the others may still be on their
  // way and have to come after the flow has bound again.
  ASSERT_TRUE(flows_.waitMessages(600));
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  // The flow binds again on its own once the session is back.
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE, 2));
  EXPECT_EQ(flows_.of(MQCLIENT_FLOW_EVENT_SESSION_DOWN),
            (std::pair<uint32_t, std::string>{0, "Session for Flow disconnected"}));
  gd("enqueue", {"q1", 1500});
  ASSERT_TRUE(flows_.waitMessages(3000, 30000)) << flows_.received();
  auto st = waitStats("q1", [](const nlohmann::json &s) { return s["acked"] == 3000; });
  EXPECT_EQ(st["acked"], 3000) << st.dump();
  EXPECT_TRUE(st["unacked"].empty());
  EXPECT_TRUE(st["ack_errors"].empty()) << st.dump();
  EXPECT_GT(st["redelivered"].get<int>(), 0);  // the gaps and the reconnect were redelivered
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more comes
  // The vector is compared whole, which catches a loss, a repeat and a wrong order alike. The
  // mutex is not recursive, so the recorder's own methods, such as received(), must not be called
  // while this lock is held.
  std::lock_guard<std::mutex> lock(flows_.mu);
  EXPECT_EQ(flows_.payloads, expectedPayloads(1, 3000));
}

TEST_F(GdConsumeTest, ScriptedDuplicatesAndGapsReachTheApplicationInOrderOnce) {
  connectUp(baseProps(router_->compressedHost()));
  // The same checks on six messages, few enough to follow by hand: the very first message is among
  // the duplicates, and a gap comes both near the start and near the end.
  gd("script", {"q1"}, {{"duplicates", {1, 3}}, {"gaps", {2, 5}}});
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_ACK_TIMER_MS", "50"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  gd("enqueue", {"q1", 6});
  ASSERT_TRUE(flows_.waitMessages(6));
  auto st = waitStats("q1", [](const nlohmann::json &s) { return s["acked"] == 6; });
  EXPECT_EQ(st["acked"], 6);
  EXPECT_TRUE(st["ack_errors"].empty()) << st.dump();
  std::lock_guard<std::mutex> lock(flows_.mu);
  EXPECT_EQ(flows_.payloads, expectedPayloads(1, 6));
}

struct ThresholdCase {
  const char *name;
  int routerMax;  // the bind answer's maxDeliveredUnackedMsgs, 0 for none
  int crossing;   // the message that crosses the threshold
};

class GdAckThreshold : public GdConsumeTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(GdAckThreshold, TheMessageThatCrossesTheThresholdIsAcknowledgedWithEverythingFromZero) {
  const ThresholdCase &c = GetParam();
  connectUp(baseProps(router_->compressedHost()));
  // The limit has to be set before the flow is created, because the client learns it from the
  // answer to its bind.
  if (c.routerMax != 0) gd("create_endpoint", {"q1"}, {{"max_unacked", c.routerMax}});
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_ACK_TIMER_MS", "1500"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  // One message fewer than the case needs: 153 for the plain window, 60 for the router's maximum
  // of 100. The count has to go above the threshold, so reaching it exactly must not send anything
  // yet.
  gd("enqueue", {"q1", c.crossing - 1});
  ASSERT_TRUE(flows_.waitMessages((size_t)c.crossing - 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gd("stats", {"q1"})["acked"], 0);  // one short of the threshold
  gd("enqueue", {"q1", 1});
  // The limit of 1000 ms is shorter than the flow's timer of 1500 ms, so that the crossing of the
  // threshold has to bring this acknowledgement and not the timer.
  auto st = waitStats("q1", [&](const nlohmann::json &s) { return s["acked"] == c.crossing; }, 1000);
  EXPECT_EQ(st["acked"], c.crossing);
  // Field 3 of an ack event is its list of [first, last] ranges. Events with an empty list
  // acknowledge no message by range and would spoil the count, so they are left out.
  nlohmann::json withRanges = nlohmann::json::array();
  for (auto &e : gdEvents("ack"))
    if (!e[3].empty()) withRanges.push_back(e[3]);
  ASSERT_EQ(withRanges.size(), 1u) << withRanges.dump();
  // The ring slots before the first message still hold id 0 from the reset and count as
  // acknowledged, so they merge with message 1. The range therefore reads [0, 154] in the window
  // case, not [1, 154].
  EXPECT_EQ(withRanges[0], nlohmann::json::array({nlohmann::json::array({0, c.crossing})}));
}

// Window 255 at 60 %: 153, so the 154th message; a router maximum of 100
// makes it 60.
INSTANTIATE_TEST_SUITE_P(Cases, GdAckThreshold,
                         ::testing::Values(ThresholdCase{"window", 0, 154}, ThresholdCase{"routerMaximum", 100, 61}),
                         [](const ::testing::TestParamInfo<ThresholdCase> &i) { return std::string(i.param.name); });

TEST_F(GdConsumeTest, ABrowserAcknowledgesEachMessageByItselfIn64RangesAMessage) {
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_BROWSER", "1", "FLOW_ACK_TIMER_MS", "1500"}), MQCLIENT_OK)
      << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  gd("enqueue", {"q1", 154});
  auto st = waitStats("q1", [](const nlohmann::json &s) { return s["acked"] == 154; }, 5000);
  EXPECT_EQ(st["acked"], 154);
  EXPECT_EQ(st["reacks"], 0);
  std::vector<size_t> counts;
  for (auto &e : gdEvents("ack"))
    if (!e[3].empty()) counts.push_back(e[3].size());
  // Ids 1 to 154 follow each other and would make a single range on an ordinary flow. A browser's
  // are not merged, so 154 ranges are needed, and at 64 to a message they fill two and leave 26
  // for the third.
  EXPECT_EQ(counts, (std::vector<size_t>{64, 64, 26}));
}

struct RefusalCase {
  const char *name;
  // One [code, text] for each bind request, in the order they arrive. Code 0 leaves that request
  // unanswered, so that the client's bind timer has to end the attempt.
  std::vector<std::vector<nlohmann::json>> answers;
  std::vector<std::string> props;
  int binds;
  uint32_t code;
  std::string info;
};

class GdBindRefusal : public GdConsumeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(GdBindRefusal, RaisesFlowBindFailedAfterTheRequestsItSends) {
  const RefusalCase &c = GetParam();
  connectUp(baseProps(router_->compressedHost()));
  nlohmann::json answers = nlohmann::json::array();
  for (auto &a : c.answers) answers.push_back(a);
  // Since gd() spreads the outer array, each answer reaches the router as an argument of its own.
  // They have to be in place before the flow is created, because creating it sends the first bind.
  gd("answer_binds", answers);
  std::vector<std::string> props = {"FLOW_BIND_NAME", "q1", "FLOW_BIND_TIMEOUT_MS", "100"};
  props.insert(props.end(), c.props.begin(), c.props.end());
  ASSERT_EQ(createFlow(props), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_BIND_FAILED_ERROR));
  EXPECT_EQ(flows_.of(MQCLIENT_FLOW_EVENT_BIND_FAILED_ERROR), (std::pair<uint32_t, std::string>{c.code, c.info}));
  // In the twoRetries case the first request and its two retries make 3 binds, each given 100 ms,
  // and only then does the event come, with code 0 because no router answer lies behind it. A
  // refusal with 503 ends the flow after one bind.
  EXPECT_EQ(gdEvents("bind").size(), (size_t)c.binds);
  EXPECT_EQ(flows_.count(MQCLIENT_FLOW_EVENT_UP_NOTICE), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GdBindRefusal,
    ::testing::Values(RefusalCase{"refused", {{503, "Unknown Queue"}}, {}, 1, 503, "Unknown Queue"},
                      // The attempt count (now 1) is above 0 retries at the first timeout.
                      RefusalCase{"noRetries", {{0, ""}}, {"FLOW_MAX_BIND_RETRIES", "0"}, 1, 0, "Flow Bind timeout"},
                      RefusalCase{"twoRetries", {{0, ""}, {0, ""}, {0, ""}}, {"FLOW_MAX_BIND_RETRIES", "2"}, 3, 0,
                                  "Flow Bind timeout"}),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// Nothing is scripted here: the endpoint was never created and the router refuses by its own
// rules. The event has to carry the router's code and text, the same pair that the scripted
// refusal uses.
TEST_F(GdConsumeTest, AnUnknownEndpointIsRefusedByTheRouter) {
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "nowhere"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_BIND_FAILED_ERROR));
  EXPECT_EQ(flows_.of(MQCLIENT_FLOW_EVENT_BIND_FAILED_ERROR), (std::pair<uint32_t, std::string>{503, "Unknown Queue"}));
}

struct UnbindCase {
  const char *name;
  // Passed on as the property's text: "-1" keeps trying without a limit, "0" turns reconnection
  // off, so that the first unbind is final.
  const char *reconnectTries;
  std::vector<int> events;  // after "Flow up"
};

class GdRouterUnbind : public GdConsumeTest, public ::testing::WithParamInterface<UnbindCase> {};

TEST_P(GdRouterUnbind, AnUnexpectedUnbindReconnectsOnlyWhenReconnectionIsOn) {
  const UnbindCase &c = GetParam();
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_RECONNECT_TRIES", c.reconnectTries,
                        "FLOW_RECONNECT_RETRY_INTERVAL_MS", "100"}),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  gd("enqueue", {"q1", 5});
  ASSERT_TRUE(flows_.waitMessages(5));
  gd("unbind", {"q1"});  // 503 "Service Unavailable"
  // Events are recorded in the order they are raised, so once the last expected one is there the
  // others are too, and the whole list can be compared without a further wait.
  ASSERT_TRUE(flows_.waitEvent(c.events.back()));
  std::vector<int> want = {MQCLIENT_FLOW_EVENT_UP_NOTICE};
  want.insert(want.end(), c.events.begin(), c.events.end());
  EXPECT_EQ(flows_.eventList(), want);
  if (c.events.back() == MQCLIENT_FLOW_EVENT_RECONNECTED) {
    gd("enqueue", {"q1", 5});
    ASSERT_TRUE(flows_.waitMessages(10));
    std::lock_guard<std::mutex> lock(flows_.mu);
    // The first five may still be unacknowledged when the router unbinds the flow. Comparing all
    // ten shows that binding again neither delivers them a second time nor loses any of the later
    // five.
    EXPECT_EQ(flows_.payloads, expectedPayloads(1, 10));
  } else {
    EXPECT_EQ(flows_.of(MQCLIENT_FLOW_EVENT_DOWN_ERROR),
              (std::pair<uint32_t, std::string>{503, "Service Unavailable"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GdRouterUnbind,
    ::testing::Values(UnbindCase{"unlimited", "-1", {MQCLIENT_FLOW_EVENT_RECONNECTING, MQCLIENT_FLOW_EVENT_RECONNECTED}},
                      UnbindCase{"off", "0", {MQCLIENT_FLOW_EVENT_DOWN_ERROR}}),
    [](const ::testing::TestParamInfo<UnbindCase> &i) { return std::string(i.param.name); });

TEST_F(GdConsumeTest, ARefusedRebindWaitsAndBindsAgainWhileTheServiceIsUnavailable) {
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_RECONNECT_TRIES", "-1", "FLOW_RECONNECT_RETRY_INTERVAL_MS", "50"}),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  // The refusals are queued before the unbind, because the flow starts to bind again in response
  // to it and has to meet both of them.
  gd("answer_binds", {{503, "Service Unavailable"}, {503, "Service Unavailable"}});
  gd("unbind", {"q1"});
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_RECONNECTED));
  EXPECT_EQ(gdEvents("bind").size(), 4u);  // the first, two refused, the one accepted
  // A 503 for an unavailable service must count as a reason to wait and not as the end of the
  // flow, unlike the same code with "Unknown Queue" on a first bind.
  EXPECT_EQ(flows_.count(MQCLIENT_FLOW_EVENT_DOWN_ERROR), 0);
}

TEST_F(GdConsumeTest, DestroyWithMessagesInFlightAcknowledgesUnbindsAndForgetsTheFlow) {
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_ACK_TIMER_MS", "1500"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  gd("enqueue", {"q1", 40});
  // Forty messages are below the threshold of 153 and the timer has 1500 ms to run, so their
  // acknowledgements are still owed when the flow is destroyed.
  ASSERT_TRUE(flows_.waitMessages(40));
  // The destroy sets flow_ to null, so the old handle value is kept here to show further down that
  // a second destroy with it is refused.
  mqClient_opaqueFlow copy = flow_;
  ASSERT_EQ(mqClient_flow_destroy(&flow_), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(flow_, nullptr);
  // The outstanding acknowledgements go out before the unbind.
  auto st = waitStats("q1", [](const nlohmann::json &s) { return s["unbinds"] == 1; });
  EXPECT_EQ(st["acked"], 40);
  EXPECT_EQ(st["bound"], false);
  // The router has counted the unbind, but its answer still has to travel back before the client
  // can finish with the flow. The pause leaves time for that, so that the old handle is tried on a
  // flow that is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(mqClient_flow_destroy(&copy), MQCLIENT_FAIL);
  char want[96];
  snprintf(want, sizeof want, "Bad Flow pointer '%p' in mqClient_flow_destroy", copy);
  EXPECT_EQ(lastErrorText(), want);
  mqClient_opaqueFlow none = nullptr;
  (void)none;
  EXPECT_EQ(mqClient_flow_destroy(nullptr), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Null Flow reference in mqClient_flow_destroy");
}

TEST_F(GdConsumeTest, SessionDestroyWithABoundFlowAndMessagesInFlightFreesEverything) {
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  gd("enqueue", {"q1", 300});
  // Only 10 of the 300 are waited for, so that the test body can end while the router is still
  // sending and callbacks are still running.
  ASSERT_TRUE(flows_.waitMessages(10));
  // TearDown disconnects and destroys the session with the flow bound.
}

struct UnbindTimeoutCase {
  const char *name;
  const char *action;
  // True when an unbind without an answer brings the connection down; false when the flow sends
  // the unbind again on the same connection.
  bool sessionFails;
};

class GdUnbindTimeout : public GdConsumeTest, public ::testing::WithParamInterface<UnbindTimeoutCase> {};

TEST_P(GdUnbindTimeout, AnUnansweredUnbindRetriesOrFailsTheConnection) {
  const UnbindTimeoutCase &c = GetParam();
  // Reconnection is on so that a connection given up by the client shows as a reconnecting notice,
  // which both branches below look at: one waits for it, the other requires that there is none.
  connectUp(reconnecting({"SESSION_UNBIND_FAIL_ACTION", c.action}));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_BIND_TIMEOUT_MS", "100"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  // The router leaves the next two unbinds unanswered. This has to be set before the destroy,
  // which sends the first of them.
  gd("silence_unbinds", {2});
  ASSERT_EQ(mqClient_flow_destroy(&flow_), MQCLIENT_OK);
  if (c.sessionFails) {
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
    // The first unanswered unbind already fails the connection, so the second silence is never
    // used up by a retry.
    EXPECT_EQ(gdEvents("unbind").size(), 1u);
  } else {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gdEvents("unbind").size() < 3 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(gdEvents("unbind").size(), 3u);  // two unanswered, the third answered
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GdUnbindTimeout,
                         ::testing::Values(UnbindTimeoutCase{"retry", "UNBIND_FAIL_ACTION_RETRY", false},
                                           UnbindTimeoutCase{"disconnect", "UNBIND_FAIL_ACTION_DISCONNECT", true}),
                         [](const ::testing::TestParamInfo<UnbindTimeoutCase> &i) { return std::string(i.param.name); });

TEST_F(GdConsumeTest, ControlMessagesForUnknownFlowsAreAnsweredAndTheSessionStaysUp) {
  connectUp(baseProps(router_->compressedHost()));
  // A flow change update for a flow this client does not have.
  gd("send_control", {clientName_, 12, 4242}, {{"active", true}});
  // A bind answer whose tag matches no flow: the client unbinds that flow id.
  gd("send_control", {clientName_, 4, 4343}, {{"code", 200}, {"tag", 77}});
  // The same without a tag is only logged; an unbind for an unknown id too.
  gd("send_control", {clientName_, 4, 4444}, {{"code", 200}});
  gd("send_control", {clientName_, 5, 4545}, {{"code", 200}});
  // Neither answer raises anything at the client that a test could wait for, so the router's own
  // record is polled until both have arrived or five seconds are over.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((gdEvents("flow_change_answer").empty() || gdEvents("unbind").empty()) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto answers = gdEvents("flow_change_answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], nlohmann::json::parse(R"(["flow_change_answer", 4242, 400, "Unknown Flow Id", 0])"));
  auto unbinds = gdEvents("unbind");
  // Exactly one, although four control messages were sent: 4444 had no tag to answer to, and 4545
  // was an unbind itself. Answering either would show here as a second entry.
  ASSERT_EQ(unbinds.size(), 1u);
  EXPECT_EQ(unbinds[0][2], 4343);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_DOWN_ERROR), 0);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), 0);
}

TEST_F(GdConsumeTest, WithActiveIndicationsAnInactiveFlowWaitsAndBecomesActive) {
  connectUp(baseProps(router_->compressedHost()));
  // The endpoint is made inactive before the flow exists, so the bind succeeds while the flow is
  // not active. The up notice and the active event then come apart and can be checked one by one.
  gd("flow_change", {"q1", false});
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_ACTIVE_FLOW_IND", "1"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  gd("enqueue", {"q1", 3});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(flows_.count(MQCLIENT_FLOW_EVENT_ACTIVE), 0);
  gd("flow_change", {"q1", true});
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_ACTIVE));
  EXPECT_EQ(flows_.of(MQCLIENT_FLOW_EVENT_ACTIVE), (std::pair<uint32_t, std::string>{0, "OK"}));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gdEvents("flow_change_answer").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // An answer to a flow change holds the flow id in field 1, the code in field 2, the text in
  // field 3 and, in field 4, whether the flow was active when the update reached it.
  auto answers = gdEvents("flow_change_answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][2], 200);
  EXPECT_EQ(answers[0][4], 0);  // not active when the update came
}

TEST_F(GdConsumeTest, AFailedHistoryInsertRefusesTheMessageWholeAndItsRedeliveryIsTakenOnce) {
  connectUp(reconnecting());
  // Nothing is acknowledged in this test, so an ordinary window of 255 would stop the router long
  // before the ring is full. An endpoint that ignores the window can send all 520.
  gd("create_endpoint", {"q2"}, {{"ignore_window", true}});
  // Client acknowledgement: nothing is acknowledged, so the 512th message
  // must move the oldest entry to the history.
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q2", "FLOW_ACKMODE", "CLIENT"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  _mqClient_flow_failHistoryInsert_g = true;
  gd("enqueue", {"q2", 520});
  // The ring has 512 slots and keeps one for the next message, so 511 entries fit without the
  // history. Message 512 needs the oldest entry moved out; with the insert failing it has to be
  // refused before the application sees it.
  ASSERT_TRUE(flows_.waitMessages(511));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(flows_.received(), 511u);
  // The switch goes off before the connection is closed, so that the messages sent again after the
  // rebind find a history that works.
  _mqClient_flow_failHistoryInsert_g = false;
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE, 2));
  ASSERT_TRUE(flows_.waitMessages(520));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lock(flows_.mu);
  // Messages 512 to 520 were refused the first time and come again after the rebind. A message
  // that had been half taken would show here, either missing because its repeat was dropped or
  // present twice.
  EXPECT_EQ(flows_.payloads, expectedPayloads(1, 520));
}

struct CutThroughCase {
  const char *name;
  int directFirst;  // messages the publisher sends directly before any guaranteed copy
  int later;        // messages sent once the publisher is synchronised
};

class GdCutThrough : public GdConsumeTest, public ::testing::WithParamInterface<CutThroughCase> {};

TEST_P(GdCutThrough, EachMessageReachesTheApplicationOnceAndEveryGuaranteedCopyIsAcknowledged) {
  const CutThroughCase &c = GetParam();
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_FORWARDING_MODE", "CUT_THROUGH", "FLOW_ACK_TIMER_MS", "50"}),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  // With direct set the router sends each message twice, once directly and once as the guaranteed
  // copy from the endpoint. The publisher id is the same in both enqueues, so the second batch
  // belongs to the publisher the flow is already synchronised with.
  gd("enqueue", {"q1", c.directFirst}, {{"publisher_id", 7}, {"direct", true}});
  ASSERT_TRUE(flows_.waitMessages((size_t)c.directFirst));
  // Once synchronised, direct copies are delivered without waiting for
  // the spool; their guaranteed copies are then only acknowledged.
  gd("hold", {"q1", true});
  gd("enqueue", {"q1", c.later}, {{"publisher_id", 7}, {"direct", true}});
  int total = c.directFirst + c.later;
  // The guaranteed copies are held back at this point, so only the direct copies can satisfy this
  // wait.
  ASSERT_TRUE(flows_.waitMessages((size_t)total));
  gd("hold", {"q1", false});
  // Releasing the spool lets the held copies follow. The application has those messages already,
  // yet each copy has to be acknowledged or the endpoint would keep it: 5 in the twoBuffered case,
  // 23 in bufferOverflow.
  auto st = waitStats("q1", [&](const nlohmann::json &s) { return s["acked"] == total; });
  EXPECT_EQ(st["acked"], total) << st.dump();
  EXPECT_TRUE(st["ack_errors"].empty()) << st.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lock(flows_.mu);
  EXPECT_EQ(flows_.payloads, expectedPayloads(1, total));
}

INSTANTIATE_TEST_SUITE_P(Cases, GdCutThrough,
                         ::testing::Values(CutThroughCase{"twoBuffered", 2, 3},
                                           // The 21st buffered direct message drops the oldest one,
                                           // whose guaranteed copy then delivers it.
                                           CutThroughCase{"bufferOverflow", 21, 2}),
                         [](const ::testing::TestParamInfo<CutThroughCase> &i) { return std::string(i.param.name); });

struct CreateErrorCase {
  const char *name;
  std::vector<std::string> props;
  std::string text;
};

class GdCreateError : public GdConsumeTest, public ::testing::WithParamInterface<CreateErrorCase> {};

TEST_P(GdCreateError, IsRefusedWithItsText) {
  connectUp(baseProps(router_->compressedHost()));
  // A handle of its own, starting as null, shows that a refused creation leaves nothing behind for
  // the caller to destroy.
  mqClient_opaqueFlow flow = nullptr;
  EXPECT_EQ(createFlow(GetParam().props, &flow), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), GetParam().text);
  EXPECT_EQ(flow, nullptr);
  // The properties are checked before anything is sent, so the router must not have seen a bind
  // for a flow that was refused.
  EXPECT_TRUE(gdEvents("bind").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GdCreateError,
    ::testing::Values(
        CreateErrorCase{"noName", {"FLOW_WINDOW_SIZE", "10"}, "Flow property 'FLOW_BIND_NAME' is required"},
        CreateErrorCase{"unknown", {"FLOW_BIND_NAME", "q1", "FLOW_NOPE", "1"}, "Unknown flow property 'FLOW_NOPE'"},
        CreateErrorCase{"window", {"FLOW_BIND_NAME", "q1", "FLOW_WINDOW_SIZE", "256"},
                        "Invalid value '256' for flow property 'FLOW_WINDOW_SIZE'"},
        CreateErrorCase{"ackMode", {"FLOW_BIND_NAME", "q1", "FLOW_ACKMODE", "SOMETIMES"},
                        "Invalid value 'SOMETIMES' for flow property 'FLOW_ACKMODE'"}),
    [](const ::testing::TestParamInfo<CreateErrorCase> &i) { return std::string(i.param.name); });

TEST_F(GdConsumeTest, ASecondCutThroughFlowOnOneSessionIsRefused) {
  connectUp(baseProps(router_->compressedHost()));
  // There is no wait for the up notice: the limit applies from the creation of the first flow,
  // whether or not its bind has been answered.
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_FORWARDING_MODE", "CUT_THROUGH"}), MQCLIENT_OK);
  mqClient_opaqueFlow second = nullptr;
  EXPECT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_FORWARDING_MODE", "CUT_THROUGH"}, &second), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "A session has at most one cut-through flow");
  EXPECT_EQ(second, nullptr);
}

// The acknowledgement builder over a ring laid out by hand: a flow whose
// bind the router leaves unanswered, its ring filled on the test thread
// under the flow mutex, its acknowledgements read back from the router.
struct Entry {
  // Ids rise by one from slot to slot in the cases below, and the scan joins neighbours whose
  // entries are acknowledged into one range.
  uint64_t msgId;
  int32_t publisherId;
  uint16_t flags;
};

struct AckCase {
  const char *name;
  std::vector<Entry> entries;      // ring slots 0.., the next message's slot after them
  std::vector<size_t> rangesPerMsg;  // range counts of the messages that carry ranges
  std::vector<std::pair<uint64_t, uint64_t>> firstRanges;  // the first few, in order
  uint32_t start = 0;  // the slot of the first entry
};

// Builds n entries with the ids 1 to n for one publisher and asks flags for each id's state, so a
// case can describe 511 entries by the few that differ.
std::vector<Entry> numbered(int n, int32_t pub, std::function<uint16_t(int)> flags) {
  std::vector<Entry> v;
  for (int i = 1; i <= n; ++i) v.push_back({(uint64_t)i, pub, flags(i)});
  return v;
}

class GdAckRanges : public GdConsumeTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(GdAckRanges, MergesAcknowledgedEntriesIntoRangesWithinTheMessageLimits) {
  const AckCase &c = GetParam();
  connectUp(baseProps(router_->compressedHost()));
  // The bind stays unanswered and its timer runs for ten minutes, so the flow exists but never
  // comes up. No message and no retry can then change the ring while the test lays it out.
  gd("answer_binds", {{0, ""}});
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_BIND_TIMEOUT_MS", "600000"}), MQCLIENT_OK) << lastErrorText();
  auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(flow_, _MQCLIENT_HANDLE_FLOW));
  ASSERT_NE(f, nullptr);
  // The context thread shares this state. The mutex is held from the first change of the ring
  // until the counter has been read, so no timer can send acknowledgements from a ring that is
  // half filled.
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // Puts each slot in its reset state: id 0, no publisher, acknowledged by the application and
  // already sent to the router. Slots that a case does not fill must look finished, or the scan
  // would stop at them.
  for (auto &e : f->ack.ring) e = {0, -1, 0, _MQCLIENT_UNACKED_APP_ACKED | _MQCLIENT_UNACKED_ACK_SENT, 0};
  for (size_t i = 0; i < c.entries.size(); ++i)
    f->ack.ring[(c.start + i) % _MQCLIENT_FLOW_RING_SIZE] = {c.entries[i].msgId, c.entries[i].publisherId, 1,
                                                             c.entries[i].flags, c.entries[i].msgId};
  // The next message's slot follows the last entry and wraps at the end of the ring: with start
  // 400 and 511 entries it is (400 + 511) % 512 = 399, the one slot that stays free.
  f->ack.msgRxIndex = (uint32_t)((c.start + c.entries.size()) % _MQCLIENT_FLOW_RING_SIZE);
  f->ack.numUnAcked = (uint32_t)c.entries.size();
  _mqClient_flow_sendAcks(f, "test", true);
  // Sending clears the count of received messages not yet accounted for, even in the cases where
  // some entries still wait for the application.
  EXPECT_EQ(f->ack.numUnAcked, 0u);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  std::vector<nlohmann::json> withRanges;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    withRanges.clear();
    for (auto &e : gdEvents("ack"))
      if (!e[3].empty()) withRanges.push_back(e);
    if (withRanges.size() >= c.rangesPerMsg.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  std::vector<size_t> counts;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (auto &e : withRanges) {
    counts.push_back(e[3].size());
    // Field 4 of an ack event is the size of the whole message in bytes. The limit holds for each
    // message, beside the limit of 64 ranges.
    EXPECT_LE(e[4].get<int>(), 1400);
    for (auto &r : e[3]) ranges.emplace_back(r[0].get<uint64_t>(), r[1].get<uint64_t>());
  }
  EXPECT_EQ(counts, c.rangesPerMsg);
  // A case lists only its first few ranges, so the rest is cut off before the comparison. Taking
  // the smaller size matters: growing the vector would pad it with {0, 0} entries and hide how
  // many really came.
  ranges.resize(std::min(ranges.size(), c.firstRanges.size()));
  EXPECT_EQ(ranges, c.firstRanges);
}

constexpr uint16_t kAcked = _MQCLIENT_UNACKED_APP_ACKED;
// Acknowledging only the odd ids leaves no two neighbours to merge, so 200 entries need 100
// ranges: 64 and 36 where the count limits a message, 62 and 38 where the bytes do.
uint16_t oddAcked(int i) { return i % 2 ? kAcked : 0; }

// In the hole case id 6 is open, so 0 to 5 form one range and 7 another; in fullRing id 300 splits
// the ids the same way. There the entries start at slot 400: the first 112 fill slots 400 to 511,
// and the other 399 go on in slots 0 to 398.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdAckRanges,
    ::testing::Values(
        // Right after a reset the scan starts at the reset entries (id 0).
        AckCase{"afterReset", numbered(3, -1, [](int) { return kAcked; }), {1}, {{0, 3}}},
        AckCase{"hole",
                numbered(7, -1, [](int i) { return i == 6 ? (uint16_t)0 : kAcked; }),
                {2},
                {{0, 5}, {7, 7}}},
        // Entries already acknowledged to the router are included again.
        AckCase{"cumulative",
                numbered(4, -1, [](int i) { return (uint16_t)(i <= 2 ? kAcked | _MQCLIENT_UNACKED_ACK_SENT : kAcked); }),
                {1},
                {{0, 4}}},
        AckCase{"64RangesAMessage", numbered(200, -1, oddAcked), {64, 36}, {{0, 1}, {3, 3}, {5, 5}}},
        // Publisher ranges are 22 bytes: the 1400-byte limit comes first.
        AckCase{"1400Bytes", numbered(200, 7, oddAcked), {62, 38}, {{0, 1}, {3, 3}}},
        // Every slot but the next message's, from slot 400 on: the scan
        // wraps round the end of the ring.
        AckCase{"fullRing", numbered(511, -1, [](int i) { return i == 300 ? (uint16_t)0 : kAcked; }), {2},
                {{0, 299}, {301, 511}}, 400}),
    [](const ::testing::TestParamInfo<AckCase> &i) { return std::string(i.param.name); });

class GdRouterChange : public GdConsumeTest, public ::testing::WithParamInterface<bool> {};

// A rebind after a reconnection names the last message received, unless
// the virtual router changed: the flows are reset and start from nothing.
TEST_P(GdRouterChange, TheRebindCarriesTheLastMessageReceivedUnlessTheRouterChanged) {
  bool renamed = GetParam();
  connectUp(reconnecting());
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_ACK_TIMER_MS", "50"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  gd("enqueue", {"q1", 5});
  ASSERT_TRUE(flows_.waitMessages(5));
  waitStats("q1", [](const nlohmann::json &s) { return s["acked"] == 5; });
  // The new name has to be in place before the connection is closed, because the client compares
  // names when it connects again.
  if (renamed) router_->call("set_virtual_router_name", {"v:elsewhere"});
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE, 2));
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED), renamed ? 1 : 0);
  auto binds = gdEvents("bind");
  ASSERT_EQ(binds.size(), 2u);
  // Field 4 of a bind event is the last message id the client says it has received. The first bind
  // has none to name and sends 0; the second names 5, or 0 again when the flows were reset for
  // another router.
  EXPECT_EQ(binds[0][4], 0);
  EXPECT_EQ(binds[1][4], renamed ? 0 : 5);
}

INSTANTIATE_TEST_SUITE_P(Cases, GdRouterChange, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "renamed" : "same"; });

// A discard indication restarts a cut-through flow's synchronisation;
// without a cut-through flow it is only logged.
class GdDiscardIndication : public GdConsumeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GdDiscardIndication, RestartsTheCutThroughSynchronisation) {
  const bool cutThrough = GetParam();
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_FORWARDING_MODE", cutThrough ? "CUT_THROUGH" : "STORE_AND_FORWARD"}),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  if (cutThrough) {
    gd("enqueue", {"q1", 2}, {{"publisher_id", 7}, {"direct", true}});
    ASSERT_TRUE(flows_.waitMessages(2));
    // The flow stays in this state for the sync wait, 10 s unless a test changes it, so the
    // indication below meets a known state. It is the state that the expected log texts show as 3.
    ASSERT_TRUE(router_->waitFor([&] { return ctpState() == CTP_SYNC_TIME_WAIT; }));
  }
  // The capture starts after the first synchronisation, so the counts below hold only what the
  // indication itself causes.
  LogCapture log(MQCLIENT_LOG_INFO);
  gd("discard_indication", {"q1"});
  // The round trip returns after the client has handled what the router sent before it, so the log
  // and the state can be read without polling.
  barrier();
  if (cutThrough) {
    EXPECT_EQ(log.count("Received Discard Indication on non-cutThrough direct message ctpState=3, startSynchronize(), "
                        "numKnownPublishers/numSyncPublishers = (1/1)"),
              1)
        << log.text();
    EXPECT_EQ(log.count("CTP Flow synchronization start, current state = 3"), 1);
    EXPECT_EQ(ctpState(), CTP_SYNCHRONIZING);
  } else {
    EXPECT_EQ(log.count("Received DI in CTP FSM when there is no cut-through flow"), 1) << log.text();
  }
  // What comes next is still delivered once, in order.
  gd("enqueue", {"q1", 2}, {{"publisher_id", 7}, {"direct", cutThrough}});
  ASSERT_TRUE(flows_.waitMessages(cutThrough ? 4 : 2));
  std::lock_guard<std::mutex> lock(flows_.mu);
  // The cut-through run had two messages before the indication and gets two more, the other run
  // starts here with none; hence 4 against 2. Synchronising again must not repeat the first two.
  EXPECT_EQ(flows_.payloads, expectedPayloads(1, cutThrough ? 4 : 2));
}

INSTANTIATE_TEST_SUITE_P(Flows, GdDiscardIndication, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "cutThrough" : "storeAndForward"; });

// Synchronised on every publisher, a cut-through flow waits its sync wait
// (10 s; shortened here) before it takes direct messages as they come:
// then it acknowledges with the cut-through flag set.
TEST_F(GdConsumeTest, ACutThroughFlowEntersTransferAfterItsSynchronisationWait) {
  // The exchange hands back the old value, which is restored below for the tests that rely on the
  // long wait. The short one is set before the flow is created, so that its synchronisation runs
  // with it.
  const uint32_t wait = _mqClient_ctp_syncWaitMs_g.exchange(300);
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_FORWARDING_MODE", "CUT_THROUGH"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  LogCapture log;
  gd("enqueue", {"q1", 2}, {{"publisher_id", 7}, {"direct", true}});
  ASSERT_TRUE(flows_.waitMessages(2));
  // This is an expectation and not an assertion, so that a failure still goes on to the next line
  // and the global gets its old value back.
  EXPECT_TRUE(router_->waitFor([&] { return ctpState() == CTP_XFER; }));
  _mqClient_ctp_syncWaitMs_g = wait;
  EXPECT_EQ(log.count("Synchronized CTP state on all publishers, transition to CTP_SYNC_TIME_WAIT, "
                      "numKnownPublishers/numSyncPublishers = (1/1)"),
            1)
      << log.text();
  EXPECT_EQ(log.count("_mqClient_flow_sendAcks (ctp flow synchronized)"), 1);
}

// The session going down unbinds a flow: it says so, and a flow that asked
// for active indications hears first that it is no longer active.
class GdSessionDown : public GdConsumeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GdSessionDown, RaisesFlowInactiveBeforeUnboundWhenIndicationsWereAsked) {
  const bool indications = GetParam();
  connectUp(reconnecting());
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_ACTIVE_FLOW_IND", indications ? "1" : "0"}), MQCLIENT_OK)
      << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE, 2));
  std::vector<int> want = indications
                              ? std::vector<int>{MQCLIENT_FLOW_EVENT_UP_NOTICE, MQCLIENT_FLOW_EVENT_ACTIVE,
                                                 MQCLIENT_FLOW_EVENT_INACTIVE, MQCLIENT_FLOW_EVENT_SESSION_DOWN,
                                                 MQCLIENT_FLOW_EVENT_UP_NOTICE}
                              : std::vector<int>{MQCLIENT_FLOW_EVENT_UP_NOTICE, MQCLIENT_FLOW_EVENT_SESSION_DOWN,
                                                 MQCLIENT_FLOW_EVENT_UP_NOTICE};
  if (indications) {
    // The second active event follows the second up notice, so a test that waited for the up
    // notice alone could read the list one entry short.
    ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_ACTIVE, 2));
    want.push_back(MQCLIENT_FLOW_EVENT_ACTIVE);
  }
  // Comparing the full list checks the order as well: inactive has to stand before session down,
  // and a flow without indications must have neither an active nor an inactive event.
  EXPECT_EQ(flows_.eventList(), want);
  EXPECT_EQ(flows_.of(MQCLIENT_FLOW_EVENT_SESSION_DOWN), (std::pair<uint32_t, std::string>{0, "Session for Flow disconnected"}));
  if (indications) {
    EXPECT_EQ(flows_.of(MQCLIENT_FLOW_EVENT_INACTIVE), (std::pair<uint32_t, std::string>{0, "Session for Flow disconnected"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Flows, GdSessionDown, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "indications" : "plain"; });

// The answer to a topic endpoint's unsubscribe raises the session event of
// its outcome with the router's code and text; one that is not an answer
// raises nothing.
struct UnsubscribeAnswer {
  const char *name;
  nlohmann::json kwargs;
  // Tested for being negative before it is used as an event, so -1 both skips the wait and makes
  // the loop over the two outcomes expect a count of 0 for each.
  int event;  // -1: none
  uint32_t code;
  const char *text;
};

// GoogleTest finds this by argument lookup and names a parameter with it; for a struct without one
// it would print the raw bytes.
void PrintTo(const UnsubscribeAnswer &a, std::ostream *os) { *os << a.name; }

class GdUnsubscribeAnswer : public GdConsumeTest, public ::testing::WithParamInterface<UnsubscribeAnswer> {};

TEST_P(GdUnsubscribeAnswer, RaisesTheSessionEventOfItsOutcome) {
  const UnsubscribeAnswer &c = GetParam();
  connectUp(baseProps(router_->compressedHost()));
  gd("send_control", {clientName_, 6, 0}, c.kwargs);
  // The event is raised from the receive that parsed the answer, and so
  // queued for the context thread after it: the round trip below can come
  // back before it is delivered, so the awaited event is waited for first.
  if (c.event >= 0) {
    ASSERT_TRUE(rec_.waitEvent((mqClient_sessionEvent_t)c.event));
  }
  barrier();
  // Both outcomes are looked at in each case, so an answer that raised the right event and the
  // wrong one as well would still fail.
  for (int e : {MQCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_OK, MQCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_ERROR})
    EXPECT_EQ(rec_.count((mqClient_sessionEvent_t)e), e == c.event ? 1 : 0) << e;
  if (c.event < 0) return;
  EXPECT_EQ(rec_.infoOf((mqClient_sessionEvent_t)c.event), c.text);
  std::lock_guard<std::mutex> lock(rec_.mu);
  for (auto &e : rec_.events) {
    if (e.sessionEvent == c.event) {
      EXPECT_EQ(e.responseCode, c.code);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GdUnsubscribeAnswer,
    ::testing::Values(UnsubscribeAnswer{"ok", {{"code", 200}, {"text", "OK"}}, MQCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_OK,
                                        200, "OK"},
                      UnsubscribeAnswer{"refused", {{"code", 400}, {"text", "Unknown Durable Topic Endpoint"}},
                                        MQCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_ERROR, 400,
                                        "Unknown Durable Topic Endpoint"},
                      UnsubscribeAnswer{"notAnAnswer", nlohmann::json::object(), -1, 0, ""}),
    [](const ::testing::TestParamInfo<UnsubscribeAnswer> &i) { return std::string(i.param.name); });

// What a flow stamps on each message it delivers: the id it is delivered
// by (the router's ack id over its message id), the spooler's unique id the
// flow holds (taking a new one from a message that names it), and the mark
// its endpoint's behaviour asks for.
struct StampCase {
  const char *name;
  nlohmann::json endpoint;  // create_endpoint options
  // The ids expected on the three messages in order: the message ids 1, 2, 3, or the router's ack
  // ids where the endpoint gives them.
  std::vector<uint64_t> deliveryIds;
  std::vector<int64_t> spoolers;  // -1: none stamped
  bool marked;
};

void PrintTo(const StampCase &c, std::ostream *os) { *os << c.name; }

struct Stamps {
  std::mutex mu;
  std::vector<uint64_t> deliveryIds;
  std::vector<int64_t> spoolers;
  std::vector<bool> marks;
  // The values checked here are fields of the library's internal message, so this callback looks
  // the message up by its handle instead of using FlowRecorder's, and copies the fields while the
  // message is at hand.
  static int onMsg(mqClient_opaqueFlow, mqClient_opaqueMsg msg, void *user) {
    auto *r = static_cast<Stamps *>(user);
    mqClient_msg_t *m = _mqClient_msg_lookup(msg);
    std::lock_guard<std::mutex> lock(r->mu);
    r->deliveryIds.push_back(m->deliveryId);
    // The id field means something only when its flag is set. Recording -1 otherwise keeps a
    // message without a spooler id apart from one that was stamped with some value.
    r->spoolers.push_back((m->intFlags & _MQCLIENT_MSG_INT_SPOOLER_ID) ? (int64_t)m->spoolerUniqueId : -1);
    r->marks.push_back((m->intFlags & _MQCLIENT_MSG_INT_ENDPOINT_BEHAVIOUR) != 0);
    return 0;
  }
};

class GdStamps : public GdConsumeTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(GdStamps, EachMessageCarriesWhatItsFlowKnowsOfIt) {
  const StampCase &c = GetParam();
  connectUp(baseProps(router_->compressedHost()));
  // An endpoint of its own, as the options are given when it is created and q1 already exists
  // without them.
  gd("create_endpoint", {"qs"}, c.endpoint);
  Stamps stamps;
  const char *props[] = {"FLOW_BIND_NAME", "qs", nullptr};
  // Messages go to stamps and events to flows_, so the usual wait for the up notice still works
  // here.
  mqClient_flowFuncInfo_t fi{Stamps::onMsg, &stamps, FlowRecorder::onEvent, &flows_};
  ASSERT_EQ(mqClient_session_createFlow(props, session_, &flow_, &fi), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  gd("enqueue", {"qs", 3});
  ASSERT_TRUE(router_->waitFor([&] {
    // The lock is taken anew for each poll and let go in between; holding it across the wait would
    // block the callback that the wait depends on.
    std::lock_guard<std::mutex> lock(stamps.mu);
    return stamps.deliveryIds.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(stamps.mu);
  EXPECT_EQ(stamps.deliveryIds, c.deliveryIds);
  EXPECT_EQ(stamps.spoolers, c.spoolers);
  EXPECT_EQ(stamps.marks, std::vector<bool>(3, c.marked));
}

// With an offset of 1000 the messages 1 to 3 are delivered by the ids 1001 to 1003. In
// spoolerChanged the flow is bound with 77 and the messages name 88 from the second on, so the
// stamps read 77, 88, 88: the flow takes over the new id with the message that brings it.
INSTANTIATE_TEST_SUITE_P(
    Flows, GdStamps,
    ::testing::Values(StampCase{"plain", nlohmann::json::object(), {1, 2, 3}, {-1, -1, -1}, false},
                      StampCase{"ackIds", {{"ack_id_offset", 1000}}, {1001, 1002, 1003}, {-1, -1, -1}, false},
                      StampCase{"spooler", {{"spooler_id", 77}}, {1, 2, 3}, {77, 77, 77}, false},
                      StampCase{"spoolerChanged",
                                {{"spooler_id", 77}, {"spooler_later", 88}, {"spooler_from", 2}},
                                {1, 2, 3},
                                {77, 88, 88},
                                false},
                      // The flow keeps no spooler id it was not bound with.
                      StampCase{"spoolerInMessagesOnly",
                                {{"spooler_later", 88}},
                                {1, 2, 3},
                                {-1, -1, -1},
                                false},
                      StampCase{"behaviour", {{"behaviour", 0x0800}}, {1, 2, 3}, {-1, -1, -1}, true},
                      StampCase{"otherBehaviour", {{"behaviour", 0x0400}}, {1, 2, 3}, {-1, -1, -1}, false}),
    [](const ::testing::TestParamInfo<StampCase> &i) { return std::string(i.param.name); });

// With topic dispatch on, a flow's messages reach the flow, never the
// session's topic callbacks; and a flow destroyed from inside one of those
// callbacks (whose thread holds the dispatch mutex) goes once the dispatch
// is over, without a word to the flow.
struct DestroyingCallback {
  std::atomic<int> calls{0};
  mqClient_opaqueFlow victim = nullptr;
  // The value 99 marks that no destroy has returned yet; the test polls until it changes.
  std::atomic<int> rc{99};
  static int onMsg(void *, void *, void *user) {
    auto *d = static_cast<DestroyingCallback *>(user);
    // Only the first call destroys, since victim is null afterwards and a later message on the
    // topic would try again.
    if (d->calls++ == 0) d->rc = mqClient_flow_destroy(&d->victim);
    return 0;
  }
};

TEST_F(GdConsumeTest, WithTopicDispatchFlowMessagesReachTheFlowAndACallbackMayDestroyAFlow) {
  connectUp(baseProps(router_->compressedHost(), {"SESSION_TOPIC_DISPATCH", "1"}));
  DestroyingCallback cb;
  ASSERT_EQ(_mqClient_session_topicSubscribeWithCallback(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "gd/>",
                                                         DestroyingCallback::onMsg, &cb),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  gd("enqueue", {"q1", 2});
  ASSERT_TRUE(flows_.waitMessages(2));
  // The dispatch table now has a matching callback and the flow has had two messages, so a message
  // taken down the wrong path would have counted here.
  EXPECT_EQ(cb.calls.load(), 0);
  // A flow whose bind nobody answers: its destroy terminates it at once.
  gd("answer_binds", {{0, ""}});
  FlowRecorder pending;
  const char *props[] = {"FLOW_BIND_NAME", "q1", nullptr};
  mqClient_flowFuncInfo_t fi{FlowRecorder::onMsg, &pending, FlowRecorder::onEvent, &pending};
  ASSERT_EQ(mqClient_session_createFlow(props, session_, &cb.victim, &fi), MQCLIENT_OK) << lastErrorText();
  // Two binds, the first flow's and this one's. Waiting for the second makes sure that the request
  // is out and pending before the callback destroys its flow.
  ASSERT_TRUE(router_->waitFor([&] { return gdEvents("bind").size() == 2; }));
  router_->call("publish", {"gd/direct", "x"});
  // The callback stores rc after the destroy has returned. Seeing the atomic change therefore also
  // makes the new value of victim visible to this thread, which reads it next without a lock.
  ASSERT_TRUE(router_->waitFor([&] { return cb.rc.load() != 99; }));
  EXPECT_EQ(cb.rc.load(), MQCLIENT_OK);
  EXPECT_EQ(cb.victim, nullptr);
  // The flow goes only after the dispatch that destroyed it is over. The round trip gets past that
  // point, so the checks below see the session after the flow's end.
  barrier();
  EXPECT_EQ(mqClient_session_getState(session_), _MQCLIENT_SESSION_STATE_ESTABLISHED);
  EXPECT_TRUE(pending.eventList().empty());
}

// A blocking creation returns once the router has answered the bind:
// bound, or refused (or unanswered) with the reason, and no flow left.
struct BlockingBindCase {
  const char *name;
  nlohmann::json answer;  // the router's answer to the bind; [0, ""]: none
  mqClient_returnCode_t rc;
  int subCode;
  // A format string: the %s, where there is one, takes the session's log name, and the other texts
  // simply leave that argument unused.
  const char *text;
};

void PrintTo(const BlockingBindCase &c, std::ostream *os) { *os << c.name; }

class GdBlockingBind : public GdConsumeTest, public ::testing::WithParamInterface<BlockingBindCase> {};

TEST_P(GdBlockingBind, ReturnsTheBindsOutcome) {
  const BlockingBindCase &c = GetParam();
  connectUp(baseProps(router_->compressedHost()));
  // A null answer scripts nothing, so the router answers the bind by its own rules and accepts it.
  if (!c.answer.is_null()) gd("answer_binds", {c.answer});
  mqClient_opaqueFlow flow = nullptr;
  EXPECT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_BIND_BLOCKING", "1", "FLOW_BIND_TIMEOUT_MS", "200"}, &flow), c.rc)
      << lastErrorText();
  if (c.rc == MQCLIENT_OK) {
    EXPECT_NE(flow, nullptr);
    EXPECT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
    gd("enqueue", {"q1", 1});
    EXPECT_TRUE(flows_.waitMessages(1));
    return;
  }
  // The caller gets no handle from a failed creation, so the library has to remove the half-made
  // flow itself. The subcode tells a refusal from a timeout, which share the same return code.
  EXPECT_EQ(flow, nullptr);
  EXPECT_EQ(lastSubCode(), c.subCode);
  char text[256];
  snprintf(text, sizeof text, c.text, _mqClient_sessionLookup(session_)->logName);
  EXPECT_EQ(lastErrorText(), text);
  EXPECT_EQ(gdEvents("bind").size(), 1u);  // no retry: a blocking bind fails at once
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GdBlockingBind,
    ::testing::Values(BlockingBindCase{"bound", nullptr, MQCLIENT_OK, 0, ""},
                      BlockingBindCase{"refused", {503, "Unknown Queue"}, MQCLIENT_FAIL,
                                       MQCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME, "Unknown Queue"},
                      BlockingBindCase{"unanswered", {0, ""}, MQCLIENT_FAIL, MQCLIENT_SUBCODE_TIMEOUT,
                                       "mqClient_flow bind for session '%s' timed out"}),
    [](const ::testing::TestParamInfo<BlockingBindCase> &i) { return std::string(i.param.name); });

// The router stops reading and the session holds more than it may add to:
// a blocking bind, written on the context thread, cannot wait for room.
// The request is lost, the bind timer ends the creation, and no flow is
// left behind a failed call.
TEST_F(GdConsumeTest, ABlockingBindThatCannotBeWrittenEndsByItsTimerAndLeavesNoFlow) {
  // A small socket buffer and no compression let the connection fill up quickly, and with blocking
  // sends off a full session answers at once with MQCLIENT_WOULD_BLOCK, which the loop below looks
  // for.
  connectUp(baseProps(router_->plainHost(), {"SESSION_SEND_BLOCKING", "0", "SESSION_SOCKET_SEND_BUF_SIZE", "4096",
                                             "SESSION_COMPRESSION_LEVEL", "0"}));
  router_->call("stall", {clientName_});
  std::string big(256 * 1024, 'x');
  mqClient_returnCode_t sent = MQCLIENT_OK;
  // At most 64 messages of 256 KiB, 16 MiB in all, so a router that went on reading ends the loop
  // and fails the assertion after it instead of running for ever. Each message is freed whatever
  // its send returned.
  for (int i = 0; i < 64 && sent != MQCLIENT_WOULD_BLOCK; ++i) {
    mqClient_opaqueMsg m = makeMsg("flood/" + std::to_string(i), big);
    sent = mqClient_session_sendMsg(session_, m);
    mqClient_msg_free(&m);
  }
  ASSERT_EQ(sent, MQCLIENT_WOULD_BLOCK) << "the router took everything";
  mqClient_opaqueFlow flow = nullptr;
  EXPECT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_BIND_BLOCKING", "1", "FLOW_BIND_TIMEOUT_MS", "200"}, &flow),
            MQCLIENT_FAIL);
  // The subcode has to be the timeout. The full session must not surface as a would-block error
  // from a call that is meant to block until the bind has an outcome.
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TIMEOUT) << lastErrorText();
  EXPECT_EQ(flow, nullptr);
  // The router reads again before TearDown, so that the session is taken down over a connection
  // that moves.
  router_->call("resume", {clientName_});
}

// A stopped flow closes its window at the router, which sends it nothing;
// started again, it opens the window it was created with.
TEST_F(GdConsumeTest, AStoppedFlowTakesNothingUntilItIsStartedAgain) {
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_WINDOW_SIZE", "20"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  gd("enqueue", {"q1", 2});
  ASSERT_TRUE(flows_.waitMessages(2));
  // Field 6 of an ack event is the window that it announces to the router: stopping the flow
  // announces 0, starting it 20.
  auto windowSent = [&](int w) {
    for (auto &a : gdEvents("ack"))
      if (a[6] == w) return true;
    return false;
  };
  ASSERT_EQ(mqClient_flow_stop(flow_), MQCLIENT_OK) << lastErrorText();
  // The stop returns once the client has changed its window, which is before the router has heard
  // of it. Messages enqueued earlier than this wait could still be sent under the old window.
  ASSERT_TRUE(router_->waitFor([&] { return windowSent(0); }));
  gd("enqueue", {"q1", 3});
  barrier();
  EXPECT_EQ(flows_.received(), 2u);
  // The router's own count shows that the three messages were held back there, and not sent and
  // then dropped by the client.
  EXPECT_EQ(gd("stats", {"q1"})["deliveries"], 2);
  ASSERT_EQ(mqClient_flow_start(flow_), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitMessages(5));
  EXPECT_TRUE(windowSent(20));
  std::lock_guard<std::mutex> lock(flows_.mu);
  EXPECT_EQ(flows_.payloads, expectedPayloads(1, 5));
}

// Stop and start return once the flow has changed its window, also when
// the context thread is busy with something else as they are called.
TEST_F(GdConsumeTest, StopAndStartReturnOnceTheFlowChangedItsWindow) {
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_WINDOW_SIZE", "20"}), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(flow_, _MQCLIENT_HANDLE_FLOW));
  ASSERT_NE(f, nullptr);
  struct Row {
    mqClient_returnCode_t (*call)(mqClient_opaqueFlow);
    uint32_t window;
  };
  for (const Row &r : {Row{mqClient_flow_stop, 0u}, Row{mqClient_flow_start, 20u}}) {
    vntest::ContextThreadHold busy(ctx_, 200);
    ASSERT_TRUE(busy.held());
    ASSERT_EQ(r.call(flow_), MQCLIENT_OK) << lastErrorText();
    // The window is read straight after the call, with no wait in between. A stop or start that
    // only queued its work behind the busy context thread would still show the old value here.
    EXPECT_EQ(f->window, r.window);
  }
}

TEST_F(GdConsumeTest, StopAndStartRefuseABadHandle) {
  connectUp(baseProps(router_->compressedHost()));
  // An address that no creation has returned. The calls have to find out by looking the handle up,
  // as reading through it could crash, and they quote it in their error text.
  mqClient_opaqueFlow bad = reinterpret_cast<mqClient_opaqueFlow>(0x4000123);
  EXPECT_EQ(mqClient_flow_stop(bad), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Bad Flow pointer '0x4000123' in mqClient_flow_stop");
  EXPECT_EQ(mqClient_flow_start(bad), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Bad Flow pointer '0x4000123' in mqClient_flow_start");
}

// Where the endpoint's replay starts is named by the first bind only; a
// router that cannot replay refuses the flow at once.
struct ReplayCase {
  const char *name;
  const char *location;
  nlohmann::json sent;  // [kind byte, value in hex]
};

void PrintTo(const ReplayCase &c, std::ostream *os) { *os << c.name; }

class GdReplayStart : public GdConsumeTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(GdReplayStart, IsSentInTheFirstBindOnly) {
  gd("offer_replay", {true});
  connectUp(reconnecting());
  ASSERT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_REPLAY_START_LOCATION", GetParam().location}), MQCLIENT_OK)
      << lastErrorText();
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE));
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(flows_.waitEvent(MQCLIENT_FLOW_EVENT_UP_NOTICE, 2));
  auto binds = gdEvents("bind");
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0][5], GetParam().sent);
  // The second bind carries no start location. If it did, each reconnect would begin the replay
  // again and the application would get the same messages once more.
  EXPECT_TRUE(binds[1][5].is_null());
}

// For the date, 1700000000 is 6553f100 in hex and goes out as eight bytes, high byte first.
// BEGINNING has a kind byte and no value, and the 32 hex digits of the message id are sent as the
// 16 bytes they spell.
INSTANTIATE_TEST_SUITE_P(
    Locations, GdReplayStart,
    ::testing::Values(ReplayCase{"beginning", "BEGINNING", {0, ""}},
                      ReplayCase{"date", "DATE:1700000000", {1, "000000006553f100"}},
                      ReplayCase{"messageId", "RGMID:00112233445566778899aabbccddeeff",
                                 {2, "00112233445566778899aabbccddeeff"}}),
    [](const ::testing::TestParamInfo<ReplayCase> &i) { return std::string(i.param.name); });

TEST_F(GdConsumeTest, AReplayStartIsRefusedByARouterThatCannotReplayAndABadOneIsRefused) {
  connectUp(baseProps(router_->compressedHost()));
  EXPECT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_REPLAY_START_LOCATION", "BEGINNING"}), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Message Replay is not supported by router for this client");
  // The id has 2 hex digits where 32 are needed. This router cannot replay either, yet the text
  // speaks of the value, so the property is checked before the router's abilities are.
  EXPECT_EQ(createFlow({"FLOW_BIND_NAME", "q1", "FLOW_REPLAY_START_LOCATION", "RGMID:12"}), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Invalid value 'RGMID:12' for flow property 'FLOW_REPLAY_START_LOCATION'");
  EXPECT_TRUE(gdEvents("bind").empty());
}

}  // namespace
