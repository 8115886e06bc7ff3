#include "callbacks/handlerLoop.h"

#include <array>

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

// The pending error set from an exception object (its type, itself, its
// traceback), for py_exception_debug_text.
void restore_exception(PyObject *exc) {
  PyObject *tb = PyException_GetTraceback(exc);
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), Py_NewRef(exc), tb);
}

// Closes a coroutine that will never run, so that it is not reported as
// never awaited; a failure to close is of no interest.
void close_coroutine(PyObject *coro) {
  ref r(PyObject_CallMethod(coro, "close", nullptr));
  if (!r) PyErr_Clear();
}

// The done-callback of a callback's task: an exception it ended with is
// logged with its traceback; a cancelled task is not a failure.
PyObject *make_done_callback(const KindNames &k, const CallNames &n) {
  return make_closure("_callback_done", [&k, &n](PyObject *args, PyObject *) -> PyObject * {
    if (PyTuple_GET_SIZE(args) != 1) Py_RETURN_NONE;
    PyObject *task = PyTuple_GET_ITEM(args, 0);
    ref cancelled(PyObject_CallMethod(task, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get())) Py_RETURN_NONE;
    ref exc(PyObject_CallMethod(task, "exception", nullptr));
    if (!exc) return nullptr;
    if (exc.get() != Py_None) {
      restore_exception(exc.get());
      VN_LOG_ERROR(k.async_target, "{} async callback error: {}", n.label,
                   py_exception_debug_text());
    }
    Py_RETURN_NONE;
  });
}

}  // namespace

EventName name_session_event(std::uint32_t event) {
  return event < kEventNames.size() ? kEventNames[event] : kUnknownEvent;
}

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

PyObject *call_with_object(PyObject *cb, PyObject *obj) {
  if (!obj) return nullptr;
  PyObject *r = PyObject_CallOneArg(cb, obj);
  Py_DECREF(obj);
  return r;
}

PyObject *call_order_callback(PyObject *cb, OrderEventItem &&item) {
  ref pair(order_event_into_py(std::move(item.second)));
  if (!pair) return nullptr;
  return PyObject_Call(cb, pair.get(), nullptr);
}

PyObject *call_quote_callback(PyObject *cb, const LegacyQuote &q) {
  ref topic(PyUnicode_FromStringAndSize(q.topic.data(), static_cast<Py_ssize_t>(q.topic.size())));
  if (!topic) return nullptr;
  ref msg(json_value_to_py(q.data));
  if (!msg) return nullptr;
  PyObject *args[] = {topic.get(), msg.get()};
  return PyObject_Vectorcall(cb, args, 2, nullptr);
}

PyObject *call_event_callback(PyObject *cb, const bind::SessionEvent &e, EventName n) {
  ref resp(PyLong_FromUnsignedLong(static_cast<std::uint32_t>(e.response_code)));
  ref code(PyLong_FromUnsignedLong(n.code));
  ref info(PyUnicode_FromStringAndSize(e.info.data(), static_cast<Py_ssize_t>(e.info.size())));
  ref name(PyUnicode_FromString(n.name));
  if (!resp || !code || !info || !name) return nullptr;
  PyObject *args[] = {resp.get(), code.get(), info.get(), name.get()};
  return PyObject_Vectorcall(cb, args, 4, nullptr);
}

void ThreadState::destroy() {
  if (!ts_ || interpreter_finalizing()) return;
  PyEval_RestoreThread(ts_);
  PyThreadState_Clear(ts_);
  PyThreadState_DeleteCurrent();
  ts_ = nullptr;
}

PyObject *AsyncDelivery::runner(const CallNames &n) {
  for (auto &[names, fn] : runners_) {
    if (names == &n) return fn.get();
  }
  ref done(make_done_callback(k_, n));
  if (!done) return nullptr;
  // runner(loop, coroutines) on the loop's thread: one task per coroutine,
  // in order, each with the done-callback.
  auto held = std::make_shared<ref>(std::move(done));
  const KindNames &k = k_;
  std::shared_ptr<std::atomic<int>> in_flight = in_flight_;
  ref fn(make_closure("_callback_tasks", [held, &k, &n, in_flight](PyObject *args,
                                                                   PyObject *) -> PyObject * {
    in_flight->fetch_sub(1, std::memory_order_release);
    PyObject *loop = nullptr, *coros = nullptr;
    if (!PyArg_ParseTuple(args, "OO!", &loop, &PyList_Type, &coros)) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coros); ++i) {
      PyObject *coro = PyList_GET_ITEM(coros, i);
      ref task(PyObject_CallMethod(loop, "create_task", "O", coro));
      ref added;
      if (task) added = ref(PyObject_CallMethod(task.get(), "add_done_callback", "O", held->get()));
      if (!task || !added) {
        VN_LOG_ERROR(k.async_target, "Failed to schedule {} coroutine: {}", n.schedule,
                     py_exception_debug_text());
        if (!task) close_coroutine(coro);
      }
    }
    Py_RETURN_NONE;
  }));
  if (!fn) return nullptr;
  runners_.emplace_back(&n, std::move(fn));
  return runners_.back().second.get();
}

void AsyncDelivery::schedule(std::size_t from, std::size_t to) {
  const CallNames &n = *pending_[from].names;
  PyObject *loop = pending_[from].loop.get();
  ref coros(PyList_New(static_cast<Py_ssize_t>(to - from)));
  PyObject *run = coros ? runner(n) : nullptr;
  ref r;
  if (run) {
    for (std::size_t i = from; i < to; ++i) {
      PyList_SET_ITEM(coros.get(), static_cast<Py_ssize_t>(i - from), pending_[i].coro.release());
    }
    in_flight_->fetch_add(1, std::memory_order_acq_rel);
    r = ref(PyObject_CallMethod(loop, "call_soon_threadsafe", "OOO", run, loop, coros.get()));
    if (!r) in_flight_->fetch_sub(1, std::memory_order_acq_rel);
  }
  if (r) return;
  // A closed loop refuses them all: each coroutine is reported and closed.
  const std::string why = py_exception_debug_text();
  for (std::size_t i = from; i < to; ++i) {
    VN_LOG_ERROR(k_.async_target, "Failed to schedule {} coroutine: {}", n.schedule, why);
    PyObject *coro = coros && run ? PyList_GET_ITEM(coros.get(), static_cast<Py_ssize_t>(i - from))
                                  : pending_[i].coro.get();
    close_coroutine(coro);
  }
}

void AsyncDelivery::flush() {
  std::size_t from = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    // Anything else than a coroutine cannot become a task.
    PyObject *coro = pending_[i].coro.get();
    if (!PyCoro_CheckExact(coro)) {
      if (!iscoroutine_) {
        ref asyncio(PyImport_ImportModule("asyncio"));
        if (asyncio) iscoroutine_ = ref(PyObject_GetAttrString(asyncio.get(), "iscoroutine"));
        if (!iscoroutine_) PyErr_Clear();
      }
      ref is(iscoroutine_ ? PyObject_CallOneArg(iscoroutine_.get(), coro) : nullptr);
      if (!is || !PyObject_IsTrue(is.get())) {
        if (!is) PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "A coroutine object is required");
        VN_LOG_ERROR(k_.async_target, "Failed to schedule {} coroutine: {}",
                     pending_[i].names->schedule, py_exception_debug_text());
        pending_[i].coro = ref();
      }
    }
  }
  std::erase_if(pending_, [](const Pending &p) { return !p.coro; });
  for (std::size_t i = 1; i <= pending_.size(); ++i) {
    if (i == pending_.size() || pending_[i].loop.get() != pending_[from].loop.get() ||
        pending_[i].names != pending_[from].names) {
      schedule(from, i);
      from = i;
    }
  }
  pending_.clear();
}

void AsyncDelivery::reset() {
  pending_.clear();
  runners_.clear();
  iscoroutine_ = ref();
}

}  // namespace velvona::py::handlers
