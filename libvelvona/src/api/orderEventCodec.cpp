// Order and deal events: the kind of an inbox topic and the decoding of an
// event of that kind.

#include "velvona/core/orderEventCodec.h"

#include <array>
#include <utility>

namespace velvona {

namespace {

#define VN_ORDER_STATE_NAME_(name, text) #name,
constexpr std::string_view kOrderStateNames[] = {VN_ORDER_STATES(VN_ORDER_STATE_NAME_)};
#undef VN_ORDER_STATE_NAME_

// Tried in this order; a topic's ending is its kind, whatever comes before.
constexpr std::array<std::pair<std::string_view, OrderState>, 4> kTopicEndings = {{
    {"SORDER", OrderState::StockOrder},
    {"SDEAL", OrderState::StockDeal},
    {"FORDER", OrderState::FuturesOrder},
    {"FDEAL", OrderState::FuturesDeal},
}};

template <class Event>
codec::DecodeResult<OrderEventData> decode_as(std::span<const std::uint8_t> bytes) {
  Event ev{};
  codec::DecodeError err;
  if (!codec::decode(bytes, ev, err)) return err;
  return OrderEventData(std::in_place_type<Event>, std::move(ev));
}

}  // namespace

std::string_view order_state_name(OrderState s) {
  return kOrderStateNames[static_cast<std::size_t>(s)];
}

std::optional<OrderState> order_state_of_topic(std::string_view topic) {
  for (const auto &[ending, state] : kTopicEndings) {
    if (topic.ends_with(ending)) return state;
  }
  return std::nullopt;
}

codec::DecodeResult<OrderEventData> decode_order_event(OrderState s,
                                                       std::span<const std::uint8_t> bytes) {
  switch (s) {
    case OrderState::StockOrder: return decode_as<StockOrderEvent>(bytes);
    case OrderState::StockDeal: return decode_as<StockDealEvent>(bytes);
    case OrderState::FuturesOrder: return decode_as<FuturesOrderEvent>(bytes);
    case OrderState::FuturesDeal: return decode_as<FuturesDealEvent>(bytes);
  }
  return decode_as<StockOrderEvent>(bytes);
}

}  // namespace velvona
