// fetch_contracts on both client classes.
#include "client/contractCalls.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "client/asyncCalls.h"
#include "client/awaitable.h"
#include "client/clientLock.h"
#include "client/gilTaken.h"
#include "glue/args.h"
#include "types/enums.h"
#include "velvona/core/contractFetch.h"
#include "velvona/log.h"

namespace velvona::py {

namespace {

constexpr char kCallbackTarget[] = "_core::api::data::contracts";

// IND, FUT and OPT by name; any other text is STK.
SecurityType progress_type(std::string_view text) {
  if (text == "IND") return SecurityType::IND;
  if (text == "FUT") return SecurityType::FUT;
  if (text == "OPT") return SecurityType::OPT;
  return SecurityType::STK;
}

// Calls `cb` with the SecurityType of `text`: its result, or null with the
// error set. Lock held.
PyObject *call_security_type_callback(PyObject *cb, std::string_view text) {
  ref t(new_enum(py_enum::SecurityType, static_cast<std::uint8_t>(progress_type(text))));
  if (!t) return nullptr;
  return PyObject_CallOneArg(cb, t.get());
}

// The text form of the raised exception, which is cleared. Lock held.
std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  ref t(type), v(value), b(tb);
  std::string out;
  if (v) {
    ref s(PyObject_Str(v.get()));
    Py_ssize_t n = 0;
    const char *u = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (u) out.assign(u, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return out;
}

constexpr std::string_view kContext = "fetch_contracts";

}  // namespace

bool FetchContracts::parse(const call_args &a, Args &out) {
  if (!arg_or_default(a["contract_download"], "contract_download", out.contract_download) ||
      !arg_or_default(a["contracts_timeout"], "contracts_timeout", out.contracts_timeout)) {
    return false;
  }
  PyObject *cb = a["contracts_cb"];
  if (cb && cb != Py_None) out.contracts_cb = ref::borrow(cb);
  return true;
}

// --- Velvona: on the calling thread, the exclusive borrow held throughout

PyObject *fetch_contracts_body(VelvonaValue &v, FetchContracts::Args &a) {
  ref cb = std::move(a.contracts_cb);
  if (!v.session) return raise(ClientText::NotAuthenticated);
  if (v.session.use_count() > 1) return raise(ClientText::FetchHeldByCallbacks);
  std::shared_ptr<ApiClient> client = v.session->api_client();
  if (!client) return failure(ClientError(ClientError::Connect{}), kContext).raise();
  ContractTableRef table;
  if (!cb) {
    auto r = run_blocking_on(*v.runtime, fetch_contracts(*client, {}, a.contract_download,
                                                        a.contracts_timeout));
    if (!r) return failure(r.error(), kContext).raise();
    table = std::move(r.value());
  } else {
    // The driver's steps, with the callback on this thread between types:
    // a callback that raises ends the fetch with its exception.
    run_blocking_on(*v.runtime, sweep_contract_cache());
    ContractFrame merged;
    for (const ContractFetchStep &step : kContractFetchList) {
      auto r = run_blocking_on(*v.runtime, load_or_download_contracts(
                                               *client, std::string(step.security_type),
                                               std::string(step.exchange), a.contract_download,
                                               a.contracts_timeout));
      if (!r) return failure(r.error(), kContext).raise();
      merge_contracts_frame(merged, r.value());
      ref res(call_security_type_callback(cb.get(), step.security_type));
      if (!res) return nullptr;
    }
    give_back_load_memory();
    auto shared = std::make_shared<const ContractFrame>(std::move(merged));
    client->set_contracts(shared);
    table = std::move(shared);
  }
  return v.session->contracts_view->get(table);
}

// --- VelvonaAsync: waits for exclusive use of the session within the budget

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

asio::awaitable<void> sleep_for(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct AsyncFetch {
  std::shared_ptr<ClientLock> lock;
  bool contract_download = false;
  std::uint32_t timeout = 30000;
  ref contracts_cb;  // may be empty
};

ContractProgress progress_of(ref cb, asio::any_io_executor strand);

asio::awaitable<Converter> async_fetch(AsyncFetch in) {
  const auto start = steady_clock::now();
  const milliseconds budget(in.timeout);
  // Read phase: wait, without blocking writers, until no other call holds
  // the session or the budget is spent.
  for (;;) {
    SessionPtr s = co_await read_session(in.lock);
    if (!s) co_return fail(ClientText::NotAuthenticated);
    const bool alone = s.use_count() == 2;  // ours and the stored one
    s.reset();
    if (alone || steady_clock::now() - start > budget) break;
    co_await sleep_for(milliseconds(50));
  }
  // Write phase: no new call can take the session meanwhile.
  ClientLock::Permit p = co_await in.lock->write(asio::use_awaitable);
  if (!p.value()) co_return fail(ClientText::NotAuthenticated);
  for (;;) {
    const long others = p.value().use_count() - 1;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    if (others == 0) {
      if (elapsed.count() >= static_cast<long>(in.timeout)) {
        co_return fail(ClientText::FetchBudgetExhausted);
      }
      std::shared_ptr<ApiClient> client = p.value()->api_client();
      if (!client) co_return fail(failure(ClientError(ClientError::Connect{}), kContext));
      const auto left = static_cast<std::uint32_t>(in.timeout - elapsed.count());
      // The operation's strand: the progress calls are posted to it.
      asio::any_io_executor strand = co_await asio::this_coro::executor;
      ContractProgress progress;
      if (in.contracts_cb) progress = progress_of(std::move(in.contracts_cb), strand);
      auto r = co_await fetch_contracts(*client, std::move(progress), in.contract_download, left);
      // The progress calls posted before this point run first, in order,
      // while the write permit is still held.
      co_await asio::post(strand, asio::use_awaitable);
      std::shared_ptr<ContractsView> view = p.value()->contracts_view;
      p = ClientLock::Permit();
      if (!r) co_return fail(failure(r.error(), kContext));
      co_return [t = std::move(r.value()), view = std::move(view)]() mutable {
        return view->get(t);
      };
    }
    if (steady_clock::now() - start > budget) {
      co_return fail(failure(ClientText::FetchHeldByCalls, std::to_string(others),
                             std::to_string(in.timeout)));
    }
    co_await sleep_for(milliseconds(10));
  }
}

// The progress callback of the asyncio fetch: a callback that raises is
// logged and the fetch goes on. Beware: the fetch calls it inside its
// coroutine frame, which would swallow the forced unwind that ends a
// thread asking for the interpreter lock while the interpreter finalizes
// (and the process then aborts); so the Python call is posted, in order,
// to the operation's strand and runs from a handler of its own.
ContractProgress progress_of(ref cb, asio::any_io_executor strand) {
  auto held = std::make_shared<ref>(std::move(cb));
  return [held, strand = std::move(strand)](std::string_view text) {
    asio::post(strand, [held, type = std::string(text)] {
      gil_taken gil;
      ref res(call_security_type_callback(held->get(), type));
      if (!res) VN_LOG_WARN(kCallbackTarget, "contracts_cb error: {}", take_exception_text());
    });
  };
}

}  // namespace

PyObject *fetch_contracts_body(VelvonaAsyncValue &v, FetchContracts::Args &a) {
  AsyncFetch in{v.lock, a.contract_download, a.contracts_timeout, std::move(a.contracts_cb)};
  return make_awaitable(async_fetch(std::move(in)));
}

}  // namespace velvona::py
