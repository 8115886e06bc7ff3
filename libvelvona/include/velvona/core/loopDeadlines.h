#pragma once

// The deadlines of a thread that runs a loop of its own and lends it to a
// runtime's tasks (Runtime::LentScope): a wait begun there with a time-out
// is timed by that loop, which wakes itself for the earliest deadline, and
// not by a timer on the runtime's workers, whose arming and cancelling
// each wake a worker. Adding and cancelling one take a lock and wake
// nobody.
//
//   if (LoopDeadlines *d = Runtime::lent_deadlines()) {
//     LoopDeadlines::Key k = d->add(deadline, [w] { end_with_timeout(w); });
//     ...                       // the wait ended first:
//     d->cancel(k);
//   }

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velvona {

namespace bind {
class MqClient;
}

class LoopDeadlines : public std::enable_shared_from_this<LoopDeadlines> {
 public:
  // Earliest first; the sequence number keeps equal times apart.
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  virtual ~LoopDeadlines() = default;

  // `fire` runs once, at `at` or after, unless cancelled first: on the
  // loop's thread, or on a runtime worker when the loop is held in a
  // blocking call or closed. Nullopt when the loop takes no more deadlines
  // (it was found closed): the caller times its wait some other way. Any
  // thread; never calls `fire` itself.
  virtual std::optional<Key> add(std::chrono::steady_clock::time_point at,
                                 std::function<void()> fire) = 0;
  // Removes the deadline unless it fired already. Any thread; never waits
  // for the loop.
  virtual void cancel(const Key &key) noexcept = 0;
  // A request of `mq` was sent from the loop's thread, which goes back to
  // its loop for the reply: a loop that can read the session's socket
  // itself asks for it here (bind::MqClient::park_for_loop). The loop's
  // thread.
  virtual void reply_wait_starts(const bind::MqClient &) {}
};

}  // namespace velvona
