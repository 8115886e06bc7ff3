#pragma once

// The order events the order event task drops, and the lines that tell of
// them (target "velvona::api"): the channel is at its bound, nobody having
// taken the events yet or its consumer taking them slower than they come.
// The event is dropped; the drops are told at ERROR with the first and the
// last event dropped since the last line (the order's id for an order
// event, the trade id for a deal):
//   Order event channel send error: Full (10000 events waiting): dropped 250 since the last line, the first StockOrder "a1", the last StockDeal "x7"
//
// The first drop is told at once; later ones at most once per interval (a
// second), with a later drop or with the first event queued once the
// interval has passed, so a flood of events writes a line a second, not a
// line an event.
//
// Used by one run of the task at a time (runs follow one another under the
// task's mutex), so it needs no lock of its own.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "velvona/types/orderEvent.h"

namespace velvona {

// The id a drop line names the event by: the order's id for an order
// event, the trade id for a deal.
const std::string &event_id_of(const OrderEventData &e);

// How far apart the lines are (shorter in tests).
struct OrderEventDropIntervals {
  std::chrono::steady_clock::duration full = std::chrono::seconds(1);
};

class OrderEventDrops {
 public:
  using clock = std::chrono::steady_clock;
  using Intervals = OrderEventDropIntervals;

  explicit OrderEventDrops(std::size_t capacity, Intervals intervals = {})
      : capacity_(capacity), intervals_(intervals) {}

  // An event dropped: the channel is full.
  void full(const OrderEventData &e, clock::time_point now = clock::now());
  // An event queued: what is owed a line and due is told now.
  void queued(clock::time_point now = clock::now());

 private:
  struct Count {
    std::size_t untold = 0;
    std::optional<clock::time_point> last_line;
  };
  bool due(const Count &c, clock::duration interval, clock::time_point now) const {
    return c.untold > 0 && (!c.last_line || now - *c.last_line >= interval);
  }
  void tell_full(clock::time_point now);

  std::size_t capacity_;
  Intervals intervals_;
  Count full_;
  // Of the full drops not yet told: "StockOrder \"a1\"".
  std::string first_full_, last_full_;
};

}  // namespace velvona
