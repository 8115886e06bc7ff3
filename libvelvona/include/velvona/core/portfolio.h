#pragma once
// The portfolio queries of the library client: each sends one request
// through the session's request exchange and hands back the decoded
// reply. The list queries of positions and profit and loss keep the last
// list per account, from which the two detail queries build their request
// (the caller names a record only by its `id`).

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velvona/core/apiClient.h"
#include "velvona/core/portfolioRecords.h"

namespace velvona {

inline constexpr std::string_view kAccountBalanceTopic = "api/v1/portfolio/account_balance";
inline constexpr std::string_view kMarginTopic = "api/v1/portfolio/margin";
inline constexpr std::string_view kTradingLimitsTopic = "api/v1/portfolio/trading_limits";
inline constexpr std::string_view kSettlementsTopic = "api/v1/portfolio/settlements";
inline constexpr std::string_view kSettlementTopic = "api/v1/portfolio/settlement";
inline constexpr std::string_view kProfitLossSumTopic = "api/v1/portfolio/profitloss_sum";
inline constexpr std::string_view kProfitLossTopic = "api/v1/portfolio/profit_loss";
inline constexpr std::string_view kPaperProfitLossTopic = "api/v1/paper/profit_loss";
inline constexpr std::string_view kPositionUnitTopic = "api/v1/portfolio/position_unit";
inline constexpr std::string_view kPaperPositionUnitTopic = "api/v1/paper/position_unit";
inline constexpr std::string_view kPositionDetailTopic = "api/v1/portfolio/position_detail";
inline constexpr std::string_view kProfitLossDetailTopic = "api/v1/portfolio/profit_loss_detail";

// One list per account, replaced whole by each successful list request.
template <class T>
class AccountListCache {
 public:
  void store(const std::string &key, std::vector<T> list) {
    Part &p = part_of(key);
    std::vector<T> replaced;
    {
      std::unique_lock lock(p.mu);
      auto &slot = p.map[key];
      replaced.swap(slot);
      slot = std::move(list);
    }
  }
  // A copy of the list under `key`, or none.
  std::optional<std::vector<T>> find(const std::string &key) const {
    const Part &p = part_of(key);
    std::shared_lock lock(p.mu);
    auto it = p.map.find(key);
    if (it == p.map.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Part {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::vector<T>> map;
  };
  Part &part_of(const std::string &key) { return parts_[std::hash<std::string>{}(key) % parts_.size()]; }
  const Part &part_of(const std::string &key) const {
    return parts_[std::hash<std::string>{}(key) % parts_.size()];
  }
  std::array<Part, 8> parts_;
};

struct PortfolioCaches {
  AccountListCache<Position> positions;
  AccountListCache<ProfitLoss> profit_loss;
};

// Both caches key an account as broker id ":" account id, so that two
// accounts whose ids run together ("1"+"23", "12"+"3") never share a key.
std::string portfolio_cache_key(const Account &account);

// The lists the client has cached for `account` (tests and the detail
// queries).
std::optional<std::vector<Position>> cached_positions(ApiClient &c, const Account &account);
std::optional<std::vector<ProfitLoss>> cached_profit_loss(ApiClient &c, const Account &account);

asio::awaitable<ApiResult<AccountBalance>> account_balance_request(ApiClient &c, std::string topic,
                                                                   Account account,
                                                                   std::uint32_t timeout_ms);
asio::awaitable<ApiResult<Margin>> margin_request(ApiClient &c, std::string topic, Account account,
                                                  std::uint32_t timeout_ms);
asio::awaitable<ApiResult<TradingLimits>> trading_limits_request(ApiClient &c, std::string topic,
                                                                 Account account,
                                                                 std::uint32_t timeout_ms);
asio::awaitable<ApiResult<std::vector<Settlement>>> settlements_request(ApiClient &c,
                                                                        std::string topic,
                                                                        Account account,
                                                                        std::uint32_t timeout_ms);
asio::awaitable<ApiResult<std::vector<SettlementLegacy>>> settlement_request(
    ApiClient &c, std::string topic, Account account, std::uint32_t timeout_ms);
asio::awaitable<ApiResult<ProfitLossSummaryTotal>> profitloss_sum_request(
    ApiClient &c, std::string topic, ProfitLossSumIn in, std::uint32_t timeout_ms);
// The paper topic in simulation mode; the list is cached for the account.
asio::awaitable<ApiResult<std::vector<ProfitLoss>>> profit_loss_request(
    ApiClient &c, Account account, std::string begin_date, std::string end_date, Unit unit,
    std::uint32_t timeout_ms);
// The same for positions. Broken stock elements are dropped with a WARN
// line naming their count.
asio::awaitable<ApiResult<std::vector<Position>>> position_unit_request(ApiClient &c,
                                                                        Account account, Unit unit,
                                                                        std::uint32_t timeout_ms);
// From the cached positions; in simulation mode an empty list, unsent.
asio::awaitable<ApiResult<std::vector<PositionDetail>>> position_detail_request(
    ApiClient &c, Account account, std::int32_t detail_id, std::uint32_t timeout_ms);
// From the cached profit and loss; in simulation mode an empty list, unsent.
asio::awaitable<ApiResult<std::vector<ProfitDetail>>> profit_loss_detail_request(
    ApiClient &c, Account account, std::int32_t detail_id, Unit unit, std::uint32_t timeout_ms);

}  // namespace velvona
