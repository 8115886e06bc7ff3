#pragma once
// The order and deal records of one account: the request, the reading of
// its reply and the operation that exchanges them.
//
// The reply is a list of two-element arrays, [state text, record]. The state
// text is the kind's short inbox form ("SORDER", "SDEAL", "FORDER", "FDEAL")
// or its name ("StockOrder", ...), byte for byte; it picks which order or
// deal event record the second element is, read by the same tables as the
// streamed events (orderEventCodec.h). The first element that fails to read
// fails the whole reply: no partial list is handed out.
//
//   auto r = co_await order_deal_records_request(c, std::string(kOrderDealRecordsTopic),
//                                                account, 5000);
//   for (auto &[state, data] : r.value()) ...

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velvona/codec/record.h"
#include "velvona/core/accountCodec.h"
#include "velvona/core/apiClient.h"
#include "velvona/core/orderEventTask.h"

namespace velvona {

// The same topic in simulation mode: the broker has no paper form of it.
inline constexpr std::string_view kOrderDealRecordsTopic = "api/v1/order/order_deal_records";

struct OrderDealRecordsIn {
  Account account;
};
constexpr auto codec_record(OrderDealRecordsIn *) {
  using namespace codec;
  return record<OrderDealRecordsIn>("OrderDealRecordsIn",
                                    field<&OrderDealRecordsIn::account>("account"));
}

// The request log text: the person id reads "<hidden>".
std::string order_deal_records_debug(const OrderDealRecordsIn &in);

// One element of the reply; only read.
struct OrderDealRecordCodec {
  static bool read(codec::Reader &r, OrderEventItem &out);
};

// The records of `account`, in reply order.
asio::awaitable<ApiResult<std::vector<OrderEventItem>>> order_deal_records_request(
    ApiClient &c, std::string topic, Account account, std::uint32_t timeout_ms);

}  // namespace velvona

template <>
struct velvona::codec::DefaultCodecT<velvona::OrderEventItem> {
  using type = velvona::OrderDealRecordCodec;
};
