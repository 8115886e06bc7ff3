// A session's connection forced down against the local router: the forced
// failure of its socket, a write on a channel that lost its transport, and
// the channel names the host entries give.
#include <future>

#include "impl/mqClientSessionInt.h"
#include "sessionLifeFixture.h"

namespace {

class SessionFailureTest : public SessionLifeTest {
 protected:
  void connectUp(std::vector<std::string> extra) {
    ASSERT_EQ(create(props(std::move(extra))), MQCLIENT_OK) << lastErrorText();
    ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
    ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  }

  // Runs fn on the context thread (from a one-shot timer) and waits for it.
  void onContextThread(std::function<void()> fn) {
    struct Job {
      std::function<void()> fn;
      std::promise<void> done;
    } job{std::move(fn), {}};
    auto run = [](mqClient_opaqueContext, void *user) {
      auto *j = static_cast<Job *>(user);
      j->fn();
      j->done.set_value();
    };
    mqClient_context_timerId_t id = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
    ASSERT_EQ(mqClient_context_startTimer(ctx_, MQCLIENT_CONTEXT_TIMER_ONE_SHOT, 1, run, &job, &id), MQCLIENT_OK);
    job.done.get_future().wait();
  }
};

TEST_F(SessionFailureTest, ForcedFailureDropsTheConnectionAndTheSessionReconnects) {
  connectUp({"SESSION_RECONNECT_RETRIES", "3"});
  EXPECT_EQ(_mqClient_session_forceFailure(session_, nullptr), MQCLIENT_OK);
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  EXPECT_TRUE(router_->waitFor([&] { return routerHas(inboxSubscription()); }));

  // A handle that names no session: Fail, and the last error untouched.
  mqClient_errorInfo_t before = *mqClient_getLastErrorInfo();
  EXPECT_EQ(_mqClient_session_forceFailure(reinterpret_cast<void *>(0x5e55), nullptr), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), before.subCode);
  EXPECT_STREQ(lastErrorText().c_str(), before.errorStr);
}

// The write fails, the channel is failed and the session goes down with
// the internal error as its reason.
TEST_F(SessionFailureTest, WriteOnAChannelWithoutTransportFailsTheSessionWithAnInternalError) {
  connectUp({"SESSION_RECONNECT_RETRIES", "0"});
  _mqClient_session_t *s = _mqClient_sessionLookup(session_);
  ASSERT_NE(s, nullptr);
  int rc = 0;
  mqClient_errorInfo_t err{};
  int32_t channelState = 0;
  std::string expected = std::string("Session '") + s->logName +
                         "' connection tcp_TxRx (state = ESTABLISHED) does not have a valid channel for write vector "
                         "in _mqClient_doSend";
  onContextThread([&] {
    // On the context thread the session-fail command queues behind this
    // job, so the transport is back before the connection is torn down.
    char byte = 0;
    struct iovec v = {&byte, 1};
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    _mqClient_transport_t *t = s->channel.transport_p;
    s->channel.transport_p = nullptr;
    rc = _mqClient_doSend(&s->channel, 1, &v, 1, 0, nullptr);
    err = *mqClient_getLastErrorInfo();
    channelState = s->channel.state;
    s->channel.transport_p = t;
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  });
  EXPECT_EQ(rc, MQCLIENT_FAIL);
  EXPECT_EQ(err.subCode, MQCLIENT_SUBCODE_INTERNAL_ERROR);
  EXPECT_EQ(err.errorStr, expected);
  EXPECT_EQ(channelState, _MQCLIENT_CHANNEL_STATE_FAILED);
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
  EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR), expected);
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR), MQCLIENT_SUBCODE_INTERNAL_ERROR);
}

struct ChannelNameCase {
  const char *host;
  const char *name;
};

class ChannelNameTest : public SessionLifeTest, public ::testing::WithParamInterface<ChannelNameCase> {};

// Named from the host entry when the session is created, before any
// connect.
TEST_P(ChannelNameTest, ChannelIsNamedAfterTheFirstHostEntry) {
  auto p = props();
  p[1] = GetParam().host;
  ASSERT_EQ(create(p), MQCLIENT_OK) << lastErrorText();
  _mqClient_session_t *s = _mqClient_sessionLookup(session_);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->channel.name, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ChannelNameTest,
                         ::testing::Values(ChannelNameCase{"tcp://127.0.0.1:1", "tcp_TxRx"},
                                           ChannelNameCase{"tcps://127.0.0.1:1", "tcps_TxRx"},
                                           ChannelNameCase{"tcps://127.0.0.1:1,tcp://127.0.0.1:2", "tcps_TxRx"}),
                         [](const auto &info) { return std::to_string(info.index); });

}  // namespace
