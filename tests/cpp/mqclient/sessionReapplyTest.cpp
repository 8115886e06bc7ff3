// Re-application of subscriptions on each new connection against the local
// router: a connection attempt whose P2P inbox subscription is refused,
// answered under another correlation tag or lost with the connection is
// followed by one that sends the inbox and every kept subscription again.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "impl/mqClientLog.h"
#include "impl/mqClientSessionInt.h"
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

struct BatchCase {
  const char *limit;
  int pauses;
};

class ReapplyBatchTest : public SessionLifeTest, public ::testing::WithParamInterface<BatchCase> {};

// 250 kept subscriptions go out in batches of the re-apply limit, the
// re-apply pausing after each full batch until the transport can take
// more; all of them, in order, then the inbox.
TEST_P(ReapplyBatchTest, KeptSubscriptionsGoOutInBatchesThenTheInbox) {
  char path[] = "/tmp/vn-session-reapply-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(create(props({"SESSION_SUBSCRIPTION_REAPPLY_LIMIT", GetParam().limit})), MQCLIENT_OK) << lastErrorText();
  std::vector<std::string> topics;
  for (int i = 0; i < 250; ++i) {
    topics.push_back("batch/" + std::to_string(i));
    ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, 0, topics.back().c_str()), MQCLIENT_OK) << lastErrorText();
  }
  ASSERT_EQ(_mqClient_log_setFile(path), 0);
  _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_ALL, MQCLIENT_LOG_DEBUG);
  mqClient_returnCode_t rc = mqClient_session_connect(session_);
  _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_ALL, MQCLIENT_LOG_CRITICAL);
  _mqClient_log_setFile(nullptr);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  unlink(path);
  ASSERT_EQ(rc, MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  std::vector<std::string> want = topics;
  want.push_back(inboxSubscription());
  EXPECT_EQ(routerSubscriptions(), want);
  std::string log = all.str(), line = std::string("Hit reapply limit of ") + GetParam().limit + " for session '" +
                                       _mqClient_sessionLookup(session_)->logName +
                                       "' in _mqClient_subscriptionStorage_reapplyNextSubscriptions; pausing";
  auto count = [&](const std::string &what) {
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(line), GetParam().pauses);
  EXPECT_EQ(count(" fd callback for session '" + std::string(_mqClient_sessionLookup(session_)->logName) +
                  "': re-applying subscriptions and blocked on full socket or window"),
            GetParam().pauses);
  // Each pause is resumed from a write event of the connection.
  EXPECT_GE(count("_mqClient_sendBufferedDataNonBlocking() in state ADD_SUBSCRIPTIONS due to write event"),
            GetParam().pauses);
}

INSTANTIATE_TEST_SUITE_P(Limits, ReapplyBatchTest,
                         ::testing::Values(BatchCase{"100", 2}, BatchCase{"7", 35}, BatchCase{"0", 0}),
                         [](const auto &info) { return std::string("limit_") + info.param.limit; });

INSTANTIATE_TEST_SUITE_P(Router, InboxFaultTest, ::testing::Values("refused", "unknown_tag", "dropped"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
