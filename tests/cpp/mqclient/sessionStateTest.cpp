// Session states and events across connections against the local router:
// the virtual router name changing between connections, what a failed
// session leaves behind in its subscription storage, and the steps a
// destroy logs.
#include "impl/mqClientSessionInt.h"
#include "logCapture.h"
#include "sessionLifeFixture.h"

namespace {

class SessionStateTest : public SessionLifeTest {
 protected:
  // Reconnects after the router dropped the connection and waits for it.
  void dropAndReconnect(int n) {
    router_->call("close_session", {clientName_});
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE, n));
  }
};

TEST_F(SessionStateTest, VirtualRouterNameChangeIsReportedAfterTheReconnection) {
  ASSERT_EQ(create(props({"SESSION_RECONNECT_RETRIES", "3"})), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  dropAndReconnect(1);  // the same router: nothing to report
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED), 0);
  router_->call("set_virtual_router_name", {"v:elsewhere"});
  dropAndReconnect(2);
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED));
  EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED), "v:elsewhere");
  EXPECT_STREQ(_mqClient_sessionEventText(MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED),
               "Virtual Router Name changed after reconnect");
  // After "Session reconnected", and once.
  auto codes = rec_.eventCodes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes.back(), MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED);
  EXPECT_EQ(codes[codes.size() - 2], MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE);
  dropAndReconnect(3);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED), 1);
}

// A peer subscription routed through the session (source-topic routing)
// does not outlive the session's failure.
TEST_F(SessionStateTest, FailedSessionDropsThePeerSubscriptionsRoutedThroughIt) {
  ASSERT_EQ(create(props({"SESSION_RECONNECT_RETRIES", "0"})), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  _mqClient_session_t *s = _mqClient_sessionLookup(session_);
  ASSERT_NE(s, nullptr);
  uint32_t code = 0;
  const char *text = nullptr;
  bool forward = false, mark = false;
  {
    // Peer requests are handled under the session mutex.
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    EXPECT_EQ(_mqClient_subscriptionStorage_handlePeerTopicSub(&s->subs, s, "peer/a", 6, true, 0, true, &code,
                                                                &text, &forward, &mark),
              MQCLIENT_OK);
    EXPECT_EQ(_mqClient_subscriptionStorage_handlePeerTopicSub(&s->subs, s, "peer/*", 6, true, 0, true, &code,
                                                                &text, &forward, &mark),
              MQCLIENT_OK);
    EXPECT_NE(s->subs.srcTopicRouting.exactDispatch_p, nullptr);
    EXPECT_EQ(s->subs.srcTopicRouting.root.usageCount, 1u);
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  }
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
  ASSERT_EQ(mqClient_session_getState(session_), 3);  // FAILED
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  EXPECT_EQ(s->subs.srcTopicRouting.exactDispatch_p, nullptr);
  EXPECT_EQ(s->subs.srcTopicRouting.root.usageCount, 0u);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
}

// The destroy says when its channel is gone, before it ends.
TEST_F(SessionStateTest, TheDestroyLogsItsChannelCleanupBeforeItsEnd) {
  ASSERT_EQ(create(props()), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  const std::string name = _mqClient_sessionLookup(session_)->logName;
  LogCapture log;
  ASSERT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK) << lastErrorText();
  const std::string end = "_mqClient_doSessionDestroy '" + name + "' complete\n";
  // The destroy runs on the context thread after the call returned.
  for (int i = 0; i < 1000 && log.countSoFar(end) == 0; ++i) usleep(10 * 1000);
  const std::string &text = log.text();
  size_t cleanup = text.find("_mqClient_doSessionDestroy '" + name + "' cleanup condata complete\n");
  ASSERT_NE(cleanup, std::string::npos) << text;
  EXPECT_LT(cleanup, text.find(end)) << text;
}

}  // namespace
