// Channels: each item exactly once under contention, the closed and
// half-closed outcomes, the one-slot reply channel, batches and the
// coroutine receive.
#include "velvona/core/channel.h"
#include "velvona/core/loopDeadlines.h"
#include "velvona/core/runtime.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using velvona::RecvResult;
using velvona::RecvStatus;
using velvona::SendError;

namespace {

// Counts live instances, so that a test sees every dropped item destroyed.
struct Tracked {
  static inline std::atomic<int> live{0};
  int v = 0;
  explicit Tracked(int x) : v(x) { ++live; }
  Tracked(Tracked &&o) noexcept : v(o.v) { ++live; }
  Tracked &operator=(Tracked &&o) noexcept {
    v = o.v;
    return *this;
  }
  ~Tracked() { --live; }
};

TEST(Channel, ManyProducersManyConsumersTakeEachItemExactlyOnce) {
  constexpr int kProducers = 6, kConsumers = 5, kPerProducer = 4000;
  auto [tx, rx] = velvona::unbounded<int>();
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&got, c, r = rx] {
      for (;;) {
        auto item = (c % 2) ? r.recv_for(50ms) : r.recv();
        if (item) {
          got[c].push_back(*item);
        } else if (item.status() == RecvStatus::SendClosed) {
          return;
        }
      }
    });
  }
  rx.reset();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, t = tx] {
      for (int k = 0; k < kPerProducer; ++k) ASSERT_FALSE(t.send(p * kPerProducer + k));
    });
  }
  tx.reset();
  for (auto &t : producers) t.join();
  for (auto &t : consumers) t.join();
  std::vector<int> all;
  for (auto &g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t(kProducers * kPerProducer));
  for (int k = 0; k < kProducers * kPerProducer; ++k) ASSERT_EQ(all[k], k);
}

TEST(Channel, ItemsOfOneSenderArriveInOrder) {
  auto [tx, rx] = velvona::unbounded<int>();
  for (int k = 0; k < 100; ++k) ASSERT_FALSE(tx.send(k));
  for (int k = 0; k < 100; ++k) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, k);
  }
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
}

TEST(Channel, HalfClosedOnlyAfterQueueDrains) {
  auto [tx, rx] = velvona::unbounded<int>();
  ASSERT_FALSE(tx.send(1));
  ASSERT_FALSE(tx.send(2));
  tx.reset();
  EXPECT_EQ(*rx.recv_for(10ms), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::SendClosed);
  EXPECT_EQ(rx.recv().status(), RecvStatus::SendClosed);
  EXPECT_EQ(velvona::to_string(RecvStatus::SendClosed), "receive from a half closed channel");
}

// try_recv and try_recv_batch find an empty channel without its mutex once
// one has looked under it: each change that a later look must see, made
// after an empty one, by either way of taking.
namespace {
// One look: what it takes goes to the end of `out`; how many, or the status.
using Look = std::function<RecvResult<std::size_t>(velvona::Receiver<int> &, std::vector<int> &)>;
const std::pair<const char *, Look> kLooks[] = {
    {"try_recv",
     [](velvona::Receiver<int> &rx, std::vector<int> &out) {
       auto r = rx.try_recv();
       if (!r) return RecvResult<std::size_t>(r.status());
       out.push_back(*r);
       return RecvResult<std::size_t>(std::size_t{1});
     }},
    {"try_recv_batch",
     [](velvona::Receiver<int> &rx, std::vector<int> &out) { return rx.try_recv_batch(out, 64); }},
};
}  // namespace

TEST(Channel, TryRecvAfterAnEmptyOneSeesEveryLaterChange) {
  struct Case {
    const char *what;
    std::function<void(velvona::Sender<int> &, velvona::Receiver<int> &)> change;
    std::optional<int> item;
    RecvStatus status;
  };
  const Case cases[] = {
      {"send", [](auto &tx, auto &) { ASSERT_FALSE(tx.send(7)); }, 7, RecvStatus::Empty},
      {"displacing send", [](auto &tx, auto &) { ASSERT_FALSE(tx.send_displacing(7).error); }, 7,
       RecvStatus::Empty},
      {"batch",
       [](auto &tx, auto &) {
         std::vector<int> b{7};
         ASSERT_FALSE(tx.send_batch_displacing(b).error);
       },
       7, RecvStatus::Empty},
      {"given back",
       [](auto &, auto &rx) {
         std::vector<int> b{7};
         rx.give_back(b, 0);
       },
       7, RecvStatus::Empty},
      {"closed", [](auto &, auto &rx) { rx.close(); }, std::nullopt, RecvStatus::Closed},
      {"last sender gone", [](auto &tx, auto &) { tx.reset(); }, std::nullopt, RecvStatus::SendClosed},
  };
  for (const auto &[first, first_look] : kLooks) {
    for (const auto &[then, look] : kLooks) {
      for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", empty by " + first + ", then " + then);
        auto [tx, rx] = velvona::bounded<int>(4);
        std::vector<int> got;
        ASSERT_EQ(first_look(rx, got).status(), RecvStatus::Empty);
        ASSERT_EQ(first_look(rx, got).status(), RecvStatus::Empty);
        c.change(tx, rx);
        auto r = look(rx, got);
        if (c.item) {
          ASSERT_TRUE(r);
          EXPECT_EQ(got, std::vector<int>{*c.item});
          EXPECT_EQ(look(rx, got).status(), RecvStatus::Empty);
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.status(), c.status);
        }
      }
    }
  }

  // A poller on another thread gets every item of a sender that sends
  // between its looks, in order, and then the end.
  for (const auto &[name, look] : kLooks) {
    SCOPED_TRACE(name);
    auto [tx, rx] = velvona::unbounded<int>();
    constexpr int kItems = 20000;
    std::thread sender([t = std::move(tx)]() mutable {
      for (int k = 0; k < kItems; ++k) ASSERT_FALSE(t.send(k));
      t.reset();
    });
    std::vector<int> got;
    for (;;) {
      auto r = look(rx, got);
      if (r) continue;
      if (r.status() == RecvStatus::SendClosed) break;
      ASSERT_EQ(r.status(), RecvStatus::Empty);
    }
    sender.join();
    ASSERT_EQ(got.size(), std::size_t{kItems});
    for (int k = 0; k < kItems; ++k) ASSERT_EQ(got[k], k);
  }
}

TEST(Channel, CloseReportsClosedBeforeQueuedItemsAndFreesThem) {
  {
    auto [tx, rx] = velvona::unbounded<Tracked>();
    ASSERT_FALSE(tx.send(Tracked(1)));
    ASSERT_FALSE(tx.send(Tracked(2)));
    EXPECT_EQ(Tracked::live.load(), 2);
    rx.close();
    EXPECT_EQ(Tracked::live.load(), 0);
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::Closed);
    EXPECT_EQ(rx.recv_for(1ms).status(), RecvStatus::Closed);
    EXPECT_EQ(tx.send(Tracked(3)), SendError::Closed);
    EXPECT_EQ(Tracked::live.load(), 0);
  }
  EXPECT_EQ(velvona::to_string(RecvStatus::Closed), "receive from a closed channel");
  EXPECT_EQ(velvona::to_string(SendError::Closed), "send to a closed channel");
  EXPECT_EQ(velvona::name_of(SendError::Closed), "Closed");
}

TEST(Channel, SendWithoutReceiversIsRefusedAndDropsTheItem) {
  auto [tx, rx] = velvona::unbounded<Tracked>();
  ASSERT_FALSE(tx.send(Tracked(1)));
  auto rx2 = rx;
  rx.reset();
  EXPECT_FALSE(tx.send(Tracked(2)));  // rx2 still receives
  EXPECT_EQ(Tracked::live.load(), 2);
  rx2.reset();  // last receiving end: queued items go with it
  EXPECT_EQ(Tracked::live.load(), 0);
  EXPECT_EQ(tx.send(Tracked(3)), SendError::ReceiveClosed);
  EXPECT_EQ(Tracked::live.load(), 0);
  EXPECT_EQ(velvona::to_string(SendError::ReceiveClosed), "send to a half closed channel");
  EXPECT_EQ(velvona::name_of(SendError::ReceiveClosed), "ReceiveClosed");
}

TEST(Channel, BlockedReceiverWakesOnSendOnCloseAndOnLastSenderGone) {
  struct Case {
    const char *what;
    int action;  // 0 send, 1 close, 2 drop the sender
    RecvStatus expect;
  };
  for (const Case c : {Case{"send", 0, RecvStatus::Cancelled}, Case{"close", 1, RecvStatus::Closed},
                       Case{"drop", 2, RecvStatus::SendClosed}}) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = velvona::unbounded<int>();
    auto fut = std::async(std::launch::async, [r = rx] { return r.recv_for(5s); });
    std::this_thread::sleep_for(20ms);
    switch (c.action) {
      case 0: ASSERT_FALSE(tx.send(7)); break;
      case 1: tx.close(); break;
      default: tx.reset(); break;
    }
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    auto r = fut.get();
    if (c.action == 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 7);
    } else {
      EXPECT_EQ(r.status(), c.expect);
    }
  }
}

TEST(Channel, ReceiveWithDeadlineTimesOut) {
  auto [tx, rx] = velvona::unbounded<int>();
  auto t0 = std::chrono::steady_clock::now();
  auto r = rx.recv_for(30ms);
  EXPECT_EQ(r.status(), RecvStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  // The timed-out waiter is gone: the next item is queued, not lost.
  ASSERT_FALSE(tx.send(5));
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(*rx.try_recv(), 5);
}

TEST(Channel, ReplyChannelTakesOneItem) {
  auto [tx, rx] = velvona::bounded<Tracked>(1);
  ASSERT_FALSE(tx.send(Tracked(1)));
  EXPECT_EQ(tx.send(Tracked(2)), SendError::Full);
  EXPECT_EQ(Tracked::live.load(), 1);
  tx.reset();
  EXPECT_EQ(rx.recv_for(1s)->v, 1);
  EXPECT_EQ(rx.recv_for(1s).status(), RecvStatus::SendClosed);
}

TEST(Channel, ReplyChannelWhoseWaiterIsGoneRefusesTheReply) {
  auto [tx, rx] = velvona::bounded<Tracked>(1);
  rx.reset();
  EXPECT_EQ(tx.send(Tracked(1)), SendError::ReceiveClosed);
  EXPECT_EQ(Tracked::live.load(), 0);
}

// A reply channel serves again only when nothing of its last use can
// still reach it: no sending end, nothing queued, no other receiver.
TEST(Channel, ReplyChannelReopensOnlyWhenNothingOfItsLastUseIsLeft) {
  struct Case {
    const char *what;
    bool keep_sender, queue_item, second_receiver, close;
    bool reopens;
  };
  const Case cases[] = {
      {"empty, sender gone", false, false, false, false, true},
      {"a sender still held", true, false, false, false, false},
      {"an item queued", false, true, false, false, false},
      {"another receiving end", false, false, true, false, false},
      {"closed", false, false, false, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = velvona::bounded<Tracked>(1);
    if (c.queue_item) {
      ASSERT_FALSE(tx.send(Tracked(1)));
    }
    std::optional<velvona::Receiver<Tracked>> other;
    if (c.second_receiver) other.emplace(rx);
    if (c.close) rx.close();
    if (!c.keep_sender) tx.reset();
    auto again = rx.reopen_sender();
    EXPECT_EQ(static_cast<bool>(again), c.reopens);
    if (!again) continue;
    // As good as new: it takes one item, and reports the end of its
    // new sender, not the old one's.
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
    ASSERT_FALSE(again.send(Tracked(7)));
    EXPECT_EQ(again.send(Tracked(8)), SendError::Full);
    EXPECT_EQ(rx.try_recv()->v, 7);
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);
    again.reset();
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::SendClosed);
    EXPECT_EQ(rx.recv_for(1s).status(), RecvStatus::SendClosed);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

// Waits until `n` receives of the channel are parked.
template <class T>
void await_waiting(const velvona::Receiver<T> &rx, std::size_t n) {
  while (rx.waiting() < n) std::this_thread::yield();
}

// wake_blocked ends a blocking receive with Empty, nothing received: the
// one waiting, or else the next to begin, once. A receive that would not
// wait (an item queued, the channel closed or without senders) is not
// touched, an item sent after the wake wins over it, and a channel that
// serves again does not carry it over. (recv_for(0ms) shows a wake still
// pending as Empty, none as Timeout, without waiting.)
TEST(Channel, WakeBlockedEndsOneBlockingReceiveWithEmpty) {
  struct Case {
    const char *what;
    int before;  // 0 nothing, 1 an item queued, 2 closed, 3 the sender gone
    bool receive_waits;  // the wake comes while a receive waits
    bool send_after;     // an item is sent after the wake
    bool reopen;         // the channel serves again after the wake
    bool woken;          // wake_blocked's answer
    RecvStatus first;    // the next receive's outcome (Cancelled: the item)
  };
  const Case cases[] = {
      {"a receive waiting", 0, true, false, false, true, RecvStatus::Empty},
      {"no receive waiting yet", 0, false, false, false, true, RecvStatus::Empty},
      {"an item queued", 1, false, false, false, false, RecvStatus::Cancelled},
      {"an item sent after the wake", 0, false, true, false, true, RecvStatus::Cancelled},
      {"closed", 2, false, false, false, false, RecvStatus::Closed},
      {"no sender left", 3, false, false, false, false, RecvStatus::SendClosed},
      {"served again after the wake", 0, false, false, true, true, RecvStatus::Timeout},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = velvona::bounded<int>(1);
    if (c.before == 1) {
      ASSERT_FALSE(tx.send(1));
    }
    if (c.before == 2) rx.close();
    if (c.before == 3) tx.reset();
    RecvResult<int> got;
    if (c.receive_waits) {
      auto fut = std::async(std::launch::async, [r = rx] { return r.recv_for(10s); });
      await_waiting(rx, 1);
      EXPECT_EQ(rx.wake_blocked(), c.woken);
      ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
      got = fut.get();
    } else {
      EXPECT_EQ(rx.wake_blocked(), c.woken);
      if (c.send_after) {
        ASSERT_FALSE(tx.send(2));
      }
      if (c.reopen) {
        tx.reset();
        tx = rx.reopen_sender();
        ASSERT_TRUE(tx);
      }
      got = c.reopen ? rx.recv_for(0ms) : rx.recv_for(5s);
    }
    if (c.first == RecvStatus::Cancelled) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.before == 1 ? 1 : 2);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.status(), c.first);
    }
    // Nothing of the wake is left for a later receive.
    if (tx && c.before <= 1) {
      EXPECT_EQ(rx.recv_for(0ms).status(), RecvStatus::Timeout);
    }
  }
}

// Counts instances that hold a value: a queue may keep moved-from shells
// of taken items until their chunk goes.
struct Held {
  static inline std::atomic<int> holding{0};
  int v = -1;
  explicit Held(int x) : v(x) { ++holding; }
  Held(Held &&o) noexcept : v(std::exchange(o.v, -1)) {}
  Held &operator=(Held &&o) noexcept {
    if (v >= 0) --holding;
    v = std::exchange(o.v, -1);
    return *this;
  }
  ~Held() {
    if (v >= 0) --holding;
  }
};

TEST(ChannelBatch, BatchSendKeepsTheNewestItemsOfQueueAndBatch) {
  struct Case {
    std::size_t capacity, queued, batch;
    std::size_t displaced;
  };
  for (const Case c : {Case{4, 0, 3, 0}, Case{4, 0, 4, 0}, Case{4, 2, 3, 1}, Case{4, 3, 10, 9},
                       Case{4, 4, 1, 1}, Case{0, 5, 100, 0}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " queued " + std::to_string(c.queued) +
                 " batch " + std::to_string(c.batch));
    {
      auto [tx, rx] = c.capacity ? velvona::bounded<Held>(c.capacity) : velvona::unbounded<Held>();
      int next = 0;
      for (std::size_t k = 0; k < c.queued; ++k) ASSERT_FALSE(tx.send(Held(next++)));
      std::vector<Held> batch;
      for (std::size_t k = 0; k < c.batch; ++k) batch.emplace_back(next++);
      const auto out = tx.send_batch_displacing(batch);
      EXPECT_FALSE(out.error);
      EXPECT_EQ(out.displaced, c.displaced);
      EXPECT_TRUE(batch.empty());
      const std::size_t kept = c.queued + c.batch - c.displaced;
      EXPECT_EQ(rx.len(), kept);
      EXPECT_EQ(Held::holding.load(), static_cast<int>(kept));  // the dropped ones are gone
      // What is left is the newest, oldest first.
      std::vector<Held> got;
      while (rx.try_recv_batch(got, 1000)) {
      }
      ASSERT_EQ(got.size(), kept);
      for (std::size_t k = 0; k < kept; ++k) EXPECT_EQ(got[k].v, static_cast<int>(c.displaced + k));
    }
    EXPECT_EQ(Held::holding.load(), 0);
  }
}

// A displacing batch send that drops the oldest part of the front batch
// leaves the batches behind it whole: a receiver behind the stream takes
// the rest of the front one, then each later batch in the vector its
// sender filled, not item by item.
TEST(ChannelBatch, BatchesBehindAPartlyDroppedOneAreTakenWhole) {
  auto [tx, rx] = velvona::bounded<int>(12);
  std::vector<int> a{0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<int> b{8, 9, 10, 11, 12, 13, 14, 15};
  const int *b_storage = b.data();
  ASSERT_FALSE(tx.send_batch_displacing(a).error);
  EXPECT_EQ(tx.send_batch_displacing(b).displaced, 4u);
  std::vector<int> got;
  ASSERT_EQ(*rx.try_recv_batch(got, 100), 4u);
  EXPECT_EQ(got, (std::vector<int>{4, 5, 6, 7}));
  got.clear();
  ASSERT_EQ(*rx.try_recv_batch(got, 100), 8u);
  EXPECT_EQ(got, (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(got.data(), b_storage) << "the second batch was moved item by item";
  EXPECT_EQ(rx.len(), 0u);
}

// A receiver that took a batch and did not use all of it gives the rest
// back: it comes out first, before what was sent since, a waiter parked
// meanwhile gets it, the next displacing send drops what is over the bound
// and counts it, and a closed channel throws it out.
TEST(ChannelBatch, GivenBackItemsComeFirstAndAnOverfullQueueIsTrimmedByTheNextSend) {
  auto [tx, rx] = velvona::bounded<int>(6);
  std::vector<int> a{0, 1, 2, 3, 4};
  ASSERT_FALSE(tx.send_batch_displacing(a).error);
  std::vector<int> took;
  ASSERT_EQ(*rx.try_recv_batch(took, 10), 5u);
  std::vector<int> b{5, 6, 7};
  ASSERT_FALSE(tx.send_batch_displacing(b).error);
  rx.give_back(took, 2);  // 0 and 1 were used
  EXPECT_TRUE(took.empty());
  EXPECT_EQ(rx.len(), 6u);
  std::vector<int> c{8, 9};
  EXPECT_EQ(tx.send_batch_displacing(c).displaced, 2u);
  std::vector<int> got;
  while (rx.try_recv_batch(got, 100)) {
  }
  EXPECT_EQ(got, (std::vector<int>{4, 5, 6, 7, 8, 9}));

  auto waiting = std::async(std::launch::async, [r = rx] { return r.recv_for(30s); });
  await_waiting(rx, 1);
  std::vector<int> back{10, 11};
  rx.give_back(back, 0);
  EXPECT_EQ(*waiting.get(), 10);
  EXPECT_EQ(*rx.try_recv(), 11);

  auto [htx, hrx] = velvona::bounded<Held>(4);
  std::vector<Held> held;
  for (int k = 0; k < 3; ++k) held.emplace_back(k);
  htx.close();
  hrx.give_back(held, 1);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(Held::holding.load(), 0);
}

// A sender that reserves a whole batch's room for each read, as the stream
// router does, and a receiver that has fallen behind: the backlog holds
// room for about the items it keeps, not a batch's room for every few of
// them, and comes out in order, the newest kept, in about full vectors.
// The sender keeps its own vector while a backlog takes its batches in.
TEST(ChannelBatch, ABacklogOfSmallBatchesHoldsRoomForAboutItsItems) {
  constexpr std::size_t kRoom = 512;
  struct Case {
    std::size_t capacity, batch, batches;
  };
  for (const Case c : {Case{10000, 1, 12000}, Case{10000, 5, 3000}, Case{10000, 64, 200},
                       Case{500, 3, 1000}, Case{0, 7, 400}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", batches of " +
                 std::to_string(c.batch));
    auto [tx, rx] = c.capacity ? velvona::bounded<int>(c.capacity) : velvona::unbounded<int>();
    std::vector<int> batch;
    int next = 0;
    std::size_t displaced = 0, reserved = 0;
    for (std::size_t k = 0; k < c.batches; ++k) {
      if (batch.capacity() < kRoom) {
        batch.reserve(kRoom);
        ++reserved;
      }
      for (std::size_t i = 0; i < c.batch; ++i) batch.push_back(next++);
      const auto out = tx.send_batch_displacing(batch);
      ASSERT_FALSE(out.error);
      ASSERT_TRUE(batch.empty());
      displaced += out.displaced;
    }
    const std::size_t sent = c.batch * c.batches;
    const std::size_t kept = c.capacity ? std::min(sent, c.capacity) : sent;
    EXPECT_EQ(rx.len(), kept);
    EXPECT_EQ(displaced, sent - kept);
    const std::size_t bound = 2 * kept + (2 + velvona::ChunkQueue<int>::kSpare) * kRoom;
    EXPECT_LE(rx.room(), bound);
    EXPECT_LE(reserved, 2 * kept / kRoom + 4) << "a vector reserved for nearly every batch";
    std::vector<int> got;
    std::size_t takes = 0;
    for (std::vector<int> part; rx.try_recv_batch(part, 1024); part.clear()) {
      got.insert(got.end(), part.begin(), part.end());
      ++takes;
    }
    ASSERT_EQ(got.size(), kept);
    for (std::size_t k = 0; k < kept; ++k) ASSERT_EQ(got[k], static_cast<int>(sent - kept + k));
    EXPECT_LE(takes, 2 * kept / kRoom + 3);
  }
}

// Vectors a receiver gathered into and gives back become the sender's next
// batches, as many as the channel keeps spares; the rest are freed, and the
// receiver keeps none.
TEST(ChannelBatch, AReceiversRecycledVectorsBecomeTheSendersNextBatches) {
  constexpr std::size_t kRoom = 512, kSpare = velvona::ChunkQueue<int>::kSpare;
  auto [tx, rx] = velvona::unbounded<int>();
  std::vector<int> batch;
  std::vector<std::vector<int>> parts(kSpare + 2);
  std::vector<const int *> gathered;
  for (auto &part : parts) {
    batch.reserve(kRoom);
    batch.assign(10, 1);
    ASSERT_FALSE(tx.send_batch_displacing(batch).error);
    EXPECT_EQ(batch.capacity(), 0u) << "no spare yet";
    ASSERT_EQ(*rx.try_recv_batch(part, 1024), 10u);
    gathered.push_back(part.data());
  }
  for (auto &part : parts) {
    rx.recycle(part);
    EXPECT_EQ(part.capacity(), 0u);
  }
  EXPECT_EQ(rx.room(), kSpare * kRoom) << "the spares kept, no more";
  for (std::size_t k = 0; k < kSpare; ++k) {
    batch.assign(3, 0);
    ASSERT_FALSE(tx.send_batch_displacing(batch).error);
    EXPECT_GE(batch.capacity(), kRoom) << "the sender builds its next batch in a recycled vector";
    EXPECT_NE(std::find(gathered.begin(), gathered.end(), batch.data()), gathered.end());
  }
}

// Shedding the spares leaves the channel the room of one batch, and the
// queued items where they were.
TEST(ChannelBatch, ShedSparesLeaveOneBatchsRoomAndTheQueueAlone) {
  constexpr std::size_t kRoom = 512, kSpare = velvona::ChunkQueue<int>::kSpare;
  auto [tx, rx] = velvona::unbounded<int>();
  for (std::size_t k = 0; k < kSpare; ++k) {
    std::vector<int> part;
    part.reserve(kRoom);
    rx.recycle(part);
  }
  ASSERT_EQ(rx.room(), kSpare * kRoom);
  rx.shed_spares();
  EXPECT_EQ(rx.room(), kRoom);
  std::vector<int> batch{1, 2, 3};
  ASSERT_FALSE(tx.send_batch_displacing(batch).error);
  EXPECT_GE(batch.capacity(), kRoom) << "the spare left is the sender's next batch";
  rx.shed_spares();
  std::vector<int> got;
  ASSERT_EQ(*rx.try_recv_batch(got, 10), 3u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// A receiver learns the largest backlog its batch receives found once one
// of them has emptied the queue, and only then, once: while it is behind
// there is nothing to tell, and a receiver that keeps up finds short ones.
TEST(ChannelBatch, AReceiverLearnsTheBacklogItCaughtUpWithOnceItIsEmpty) {
  struct Case {
    const char *what;
    std::size_t capacity, queued, take;
    std::size_t while_behind, caught_up;
  };
  for (const Case c : {Case{"a backlog taken in batches", 0, 5000, 1024, 0, 5000},
                       Case{"a full channel, its oldest dropped", 3000, 5000, 1024, 0, 3000},
                       Case{"one batch taken whole", 0, 300, 1024, 0, 300}}) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = c.capacity ? velvona::bounded<int>(c.capacity) : velvona::unbounded<int>();
    std::vector<int> batch;
    for (std::size_t i = 0; i < c.queued; ++i) {
      batch.push_back(static_cast<int>(i));
      if (batch.size() == 100 || i + 1 == c.queued) {
        ASSERT_FALSE(tx.send_batch_displacing(batch).error);
      }
    }
    std::vector<int> part;
    std::size_t behind = 0;
    while (rx.len() > c.take) {
      ASSERT_TRUE(rx.try_recv_batch(part, c.take));
      part.clear();
      behind = std::max(behind, rx.take_drained_backlog());
    }
    EXPECT_EQ(behind, c.while_behind);
    while (rx.try_recv_batch(part, c.take)) part.clear();
    EXPECT_EQ(rx.take_drained_backlog(), c.caught_up);
    EXPECT_EQ(rx.take_drained_backlog(), 0u) << "told twice";
    // Caught up, it keeps up: each batch sent is taken whole.
    for (int k = 0; k < 20; ++k) {
      batch.assign(7, k);
      ASSERT_FALSE(tx.send_batch_displacing(batch).error);
      ASSERT_TRUE(rx.try_recv_batch(part, c.take));
      part.clear();
    }
    EXPECT_EQ(rx.take_drained_backlog(), 7u);
  }
}

TEST(ChannelBatch, BatchSendToAClosedOrUnreadChannelFailsAndDropsTheBatch) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "no receiver");
    auto [tx, rx] = velvona::bounded<Held>(8);
    if (close) {
      tx.close();
    } else {
      rx.reset();
    }
    std::vector<Held> batch;
    for (int k = 0; k < 3; ++k) batch.emplace_back(k);
    EXPECT_EQ(tx.send_batch_displacing(batch).error,
              close ? SendError::Closed : SendError::ReceiveClosed);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(Held::holding.load(), 0);
  }
}

TEST(ChannelBatch, WaitingItemReceiversTakeTheOldestOfABatch) {
  auto [tx, rx] = velvona::unbounded<int>();
  auto a = std::async(std::launch::async, [r = rx] { return r.recv_for(30s); });
  auto b = std::async(std::launch::async, [r = rx] { return r.recv_for(30s); });
  await_waiting(rx, 2);
  std::vector<int> batch{0, 1, 2, 3, 4};
  ASSERT_FALSE(tx.send_batch_displacing(batch).error);
  std::set<int> handed{*a.get(), *b.get()};
  EXPECT_EQ(handed, (std::set<int>{0, 1}));
  std::vector<int> rest;
  ASSERT_EQ(*rx.try_recv_batch(rest, 10), 3u);
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 4}));
}

// A parked batch receiver is woken once and takes the whole batch; what it
// leaves goes on to the receivers parked behind it, in their order.
TEST(ChannelBatch, ReceiversBehindABatchReceiverGetWhatItLeaves) {
  auto [tx, rx] = velvona::unbounded<int>();
  const auto batch_of = [r = rx](std::size_t max) {
    return std::async(std::launch::async, [r, max] {
      std::vector<int> got;
      auto res = r.recv_batch_until(std::chrono::steady_clock::now() + 30s, got, max);
      EXPECT_TRUE(res);
      return got;
    });
  };
  auto first = batch_of(4);
  await_waiting(rx, 1);
  auto single = std::async(std::launch::async, [r = rx] { return r.recv_for(30s); });
  await_waiting(rx, 2);
  auto second = batch_of(4);
  await_waiting(rx, 3);
  std::vector<int> batch(10);
  for (int k = 0; k < 10; ++k) batch[k] = k;
  ASSERT_FALSE(tx.send_batch_displacing(batch).error);
  EXPECT_EQ(first.get(), (std::vector<int>{0, 1, 2, 3}));
  auto one = single.get();
  ASSERT_TRUE(one) << "the item receiver behind the batch was left waiting";
  EXPECT_EQ(*one, 4);
  EXPECT_EQ(second.get(), (std::vector<int>{5, 6, 7, 8}));
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(rx.waiting(), 0u);
}

TEST(ChannelBatch, BatchReceiveOutcomes) {
  struct Case {
    const char *what;
    int queued;
    int action;  // 0 nothing, 1 close, 2 drop the sender
    RecvStatus expect;  // after the queued items
  };
  for (const Case c : {Case{"empty", 0, 0, RecvStatus::Timeout}, Case{"closed", 3, 1, RecvStatus::Closed},
                       Case{"senders gone", 3, 2, RecvStatus::SendClosed}}) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = velvona::unbounded<int>();
    for (int k = 0; k < c.queued; ++k) ASSERT_FALSE(tx.send(k));
    if (c.action == 1) tx.close();
    if (c.action == 2) tx.reset();
    std::vector<int> got;
    std::size_t taken = 0;
    RecvResult<std::size_t> r;
    // A closed channel reports Closed before its queued items; one whose
    // senders are gone hands them out first.
    while ((r = rx.recv_batch_until(std::chrono::steady_clock::now() + 20ms, got, 2))) taken += *r;
    EXPECT_EQ(r.status(), c.expect);
    EXPECT_EQ(taken, c.action == 2 ? 3u : 0u);
    EXPECT_EQ(rx.waiting(), 0u);
    const auto t = rx.try_recv_batch(got, 2);
    EXPECT_EQ(t.status(), c.action == 0 ? RecvStatus::Empty : c.expect);
  }
}

// A batch receiver parked on an empty channel is woken by a single send or
// a batch, by close and by the last sender going.
TEST(ChannelBatch, ParkedBatchReceiverWakes) {
  struct Case {
    const char *what;
    int action;  // 0 send one, 1 send a batch of 300, 2 close, 3 drop the sender
  };
  for (const Case c : {Case{"send", 0}, Case{"batch", 1}, Case{"close", 2}, Case{"drop", 3}}) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = velvona::bounded<int>(1000);
    auto fut = std::async(std::launch::async, [r = rx] {
      std::vector<int> got;
      auto res = r.recv_batch_until(std::chrono::steady_clock::now() + 30s, got, 1024);
      return std::make_pair(res, got);
    });
    await_waiting(rx, 1);
    std::vector<int> batch(300);
    for (int k = 0; k < 300; ++k) batch[k] = k;
    switch (c.action) {
      case 0: ASSERT_FALSE(tx.send(7)); break;
      case 1: ASSERT_FALSE(tx.send_batch_displacing(batch).error); break;
      case 2: tx.close(); break;
      default: tx.reset(); break;
    }
    auto [res, got] = fut.get();
    switch (c.action) {
      case 0: EXPECT_EQ(got, std::vector<int>{7}); break;
      case 1:
        ASSERT_EQ(got.size(), 300u);  // one wake, the whole batch
        for (int k = 0; k < 300; ++k) EXPECT_EQ(got[k], k);
        break;
      case 2: EXPECT_EQ(res.status(), RecvStatus::Closed); break;
      default: EXPECT_EQ(res.status(), RecvStatus::SendClosed); break;
    }
  }
}

// Runs `body` as a coroutine on a fresh io_context with `threads` threads.
template <class F>
void run_coro(F body, int threads = 1) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> ts;
  for (int k = 1; k < threads; ++k) ts.emplace_back([&] { io.run(); });
  io.run();
  for (auto &t : ts) t.join();
  if (failure) std::rethrow_exception(failure);
}

TEST(ChannelAsync, CoroutineReceivesItemsSentFromAnotherThread) {
  auto [tx, rx] = velvona::unbounded<int>();
  std::thread producer([t = std::move(tx)]() mutable {
    for (int k = 0; k < 200; ++k) {
      if (k % 50 == 0) std::this_thread::sleep_for(5ms);
      ASSERT_FALSE(t.send(k));
    }
  });
  std::vector<int> got;
  run_coro([&, r = rx]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await r.async_recv();
      if (!item) {
        EXPECT_EQ(item.status(), RecvStatus::SendClosed);
        break;
      }
      got.push_back(*item);
    }
  });
  producer.join();
  ASSERT_EQ(got.size(), 200u);
  for (int k = 0; k < 200; ++k) EXPECT_EQ(got[k], k);
}

TEST(ChannelAsync, ReceiveForTimesOutAndLeavesNoWaiter) {
  auto [tx, rx] = velvona::unbounded<int>();
  run_coro([&]() -> asio::awaitable<void> {
    auto r = co_await rx.async_recv_for(20ms);
    EXPECT_EQ(r.status(), RecvStatus::Timeout);
    EXPECT_EQ(rx.receiver_count(), 1u);  // the cancelled receive let go of its end
  });
  ASSERT_FALSE(tx.send(3));
  EXPECT_EQ(*rx.try_recv(), 3);
}

TEST(ChannelAsync, ReceiveForGetsAnItemBeforeItsDeadline) {
  auto [tx, rx] = velvona::bounded<int>(1);
  std::thread t([s = tx] {
    std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(s.send(9));
  });
  run_coro([&]() -> asio::awaitable<void> {
    auto r = co_await rx.async_recv_for(5s);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(*r, 9);
    }
  });
  t.join();
}

// A loop's deadlines kept by hand: the test fires them when it wants.
struct HandDeadlines final : velvona::LoopDeadlines {
  std::optional<Key> add(std::chrono::steady_clock::time_point at,
                         std::function<void()> fire) override {
    std::lock_guard lk(mu);
    Key k{at, ++seq};
    pending.emplace(k, std::move(fire));
    return k;
  }
  void cancel(const Key &k) noexcept override {
    std::lock_guard lk(mu);
    pending.erase(k);
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return pending.size();
  }
  void fire_all() {
    std::map<Key, std::function<void()>> taken;
    {
      std::lock_guard lk(mu);
      taken.swap(pending);
    }
    for (auto &[k, fire] : taken) fire();
  }
  bool wait_for_one() {
    for (int k = 0; k < 5000 && size() != 1; ++k) std::this_thread::sleep_for(1ms);
    return size() == 1;
  }
  std::mutex mu;
  std::map<Key, std::function<void()>> pending;
  std::uint64_t seq = 0;
};

// Begun on a thread lent to a loop, a receive with a deadline is timed by
// that loop's deadlines (an hour: no timer of the context would end it),
// and however it ends, it takes its deadline back before it resumes.
TEST(ChannelAsync, ReceiveForOnALentLoopIsTimedByTheLoopsDeadlines) {
  enum class End { Item, Deadline, Cancel };
  for (End end : {End::Item, End::Deadline, End::Cancel}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto deadlines = std::make_shared<HandDeadlines>();
    auto [tx, rx] = velvona::unbounded<int>();
    asio::io_context io;
    asio::cancellation_signal cancel;
    auto cancel_on_io = [&] {
      asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    };
    std::thread other([&, s = tx] {
      if (!deadlines->wait_for_one()) {
        ADD_FAILURE() << "the receive registered no deadline with the loop";
        cancel_on_io();  // so that the receive still ends
        return;
      }
      if (end == End::Item) {
        EXPECT_FALSE(s.send(5));
      }
      if (end == End::Deadline) deadlines->fire_all();
      if (end == End::Cancel) cancel_on_io();
    });
    std::optional<RecvResult<int>> got;
    std::size_t left = 99;
    {
      velvona::Runtime::LentScope lent(nullptr, deadlines.get());
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        got.emplace(co_await rx.async_recv_for(
            1h, asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable)));
        left = deadlines->size();
      }, asio::detached);
      io.run();
    }
    other.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(left, 0u);
    if (end == End::Item) {
      EXPECT_TRUE(*got);
      if (*got) {
        EXPECT_EQ(**got, 5);
      }
    } else {
      EXPECT_EQ(got->status(), end == End::Deadline ? RecvStatus::Timeout : RecvStatus::Cancelled);
    }
  }
}

TEST(ChannelAsync, PendingReceiveSeesCloseAndCountsAsReceiver) {
  auto [tx, rx] = velvona::unbounded<int>();
  run_coro([&, s = tx]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto r = rx;
    rx.reset();
    std::promise<RecvResult<int>> done;
    auto fut = done.get_future();
    r.async_recv([&done](RecvResult<int> res) { done.set_value(std::move(res)); });
    r.reset();  // only the pending receive holds the channel now
    EXPECT_EQ(s.receiver_count(), 1u);
    asio::steady_timer t(ex, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    s.close();
    // The handler has no executor of its own, so it completes on the
    // system executor's threads: wait for it there, however busy they are.
    EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
    if (fut.valid() && fut.wait_for(0s) == std::future_status::ready) {
      EXPECT_EQ(fut.get().status(), RecvStatus::Closed);
    }
  });
}

TEST(ChannelAsync, CancelledReceiveEndsWithCancelledAndLosesNoItem) {
  auto [tx, rx] = velvona::unbounded<int>();
  asio::io_context io;
  asio::cancellation_signal sig;
  std::optional<RecvResult<int>> got;
  rx.async_recv(asio::bind_cancellation_slot(
      sig.slot(), asio::bind_executor(io, [&](RecvResult<int> r) { got = std::move(r); })));
  EXPECT_EQ(tx.receiver_count(), 2u);  // rx and the pending receive
  sig.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status(), RecvStatus::Cancelled);
  EXPECT_EQ(tx.receiver_count(), 1u);
  // A later emit on the same slot finds nothing to cancel.
  sig.emit(asio::cancellation_type::terminal);
  ASSERT_FALSE(tx.send(4));
  EXPECT_EQ(*rx.try_recv(), 4);
}

// Several coroutines on a multi-threaded context and blocking threads
// compete for the same channel: nothing is lost or taken twice, including
// items handed over at the moment a time-out fires.
TEST(ChannelAsync, MixedReceiversWithTimeoutsLoseNothing) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kItems = 3000;
  auto [tx, rx] = velvona::unbounded<int>();
  std::mutex mu;
  std::multiset<int> got;
  asio::io_context io;
  auto keep = asio::make_work_guard(io);
  for (int c = 0; c < 4; ++c) {
    asio::co_spawn(
        io,
        [&, r = rx, c]() -> asio::awaitable<void> {
          for (;;) {
            auto item = co_await r.async_recv_for(std::chrono::microseconds(50 + 200 * c));
            if (item) {
              std::lock_guard lk(mu);
              got.insert(*item);
            } else if (item.status() == RecvStatus::SendClosed) {
              co_return;
            }
          }
        },
        asio::detached);
  }
  std::thread blocking([&, r = rx] {
    for (;;) {
      auto item = r.recv_for(1ms);
      if (item) {
        std::lock_guard lk(mu);
        got.insert(*item);
      } else if (item.status() == RecvStatus::SendClosed) {
        return;
      }
    }
  });
  rx.reset();
  std::vector<std::thread> ios;
  for (int k = 0; k < 3; ++k) ios.emplace_back([&] { io.run(); });
  std::vector<int> pauses(kItems);
  for (auto &p : pauses) p = static_cast<int>(rng() % 100) == 0 ? 1 : 0;
  for (int k = 0; k < kItems; ++k) {
    if (pauses[k]) std::this_thread::sleep_for(std::chrono::microseconds(300));
    ASSERT_FALSE(tx.send(k));
  }
  tx.reset();
  blocking.join();
  keep.reset();
  for (auto &t : ios) t.join();
  ASSERT_EQ(got.size(), std::size_t(kItems));
  int k = 0;
  for (int v : got) ASSERT_EQ(v, k++);
}

}  // namespace
