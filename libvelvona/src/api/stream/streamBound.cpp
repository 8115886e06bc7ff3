// The stream channels' bound: its setting and the lines about its drops.

#include "velvona/core/streamBound.h"

#include <asio/steady_timer.hpp>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "velvona/log.h"

namespace velvona {

namespace {

constexpr std::string_view kTarget = "velvona::api";

}  // namespace

std::size_t channel_capacity_from_env(const char *name, std::size_t fallback) {
  const char *v = std::getenv(name);
  if (!v) return fallback;
  const std::string_view text(v);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return fallback;
  return n;
}

std::size_t stream_channel_capacity() {
  return channel_capacity_from_env(kStreamCapacityEnv, kDefaultStreamChannelCapacity);
}

void StreamOverflow::line_locked(std::size_t slot, Count &c,
                                 std::chrono::steady_clock::time_point now) {
  VN_LOG_WARN(kTarget, "{} channel is full ({} items): dropped {} oldest since the last warning",
              kNames[slot], capacity_, c.untold);
  c.untold = 0;
  c.last_line = now;
  owed_[slot].store(false, std::memory_order_relaxed);
}

void StreamOverflow::note(std::size_t slot, std::size_t displaced) {
  if (!displaced && !owed_[slot].load(std::memory_order_relaxed)) return;
  if (displaced) total_[slot].fetch_add(displaced, std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  Count &c = counts_[slot];
  const bool due = !c.last_line || now - *c.last_line >= interval_;
  if (!displaced) {
    if (c.untold != 0 && due) line_locked(slot, c, now);
    return;
  }
  if (!due) {
    c.untold += displaced;
    owed_[slot].store(true, std::memory_order_relaxed);
    arm_locked(*c.last_line + interval_);
    return;
  }
  // The drops of one batch are told as if they came one by one: the line
  // falls due at the first of them, and the rest wait for the next line.
  c.untold += 1;
  line_locked(slot, c, now);
  c.untold = displaced - 1;
  if (c.untold != 0) {
    owed_[slot].store(true, std::memory_order_relaxed);
    arm_locked(now + interval_);
  }
}

void StreamOverflow::tell_on(asio::any_io_executor ex) {
  std::lock_guard lk(mu_);
  timer_ex_ = std::move(ex);
}

void StreamOverflow::arm_locked(std::chrono::steady_clock::time_point at) {
  if (timer_set_ || !timer_ex_) return;
  timer_set_ = true;
  // Each setting is a timer of its own, owned by its wait: nothing here
  // outlives the runtime's context, which destroys a wait it never ran.
  auto timer = std::make_shared<asio::steady_timer>(*timer_ex_, at);
  timer->async_wait([timer, self = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto me = self.lock()) me->tell_due();
  });
}

void StreamOverflow::tell_due() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  timer_set_ = false;
  std::optional<std::chrono::steady_clock::time_point> next;
  for (std::size_t slot = 0; slot < counts_.size(); ++slot) {
    Count &c = counts_[slot];
    if (c.untold == 0) continue;
    const auto at = c.last_line ? *c.last_line + interval_ : now;
    if (at <= now) {
      line_locked(slot, c, now);
    } else if (!next || at < *next) {
      next = at;
    }
  }
  if (next) arm_locked(*next);
}

void StreamOverflow::flush() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  for (std::size_t slot = 0; slot < counts_.size(); ++slot) {
    if (counts_[slot].untold != 0) line_locked(slot, counts_[slot], now);
  }
}

std::size_t StreamOverflow::untold(std::size_t slot) const {
  std::lock_guard lk(mu_);
  return counts_[slot].untold;
}

}  // namespace velvona
