// A downgrade that completes on the loop thread takes the TLS layer out of
// the stack and frees its record while another thread may be sending
// through the top layer. Senders read the top layer and write through it
// under the owner's send lock (the session mutex), so the layer must leave
// the stack under that lock too. The sanitizer builds are what see a sender
// inside a freed layer record; here the sender also checks that the layer
// it holds is never one already taken out.
#include "tlsTestHarness.h"

namespace {

using tlstest::baseConfig;

class TlsDowngradeSender : public mqClientLibrary {
 protected:
  void SetUp() override {
    mqClientLibrary::SetUp();
    ASSERT_FALSE(tlstest::certDir().empty()) << "make_certs.sh failed";
  }
};

TEST_F(TlsDowngradeSender, LayerLeavesTheStackOnlyBetweenSends) {
  _mqClient_sslConfig_t config = baseConfig();
  config.downgradeTo = 0;
  tlstest::Stack stack(config);
  _mqClient_mutex_t sendLock;
  ASSERT_EQ(_mqClient_mutexInit(&sendLock), 0);
  stack.owner().sendLock_p = &sendLock;
  tlstest::PeerOptions opt;
  opt.mode = tlstest::PeerMode::DowngradeThenEcho;
  stack.startPeer(opt);
  ASSERT_TRUE(stack.connect()) << lastErrorText();

  std::atomic<bool> stop{false};
  std::atomic<int> sends{0}, sawGoneLayer{0};
  std::thread sender([&] {
    while (!stop.load()) {
      _MQCLIENT_MUTEX_LOCK(&sendLock);
      _mqClient_transport_t *t = stack.top();
      // Nothing to write: the bytes on the wire stay the peer's protocol.
      uint32_t left = 0;
      t->ops.writeVector(t, nullptr, 0, &left);
      // What a sender does next with a write that backed up: the layer it
      // wrote through must still be in the stack.
      if (t != stack.top()) sawGoneLayer.fetch_add(1);
      if (strcmp(t->name, "SSL-client") != 0 && strcmp(t->name, "PIPE") != 0) sawGoneLayer.fetch_add(1);
      _MQCLIENT_MUTEX_UNLOCK(&sendLock);
      sends.fetch_add(1);
    }
  });
  // Let the sender run before and while the close-notify exchange ends on
  // this (the loop) thread.
  while (sends.load() < 100) std::this_thread::yield();
  ASSERT_EQ(stack.top()->ops.control(stack.top(), _MQCLIENT_TRANSPORT_CTL_SSL_DOWNGRADE, nullptr), MQCLIENT_OK);
  bool dropped = stack.pump([&] { return stack.top()->below == nullptr; });
  int before = sends.load();
  while (sends.load() < before + 100) std::this_thread::yield();
  stop = true;
  sender.join();
  ASSERT_TRUE(dropped) << "layer not dropped";
  EXPECT_EQ(sawGoneLayer.load(), 0);
  EXPECT_STREQ(stack.top()->name, "PIPE");
  std::string msg = "plain text after the race", got;
  ASSERT_TRUE(stack.writeAll({{msg.data(), msg.size()}}));
  ASSERT_EQ(stack.readSome(&got, msg.size()), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(got, msg);
  _mqClient_mutexDestroy(&sendLock);
}

}  // namespace
