// Context destroys whose sessions still flush what a stalled router does
// not read. One meets a session destroy an application thread has already
// begun: the session's destroy is still flushing when the context's loop
// stops, and the context's destroy waits for that session. The flush
// cannot finish without the loop, so it must give up then, and both
// destroys succeed. Another flushes its own session: however long that
// takes, it keeps no other context's call waiting.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "impl/mqClientSessionInt.h"
#include "sessionTest.h"

namespace {

class SessionContextDestroy : public SessionTest {
 protected:
  // Connects session_, stalls the router's side of it and sends until the
  // session keeps what the socket does not take in its own buffer.
  void connectAndFillTransmitBuffer() {
    connectUp(baseProps(router_->plainHost(), {"SESSION_SEND_BLOCKING", "0", "SESSION_SOCKET_SEND_BUF_SIZE",
                                                    "4096", "SESSION_COMPRESSION_LEVEL", "0"}));
    raw_ = _mqClient_sessionLookup(session_);
    router_->call("stall", {clientName_});
    std::string big(256 * 1024, 'x');
    bool buffered = false;
    for (int i = 0; i < 64 && !buffered; ++i) {
      mqClient_opaqueMsg m = makeMsg("flood/" + std::to_string(i), big);
      if (mqClient_session_sendMsg(session_, m) == MQCLIENT_OK) ++sent_;
      mqClient_msg_free(&m);
      _MQCLIENT_MUTEX_LOCK(&raw_->shared_p->mutex);
      buffered = _mqClient_hasBufferedTx(&raw_->channel);
      _MQCLIENT_MUTEX_UNLOCK(&raw_->shared_p->mutex);
    }
    ASSERT_TRUE(buffered) << "the router took everything";
  }

  // A destroy is waiting for the buffered output to leave.
  bool flushing() {
    _MQCLIENT_MUTEX_LOCK(&raw_->shared_p->mutex);
    bool w = raw_->channel.sendCond.waiters > 0;
    _MQCLIENT_MUTEX_UNLOCK(&raw_->shared_p->mutex);
    return w;
  }

  // The flood messages the router has read.
  int floodReceived() {
    int n = 0;
    for (auto &e : router_->call("events"))
      n += e.size() >= 3 && e[0] == "data" && e[2].is_string() && e[2].get<std::string>().rfind("flood/", 0) == 0;
    return n;
  }

  _mqClient_session_t *raw_ = nullptr;
  int sent_ = 0;  // flood messages the session accepted
};

TEST_F(SessionContextDestroy, ContextDestroyDuringAnApplicationDestroysFlushSucceeds) {
  // The shortest command wait: the context's destroy waits that long for
  // its sessions, half the session flush's own limit.
  ASSERT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK);
  const char *cprops[] = {"CONTEXT_CREATE_THREAD", "1", "CONTEXT_CMD_WAIT_TIME_MS", "5000", nullptr};
  mqClient_context_createFuncInfo_t cfi{};
  ASSERT_EQ(mqClient_context_create(cprops, &ctx_, &cfi, sizeof cfi), MQCLIENT_OK) << lastErrorText();
  connectAndFillTransmitBuffer();
  if (HasFatalFailure()) return;

  mqClient_returnCode_t sessionRc = MQCLIENT_FAIL;
  std::thread app([&] { sessionRc = mqClient_session_destroy(&session_); });
  // The application's destroy is inside its flush before the context goes.
  ASSERT_TRUE(router_->waitFor([&] { return flushing(); }));
  EXPECT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK) << lastErrorText();
  app.join();
  EXPECT_EQ(sessionRc, MQCLIENT_OK);
  EXPECT_EQ(session_, nullptr);
  EXPECT_EQ(ctx_, nullptr);
  router_->call("resume", {clientName_});
}

// A destroy waits for what its session buffered, and the buffer drains
// as soon as the peer reads again: all of it reaches the router.
TEST_F(SessionContextDestroy, ADestroyFlushesWhatItBufferedOnceThePeerReadsAgain) {
  connectAndFillTransmitBuffer();
  if (HasFatalFailure()) return;
  mqClient_returnCode_t rc = MQCLIENT_FAIL;
  std::thread app([&] { rc = mqClient_session_destroy(&session_); });
  EXPECT_TRUE(router_->waitFor([&] { return flushing(); }));
  router_->call("resume", {clientName_});
  app.join();
  EXPECT_EQ(rc, MQCLIENT_OK);
  EXPECT_TRUE(router_->waitFor([&] { return floodReceived() == sent_; })) << floodReceived() << " of " << sent_;
}

// The flush of a context's sessions (bounded by 10 s against a peer that
// stopped reading) runs without the library-wide lock, which every context
// creation and destruction takes: another context comes and goes while it
// waits.
TEST_F(SessionContextDestroy, AFlushingContextDestroyKeepsNoOtherContextWaiting) {
  connectAndFillTransmitBuffer();
  if (HasFatalFailure()) return;
  mqClient_opaqueSession handle = session_;
  session_ = nullptr;  // the context's destroy takes it
  mqClient_returnCode_t destroyRc = MQCLIENT_FAIL, otherRc = MQCLIENT_FAIL;
  std::thread destroyer;
  {
    // Keeps the record readable whatever the destroy does meanwhile; a
    // destroy that reaches the context thread first puts itself off until
    // this reference goes.
    _mqClient_sessionRef keep(handle);
    ASSERT_EQ(keep.get(), raw_);
    destroyer = std::thread([&] { destroyRc = mqClient_context_destroy(&ctx_); });
    EXPECT_TRUE(router_->waitFor([&] { return flushing(); }));
    std::thread other([&] {
      mqClient_opaqueContext c = makeContext(true);
      otherRc = c != nullptr ? mqClient_context_destroy(&c) : MQCLIENT_FAIL;
    });
    other.join();
    EXPECT_TRUE(flushing()) << "the other context waited for the flush to end";
    router_->call("resume", {clientName_});
  }
  destroyer.join();
  EXPECT_EQ(otherRc, MQCLIENT_OK);
  EXPECT_EQ(destroyRc, MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(ctx_, nullptr);
}

}  // namespace
