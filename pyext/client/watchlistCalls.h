#pragma once
// The seven watchlist calls of both client classes, as descriptions
// (client/calls.h), and their block on each class. Every call is one
// request on "api/v1/paper/<method>", in simulation mode too: the broker
// keeps watchlists in its paper area whatever the client's mode.
//
// Callback mode (`timeout=0`) returns at once: fetch_watchlists the list it
// fills when the reply arrives (and hands to `cb`), the others an empty
// Watchlist; `cb` receives a new Watchlist made from the reply. A reply
// that cannot be made into a Watchlist is logged as "Failed to convert
// watchlist: ..." (one line per such watchlist of fetch_watchlists).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/calls.h"
#include "client/listResult.h"
#include "client/session.h"
#include "client/watchlist.h"
#include "velvona/core/watchlist.h"

namespace velvona::py {

namespace watchlist_calls {

inline constexpr char kTarget[] = "_core::api::watchlist";

// "api/v1/paper/" and the method's name.
std::string topic_of(const char *method);
// The library client of a logged-in session.
std::shared_ptr<ApiClient> library_of(const SessionPtr &s);
// The `contracts` argument: a sequence of BaseContract or Contract
// objects, in order. Absent or None leaves `out` empty when `optional`.
bool contracts_arg(PyObject *o, bool optional, std::vector<BaseContract> &out);

inline constexpr char kConvertFailed[] = "Failed to convert watchlist";

// What the single-watchlist calls share: their result and the empty
// Watchlist that callback mode returns at once. The worker converts the
// reply also without `cb`, so that a failure to do so is always logged.
struct OneWatchlist {
  static PyObject *to_py(Watchlist &w) { return watchlist_into_py(w); }
  static PyObject *callback_result() { return watchlist_into_py(Watchlist{}); }
  static constexpr const char *element = kConvertFailed;
  static constexpr bool converts_without_cb = true;
};

PyObject *watchlist_value_into_py(Watchlist w);

}  // namespace watchlist_calls

struct CreateWatchlist : watchlist_calls::OneWatchlist {
  static constexpr char name[] = "create_watchlist";
  static constexpr char label[] = "create_watchlist";
  static constexpr char target[] = "_core::api::watchlist::create_watchlist";
  static constexpr char blocking_doc[] =
      "create_watchlist($self, name, contracts=None, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "create_watchlist($self, name, contracts=None, timeout=5000)\n--\n\n";
  struct Args {
    CreateWatchlistIn in;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out) {
    return arg(a["name"], "name", out.in.name) &&
           watchlist_calls::contracts_arg(a["contracts"], true, out.in.contracts);
  }
  static asio::awaitable<ApiResult<Watchlist>> op(SessionPtr s, Args a) {
    auto c = watchlist_calls::library_of(s);
    co_return co_await create_watchlist_request(*c, watchlist_calls::topic_of(name), a.in,
                                                a.timeout);
  }
};

struct FetchWatchlists : list_result<Watchlist, watchlist_calls::watchlist_value_into_py> {
  static constexpr char name[] = "fetch_watchlists";
  static constexpr const char *element = watchlist_calls::kConvertFailed;
  static constexpr char label[] = "fetch_watchlists";
  static constexpr char target[] = "_core::api::watchlist::fetch_watchlists";
  static constexpr char blocking_doc[] = "fetch_watchlists($self, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] = "fetch_watchlists($self, timeout=5000)\n--\n\n";
  struct Args {
    std::uint32_t timeout = 0;
  };
  static asio::awaitable<ApiResult<std::vector<Watchlist>>> op(SessionPtr s, Args a) {
    auto c = watchlist_calls::library_of(s);
    const FetchWatchlistsIn rec;
    co_return co_await fetch_watchlists_request(*c, watchlist_calls::topic_of(name), rec,
                                                a.timeout);
  }
};

// get_watchlist and delete_watchlist: a group id.
template <bool Delete> struct GroupCall : watchlist_calls::OneWatchlist {
  static constexpr const char *name = Delete ? "delete_watchlist" : "get_watchlist";
  static constexpr const char *label = name;
  static constexpr const char *target = watchlist_calls::kTarget;
  static constexpr const char *blocking_doc =
      Delete ? "delete_watchlist($self, group_id, timeout=5000, cb=None)\n--\n\n"
             : "get_watchlist($self, group_id, timeout=5000, cb=None)\n--\n\n";
  static constexpr const char *async_doc =
      Delete ? "delete_watchlist($self, group_id, timeout=5000)\n--\n\n"
             : "get_watchlist($self, group_id, timeout=5000)\n--\n\n";
  struct Args {
    std::string group_id;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out) {
    return arg(a["group_id"], "group_id", out.group_id);
  }
  static asio::awaitable<ApiResult<Watchlist>> op(SessionPtr s, Args a) {
    // The records are locals, not temporaries of the co_await: the
    // compiler's coroutine frames have destroyed such temporaries twice.
    auto c = watchlist_calls::library_of(s);
    if constexpr (Delete) {
      const DeleteWatchlistIn rec{std::move(a.group_id)};
      co_return co_await delete_watchlist_request(*c, watchlist_calls::topic_of(name), rec,
                                                  a.timeout);
    } else {
      const GetWatchlistIn rec{std::move(a.group_id)};
      co_return co_await get_watchlist_request(*c, watchlist_calls::topic_of(name), rec,
                                               a.timeout);
    }
  }
};
using GetWatchlist = GroupCall<false>;
using DeleteWatchlist = GroupCall<true>;

// sync_watchlist, watchlist_add_contract, watchlist_delete_contract: one
// record, told apart by the topic alone.
enum class ContractsOp { Sync, Add, Delete };
template <ContractsOp Op> struct ContractsCall : watchlist_calls::OneWatchlist {
  static constexpr const char *name = Op == ContractsOp::Sync  ? "sync_watchlist"
                                      : Op == ContractsOp::Add ? "watchlist_add_contract"
                                                               : "watchlist_delete_contract";
  static constexpr const char *label = name;
  static constexpr const char *target = watchlist_calls::kTarget;
  static constexpr const char *blocking_doc =
      Op == ContractsOp::Sync
          ? "sync_watchlist($self, group_id, contracts, timeout=5000, cb=None)\n--\n\n"
      : Op == ContractsOp::Add
          ? "watchlist_add_contract($self, group_id, contracts, timeout=5000, cb=None)\n--\n\n"
          : "watchlist_delete_contract($self, group_id, contracts, timeout=5000, cb=None)\n--\n\n";
  static constexpr const char *async_doc =
      Op == ContractsOp::Sync
          ? "sync_watchlist($self, group_id, contracts, timeout=5000)\n--\n\n"
      : Op == ContractsOp::Add
          ? "watchlist_add_contract($self, group_id, contracts, timeout=5000)\n--\n\n"
          : "watchlist_delete_contract($self, group_id, contracts, timeout=5000)\n--\n\n";
  struct Args {
    SyncWatchlistIn in;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out) {
    return arg(a["group_id"], "group_id", out.in.group_id) &&
           watchlist_calls::contracts_arg(a["contracts"], false, out.in.contracts);
  }
  static asio::awaitable<ApiResult<Watchlist>> op(SessionPtr s, Args a) {
    auto c = watchlist_calls::library_of(s);
    co_return co_await watchlist_contracts_request(*c, watchlist_calls::topic_of(name), a.in,
                                                   a.timeout);
  }
};
using SyncWatchlist = ContractsCall<ContractsOp::Sync>;
using WatchlistAddContract = ContractsCall<ContractsOp::Add>;
using WatchlistDeleteContract = ContractsCall<ContractsOp::Delete>;

// The watchlist block of class C.
template <class C>
inline method_block watchlist_block{
    .methods = method_table<C, CreateWatchlist, FetchWatchlists, GetWatchlist, SyncWatchlist,
                            DeleteWatchlist, WatchlistAddContract, WatchlistDeleteContract>,
};

}  // namespace velvona::py
