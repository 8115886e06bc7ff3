#pragma once

// The bound of the stream channels and the warnings about what it drops.
//
// Every stream channel holds at most `capacity` records; the stream router
// makes room in a full one by dropping its oldest records (the newest market
// data is the one worth keeping). Each drop is counted per channel, and a
// WARN line (target "velvona::api") tells how many records were dropped
// since the previous line of that channel:
//
//   TickSTKv1 channel is full (10000 items): dropped 250 oldest since the last warning
//
// The first drop is told at once; later ones at most once per interval,
// with a later drop, with the first send that finds room again, or, when
// neither comes, by a timer on the client's runtime (tell_on) as the
// interval ends, so every drop is told within about an interval of its
// happening and a channel that overflows for minutes writes about a line a
// second. flush() tells what is still untold at once (logout, teardown).

#include <asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace velvona {

// The capacity when the environment sets none.
inline constexpr std::size_t kDefaultStreamChannelCapacity = 10000;
// The environment variable that sets it: a whole number from 1 up.
inline constexpr char kStreamCapacityEnv[] = "VN_STREAM_CHANNEL_CAPACITY";

// The capacity the environment sets, or the default when it is unset, empty,
// 0 or not a whole number (the channels are never unbounded).
std::size_t stream_channel_capacity();
// The same reading of any channel's capacity variable `name`.
std::size_t channel_capacity_from_env(const char *name, std::size_t fallback);

// The drop counts of the seven channels. Any thread; takes its mutex only
// around a drop or a line still owed. Made shared (make_shared): its timer
// holds it weakly.
class StreamOverflow : public std::enable_shared_from_this<StreamOverflow> {
 public:
  static constexpr std::chrono::milliseconds kInterval{1000};
  // The channels in the order of their slots: the six kinds, then legacy.
  static constexpr std::array<std::string_view, 7> kNames = {
      "TickSTKv1", "TickFOPv1", "BidAskSTKv1", "BidAskFOPv1", "QuoteSTKv1", "QuoteFOPv1",
      "LegacyQuote"};

  explicit StreamOverflow(std::size_t capacity,
                          std::chrono::steady_clock::duration interval = kInterval)
      : capacity_(capacity), interval_(interval) {}

  // After a send on channel `slot` (0..6) that dropped `displaced` of its
  // oldest records to make room (0 for none).
  void note(std::size_t slot, std::size_t displaced);
  // Drops left untold are told by a timer on `ex` when their line falls
  // due (without one, only by the sends that follow).
  void tell_on(asio::any_io_executor ex);
  // Tells every drop not told yet, now, whatever the interval.
  void flush();
  // Drops counted but not yet told (tests).
  std::size_t untold(std::size_t slot) const;
  // Every drop of channel `slot` since the channels were made.
  std::uint64_t total(std::size_t slot) const { return total_[slot].load(std::memory_order_relaxed); }

 private:
  struct Count {
    std::size_t untold = 0;
    std::optional<std::chrono::steady_clock::time_point> last_line;
  };
  void line_locked(std::size_t slot, Count &c, std::chrono::steady_clock::time_point now);
  // Sets the timer for `at` unless it is set or there is no executor.
  void arm_locked(std::chrono::steady_clock::time_point at);
  // The timer's work: the lines due now, and the timer again for the next.
  void tell_due();

  std::size_t capacity_;
  std::chrono::steady_clock::duration interval_;
  mutable std::mutex mu_;
  std::array<Count, 7> counts_{};
  // Whether any count is owed a line: the common send reads only this.
  std::array<std::atomic<bool>, 7> owed_{};
  std::array<std::atomic<std::uint64_t>, 7> total_{};
  std::optional<asio::any_io_executor> timer_ex_;  // under mu_
  bool timer_set_ = false;                         // under mu_
};

}  // namespace velvona
