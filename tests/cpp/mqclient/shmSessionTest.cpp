// Sessions on a shared-memory host entry against the local router: the
// login over TCP hands the session to the rings, requests and messages
// larger than the rings travel whole, and every way a session ends leaves
// no segment or semaphore name behind, including a router that dies in
// the middle of a message.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logCapture.h"
#include "sessionTest.h"
#include "shmNames.h"
#include "threadCount.h"

namespace {

std::string ownNames() { return "Deduro" + std::to_string(getpid()) + "_"; }

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto &c : s) c = (char)((seed = seed * 1103515245 + 12345) >> 16);
  return s;
}

class ShmSessionTest : public SessionTest {
 protected:
  void beforeContext() override { baseThreads_ = vntest::threadCount(); }

  // The router's plain port behind the shared-memory scheme; the rings
  // carry no compression.
  std::vector<std::string> shmProps(vntest::LocalRouter &r, const std::vector<std::string> &extra = {}) {
    auto p = baseProps("shm://127.0.0.1:" + std::to_string(r.plainPort()), extra);
    p[9] = "0";
    return p;
  }

  // Ends the test's session and context here, so that what they leave
  // behind can be looked at.
  void endAll() {
    if (session_ != nullptr) {
      mqClient_session_disconnect(session_);
      EXPECT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK);
    }
    if (ctx_ != nullptr) {
      EXPECT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK) << lastErrorText();
    }
  }

  nlohmann::json sessionOn(vntest::LocalRouter &r) {
    for (auto &s : r.call("sessions"))
      if (s.value("client_name", "") == clientName_ && s.value("logged_in", false)) return s;
    return nullptr;
  }

  // Names that hold needle, against what was there when the test began.
  std::vector<std::string> shmNames(const std::string &needle) const { return shm_.holding(needle); }

  vntest::ShmNames shm_;
  int baseThreads_ = 0;
};

TEST_F(ShmSessionTest, LoginMovesTheSessionOntoTheRingsAndARequestGetsItsReply) {
  // A compressed login: compression ends with the TCP stack, the rings carry plain bytes.
  LogCapture log(MQCLIENT_LOG_DEBUG);
  connectUp(baseProps("shm://127.0.0.1:" + std::to_string(router_->compressedPort())));
  auto s = routerSession();
  ASSERT_FALSE(s.is_null());
  const std::string segment = s.value("shm_segment", "");
  // The connection starts on TCP for the rings; the router's answer names
  // the rings it took.
  for (const char *line : {"), current transport TCP, final transport SHM for session '",
                           "Peer transport information for session '", "': type SHM (2), base name '"})
    EXPECT_EQ(log.count(line), 1) << line << "\n" << log.text();
  EXPECT_EQ(segment.rfind(ownNames(), 0), 0u) << segment;
  EXPECT_EQ(shmNames(segment).size(), 1u);
  EXPECT_TRUE(routerHasSubscription(inboxTopic() + "/>"));
  EXPECT_EQ(mqClient_session_getState(session_), 2);
  for (int i = 1; i <= 3; ++i) {
    mqClient_opaqueMsg req = makeMsg(router_->echoTopic(), "\x80");
    mqClient_opaqueMsg reply = nullptr;
    ASSERT_EQ(mqClient_session_sendRequest(session_, req, &reply, 5000), MQCLIENT_OK) << lastErrorText();
    const char *corr = nullptr;
    ASSERT_EQ(mqClient_msg_getCorrelationId(reply, &corr), MQCLIENT_OK);
    EXPECT_EQ(std::string(corr), "#SOL" + std::to_string(i));
    mqClient_msg_free(&reply);
    mqClient_msg_free(&req);
  }
  EXPECT_EQ(router_->call("requests", {router_->echoTopic()}).size(), 3u);
  // The channel runs on the context's shared-memory thread while it lasts.
  EXPECT_EQ(vntest::threadCount(), baseThreads_ + 2);
}

// The shared-memory thread sleeping between rounds (0, 3) or never (-1,
// so no semaphore: neither side is posted).
class ShmSpin : public ShmSessionTest, public ::testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    ShmSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK);
    const char *props[] = {"CONTEXT_CREATE_THREAD", "1", "CONTEXT_TIME_RES_MS", "10", "CONTEXT_IPC_SHM_SPIN",
                           GetParam(), nullptr};
    mqClient_context_createFuncInfo_t fi = {};
    ASSERT_EQ(mqClient_context_create(props, &ctx_, &fi, sizeof fi), MQCLIENT_OK) << lastErrorText();
  }
};

TEST_P(ShmSpin, MessagesLargerThanTheRingsTravelWholeBothWays) {
  // Rings of 4000 and 6000 bytes; messages up to 1 MB go round the router.
  connectUp(shmProps(*router_, {"SESSION_SOCKET_SEND_BUF_SIZE", "4000", "SESSION_SOCKET_RCV_BUF_SIZE", "6000"}));
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/shm/loop"),
            MQCLIENT_OK);
  const std::vector<size_t> sizes = {1, 3999, 4000, 5999, 6000, 70001, 1 << 20};
  for (size_t i = 0; i < sizes.size(); ++i) {
    mqClient_opaqueMsg m = makeMsg("test/shm/loop", pattern(sizes[i], (uint32_t)i + 1));
    mqClient_returnCode_t rc;
    // A full ring refuses with Would block until the router has read on.
    for (int k = 0; k < 2000 && (rc = mqClient_session_sendMsg(session_, m)) == MQCLIENT_WOULD_BLOCK; ++k)
      usleep(5000);
    EXPECT_EQ(rc, MQCLIENT_OK) << lastErrorText();
    mqClient_msg_free(&m);
  }
  ASSERT_TRUE(rec_.waitMessages(sizes.size(), 30000)) << rec_.messageCount();
  std::lock_guard<std::mutex> lock(rec_.mu);
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(rec_.messages[i].topic, "test/shm/loop");
    EXPECT_TRUE(rec_.messages[i].payload == pattern(sizes[i], (uint32_t)i + 1)) << "message " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Spin, ShmSpin, ::testing::Values("0", "3", "-1"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           return i.param[0] == '-' ? std::string("never_sleeps") : "rounds_" + std::string(i.param);
                         });

// How a session ends, and what it reports; none leaves a name.
struct EndCase {
  const char *name;
  void (*arrange)(vntest::LocalRouter &r, std::vector<std::string> &props);
  bool up;                       // the session comes up first
  void (*end)(vntest::LocalRouter &r, const std::string &client);  // none: the client disconnects
  mqClient_sessionEvent_t event;  // what the end raises
  const char *infoPrefix;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class ShmSessionEnd : public ShmSessionTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ShmSessionEnd, LeavesNoNameBehind) {
  const EndCase &c = GetParam();
  auto props = shmProps(*router_);
  if (c.arrange) c.arrange(*router_, props);
  ASSERT_EQ(create(props), MQCLIENT_OK) << lastErrorText();
  mqClient_returnCode_t rc = mqClient_session_connect(session_);
  std::string routerBase;
  if (c.up) {
    ASSERT_EQ(rc, MQCLIENT_OK) << lastErrorText();
    auto s = routerSession();
    ASSERT_FALSE(s.is_null());
    routerBase = s.value("shm_base", "");
    EXPECT_FALSE(shmNames(routerBase).empty());
  } else {
    EXPECT_EQ(rc, MQCLIENT_NOT_READY);
  }
  if (c.end) c.end(*router_, clientName_);
  ASSERT_TRUE(rec_.waitEvent(c.event));
  EXPECT_EQ(rec_.infoOf(c.event).rfind(c.infoPrefix, 0), 0u) << rec_.infoOf(c.event);
  if (c.event == MQCLIENT_SESSION_EVENT_UP_NOTICE) {
    EXPECT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
  }
  // The client's segment goes as the connection ends, before any destroy.
  EXPECT_TRUE(router_->waitFor([&] {
    for (auto &n : shmNames(ownNames()))
      if (n.find("_f") != std::string::npos) return false;
    return true;
  }));
  endAll();
  EXPECT_EQ(shmNames(ownNames()), std::vector<std::string>{});
  if (!routerBase.empty()) {
    EXPECT_TRUE(router_->waitFor([&] { return shmNames(routerBase).empty(); })) << routerBase;
  }
  EXPECT_EQ(vntest::threadCount(), baseThreads_);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ShmSessionEnd,
    ::testing::Values(
        EndCase{"Disconnect", nullptr, true,
                nullptr, MQCLIENT_SESSION_EVENT_UP_NOTICE, ""},
        EndCase{"NothingListens",
                [](vntest::LocalRouter &, std::vector<std::string> &p) {
                  p[1] = "shm://127.0.0.1:" + std::to_string(vntest::refusedPort());
                },
                false, nullptr, MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR, ""},
        EndCase{"LoginRefused", [](vntest::LocalRouter &, std::vector<std::string> &p) { p[7] = "wrong"; }, false,
                nullptr, MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR, "Unauthorized"},
        EndCase{"RouterStaysOnTcp",
                [](vntest::LocalRouter &r, std::vector<std::string> &) {
                  r.call("shm_enable", {false});
                },
                false, nullptr, MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR,
                "Transport mismatch, requested SHM, peer returned TCP for session '"},
        EndCase{"RouterClosesTheSession", nullptr, true,
                [](vntest::LocalRouter &r, const std::string &client) { r.call("close_session", {client}); },
                MQCLIENT_SESSION_EVENT_DOWN_ERROR, "Peer closed shared memory"}),
    [](const ::testing::TestParamInfo<EndCase> &i) { return std::string(i.param.name); });

TEST_F(ShmSessionTest, RouterDyingMidMessageEndsTheSessionWithoutTheMessage) {
  // A router of its own: this one does not survive the test.
  signal(SIGPIPE, SIG_IGN);  // the control pipe of the dead router
  vntest::LocalRouter r;
  ASSERT_EQ(r.start({false}), "");
  connectUp(shmProps(r, {"SESSION_KEEP_ALIVE_INTERVAL_MS", "100", "SESSION_KEEP_ALIVE_LIMIT", "3"}));
  const std::string routerBase = sessionOn(r).value("shm_base", "");
  ASSERT_FALSE(routerBase.empty());
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "test/shm/dies"),
            MQCLIENT_OK);
  r.call("shm_die_mid_frame", {100, clientName_});
  std::string error;
  r.tryCall("publish", {"test/shm/dies", std::string(5000, 'z')}, nullptr, &error);  // no answer: it ended
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR, 1, 10000));
  EXPECT_NE(rec_.infoOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR).find("keep-alive on shm_TxRx detected session down"),
            std::string::npos)
      << rec_.infoOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR);
  EXPECT_EQ(rec_.subCodeOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR), MQCLIENT_SUBCODE_KEEP_ALIVE_FAILURE);
  EXPECT_TRUE((rec_.messageCount() == 0));
  // The router could not remove its semaphore; the session, which opened
  // it, did when it saw the router had ended.
  EXPECT_EQ(shmNames(routerBase), std::vector<std::string>{});
  r.stop();
  endAll();
  EXPECT_EQ(shmNames(ownNames()), std::vector<std::string>{});
}

}  // namespace
