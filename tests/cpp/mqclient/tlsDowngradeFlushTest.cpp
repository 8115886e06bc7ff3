// A downgrade that completes on the loop thread relinks the stack: the
// layer above TLS (compression) gets the socket layer as its new below
// link, while a flush from another thread may be following that very link
// outside the send lock. The flush must see either layer whole (the TLS
// record stays until the flush has left it) and the relink must not race
// with the read; the ThreadSanitizer build is what sees the race itself.
#include <atomic>
#include <memory>
#include <thread>

#include "tlsTestHarness.h"

namespace {

class TlsDowngradeFlush : public mqClientLibrary {
 protected:
  void SetUp() override {
    mqClientLibrary::SetUp();
    ASSERT_FALSE(tlstest::certDir().empty()) << "make_certs.sh failed";
  }
};

TEST_F(TlsDowngradeFlush, FlushAboveTlsFollowsTheRelinkedStack) {
  _mqClient_sslConfig_t config = tlstest::baseConfig();
  config.downgradeTo = 0;
  _mqClient_compression_t zip{};
  auto stack = std::make_unique<tlstest::Stack>(config);
  _mqClient_mutex_t sendLock;
  ASSERT_EQ(_mqClient_mutexInit(&sendLock), 0);
  stack->owner().sendLock_p = &sendLock;
  stack->owner().compressionLevel = 5;
  tlstest::PeerOptions opt;
  opt.mode = tlstest::PeerMode::DowngradeThenEcho;
  stack->startPeer(opt);
  ASSERT_TRUE(stack->connect()) << lastErrorText();
  ASSERT_EQ(_mqClient_compression_init(&zip, &stack->owner(), "pipe", 32768), 0);
  ASSERT_EQ(_mqClient_channel_addTransport(stack->headLink(), &_mqClient_compressionTransportOps_g, &zip,
                                           "compression"),
            0);
  _mqClient_transport_t *compression = stack->top();
  _mqClient_transport_t *tls = compression->below;
  ASSERT_STREQ(tls->name, "SSL-client");

  std::atomic<bool> stop{false};
  std::atomic<int> flushes{0}, failed{0};
  std::thread flusher([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (_mqClient_transportOwner_flush(&stack->owner(), stack->headLink()) != MQCLIENT_OK) failed.fetch_add(1);
      flushes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  while (flushes.load() < 100) std::this_thread::yield();
  ASSERT_EQ(tls->ops.control(tls, _MQCLIENT_TRANSPORT_CTL_SSL_DOWNGRADE, nullptr), MQCLIENT_OK) << lastErrorText();
  bool dropped = stack->pump([&] { return __atomic_load_n(&compression->below, __ATOMIC_ACQUIRE)->below == nullptr; });
  int before = flushes.load();
  while (flushes.load() < before + 100) std::this_thread::yield();
  stop = true;
  flusher.join();
  ASSERT_TRUE(dropped) << "TLS did not leave the stack";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stack->top(), compression);
  EXPECT_STREQ(compression->below->name, "PIPE");
  EXPECT_EQ(compression->below->aboveLink_pp, &compression->below);
  // The TLS record a flush may still have been inside went with the last
  // flush; nothing is kept for a flush any more.
  EXPECT_EQ(stack->owner().flushers, 0u);
  EXPECT_EQ(stack->owner().retired_p, nullptr);
  // Closed first; the compression record goes while its owner still exists.
  stack->closeStack();
  _mqClient_compression_free(&zip);
  stack.reset();
  _mqClient_mutexDestroy(&sendLock);
}

}  // namespace
