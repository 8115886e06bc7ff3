#pragma once

#include <mutex>
#include <shared_mutex>

namespace velvona::pkisign {

// A reader/writer lock under which a waiting writer holds off new readers.
// The platform's shared mutex may let a steady stream of readers overlap
// forever, so that a writer never gets in; here a writer first takes the
// gate, which every reader passes through on its way in, and then waits
// only for the readers already inside. Meets SharedMutex, so std::shared_lock
// and std::unique_lock work with it. Any thread.
class PreferWriterLock {
 public:
  void lock() {
    gate_.lock();
    mu_.lock();
  }
  void unlock() {
    mu_.unlock();
    gate_.unlock();
  }
  void lock_shared() {
    std::lock_guard pass(gate_);
    mu_.lock_shared();
  }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  std::mutex gate_;
  std::shared_mutex mu_;
};

}  // namespace velvona::pkisign
