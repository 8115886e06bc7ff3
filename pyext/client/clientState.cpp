/*
 * Keeps the list of background threads and joins them. Both removal paths move the chosen handles
 * out under the mutex and join only after releasing it, so a thread still ending can use the list
 * meanwhile.
 */
#include "client/clientState.h"

#include <algorithm>

namespace velvona::py {

void ThreadHandleList::prune_and_push(ThreadHandle h) {
  std::vector<ThreadHandle> done;
  {
    std::lock_guard lk(mu_);
    auto it = std::stable_partition(handles_.begin(), handles_.end(),
                                    [](const ThreadHandle &t) { return !t.finished->load(); });
    for (auto i = it; i != handles_.end(); ++i) done.push_back(std::move(*i));
    handles_.erase(it, handles_.end());
    // Added after the pruning, so a thread that has already finished stays listed until the next
    // push or join.
    handles_.push_back(std::move(h));
  }
  // A finished thread has nothing left to run: joining it does not wait.
  for (auto &t : done) {
    if (t.thread.joinable()) t.thread.join();
  }
}

template <class Pick> void ThreadHandleList::join_picked(Pick pick) {
  std::vector<ThreadHandle> picked;
  {
    std::lock_guard lk(mu_);
    // The predicate is negated: kept handles move to the front, picked ones form the tail, both in
    // start order.
    auto it = std::stable_partition(handles_.begin(), handles_.end(),
                                    [&](const ThreadHandle &t) { return !pick(t); });
    for (auto i = it; i != handles_.end(); ++i) picked.push_back(std::move(*i));
    handles_.erase(it, handles_.end());
  }
  const auto self = std::this_thread::get_id();
  for (auto &t : picked) {
    // Joining a thread that is not joinable would throw.
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == self) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

void ThreadHandleList::join_all() {
  join_picked([](const ThreadHandle &) { return true; });
}

void ThreadHandleList::join_workers() {
  const auto self = std::this_thread::get_id();
  // Excluding the caller here keeps its handle listed, so the detach branch is not reached.
  join_picked([self](const ThreadHandle &t) { return t.worker && t.thread.get_id() != self; });
}

}  // namespace velvona::py
