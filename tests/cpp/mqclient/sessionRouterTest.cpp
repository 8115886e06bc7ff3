// Sessions end to end against the local router, over compressed TCP:
// connect and login, host walk, keep-alive, reconnection after a router
// restart, direct messages both ways, requests and replies, a slow reader,
// and teardown with requests in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <sstream>

#include "impl/mqClientHandle.h"
#include "impl/mqClientLog.h"
#include "sessionTest.h"

extern std::atomic<bool> _mqClient_txBufferAllocFails_g;
#include "threadCount.h"

namespace {

int threadCount() { return vntest::threadCount(); }

class SessionRouterTest : public SessionTest {
 protected:
  void beforeContext() override { baseThreads_ = threadCount(); }

  // Sends incompressible messages to a stalled reader until the session
  // has refused with Would block for half a second without draining: the
  // socket, the layers and the session buffer are then all full.
  int fillUntilStuck(const std::string &topic) {
    std::string payload(16384, '\0');
    uint32_t seed = 12345;
    for (auto &c : payload) c = (char)((seed = seed * 1103515245 + 12345) >> 16);
    int accepted = 0, refusedInARow = 0;
    for (int i = 0; i < 5000 && refusedInARow < 10; ++i) {
      mqClient_opaqueMsg m = makeMsg(topic, payload);
      mqClient_returnCode_t rc = mqClient_session_sendMsg(session_, m);
      mqClient_msg_free(&m);
      if (rc == MQCLIENT_OK) {
        ++accepted;
        refusedInARow = 0;
      } else {
        EXPECT_EQ(rc, MQCLIENT_WOULD_BLOCK) << lastErrorText();
        if (rc != MQCLIENT_WOULD_BLOCK) break;
        ++refusedInARow;
        usleep(50 * 1000);
      }
    }
    EXPECT_EQ(refusedInARow, 10);
    return accepted;
  }

  int baseThreads_ = 0;
};


TEST_F(SessionRouterTest, ConnectsOverCompressedTcpWithInboxConfirmedBeforeSessionUp) {
  connectUp(baseProps(router_->compressedHost()));
  auto s = routerSession();
  ASSERT_FALSE(s.is_null());
  EXPECT_TRUE(s.value("compressed", false));
  std::string inbox = inboxTopic();
  EXPECT_EQ(inbox, s.value("p2p_topic", ""));
  // "Session up" came only after the router confirmed the inbox, so the
  // subscription is already there when connect returns.
  EXPECT_TRUE(routerHasSubscription(inbox + "/>"));
  EXPECT_EQ(mqClient_session_getState(session_), 2);
  EXPECT_NE(rec_.infoOf(MQCLIENT_SESSION_EVENT_UP_NOTICE).find("(host 1 of 1)"), std::string::npos)
      << rec_.infoOf(MQCLIENT_SESSION_EVENT_UP_NOTICE);
}

TEST_F(SessionRouterTest, WrongPasswordFailsWithTheLoginFailureAndRouterText) {
  auto props = baseProps(router_->compressedHost());
  props[7] = "not-the-password";
  ASSERT_EQ(create(props), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(mqClient_session_connect(session_), MQCLIENT_NOT_READY);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_LOGIN_FAILURE);
  EXPECT_EQ(lastErrorText(), "Unauthorized");
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
  EXPECT_EQ(rec_.infoOf(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR), "Unauthorized");
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR), MQCLIENT_SUBCODE_LOGIN_FAILURE);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_UP_NOTICE), 0);
}

TEST_F(SessionRouterTest, HostListWalksFromARefusedHostToTheNext) {
  std::string hosts = "tcp://127.0.0.1:" + std::to_string(vntest::refusedPort()) + "," + router_->compressedHost();
  connectUp(baseProps(hosts));
  EXPECT_NE(rec_.infoOf(MQCLIENT_SESSION_EVENT_UP_NOTICE).find("(host 2 of 2)"), std::string::npos)
      << rec_.infoOf(MQCLIENT_SESSION_EVENT_UP_NOTICE);
}

TEST_F(SessionRouterTest, HostListWalksPastAHostThatDoesNotResolve) {
  std::string hosts = "tcp://no-such-host.invalid:55555," + router_->compressedHost();
  connectUp(baseProps(hosts));
  EXPECT_NE(rec_.infoOf(MQCLIENT_SESSION_EVENT_UP_NOTICE).find("(host 2 of 2)"), std::string::npos)
      << rec_.infoOf(MQCLIENT_SESSION_EVENT_UP_NOTICE);
}

TEST_F(SessionRouterTest, EveryHostRefusedEndsInConnectFailure) {
  std::string hosts = "tcp://127.0.0.1:" + std::to_string(vntest::refusedPort());
  auto props = baseProps(hosts);
  props.insert(props.end(), {"SESSION_CONNECT_RETRIES", "1", "SESSION_RECONNECT_RETRY_WAIT_MS", "50"});
  ASSERT_EQ(create(props), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(mqClient_session_connect(session_), MQCLIENT_NOT_READY);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
}

// The router answers no keep-alive from the start, so the last frame the
// client receives is the inbox confirmation, before its keep-alive timer
// starts: the session goes down on exactly its limit-th keep-alive.
class KeepAliveLimit : public SessionRouterTest, public ::testing::WithParamInterface<int> {};

TEST_P(KeepAliveLimit, KeepAliveDetectsASilentRouter) {
  const int limit = GetParam();
  router_->call("keepalive_answers", {false});
  connectUp(baseProps(router_->compressedHost(), {"SESSION_KEEP_ALIVE_INTERVAL_MS", "100",
                                                  "SESSION_KEEP_ALIVE_LIMIT", std::to_string(limit)}));
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR, 1, 5000));
  std::string info = rec_.infoOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR);
  EXPECT_EQ(info.rfind("Session '", 0), 0u) << info;
  EXPECT_NE(info.find("keep-alive on tcp_TxRx detected session down"), std::string::npos) << info;
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR), MQCLIENT_SUBCODE_KEEP_ALIVE_FAILURE);
  EXPECT_EQ(mqClient_session_getState(session_), 3);
  int id = -1;
  for (auto &e : router_->call("events"))
    if (e[0] == "login" && e[4] == clientName_) id = e[1];
  // The client closed after its last keep-alive, so the router has read them all.
  ASSERT_TRUE(router_->waitFor([&] {
    for (auto &e : router_->call("events"))
      if (e[0] == "disconnect" && e[1] == id) return true;
    return false;
  }));
  int seen = 0;
  for (auto &e : router_->call("events")) seen += e[0] == "keepalive" && e[1] == id;
  EXPECT_EQ(seen, limit);
}

INSTANTIATE_TEST_SUITE_P(Limits, KeepAliveLimit, ::testing::Values(3, 5));  // 3 is the least accepted

TEST_F(SessionRouterTest, RouterRestartReconnectsAndReappliesSubscriptions) {
  auto props = baseProps(router_->compressedHost());
  props.insert(props.end(), {"SESSION_RECONNECT_RETRIES", "20", "SESSION_RECONNECT_RETRY_WAIT_MS", "100",
                             "SESSION_REAPPLY_SUBSCRIPTIONS", "1"});
  connectUp(props);
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/restart/>"),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_TRUE(routerHasSubscription("test/restart/>"));
  router_->restart();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  EXPECT_TRUE(routerHasSubscription("test/restart/>"));
  EXPECT_TRUE(routerHasSubscription(inboxTopic() + "/>"));
  EXPECT_EQ(router_->call("publish", {"test/restart/x", "after"}).get<int>(), 1);
  ASSERT_TRUE(rec_.waitMessages(1));
  EXPECT_EQ(rec_.message(0).topic, "test/restart/x");
}

TEST_F(SessionRouterTest, DirectMessagesGoOutAndComeInThroughTheCompressedStream) {
  connectUp(baseProps(router_->compressedHost()));
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/in"),
            MQCLIENT_OK);
  mqClient_opaqueMsg m = makeMsg("test/out", std::string(5000, 'x'));
  EXPECT_EQ(mqClient_session_sendMsg(session_, m), MQCLIENT_OK) << lastErrorText();
  mqClient_msg_free(&m);
  EXPECT_TRUE(router_->waitFor([&] {
    for (auto &e : router_->call("events"))
      if (e[0] == "data" && e[2] == "test/out") return true;
    return false;
  }));
  // bytes go out as given; the router packs anything else with MessagePack
  EXPECT_EQ(router_->call("publish", {"test/in", "hello"}).get<int>(), 1);
  ASSERT_TRUE(rec_.waitMessages(1));
  EXPECT_EQ(rec_.message(0).topic, "test/in");
  EXPECT_TRUE(router_->call("anomalies").empty());
}

TEST_F(SessionRouterTest, BlockingRequestGetsItsCorrelatedReply) {
  connectUp(baseProps(router_->compressedHost()));
  for (int i = 1; i <= 2; ++i) {
    mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80");
    mqClient_opaqueMsg reply = nullptr;
    ASSERT_EQ(mqClient_session_sendRequest(session_, req, &reply, 5000), MQCLIENT_OK) << lastErrorText();
    ASSERT_NE(reply, nullptr);
    const char *corr = nullptr;
    ASSERT_EQ(mqClient_msg_getCorrelationId(reply, &corr), MQCLIENT_OK);
    EXPECT_EQ(std::string(corr), "#SOL" + std::to_string(i));
    EXPECT_TRUE(mqClient_msg_isReplyMsg(reply));
    mqClient_msg_free(&reply);
    mqClient_msg_free(&req);
  }
  auto reqs = router_->call("requests", {router_->echoTopic()});
  ASSERT_EQ(reqs.size(), 2u);
  // The reply-to lies under the inbox, where the inbox subscription sees it.
  EXPECT_EQ(reqs[0].value("reply_to", ""), inboxTopic() + "/_") << reqs[0].dump();
  EXPECT_EQ(rec_.messageCount(), 0u);  // the replies went to their waiters only
}

// A caller that asks for no reply gets its requests answered all the
// same; each reply goes with its handle, so that none is left live on a
// freed record (the cleanup would free such a message a second time).
TEST_F(SessionRouterTest, RepliesNobodyAskedForGoWithTheirHandles) {
  connectUp(baseProps(router_->compressedHost()));
  // One request message for all, so that no record freed here is taken
  // again (which would arm its entry anew) before the count.
  mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80");
  ASSERT_EQ(mqClient_session_sendRequest(session_, req, nullptr, 5000), MQCLIENT_OK) << lastErrorText();
  const int64_t live = (int64_t)_mqClient_handleTable_g.inUse.load();
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i)
    ASSERT_EQ(mqClient_session_sendRequest(session_, req, nullptr, 5000), MQCLIENT_OK) << lastErrorText();
  // The parser's message in hand may be another one by now.
  EXPECT_LE((int64_t)_mqClient_handleTable_g.inUse.load(), live + 1);
  mqClient_msg_free(&req);
  EXPECT_EQ(router_->call("requests", {router_->echoTopic()}).size(), (std::size_t)kRequests + 1);
}

TEST_F(SessionRouterTest, PartialWriteUnderSlowReaderIsBufferedThenFlushedWithReadyToSend) {
  auto props = baseProps(router_->compressedHost());
  props.insert(props.end(), {"SESSION_SEND_BLOCKING", "0", "SESSION_BUFFER_SIZE", "32768",
                             "SESSION_SOCKET_SEND_BUF_SIZE", "4096", "SESSION_COMPRESSION_LEVEL", "1"});
  connectUp(props);
  router_->call("stall", {clientName_});
  int accepted = fillUntilStuck("test/slow");
  // Each refusal episode that drained raised one "Ready to send"; the last
  // one has not drained.
  int readyBefore = rec_.count(MQCLIENT_SESSION_EVENT_CAN_SEND);
  usleep(200 * 1000);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_CAN_SEND), readyBefore);
  router_->call("resume", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CAN_SEND, readyBefore + 1, 10000));
  EXPECT_TRUE(router_->waitFor([&] {
    int n = 0;
    for (auto &e : router_->call("events"))
      if (e[0] == "data" && e[2] == "test/slow") ++n;
    return n == accepted;
  }, 10000)) << "accepted " << accepted;
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_CAN_SEND), readyBefore + 1);
  EXPECT_TRUE(router_->call("anomalies").empty());
}

// A blocking send waits for room no longer than SESSION_WRITE_TIMEOUT_MS:
// a router that reads nothing for that long fails the session, which goes
// down, rather than leaving it up with its buffer full.
TEST_F(SessionRouterTest, ABlockingSendThatFindsNoRoomInTimeFailsTheSession) {
  connectUp(baseProps(router_->plainHost(), {"SESSION_COMPRESSION_LEVEL", "0", "SESSION_SEND_BLOCKING", "1",
                                              "SESSION_WRITE_TIMEOUT_MS", "1000", "SESSION_BUFFER_SIZE", "32768",
                                              "SESSION_SOCKET_SEND_BUF_SIZE", "4096", "SESSION_RECONNECT_RETRIES", "0",
                                              "SESSION_KEEP_ALIVE_INTERVAL_MS", "0"}));
  router_->call("stall", {clientName_});
  std::string payload(16384, 'x');
  mqClient_returnCode_t rc = MQCLIENT_OK;
  for (int i = 0; i < 200 && rc == MQCLIENT_OK; ++i) {
    mqClient_opaqueMsg m = makeMsg("test/blocked", payload);
    rc = mqClient_session_sendMsg(session_, m);
    mqClient_msg_free(&m);
  }
  EXPECT_EQ(rc, MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TIMEOUT) << lastErrorText();
  EXPECT_NE(lastErrorText().find("timed out waiting for can send to socket"), std::string::npos) << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
  EXPECT_EQ(mqClient_session_getState(session_), _MQCLIENT_SESSION_STATE_FAILED);
  router_->call("resume", {clientName_});
}

TEST_F(SessionRouterTest, NoBufferForTheRestOfAPartlyWrittenMessageFailsTheConnection) {
  // Uncompressed, so that the socket cuts a message and the session itself
  // must keep its rest.
  connectUp(baseProps(router_->plainHost(), {"SESSION_COMPRESSION_LEVEL", "0", "SESSION_SEND_BLOCKING", "0",
                                              "SESSION_SOCKET_SEND_BUF_SIZE", "4096", "SESSION_RECONNECT_RETRIES", "0",
                                              "SESSION_KEEP_ALIVE_INTERVAL_MS", "0"}));
  router_->call("stall", {clientName_});
  _mqClient_txBufferAllocFails_g = true;
  std::string payload(65536, 'x');
  mqClient_returnCode_t rc = MQCLIENT_OK;
  int sent = 0;
  for (; sent < 200 && rc == MQCLIENT_OK; ++sent) {
    mqClient_opaqueMsg m = makeMsg("test/cut", payload);
    rc = mqClient_session_sendMsg(session_, m);
    mqClient_msg_free(&m);
  }
  mqClient_subCode_t sub = lastSubCode();
  _mqClient_txBufferAllocFails_g = false;
  EXPECT_EQ(rc, MQCLIENT_FAIL) << lastErrorText();
  EXPECT_EQ(sub, MQCLIENT_SUBCODE_OUT_OF_MEMORY);
  // Half a frame is on the wire: the connection goes at once, never to
  // carry the next message after it.
  mqClient_opaqueMsg next = makeMsg("test/cut", "after");
  rc = mqClient_session_sendMsg(session_, next);
  mqClient_msg_free(&next);
  EXPECT_TRUE(rc == MQCLIENT_NOT_READY || rc == MQCLIENT_FAIL) << rc;
  EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR, 1));
}

TEST_F(SessionRouterTest, DisconnectWithARequestInFlightFailsTheWaiterAndLeavesNoThread) {
  connectUp(baseProps(router_->compressedHost()));
  router_->call("script_reply", {router_->echoTopic()}, {{"drop", true}});
  std::atomic<int> result{99};
  std::string text;
  mqClient_subCode_t sub = MQCLIENT_SUBCODE_OK;
  std::thread requester([&] {
    mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80");
    mqClient_opaqueMsg reply = nullptr;
    result = mqClient_session_sendRequest(session_, req, &reply, 20000);
    text = mqClient_getLastErrorInfo()->errorStr;
    sub = mqClient_getLastErrorInfo()->subCode;
    mqClient_msg_free(&req);
  });
  ASSERT_TRUE(router_->waitFor([&] { return router_->call("requests", {router_->echoTopic()}).size() == 1; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
  requester.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(result.load(), MQCLIENT_INCOMPLETE);
  EXPECT_EQ(sub, MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_EQ(text, "Session send request unblocked due to failure");
  EXPECT_EQ(mqClient_session_getState(session_), 0);
  EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
  EXPECT_EQ(session_, nullptr);
  EXPECT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK);
  // The context thread was the only one the client started.
  EXPECT_EQ(threadCount(), baseThreads_);
}

TEST_F(SessionRouterTest, DestroyWithARequestInFlightFailsTheWaiter) {
  connectUp(baseProps(router_->compressedHost()));
  router_->call("script_reply", {router_->echoTopic()}, {{"drop", true}});
  std::atomic<int> result{99};
  std::string text;
  mqClient_subCode_t sub = MQCLIENT_SUBCODE_OK;
  mqClient_opaqueSession s = session_;
  std::thread requester([&] {
    mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80");
    result = mqClient_session_sendRequest(s, req, nullptr, 20000);
    text = mqClient_getLastErrorInfo()->errorStr;
    sub = mqClient_getLastErrorInfo()->subCode;
    mqClient_msg_free(&req);
  });
  ASSERT_TRUE(router_->waitFor([&] { return router_->call("requests", {router_->echoTopic()}).size() == 1; }));
  EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
  requester.join();
  EXPECT_EQ(result.load(), MQCLIENT_INCOMPLETE);
  EXPECT_EQ(sub, MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_EQ(text, "Session send request unblocked due to failure");
  // The old handle is refused from now on.
  mqClient_opaqueMsg m = makeMsg("test/x", "y");
  EXPECT_EQ(mqClient_session_sendMsg(s, m), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Bad session pointer '" + std::string([&] {
              char b[32];
              snprintf(b, sizeof b, "%p", s);
              return std::string(b);
            }()) + "' in mqClient_session_sendMsg");
  mqClient_msg_free(&m);
}

TEST_F(SessionRouterTest, SessionStaysUpPastItsConnectTimeout) {
  auto props = baseProps(router_->compressedHost());
  props[11] = "300";  // SESSION_CONNECT_TIMEOUT_MS
  connectUp(props);
  usleep(900 * 1000);
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_DOWN_ERROR), 0);
  EXPECT_EQ(mqClient_session_getState(session_), 2);
  EXPECT_FALSE(routerSession().is_null());
}

TEST_F(SessionRouterTest, DisconnectUnderAStalledRouterGivesUpItsFlushInBoundedTime) {
  auto props = baseProps(router_->compressedHost());
  props.insert(props.end(), {"SESSION_SEND_BLOCKING", "0", "SESSION_BUFFER_SIZE", "32768",
                             "SESSION_SOCKET_SEND_BUF_SIZE", "4096", "SESSION_WRITE_TIMEOUT_MS", "500"});
  connectUp(props);
  router_->call("stall", {clientName_});
  fillUntilStuck("test/stalled");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // It waited for the buffered data (SESSION_WRITE_TIMEOUT_MS), then gave up.
  EXPECT_GE(ms, 400);
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(mqClient_session_getState(session_), 0);
  router_->call("resume", {clientName_});
}

TEST_F(SessionRouterTest, ContextDestroyTakesItsSessionsDown) {
  connectUp(baseProps(router_->compressedHost()));
  EXPECT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(mqClient_session_getState(session_), -1);  // the handle is gone with it
  session_ = nullptr;
  EXPECT_TRUE(router_->waitFor([&] { return routerSession().is_null(); }));
  EXPECT_EQ(threadCount(), baseThreads_);
}

TEST_F(SessionRouterTest, ReconnectRetriesZeroEndsInSessionDownAfterClose) {
  connectUp(baseProps(router_->compressedHost()));
  router_->call("close_session", {clientName_});
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
  EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), 0);
  EXPECT_EQ(mqClient_session_getState(session_), 3);
  // A failed session connects again.
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE, 2));
}

TEST_F(SessionRouterTest, LoginWaitsForTheLoginDelay) {
  auto props = baseProps(router_->compressedHost());
  props.insert(props.end(), {"SESSION_LOGIN_DELAY_TIME_MS", "400"});
  auto start = std::chrono::steady_clock::now();
  connectUp(props);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 380);
}

// The whole road in one session: connect, messages both ways, a request,
// a router restart, another request, shutdown; logged at DEBUG, where the
// password must still never appear.
TEST_F(SessionRouterTest, EndToEndSurvivesARouterRestartAndKeepsSecretsOutOfTheLog) {
  vntest::ScratchDir scratch("vn-session-e2e-");
  const std::string path = scratch.file("client.log");
  ASSERT_EQ(_mqClient_log_setFile(path.c_str()), 0);
  _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_ALL, MQCLIENT_LOG_DEBUG);
  auto props = baseProps(router_->compressedHost());
  props.insert(props.end(), {"SESSION_RECONNECT_RETRIES", "20", "SESSION_RECONNECT_RETRY_WAIT_MS", "100",
                             "SESSION_REAPPLY_SUBSCRIPTIONS", "1"});
  connectUp(props);
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/e2e/*"),
            MQCLIENT_OK);
  auto request = [&] {
    mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80");
    mqClient_opaqueMsg reply = nullptr;
    mqClient_returnCode_t rc = mqClient_session_sendRequest(session_, req, &reply, 5000);
    mqClient_msg_free(&req);
    if (reply) mqClient_msg_free(&reply);
    return rc;
  };
  EXPECT_EQ(request(), MQCLIENT_OK) << lastErrorText();
  mqClient_opaqueMsg m = makeMsg("test/e2e/out", "before");
  EXPECT_EQ(mqClient_session_sendMsg(session_, m), MQCLIENT_OK);
  mqClient_msg_free(&m);
  EXPECT_EQ(router_->call("publish", {"test/e2e/in", "one"}).get<int>(), 1);
  ASSERT_TRUE(rec_.waitMessages(1));
  router_->restart();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  EXPECT_EQ(request(), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(router_->call("publish", {"test/e2e/in", "two"}).get<int>(), 1);
  ASSERT_TRUE(rec_.waitMessages(2));
  EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
  EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
  EXPECT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK);
  EXPECT_EQ(threadCount(), baseThreads_);
  _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_ALL, MQCLIENT_LOG_CRITICAL);
  _mqClient_log_setFile(nullptr);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::string log = all.str();
  EXPECT_NE(log.find("Session reconnected"), std::string::npos);
  EXPECT_EQ(log.find(router_->password()), std::string::npos);
  EXPECT_NE(log.find("property 'SESSION_PASSWORD', value '<hidden>'"), std::string::npos);
}

// The router cuts its n-th frame of the connection short and drops it, for
// every frame of the connect road: each run ends in one clean failure (or,
// past the road, a session that is up), never a hang, and the same session
// then connects normally.
TEST_F(SessionRouterTest, ConnectFailsCleanlyWhenTheRouterDropsAtEveryStep) {
  auto props = baseProps(router_->compressedHost());
  ASSERT_EQ(create(props), MQCLIENT_OK) << lastErrorText();
  for (int skip = 0; skip <= 2; ++skip) {
    for (int cut : {0, 6}) {
      SCOPED_TRACE("skip " + std::to_string(skip) + ", close_after " + std::to_string(cut));
      router_->call("fault_next_sessions", {{{"close_after", cut}, {"skip", skip}}});
      auto start = std::chrono::steady_clock::now();
      mqClient_returnCode_t rc = mqClient_session_connect(session_);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      EXPECT_LT(ms, 2500);
      if (skip < 2) {
        EXPECT_EQ(rc, MQCLIENT_NOT_READY);
        EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR) << lastErrorText();
      } else {
        EXPECT_EQ(rc, MQCLIENT_OK) << lastErrorText();
      }
      EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
      EXPECT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
      EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
    }
  }
}

// The fail-count loops: the router drops the connection at the n-th frame
// of a path, counting the frames of both directions from 0, for n = 0, 1,
// 2, ... until the path completes without reaching the fault. Each run ends
// in exactly one clean outcome: one failure with its sub-code and one
// event, or success with no failure at all. Keep-alives are off, so the
// frames are the path's own.
TEST_F(SessionRouterTest, LoginEndsCleanlyWhateverFrameFails) {
  ASSERT_EQ(create(baseProps(router_->compressedHost(), {"SESSION_KEEP_ALIVE_INTERVAL_MS", "0"})), MQCLIENT_OK)
      << lastErrorText();
  bool completed = false;
  for (int n = 0; n < 20 && !completed; ++n) {
    SCOPED_TRACE("failed frame " + std::to_string(n));
    router_->call("fault_next_sessions", {{{"close_after", 0}, {"skip", n}, {"both_ways", true}}});
    int fired = router_->call("faults_fired").get<int>();
    int up = rec_.count(MQCLIENT_SESSION_EVENT_UP_NOTICE);
    int failed = rec_.count(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR);
    mqClient_returnCode_t rc = mqClient_session_connect(session_);
    mqClient_subCode_t sub = lastSubCode();
    std::string text = lastErrorText();
    bool reached = router_->call("faults_fired").get<int>() > fired;
    if (rc == MQCLIENT_OK) {
      completed = true;
      EXPECT_FALSE(reached);
      // The event is raised on the context thread and may follow the
      // connect's return.
      EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE, up + 1));
    } else {
      EXPECT_TRUE(reached);
      EXPECT_EQ(rc, MQCLIENT_NOT_READY);
      EXPECT_EQ(sub, MQCLIENT_SUBCODE_COMMUNICATION_ERROR) << text;
      EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR, failed + 1));
    }
    EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
    // Nothing more came after the outcome.
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_UP_NOTICE), up + (completed ? 1 : 0));
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR), failed + (completed ? 0 : 1));
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_DOWN_ERROR), 0);
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), 0);
  }
  EXPECT_TRUE(completed);
  EXPECT_TRUE(router_->call("anomalies").empty());
}

TEST_F(SessionRouterTest, RequestEndsCleanlyWhateverFrameFails) {
  ASSERT_EQ(create(baseProps(router_->compressedHost(), {"SESSION_KEEP_ALIVE_INTERVAL_MS", "0"})), MQCLIENT_OK)
      << lastErrorText();
  bool completed = false;
  for (int n = 0; n < 20 && !completed; ++n) {
    SCOPED_TRACE("failed frame " + std::to_string(n));
    ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
    int fired = router_->call("faults_fired").get<int>();
    int down = rec_.count(MQCLIENT_SESSION_EVENT_DOWN_ERROR);
    router_->call("fail_frame", {n, clientName_});
    mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80");
    mqClient_opaqueMsg reply = nullptr;
    mqClient_returnCode_t rc = mqClient_session_sendRequest(session_, req, &reply, 5000);
    mqClient_subCode_t sub = lastSubCode();
    std::string text = lastErrorText();
    mqClient_msg_free(&req);
    bool reached = router_->call("faults_fired").get<int>() > fired;
    if (rc == MQCLIENT_OK) {
      completed = true;
      EXPECT_FALSE(reached);
      ASSERT_NE(reply, nullptr);
      EXPECT_TRUE(mqClient_msg_isReplyMsg(reply));
      mqClient_msg_free(&reply);
    } else {
      EXPECT_TRUE(reached);
      EXPECT_EQ(rc, MQCLIENT_INCOMPLETE);
      EXPECT_EQ(sub, MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
      EXPECT_EQ(text, "Session send request unblocked due to failure");
      EXPECT_EQ(reply, nullptr);
      EXPECT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR, down + 1));
    }
    EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_DOWN_ERROR), down + (completed ? 0 : 1));
    EXPECT_EQ(rec_.count(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), 0);
  }
  EXPECT_TRUE(completed);
}

// Frames written in small pieces still parse through the inflate stream.
TEST_F(SessionRouterTest, SplitFramesStillConnectAndDeliver) {
  auto props = baseProps(router_->compressedHost());
  props[11] = "20000";  // the router pauses between pieces
  ASSERT_EQ(create(props), MQCLIENT_OK) << lastErrorText();
  int delivered = 0;
  for (int piece : {1, 7}) {
    SCOPED_TRACE("split_at " + std::to_string(piece));
    router_->call("fault_next_sessions", {{{"split_at", piece}}});
    ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
    ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/split"),
              MQCLIENT_OK);
    EXPECT_EQ(router_->call("publish", {"test/split", "twenty bytes of data"}).get<int>(), 1);
    ASSERT_TRUE(rec_.waitMessages((size_t)++delivered));
    EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
  }
}

// The application destroys its session from inside its own callbacks: the
// destroy completes afterwards from the command pipe, and nothing runs on
// freed memory (the sanitizer build checks that).
struct SelfDestroyer {
  mqClient_opaqueSession session = nullptr;
  std::atomic<int> destroyRc{99};
  static void onEvent(mqClient_opaqueSession s, const mqClient_sessionEventInfo_t *info, void *user) {
    auto *d = static_cast<SelfDestroyer *>(user);
    if (info->sessionEvent == MQCLIENT_SESSION_EVENT_UP_NOTICE) {
      mqClient_opaqueSession copy = s;
      d->destroyRc = mqClient_session_destroy(&copy);
    }
  }
  static int onMessage(mqClient_opaqueSession s, mqClient_opaqueMsg, void *user) {
    auto *d = static_cast<SelfDestroyer *>(user);
    mqClient_opaqueSession copy = s;
    d->destroyRc = mqClient_session_destroy(&copy);
    return 0;
  }
};

TEST_F(SessionRouterTest, DestroyFromInsideCallbacksCompletesAfterThem) {
  for (bool fromMessage : {false, true}) {
    SCOPED_TRACE(fromMessage ? "from the message callback" : "from the event callback");
    SelfDestroyer d;
    mqClient_sessionFuncInfo_t fi{};
    fi.eventInfo.callback_p = fromMessage ? SessionRecorder::onEvent : SelfDestroyer::onEvent;
    fi.eventInfo.user_p = fromMessage ? (void *)&rec_ : (void *)&d;
    fi.rxMsgInfo.callback_p = SelfDestroyer::onMessage;
    fi.rxMsgInfo.user_p = &d;
    mqClient_opaqueSession s = nullptr;
    ASSERT_EQ(createWith(baseProps(router_->compressedHost()), fi, &s), MQCLIENT_OK) << lastErrorText();
    mqClient_returnCode_t rc = mqClient_session_connect(s);
    if (fromMessage) {
      ASSERT_EQ(rc, MQCLIENT_OK);
      ASSERT_EQ(mqClient_session_topicSubscribeExt(s, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/self"), MQCLIENT_OK);
      for (const char *payload : {"a", "b", "c"}) router_->call("publish", {"test/self", payload});
    }
    EXPECT_TRUE(router_->waitFor([&] { return d.destroyRc.load() != 99 && mqClient_session_getState(s) == -1; }));
    EXPECT_EQ(d.destroyRc.load(), MQCLIENT_OK);
    EXPECT_TRUE(router_->waitFor([&] { return routerSession().is_null(); }));
  }
}

// A callback destroys the session while other threads are still inside a
// call on it: each call is failed and returns, and the destroy finishes
// once the last has left (the router sees the connection end), whether
// that reference is the only one or another fell before it.
TEST_F(SessionRouterTest, DestroyFromACallbackFinishesAfterTheCallsStillInside) {
  router_->call("script_reply", {router_->echoTopic()}, {{"drop", true}, {"repeat", 0}});
  for (int calls : {1, 2}) {
    SCOPED_TRACE(std::to_string(calls) + " calls inside");
    SelfDestroyer d;
    mqClient_sessionFuncInfo_t fi{};
    fi.eventInfo.callback_p = SessionRecorder::onEvent;
    fi.eventInfo.user_p = &rec_;
    fi.rxMsgInfo.callback_p = SelfDestroyer::onMessage;
    fi.rxMsgInfo.user_p = &d;
    mqClient_opaqueSession s = nullptr;
    ASSERT_EQ(createWith(baseProps(router_->compressedHost()), fi, &s), MQCLIENT_OK) << lastErrorText();
    ASSERT_EQ(mqClient_session_connect(s), MQCLIENT_OK) << lastErrorText();
    ASSERT_EQ(mqClient_session_topicSubscribeExt(s, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/self"), MQCLIENT_OK);
    const std::size_t before = router_->call("requests", {router_->echoTopic()}).size();
    std::vector<std::atomic<int>> result(calls);
    std::vector<std::string> text(calls);
    std::vector<std::thread> requesters;
    for (int k = 0; k < calls; ++k) {
      result[k] = 99;
      requesters.emplace_back([&, k] {
        mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80");
        result[k] = mqClient_session_sendRequest(s, req, nullptr, 20000);
        text[k] = mqClient_getLastErrorInfo()->errorStr;
        mqClient_msg_free(&req);
      });
    }
    ASSERT_TRUE(router_->waitFor(
        [&] { return router_->call("requests", {router_->echoTopic()}).size() == before + calls; }));
    router_->call("publish", {"test/self", "bye"});
    for (auto &t : requesters) t.join();
    EXPECT_EQ(d.destroyRc.load(), MQCLIENT_OK);
    for (int k = 0; k < calls; ++k) {
      EXPECT_EQ(result[k].load(), MQCLIENT_INCOMPLETE);
      EXPECT_EQ(text[k], "Session send request unblocked due to failure");
    }
    EXPECT_EQ(mqClient_session_getState(s), -1);
    EXPECT_TRUE(router_->waitFor([&] { return routerSession().is_null(); }));
  }
}

}  // namespace
