// A context destroyed while another thread creates a session in it: the
// destroy waits until the creation is over, and the creation, finding the
// context going, fails. Neither reads the context once it is freed (the
// address sanitizer's build would report it; this build sees the destroy
// return too early).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "substrateFixture.h"
#include "mqClientSession.h"

extern std::atomic<void (*)()> _mqClient_sessionCreateSeam_g;

namespace {

// The creation stops in its seam until the destroy has begun, and a while
// longer: long enough for a destroy that does not wait to free the context.
struct CreateHold {
  static inline std::atomic<bool> entered{false}, destroyBegun{false}, left{false};
  static void seam() {
    entered = true;
    for (int i = 0; i < 5000 && !destroyBegun.load(); ++i) usleep(1000);
    usleep(300 * 1000);
    left = true;
  }
};

void noEvent(mqClient_opaqueSession, const mqClient_sessionEventInfo_t *, void *) {}
int noMessage(mqClient_opaqueSession, mqClient_opaqueMsg, void *) { return 0; }

class ContextDestroyCreateRace : public mqClientLibrary {
 protected:
  void TearDown() override {
    _mqClient_sessionCreateSeam_g = nullptr;
    mqClientLibrary::TearDown();
  }
};

TEST_F(ContextDestroyCreateRace, DestroyWaitsForACreationUnderWayWhichThenFails) {
  mqClient_opaqueContext ctx = makeContext(true);
  ASSERT_NE(ctx, nullptr);
  const mqClient_opaqueContext handle = ctx;
  _mqClient_sessionCreateSeam_g = &CreateHold::seam;
  mqClient_returnCode_t createRc = MQCLIENT_OK;
  std::string createError;
  mqClient_opaqueSession session = nullptr;
  std::thread creator([&] {
    const char *props[] = {"SESSION_HOST", "tcp://127.0.0.1:1", nullptr};
    mqClient_sessionFuncInfo_t fi{};
    fi.eventInfo.callback_p = noEvent;
    fi.rxMsgInfo.callback_p = noMessage;
    createRc = mqClient_session_create(props, handle, &session, &fi, sizeof fi);
    createError = lastErrorText();
  });
  for (int i = 0; i < 5000 && !CreateHold::entered.load(); ++i) usleep(1000);
  ASSERT_TRUE(CreateHold::entered.load());
  CreateHold::destroyBegun = true;
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK) << lastErrorText();
  EXPECT_TRUE(CreateHold::left.load()) << "the context went while a session was still being created in it";
  creator.join();
  EXPECT_EQ(createRc, MQCLIENT_FAIL);
  EXPECT_EQ(session, nullptr);
  char text[128];
  snprintf(text, sizeof text, "Bad context pointer '%p' in mqClient_session_create as context is being destroyed",
           handle);
  EXPECT_EQ(createError, text);
}

}  // namespace
