// Multipoint families: a listener whose peers are one session to the
// application, a listener that serves one peer itself, a session of two
// host lists whose children come up as one, the names children carry, and
// the peer subscriptions a child gives a peer that is no IPC peer (the
// local router): every topic, so the family's messages reach it; the
// limits and the time of establishment a family takes from its children.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "listenFixture.h"
#include "listenPeerFixture.h"
#include "sessionLifeFixture.h"

namespace {

using Codes = std::vector<int>;

// The log names of the server's children, in list order.
std::vector<std::string> childNames(mqClient_opaqueSession session) {
  std::vector<std::string> names;
  _mqClient_session_t *s = _mqClient_sessionLookup(session);
  if (s == nullptr) return names;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p) names.emplace_back(k->logName);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  return names;
}

// How many children of the session are up.
int childrenUp(mqClient_opaqueSession session) {
  _mqClient_session_t *s = _mqClient_sessionLookup(session);
  if (s == nullptr) return -1;
  int n = 0;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p)
    n += k->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED ? 1 : 0;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  return n;
}

std::string shortName(mqClient_opaqueSession session) {
  _mqClient_session_t *s = _mqClient_sessionLookup(session);
  return s == nullptr ? "" : s->logName;
}

TEST_F(ListenTest, SeveralPeersAreOneSessionToTheApplication) {
  startServer();
  Client &a = addClient();
  Client &b = addClient();
  Client &c = addClient();
  for (Client *k : {&a, &b, &c}) ASSERT_EQ(mqClient_session_connect(k->session), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 3; }));
  ASSERT_EQ(mqClient_session_topicSubscribeExt(a.session, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "prices/>"),
            MQCLIENT_OK);
  ASSERT_EQ(mqClient_session_topicSubscribeExt(b.session, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "prices/tse"),
            MQCLIENT_OK);
  ASSERT_EQ(mqClient_session_topicSubscribeExt(c.session, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "orders/>"),
            MQCLIENT_OK);
  // One message of the family reaches every peer that subscribed to it.
  ASSERT_EQ(publish(server_, "prices/tse", "1"), MQCLIENT_OK);
  ASSERT_EQ(publish(server_, "prices/otc", "2"), MQCLIENT_OK);
  ASSERT_EQ(publish(server_, "orders/1", "3"), MQCLIENT_OK);
  ASSERT_TRUE(a.rec->waitMessages(2));
  ASSERT_TRUE(b.rec->waitMessages(1));
  ASSERT_TRUE(c.rec->waitMessages(1));
  EXPECT_EQ(a.rec->message(0).payload + a.rec->message(1).payload, "12");
  EXPECT_EQ(b.rec->message(0).payload, "1");
  EXPECT_EQ(c.rec->message(0).payload, "3");
  // Each child is named after itself and its parent.
  const std::string parent = shortName(server_).substr(0, shortName(server_).find('_'));
  for (const std::string &n : childNames(server_)) {
    EXPECT_EQ(n.rfind("(c", 0), 0u) << n;
    EXPECT_NE(n.find(", parent " + parent), std::string::npos) << n;
  }
  // The first child up said it; only the last one down says it again.
  ASSERT_EQ(mqClient_session_destroy(&a.session), MQCLIENT_OK);
  ASSERT_EQ(mqClient_session_destroy(&b.session), MQCLIENT_OK);
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 1; }));
  EXPECT_EQ(srv_.eventCodes(), Codes{MQCLIENT_SESSION_EVENT_UP_NOTICE});
  ASSERT_EQ(mqClient_session_destroy(&c.session), MQCLIENT_OK);
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
  EXPECT_EQ(srv_.eventCodes(), (Codes{MQCLIENT_SESSION_EVENT_UP_NOTICE, MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE}));
  EXPECT_EQ(mqClient_session_getState(server_), 5);  // RECONNECTING: it waits for the next peer
}

// Without SESSION_MULTIPOINT the listener serves its peer itself, as a
// router would be served: its subscriptions (re-applied to each new peer)
// and its inbox go to the peer, which then routes to it; it stops
// listening meanwhile and listens again once the peer left.
TEST_F(ListenTest, SingleListenerServesOnePeerItselfAndListensAgain) {
  startServer("listen", {"SESSION_MULTIPOINT", "0", "SESSION_RECONNECT_RETRIES", "-1",
                         "SESSION_RECONNECT_RETRY_WAIT_MS", "10", "SESSION_REAPPLY_SUBSCRIPTIONS", "1"});
  Client &first = addClient();
  ASSERT_EQ(mqClient_session_connect(first.session), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  ASSERT_EQ(mqClient_session_topicSubscribeExt(server_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "up/>"), MQCLIENT_OK)
      << lastErrorText();
  ASSERT_EQ(publish(first.session, "down/1", "not subscribed"), MQCLIENT_OK);
  ASSERT_EQ(publish(first.session, "up/1", "subscribed"), MQCLIENT_OK);
  ASSERT_TRUE(srv_.waitMessages(1));
  EXPECT_EQ(srv_.message(0).payload, "subscribed");
  EXPECT_EQ(srv_.message(0).session, server_);
  ASSERT_EQ(mqClient_session_topicSubscribeExt(first.session, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "svc/>"),
            MQCLIENT_OK);
  EXPECT_EQ(request(server_, "svc/1", "x"), "re:x");
  EXPECT_EQ(request(first.session, "up/svc", "z"), "re:z");
  // While it serves the first peer nobody else gets in.
  Client &second = addClient();
  EXPECT_NE(mqClient_session_connect(second.session), MQCLIENT_OK);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_COMMUNICATION_ERROR) << lastErrorText();
  ASSERT_EQ(mqClient_session_destroy(&first.session), MQCLIENT_OK);
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
  ASSERT_TRUE(waitFor([&] { return mqClient_session_connect(second.session) == MQCLIENT_OK; }));
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  EXPECT_EQ(request(second.session, "up/svc", "y"), "re:y");
}

// A session with two host lists: one child per list, each connected on its
// own, and one "Session up" for the family. The listeners subscribe at the
// family, which routes each message to the listener that wants it.
TEST_F(ListenTest, TwoListsMakeTwoChildrenThatComeUpAsOne) {
  vntest::ReservedPort other;
  mqClient_opaqueSession second = nullptr;
  Replier secondRec;
  startServer("listen", {"SESSION_MULTIPOINT", "0"});
  ASSERT_EQ(createIn(srvCtx_, common("listen:127.0.0.1:" + std::to_string(other.port()),
                                     {"SESSION_MULTIPOINT", "0", "SESSION_CONNECT_BLOCKING", "0"}),
                     &secondRec, Replier::onMessage, &second),
            MQCLIENT_OK);
  ASSERT_EQ(mqClient_session_connect(second), MQCLIENT_IN_PROGRESS);
  Client &family = addClientTo(peerHost() + ";tcp://127.0.0.1:" + std::to_string(other.port()));
  _mqClient_session_t *rec = _mqClient_sessionLookup(family.session);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->numHosts, 0u);
  ASSERT_EQ(childNames(family.session).size(), 2u);
  ASSERT_EQ(mqClient_session_connect(family.session), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  ASSERT_TRUE(secondRec.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  ASSERT_EQ(mqClient_session_topicSubscribeExt(server_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "a/>"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_session_topicSubscribeExt(second, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "b/>"), MQCLIENT_OK);
  ASSERT_EQ(publish(family.session, "b/1", "to b"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(publish(family.session, "a/1", "to a"), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(srv_.waitMessages(1));
  ASSERT_TRUE(secondRec.waitMessages(1));
  EXPECT_EQ(srv_.message(0).payload, "to a");
  EXPECT_EQ(secondRec.message(0).payload, "to b");
  // A request from the family finds its reply whichever child it comes on.
  EXPECT_EQ(request(family.session, "b/svc", "q"), "re:q");
  EXPECT_EQ(family.rec->eventCodes(), Codes{MQCLIENT_SESSION_EVENT_UP_NOTICE});
  // One list gone is no news; both gone is.
  ASSERT_EQ(mqClient_session_destroy(&second), MQCLIENT_OK);
  ASSERT_EQ(mqClient_session_destroy(&server_), MQCLIENT_OK);
  ASSERT_TRUE(family.rec->waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
  EXPECT_EQ(family.rec->eventCodes(), (Codes{MQCLIENT_SESSION_EVENT_UP_NOTICE, MQCLIENT_SESSION_EVENT_DOWN_ERROR}));
}

// What the family's top holds of its children's logins: the largest
// direct and guaranteed messages, and the tick it came up at.
struct FamilyRecord {
  uint32_t maxDirect, maxGuaranteed, establishedTick, now;
};

FamilyRecord familyRecord(mqClient_opaqueSession session) {
  _mqClient_session_t *s = _mqClient_sessionLookup(session);
  if (s == nullptr) return {};
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  FamilyRecord r{s->dmf.maxDirectMsgSize, s->dmf.maxGuaranteedMsgSize, s->establishedTick,
                 s->context_p->timers.tickTime.load()};
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  return r;
}

// A family counts on no larger messages than the smallest any of its
// peers agreed to (a peer not of ours that names 1 MiB direct and 64 KiB
// guaranteed, then one of ours: 64 MiB direct, no guaranteed ones), and
// it came up when its first child did: a later one moves neither.
TEST_F(ListenTest, FamilyTakesTheSmallestLimitsAndTheTickOfItsFirstChild) {
  startServer();
  // Some ticks gone, so that a tick taken is not the one of a record never set.
  ASSERT_TRUE(waitFor([&] { return familyRecord(server_).now >= 3; }));
  const uint32_t before = familyRecord(server_).now;
  auto foreign = std::async(std::launch::async, [&] {
    return vntest::run(vntest::peerScript(
        "listen_peer.py", "sized " + std::to_string(port_.port()) + " peer secret 1048576 65536"));
  });
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  FamilyRecord first = familyRecord(server_);
  EXPECT_EQ(first.maxDirect, 1048576u);
  EXPECT_EQ(first.maxGuaranteed, 65536u);
  EXPECT_GE(first.establishedTick, before);
  EXPECT_LE(first.establishedTick, first.now);
  ASSERT_TRUE(waitFor([&] { return familyRecord(server_).now > first.now + 2; }));
  Client &c = addClient();
  ASSERT_EQ(mqClient_session_connect(c.session), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(waitFor([&] { return _mqClient_sessionLookup(server_)->childrenEstablished.load() == 2; }));
  FamilyRecord both = familyRecord(server_);
  EXPECT_EQ(both.maxDirect, 1048576u);
  EXPECT_EQ(both.maxGuaranteed, 0u);
  EXPECT_EQ(both.establishedTick, first.establishedTick);
  EXPECT_EQ(srv_.count(MQCLIENT_SESSION_EVENT_UP_NOTICE), 1);
  ASSERT_EQ(mqClient_session_destroy(&server_), MQCLIENT_OK);
  EXPECT_EQ(foreign.get(), "{\"step\": \"login\", \"code\": 200}\n{\"step\": \"closed\"}\n");
}

// What the peers of a family subscribe to is news for its subscription
// callback, named by the child that serves the peer: a new topic (the
// callback then owns the answer, which this one gives on the child), and
// every topic again when the peer goes.
TEST_F(ListenTest, PeerSubscriptionsReachTheFamilysSubscriptionCallback) {
  startServer();
  PeerSubEvents events;
  watchPeerSubscriptions(&events);
  Client &c = addClient();
  ASSERT_EQ(mqClient_session_connect(c.session), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(mqClient_session_topicSubscribeExt(c.session, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "quotes/>"),
            MQCLIENT_OK)
      << lastErrorText();
  {
    // The client's inbox came first, at its login.
    std::lock_guard<std::mutex> lock(events.mu);
    ASSERT_EQ(events.seen.size(), 2u);
    EXPECT_NE(std::get<0>(events.seen[1]), (void *)server_);
    EXPECT_EQ(std::get<1>(events.seen[1]), 1);
    EXPECT_EQ(std::get<2>(events.seen[1]), "quotes/>");
  }
  ASSERT_EQ(mqClient_session_destroy(&c.session), MQCLIENT_OK);
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
  std::lock_guard<std::mutex> lock(events.mu);
  std::vector<std::string> removed;
  for (auto &[session, add, topic] : events.seen)
    if (add == 0) removed.push_back(topic);
  EXPECT_NE(std::find(removed.begin(), removed.end(), "quotes/>"), removed.end());
}

// A family whose every child fails at once fails to connect, with the
// last child's reason; one child that fails does not fail the family.
TEST_F(ListenTest, FamilyWhoseChildrenCannotStartFailsToConnect) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  getsockname(taken, reinterpret_cast<sockaddr *>(&a), &len);
  const std::string busy = "listen:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ASSERT_EQ(createIn(srvCtx_, common(busy, {"SESSION_CONNECT_BLOCKING", "0"}), &srv_, Replier::onMessage, &server_),
            MQCLIENT_OK);
  EXPECT_EQ(mqClient_session_connect(server_), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_OS_ERROR) << lastErrorText();
  EXPECT_EQ(lastErrorText().rfind("Could not bind to socket, error = ", 0), 0u) << lastErrorText();
  EXPECT_EQ(mqClient_session_getState(server_), 0);  // IDLE, as after any failed connect
  ASSERT_EQ(mqClient_session_destroy(&server_), MQCLIENT_OK);
  // With a second list that can listen the family connects.
  ASSERT_EQ(createIn(srvCtx_, common(busy + ";" + listenHost(), {"SESSION_CONNECT_BLOCKING", "0"}), &srv_,
                     Replier::onMessage, &server_),
            MQCLIENT_OK);
  EXPECT_EQ(mqClient_session_connect(server_), MQCLIENT_IN_PROGRESS) << lastErrorText();
  Client &c = addClient();
  EXPECT_EQ(mqClient_session_connect(c.session), MQCLIENT_OK) << lastErrorText();
  ::close(taken);
}

// ---- against the local router, a peer that is no IPC peer ----

// A family of one child per router: two local routers (a router takes a
// client name once).
class MultipointRouterTest : public SessionLifeTest {
 protected:
  static void SetUpTestSuite() {
    SessionLifeTest::SetUpTestSuite();
    other_ = new RouterControl();
  }
  static void TearDownTestSuite() {
    delete other_;
    other_ = nullptr;
    SessionLifeTest::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_TRUE(other_->ok()) << "second local router did not start";
    other_->call("reset");
    SessionLifeTest::SetUp();
  }

  static int copiesOf(RouterControl *r, const std::string &topic) {
    int n = 0;
    for (auto &e : r->call("events")) n += e.size() >= 3 && e[0] == "data" && e[2] == topic;
    return n;
  }

  static inline RouterControl *other_ = nullptr;
};

TEST_F(MultipointRouterTest, EveryChildOfARouterGetsTheFamilysMessages) {
  ASSERT_EQ(create(props({"SESSION_HOST", router_->plainHost() + ";" + other_->plainHost(),
                          "SESSION_COMPRESSION_LEVEL", "0"})),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(rec_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  ASSERT_TRUE(router_->waitFor([&] { return childrenUp(session_) == 2; }));
  // The router subscribes to nothing, yet is taken to want everything:
  // one message of the family goes to it on each child.
  mqClient_opaqueMsg m = nullptr;
  ASSERT_EQ(mqClient_msg_alloc(&m), MQCLIENT_OK);
  mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, "fanout/1"};
  ASSERT_EQ(mqClient_msg_setDestination(m, &d, sizeof d), MQCLIENT_OK);
  ASSERT_EQ(mqClient_session_sendMsg(session_, m), MQCLIENT_OK) << lastErrorText();
  mqClient_msg_free(&m);
  ASSERT_TRUE(router_->waitFor([&] { return copiesOf(router_, "fanout/1") == 1 && copiesOf(other_, "fanout/1") == 1; }));
  EXPECT_EQ(rec_.eventCodes(), Codes{MQCLIENT_SESSION_EVENT_UP_NOTICE});
}

// A disconnect lets what each child still buffers leave before the family
// goes down: both routers stop reading while the family accepts seven
// messages, then read again while the disconnect waits, and each gets
// all seven.
TEST_F(MultipointRouterTest, DisconnectFlushesWhatEveryChildBuffered) {
  ASSERT_EQ(create(props({"SESSION_HOST", router_->plainHost() + ";" + other_->plainHost(),
                          "SESSION_COMPRESSION_LEVEL", "0", "SESSION_SEND_BLOCKING", "0", "SESSION_BUFFER_SIZE",
                          "2097152", "SESSION_SOCKET_SEND_BUF_SIZE", "4096", "SESSION_KEEP_ALIVE_INTERVAL_MS", "0"})),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(router_->waitFor([&] { return childrenUp(session_) == 2; }));
  for (RouterControl *r : {router_, other_}) r->call("stall", {clientName_});
  constexpr int kMessages = 7;
  const std::string payload(16384, 'x');
  for (int i = 0; i < kMessages; ++i) {
    mqClient_opaqueMsg m = nullptr;
    ASSERT_EQ(mqClient_msg_alloc(&m), MQCLIENT_OK);
    const std::string topic = "flush/" + std::to_string(i);
    mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, topic.c_str()};
    ASSERT_EQ(mqClient_msg_setDestination(m, &d, sizeof d), MQCLIENT_OK);
    ASSERT_EQ(mqClient_msg_setBinaryAttachment(m, payload.data(), (uint32_t)payload.size()), MQCLIENT_OK);
    ASSERT_EQ(mqClient_session_sendMsg(session_, m), MQCLIENT_OK) << lastErrorText();
    mqClient_msg_free(&m);
  }
  std::atomic<bool> done{false};
  mqClient_returnCode_t rc = MQCLIENT_FAIL;
  std::thread disconnect([&] {
    rc = mqClient_session_disconnect(session_);
    done = true;
  });
  usleep(300 * 1000);
  EXPECT_FALSE(done.load()) << "the disconnect did not wait for the children's output";
  for (RouterControl *r : {router_, other_}) r->call("resume", {clientName_});
  disconnect.join();
  EXPECT_EQ(rc, MQCLIENT_OK);
  auto flushed = [](RouterControl *r) {
    int n = 0;
    for (auto &e : r->call("events"))
      n += e.size() >= 3 && e[0] == "data" && e[2].is_string() && e[2].get<std::string>().rfind("flush/", 0) == 0;
    return n;
  };
  for (RouterControl *r : {router_, other_})
    EXPECT_TRUE(r->waitFor([&] { return flushed(r) == kMessages; })) << flushed(r) << " of " << kMessages;
}

}  // namespace
