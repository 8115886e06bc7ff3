// The order event task's drop counts and their lines.

#include "velvona/core/orderEventDrops.h"

#include <string_view>
#include <variant>

#include "velvona/core/orderEventCodec.h"
#include "velvona/log.h"
#include "velvona/quoted.h"

namespace velvona {

namespace {

constexpr std::string_view kDropsTarget = "velvona::api";

std::string named(const OrderEventData &e) {
  std::string out(order_state_name(order_state_of(e)));
  out += ' ';
  append_quoted(out, event_id_of(e));
  return out;
}

}  // namespace

const std::string &event_id_of(const OrderEventData &e) {
  return std::visit(
      [](const auto &v) -> const std::string & {
        if constexpr (requires { v.trade_id; }) {
          return v.trade_id;
        } else {
          return v.order.id;
        }
      },
      e);
}

void OrderEventDrops::tell_full(clock::time_point now) {
  VN_LOG_ERROR(kDropsTarget,
               "Order event channel send error: Full ({} events waiting): dropped {} since the "
               "last line, the first {}, the last {}",
               capacity_, full_.untold, first_full_, last_full_);
  full_.untold = 0;
  full_.last_line = now;
  first_full_.clear();
  last_full_.clear();
}

void OrderEventDrops::full(const OrderEventData &e, clock::time_point now) {
  last_full_ = named(e);
  if (full_.untold++ == 0) first_full_ = last_full_;
  if (due(full_, intervals_.full, now)) tell_full(now);
}

void OrderEventDrops::queued(clock::time_point now) {
  // Drops wait out their interval, or a channel at the edge of its bound
  // (one taken, one dropped) would write a line for every other event.
  if (due(full_, intervals_.full, now)) tell_full(now);
}

}  // namespace velvona
