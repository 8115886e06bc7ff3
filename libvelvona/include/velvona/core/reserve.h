#pragma once
// Stock reservation and earmarking: reserve a number of shares of a stock,
// earmark a number of shares at a price, and list an account's
// reservations, earmarkings and reserved totals.
//
// Every request is refused before anything is signed or sent when the
// account is not signed (AccountNotSigned, with the account's text form).
// The two orders sign their plain text with the certificate activated for
// the account's person (CaNotActivated when there is none, CaError when
// signing fails) and carry {signature, plain_text} as `ca`. In a
// simulation session nothing is checked, signed or sent: each answers at
// once with a local reply (the orders echo their inputs with status false
// and no info, the listings have no stocks).
//
// A time-out of 0 waits up to a day. The other failures are the request
// exchange's (velvona/core/session.h). Any thread; the client must outlive
// the call.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velvona/core/apiClient.h"
#include "velvona/core/reserveRecords.h"

namespace velvona {

inline constexpr std::string_view kReserveStockTopic = "api/v1/order/reserve_stock";
inline constexpr std::string_view kReserveEarmarkingTopic = "api/v1/order/reserve_earmarking";
inline constexpr std::string_view kEarmarkingDetailTopic = "api/v1/order/earmarking_detail";
inline constexpr std::string_view kStockReserveDetailTopic = "api/v1/order/stock_reserve_detail";
inline constexpr std::string_view kStockReserveSummaryTopic = "api/v1/order/stock_reserve_summary";

// The texts the two orders sign: the account's and the contract's text
// forms and the share, joined by " | "; the earmarking adds the price in
// its shortest decimal form that reads back to the same double, without
// exponent ("100", "12.5").
std::string reserve_stock_plain_text(const Account &account, const BaseContract &contract,
                                     std::int32_t share);
std::string reserve_earmarking_plain_text(const Account &account, const BaseContract &contract,
                                          std::int32_t share, double price);

// Ok for a signed account, else AccountNotSigned with its text form.
std::optional<ClientError> require_signed_account(const Account &account);

asio::awaitable<ApiResult<ReserveOrderResp>> reserve_stock_request(ApiClient &c, Account account,
                                                                   BaseContract contract,
                                                                   std::int32_t share,
                                                                   std::uint32_t timeout_ms);
asio::awaitable<ApiResult<EarmarkingOrderResp>> reserve_earmarking_request(
    ApiClient &c, Account account, BaseContract contract, std::int32_t share, double price,
    std::uint32_t timeout_ms);
asio::awaitable<ApiResult<EarmarkStocksDetail>> earmarking_detail_request(ApiClient &c,
                                                                          Account account,
                                                                          std::uint32_t timeout_ms);
asio::awaitable<ApiResult<ReserveStocksDetail>> stock_reserve_detail_request(
    ApiClient &c, Account account, std::uint32_t timeout_ms);
asio::awaitable<ApiResult<ReserveStocksSummary>> stock_reserve_summary_request(
    ApiClient &c, Account account, std::uint32_t timeout_ms);

}  // namespace velvona
