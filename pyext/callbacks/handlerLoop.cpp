/*
 * Builds the Python arguments for queued items and hands asyncio batches to their event loops. An
 * offer on the handler thread gets a CallArgs from a builder here; the asyncio delivery collects
 * these in runs, and flush() sends each run to its loop as one task. BatchesOut keeps one entry
 * per batch from just before it is scheduled until its finished() call, and the handler thread
 * waits on that count before it receives more.
 */
#include "callbacks/handlerLoop.h"

#include <algorithm>
#include <array>

#include "callbacks/asyncBatch.h"
#include "glue/closure.h"
#include "types/values.h"

namespace velvona::py::handlers {

namespace {

// Session event codes of the messaging client, 0..16, as the code and name
// handed on; later codes are all "Unknown".
constexpr EventName kUnknownEvent{5, "Unknown"};
constexpr std::array<EventName, 17> kEventNames = {{
    {1, "Connection"},     // 0 session up
    {4, "Disconnected"},   // 1 session down
    {4, "ConnectFailed"},  // 2 connection attempt failed
    kUnknownEvent, kUnknownEvent, kUnknownEvent, kUnknownEvent, kUnknownEvent, kUnknownEvent,
    kUnknownEvent,          // 3..9
    {3, "UnsubscribeOk"},  // 10
    kUnknownEvent,          // 11 ready to send
    {4, "Reconnecting"},   // 12
    {4, "Reconnected"},    // 13
    kUnknownEvent, kUnknownEvent,  // 14, 15 endpoint provisioning
    {2, "SubscribeOk"},    // 16 subscribe or unsubscribe ok
}};

}  // namespace

EventName name_session_event(std::uint32_t event) {
  // Event 1 gives {4, "Disconnected"}; 17 is past the table and gives {5, "Unknown"}.
  return event < kEventNames.size() ? kEventNames[event] : kUnknownEvent;
}

// Recurses through arrays and objects. The caller owns the result; null means the exception is
// set, as for a string that is not valid UTF-8.
PyObject *json_value_to_py(const nlohmann::json &v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      Py_RETURN_NONE;
    case nlohmann::json::value_t::boolean:
      return PyBool_FromLong(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return PyFloat_FromDouble(v.get<double>());
    case nlohmann::json::value_t::string: {
      const auto &s = v.get_ref<const std::string &>();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case nlohmann::json::value_t::array: {
      PyObject *list = PyList_New(0);
      if (!list) return nullptr;
      for (const auto &e : v) {
        ref item(json_value_to_py(e));
        // The list takes its own reference. A failed element is skipped and its error cleared, so
        // later ones move up: three elements with a bad second give a list of two.
        if (!item || PyList_Append(list, item.get()) < 0) PyErr_Clear();
      }
      return list;
    }
    case nlohmann::json::value_t::object: {
      PyObject *dict = PyDict_New();
      if (!dict) return nullptr;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string &key = it.key();
        ref k(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        ref item(json_value_to_py(it.value()));
        if (!k || !item || PyDict_SetItem(dict, k.get(), item.get()) < 0) PyErr_Clear();
      }
      return dict;
    }
    default:
      Py_RETURN_NONE;  // binary and discarded values do not come from a message map
  }
}

CallArgs order_args(OrderEventItem &&item) {
  // With `spread` set the result is used as the positional arguments, so it has to be a tuple;
  // null passes through for the offer to log.
  return {order_event_into_py(std::move(item.second)), true};
}

CallArgs quote_args(const LegacyQuote &q) {
  ref topic(PyUnicode_FromStringAndSize(q.topic.data(), static_cast<Py_ssize_t>(q.topic.size())));
  if (!topic) return {nullptr};
  ref msg(json_value_to_py(q.data));
  if (!msg) return {nullptr};
  return {PyTuple_Pack(2, topic.get(), msg.get()), true};
}

CallArgs event_args(const bind::SessionEvent &e, EventName n) {
  ref resp(PyLong_FromUnsignedLong(static_cast<std::uint32_t>(e.response_code)));
  ref code(PyLong_FromUnsignedLong(n.code));
  ref info(PyUnicode_FromStringAndSize(e.info.data(), static_cast<Py_ssize_t>(e.info.size())));
  ref name(PyUnicode_FromString(n.name));
  if (!resp || !code || !info || !name) return {nullptr};
  return {PyTuple_Pack(4, resp.get(), code.get(), info.get(), name.get()), true};
}

CallArgs no_args() { return {PyTuple_New(0), true}; }

// Clearing the state needs the interpreter lock, so it is taken first; deleting the current state
// also gives the lock back. The null ts_ makes a second call do nothing.
void ThreadState::destroy() {
  if (!ts_ || interpreter_finalizing()) return;
  PyEval_RestoreThread(ts_);
  PyThreadState_Clear(ts_);
  PyThreadState_DeleteCurrent();
  ts_ = nullptr;
}

void BatchesOut::add(PyObject *loop) {
  std::lock_guard lk(mu_);
  loops_.push_back(ref::borrow(loop));
}

void BatchesOut::finished(PyObject *loop) {
  // Declared outside the block so that the reference is released after the mutex: its release may
  // run Python code.
  ref gone;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(loops_.begin(), loops_.end(),
                           [loop](const ref &l) { return l.get() == loop; });
    if (it == loops_.end()) return;  // forgotten already
    gone = std::move(*it);
    loops_.erase(it);
  }
  cv_.notify_all();
}

void BatchesOut::forget_closed() {
  // Copies, because is_closed() runs Python code and the mutex must not be held meanwhile. They
  // also keep the loops alive, so the erase below does not drop a last reference under the mutex.
  std::vector<ref> loops;
  {
    std::lock_guard lk(mu_);
    for (const ref &l : loops_) loops.push_back(ref::borrow(l.get()));
  }
  for (const ref &l : loops) {
    ref closed(PyObject_CallMethod(l.get(), "is_closed", nullptr));
    if (!closed) {
      PyErr_Clear();
      continue;
    }
    if (PyObject_IsTrue(closed.get()) == 1) {
      // Each of its batches: none of them will run to its finished().
      while (true) {
        std::lock_guard lk(mu_);
        auto it = std::find_if(loops_.begin(), loops_.end(),
                               [&](const ref &x) { return x.get() == l.get(); });
        if (it == loops_.end()) break;
        loops_.erase(it);
      }
    }
  }
  cv_.notify_all();
}

bool BatchesOut::wait_for_room() {
  std::unique_lock lk(mu_);
  // With two batches out this waits up to 100 ms, then returns false; with one it returns at once.
  return cv_.wait_for(lk, kRound, [&] { return loops_.size() < kAsyncWindow; });
}

void AsyncDelivery::wait_for_room(ThreadState &ts, const std::atomic<bool> &stop) {
  while (!stop.load(std::memory_order_relaxed) && !out_->wait_for_room()) {
    // A whole round without room: perhaps a loop was closed with batches
    // of ours still on it.
    ts.acquire();
    out_->forget_closed();
    ts.release();
  }
}

void AsyncDelivery::schedule(Run &run) {
  const CallNames &n = *run.names;
  PyObject *loop = run.loop.get();
  if (!chain_) chain_ = ref(PyDict_New());
  if (!finished_) {
    // The closure shares the count instead of pointing at this delivery, since a loop may call it
    // after the thread has ended.
    std::shared_ptr<BatchesOut> out = out_;
    finished_ = ref(make_closure("_callback_batch_finished", [out](PyObject *args, PyObject *) {
      if (PyTuple_GET_SIZE(args) == 1) out->finished(PyTuple_GET_ITEM(args, 0));
      Py_RETURN_NONE;
    }));
  }
  const std::size_t count = run.args.size();
  std::vector<PyObject *> taken;
  taken.reserve(count);
  // The arguments now belong to `taken`, so drop_runs() finds none left to release.
  taken.swap(run.args);  // the run keeps a vector of the same capacity
  const BatchFunctions f = batch_functions();
  if (!f.start_batch) {
    for (PyObject *a : taken) Py_DECREF(a);
    taken.clear();
  }
  ref steps(f.start_batch ? batch_steps(run.callback.get(), run.spread, k_.async_target, n,
                                        std::move(taken))
                          : nullptr);
  ref r;
  if (steps && finished_ && chain_) {
    // Added before the call: the loop may run the batch and call finished() before
    // call_soon_threadsafe returns, and an entry added after that would stay and take up room.
    out_->add(loop);
    r = ref(PyObject_CallMethod(loop, "call_soon_threadsafe", "OOOOO", f.start_batch, steps.get(),
                                finished_.get(), loop, chain_.get()));
    if (!r) out_->finished(loop);
  }
  if (r) return;
  // A closed loop refuses them all: each item is reported, and none is
  // called.
  const std::string why = py_exception_debug_text();
  for (std::size_t i = 0; i < count; ++i) {
    VN_LOG_ERROR(k_.async_target, "Failed to schedule {} coroutine: {}", n.schedule, why);
  }
}

// Runs go out in the order they were begun. Items for callbacks A, A, B, A make three runs of 2, 1
// and 1, as only the last run is extended.
void AsyncDelivery::flush() {
  for (std::size_t i = 0; i < used_; ++i) schedule(runs_[i]);
  drop_runs();
}

// The Run entries stay in runs_ to be reused with their capacity; used_ alone tells how many are
// live.
void AsyncDelivery::drop_runs() {
  for (std::size_t i = 0; i < used_; ++i) {
    Run &run = runs_[i];
    for (PyObject *a : run.args) Py_DECREF(a);
    run.args.clear();
    run.callback = ref();
    run.loop = ref();
  }
  used_ = 0;
}

// The handler thread deletes the delivery without the interpreter lock, so finished_ and chain_
// have to be released here, while it is held.
void AsyncDelivery::reset() {
  drop_runs();
  runs_.clear();
  finished_ = ref();
  chain_ = ref();
  // The tasks of loops closed meanwhile will never end: let go of them.
  const BatchFunctions f = batch_functions();
  ref forgot(f.forget_closed ? PyObject_CallNoArgs(f.forget_closed) : nullptr);
  if (!forgot) PyErr_Clear();
}

}  // namespace velvona::py::handlers
