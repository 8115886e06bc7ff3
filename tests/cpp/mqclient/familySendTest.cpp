// What a family's sends do when one of its children cannot take them: a
// listening family whose peer vanished before its context thread heard of
// it goes on to the other peers (that child refuses, it never waits for
// the family to come up).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "contextHold.h"
#include "listenFixture.h"

namespace {

// Runs f on a thread of its own; one that has not returned within limitMs
// is a hang, which holds the family's mutex for ever: the test program
// ends there, as nothing after it could finish.
template <class F>
void withinOrEnd(int limitMs, const char *what, F f) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    f();
    done = true;
  });
  for (int i = 0; i < limitMs && !done.load(); ++i) usleep(1000);
  if (!done.load()) {
    fprintf(stderr, "FAILED: %s did not return within %d ms\n", what, limitMs);
    fflush(stderr);
    _exit(1);
  }
  t.join();
}

// Two peers subscribe to a topic of the listening family; one of them goes
// while the family's context thread is busy, so that every send finds its
// child up but its socket gone. Each routed send still reaches the other
// peer, in order, and returns Ok.
TEST_F(ListenTest, RoutedSendGoesOnPastAChildWhosePeerVanished) {
  startServer();
  Client &stays = addClient();
  // The peer that goes, in a context of its own: the context's destroy
  // returns once its socket is closed.
  mqClient_opaqueContext goneCtx = makeContext(true);
  ASSERT_NE(goneCtx, nullptr);
  Replier goneRec;
  mqClient_opaqueSession gone = nullptr;
  ASSERT_EQ(createIn(goneCtx, common(peerHost(), {"SESSION_CLIENT_NAME", "client-gone"}), &goneRec,
                     Replier::onMessage, &gone),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(stays.session), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(gone), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 2; }));
  for (mqClient_opaqueSession s : {stays.session, gone})
    ASSERT_EQ(mqClient_session_topicSubscribeExt(s, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "fan/>"), MQCLIENT_OK)
        << lastErrorText();
  constexpr int kSends = 200;
  {
    vntest::ContextThreadHold hold(srvCtx_);
    ASSERT_TRUE(hold.held());
    ASSERT_EQ(mqClient_context_destroy(&goneCtx), MQCLIENT_OK) << lastErrorText();
    int ok = 0;
    withinOrEnd(20000, "a routed send after a peer vanished", [&] {
      for (int i = 0; i < kSends; ++i) ok += publish(server_, "fan/x", std::to_string(i)) == MQCLIENT_OK;
    });
    EXPECT_EQ(ok, kSends);
  }
  ASSERT_TRUE(stays.rec->waitMessages(kSends));
  for (int i = 0; i < kSends; ++i) ASSERT_EQ(stays.rec->message(i).payload, std::to_string(i));
  // The family lives on with the peer that stayed; the gone child goes.
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 1; }));
  EXPECT_EQ(srv_.count(MQCLIENT_SESSION_EVENT_DOWN_ERROR), 0);
  EXPECT_EQ(srv_.count(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), 0);
  EXPECT_EQ(publish(server_, "fan/y", "after"), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(stays.rec->waitMessages(kSends + 1));
}

}  // namespace
