// The watchlist requests: one generic exchange, five record types.

#include "velvona/core/watchlist.h"

#include <fmt/format.h>

#include <utility>

#include "velvona/codec/text.h"
#include "velvona/core/session.h"

namespace velvona {

namespace {

std::string contracts_debug(const std::vector<BaseContract> &contracts) {
  std::string out = "[";
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    if (i) out += ", ";
    out += format_base_contract(contracts[i]);
  }
  out += ']';
  return out;
}

// Sends `rec` on `topic` and gives the reply's `response`, typed R.
template <class R, class In>
asio::awaitable<ApiResult<R>> watchlist_request(ApiClient &client, std::string topic,
                                                const In &rec, std::uint32_t timeout_ms) {
  bind::MqClient &mq = client.mq();
  auto op = session_request<R>(mq, std::move(topic), request_payload(mq, rec), debug_text(rec),
                               timeout_ms);
  auto r = co_await std::move(op);
  if (auto *e = std::get_if<SessionError>(&r)) co_return std::move(*e);
  co_return std::get<0>(std::move(r)).response;
}

}  // namespace

std::string debug_text(const CreateWatchlistIn &r) {
  return fmt::format("CreateWatchlistIn {{ name: {}, contracts: {} }}", codec::quoted(r.name),
                     contracts_debug(r.contracts));
}

std::string debug_text(const FetchWatchlistsIn &) { return "FetchWatchlistsIn"; }

std::string debug_text(const GetWatchlistIn &r) {
  return fmt::format("GetWatchlistIn {{ group_id: {} }}", codec::quoted(r.group_id));
}

std::string debug_text(const DeleteWatchlistIn &r) {
  return fmt::format("DeleteWatchlistIn {{ group_id: {} }}", codec::quoted(r.group_id));
}

std::string debug_text(const SyncWatchlistIn &r) {
  return fmt::format("SyncWatchlistIn {{ group_id: {}, contracts: {} }}",
                     codec::quoted(r.group_id), contracts_debug(r.contracts));
}

asio::awaitable<ApiResult<Watchlist>> create_watchlist_request(ApiClient &client,
                                                               std::string topic,
                                                               const CreateWatchlistIn &rec,
                                                               std::uint32_t timeout_ms) {
  co_return co_await watchlist_request<Watchlist>(client, std::move(topic), rec, timeout_ms);
}

asio::awaitable<ApiResult<std::vector<Watchlist>>> fetch_watchlists_request(
    ApiClient &client, std::string topic, const FetchWatchlistsIn &rec, std::uint32_t timeout_ms) {
  co_return co_await watchlist_request<std::vector<Watchlist>>(client, std::move(topic), rec,
                                                               timeout_ms);
}

asio::awaitable<ApiResult<Watchlist>> get_watchlist_request(ApiClient &client, std::string topic,
                                                            const GetWatchlistIn &rec,
                                                            std::uint32_t timeout_ms) {
  co_return co_await watchlist_request<Watchlist>(client, std::move(topic), rec, timeout_ms);
}

asio::awaitable<ApiResult<Watchlist>> delete_watchlist_request(ApiClient &client,
                                                               std::string topic,
                                                               const DeleteWatchlistIn &rec,
                                                               std::uint32_t timeout_ms) {
  co_return co_await watchlist_request<Watchlist>(client, std::move(topic), rec, timeout_ms);
}

asio::awaitable<ApiResult<Watchlist>> watchlist_contracts_request(ApiClient &client,
                                                                  std::string topic,
                                                                  const SyncWatchlistIn &rec,
                                                                  std::uint32_t timeout_ms) {
  co_return co_await watchlist_request<Watchlist>(client, std::move(topic), rec, timeout_ms);
}

}  // namespace velvona
