// Topic subscriptions of a session against the local router: confirmed
// subscribe and unsubscribe, refusals with the router's text and sub-code,
// confirmation time-outs and the outstanding-response limit, re-application
// after a router restart, and delivery through the session's topic
// dispatch table to the callbacks of each subscription (wildcards too).
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "impl/mqClientSessionInt.h"
#include "sessionTest.h"

namespace {

// Deliveries seen by per-topic callbacks: {callback name, topic}.
struct TopicCallbacks {
  // Guards seen: callbacks append to it from the thread that delivers messages, while the test
  // thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> seen;

  // The topic is copied into a std::string, so an entry does not depend on the message once the
  // callback has returned. A destination without a name is recorded as an empty topic, which
  // matches none of the topics the tests ask for.
  void record(const char *name, mqClient_opaqueMsg msg) {
    mqClient_destination_t d{};
    mqClient_msg_getDestination(msg, &d, sizeof d);
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(name, d.dest ? d.dest : "");
    cv.notify_all();
  }
  // A set folds repeated deliveries to one callback into one name, so this tells who was called
  // but not how often. countFor supplies the other half.
  std::set<std::string> namesFor(const std::string &topic) {
    std::lock_guard<std::mutex> lock(mu);
    std::set<std::string> out;
    for (auto &e : seen)
      if (e.second == topic) out.insert(e.first);
    return out;
  }
  // Counts deliveries, not distinct callbacks. If "star" were called twice for one topic, namesFor
  // would still give one name while this gives 2, so comparing both with the expected set catches
  // duplicates.
  size_t countFor(const std::string &topic) {
    std::lock_guard<std::mutex> lock(mu);
    return (size_t)std::count_if(seen.begin(), seen.end(), [&](auto &e) { return e.second == topic; });
  }
};

// The callbacks are plain functions registered with a null user pointer, so they find their
// collector through this global. The fixture points it at its own member for the length of one
// test.
TopicCallbacks *g_callbacks = nullptr;

// Each name instantiates a function of its own with its own address, so several subscriptions can
// be told apart although they all pass a null user pointer. The same instantiation must be given
// to unsubscribe as was given to subscribe.
template <const char *Name>
int namedCallback(void *, void *msg, void *) {
  g_callbacks->record(Name, msg);
  return 0;
}
// Named arrays with static storage, because a string literal cannot be a template argument.
constexpr char kExact[] = "exact";
constexpr char kStar[] = "star";
constexpr char kPrefix[] = "prefix";
constexpr char kTail[] = "tail";

class SessionSubscribeTest : public SessionTest {
 protected:
  // The name is set in the constructor, before SetUp or any test body can use it. The process id
  // keeps parallel runs apart and the test name keeps tests apart. Tests also hand this name to
  // the router to close this client's connection or to publish to its inbox.
  SessionSubscribeTest() {
    clientName_ = "subtest/" + std::to_string(getpid()) + "/" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // GoogleTest builds a new fixture object for each test, so the global has to be pointed at the
  // new collector every time, and each test starts with an empty one.
  void SetUp() override {
    SessionTest::SetUp();
    g_callbacks = &callbacks_;
  }

  // The base teardown goes first: a callback that still runs during it dereferences g_callbacks
  // without a null check, so the pointer may be cleared only afterwards.
  void TearDown() override {
    SessionTest::TearDown();
    g_callbacks = nullptr;
  }

  // The router's login on its compressed listener, plus the test's own properties.
  std::vector<std::string> baseProps(std::vector<std::string> extra = {}) {
    // This overload hides the base class's, which also takes the host, so tests that need another
    // host list must call SessionTest::baseProps by its qualified name. The extra entries
    // alternate between property name and value.
    return SessionTest::baseProps(router_->compressedHost(), extra);
  }

  // Messages the session receive callback saw on topic.
  size_t sessionGot(const std::string &topic) {
    // The topic is compared as a whole, without wildcards, so pass the topic a message was
    // published to and not the subscription that matched it.
    std::lock_guard<std::mutex> lock(rec_.mu);
    return (size_t)std::count_if(rec_.messages.begin(), rec_.messages.end(),
                                 [&](auto &m) { return m.topic == topic; });
  }

  TopicCallbacks callbacks_;
};


TEST_F(SessionSubscribeTest, SubscribeAndUnsubscribeWaitForTheRoutersConfirmation) {
  connectUp(baseProps());
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/sub/a"),
            MQCLIENT_OK)
      << lastErrorText();
  // Confirmed means applied: no polling needed.
  EXPECT_TRUE(routerHasSubscription("test/sub/a"));
  // The result of publish follows the subscription: 1 while it is in place, and 0 for the same
  // topic after the confirmed unsubscribe below.
  EXPECT_EQ(router_->call("publish", {"test/sub/a", "one"}).get<int>(), 1);
  ASSERT_TRUE(rec_.waitMessages(1));
  ASSERT_EQ(mqClient_session_topicUnsubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/sub/a"),
            MQCLIENT_OK)
      << lastErrorText();
  EXPECT_FALSE(routerHasSubscription("test/sub/a"));
  EXPECT_EQ(router_->call("publish", {"test/sub/a", "two"}).get<int>(), 0);
}

TEST_F(SessionSubscribeTest, RequestedConfirmationArrivesAsSessionEvent) {
  connectUp(baseProps());
  // With this flag the call does not wait: MQCLIENT_IN_PROGRESS only means the request is under
  // way, and its outcome comes later as a session event.
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION, "test/ev/a"),
            MQCLIENT_IN_PROGRESS)
      << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_OK));
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    // Events of other kinds, such as the one for the connection coming up, are in the same list
    // and are skipped.
    for (auto &e : rec_.events)
      if (e.sessionEvent == MQCLIENT_SESSION_EVENT_SUBSCRIPTION_OK) {
        EXPECT_EQ(e.responseCode, 200u);
      }
  }
  EXPECT_TRUE(routerHasSubscription("test/ev/a"));
}

// A refused topic: the waiting caller gets the router's text and sub-code;
// a caller that asked for the event gets it there.
TEST_F(SessionSubscribeTest, RefusedTopicReportsTheRoutersErrorAndSubCode) {
  // Re-apply is switched on so that a wrongly kept topic would really be sent again, which the end
  // of the test looks for. The retries let the session come back by itself after the reset.
  connectUp(baseProps({"SESSION_REAPPLY_SUBSCRIPTIONS", "1", "SESSION_RECONNECT_RETRIES", "20",
                       "SESSION_RECONNECT_RETRY_WAIT_MS", "100"}));
  // One wildcard entry covers both topics below, so the waiting call and the event call meet the
  // same refusal.
  router_->call("reject_subscription", {"test/denied/>", 403, "Subscription ACL Denied"});
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/denied/a"),
            MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_SUBSCRIPTION_ACL_DENIED);
  EXPECT_EQ(lastErrorText(), "Subscription ACL Denied");

  // The call itself still succeeds in starting the request; the refusal can only be seen in the
  // event.
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION, "test/denied/b"),
            MQCLIENT_IN_PROGRESS);
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR));
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR), MQCLIENT_SUBCODE_SUBSCRIPTION_ACL_DENIED);
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    for (auto &e : rec_.events)
      if (e.sessionEvent == MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR) {
        EXPECT_EQ(e.responseCode, 403u);
      }
  }
  // Refused topics are not kept: a reconnection does not send them again.
  router_->call("reset");
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE, 1, 15000));
  // A subscribe event holds its kind at index 0 and the topic at index 2, hence the size check
  // before indexing. rfind with position 0 is a prefix test: it gives 0 for "test/denied/a" and
  // npos for a topic that starts otherwise.
  for (auto &ev : router_->call("events"))
    if (ev.is_array() && ev.size() >= 3 && ev[0] == "subscribe") {
      EXPECT_EQ(ev[2].get<std::string>().rfind("test/denied", 0), std::string::npos) << ev.dump();
    }
}

// A subscription sent without a correlation tag (flags 0, or re-applied
// after a reconnection) that the router refuses: the router answers
// without a tag, echoing the request. The application hears of it, and
// the topic is forgotten: the next reconnection does not send it again.
struct UntaggedRefusalCase {
  // Becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char *name;
  bool atReconnect;  // refused only when the re-apply sends it
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of
// dumping the bytes of the struct.
void PrintTo(const UntaggedRefusalCase &c, std::ostream *os) { *os << c.name; }

class SessionSubscribeUntaggedRefusalTest : public SessionSubscribeTest,
                                            public ::testing::WithParamInterface<UntaggedRefusalCase> {};

TEST_P(SessionSubscribeUntaggedRefusalTest, RaisesTheRoutersErrorAndForgetsTheTopic) {
  connectUp(baseProps({"SESSION_REAPPLY_SUBSCRIPTIONS", "1", "SESSION_RECONNECT_RETRIES", "20",
                       "SESSION_RECONNECT_RETRY_WAIT_MS", "100"}));
  const std::string topic = "test/untagged/refused";
  // waitEvent takes the total number of notices so far, so each reconnection raises the count
  // first. "AtReconnect" waits for 1 and then 2, while "WhileEstablished" reconnects once and
  // waits for 1.
  int reconnects = 0;
  if (!GetParam().atReconnect) router_->call("reject_subscription", {topic, 403, "Subscription ACL Denied"});
  // MQCLIENT_OK says nothing about the router's answer here: with flags 0 the call returns the
  // same value whether the topic is about to be refused or accepted.
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, 0, topic.c_str()), MQCLIENT_OK) << lastErrorText();
  // The control topic: without it, a re-apply that sent nothing at all would also pass the check
  // that the refused topic is missing.
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, 0, "test/untagged/kept"), MQCLIENT_OK) << lastErrorText();
  if (GetParam().atReconnect) {
    // An unconfirmed subscribe may not have been handled when the call returns. The barrier's
    // round trip on the same session comes after it, so the router's state can be checked without
    // polling.
    barrier();
    ASSERT_TRUE(routerHasSubscription(topic));
    // The refusal is put in place only after the topic was accepted once, so the re-apply is the
    // first request to run into it.
    router_->call("reject_subscription", {topic, 403, "Subscription ACL Denied"});
    router_->call("close_session", {clientName_});
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE, ++reconnects, 15000));
  }
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR));
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR), MQCLIENT_SUBCODE_SUBSCRIPTION_ACL_DENIED);
  // No call is waiting for this answer, so the event text has to name the topic for the
  // application to know which subscription failed.
  EXPECT_NE(rec_.infoOf(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR).find("Topic '" + topic + "'"), std::string::npos)
      << rec_.infoOf(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR);
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    for (auto &e : rec_.events)
      if (e.sessionEvent == MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR) {
        EXPECT_EQ(e.responseCode, 403u);
      }
  }
  // Refusals and events cleared, the session thrown out: the re-apply
  // sends the kept topic only.
  router_->call("reset");
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE, ++reconnects, 15000));
  barrier();
  EXPECT_TRUE(routerHasSubscription("test/untagged/kept"));
  for (auto &ev : router_->call("events"))
    if (ev.is_array() && ev.size() >= 3 && ev[0] == "subscribe") {
      EXPECT_NE(ev[2].get<std::string>(), topic) << ev.dump();
    }
  // Counted over the whole test: the one refusal was reported once, and the second reconnection
  // added no further error.
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR), 1);
}

INSTANTIATE_TEST_SUITE_P(Refusals, SessionSubscribeUntaggedRefusalTest,
                         ::testing::Values(UntaggedRefusalCase{"WhileEstablished", false},
                                           UntaggedRefusalCase{"AtReconnect", true}),
                         [](const ::testing::TestParamInfo<UntaggedRefusalCase> &i) { return std::string(i.param.name); });

// A family of two host lists, one router each: what the family
// subscribes to reaches both routers, made while both children are up
// (without a tag, and waiting for the confirmation, which the first
// answer gives), or kept before the connection and re-applied by each
// child from the family's list.
struct FamilyCase {
  const char *name;
  bool beforeConnect;  // the untagged subscription is made before connect (kept for the re-apply)
};

void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.name; }

class SessionSubscribeFamilyTest : public SessionSubscribeTest, public ::testing::WithParamInterface<FamilyCase> {
 protected:
  // The second router is started once for the whole suite and shared by its cases. A start error
  // is stored here and asserted in SetUp, so each test reports it instead of running against a
  // router that is not there.
  static void SetUpTestSuite() {
    SessionSubscribeTest::SetUpTestSuite();
    other_ = new vntest::LocalRouter();
    otherError_ = other_->start({false});
  }
  static void TearDownTestSuite() {
    delete other_;
    other_ = nullptr;
    SessionSubscribeTest::TearDownTestSuite();
  }
  // Both cases subscribe to the same topics. Without the reset, events left by the first case
  // would make subscribed() true in the second before its session had sent anything.
  void SetUp() override {
    SessionSubscribeTest::SetUp();
    ASSERT_TRUE(otherError_.empty()) << otherError_;
    other_->call("reset");
  }

  // The router took a subscription to the topic from one of its sessions.
  static bool subscribed(vntest::LocalRouter *r, const std::string &topic) {
    // Only an event with code 200 counts, so a request the router refused is not taken for a
    // subscription. The code sits at index 3, hence at least four entries.
    for (auto &ev : r->call("events"))
      if (ev.is_array() && ev.size() >= 4 && ev[0] == "subscribe" && ev[2] == topic && ev[3] == 200) return true;
    return false;
  }

  // Meant to be polled. A session that cannot be looked up gives false instead of failing the
  // test, and the child list is walked under the mutex of the shared block because the library's
  // own threads may change it meanwhile.
  bool bothChildrenUp() {
    _mqClient_session_t *s = _mqClient_sessionLookup(session_);
    if (s == nullptr) return false;
    int n = 0;
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p)
      n += k->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED ? 1 : 0;
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    // Exactly two, one child for each host list. A family with a single child up must not pass,
    // since a subscription made then could miss the other router.
    return n == 2;
  }

  static inline vntest::LocalRouter *other_ = nullptr;
  static inline std::string otherError_;
};

TEST_P(SessionSubscribeFamilyTest, SubscriptionsReachEveryRouterOfTheFamily) {
  const bool early = GetParam().beforeConnect;
  // The semicolon separates the host lists, so this makes two children, where a comma would not be
  // used. Re-apply must be on in the early case, as a subscribe before connect is otherwise
  // refused as not ready.
  ASSERT_EQ(create(SessionTest::baseProps(router_->compressedHost() + ";" + other_->compressedHost(),
                                         {"SESSION_REAPPLY_SUBSCRIPTIONS", early ? "1" : "0"})),
            MQCLIENT_OK)
      << lastErrorText();
  if (early) {
    EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, 0, "test/family/plain"), MQCLIENT_OK) << lastErrorText();
  }
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  // The test does not take the return of connect as proof that both children are established. In
  // the late case re-apply is off, so a child that came up after the subscribe would have no
  // second chance to get the topic.
  ASSERT_TRUE(router_->waitFor([&] { return bothChildrenUp(); }));
  if (!early) {
    EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, 0, "test/family/plain"), MQCLIENT_OK) << lastErrorText();
  }
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/family/confirmed"),
            MQCLIENT_OK)
      << lastErrorText();
  // Polled for both topics: the plain one is never confirmed to the caller, and the confirmed one
  // returns on the first answer, when the other router may still be working on it.
  for (vntest::LocalRouter *r : {router_, other_}) {
    EXPECT_TRUE(r->waitFor([&] { return subscribed(r, "test/family/plain"); }));
    EXPECT_TRUE(r->waitFor([&] { return subscribed(r, "test/family/confirmed"); }));
  }
  // Each router publishes a different topic, so the two messages can only arrive if both children
  // deliver to the family's callback.
  EXPECT_EQ(router_->call("publish", {"test/family/plain", "one"}).get<int>(), 1);
  EXPECT_EQ(other_->call("publish", {"test/family/confirmed", "two"}).get<int>(), 1);
  EXPECT_TRUE(rec_.waitMessages(2));
}

INSTANTIATE_TEST_SUITE_P(Families, SessionSubscribeFamilyTest,
                         ::testing::Values(FamilyCase{"WhileUp", false}, FamilyCase{"KeptBeforeConnect", true}),
                         [](const ::testing::TestParamInfo<FamilyCase> &i) { return std::string(i.param.name); });

TEST_F(SessionSubscribeTest, UnansweredSubscriptionTimesOutAndFreesItsSlot) {
  // One second is short enough for a test, and the limit of 1 makes a single leaked record
  // visible, because it would use up all the room there is.
  connectUp(baseProps({"SESSION_SUBCONFIRM_TIMEOUT_MS", "1000", "SESSION_SMP_RESPONSE_LIMIT", "1"}));
  // The entry makes the router swallow one request for this topic. The first subscribe below gets
  // no answer, while the second, for the same topic, is confirmed.
  router_->call("reject_subscription", {"test/silent", 0, "", 1});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/silent"),
            MQCLIENT_FAIL);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TIMEOUT) << lastErrorText();
  // The bound is 100 ms under the configured 1000 ms, which leaves room for timer rounding and
  // still proves that the call waited.
  EXPECT_GE(ms, 900);
  // With a limit of one outstanding response, a record left behind would
  // block this one for another time-out.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/silent"),
            MQCLIENT_OK)
      << lastErrorText();
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // If the timed-out record still held the only slot, this call would have to wait about another
  // second and exceed the bound.
  EXPECT_LT(ms, 900);
}

TEST_F(SessionSubscribeTest, OutstandingResponseLimitWouldBlockWithoutBlockingSubscribe) {
  // With blocking subscribe off, a call that finds no room for another outstanding response
  // returns at once instead of waiting for a slot.
  connectUp(baseProps({"SESSION_SUBCONFIRM_TIMEOUT_MS", "1000", "SESSION_SMP_RESPONSE_LIMIT", "1",
                       "SESSION_SUBSCRIBE_BLOCKING", "0"}));
  router_->call("reject_subscription", {"test/slow/a", 0, "", 1});
  // Takes the only slot and keeps it, since the router leaves this request unanswered until the
  // time-out.
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION, "test/slow/a"),
            MQCLIENT_IN_PROGRESS);
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION, "test/slow/b"),
            MQCLIENT_WOULD_BLOCK);
  // The time-out completes the first as an error event, and frees the room.
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR, 1, 5000));
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR), MQCLIENT_SUBCODE_TIMEOUT);
  // The same call that would have blocked is accepted now, which shows that the time-out gave the
  // slot back and that the earlier attempt left nothing behind.
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION, "test/slow/b"),
            MQCLIENT_IN_PROGRESS);
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_OK));
}

TEST_F(SessionSubscribeTest, KeptSubscriptionsAreReappliedAfterARouterRestart) {
  auto props = baseProps({"SESSION_RECONNECT_RETRIES", "20", "SESSION_RECONNECT_RETRY_WAIT_MS", "100",
                          "SESSION_REAPPLY_SUBSCRIPTIONS", "1", "SESSION_TOPIC_DISPATCH", "1"});
  // Before the connection: kept, and sent with the re-apply.
  ASSERT_EQ(create(props), MQCLIENT_OK) << lastErrorText();
  // Accepted without a connection only because re-apply is on; the next test makes the same kind
  // of call without it and gets MQCLIENT_NOT_READY.
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, 0, "test/re/early"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  // Checked without polling: by the time of the up notice, the kept subscriptions have been
  // applied at the router.
  EXPECT_TRUE(routerHasSubscription("test/re/early"));
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/re/*/x"),
            MQCLIENT_OK);
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/re/gone"),
            MQCLIENT_OK);
  // Unsubscribing must also remove the topic from the kept list, or the re-apply after the restart
  // would bring it back.
  ASSERT_EQ(mqClient_session_topicUnsubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/re/gone"),
            MQCLIENT_OK);
  router_->restart();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE, 1, 15000));
  EXPECT_TRUE(routerHasSubscription("test/re/early"));
  EXPECT_TRUE(routerHasSubscription("test/re/*/x"));
  EXPECT_FALSE(routerHasSubscription("test/re/gone"));
  // The session's own inbox subscription has to return as well, although the application never
  // subscribed to it.
  EXPECT_TRUE(routerHasSubscription(inboxTopic() + "/>"));
  // The local dispatch table survived too: both reach the session.
  router_->call("publish", {"test/re/early", "a"});
  router_->call("publish", {"test/re/y/x", "b"});
  ASSERT_TRUE(rec_.waitMessages(2));
  EXPECT_EQ(sessionGot("test/re/early"), 1u);
  EXPECT_EQ(sessionGot("test/re/y/x"), 1u);
}

TEST_F(SessionSubscribeTest, WithoutReapplySubscribeBeforeConnectIsNotReady) {
  ASSERT_EQ(create(baseProps()), MQCLIENT_OK) << lastErrorText();
  // The result is MQCLIENT_NOT_READY and not MQCLIENT_FAIL: the arguments are fine, only the
  // session's state is wrong.
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, 0, "test/nr"), MQCLIENT_NOT_READY);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
  std::string text = lastErrorText();
  // The session name stands between the two checked pieces, so the start and the end of the
  // sentence are compared separately.
  EXPECT_EQ(text.rfind("Attempt to call mqClient_session_topicSubscribeExt when session '", 0), 0u) << text;
  EXPECT_NE(text.find("' not established"), std::string::npos) << text;
}

// Each message reaches exactly the callbacks whose subscription matches
// it: exact topics, "*" as a level, "prefix*" levels and a trailing ">".
TEST_F(SessionSubscribeTest, TopicDispatchReachesTheMatchingCallbacks) {
  connectUp(baseProps({"SESSION_TOPIC_DISPATCH", "1"}));
  const int wait = MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM;
  ASSERT_EQ(_mqClient_session_topicSubscribeWithCallback(session_, wait, "test/d/a", namedCallback<kExact>, nullptr),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_EQ(_mqClient_session_topicSubscribeWithCallback(session_, wait, "test/d/*", namedCallback<kStar>, nullptr),
            MQCLIENT_OK);
  ASSERT_EQ(_mqClient_session_topicSubscribeWithCallback(session_, wait, "test/d/pre*", namedCallback<kPrefix>, nullptr),
            MQCLIENT_OK);
  ASSERT_EQ(_mqClient_session_topicSubscribeWithCallback(session_, wait, "test/d/>", namedCallback<kTail>, nullptr),
            MQCLIENT_OK);
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, wait, "test/plain/x"), MQCLIENT_OK);
  // Applied at the router, then taken out of the local table only.
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, wait, "test/local/x"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_session_topicUnsubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY, "test/local/x"),
            MQCLIENT_OK);
  // The router therefore still sends "test/local/x" to the session, and it is the local table that
  // finds no match and drops it. That is why its row below expects no callback and a session count
  // of 0.
  EXPECT_TRUE(routerHasSubscription("test/local/x"));

  struct Case {
    std::string topic;
    std::set<std::string> callbacks;
    size_t session;
  };
  // "test/d/pre" shows that "pre*" also matches with nothing after the prefix, and "test/d/xpre"
  // that the prefix must start the level. "test/d/a/b" has one level more than "*" can cover, so
  // only ">" is left. A message taken by a callback does not reach the session callback too, hence
  // the zeros.
  const std::vector<Case> cases = {
      {"test/d/a", {"exact", "star", "tail"}, 0},
      {"test/d/prefix", {"star", "prefix", "tail"}, 0},
      {"test/d/pre", {"star", "prefix", "tail"}, 0},
      {"test/d/a/b", {"tail"}, 0},
      {"test/d/xpre", {"star", "tail"}, 0},
      {"test/plain/x", {}, 1},
      {"test/local/x", {}, 0},
  };
  for (auto &c : cases) router_->call("publish", {c.topic, "m"});
  // The inbox is in the table as well, and the router keeps order: once
  // this arrives, every message above has been dispatched.
  std::string sentinel = router_->call("publish_inbox", {"done", "end"}, {{"client_name", clientName_}}).get<std::string>();
  ASSERT_TRUE(rec_.waitMessages(2)) << "plain and inbox messages";
  {
    // waitMessages(2) counts messages without looking at them, so a wrongly delivered one could
    // satisfy it early. This waits for the sentinel itself; a time-out here shows up in the
    // sentinel count after the loop.
    std::unique_lock<std::mutex> lock(rec_.mu);
    rec_.cv.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::any_of(rec_.messages.begin(), rec_.messages.end(), [&](auto &m) { return m.topic == sentinel; });
    });
  }
  for (auto &c : cases) {
    EXPECT_EQ(callbacks_.namesFor(c.topic), c.callbacks) << c.topic;
    EXPECT_EQ(callbacks_.countFor(c.topic), c.callbacks.size()) << c.topic;
    EXPECT_EQ(sessionGot(c.topic), c.session) << c.topic;
  }
  // Exactly one delivery, which also proves that the wait above ended because the sentinel came.
  EXPECT_EQ(sessionGot(sentinel), 1u);

  // Removing the last callback of a topic unsubscribes it at the router;
  // removing one of several leaves the router alone.
  ASSERT_EQ(_mqClient_session_topicUnsubscribeWithCallback(session_, wait, "test/d/a", namedCallback<kExact>, nullptr),
            MQCLIENT_OK)
      << lastErrorText();
  // "test/d/a" still matches the three wildcard subscriptions, but the router keeps each
  // subscription string on its own, so only the exact one is gone.
  EXPECT_FALSE(routerHasSubscription("test/d/a"));
  EXPECT_TRUE(routerHasSubscription("test/d/*"));
}

TEST_F(SessionSubscribeTest, TopicDispatchSendsOneRequestPerTopic) {
  connectUp(baseProps({"SESSION_TOPIC_DISPATCH", "1"}));
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/once"),
            MQCLIENT_OK);
  // The topic is already in the dispatch table, so the call succeeds without sending the router a
  // second request.
  EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, 0, "test/once"), MQCLIENT_OK);
  int subscribes = 0;
  for (auto &ev : router_->call("events"))
    if (ev.is_array() && ev.size() >= 3 && ev[0] == "subscribe" && ev[2] == "test/once") ++subscribes;
  EXPECT_EQ(subscribes, 1);
}

TEST_F(SessionSubscribeTest, BadArgumentsFailWithTheirSubCodeAndText) {
  // Created but not connected: the argument errors below must be found before the session's state
  // is looked at, or each row would give MQCLIENT_NOT_READY.
  ASSERT_EQ(create(baseProps()), MQCLIENT_OK) << lastErrorText();
  const std::string fn = "mqClient_session_topicSubscribeExt";
  // One character over the limit of 250.
  std::string longTopic(251, 'a');
  struct Case {
    const char *topic;
    uint32_t flags;
    mqClient_subCode_t sub;
    std::string text;
  };
  // The reported index is that of the separator that closes the empty level: in "a//b" the second
  // slash is at 2, in "/a" the first is at 0. The last row fails because this session was created
  // without topic dispatch. An empty text means that the message is not compared.
  const std::vector<Case> cases = {
      {nullptr, 0, MQCLIENT_SUBCODE_PARAM_NULL_PTR, "Null topic pointer in " + fn},
      {"", 0, MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX, "Topic '' is empty in " + fn},
      {longTopic.c_str(), 0, MQCLIENT_SUBCODE_TOPIC_TOO_LARGE,
       "Topic '" + longTopic + "' is too long (max length 250) in " + fn},
      {"a//b", 0, MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX, "Topic 'a//b' contains an empty level at index 2 in " + fn},
      {"/a", 0, MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX, "Topic '/a' contains an empty level at index 0 in " + fn},
      {"a/b", MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY | MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION,
       MQCLIENT_SUBCODE_PARAM_CONFLICT, ""},
      {"a/b", MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY, MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.topic ? c.topic : "(null)");
    EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, c.flags, c.topic), MQCLIENT_FAIL);
    EXPECT_EQ(lastSubCode(), c.sub);
    // A text longer than the error record is cut, never overrun.
    if (!c.text.empty()) {
      // The expected text is cut to the length actually returned, so a shortened message passes as
      // long as it is a true prefix.
      EXPECT_EQ(lastErrorText(), c.text.substr(0, lastErrorText().size()));
    }
    if (!c.text.empty()) {
      // The prefix check alone would accept an empty message. This demands the full text when it
      // is under 200 characters and at least 200 otherwise, as in the row with the 251-character
      // topic.
      EXPECT_GE(lastErrorText().size(), std::min<size_t>(c.text.size(), 200));
    }
  }
  // 250 characters is the longest topic.
  std::string longest(250, 'a');
  // The session is not connected, so success cannot be expected; anything but MQCLIENT_FAIL shows
  // that the topic passed the argument checks.
  EXPECT_NE(mqClient_session_topicSubscribeExt(session_, 0, longest.c_str()), MQCLIENT_FAIL) << lastErrorText();
}

// A receive callback runs on the context thread, which must never block.
TEST_F(SessionSubscribeTest, WaitingSubscribeFromTheContextThreadIsRefused) {
  connectUp(baseProps({"SESSION_TOPIC_DISPATCH", "1"}));
  // Static, because the callback must be a lambda without captures to convert to a plain function
  // pointer. The results are atomic since the context thread writes them and the test thread reads
  // them.
  static std::atomic<int> result{99};
  static std::atomic<int> subCode{0};
  static mqClient_opaqueSession session = nullptr;
  session = session_;
  auto cb = [](void *, void *, void *) -> int {
    result = mqClient_session_topicSubscribeExt(session, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/ctx/other");
    // Read before the next library call, which could replace the error information of this thread.
    subCode = mqClient_getLastErrorInfo()->subCode;
    // Without a wait it goes out from inside the callback.
    mqClient_session_topicSubscribeExt(session, 0, "test/ctx/second");
    return 0;
  };
  ASSERT_EQ(_mqClient_session_topicSubscribeWithCallback(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM,
                                                         "test/ctx/go", cb, nullptr),
            MQCLIENT_OK);
  router_->call("publish", {"test/ctx/go", "x"});
  // The callback sends this subscription last, after storing both results, so once the router has
  // it they are final and can be read.
  ASSERT_TRUE(router_->waitFor([&] { return routerHasSubscription("test/ctx/second"); }));
  EXPECT_EQ(result.load(), MQCLIENT_FAIL);
  EXPECT_EQ(subCode.load(), MQCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT);
  // The refusal happened before anything was sent; a request that went out and merely was not
  // waited for would be found here.
  EXPECT_FALSE(routerHasSubscription("test/ctx/other"));
}

// The local router grants no shared or no-export subscriptions.
TEST_F(SessionSubscribeTest, SharedAndNoExportTopicsNeedTheRoutersCapability) {
  // The two modes refuse through different paths with different texts, so the whole set of topics
  // runs once for each, with a new session every time.
  for (const char *dispatch : {"0", "1"}) {
    SCOPED_TRACE(std::string("topic dispatch ") + dispatch);
    connectUp(baseProps({"SESSION_TOPIC_DISPATCH", dispatch}));
    const bool on = dispatch[0] == '1';
    struct Case {
      const char *topic;
      const char *kind;
    };
    // The last topic carries both prefixes and is reported as shared, so the shared check decides
    // the wording when both apply.
    for (const Case &c : {Case{"#share/g/t/x", "shared"}, Case{"#noexport/t/x", "noexport"},
                          Case{"#noexport/#share/g/t", "shared"}}) {
      SCOPED_TRACE(c.topic);
      EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, c.topic),
                MQCLIENT_FAIL);
      // The sub-code is the same for both kinds; only the text tells a no-export refusal from a
      // shared one, and only with topic dispatch on.
      EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_NOT_SUPPORTED);
      if (on)
        EXPECT_EQ(lastErrorText(), std::string("_mqClient_subscriptionStorage_subscribeSharedNoExport: Deduro Message "
                                               "Router does not support ") +
                                       c.kind + " subscription - '" + c.topic + "'");
      else
        EXPECT_EQ(lastErrorText().rfind(std::string("Router does not support #share and #noexport subscriptions on "
                                                    "topic '") +
                                            c.topic + "' in mqClient_session_topicSubscribeExt for session '",
                                        0),
                  0u)
            << lastErrorText();
      EXPECT_FALSE(routerHasSubscription(c.topic));
    }
    // A group name with nothing after it is an ordinary topic.
    EXPECT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "#share/g"),
              MQCLIENT_OK)
        << lastErrorText();
    // The session must be gone before the next round, which creates another one in session_ under
    // the same client name.
    mqClient_session_disconnect(session_);
    EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
  }
}

TEST_F(SessionSubscribeTest, UnsubscribingAnUnknownTopicReportsNotFound) {
  // The duplicate and not-found errors can be ignored by configuration; 0 lets them through, so
  // the test can see them.
  connectUp(baseProps({"SESSION_TOPIC_DISPATCH", "1", "SESSION_IGNORE_DUP_SUBSCRIPTION_ERROR", "0"}));
  EXPECT_EQ(mqClient_session_topicUnsubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/never"),
            MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND);
  EXPECT_EQ(lastErrorText(), "Subscription Not Found");
  // Nothing waits for this answer, so the same refusal that failed the call above now arrives as
  // an event, with the same text.
  EXPECT_EQ(mqClient_session_topicUnsubscribeExt(session_, 0, "test/never"), MQCLIENT_IN_PROGRESS);
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR));
  EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR), "Subscription Not Found");
}

}  // namespace
