// A context destroy that meets a session destroy an application thread has
// already begun: the session's destroy is still flushing what the stalled
// router does not read when the context's loop stops, and the context's
// destroy waits for that session. The flush cannot finish without the
// loop, so it must give up then, and both destroys succeed.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "impl/mqClientSessionInt.h"
#include "sessionTest.h"

namespace {

class SessionContextDestroy : public SessionTest {};

TEST_F(SessionContextDestroy, ContextDestroyDuringAnApplicationDestroysFlushSucceeds) {
  // The shortest command wait: the context's destroy waits that long for
  // its sessions, half the session flush's own limit.
  ASSERT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK);
  const char *cprops[] = {"CONTEXT_CREATE_THREAD", "1", "CONTEXT_CMD_WAIT_TIME_MS", "5000", nullptr};
  mqClient_context_createFuncInfo_t cfi{};
  ASSERT_EQ(mqClient_context_create(cprops, &ctx_, &cfi, sizeof cfi), MQCLIENT_OK) << lastErrorText();
  connectUp(baseProps(router_->plainHost(), {"SESSION_SEND_BLOCKING", "0", "SESSION_SOCKET_SEND_BUF_SIZE",
                                                  "4096", "SESSION_COMPRESSION_LEVEL", "0"}));
  _mqClient_session_t *raw = _mqClient_sessionLookup(session_);
  router_->call("stall", {clientName_});
  // Fill the socket until the session keeps the rest in its own buffer.
  std::string big(256 * 1024, 'x');
  bool buffered = false;
  for (int i = 0; i < 64 && !buffered; ++i) {
    mqClient_opaqueMsg m = makeMsg("flood/" + std::to_string(i), big);
    mqClient_session_sendMsg(session_, m);
    mqClient_msg_free(&m);
    _MQCLIENT_MUTEX_LOCK(&raw->shared_p->mutex);
    buffered = _mqClient_hasBufferedTx(&raw->channel);
    _MQCLIENT_MUTEX_UNLOCK(&raw->shared_p->mutex);
  }
  ASSERT_TRUE(buffered) << "the router took everything";

  mqClient_returnCode_t sessionRc = MQCLIENT_FAIL;
  std::thread app([&] { sessionRc = mqClient_session_destroy(&session_); });
  // The application's destroy is inside its flush before the context goes.
  auto flushing = [&] {
    _MQCLIENT_MUTEX_LOCK(&raw->shared_p->mutex);
    bool w = raw->channel.sendCond.waiters > 0;
    _MQCLIENT_MUTEX_UNLOCK(&raw->shared_p->mutex);
    return w;
  };
  ASSERT_TRUE(router_->waitFor(flushing));
  EXPECT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK) << lastErrorText();
  app.join();
  EXPECT_EQ(sessionRc, MQCLIENT_OK);
  EXPECT_EQ(session_, nullptr);
  EXPECT_EQ(ctx_, nullptr);
  router_->call("resume", {clientName_});
}

}  // namespace
