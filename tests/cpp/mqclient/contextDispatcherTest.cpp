// The context's message dispatcher and the library's template session: a
// context destroy stops a dispatcher after the events queued before it,
// joins its thread and frees it; the template session holds the session
// defaults from the first initialisation to the last cleanup.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "../threadCount.h"
#include "impl/mqClientMessageDispatcher.h"
#include "impl/mqClientSessionInt.h"
#include "substrateFixture.h"

namespace {

struct Seen {
  std::mutex mu;
  std::vector<uintptr_t> marks;
  static void handle(const _mqClient_queueEvent_t *e, void *user) {
    auto *s = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> lock(s->mu);
    s->marks.push_back(reinterpret_cast<uintptr_t>(e->payload[0]));
  }
};

class ContextDispatcher : public mqClientLibrary {};

// Events queued before the destroy are all handled, in order; the thread
// is gone when the destroy returns.
TEST_F(ContextDispatcher, DestroyHandlesQueuedEventsThenJoinsTheThread) {
  const int threadsBefore = vntest::threadCount();
  mqClient_opaqueContext ctx = makeContext(true);
  ASSERT_NE(ctx, nullptr);
  _mqClient_context_t *c = _mqClient_contextLookup(ctx);
  Seen seen;
  ASSERT_EQ(_mqClient_messageDispatcher_create(&c->dispatcher_p, 7, Seen::handle, &seen), 0) << lastErrorText();
  EXPECT_EQ(vntest::threadCount(), threadsBefore + 2);  // the context thread and the dispatcher
  for (uintptr_t i = 1; i <= 50; ++i) {
    _mqClient_queueEvent_t e{};
    e.type = _MQCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK;
    e.payload[0] = reinterpret_cast<void *>(i);
    ASSERT_EQ(mqClient_queue_enqueue(c->dispatcher_p->queue_p, &e), 0);
  }
  ASSERT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(ctx, nullptr);
  std::vector<uintptr_t> want;
  for (uintptr_t i = 1; i <= 50; ++i) want.push_back(i);
  EXPECT_EQ(seen.marks, want);
  EXPECT_EQ(vntest::threadCount(), threadsBefore);
}

// Without a dispatcher the step does nothing and the destroy succeeds;
// destroying through a cleared pointer is harmless.
TEST_F(ContextDispatcher, AbsentDispatcherIsSkipped) {
  mqClient_opaqueContext ctx = makeContext(true);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(_mqClient_contextLookup(ctx)->dispatcher_p, nullptr);
  _mqClient_messageDispatcher_t *none = nullptr;
  EXPECT_EQ(_mqClient_messageDispatcher_destroy(&none), 0);
  EXPECT_EQ(_mqClient_messageDispatcher_destroy(nullptr), 0);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK) << lastErrorText();
}

// The template holds the defaults a new session starts from and the
// loopback host with no host chosen yet; nested initialisations share it.
TEST(SessionTemplate, LivesFromFirstInitialisationToLastCleanup) {
  ASSERT_EQ(_mqClient_templateSession(), nullptr);
  ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr), MQCLIENT_OK);
  const _mqClient_session_t *t = _mqClient_templateSession();
  ASSERT_NE(t, nullptr);
  _mqClient_sessionProps_t defaults{};
  _mqClient_session_setDefaultProps(&defaults);
  const _mqClient_sessionProps_t &p = t->shared_p->props;
  EXPECT_EQ(p.connectTimeoutMs, defaults.connectTimeoutMs);
  EXPECT_EQ(p.subscriptionReapplyLimit, defaults.subscriptionReapplyLimit);
  EXPECT_EQ(p.maxSimultaneousSendRequest, defaults.maxSimultaneousSendRequest);
  EXPECT_EQ(p.sendBlocking, defaults.sendBlocking);
  EXPECT_EQ(t->curHost, -1);
  ASSERT_EQ(t->numHosts, 1u);
  EXPECT_EQ(std::string(t->hosts[0].host_p, t->hosts[0].hostLen), "127.0.0.1");
  _mqClient_session_freeProps(&defaults);

  ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr), MQCLIENT_OK);
  EXPECT_EQ(_mqClient_templateSession(), t);
  EXPECT_EQ(mqClient_cleanup(), MQCLIENT_OK);
  EXPECT_EQ(_mqClient_templateSession(), t);
  EXPECT_EQ(mqClient_cleanup(), MQCLIENT_OK);
  EXPECT_EQ(_mqClient_templateSession(), nullptr);
}

}  // namespace
