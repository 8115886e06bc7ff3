// Listening sessions against connecting sessions of ours over loopback, on
// every transport an accepted connection can run, shared memory included:
// the whole road (accept, login, subscriptions, messages and requests both
// ways), the loss of keep-alives, the peer going away, and the listener
// destroyed under its children.
#include <gtest/gtest.h>

#include "listenFixture.h"
#include "tlsTestHarness.h"

namespace {

struct Transport {
  const char *name;
  const char *listen, *peer;  // schemes
  std::vector<std::string> server, client;
  const char *serverStack, *clientStack;  // layer names, top first
  bool relayed = true;  // a TCP relay between the ends carries all their traffic
};

// The names of a session's transport layers, top first.
std::string stackOf(mqClient_opaqueSession session) {
  _mqClient_session_t *s = _mqClient_sessionLookup(session);
  if (s == nullptr) return "no session";
  std::string names;
  for (_mqClient_transport_t *t = s->channel.transport_p; t != nullptr; t = t->below)
    names += (names.empty() ? "" : ",") + std::string(t->name);
  return names;
}

std::vector<Transport> transports() {
  const std::vector<std::string> tlsServer = tlstest::listenerCertProps(), tlsClient = tlstest::peerTrustProps();
  const std::vector<std::string> zip = {"SESSION_COMPRESSION_LEVEL", "5"};
  return {
      {"tcp", "listen", "tcp", {}, {}, "TCP", "TCP"},
      {"compressed", "listen", "tcp", zip, zip, "compression,TCP", "compression,TCP"},
      {"tls", "listens", "tcps", tlsServer, tlsClient, "SSL-Server,TCP", "SSL-client,TCP"},
      {"websocket", "wslisten", "ws", {}, {}, "WebSocket,TCP", "WebSocket,TCP"},
      {"secure_websocket", "wsslisten", "wss", tlsServer, tlsClient, "WebSocket,SSL-Server,TCP",
       "WebSocket,SSL-client,TCP"},
      // The web client tries WebSocket first, which is what the listener speaks.
      {"http", "wslisten", "http", {}, {}, "WebSocket,TCP", "WebSocket,TCP"},
      // The login goes over TCP, everything after it on the client's rings.
      {"shm", "listen", "shm", {}, {}, "SHM", "SHM", false},
  };
}

class ListenTransportTest : public ListenTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tlstest::certDir().empty()) << "make_certs.sh failed";
    ListenTest::SetUp();
  }
  void startServer() { ListenTest::startServer(GetParam().listen, GetParam().server); }
  Client &connectClient(const std::string &host = "") {
    Client &c = host.empty() ? addClient(GetParam().peer, GetParam().client) : addClientTo(host, GetParam().client);
    EXPECT_EQ(mqClient_session_connect(c.session), MQCLIENT_OK) << lastErrorText();
    return c;
  }
};

TEST_P(ListenTransportTest, LoginSubscriptionsMessagesAndRequestsFlowBothWays) {
  startServer();
  Client &c = connectClient();
  ASSERT_TRUE(c.rec->waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  ASSERT_EQ(mqClient_session_topicSubscribeExt(c.session, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "news/>"),
            MQCLIENT_OK)
      << lastErrorText();
  // The client's messages come on the child that serves it.
  ASSERT_EQ(publish(c.session, "orders/1", std::string(3000, 'o')), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(srv_.waitMessages(1));
  EXPECT_EQ(srv_.message(0).topic, "orders/1");
  EXPECT_EQ(srv_.message(0).payload, std::string(3000, 'o'));
  EXPECT_NE(srv_.message(0).session, server_);
  EXPECT_EQ(stackOf(srv_.message(0).session), GetParam().serverStack);
  EXPECT_EQ(stackOf(c.session), GetParam().clientStack);
  // The server's go where the peer subscribed, and nowhere else.
  ASSERT_EQ(publish(server_, "weather/today", "not asked for"), MQCLIENT_OK) << lastErrorText();
  ASSERT_EQ(publish(server_, "news/today", "from server"), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(c.rec->waitMessages(1));
  EXPECT_EQ(c.rec->message(0).topic, "news/today");
  EXPECT_EQ(c.rec->message(0).payload, "from server");
  EXPECT_EQ(request(c.session, "svc/echo", "ping"), "re:ping");
  EXPECT_EQ(request(server_, "news/svc", "pong"), "re:pong");
  EXPECT_EQ(c.rec->messageCount(), 2u);
}

TEST_P(ListenTransportTest, KeepAliveLossEndsBothEnds) {
  if (!GetParam().relayed) GTEST_SKIP() << "a relay carries only the login of a shared-memory peer (listenShmTest freezes its peer)";
  startServer();
  vntest::Relay relay(port_.port());
  Client &c = connectClient(std::string(GetParam().peer) + "://127.0.0.1:" + std::to_string(relay.port()));
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  relay.freeze();
  ASSERT_TRUE(c.rec->waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
  EXPECT_EQ(c.rec->subCodeOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR), MQCLIENT_SUBCODE_KEEP_ALIVE_FAILURE);
  EXPECT_EQ(c.rec->infoOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR).rfind("Session '", 0), 0u);
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
  EXPECT_EQ(srv_.subCodeOf(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE), MQCLIENT_SUBCODE_KEEP_ALIVE_FAILURE);
  EXPECT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
}

TEST_P(ListenTransportTest, PeerThatLeavesTakesItsChildAndANewOneIsServed) {
  startServer();
  Client &first = connectClient();
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE));
  ASSERT_EQ(mqClient_session_destroy(&first.session), MQCLIENT_OK);
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
  EXPECT_TRUE(waitFor([&] { return acceptedChildren() == 0; }));
  Client &second = connectClient();
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  EXPECT_EQ(request(second.session, "svc/echo", "again"), "re:again");
  EXPECT_EQ(srv_.eventCodes(), (std::vector<int>{MQCLIENT_SESSION_EVENT_UP_NOTICE,
                                                  MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE,
                                                  MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE}));
}

TEST_P(ListenTransportTest, ListenerDestroyedUnderItsChildrenEndsTheirPeers) {
  startServer();
  Client &a = connectClient();
  Client &b = connectClient();
  ASSERT_TRUE(waitFor([&] { return acceptedChildren() == 2; }));
  ASSERT_EQ(mqClient_session_destroy(&server_), MQCLIENT_OK);
  ASSERT_TRUE(a.rec->waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
  ASSERT_TRUE(b.rec->waitEvent(MQCLIENT_SESSION_EVENT_DOWN_ERROR));
  EXPECT_EQ(a.rec->subCodeOf(MQCLIENT_SESSION_EVENT_DOWN_ERROR), MQCLIENT_SUBCODE_COMMUNICATION_ERROR);
  // Nothing of the family is left for the context to wait for.
  EXPECT_EQ(mqClient_context_destroy(&srvCtx_), MQCLIENT_OK) << lastErrorText();
}

std::string inboxOf(mqClient_opaqueSession session) {
  char buf[256] = "";
  EXPECT_EQ(mqClient_session_getP2PTopic(session, buf, sizeof buf), MQCLIENT_OK);
  return buf;
}

// A listener's login answer names no virtual router: the session that
// connected knows the peer by its numeric address, which names its inbox,
// and a reconnection to a peer of another address is a change of virtual
// router (after "Session reconnected", with the new name).
TEST_F(ListenTest, PeerIsKnownByItsNumericAddress) {
  startServer();
  vntest::ReservedPort otherPort;
  const std::string other = "127.0.0.2:" + std::to_string(otherPort.port());
  mqClient_opaqueSession second = nullptr;
  Replier secondRec;
  ASSERT_EQ(createIn(srvCtx_, common("listen:" + other, {"SESSION_CONNECT_BLOCKING", "0"}), &secondRec,
                     Replier::onMessage, &second),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_EQ(mqClient_session_connect(second), MQCLIENT_IN_PROGRESS) << lastErrorText();
  Client &c = addClientTo(peerHost() + ",tcp://" + other,
                          {"SESSION_RECONNECT_RETRIES", "3", "SESSION_RECONNECT_RETRY_WAIT_MS", "100"});
  ASSERT_EQ(mqClient_session_connect(c.session), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(inboxOf(c.session), "#P2P/127.0.0.1/client-1");
  EXPECT_EQ(request(c.session, "svc", "first"), "re:first");
  ASSERT_EQ(mqClient_session_destroy(&server_), MQCLIENT_OK);
  ASSERT_TRUE(c.rec->waitEvent(MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED));
  EXPECT_EQ(c.rec->infoOf(MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED), "127.0.0.2");
  EXPECT_EQ(c.rec->eventCodes(),
            (std::vector<int>{MQCLIENT_SESSION_EVENT_UP_NOTICE, MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE,
                              MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE,
                              MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED}));
  EXPECT_EQ(inboxOf(c.session), "#P2P/127.0.0.2/client-1");
  // The reply comes to the new inbox, which the session subscribed to at
  // the new peer.
  EXPECT_EQ(request(c.session, "svc", "second"), "re:second");
  ASSERT_EQ(mqClient_session_destroy(&c.session), MQCLIENT_OK);
  ASSERT_EQ(mqClient_session_destroy(&second), MQCLIENT_OK);
}

INSTANTIATE_TEST_SUITE_P(Transports, ListenTransportTest, ::testing::ValuesIn(transports()),
                         [](const ::testing::TestParamInfo<Transport> &i) { return std::string(i.param.name); });

}  // namespace
