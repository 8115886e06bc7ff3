// Stock reservation and earmarking over the session's request exchange.
#include "velvona/core/reserve.h"

#include <fmt/format.h>

#include <utility>

#include "velvona/codec/textForms.h"
#include "velvona/core/requestResponse.h"
#include "velvona/types/debugText.h"
#include "velvona/types/floatText.h"

namespace velvona {

namespace {

// The request log shows what was ordered but never the signature or the
// signed text: a log file must not be enough to replay an order.
constexpr std::string_view kCaHidden = "CASign { .. }";

// This text goes into both the signed order text and the AccountNotSigned error, so changing it
// also changes what is signed.
std::string account_text_of(const Account &a) {
  return codec::account_text(a.account_type, a.person_id, a.broker_id, a.account_id, a.signed_,
                             a.username);
}

std::string order_debug(std::string_view record, const Account &account,
                        const BaseContract &contract, std::string order) {
  return debug_record(record)
      .field("account", account)
      .field("contract", contract)
      .shown("order", order)
      .done();
}

// The signature of `plain_text` by the certificate of the account's person.
ApiResult<CASign> sign_order(ApiClient &c, const Account &account, std::string plain_text) {
  std::shared_ptr<pkisign::CaStore> store = c.ca_store();
  // Without a CA store nothing can be signed, so the order fails here, naming the person, and is
  // not sent.
  if (!store) return ClientError(ClientError::CaNotActivated{account.person_id});
  auto signature = store->sign_with_ca(account.person_id, plain_text);
  if (!signature) return ca_to_client_error(signature.error());
  // The signed text travels with its signature and must be the same string, so it is moved only
  // after sign_with_ca has used it.
  return CASign{std::move(signature).value(), std::move(plain_text)};
}

// Shared by the three listing requests, which differ only in topic and reply type. R must be
// constructible from an empty first member and an account.
template <class R>
asio::awaitable<ApiResult<R>> account_listing(ApiClient &c, std::string_view topic,
                                              Account account, std::uint32_t timeout_ms) {
  // Simulation answers with an empty listing that still carries the account. This comes before the
  // signed check, so an unsigned account is accepted there.
  if (c.simulation()) co_return R{{}, std::move(account)};
  if (auto refused = require_signed_account(account)) co_return std::move(*refused);
  AccountIn in{std::move(account)};
  std::string debug = fmt::format("AccountIn {{ account: {} }}", debug_text_of(in.account));
  co_return co_await request_response<R>(c, std::string(topic), in, std::move(debug), timeout_ms);
}

}  // namespace

// Joins account, contract and share with " | ", so for 3 shares the text ends in " | 3". The
// result is signed as it stands, which makes separators, order and number format part of the
// signature's input.
std::string reserve_stock_plain_text(const Account &account, const BaseContract &contract,
                                     std::int32_t share) {
  return fmt::format("{} | {} | {}", account_text_of(account),
                     codec::contract_text(contract.security_type, contract.exchange, contract.code),
                     share);
}

std::string reserve_earmarking_plain_text(const Account &account, const BaseContract &contract,
                                          std::int32_t share, double price) {
  // Extends the reservation text by the price, so a change to that text reaches both kinds of
  // order. The price uses float_text_short here but float_text_point in the request log, so the
  // two may differ in form.
  return fmt::format("{} | {}", reserve_stock_plain_text(account, contract, share),
                     float_text_short(price));
}

// nullopt means the account may go on. The error is returned as a value so that callers can test
// it and co_return it in one step.
std::optional<ClientError> require_signed_account(const Account &account) {
  if (account.signed_) return std::nullopt;
  return ClientError(ClientError::AccountNotSigned{account_text_of(account)});
}

asio::awaitable<ApiResult<ReserveOrderResp>> reserve_stock_request(ApiClient &c, Account account,
                                                                   BaseContract contract,
                                                                   std::int32_t share,
                                                                   std::uint32_t timeout_ms) {
  // Simulation echoes the order with false and an empty last member; no signature is made and
  // nothing is sent.
  if (c.simulation()) {
    co_return ReserveOrderResp{std::move(contract), std::move(account), share, false, {}};
  }
  if (auto refused = require_signed_account(account)) co_return std::move(*refused);
  // Signing and the debug text both read account and contract, so they must precede the moves into
  // the request below.
  auto ca = sign_order(c, account, reserve_stock_plain_text(account, contract, share));
  if (!ca) co_return ca.error();
  // kCaHidden is passed as an argument, so its braces are not parsed, while the doubled braces
  // print as single ones: 3 shares show as ReserveOrder { share: 3, ca: CASign { .. } }.
  std::string debug = order_debug("ReserveStockIn", account, contract,
                                  fmt::format("ReserveOrder {{ share: {}, ca: {} }}", share, kCaHidden));
  ReserveStockIn in{std::move(account), std::move(contract),
                    ReserveOrder{share, std::move(ca).value()}};
  co_return co_await request_response<ReserveOrderResp>(c, std::string(kReserveStockTopic), in,
                                                      std::move(debug), timeout_ms);
}

asio::awaitable<ApiResult<EarmarkingOrderResp>> reserve_earmarking_request(
    ApiClient &c, Account account, BaseContract contract, std::int32_t share, double price,
    std::uint32_t timeout_ms) {
  if (c.simulation()) {
    co_return EarmarkingOrderResp{std::move(contract), std::move(account), share, price, false, {}};
  }
  // Checked before signing, so an unsigned account is refused without touching the CA store.
  if (auto refused = require_signed_account(account)) co_return std::move(*refused);
  auto ca = sign_order(c, account, reserve_earmarking_plain_text(account, contract, share, price));
  if (!ca) co_return ca.error();
  std::string debug = order_debug(
      "ReserveEarmarkingIn", account, contract,
      fmt::format("EarmarkingOrder {{ share: {}, price: {}, ca: {} }}", share,
                  codec::float_text_point(price), kCaHidden));
  ReserveEarmarkingIn in{std::move(account), std::move(contract),
                         EarmarkingOrder{share, price, std::move(ca).value()}};
  co_return co_await request_response<EarmarkingOrderResp>(c, std::string(kReserveEarmarkingTopic),
                                                         in, std::move(debug), timeout_ms);
}

asio::awaitable<ApiResult<EarmarkStocksDetail>> earmarking_detail_request(ApiClient &c,
                                                                          Account account,
                                                                          std::uint32_t timeout_ms) {
  // account is a by-value parameter kept in the coroutine frame, so it can be moved on into the
  // listing.
  co_return co_await account_listing<EarmarkStocksDetail>(c, kEarmarkingDetailTopic,
                                                          std::move(account), timeout_ms);
}

asio::awaitable<ApiResult<ReserveStocksDetail>> stock_reserve_detail_request(
    ApiClient &c, Account account, std::uint32_t timeout_ms) {
  co_return co_await account_listing<ReserveStocksDetail>(c, kStockReserveDetailTopic,
                                                          std::move(account), timeout_ms);
}

asio::awaitable<ApiResult<ReserveStocksSummary>> stock_reserve_summary_request(
    ApiClient &c, Account account, std::uint32_t timeout_ms) {
  co_return co_await account_listing<ReserveStocksSummary>(c, kStockReserveSummaryTopic,
                                                           std::move(account), timeout_ms);
}

}  // namespace velvona
