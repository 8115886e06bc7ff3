#include "glue/gil.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace velvona::py {

namespace {

thread_local long t_depth = 0;

// References dropped without the lock. The mutex only guards the list: the
// decrements run after it is released, since a decrement may run a
// destructor that drops further references.
std::mutex g_deferred_mu;
std::vector<PyObject *> *g_deferred = nullptr;  // created on first use, never freed
// Set under the mutex with every deferred reference, cleared when the list
// is taken: every entry into the module drains, and most find nothing, so
// they look at this first instead of taking the mutex. A reference added
// while a drain looks is taken by the next one.
std::atomic<bool> g_deferred_any{false};

}  // namespace

long hold_depth() { return t_depth; }

bool holds_lock() {
#if PY_VERSION_HEX >= 0x030D0000
  // The thread's own attached state, null while it waits without the lock.
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;  // the same, before its public name
#else
  // Before 3.12 the thread-state key the check reads is deleted as the
  // finalization ends.
  return Py_IsInitialized() && PyGILState_Check();
#endif
}

void release_anywhere(PyObject *obj) {
  if (!obj) return;
  // Not the depth: a forced unwind leaves it as it was when the thread
  // gave up the lock inside the module entry.
  if (holds_lock()) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard<std::mutex> lock(g_deferred_mu);
  if (!g_deferred) g_deferred = new std::vector<PyObject *>();
  g_deferred->push_back(obj);
  g_deferred_any.store(true, std::memory_order_release);
}

void drain_deferred() {
  if (!g_deferred_any.load(std::memory_order_acquire)) return;
  std::vector<PyObject *> taken;
  {
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    g_deferred_any.store(false, std::memory_order_relaxed);
    if (!g_deferred || g_deferred->empty()) return;
    taken.swap(*g_deferred);
  }
  for (PyObject *obj : taken) Py_DECREF(obj);
}

gil_released::gil_released() : state_(nullptr), depth_(t_depth) {
  t_depth = 0;
  state_ = PyEval_SaveThread();
}

gil_released::~gil_released() noexcept(false) {
  PyEval_RestoreThread(state_);
  t_depth = depth_;
  drain_deferred();
}

gil_held::gil_held() : state_(PyGILState_Ensure()) {
  ++t_depth;
  drain_deferred();
}

gil_held::~gil_held() {
  --t_depth;
  if (holds_lock()) PyGILState_Release(state_);
}

namespace detail {

void enter_boundary() {
  ++t_depth;
  drain_deferred();
}

void leave_boundary() { --t_depth; }

}  // namespace detail

}  // namespace velvona::py
