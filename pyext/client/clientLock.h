#pragma once
// ClientLock: the reader/writer lock of VelvonaAsync around its optional
// login session. At most kMaxReaders readers or one writer; waiters are
// served in arrival order, so a waiting writer holds back the readers that
// come after it. Coroutines wait asynchronously, the one blocking reader
// (get_ca_expiretime) on a condition variable; `try_read` never waits.
//
// A permit is handed to its waiter inside the completion, so a waiter that
// is dropped before it resumes gives the permit straight back. Any thread.
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "client/session.h"

namespace velvona::py {

class ClientLock : public std::enable_shared_from_this<ClientLock> {
 public:
  static constexpr std::size_t kMaxReaders = (std::size_t{1} << 29) - 1;

  class Permit {
   public:
    Permit() = default;
    Permit(std::shared_ptr<ClientLock> lock, bool write) : lock_(std::move(lock)), write_(write) {}
    Permit(Permit &&o) noexcept : lock_(std::move(o.lock_)), write_(o.write_) {}
    Permit &operator=(Permit &&o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::move(o.lock_);
        write_ = o.write_;
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return lock_ != nullptr; }
    // The guarded value; only while the permit is held.
    SessionPtr &value() { return lock_->value_; }
    void release() {
      if (auto l = std::move(lock_)) l->give_back(write_);
    }

   private:
    std::shared_ptr<ClientLock> lock_;
    bool write_ = false;
  };

  // A read permit now, or an empty one when a writer holds or awaits it.
  Permit try_read() {
    std::lock_guard lk(mu_);
    if (writer_ || !queue_.empty() || readers_ >= kMaxReaders) return {};
    ++readers_;
    return Permit(shared_from_this(), false);
  }

  // Waits on the calling thread (which must not be a runtime worker).
  Permit read_blocking() { return acquire_blocking(false); }
  Permit write_blocking() { return acquire_blocking(true); }
  Permit acquire_blocking(bool write) {
    struct Cell {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Permit> permit;
    };
    auto cell = std::make_shared<Cell>();
    enqueue(write, [cell](Permit p) {
      {
        std::lock_guard lk(cell->mu);
        cell->permit.emplace(std::move(p));
      }
      cell->cv.notify_all();
    });
    std::unique_lock lk(cell->mu);
    cell->cv.wait(lk, [&] { return cell->permit.has_value(); });
    return std::move(*cell->permit);
  }

  // co_await lock->read(asio::use_awaitable)
  template <class Token> auto read(Token &&token) { return acquire(false, std::forward<Token>(token)); }
  template <class Token> auto write(Token &&token) { return acquire(true, std::forward<Token>(token)); }

 private:
  using Grant = std::function<void(Permit)>;
  struct Waiter {
    bool write;
    Grant grant;
  };

  template <class Token> auto acquire(bool write, Token &&token) {
    return asio::async_initiate<Token, void(Permit)>(
        [self = shared_from_this(), write](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          self->enqueue(write, [ex, h](Permit p) mutable {
            asio::post(ex, [h, p = std::move(p)]() mutable { (*h)(std::move(p)); });
          });
        },
        token);
  }

  bool can_take(bool write) const {
    return write ? (!writer_ && readers_ == 0) : (!writer_ && readers_ < kMaxReaders);
  }

  void enqueue(bool write, Grant grant) {
    std::unique_lock lk(mu_);
    if (queue_.empty() && can_take(write)) {
      if (write) {
        writer_ = true;
      } else {
        ++readers_;
      }
      lk.unlock();
      grant(Permit(shared_from_this(), write));
      return;
    }
    queue_.push_back({write, std::move(grant)});
  }

  void give_back(bool write) {
    std::vector<std::pair<Grant, bool>> ready;
    {
      std::lock_guard lk(mu_);
      if (write) {
        writer_ = false;
      } else {
        --readers_;
      }
      while (!queue_.empty() && can_take(queue_.front().write)) {
        Waiter w = std::move(queue_.front());
        queue_.pop_front();
        if (w.write) {
          writer_ = true;
        } else {
          ++readers_;
        }
        ready.emplace_back(std::move(w.grant), w.write);
        if (w.write) break;
      }
    }
    for (auto &[g, w] : ready) g(Permit(shared_from_this(), w));
  }

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
  SessionPtr value_;
};

}  // namespace velvona::py
