// The watchlist requests: one generic exchange, five record types.

#include "velvona/core/watchlist.h"

#include <utility>

#include "velvona/core/session.h"
#include "velvona/types/debugText.h"

namespace velvona {

namespace {

// Sends `rec` on `topic` and gives the reply's `response`, typed R.
template <class R, class In>
asio::awaitable<ApiResult<R>> watchlist_request(ApiClient &client, std::string topic,
                                                const In &rec, std::uint32_t timeout_ms) {
  // The requests below differ only in R, the type of the response, and in their record type; the
  // sending and the error handling are here.
  bind::MqClient &mq = client.mq();
  // The payload and the debug text are both made from the record before the exchange is awaited.
  // The debug_text overload is chosen by the record's type, so a new record type needs one of its
  // own.
  auto op = session_request<R>(mq, std::move(topic), request_payload(mq, rec), debug_text(rec),
                               timeout_ms);
  auto r = co_await std::move(op);
  // A session error ends the request here and becomes the failed result. It has to be ruled out
  // first, as std::get<0> below would throw on a variant that holds the error.
  if (auto *e = std::get_if<SessionError>(&r)) co_return std::move(*e);
  // Only the response is taken out of the reply, and it is moved, so a long list of watchlists is
  // not copied.
  co_return std::get<0>(std::move(r)).response;
}

}  // namespace

std::string debug_text(const CreateWatchlistIn &r) {
  return debug_record("CreateWatchlistIn").field("name", r.name).field("contracts", r.contracts).done();
}

// There are no fields to show, but watchlist_request still asks for the text of its record.
std::string debug_text(const FetchWatchlistsIn &) { return debug_record("FetchWatchlistsIn").done(); }

std::string debug_text(const GetWatchlistIn &r) {
  return debug_record("GetWatchlistIn").field("group_id", r.group_id).done();
}

std::string debug_text(const DeleteWatchlistIn &r) {
  return debug_record("DeleteWatchlistIn").field("group_id", r.group_id).done();
}

std::string debug_text(const SyncWatchlistIn &r) {
  return debug_record("SyncWatchlistIn")
      .field("group_id", r.group_id)
      .field("contracts", r.contracts)
      .done();
}

// The record and the client are taken by reference, and an awaitable does not start before it is
// awaited: the caller must keep both alive until the request is done. The topic is the coroutine's
// own. This holds for the four requests below as well.
asio::awaitable<ApiResult<Watchlist>> create_watchlist_request(ApiClient &client,
                                                               std::string topic,
                                                               const CreateWatchlistIn &rec,
                                                               std::uint32_t timeout_ms) {
  co_return co_await watchlist_request<Watchlist>(client, std::move(topic), rec, timeout_ms);
}

// The one request here whose response is a list, hence the vector as R.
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

// Deleting gives a Watchlist back too, read from the reply like the others.
asio::awaitable<ApiResult<Watchlist>> delete_watchlist_request(ApiClient &client,
                                                               std::string topic,
                                                               const DeleteWatchlistIn &rec,
                                                               std::uint32_t timeout_ms) {
  co_return co_await watchlist_request<Watchlist>(client, std::move(topic), rec, timeout_ms);
}

// The topic is the caller's choice and is not checked against the record: this function settles
// only that a SyncWatchlistIn goes out and a Watchlist comes back.
asio::awaitable<ApiResult<Watchlist>> watchlist_contracts_request(ApiClient &client,
                                                                  std::string topic,
                                                                  const SyncWatchlistIn &rec,
                                                                  std::uint32_t timeout_ms) {
  co_return co_await watchlist_request<Watchlist>(client, std::move(topic), rec, timeout_ms);
}

}  // namespace velvona
