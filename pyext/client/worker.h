#pragma once
// Callback mode of the blocking client (`timeout=0`): the call starts one
// worker thread and returns at once. The worker runs the library operation
// on the client's runtime, racing the client's ShutdownSignal; when the
// reply wins it takes the interpreter lock, hands the result to `cb` and
// logs any failure at ERROR as "<label> request failed: <debug>" or
// "<label> callback error: <debug>"; a record of a list result, or a
// single result, that cannot be made is logged with its call's own element
// text (append_each). It never raises.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/awaitable.h"
#include "client/clientState.h"
#include "client/session.h"
#include "client/shutdownSignal.h"
#include "client/gilTaken.h"
#include "glue/gil.h"
#include "velvona/log.h"
#include "velvona/core/runtime.h"

namespace velvona::py {

// The debug text of the pending Python exception, which it clears:
// PyErr { type: <class 'ValueError'>, value: ValueError('x'), traceback: None }
// Lock held.
std::string py_exception_debug_text();

// Calls `cb(value)`; the result (new reference) or null with the
// exception set. Lock held.
PyObject *call_result_callback(PyObject *cb, PyObject *value);

// Raises the internal error of a thread that could not be started.
PyObject *raise_spawn_failure(const std::exception &e);

// The tests' fault (probe/, installed by the tests' build only): true, with
// a RuntimeError set, when the conversion a worker is about to make is one
// a test asked to fail. A pointer rather than a build switch, so that only
// the module's registration differs between the tests' build and the
// wheel. Lock held.
extern bool (*g_worker_conversion_fault)();
inline bool worker_conversion_fault() {
  return g_worker_conversion_fault != nullptr && g_worker_conversion_fault();
}
// The same for the start of a worker's thread: true when the next one is
// to fail as if the system had no thread to give. Lock held.
extern bool (*g_worker_spawn_fault)();
inline bool worker_spawn_fault() { return g_worker_spawn_fault != nullptr && g_worker_spawn_fault(); }

// Appends one object per record to `list`, in order, as a worker fills a
// list result: a record that cannot be made or appended is logged at ERROR
// as "<element>: <the exception's debug text>" and left out; the records
// after it still go in. Lock held.
template <class T, class F>
void append_each(PyObject *list, std::vector<T> &records, F &&into, const char *target,
                 const char *element) {
  for (T &r : records) {
    ref obj(worker_conversion_fault() ? nullptr : into(r));
    if (obj && PyList_Append(list, obj.get()) == 0) continue;
    VN_LOG_ERROR(target, "{}: {}", element, py_exception_debug_text());
  }
}

// What every worker is started with.
struct WorkerStart {
  std::shared_ptr<Runtime> runtime;  // the client's; outlives the session
  SessionPtr session;
  ShutdownSignal::Receiver shutdown;
  ref cb;                  // may be empty
  const char *label;       // "Usage"
  const char *target;      // "_core::api::auth::usage"
};

namespace detail {

template <class T> struct WorkerState {
  WorkerStart start;
  std::function<asio::awaitable<ApiResult<T>>()> make_op;
  // The object handed to cb (new reference); null with the exception set
  // when it could not be made, null without one when there is nothing to
  // hand on (the reply dropped, or its failure logged already). Lock held.
  std::function<PyObject *(T &)> deliver;
  // Runs after a failed request has been logged (may be empty); lock held.
  std::function<void()> failed;
  // Filled by start_op.
  std::shared_ptr<WaitCell> cell;
  std::shared_ptr<std::optional<ApiResult<T>>> result;
  std::shared_ptr<std::string> abnormal;
  std::shared_ptr<OpCancel> cancel;
};

// Chooses the branch polled first when both are ready.
bool coin_flip();

// How long a worker ended by the shutdown signal waits for its cancelled
// operation to end.
inline constexpr std::chrono::seconds kCancelledOpWait{2};

// Hands the operation to the runtime, on the calling thread, so that it is
// queued before any later call of the client; `order` learns when it has
// run up to its first wait (its request sent).
template <class T> void start_op(WorkerState<T> &st, std::shared_ptr<ClientShared> shared) {
  st.cell = std::make_shared<WaitCell>();
  st.result = std::make_shared<std::optional<ApiResult<T>>>();
  st.abnormal = std::make_shared<std::string>();
  st.start.shutdown.attach(st.cell);
  st.cancel = std::make_shared<OpCancel>(OpCancel::serialised(st.start.runtime->executor()));
  auto cell = st.cell;
  auto result = st.result;
  auto abnormal = st.abnormal;
  auto cancel = st.cancel;
  shared->send_order.queued();
  asio::co_spawn(cancel->exec, st.make_op(),
                 asio::bind_cancellation_slot(
                     cancel->signal.slot(),
                     // The signal must outlive the operation: its frame
                     // clears its slot in the signal when it resumes.
                     [cell, result, abnormal, cancel](std::exception_ptr e, ApiResult<T> r) {
                       cancel->finish();  // on the strand, like every emit
                       {
                         std::lock_guard lk(cell->mu);
                         if (e) {
                           try {
                             std::rethrow_exception(e);
                           } catch (const std::exception &x) {
                             *abnormal = x.what();
                           } catch (...) {
                             *abnormal = "unknown failure";
                           }
                         } else {
                           result->emplace(std::move(r));
                         }
                         cell->op_done = true;
                       }
                       cell->cv.notify_all();
                     }));
  // Runs on the strand once the operation's first step (up to its first
  // wait) is done.
  asio::post(cancel->exec, [shared = std::move(shared)] { shared->send_order.started(); });
}

template <class T> void run_worker(WorkerState<T> &st) {
  auto &cell = st.cell;
  auto &result = st.result;
  auto &abnormal = st.abnormal;
  auto &cancel = st.cancel;
  bool shut = false;
  {
    std::unique_lock lk(cell->mu);
    cell->cv.wait(lk, [&] { return cell->op_done || cell->shutdown; });
    shut = cell->shutdown && (!cell->op_done || coin_flip());
  }
  // The session is the operation's, not the delivery's: let go of it now,
  // before waiting for the interpreter lock, so that a logout made once the
  // reply is in does not find this worker still holding the client. (An
  // operation still running keeps its own copy until it ends.)
  st.make_op = nullptr;
  st.start.session.reset();
  if (shut) {
    // The operation keeps its own reference to the session until it ends:
    // wait (briefly; its reply wait ends at the cancellation) for it to
    // let go, so that the logout that woke this worker finds the session
    // free once the worker is joined.
    OpCancel::cancel(cancel);
    std::unique_lock lk(cell->mu);
    cell->cv.wait_for(lk, kCancelledOpWait, [&] { return cell->op_done; });
    return;
  }
  gil_taken gil;
  const char *label = st.start.label;
  const char *target = st.start.target;
  if (!result->has_value()) {
    VN_LOG_ERROR(target, "{} request failed: {}", label, *abnormal);
    if (st.failed) st.failed();
  } else if (!result->value()) {
    VN_LOG_ERROR(target, "{} request failed: {}", label, result->value().error().debug());
    if (st.failed) st.failed();
  } else {
    PyObject *obj = st.deliver(result->value().value());
    if (!obj) {
      if (PyErr_Occurred()) {
        VN_LOG_ERROR(target, "{} callback error: {}", label, py_exception_debug_text());
      }
    } else {
      if (st.start.cb) {
        PyObject *r = call_result_callback(st.start.cb.get(), obj);
        if (!r) {
          VN_LOG_ERROR(target, "{} callback error: {}", label, py_exception_debug_text());
        }
        Py_XDECREF(r);
      }
      Py_DECREF(obj);
    }
  }
  // Released with the lock held: dropping cb may drop the last reference
  // to the client itself, whose teardown then runs right here.
  result->reset();
  st.start.cb = ref();
}

}  // namespace detail

// Starts the worker and records its thread in `threads`. False with the
// internal error set when no thread can be started; the operation has then
// not been handed to the runtime, so nothing was sent. Lock held.
template <class T>
bool start_callback_worker(const std::shared_ptr<ClientShared> &shared, WorkerStart start,
                           std::function<asio::awaitable<ApiResult<T>>()> make_op,
                           std::function<PyObject *(T &)> deliver,
                           std::function<void()> failed = {}) {
  ThreadHandleList &threads = shared->threads;
  auto st = std::make_unique<detail::WorkerState<T>>(detail::WorkerState<T>{
      std::move(start), std::move(make_op), std::move(deliver), std::move(failed)});
  // The thread waits at the gate until its operation is queued, which this
  // thread does once the thread exists: queued here, it goes before any
  // later call of the client.
  detail::WorkerState<T> *state = st.get();
  auto gate = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t;
  try {
    if (worker_spawn_fault()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    t = std::thread([st = std::move(st), finished, gate]() mutable {
      gate->wait();
      try {
        detail::run_worker(*st);
      } catch (const std::exception &e) {
        VN_LOG_ERROR(st->start.target, "{} request failed: {}", st->start.label, e.what());
      }
      st.reset();
      finished->store(true);
    });
  } catch (const std::system_error &e) {
    raise_spawn_failure(e);
    return false;
  }
  detail::start_op(*state, shared);
  gate->count_down();
  threads.prune_and_push(ThreadHandle{std::move(t), std::move(finished), /*worker=*/true});
  return true;
}

}  // namespace velvona::py
