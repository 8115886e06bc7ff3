#pragma once

// The one time limit of a whole transfer: name resolution, connecting, the
// TLS handshakes, the request and the body all draw on it, so that no
// stage can outlast the caller's time-out.

#include <chrono>
#include <climits>

namespace velvona::detail {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(std::chrono::milliseconds budget) : budget_(budget), at_(Clock::now() + budget) {}

  bool passed() const { return Clock::now() >= at_; }
  // What is left, rounded up to whole milliseconds (0 once passed), capped
  // for poll().
  int poll_ms() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }
  // An earlier limit within this one: a share of what is left for one of
  // several addresses.
  Deadline share(int parts) const {
    Deadline d = *this;
    if (parts > 1) {
      auto left = at_ - Clock::now();
      if (left > Clock::duration::zero()) d.at_ = Clock::now() + left / parts;
    }
    return d;
  }
  std::chrono::milliseconds budget() const { return budget_; }

 private:
  std::chrono::milliseconds budget_;
  Clock::time_point at_;
};

}  // namespace velvona::detail
