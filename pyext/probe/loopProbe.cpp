// _LoopProbe: private hooks for the tests of awaited calls on a loop's own
// thread: the deadlines its queue keeps, and the shared runtime's workers
// held busy, so that a test shows a wait needs none of them. Not in __all__.
#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "client/awaitable.h"
#include "client/loopQueue.h"
#include "glue/gil.h"
#include "probe/probes.h"

namespace velvona::py {

namespace {

constexpr char kPendingDoc[] =
    "deadlines_pending()\n--\n\n"
    "The deadlines the running loop's queue still keeps.";

PyObject *LoopProbe_deadlines_pending(PyObject *, PyObject *) {
  std::shared_ptr<LoopQueue> q = running_loop_queue();
  if (!q) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the running loop has no queue");
    return nullptr;
  }
  return PyLong_FromSize_t(q->deadlines_pending());
}

// Every worker of the shared runtime, inside a handler that waits for the
// release.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t inside = 0;  // under mu
  bool released = false;   // under mu
  void release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
};

constexpr char kHoldCapsule[] = "velvona._core.WorkerHold";

// Dropping the release function lets the workers go too, so that a failed
// test leaves none held.
void drop_hold_capsule(PyObject *capsule) {
  auto *h = static_cast<std::shared_ptr<Hold> *>(PyCapsule_GetPointer(capsule, kHoldCapsule));
  (*h)->release();
  delete h;
}

PyObject *release_hold(PyObject *capsule, PyObject *) {
  auto *h = static_cast<std::shared_ptr<Hold> *>(PyCapsule_GetPointer(capsule, kHoldCapsule));
  if (!h) return nullptr;
  (*h)->release();
  Py_RETURN_NONE;
}

PyMethodDef release_def = {"release", method<release_hold>(), METH_NOARGS, nullptr};

constexpr char kHoldDoc[] =
    "hold_workers()\n--\n\n"
    "Holds every worker of the shared runtime in a handler until the returned function is\n"
    "called (or dropped); returns once all are held.";

PyObject *LoopProbe_hold_workers(PyObject *, PyObject *) {
  Runtime &rt = shared_runtime();
  auto hold = std::make_shared<Hold>();
  for (std::size_t k = 0; k < Runtime::kDefaultWorkers; ++k) {
    asio::post(rt.executor(), [hold] {
      std::unique_lock lk(hold->mu);
      ++hold->inside;
      hold->cv.notify_all();
      hold->cv.wait(lk, [&] { return hold->released; });
    });
  }
  bool all = false;
  {
    gil_released nogil;
    std::unique_lock lk(hold->mu);
    all = hold->cv.wait_for(lk, std::chrono::seconds(10),
                            [&] { return hold->inside == Runtime::kDefaultWorkers; });
  }
  auto *held = new std::shared_ptr<Hold>(hold);
  PyObject *capsule = PyCapsule_New(held, kHoldCapsule, drop_hold_capsule);
  if (!capsule) {
    hold->release();
    delete held;
    return nullptr;
  }
  if (!all) {
    Py_DECREF(capsule);
    PyErr_SetString(PyExc_RuntimeError, "the runtime's workers were not all held within 10 s");
    return nullptr;
  }
  PyObject *fn = PyCFunction_New(&release_def, capsule);
  Py_DECREF(capsule);
  return fn;
}

PyMethodDef LoopProbe_methods[] = {
    {"deadlines_pending", method<LoopProbe_deadlines_pending>(), METH_NOARGS | METH_STATIC,
     kPendingDoc},
    {"hold_workers", method<LoopProbe_hold_workers>(), METH_NOARGS | METH_STATIC, kHoldDoc},
    {nullptr, nullptr, 0, nullptr},
};

struct LoopProbeValue {};
using LoopProbeObject = frozen_object<LoopProbeValue>;

}  // namespace

class_spec LoopProbe_spec = {
    .name = "_LoopProbe",
    .doc = "",
    .basicsize = sizeof(LoopProbeObject),
    .dealloc = dealloc<LoopProbeObject>,
    .own = {.methods = LoopProbe_methods},
};

}  // namespace velvona::py
