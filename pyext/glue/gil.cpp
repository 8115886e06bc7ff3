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

std::atomic<unsigned long> g_main_ident{0};

// A thread other than the main one that would take the lock once the
// interpreter finalizes is ended here, with the same forced unwind the
// host gives such a thread when it asks for the lock. The host can tell
// only while the finalization runs: from 3.13 on, once it is over, the
// thread's state is freed and the host's own check reads freed memory, so
// that the thread may go on and run on it. (A thread that passed this
// check just before the finalization began is left to the host's check.)
void end_thread_if_finalized() {
  if ((interpreter_finalizing() || !Py_IsInitialized()) &&
      PyThread_get_thread_ident() != main_thread_ident()) {
    PyThread_exit_thread();
  }
}

}  // namespace

void remember_main_thread() {
  unsigned long ident = 0;
  ref threading(PyImport_ImportModule("threading"));
  ref main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  ref id(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  if (id) ident = PyLong_AsUnsignedLong(id.get());
  if (PyErr_Occurred()) PyErr_Clear();
  g_main_ident.store(ident, std::memory_order_relaxed);
}

unsigned long main_thread_ident() { return g_main_ident.load(std::memory_order_relaxed); }

long hold_depth() { return t_depth; }

void release_anywhere(PyObject *obj) {
  if (!obj) return;
  if (t_depth > 0 || PyGILState_Check()) {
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
  end_thread_if_finalized();
  PyEval_RestoreThread(state_);
  t_depth = depth_;
  drain_deferred();
}

gil_held::gil_held() : state_((end_thread_if_finalized(), PyGILState_Ensure())) {
  ++t_depth;
  drain_deferred();
}

gil_held::~gil_held() {
  --t_depth;
  PyGILState_Release(state_);
}

namespace detail {

void enter_boundary() {
  ++t_depth;
  drain_deferred();
}

void leave_boundary() { --t_depth; }

}  // namespace detail

}  // namespace velvona::py
