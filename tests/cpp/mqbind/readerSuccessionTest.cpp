// The requesters waiting while another reads the socket: the reader, as it
// leaves, calls the longest-listed one that still waits for its reply (one
// whose reply is in already is passed over), exactly one per call, and a
// waiter learns whether it was called as it takes itself off the list.
#include "mqbind/readerSuccession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "mqbind/mqclient.h"

namespace velvona::bind {
namespace {

using namespace std::chrono_literals;

struct Requester {
  std::pair<MessageSender, MessageReceiver> ch = bounded<MqMsg>(1);
  ReaderSuccession::Waiter w{&ch.second};
};

TEST(ReaderSuccession, TheLongestListedStillWaitingIsCalledOnePerCall) {
  ReaderSuccession readers;
  Requester a, b, c;
  for (Requester *r : {&a, &b, &c}) readers.enlist(r->w);
  EXPECT_EQ(readers.listed(), 3u);
  // a's reply is in: it does not wait, so b is called in its stead.
  auto made = MqMsg::create();
  ASSERT_TRUE(made.ok());
  ASSERT_FALSE(a.ch.first.send(std::move(made).value()));
  auto waits = std::async(std::launch::async, [&] { return b.ch.second.recv_for(10s); });
  while (b.ch.second.waiting() == 0) std::this_thread::yield();
  readers.call_next();
  ASSERT_EQ(waits.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waits.get().status(), RecvStatus::Empty);
  // Taken off the list by the call, as was a; c stays listed, not called.
  EXPECT_EQ(readers.listed(), 1u);
  EXPECT_FALSE(readers.delist(a.w));
  EXPECT_TRUE(readers.delist(b.w));
  EXPECT_FALSE(b.w.listed);
  // The call is told once.
  EXPECT_FALSE(readers.delist(b.w));
  // c, not waiting yet, is called all the same: its next receive returns.
  readers.call_next();
  EXPECT_EQ(readers.listed(), 0u);
  EXPECT_EQ(c.ch.second.recv_for(10s).status(), RecvStatus::Empty);
  EXPECT_TRUE(readers.delist(c.w));
  // Nobody listed: a call does nothing.
  readers.call_next();
  EXPECT_EQ(c.ch.second.recv_for(0ms).status(), RecvStatus::Timeout);
}

// A waiter that leaves on its own (its reply, its time) is off the list:
// the next call goes to the one behind it.
TEST(ReaderSuccession, AWaiterThatLeftIsNotCalled) {
  ReaderSuccession readers;
  Requester a, b;
  readers.enlist(a.w);
  readers.enlist(b.w);
  EXPECT_FALSE(readers.delist(a.w));
  readers.call_next();
  EXPECT_EQ(a.ch.second.recv_for(0ms).status(), RecvStatus::Timeout);
  EXPECT_EQ(b.ch.second.recv_for(0ms).status(), RecvStatus::Empty);
  EXPECT_TRUE(readers.delist(b.w));
}

}  // namespace
}  // namespace velvona::bind
