#pragma once
// ShutdownSignal: the blocking client's latest-value broadcast of a
// boolean. Callback-mode workers hold a receiver made when their call
// started; a value published after that (or the signal going away) ends
// their wait. Logout publishes true then false, dropping the client true.
//
// A receiver wakes its worker through a WaitCell, the one condition the
// worker sleeps on for both its operation and the signal. Any thread.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velvona::py {

// What a callback-mode worker waits for: its operation or a shutdown.
struct WaitCell {
  std::mutex mu;
  std::condition_variable cv;
  bool op_done = false;
  bool shutdown = false;

  void wake_shutdown() {
    {
      std::lock_guard lk(mu);
      shutdown = true;
    }
    cv.notify_all();
  }
};

class ShutdownSignal {
  struct State {
    std::mutex mu;
    bool value = false;
    std::uint64_t version = 0;
    bool closed = false;
    std::size_t listeners = 0;
    std::vector<std::weak_ptr<WaitCell>> cells;
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {
      std::lock_guard lk(st_->mu);
      version_ = st_->version;
      ++st_->listeners;
    }
    Receiver(Receiver &&o) noexcept : st_(std::move(o.st_)), version_(o.version_) {}
    Receiver &operator=(Receiver &&) = delete;
    ~Receiver() {
      if (!st_) return;
      std::lock_guard lk(st_->mu);
      --st_->listeners;
    }
    // Wakes `cell` on the next publish (at once if one already happened
    // since this receiver was made, or the signal is gone).
    void attach(const std::shared_ptr<WaitCell> &cell) {
      bool now;
      {
        std::lock_guard lk(st_->mu);
        now = st_->closed || st_->version != version_;
        if (!now) {
          std::erase_if(st_->cells, [](const auto &w) { return w.expired(); });
          st_->cells.push_back(cell);
        }
      }
      if (now) cell->wake_shutdown();
    }

   private:
    std::shared_ptr<State> st_;
    std::uint64_t version_ = 0;
  };

  ShutdownSignal() : st_(std::make_shared<State>()) {}
  ShutdownSignal(const ShutdownSignal &) = delete;
  ShutdownSignal &operator=(const ShutdownSignal &) = delete;
  // The sending side goes: every receiver sees it closed.
  ~ShutdownSignal() {
    for (auto &c : take_cells(/*close=*/true, false)) c->wake_shutdown();
  }

  Receiver subscribe() { return Receiver(st_); }

  std::size_t listener_count() const {
    std::lock_guard lk(st_->mu);
    return st_->listeners;
  }

  void publish(bool value) {
    for (auto &c : take_cells(false, value)) c->wake_shutdown();
  }

 private:
  std::vector<std::shared_ptr<WaitCell>> take_cells(bool close, bool value) {
    std::vector<std::shared_ptr<WaitCell>> out;
    std::lock_guard lk(st_->mu);
    if (close) {
      st_->closed = true;
    } else {
      st_->value = value;
      ++st_->version;
    }
    for (auto &w : st_->cells) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    st_->cells.clear();
    return out;
  }

  std::shared_ptr<State> st_;
};

}  // namespace velvona::py
