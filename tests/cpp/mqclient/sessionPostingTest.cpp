// Where a session's connect and destroy run: a destroy from an
// application thread returns once the teardown has run; a connect from
// inside a callback runs after that callback, never under it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "contextHold.h"
#include "impl/mqClientSessionInt.h"
#include "sessionTest.h"

namespace {

class SessionPosting : public SessionTest {};

// The context thread is busy as the destroy comes: the call waits for it,
// and its context counts the session no more when it returns.
TEST_F(SessionPosting, DestroyReturnsOnceTheTeardownRan) {
  ASSERT_EQ(create(baseProps("tcp://127.0.0.1:1")), MQCLIENT_OK) << lastErrorText();
  _mqClient_context_t *c = _mqClient_contextLookup(ctx_);
  ASSERT_NE(c, nullptr);
  vntest::ContextThreadHold busy(ctx_, 200);
  ASSERT_TRUE(busy.held());
  ASSERT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK) << lastErrorText();
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  const uint32_t live = c->liveSessions;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  EXPECT_EQ(live, 0u);
}

// Connects its session again from inside the "Session down" callback.
struct Reconnector : SessionRecorder {
  std::atomic<int> rc{99}, stateAfter{-1};
  static void onEvent(mqClient_opaqueSession session, const mqClient_sessionEventInfo_t *info, void *user) {
    auto *r = static_cast<Reconnector *>(user);
    if (info->sessionEvent == MQCLIENT_SESSION_EVENT_DOWN_ERROR && r->rc.load() == 99) {
      r->rc = mqClient_session_connect(session);
      r->stateAfter = mqClient_session_getState(session);
    }
    SessionRecorder::onEvent(session, info, user);  // last: the test reads the above once it sees the event
  }
};

class ConnectFromCallback : public SessionPosting, public ::testing::WithParamInterface<const char *> {};

// Blocking or not, the connect is queued: the callback returns with the
// session still down (the connect cannot wait on the context thread, so
// it says In progress), and the session comes up after it.
TEST_P(ConnectFromCallback, RunsAfterTheCallback) {
  Reconnector rec;
  mqClient_sessionFuncInfo_t fi{};
  fi.eventInfo.callback_p = Reconnector::onEvent;
  fi.eventInfo.user_p = &rec;
  fi.rxMsgInfo.callback_p = SessionRecorder::onMessage;
  fi.rxMsgInfo.user_p = &rec;
  ASSERT_EQ(createWith(baseProps(router_->compressedHost(),
                                 {"SESSION_RECONNECT_RETRIES", "0", "SESSION_CONNECT_BLOCKING", GetParam()}),
                       fi, &session_),
            MQCLIENT_OK)
      << lastErrorText();
  mqClient_session_connect(session_);
  ASSERT_TRUE(rec.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
  EXPECT_EQ(rec.rc.load(), MQCLIENT_IN_PROGRESS);
  EXPECT_EQ(rec.stateAfter.load(), _MQCLIENT_SESSION_STATE_FAILED);
  EXPECT_TRUE(rec.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE, 2));
  EXPECT_EQ(mqClient_session_getState(session_), _MQCLIENT_SESSION_STATE_ESTABLISHED);
}

INSTANTIATE_TEST_SUITE_P(Blocking, ConnectFromCallback, ::testing::Values("1", "0"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           return std::string(i.param[0] == '1' ? "blocking" : "nonBlocking");
                         });

}  // namespace
