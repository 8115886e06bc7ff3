/*
 * Describes market-data queries as structs of static members, each pairing a Python method's name
 * and docs with the steps that run it. A call's arguments go through `parse` into an `Args`, `op`
 * turns those into a request record, and `market::request` sends it through the library client
 * held by the session. The reply comes back either as one column table, handled by `columns`, or
 * as a vector of rows, handled by `list_result`. Nothing is shared between calls except the
 * session, which every `op` takes by value so that it stays alive while the request runs.
 * `market_block` then collects the descriptions for a client class.
 */
#pragma once
// The nine market-data queries of both client classes, as descriptions
// (client/calls.h), and their block on each class.
//
// Two reply shapes: a column-holding object (KBars, Ticks, DailyQuotes,
// Notice, Punish), whose reply is read as its column table (the record's
// bytes, checked, converted when a column is read), and which Velvona
// creates empty before the request and fills in place; and a list of row
// objects (Snapshot, ScannerItem, CreditEnquire, ShortStockSource), to
// which the reply's rows are appended in reply order. The default dates are resolved when the request is built,
// on the thread that runs it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/calls.h"
#include "client/listResult.h"
#include "client/session.h"
#include "glue/convert.h"
#include "types/enums.h"
#include "types/marketData.h"
#include "types/values.h"
#include "velvona/core/marketData.h"

namespace velvona::py {

namespace market {

// Runs one query on the session's library client.
template <class R, class In>
asio::awaitable<ApiResult<R>> request(SessionPtr s, std::string_view topic, In in,
                                      std::uint32_t timeout) {
  // An awaitable starts only when it is awaited, so everything needed later must live in this
  // coroutine's frame. `s` and `in` are held by value, and `c` keeps the client alive until the
  // reply is in, even if the session is dropped meanwhile. A session without a library client, for
  // which `api_client()` is null, ends in a Connect error instead of a null dereference.
  std::shared_ptr<ApiClient> c = s->api_client();
  if (!c) co_return ClientError(ClientError::Connect{});
  // `topic` is only a view until it is copied here, after the coroutine has started. Callers must
  // therefore pass text that outlives their own call; the descriptions below use string literals
  // and static arrays.
  co_return co_await market_request<R>(*c, std::string(topic), in, timeout);
}

// A column-holding reply R made by Into and filled by Fill.
template <class R, PyObject *(*Into)(R), bool (*Fill)(PyObject *, R &)>
struct columns {
  // A default-constructed R gives the Python object without rows that `fill` later completes.
  static PyObject *holder() { return Into(R{}); }
  static bool fill(PyObject *h, R &r) { return Fill(h, r); }
  // Moves the table into the new object, so `r` must not be read afterwards.
  static PyObject *to_py(R &r) { return Into(std::move(r)); }
};

// The `contracts` argument: a sequence (not a str) of BaseContract or
// Contract objects, in order.
inline bool contracts_arg(PyObject *o, std::vector<BaseContract> &out) {
  // The right side runs only when the extraction has failed, so the result is then whatever
  // `reword_argument_error` returns. `base_contract_from_py` is applied to each element.
  return extract_vec(o, out, base_contract_from_py) || reword_argument_error("contracts");
}
// Unlike `contracts_arg`, a failure here keeps the error of `base_contract_from_py` as it is,
// without rewording.
inline bool contract_arg(PyObject *o, BaseContract &out) { return base_contract_from_py(o, out); }

// The queries of a list of contracts (snapshots, credit enquiries,
// short-stock sources): the reply record's one list, `List`, becomes the
// rows. D names its `topic` and its request `record`.
template <class D, class Resp, class Item, PyObject *(*Into)(Item), std::vector<Item> Resp::*List>
struct contract_rows : list_result<Item, Into> {
  // `parse` fills only `contracts`. `timeout` stays 0 unless the code that runs the description
  // sets it before calling `op`.
  struct Args {
    std::vector<BaseContract> contracts;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out) {
    return contracts_arg(a["contracts"], out.contracts);
  }
  // A coroutine, unlike the `op` of the column queries, because the reply has to be opened to take
  // the list out of its record. D is still incomplete when this base class is instantiated;
  // `D::topic` and `D::record` work because they are named only inside the body, which is
  // instantiated on use.
  static asio::awaitable<ApiResult<std::vector<Item>>> op(SessionPtr s, Args a) {
    // Named before the co_await: a braced temporary inside it is destroyed
    // twice by some compilers.
    ContractsIn in{std::move(a.contracts), D::record};
    auto r = co_await request<Resp>(std::move(s), D::topic, std::move(in), a.timeout);
    if (!r) co_return r.error();
    // `List` is a pointer to member: for Snapshots the expression means `r.value().snapshot`. The
    // explicit move is needed, since a member of the reply is not moved implicitly and the whole
    // vector would be copied.
    co_return std::move(r.value().*List);
  }
};

}  // namespace market

// Takes no argument of its own besides the timeout, so there is no `parse`, and the request
// carries an empty payload.
struct Notices : market::columns<NoticeTable, notice_into_py, notice_fill> {
  static constexpr char name[] = "notice";
  // CPython reads the text before the `--` line as the method's signature, which
  // `inspect.signature` shows, so the exact `\n--\n\n` ending has to stay. Only the blocking form
  // lists `cb`.
  static constexpr char blocking_doc[] = "notice($self, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] = "notice($self, timeout=5000)\n--\n\n";
  static constexpr char label[] = "Notice";
  static constexpr char target[] = "_core::api::data::regulatory";
  struct Args {
    std::uint32_t timeout = 0;
  };
  // Not a coroutine: it builds the request at once and returns the awaitable of `market::request`.
  // That is sound only because everything passed on is moved or copied into that coroutine's
  // frame, as `a` is gone before the request starts.
  static asio::awaitable<ApiResult<NoticeTable>> op(SessionPtr s, Args a) {
    return market::request<NoticeTable>(std::move(s), "api/v1/data/regulatory_notice", EmptyPayload{},
                                   a.timeout);
  }
};

// Works as Notices does, with another topic and table type.
struct Punishes : market::columns<PunishTable, punish_into_py, punish_fill> {
  static constexpr char name[] = "punish";
  static constexpr char blocking_doc[] = "punish($self, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] = "punish($self, timeout=5000)\n--\n\n";
  static constexpr char label[] = "Punish";
  static constexpr char target[] = "_core::api::data::regulatory";
  struct Args {
    std::uint32_t timeout = 0;
  };
  static asio::awaitable<ApiResult<PunishTable>> op(SessionPtr s, Args a) {
    return market::request<PunishTable>(std::move(s), "api/v1/data/regulatory_punish", EmptyPayload{},
                                   a.timeout);
  }
};

struct DailyQuotes : market::columns<DailyQuotesTable, daily_quotes_into_py, daily_quotes_fill> {
  static constexpr char name[] = "daily_quotes";
  static constexpr char blocking_doc[] =
      "daily_quotes($self, date=None, exclude=True, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "daily_quotes($self, date=None, exclude=True, timeout=5000)\n--\n\n";
  static constexpr char label[] = "DailyQuotes";
  static constexpr char target[] = "_core::api::data::daily_quotes";
  // Both arguments are ignored, and the first may be of any type: the text is the same for every
  // call.
  static std::string_view context(const auto &, bool) { return "daily quotes"; }
  struct Args {
    std::optional<std::string> date;
    bool exclude = true;
    std::uint32_t timeout = 0;
  };
  // The checks run left to right and stop at the first failure, so with several bad arguments the
  // first one listed decides the error.
  static bool parse(const call_args &a, Args &out) {
    return arg(a["date"], "date", out.date) && arg_or_default(a["exclude"], "exclude", out.exclude);
  }
  // As this is no coroutine, `format_date_ymd` runs when `op` is called, not when the awaitable is
  // first resumed.
  static asio::awaitable<ApiResult<DailyQuotesTable>> op(SessionPtr s, Args a) {
    return market::request<DailyQuotesTable>(std::move(s), "api/v1/data/daily_quotes",
                                          DailyQuotesIn{format_date_ymd(a.date), a.exclude},
                                          a.timeout);
  }
};

struct KBarsQuery : market::columns<KBarsTable, kbars_into_py, kbars_fill> {
  static constexpr char name[] = "kbars";
  static constexpr char blocking_doc[] =
      "kbars($self, contract, start=None, end=None, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "kbars($self, contract, start=None, end=None, timeout=5000)\n--\n\n";
  static constexpr char label[] = "KBars";
  static constexpr char target[] = "_core::api::data::kbars";
  struct Args {
    BaseContract contract;
    std::optional<std::string> start, end;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out) {
    return market::contract_arg(a["contract"], out.contract) &&
           arg(a["start"], "start", out.start) && arg(a["end"], "end", out.end);
  }
  static asio::awaitable<ApiResult<KBarsTable>> op(SessionPtr s, Args a) {
    // Both ends are resolved in one call. The bindings name parts of a local result, so they can
    // be moved into the record without touching `a`.
    auto [start, end] = kbar_dates(a.start, a.end);
    return market::request<KBarsTable>(std::move(s), "api/v1/data/kbars",
                                    KBarsIn{std::move(a.contract), std::move(start), std::move(end)},
                                    a.timeout);
  }
};

struct TicksQuery : market::columns<TicksTable, ticks_into_py, ticks_fill> {
  static constexpr char name[] = "ticks";
  static constexpr char blocking_doc[] =
      "ticks($self, contract, date=None, query_type=None, time_start=None, time_end=None, "
      "last_cnt=None, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "ticks($self, contract, date=None, query_type=None, time_start=None, time_end=None, "
      "last_cnt=None, timeout=5000)\n--\n\n";
  static constexpr char label[] = "Ticks";
  static constexpr char target[] = "_core::api::data::ticks";
  struct Args {
    BaseContract contract;
    std::optional<std::string> date;
    // Left empty when not chosen, so that the AllDay default is applied in one place, in `op`.
    std::optional<codec::TicksQueryType> query_type;
    std::optional<std::string> time_start, time_end;
    std::optional<std::int32_t> last_cnt;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out) {
    return market::contract_arg(a["contract"], out.contract) && arg(a["date"], "date", out.date) &&
           enum_arg(a["query_type"], "query_type", out.query_type) &&
           arg(a["time_start"], "time_start", out.time_start) &&
           arg(a["time_end"], "time_end", out.time_end) &&
           arg(a["last_cnt"], "last_cnt", out.last_cnt);
  }
  static asio::awaitable<ApiResult<TicksTable>> op(SessionPtr s, Args a) {
    // The values are positional and must follow the field order of TicksIn. A call with only a
    // contract sends the default date, AllDay, no time range and a last count of 0. `query_type`
    // is not checked against the other arguments: it is sent as given even if the time range stays
    // empty.
    TicksIn in{std::move(a.contract), format_date_ymd(a.date),
               a.query_type.value_or(codec::TicksQueryType::AllDay), std::nullopt,
               a.last_cnt.value_or(0)};
    // A range needs both ends; one end alone is dropped.
    if (a.time_start && a.time_end) in.time_range = TimeRange{*a.time_start, *a.time_end};
    return market::request<TicksTable>(std::move(s), "api/v1/data/ticks", std::move(in), a.timeout);
  }
};

// Passes itself as D, so that the base class can read `topic` and `record` from it. The reply's
// list field is singular, `snapshot`, although it holds all the rows.
struct Snapshots : market::contract_rows<Snapshots, SnapshotsResp, PySnapshot, snapshot_into_py,
                                         &SnapshotsResp::snapshot> {
  static constexpr char name[] = "snapshots";
  static constexpr char blocking_doc[] = "snapshots($self, contracts, timeout=30000, cb=None)\n--\n\n";
  static constexpr char async_doc[] = "snapshots($self, contracts, timeout=30000)\n--\n\n";
  static constexpr char label[] = "Snapshots";
  static constexpr char target[] = "_core::api::data::snapshots";
  static constexpr char element[] = "Failed to append snapshot";
  static constexpr char topic[] = "api/v1/data/snapshots";
  static constexpr char record[] = "SnapshotsIn";
};

// The method and the context are plural, the topic singular.
struct CreditEnquires
    : market::contract_rows<CreditEnquires, CreditEnquiresResp, PyCreditEnquire,
                            credit_enquire_into_py, &CreditEnquiresResp::credit_enquire> {
  static constexpr char name[] = "credit_enquires";
  static constexpr char blocking_doc[] =
      "credit_enquires($self, contracts, timeout=30000, cb=None)\n--\n\n";
  static constexpr char async_doc[] = "credit_enquires($self, contracts, timeout=30000)\n--\n\n";
  static constexpr char label[] = "CreditEnquires";
  static constexpr char target[] = "_core::api::data::credit_enquires";
  static constexpr char element[] = "Failed to append credit_enquire";
  static constexpr char topic[] = "api/v1/data/credit_enquire";
  // Singular like the topic, whereas Snapshots and ShortStockSources use the plural in both.
  static constexpr char record[] = "CreditEnquireIn";
};

// The signatures give this query 5000 as the default timeout, against 30000 for the other two
// contract lists.
struct ShortStockSources
    : market::contract_rows<ShortStockSources, ShortStockSourcesResp, PyShortStockSource,
                            short_stock_source_into_py, &ShortStockSourcesResp::short_stock_sources> {
  static constexpr char name[] = "short_stock_sources";
  static constexpr char blocking_doc[] =
      "short_stock_sources($self, contracts, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] = "short_stock_sources($self, contracts, timeout=5000)\n--\n\n";
  static constexpr char label[] = "ShortStockSources";
  static constexpr char target[] = "_core::api::data::short_stock_sources";
  static constexpr char element[] = "Failed to append short_stock_source";
  static constexpr char topic[] = "api/v1/data/short_stock_sources";
  static constexpr char record[] = "ShortStockSourcesIn";
};

// Built on `list_result` directly, since its request is a ranking type with a date, an order and a
// count instead of a list of contracts. It therefore has its own `parse` and `op`.
struct Scanners : list_result<PyScannerItem, scanner_item_into_py> {
  static constexpr char name[] = "scanners";
  static constexpr char blocking_doc[] =
      "scanners($self, scanner_type, date=None, ascending=True, count=100, timeout=30000, "
      "cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "scanners($self, scanner_type, date=None, ascending=True, count=100, "
      "timeout=30000)\n--\n\n";
  static constexpr char label[] = "Scanners";
  static constexpr char target[] = "_core::api::data::scanner";
  static constexpr char element[] = "Failed to append scanner item";
  struct Args {
    // The signature has no default for `scanner_type`; this value only keeps Args initialized
    // until `parse` overwrites it.
    ScannerType scanner_type = ScannerType::ChangePercentRank;
    std::optional<std::string> date;
    bool ascending = true;
    std::uint32_t count = 100;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out) {
    return enum_arg(a["scanner_type"], "scanner_type", out.scanner_type) &&
           arg(a["date"], "date", out.date) &&
           arg_or_default(a["ascending"], "ascending", out.ascending) &&
           arg_or_default(a["count"], "count", out.count);
  }
  static asio::awaitable<ApiResult<std::vector<PyScannerItem>>> op(SessionPtr s, Args a) {
    // Named ahead of the co_await for the same reason as in `contract_rows::op`. Here the date is
    // resolved when the coroutine first runs, because `op` itself is one, unlike in DailyQuotes.
    ScannerIn in{a.scanner_type, format_date_ymd(a.date), a.ascending, a.count};
    auto r = co_await market::request<ScannersResp>(std::move(s), "api/v1/data/scanner",
                                                    std::move(in), a.timeout);
    if (!r) co_return r.error();
    co_return std::move(r.value().scanners);
  }
};

// The market-data block of class C.
template <class C>
inline method_block market_block{
    .methods = method_table<C, Notices, Punishes, DailyQuotes, CreditEnquires, ShortStockSources,
                            KBarsQuery, TicksQuery, Scanners, Snapshots>,
};

}  // namespace velvona::py
