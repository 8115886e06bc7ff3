#include "mqbind/readerSuccession.h"

#include <algorithm>
#include <utility>

namespace velvona::bind {

void ReaderSuccession::enlist(Waiter &w) {
  std::lock_guard lk(mu_);
  w.called = false;
  w.listed = true;
  list_.push_back(&w);
  count_.store(list_.size(), std::memory_order_relaxed);
}

bool ReaderSuccession::delist(Waiter &w) {
  std::lock_guard lk(mu_);
  if (w.listed) {
    list_.erase(std::find(list_.begin(), list_.end(), &w));
    w.listed = false;
    count_.store(list_.size(), std::memory_order_relaxed);
  }
  return std::exchange(w.called, false);
}

void ReaderSuccession::call_next() {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  // The wake happens under the mutex: a waiter leaves only after it took
  // itself off the list under it, so its channel is still there.
  std::lock_guard lk(mu_);
  while (!list_.empty()) {
    Waiter *w = list_.front();
    list_.erase(list_.begin());
    w->listed = false;
    // One whose reply is in already does not wait: it is on its way out,
    // and the next one is called instead.
    if (w->rx->wake_blocked()) {
      w->called = true;
      break;
    }
  }
  count_.store(list_.size(), std::memory_order_relaxed);
}

}  // namespace velvona::bind
