// Re-application of subscriptions on each new connection against the local
// router: a connection attempt whose P2P inbox subscription is refused,
// answered under another correlation tag or lost with the connection is
// followed by one that sends the inbox and every kept subscription again.
#include "sessionLifeFixture.h"

namespace {

class InboxFaultTest : public SessionLifeTest, public ::testing::WithParamInterface<const char *> {
 protected:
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
};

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
