#include "glue/gil.h"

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

}  // namespace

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
}

void drain_deferred() {
  std::vector<PyObject *> taken;
  {
    std::lock_guard<std::mutex> lock(g_deferred_mu);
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
