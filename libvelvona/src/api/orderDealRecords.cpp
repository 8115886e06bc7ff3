// The order and deal records query and the reading of its reply's pairs.
#include "velvona/core/orderDealRecords.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "velvona/core/orderEventCodec.h"
#include "velvona/core/requestResponse.h"
#include "velvona/types/debugText.h"

namespace velvona {

namespace {

// What decode failures name an element by.
constexpr std::string_view kPairText = "[state_string, record_map]";
constexpr std::string_view kUnknownState = "unknown order state: ";

// Each kind answers to its inbox text and to its own name.
#define VN_STATE_TEXTS_(name, text) {text, OrderState::name}, {#name, OrderState::name},
constexpr std::pair<std::string_view, OrderState> kStateTexts[] = {
    VN_ORDER_STATES(VN_STATE_TEXTS_)};
#undef VN_STATE_TEXTS_

bool read_state(codec::Reader &r, OrderState &out) {
  std::string_view text;
  if (!codec::read_text_view(r, text, "a string")) return false;
  for (const auto &[t, s] : kStateTexts) {
    if (t == text) {
      out = s;
      return true;
    }
  }
  std::string m(kUnknownState);
  m += text;
  return r.syntax(std::move(m));
}

template <class Event>
bool read_event(codec::Reader &r, OrderEventData &out) {
  Event ev{};
  if (!codec::RecordCodec::read(r, ev)) return false;
  out.emplace<Event>(std::move(ev));
  return true;
}

bool read_record(codec::Reader &r, OrderState s, OrderEventData &out) {
  switch (s) {
    case OrderState::StockOrder: return read_event<StockOrderEvent>(r, out);
    case OrderState::StockDeal: return read_event<StockDealEvent>(r, out);
    case OrderState::FuturesOrder: return read_event<FuturesOrderEvent>(r, out);
    case OrderState::FuturesDeal: return read_event<FuturesDealEvent>(r, out);
  }
  return read_event<StockOrderEvent>(r, out);
}

}  // namespace

bool OrderDealRecordCodec::read(codec::Reader &r, OrderEventItem &out) {
  using namespace codec;
  std::uint8_t m = 0;
  if (!r.peek(m)) return false;
  // A bin is no pair (unlike a list, whose bytes would be its elements).
  if (family_of(m) != Family::Array) return not_a_sequence(r, kPairText);
  Head h;
  if (!r.head(h) || !r.enter()) return false;
  // A pair too short to hold a record is refused for its length before its
  // state text is read.
  if (h.len < 2) return r.invalid_length(h.len, kPairText);
  if (!read_state(r, out.first)) return false;
  if (!read_record(r, out.first, out.second)) return false;
  if (h.len > 2) return r.length_mismatch(2);
  r.leave();
  return true;
}

std::string order_deal_records_debug(const OrderDealRecordsIn &in) {
  return fmt::format("OrderDealRecordsIn {{ account: {} }}", debug_text_of(in.account));
}

asio::awaitable<ApiResult<std::vector<OrderEventItem>>> order_deal_records_request(
    ApiClient &c, std::string topic, Account account, std::uint32_t timeout_ms) {
  OrderDealRecordsIn in{std::move(account)};
  std::string debug = order_deal_records_debug(in);
  co_return co_await request_response<std::vector<OrderEventItem>>(c, std::move(topic), in,
                                                                   std::move(debug), timeout_ms);
}

}  // namespace velvona
