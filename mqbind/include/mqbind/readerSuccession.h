#pragma once
// The requesters of one client that wait for their replies while another
// requester reads the session's socket for its own (readWhileWaiting said
// In progress). The reader, as it leaves with its reply, calls the one
// listed longest to read next, and the socket stays with the requesters:
// given back to the context thread instead, that thread would read the
// next replies and wake their waiters, two hand-overs per reply instead of
// one, and the session would hand the socket back and forth between the
// two kinds of reader.
//
// A waiter is listed before its last look at the socket, so that a reader
// that leaves meanwhile either is seen by that look (the socket is free)
// or sees the listing; it then waits on its reply channel, which its
// reply or the call (Receiver::wake_blocked) ends. One that was called but
// got its reply first calls the next in its place. Any thread.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "velvona/core/channel.h"
#include "mqbind/mqmsg.h"

namespace velvona::bind {

class ReaderSuccession {
 public:
  // One waiting requester, on its own stack while it waits.
  struct Waiter {
    const Receiver<MqMsg> *rx = nullptr;
    bool listed = false;  // under the list's mutex
    bool called = false;  // under the list's mutex
  };

  void enlist(Waiter &w);
  // Takes `w` off the list if it is still there; whether it was called.
  bool delist(Waiter &w);
  // Wakes the longest-listed waiter that still waits for its reply, which
  // then looks at the socket again; nothing when none is listed.
  void call_next();
  std::size_t listed() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::vector<Waiter *> list_;  // oldest first
  std::atomic<std::size_t> count_{0};
};

}  // namespace velvona::bind
