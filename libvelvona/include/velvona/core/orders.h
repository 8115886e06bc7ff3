#pragma once
// The order operations of the library client: place, cancel and update an
// order, ask for the state of trades, place and cancel combination orders
// and ask for their state. Each sends its requests through the session's
// request exchange and keeps what the broker accepted in the client's trade
// caches, from which cancel and update rebuild their requests (the caller
// names a trade only by its order id) with a fresh certificate signature.
//
// Every operation refuses, before anything is signed or sent, a quantity
// below 1 and a price that is not a finite number.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velvona/core/apiClient.h"
#include "velvona/core/orderRecords.h"
#include "velvona/core/tradeCache.h"

namespace velvona {

inline constexpr std::string_view kPlaceOrderTopic = "api/v1/order/place_order";
inline constexpr std::string_view kPaperPlaceOrderTopic = "api/v1/paper/place_order";
inline constexpr std::string_view kCancelOrderTopic = "api/v1/order/cancel_order";
inline constexpr std::string_view kPaperCancelOrderTopic = "api/v1/paper/cancel_order";
inline constexpr std::string_view kUpdatePriceTopic = "api/v1/order/update_price";
inline constexpr std::string_view kPaperUpdatePriceTopic = "api/v1/paper/update_price";
inline constexpr std::string_view kUpdateQtyTopic = "api/v1/order/update_qty";
inline constexpr std::string_view kPaperUpdateQtyTopic = "api/v1/paper/update_qty";
inline constexpr std::string_view kUpdateStatusTopic = "api/v1/order/update_status";
inline constexpr std::string_view kPaperUpdateStatusTopic = "api/v1/paper/update_status";
inline constexpr std::string_view kPlaceComboOrderTopic = "api/v1/order/place_comboorder";
inline constexpr std::string_view kCancelComboOrderTopic = "api/v1/order/cancel_comboorder";
inline constexpr std::string_view kUpdateComboStatusTopic = "api/v1/order/update_combostatus";

struct OrderCaches {
  TradeCache<Trade> trades;
  TradeCache<ComboTrade> combo_trades;
};

// The first account of `accounts` of `type`, or none.
std::optional<Account> first_account_of(const std::vector<Account> &accounts,
                                        codec::AccountType type);

// The debug text of an order request as the request log shows it: the
// signature and the person id read "<hidden>".
std::string order_request_debug(const PlaceOrderIn<StockOrder> &in);
std::string order_request_debug(const PlaceOrderIn<FuturesOrder> &in);

asio::awaitable<ApiResult<Trade>> place_stock_order_request(ApiClient &c, BaseContract contract,
                                                            StockOrder order,
                                                            std::uint32_t timeout_ms);
asio::awaitable<ApiResult<Trade>> place_futures_order_request(ApiClient &c, BaseContract contract,
                                                              FuturesOrder order,
                                                              std::uint32_t timeout_ms);
// The trade as the cache held it; the cache is left as it was.
asio::awaitable<ApiResult<Trade>> cancel_order_request(ApiClient &c, std::string id,
                                                       std::uint32_t timeout_ms);
// Price first, then quantity, each its own request. Every accepted change
// is written to the cached trade at once, so a quantity change that fails
// after an accepted price change leaves the cache with the new price (what
// the broker has) and fails with the quantity request's error.
asio::awaitable<ApiResult<Trade>> update_order_request(ApiClient &c, std::string id,
                                                       std::optional<double> price,
                                                       std::optional<std::int32_t> quantity,
                                                       std::uint32_t timeout_ms);
// Every trade of `account`, merged into the cache.
asio::awaitable<ApiResult<std::vector<Trade>>> update_status_request(ApiClient &c, Account account,
                                                                     std::uint32_t timeout_ms);
// The one cached trade `id`, by its account and seqno.
asio::awaitable<ApiResult<std::vector<Trade>>> update_trade_status_request(
    ApiClient &c, std::string id, std::uint32_t timeout_ms);
// Folds a status reply into the cache: a trade that comes without an
// account or with an empty signature keeps the cached one's; one not
// cached before is stored as received.
std::vector<Trade> merge_status_trades(ApiClient &c, std::vector<Trade> trades);
std::vector<Trade> snapshot_trades(ApiClient &c);

asio::awaitable<ApiResult<ComboTrade>> place_comboorder_request(ApiClient &c,
                                                                ComboContract contract,
                                                                FuturesOrder order,
                                                                std::uint32_t timeout_ms);
asio::awaitable<ApiResult<ComboTrade>> cancel_comboorder_request(ApiClient &c, std::string id,
                                                                 std::uint32_t timeout_ms);
asio::awaitable<ApiResult<std::vector<ComboTrade>>> update_combostatus_request(
    ApiClient &c, Account account, std::uint32_t timeout_ms);
std::vector<ComboTrade> snapshot_combo_trades(ApiClient &c);

}  // namespace velvona
