// A session's receive tap against the local router: subscribed messages are
// shown to the tap first, a consumed one never reaches the received-message
// callback while a declined one does, each read ends with one batch end
// after its views, replies to blocking requests pass it by, other replies
// are sorted by their correlation ids first, and the tap is set only while
// the session is idle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessionTest.h"

namespace {

// What the tap saw, in order: a view's topic, payload and "ct", or "|" for
// a batch end. Context thread writes, the test reads under the lock.
struct TapLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> entries;
  bool consume = true;

  static int onView(mqClient_opaqueSession, const mqClient_rxView_t *v, void *user) {
    auto *t = static_cast<TapLog *>(user);
    const char *ct = nullptr;
    uint32_t n = 0;
    std::string prop = mqClient_rxView_getUserPropString(v, "ct", &ct, &n) == MQCLIENT_OK
                           ? std::string(ct, n)
                           : "-";
    std::lock_guard<std::mutex> lock(t->mu);
    t->entries.push_back(std::string(v->topic_p, v->topicLen) + " " +
                         std::string(v->attachment_p, v->attachmentLen) + " " + prop);
    t->cv.notify_all();
    return t->consume ? 1 : 0;
  }
  static void onBatchEnd(mqClient_opaqueSession, void *user) {
    auto *t = static_cast<TapLog *>(user);
    std::lock_guard<std::mutex> lock(t->mu);
    t->entries.push_back("|");
    t->cv.notify_all();
  }
  std::vector<std::string> views() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto &e : entries)
      if (e != "|") out.push_back(e);
    return out;
  }
  // Until `n` views and a batch end after the last of them were seen.
  bool waitViews(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t k = 0;
      for (auto &e : entries) k += e != "|";
      return k >= n && !entries.empty() && entries.back() == "|";
    });
  }
};

class SessionRxTapTest : public SessionTest {
 protected:
  void connectWithTap(bool consume) {
    tap_.consume = consume;
    ASSERT_EQ(create(baseProps(router_->compressedHost())), MQCLIENT_OK) << lastErrorText();
    const mqClient_session_rxTapInfo_t info{&TapLog::onView, &TapLog::onBatchEnd, &tap_};
    ASSERT_EQ(mqClient_session_setRxTap(session_, &info, sizeof info), MQCLIENT_OK) << lastErrorText();
    ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
    ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM,
                                                 "test/tap/>"),
              MQCLIENT_OK)
        << lastErrorText();
  }
  // Three messages: ct=msgpack on the first two, none on the third.
  void publishThree() {
    auto bytes = [](const std::string &b) {
      nlohmann::json o = nlohmann::json::object();
      o["bytes"] = std::vector<int>(b.begin(), b.end());
      return o;
    };
    router_->call("publish", nlohmann::json::array({"test/tap/a", bytes("p1")}));
    router_->call("publish", nlohmann::json::array({"test/tap/b", bytes("p2")}));
    nlohmann::json none = nlohmann::json::object();
    none["ct"] = nullptr;
    router_->call("publish", nlohmann::json::array({"test/tap/c", bytes("p3")}), none);
  }
  TapLog tap_;
};

TEST_F(SessionRxTapTest, consumed_messages_stay_with_the_tap_and_declined_ones_go_on) {
  for (bool consume : {true, false}) {
    SCOPED_TRACE(consume ? "consumed" : "declined");
    connectWithTap(consume);
    publishThree();
    ASSERT_TRUE(tap_.waitViews(3));
    EXPECT_EQ(tap_.views(), (std::vector<std::string>{"test/tap/a p1 msgpack",
                                                       "test/tap/b p2 msgpack", "test/tap/c p3 -"}));
    barrier();  // whatever the router sent before has been handled
    std::lock_guard<std::mutex> lock(rec_.mu);
    EXPECT_EQ(rec_.messages.size(), consume ? 0u : 3u);
    {
      std::lock_guard<std::mutex> l(tap_.mu);
      // A batch end only ever follows views of its read.
      for (size_t i = 0; i < tap_.entries.size(); ++i) {
        if (tap_.entries[i] == "|") {
          EXPECT_TRUE(i > 0 && tap_.entries[i - 1] != "|") << i;
        }
      }
      tap_.entries.clear();
    }
    EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
    EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
    rec_.messages.clear();
  }
}

TEST_F(SessionRxTapTest, replies_to_blocking_requests_pass_the_tap_by) {
  connectWithTap(true);
  for (int i = 0; i < 3; ++i) barrier();
  EXPECT_TRUE(tap_.views().empty());
}

// Replies are sorted by their correlation ids before the tap sees them: a
// late cache response is dropped, one for a blocking request that no
// longer waits is dropped, and any other reply (with an id of the
// application's or none) is the tap's, or the callback's once declined.
TEST_F(SessionRxTapTest, replies_are_sorted_by_their_correlation_ids_before_the_tap) {
  struct Reply {
    const char *payload;
    const char *corr;  // nullptr: none
  };
  const Reply replies[] = {{"r1", "#CRQ12"}, {"r2", "app-7"}, {"r3", nullptr}, {"r4", "#SOL99"},
                           {"r5", "#CRQ"}, {"r6", "#SO"}};
  for (bool consume : {true, false}) {
    SCOPED_TRACE(consume ? "consumed" : "declined");
    connectWithTap(consume);
    for (const Reply &r : replies) {
      mqClient_opaqueMsg m = makeMsg("test/tap/reply", r.payload);
      ASSERT_EQ(mqClient_msg_setAsReplyMsg(m, 1), MQCLIENT_OK);
      if (r.corr != nullptr) {
        ASSERT_EQ(mqClient_msg_setCorrelationId(m, r.corr), MQCLIENT_OK);
      }
      ASSERT_EQ(mqClient_session_sendMsg(session_, m), MQCLIENT_OK) << lastErrorText();
      mqClient_msg_free(&m);
    }
    barrier();  // the replies came back before the barrier's
    const std::vector<std::string> kept{"test/tap/reply r2 -", "test/tap/reply r3 -", "test/tap/reply r6 -"};
    EXPECT_EQ(tap_.views(), kept);
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      EXPECT_EQ(rec_.messages.size(), consume ? 0u : kept.size());
    }
    EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
    EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
    {
      std::lock_guard<std::mutex> l(tap_.mu);
      tap_.entries.clear();
    }
    std::lock_guard<std::mutex> l(rec_.mu);
    rec_.messages.clear();
  }
}

TEST_F(SessionRxTapTest, the_tap_is_set_before_the_session_connects) {
  connectUp(baseProps(router_->compressedHost()));
  const mqClient_session_rxTapInfo_t info{&TapLog::onView, &TapLog::onBatchEnd, &tap_};
  EXPECT_EQ(mqClient_session_setRxTap(session_, &info, sizeof info), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_CANNOT_MODIFY_WHILE_NOT_IDLE);
  const std::string text = lastErrorText();
  EXPECT_EQ(text.rfind("Session '", 0), 0u) << text;
  const std::string tail = "' is not idle in mqClient_session_setRxTap";
  EXPECT_TRUE(text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
      << text;
  EXPECT_EQ(mqClient_session_setRxTap(session_, &info, 8), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(),
            "Receive tap information is not correct (received 8, expected 24) in "
            "mqClient_session_setRxTap");
}

}  // namespace
