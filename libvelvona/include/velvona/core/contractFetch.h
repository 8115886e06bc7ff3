#pragma once

// The contract fetch: for each security type (IND, STK, FUT, OPT, in that
// order) the day's cache file when it is fresh, else a paged download that
// rewrites the cache; the four tables merged into the client's table.
//
//   auto r = co_await fetch_contracts(client, {}, /*contract_download=*/false, 30000);
//   if (!r) ...r.error()...;           // the client's table is left as it was
//   ContractTableRef t = client.contracts();
//
// The caller gives the fetch the client to itself: nothing else holds its
// session while it runs. `contracts_timeout` is the budget of every
// cache-lock wait and the reply timeout of every page request. The steps
// on the cache files themselves (reading a file's time and content,
// writing it, the sweep) are not held to it: only one that outlasts the
// file step limit (minutes) counts as failed, and the type is then
// downloaded, or not saved.
//
// The types are loaded one after another, each under its own cache lock
// and never two locks at once: the lock, then the fresh file (its columns
// read on Arrow's threads, its lookup index built there) or else the
// download and the rewrite, then the lock released.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velvona/core/apiClient.h"
#include "velvona/core/contractFrame.h"

namespace velvona {

inline constexpr char kContractsApiTarget[] = "velvona::api::api_v1::contracts::api";

struct ContractFetchStep {
  std::string_view security_type;
  std::string_view exchange;
};
inline constexpr ContractFetchStep kContractFetchList[] = {
    {"IND", "TSE"}, {"STK", "TSE"}, {"FUT", "TAIFEX"}, {"OPT", "TAIFEX"}};

// Called after each security type has been merged, with its text.
using ContractProgress = std::function<void(std::string_view)>;

// Gives the memory a load freed back to the system (the heaps of the
// threads that read and decoded the files) on a thread of its own, at
// once or, after loads in quick succession, at most ten seconds later;
// called once the four types are merged.
void give_back_load_memory();

// Removes other versions' old cache files (remove_stale_cache_files),
// waiting for that at most the file step limit.
asio::awaitable<void> sweep_contract_cache();

// The table of one security type, from the cache or downloaded.
asio::awaitable<ApiResult<ContractFrame>> load_or_download_contracts(
    ApiClient &client, std::string security_type, std::string exchange, bool contract_download,
    std::uint32_t contracts_timeout);

// All four types, merged; on success the client holds the new table too.
// `progress` is released before this returns, on every path.
asio::awaitable<ApiResult<ContractTableRef>> fetch_contracts(ApiClient &client,
                                                             ContractProgress progress,
                                                             bool contract_download,
                                                             std::uint32_t contracts_timeout);

}  // namespace velvona
