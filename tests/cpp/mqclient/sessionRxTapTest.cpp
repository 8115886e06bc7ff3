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
  // A view of payload "hold" keeps the reading thread in the tap until
  // released; one of payload "decline" is declined whatever `consume` says.
  bool holding = false, released = false;

  static int onView(mqClient_opaqueSession, const mqClient_rxView_t *v, void *user) {
    auto *t = static_cast<TapLog *>(user);
    const char *ct = nullptr;
    uint32_t n = 0;
    std::string prop = mqClient_rxView_getUserPropString(v, "ct", &ct, &n) == MQCLIENT_OK
                           ? std::string(ct, n)
                           : "-";
    const std::string payload(v->attachment_p, v->attachmentLen);
    std::unique_lock<std::mutex> lock(t->mu);
    t->entries.push_back(std::string(v->topic_p, v->topicLen) + " " + payload + " " + prop);
    t->cv.notify_all();
    if (payload == "hold") {
      t->holding = true;
      t->cv.wait(lock, [&] { return t->released; });
    }
    return t->consume && payload != "decline" ? 1 : 0;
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
  void connectWithTap(bool consume, const std::vector<std::string> &props = {}) {
    tap_.consume = consume;
    ASSERT_EQ(create(props.empty() ? baseProps(router_->compressedHost()) : props), MQCLIENT_OK) << lastErrorText();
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

// The messages of one read after a plain stream message: whatever takes
// another road in the middle of the read (a reply, a request, a message
// the tap declines), the messages around it are shown and delivered as
// each alone would be, with their own parts. The reading thread is held in
// the tap on a first message while the router sends the rest, so that they
// wait in the socket and come in one read.
TEST_F(SessionRxTapTest, a_read_that_leaves_the_tap_midway_goes_on_as_each_message_would) {
  struct Case {
    const char *what;
    nlohmann::json options;  // of the middle message, as build_data_message takes them
    const char *payload;
    const char *view;     // what the tap shows of it
    const char *callback;  // payload the received-message callback gets, or nullptr
  };
  const nlohmann::json ct = {{"user_props", {{"ct", "msgpack"}}}};
  const Case cases[] = {
      {"a reply with an id of the application's",
       {{"reply", true}, {"correlation_id", "app-1"}, {"user_props", {{"ct", "msgpack"}}}}, "r", "test/tap/m r msgpack",
       nullptr},
      {"a request", {{"reply_to", "#P2P/peer/_"}}, "q", "test/tap/m q -", nullptr},
      {"declined by the tap", ct, "decline", "test/tap/m decline msgpack", "decline"},
      {"another property first", {{"user_props", {{"x", "1"}, {"ct", "msgpack"}}}}, "o", "test/tap/m o msgpack",
       nullptr},
      {"an XML part beside the attachment", {{"xml", {{"bytes", {60, 120, 47, 62}}}}}, "x", "test/tap/m x -",
       nullptr},
      {"no attachment and no properties", nlohmann::json::object(), "", "test/tap/m  -", nullptr},
  };
  auto bytes = [](const std::string &b) {
    nlohmann::json o = nlohmann::json::object();
    o["bytes"] = std::vector<int>(b.begin(), b.end());
    return o;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tap_.holding = tap_.released = false;
    connectWithTap(true, baseProps(router_->compressedHost(), {"SESSION_INITIAL_RECEIVE_BUFFER_SIZE", "65536"}));
    router_->call("publish_built", nlohmann::json::array({"test/tap/h", bytes("hold")}), ct);
    {
      std::unique_lock<std::mutex> lock(tap_.mu);
      ASSERT_TRUE(tap_.cv.wait_for(lock, std::chrono::seconds(10), [&] { return tap_.holding; }));
    }
    router_->call("publish_built", nlohmann::json::array({"test/tap/a", bytes("p1")}), ct);
    router_->call("publish_built", nlohmann::json::array({"test/tap/m", bytes(c.payload)}), c.options);
    router_->call("publish_built", nlohmann::json::array({"test/tap/b", bytes("p2")}), ct);
    {
      std::lock_guard<std::mutex> lock(tap_.mu);
      tap_.released = true;
      tap_.cv.notify_all();
    }
    ASSERT_TRUE(tap_.waitViews(4));
    barrier();
    {
      std::lock_guard<std::mutex> lock(tap_.mu);
      // The three came in one read, after the read of the held one.
      EXPECT_EQ(tap_.entries, (std::vector<std::string>{"test/tap/h hold msgpack", "|", "test/tap/a p1 msgpack",
                                                         c.view, "test/tap/b p2 msgpack", "|"}));
      tap_.entries.clear();
    }
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      ASSERT_EQ(rec_.messages.size(), c.callback ? 1u : 0u);
      if (c.callback) {
        EXPECT_EQ(rec_.messages[0].topic, "test/tap/m");
        EXPECT_EQ(rec_.messages[0].payload, c.callback);
      }
      rec_.messages.clear();
    }
    EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
    EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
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
