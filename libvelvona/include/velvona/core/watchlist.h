#pragma once

// Watchlists kept by the broker: the request records of the seven
// operations, the watchlist reply record, and one request function per
// request record. A function sends its record on the topic it is given and
// nothing else: the three contract-list operations (sync, add, delete)
// send the same record and are told apart by their topics alone. Nothing
// is checked before sending; an empty name, group id or contract list goes
// out as it is.
//
//   auto w = co_await create_watchlist_request(
//       client, "api/v1/paper/create_watchlist", CreateWatchlistIn{"tech", {}}, 5000);
//
// A time-out of 0 waits up to a day. The failures are the request
// exchange's (velvona/core/session.h).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "velvona/core/apiClient.h"
#include "velvona/codec/record.h"
#include "velvona/core/contractCodec.h"

namespace velvona {

struct Watchlist {
  std::string id;
  std::string person_id;
  std::string name;
  std::vector<BaseContract> contracts;
};
constexpr auto codec_record(Watchlist *) {
  using namespace codec;
  return record<Watchlist>("Watchlist", field<&Watchlist::id>("id"),
                           field<&Watchlist::person_id>("person_id"),
                           field<&Watchlist::name>("name"),
                           field<&Watchlist::contracts>("contracts"));
}

struct CreateWatchlistIn {
  std::string name;
  std::vector<BaseContract> contracts;
};
constexpr auto codec_record(CreateWatchlistIn *) {
  using namespace codec;
  return record<CreateWatchlistIn>("CreateWatchlistIn", field<&CreateWatchlistIn::name>("name"),
                                   field<&CreateWatchlistIn::contracts>("contracts"));
}

// No fields: the payload is the token alone, or an empty map without one.
struct FetchWatchlistsIn {};
constexpr auto codec_record(FetchWatchlistsIn *) {
  return codec::record<FetchWatchlistsIn>("FetchWatchlistsIn");
}

struct GetWatchlistIn {
  std::string group_id;
};
constexpr auto codec_record(GetWatchlistIn *) {
  using namespace codec;
  return record<GetWatchlistIn>("GetWatchlistIn", field<&GetWatchlistIn::group_id>("group_id"));
}

struct DeleteWatchlistIn {
  std::string group_id;
};
constexpr auto codec_record(DeleteWatchlistIn *) {
  using namespace codec;
  return record<DeleteWatchlistIn>("DeleteWatchlistIn",
                                   field<&DeleteWatchlistIn::group_id>("group_id"));
}

// Sync, add and delete contracts.
struct SyncWatchlistIn {
  std::string group_id;
  std::vector<BaseContract> contracts;
};
constexpr auto codec_record(SyncWatchlistIn *) {
  using namespace codec;
  return record<SyncWatchlistIn>("SyncWatchlistIn", field<&SyncWatchlistIn::group_id>("group_id"),
                                 field<&SyncWatchlistIn::contracts>("contracts"));
}

// The request log's text of each record: its name, then its fields by name
// inside braces; FetchWatchlistsIn is its name alone.
std::string debug_text(const CreateWatchlistIn &r);
std::string debug_text(const FetchWatchlistsIn &r);
std::string debug_text(const GetWatchlistIn &r);
std::string debug_text(const DeleteWatchlistIn &r);
std::string debug_text(const SyncWatchlistIn &r);

// Any thread; the client must outlive the call.
asio::awaitable<ApiResult<Watchlist>> create_watchlist_request(ApiClient &client,
                                                               std::string topic,
                                                               const CreateWatchlistIn &rec,
                                                               std::uint32_t timeout_ms);
asio::awaitable<ApiResult<std::vector<Watchlist>>> fetch_watchlists_request(
    ApiClient &client, std::string topic, const FetchWatchlistsIn &rec, std::uint32_t timeout_ms);
asio::awaitable<ApiResult<Watchlist>> get_watchlist_request(ApiClient &client, std::string topic,
                                                            const GetWatchlistIn &rec,
                                                            std::uint32_t timeout_ms);
asio::awaitable<ApiResult<Watchlist>> delete_watchlist_request(ApiClient &client,
                                                               std::string topic,
                                                               const DeleteWatchlistIn &rec,
                                                               std::uint32_t timeout_ms);
asio::awaitable<ApiResult<Watchlist>> watchlist_contracts_request(ApiClient &client,
                                                                  std::string topic,
                                                                  const SyncWatchlistIn &rec,
                                                                  std::uint32_t timeout_ms);

}  // namespace velvona
