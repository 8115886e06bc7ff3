// A session against the local router for the tests of a session's life
// across connections (re-application, state events, failures): one router
// per test suite, one context with its own thread and one session per test,
// with everything the session reports recorded.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "sessionRouter.h"
#include "substrateFixture.h"

// Gives each test a fresh context and a uniquely named client against a router shared by the whole
// suite. A test builds its property list with `props`, passes it to `create` and connects by
// itself; the recorder then collects events and messages, while the subscription helpers ask the
// router for its own view. Teardown runs in reverse, session before context.
class SessionLifeTest : public mqClientLibrary {
 protected:
  static void SetUpTestSuite() { router_ = new RouterControl(); }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(router_->ok()) << "local router did not start";
    // The router outlives single tests, so each one starts by resetting it.
    router_->call("reset");
    mqClientLibrary::SetUp();
    ctx_ = makeContext(true);
    ASSERT_NE(ctx_, nullptr);
  }

  void TearDown() override {
    if (session_ != nullptr) {
      // The result is ignored because a test may end with its session down or never connected.
      mqClient_session_disconnect(session_);
      EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
    }
    if (ctx_ != nullptr) {
      EXPECT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK) << lastErrorText();
    }
    mqClientLibrary::TearDown();
  }

  // The host's value must stay at index 1, where tests replace it; extras therefore go at the end.
  std::vector<std::string> props(std::vector<std::string> extra = {}) {
    std::vector<std::string> p = {"SESSION_HOST", router_->compressedHost(), "SESSION_VPN_NAME", "velvona",
                                  "SESSION_USERNAME", "velvona", "SESSION_PASSWORD", router_->password(),
                                  "SESSION_COMPRESSION_LEVEL", "5", "SESSION_CONNECT_TIMEOUT_MS", "5000",
                                  "SESSION_SUBCONFIRM_TIMEOUT_MS", "1000", "SESSION_RECONNECT_RETRY_WAIT_MS", "50",
                                  "SESSION_REAPPLY_SUBSCRIPTIONS", "1", "SESSION_CLIENT_NAME", clientName_};
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }

  mqClient_returnCode_t create(const std::vector<std::string> &p) {
    std::vector<const char *> arr;
    for (auto &s : p) arr.push_back(s.c_str());
    arr.push_back(nullptr);
    mqClient_sessionFuncInfo_t fi{};
    fi.eventInfo.callback_p = SessionRecorder::onEvent;
    // The session keeps a pointer to `rec_`, so it must be destroyed before the fixture is.
    fi.eventInfo.user_p = &rec_;
    fi.rxMsgInfo.callback_p = SessionRecorder::onMessage;
    fi.rxMsgInfo.user_p = &rec_;
    return mqClient_session_create(arr.data(), ctx_, &session_, &fi, sizeof fi);
  }

  // Skips an entry that is not logged in. An empty result means either no such login or no
  // subscriptions.
  std::vector<std::string> routerSubscriptions() {
    for (auto &s : router_->call("sessions"))
      if (s.value("client_name", "") == clientName_ && s.value("logged_in", false))
        return s["subscriptions"].get<std::vector<std::string>>();
    return {};
  }

  bool routerHas(const std::string &topic) {
    auto subs = routerSubscriptions();
    return std::find(subs.begin(), subs.end(), topic) != subs.end();
  }

  std::string inboxSubscription() { return "#P2P/localrouter/" + clientName_ + "/>"; }

  static inline RouterControl *router_ = nullptr;
  mqClient_opaqueContext ctx_ = nullptr;
  mqClient_opaqueSession session_ = nullptr;
  SessionRecorder rec_;
  // Process id and test name keep clients of parallel runs and successive tests apart.
  std::string clientName_ = "life/" + std::to_string(getpid()) + "/" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
};
