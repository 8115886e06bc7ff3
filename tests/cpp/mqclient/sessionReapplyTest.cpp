// Re-application of subscriptions on each new connection against the local
// router: a connection attempt whose P2P inbox subscription is refused,
// answered under another correlation tag or lost with the connection is
// followed by one that sends the inbox and every kept subscription again.
#include <algorithm>
#include <string>
#include <vector>

#include "sessionRouter.h"
#include "substrateFixture.h"

namespace {

class SessionReapplyTest : public mqClientLibrary {
 protected:
  static void SetUpTestSuite() { router_ = new RouterControl(); }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(router_->ok()) << "local router did not start";
    router_->call("reset");
    mqClientLibrary::SetUp();
    ctx_ = makeContext(true);
    ASSERT_NE(ctx_, nullptr);
  }

  void TearDown() override {
    if (session_ != nullptr) {
      mqClient_session_disconnect(session_);
      EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
    }
    if (ctx_ != nullptr) {
      EXPECT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK) << lastErrorText();
    }
    mqClientLibrary::TearDown();
  }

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
    fi.eventInfo.user_p = &rec_;
    fi.rxMsgInfo.callback_p = SessionRecorder::onMessage;
    fi.rxMsgInfo.user_p = &rec_;
    return mqClient_session_create(arr.data(), ctx_, &session_, &fi, sizeof fi);
  }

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

  // Inbox subscription requests the router got, over all connections.
  int inboxRequests() {
    int n = 0;
    for (auto &e : router_->call("events"))
      n += e.size() >= 3 && e[0] == "subscribe" && e[2] == inboxSubscription();
    return n;
  }

  // The router spoils the answer to the next inbox subscription.
  void scriptInboxFault(const std::string &fault) {
    if (fault == "refused")
      router_->call("reject_subscription", {inboxSubscription()}, {{"count", 1}});
    else if (fault == "unknown_tag")
      router_->call("answer_subscription_with_tag", {inboxSubscription(), 0xABCDE});
    else  // the connection drops in place of the answer (the second frame)
      router_->call("fault_next_sessions", {{{"close_after", 0}, {"skip", 1}}});
  }

  // The session is up with its inbox and the kept topic on the router, and
  // both deliver.
  void expectWorkingSubscriptions(const std::vector<std::string> &kept) {
    ASSERT_TRUE(router_->waitFor([&] { return routerHas(inboxSubscription()); }));
    for (auto &t : kept) EXPECT_TRUE(routerHas(t)) << t;
    size_t before;
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      before = rec_.messages.size();
    }
    router_->call("publish_inbox", {"x", "to the inbox", clientName_});
    for (auto &t : kept) router_->call("publish", {t.substr(0, t.size() - 1) + "x", "to the topic"});
    ASSERT_TRUE(rec_.waitMessages(before + 1 + kept.size()));
  }

  static RouterControl *router_;
  mqClient_opaqueContext ctx_ = nullptr;
  mqClient_opaqueSession session_ = nullptr;
  SessionRecorder rec_;
  std::string clientName_ = "reapply/" + std::to_string(getpid()) + "/" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

RouterControl *SessionReapplyTest::router_ = nullptr;

class InboxFaultTest : public SessionReapplyTest, public ::testing::WithParamInterface<const char *> {};

// The first attempt of a connect fails at its inbox subscription; the
// retry sends it again and the blocking connect ends with the session up.
TEST_P(InboxFaultTest, ConnectRetrySendsTheInboxAgain) {
  ASSERT_EQ(create(props({"SESSION_CONNECT_RETRIES", "1"})), MQCLIENT_OK) << lastErrorText();
  scriptInboxFault(GetParam());
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR), 0);
  expectWorkingSubscriptions({});
  EXPECT_EQ(inboxRequests(), 2);
}

// After the session was up, the first reconnection attempt fails at its
// inbox subscription; the next one re-applies the kept topic and the inbox.
TEST_P(InboxFaultTest, ReconnectRetryReappliesKeptSubscriptionsAndTheInbox) {
  ASSERT_EQ(create(props({"SESSION_RECONNECT_RETRIES", "3"})), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "reapply/kept/>"),
            MQCLIENT_OK)
      << lastErrorText();
  scriptInboxFault(GetParam());
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_DOWN_ERROR), 0);
  expectWorkingSubscriptions({"reapply/kept/>"});
  EXPECT_EQ(inboxRequests(), 3);
}

INSTANTIATE_TEST_SUITE_P(Router, InboxFaultTest, ::testing::Values("refused", "unknown_tag", "dropped"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
