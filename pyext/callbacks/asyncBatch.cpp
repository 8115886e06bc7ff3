#include "callbacks/asyncBatch.h"

#include <chrono>
#include <utility>

#include "callbacks/asyncResume.h"
#include "client/worker.h"
#include "glue/gil.h"
#include "glue/pyclass.h"
#include "velvona/log.h"
#include "velvona/stream/lazyRecord.h"

namespace velvona::py::handlers {

namespace {

// How long a batch holds its loop before it lets the loop run what else is
// ready, and how many items ahead the next one's lines are asked for.
constexpr std::chrono::microseconds kHold{2000};
constexpr std::size_t kItemsAhead = 4;

// The iterator run_batch takes its steps from. Each step begins items, in
// order, until one gives the task something to do: the iterator itself
// once the batch has held the loop for kHold since its first item or its
// last pause (the task pauses on it), or a coroutine that suspended (the
// task goes on with it), and the end. An item's reference goes once its
// callback has been called (an item dies while its lines are still near,
// not with the whole batch at its end), and the items still to come are
// asked for a few ahead: an item was made on the handler thread's core.
//
// Contexts: `base` is the context the batch's first task began in, and
// each callback runs in a copy of it. A copy that a callback left as it
// found it (its coroutine ended without setting a variable) serves the
// next callback too, so that a batch of such callbacks makes one copy.
struct BatchSteps {
  BatchSteps(PyObject *cb, bool spread, const char *target, const CallNames &names,
             std::vector<PyObject *> &&v)
      : items(std::move(v)), callback(ref::borrow(cb)), spread(spread), target(target),
        names(&names) {}
  BatchSteps(BatchSteps &&o) noexcept
      : items(std::move(o.items)), next(std::exchange(o.next, 0)), callback(std::move(o.callback)),
        spread(o.spread), target(o.target), names(o.names), base(std::move(o.base)),
        context(std::move(o.context)), due(o.due), paused(o.paused) {
    o.items.clear();
  }
  BatchSteps(const BatchSteps &) = delete;
  ~BatchSteps() {
    for (std::size_t i = next; i < items.size(); ++i) Py_DECREF(items[i]);
  }
  std::vector<PyObject *> items;  // owned from `next` on
  std::size_t next = 0;
  ref callback;
  bool spread = false;
  const char *target;
  const CallNames *names;
  ref base;
  ref context;  // for the next callback; none until it is needed
  std::chrono::steady_clock::time_point due{};
  bool paused = true;  // `due` is set at the next step
};
using BatchStepsObject = cell_object<BatchSteps>;

BatchSteps &steps_of(PyObject *self) { return reinterpret_cast<BatchStepsObject *>(self)->value; }

// asyncio.CancelledError (borrowed, kept for the process), or null with
// the error set.
PyObject *cancelled_error() {
  static PyObject *type = nullptr;
  if (type) return type;
  ref asyncio(PyImport_ImportModule("asyncio"));
  PyObject *t = asyncio ? PyObject_GetAttrString(asyncio.get(), "CancelledError") : nullptr;
  if (t && !type) {
    type = t;
  } else {
    Py_XDECREF(t);
  }
  return type;
}

// Whether the task running now is being cancelled: 1, 0, or -1 with the
// error set.
int task_cancelling() {
  ref asyncio(PyImport_ImportModule("asyncio"));
  ref task(asyncio ? PyObject_CallMethod(asyncio.get(), "current_task", nullptr) : nullptr);
  if (!task) return -1;
  if (task.get() == Py_None) return 0;
  ref n(PyObject_CallMethod(task.get(), "cancelling", nullptr));
  if (!n) return -1;
  return PyObject_IsTrue(n.get());
}

// With the call's or the first step's exception pending: a failure of the
// callback's own is told and cleared (true); a CancelledError of its own
// accord is no failure. False leaves an exception pending for the batch
// to end with: the task being cancelled, or one that no callback failure
// is (KeyboardInterrupt, SystemExit).
bool told(const BatchSteps &b) {
  // Looked at apart from the interpreter's error: what it takes to tell
  // runs Python code.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  auto keep = [&] {
    PyErr_Restore(type, value, tb);
    return false;
  };
  PyObject *cancelled = cancelled_error();
  if (!cancelled) {
    PyErr_Clear();
    return keep();
  }
  if (PyErr_GivenExceptionMatches(type, cancelled)) {
    const int cancelling = task_cancelling();
    if (cancelling < 0) PyErr_Clear();
    if (cancelling != 0) return keep();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return true;
  }
  if (!PyErr_GivenExceptionMatches(type, PyExc_Exception)) return keep();
  PyErr_Restore(type, value, tb);
  VN_LOG_ERROR(b.target, "{} async callback error: {}", b.names->label, py_exception_debug_text());
  return true;
}

void tell_refused(const BatchSteps &b) {
  PyErr_SetString(PyExc_TypeError, "A coroutine object is required");
  VN_LOG_ERROR(b.target, "Failed to schedule {} coroutine: {}", b.names->schedule,
               py_exception_debug_text());
}

// The iterator whose steps are those of `coro` (a new reference), as
// `await coro` would take them: a native coroutine is its own, as is a
// generator made for awaiting; any other value that asyncio takes for a
// coroutine gives its __await__(). Null with the error set, or with
// `refused` set (and no error) for a value that is no coroutine at all.
PyObject *awaitable_steps(PyObject *coro, bool &refused) {
  if (PyCoro_CheckExact(coro)) return Py_NewRef(coro);
  ref asyncio(PyImport_ImportModule("asyncio"));
  ref is(asyncio ? PyObject_CallMethod(asyncio.get(), "iscoroutine", "O", coro) : nullptr);
  if (!is) return nullptr;
  const int yes = PyObject_IsTrue(is.get());
  if (yes < 0) return nullptr;
  if (!yes) {
    refused = true;
    return nullptr;
  }
  if (PyGen_Check(coro)) {
    ref code(PyObject_GetAttrString(coro, "gi_code"));
    if (!code) return nullptr;
    if (PyCode_Check(code.get()) &&
        (reinterpret_cast<PyCodeObject *>(code.get())->co_flags & CO_ITERABLE_COROUTINE))
      return Py_NewRef(coro);
    PyErr_SetString(PyExc_TypeError, "object generator can't be used in 'await' expression");
    return nullptr;
  }
  PyObject *it = PyObject_CallMethod(coro, "__await__", nullptr);
  if (it && !PyIter_Check(it)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(it)->tp_name);
    Py_CLEAR(it);
  }
  return it;
}

// Calls the callback for `item` (its reference taken over) and runs its
// coroutine's first step, inside the context for the next callback.
// `resumed` is the coroutine when it suspended. False with the error set
// when the batch must end.
bool begin(BatchSteps &b, PyObject *item, PyObject *&resumed) {
  if (!b.context) b.context = ref(PyContext_Copy(b.base.get()));
  PyObject *ctx = b.context.get();
  if (!ctx || PyContext_Enter(ctx) < 0) {
    Py_DECREF(item);
    return false;
  }
  PyObject *coro = b.spread ? PyObject_Call(b.callback.get(), item, nullptr)
                            : PyObject_CallOneArg(b.callback.get(), item);
  Py_DECREF(item);
  bool refused = false;
  PyObject *steps = nullptr;
  PyObject *out = nullptr;
  PySendResult sent = PYGEN_ERROR;
  if (coro) {
    steps = awaitable_steps(coro, refused);
    Py_DECREF(coro);
    if (steps) sent = PyIter_Send(steps, Py_None, &out);
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  const bool left = PyContext_Exit(ctx) == 0;
  if (!left) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (sent != PYGEN_ERROR) Py_DECREF(out);
    Py_XDECREF(steps);
    return false;
  }
  PyErr_Restore(type, value, tb);
  if (sent == PYGEN_NEXT) {
    resumed = resumed_coroutine(steps, out, b.context.release());
    return resumed != nullptr;
  }
  Py_XDECREF(steps);
  if (sent == PYGEN_RETURN) {
    Py_DECREF(out);
  } else if (refused) {
    tell_refused(b);
  } else if (!told(b)) {
    return false;
  }
  // A callback that set a variable leaves its copy to itself.
  const int same = PyObject_RichCompareBool(ctx, b.base.get(), Py_EQ);
  if (same != 1) {
    if (same < 0) PyErr_Clear();
    b.context = ref();
  }
  return true;
}

PyObject *BatchSteps_iter(PyObject *self) { return Py_NewRef(self); }

PyObject *BatchSteps_next(PyObject *self) {
  BatchSteps &b = steps_of(self);
  if (!b.base) {
    b.base = ref(PyContext_CopyCurrent());
    if (!b.base) return nullptr;
  }
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (b.paused) {
      b.due = now + kHold;
      b.paused = false;
    } else if (now >= b.due) {
      b.paused = true;
      return Py_NewRef(self);
    }
    if (b.next == b.items.size()) return nullptr;
    if (b.next + kItemsAhead < b.items.size()) {
      const auto *at = reinterpret_cast<const char *>(b.items[b.next + kItemsAhead]);
      stream::prefetch_for_write(at);
      stream::prefetch_for_write(at + stream::kCacheLine);
    }
    PyObject *resumed = nullptr;
    if (!begin(b, b.items[b.next++], resumed)) return nullptr;
    if (resumed) {
      // The next item begins in another task: its hold starts there.
      b.paused = true;
      return resumed;
    }
  }
}

// failed(exception): a coroutine that raised after its first step.
PyObject *BatchSteps_failed(PyObject *self, PyObject *exc) {
  const BatchSteps &b = steps_of(self);
  PyObject *tb = PyException_GetTraceback(exc);
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), Py_NewRef(exc), tb);
  VN_LOG_ERROR(b.target, "{} async callback error: {}", b.names->label, py_exception_debug_text());
  Py_RETURN_NONE;
}

PyMethodDef BatchSteps_methods[] = {
    {"failed", method<BatchSteps_failed>(), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot BatchSteps_slots[] = {
    {Py_tp_iter, reinterpret_cast<void *>(entry<BatchSteps_iter>)},
    {Py_tp_iternext, reinterpret_cast<void *>(entry<BatchSteps_next>)},
    {0, nullptr},
};

// Not published: only run_batch sees one.
class_spec BatchSteps_spec = {
    .name = "_BatchSteps",
    .doc = "",
    .basicsize = sizeof(BatchStepsObject),
    .dealloc = dealloc<BatchStepsObject>,
    .own = {.methods = BatchSteps_methods, .slots = BatchSteps_slots},
};

// Compiled from source: a coroutine function is the one thing an asyncio
// task can run that the C API cannot make directly.
// A batch's first task waits for the thread's batch before it on the same
// loop (chain maps a loop to the end of the thread's last batch begun
// there), so that a batch that pauses is not overtaken. A task that a
// coroutine's first step suspended in goes on with that coroutine, and
// hands the rest of the batch (`done` with it) to a new task first. The
// tasks are made as plain tasks, not by the loop's task factory: one that
// starts its tasks eagerly would run the rest of the batch inside the
// step that hands it on, one level deeper for each coroutine that
// suspends.
// An error a coroutine raises later is reported without this function's
// frame, as the coroutine's own.
constexpr char kSource[] = R"(
import asyncio

_running = set()

def _keep(task):
    _running.add(task)
    task.add_done_callback(_running.discard)

def start_batch(steps, finished, loop, chain):
    _keep(asyncio.Task(run_batch(steps, finished, loop, chain, None), loop=loop))

def forget_closed():
    for task in [t for t in _running if t.get_loop().is_closed()]:
        task._log_destroy_pending = False
        _running.discard(task)

async def run_batch(steps, finished, loop, chain, done,
                    _pause=asyncio.sleep, _wait=asyncio.wait, _cancelled=asyncio.CancelledError,
                    _current=asyncio.current_task, _task=asyncio.Task):
    before = None
    if done is None:
        before = chain.get(loop)
        done = chain[loop] = loop.create_future()
    suspended = None
    try:
        if before is not None and not before.done():
            await _wait((before,))
        for step in steps:
            if step is steps:
                await _pause(0)
                continue
            _keep(_task(run_batch(steps, finished, loop, chain, done), loop=loop))
            suspended = step
            break
    finally:
        if suspended is None:
            if chain.get(loop) is done:
                del chain[loop]
            # A batch closed with its loop has nobody to tell.
            if not loop.is_closed():
                done.set_result(None)
            finished(loop)
    if suspended is None:
        return
    try:
        await suspended
    except _cancelled:
        if _current().cancelling():
            raise
    except Exception as e:
        steps.failed(e.with_traceback(e.__traceback__.tb_next))
)";

}  // namespace

BatchFunctions batch_functions() {
  static PyObject *names = nullptr;  // the source's globals
  if (!names) {
    ref code(Py_CompileString(kSource, "<velvona callbacks>", Py_file_input));
    if (!code) return {};
    ref globals(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
      return {};
    ref done(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!done) return {};
    // Made twice only when two threads raced here; the first one stays.
    if (!names) names = globals.release();
  }
  BatchFunctions f{PyDict_GetItemString(names, "start_batch"),
                   PyDict_GetItemString(names, "forget_closed")};
  if (!f.start_batch || !f.forget_closed) {
    PyErr_SetString(PyExc_RuntimeError, "the batch functions are missing");
    return {};
  }
  return f;
}

PyObject *batch_steps(PyObject *callback, bool spread, const char *target, const CallNames &names,
                      std::vector<PyObject *> &&items) {
  return create<BatchStepsObject>(BatchSteps_spec,
                                  BatchSteps(callback, spread, target, names, std::move(items)));
}

}  // namespace velvona::py::handlers
