// Listening sessions against connecting sessions of ours over loopback.
#include <gtest/gtest.h>

#include "listenFixture.h"

namespace {

TEST_F(ListenTest, PeerLogsInAndMessagesFlowBothWays) {
  startServer();
  Client &c = addClient();
  ASSERT_EQ(mqClient_session_connect(c.session), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(srv_.waitEvent(MQCLIENT_SESSION_EVENT_UP_NOTICE)) << lastErrorText();
  ASSERT_EQ(mqClient_session_topicSubscribeExt(c.session, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "news/>"),
            MQCLIENT_OK)
      << lastErrorText();
  ASSERT_EQ(publish(c.session, "orders/1", "from client"), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(srv_.waitMessages(1));
  EXPECT_EQ(srv_.messages[0].payload, "from client");
  ASSERT_EQ(publish(server_, "news/today", "from server"), MQCLIENT_OK) << lastErrorText();
  ASSERT_TRUE(c.rec->waitMessages(1));
  EXPECT_EQ(c.rec->messages[0].topic, "news/today");
  EXPECT_EQ(request(c.session, "svc/echo", "ping"), "re:ping");
}

}  // namespace
