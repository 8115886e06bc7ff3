#include "client/awaitable.h"
#include "client/loopQueue.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/clientTexts.h"
#include "glue/convert.h"
#include "client/gilTaken.h"
#include "glue/gil.h"
#include "glue/panic.h"
#include "velvona/log.h"

namespace velvona::py {

namespace {

// Never destroyed: its workers may still hold tasks when the interpreter
// goes, and a runtime cannot be joined from its own threads. Made and read
// with the interpreter lock held.
Runtime *g_shared = nullptr;

}  // namespace

Runtime &shared_runtime() {
  if (!g_shared) g_shared = new Runtime(0);
  return *g_shared;
}

namespace {

// The exit hook: the workers are ended while the interpreter is still
// whole. A worker that asks for the interpreter lock once the interpreter
// finalizes is ended by the host with a forced unwind, anywhere in
// whatever it runs; ended here, none is left to ask.
PyObject *stop_shared_runtime(PyObject *, PyObject *) {
  if (g_shared) {
    // Without the lock: a worker may be finishing a completion, which
    // takes it.
    gil_released nogil;
    g_shared->stop_workers(Runtime::kDrainLimit);
  }
  Py_RETURN_NONE;
}

PyMethodDef stop_def = {"_stop_shared_runtime", method<stop_shared_runtime>(), METH_NOARGS,
                        nullptr};

constexpr char kAwaitableTarget[] = "_core::awaitable";

// The names of the methods every call asks for, made once (interned) and
// kept for the process; lock held.
struct Names {
  PyObject *done, *set_result, *set_exception, *create_future, *add_done_callback,
      *remove_done_callback, *callbacks, *call_soon, *context;
};
const Names &names() {
  static const Names n = [] {
    auto intern = [](const char *s) { return not_null(PyUnicode_InternFromString(s)); };
    return Names{intern("done"), intern("set_result"), intern("set_exception"),
                 intern("create_future"), intern("add_done_callback"),
                 intern("remove_done_callback"), intern("_callbacks"), intern("call_soon"),
                 intern("context")};
  }();
  return n;
}

struct Done {
  ref loop;
  ref future;
  ref context;
  // The future's cancellation callback (cancel_callback), taken off the
  // future as it is completed.
  ref on_done;
};

// A task's wake-up that a future completed on the loop's thread would have
// had the loop schedule (call_soon), run instead by the loop's callback
// that completed it, once its drain is over: the task resumes in the same
// pass of the loop, not in a pass of its own (a selector poll and the
// handle's run). Only the wake-up of a task is taken so: a task's step
// runs at the loop's top level, as it does here, outside every task and
// drain, and any other callback keeps the loop's scheduling.
struct Wakeup {
  ref loop, fn, future, context;
};
using Wakeups = std::vector<Wakeup>;
// Set by a loop's callback while it drains (lock given up): where
// complete_here puts the wake-ups it takes. Null everywhere else (a drain
// inside a call that starts an operation, which runs inside a task's step).
thread_local Wakeups *t_wakeups = nullptr;

// Whether `fn` is the wake-up of a task of the C implementation (a bound
// builtin "task_wakeup" whose self is a Task). Lock held.
bool is_task_wakeup(PyObject *fn) {
  static PyTypeObject *task_type = [] {
    ref asyncio(import_module("asyncio"));
    PyObject *t = asyncio ? PyObject_GetAttrString(asyncio.get(), "Task") : nullptr;
    if (!t || !PyType_Check(t)) {
      Py_XDECREF(t);
      PyErr_Clear();
      return static_cast<PyTypeObject *>(nullptr);
    }
    return reinterpret_cast<PyTypeObject *>(t);  // kept for the process
  }();
  if (!task_type || !PyCFunction_Check(fn)) return false;
  auto *f = reinterpret_cast<PyCFunctionObject *>(fn);
  PyObject *self = PyCFunction_GET_SELF(fn);
  return f->m_ml && f->m_ml->ml_name && std::strcmp(f->m_ml->ml_name, "task_wakeup") == 0 &&
         self && PyObject_TypeCheck(self, task_type);
}

// The future's one callback when it is a task's wake-up, taken off the
// future (new references to it and its context); false, with the future
// left as it was, otherwise. Lock held; false with an error set on failure.
bool take_task_wakeup(PyObject *future, ref &fn, ref &ctx) {
  const Names &n = names();
  ref cbs(PyObject_GetAttr(future, n.callbacks));
  if (!cbs) return false;
  if (!PyList_Check(cbs.get()) || PyList_GET_SIZE(cbs.get()) != 1) return false;
  PyObject *entry = PyList_GET_ITEM(cbs.get(), 0);
  if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) return false;
  PyObject *cb = PyTuple_GET_ITEM(entry, 0);
  if (!is_task_wakeup(cb)) return false;
  ref removed(PyObject_CallMethodOneArg(future, n.remove_done_callback, cb));
  if (!removed) return false;
  fn = ref::borrow(cb);
  ctx = ref::borrow(PyTuple_GET_ITEM(entry, 1));
  return true;
}

// obj.name(*args, context=ctx): how a loop schedules a callback, or a
// future takes one, in a given context. Lock held; null with an error set.
PyObject *call_in_context(PyObject *obj, PyObject *name, PyObject *args, PyObject *ctx) {
  ref meth(PyObject_GetAttr(obj, name));
  ref kwargs(Py_BuildValue("{OO}", names().context, ctx));
  return meth && args && kwargs ? PyObject_Call(meth.get(), args, kwargs.get()) : nullptr;
}

// Runs the wake-ups taken during a drain, in the order their futures were
// completed, each in its own context, as the loop's handles would. One that
// raises (an interrupt out of a task's step) leaves the rest to the loop's
// scheduling and returns null with the error set, which the loop's handle
// of the calling callback then treats as its own. Lock held.
PyObject *run_wakeups(Wakeups &w) {
  const Names &n = names();
  for (std::size_t i = 0; i < w.size(); ++i) {
    Wakeup &k = w[i];
    bool ok = PyContext_Enter(k.context.get()) == 0;
    if (ok) {
      ref r(PyObject_CallOneArg(k.fn.get(), k.future.get()));
      ok = static_cast<bool>(r);
      if (PyContext_Exit(k.context.get()) != 0 && ok) ok = false;
    }
    if (ok) continue;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    for (std::size_t j = i + 1; j < w.size(); ++j) {
      Wakeup &rest = w[j];
      ref args(PyTuple_Pack(2, rest.fn.get(), rest.future.get()));
      ref r(call_in_context(rest.loop.get(), n.call_soon, args.get(), rest.context.get()));
      if (!r) {
        PyErr_Clear();
        VN_LOG_ERROR(kAwaitableTarget, "Failed to schedule the wake-up of a task");
      }
    }
    PyErr_Restore(type, value, tb);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Sets the future unless it is already done (cancelled meanwhile). With
// `on_done`, that done-callback is taken off first: it acts only on a
// cancelled future, and left on it would cost the loop a callback of its
// own for every call. With `defer`, a task's wake-up that setting the
// future would schedule is taken off it too and added there (`loop`: the
// future's). Runs on the loop's thread.
PyObject *set_future(PyObject *future, bool ok, PyObject *value, PyObject *on_done,
                     Wakeups *defer, PyObject *loop) {
  const Names &n = names();
  PyObject *done = checked(PyObject_CallMethodNoArgs(future, n.done));
  if (!done) return nullptr;
  const int is_done = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (is_done) Py_RETURN_NONE;
  if (on_done) {
    PyObject *removed = PyObject_CallMethodOneArg(future, n.remove_done_callback, on_done);
    if (!removed) return nullptr;
    Py_DECREF(removed);
  }
  ref fn, ctx;
  if (defer && !take_task_wakeup(future, fn, ctx) && PyErr_Occurred()) return nullptr;
  // The value as the one argument, whatever it is: a result that is a
  // tuple (an order event is a pair) must not be spread into arguments.
  PyObject *set =
      checked(PyObject_CallMethodOneArg(future, ok ? n.set_result : n.set_exception, value));
  if (fn) {
    if (set) {
      defer->push_back(
          Wakeup{ref::borrow(loop), std::move(fn), ref::borrow(future), std::move(ctx)});
    } else {
      // Not set after all: the wake-up goes back on the future, which the
      // caller then completes another way.
      PyObject *type, *val, *tb;
      PyErr_Fetch(&type, &val, &tb);
      ref args(PyTuple_Pack(1, fn.get()));
      ref back(call_in_context(future, n.add_done_callback, args.get(), ctx.get()));
      if (!back) PyErr_Clear();
      PyErr_Restore(type, val, tb);
    }
  }
  return set;
}

// (future, ok, value[, on_done]): set_future, as a callable the loop can
// schedule.
PyObject *complete_future(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 3 && nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "complete_future takes 3 arguments");
    return nullptr;
  }
  return set_future(args[0], PyObject_IsTrue(args[1]), args[2], nargs == 4 ? args[3] : nullptr,
                    nullptr, nullptr);
}

PyMethodDef complete_def = {"_complete_future", method<complete_future>(), METH_FASTCALL, nullptr};

PyObject *complete_fn() {
  static PyObject *fn = nullptr;  // kept for the process; lock held
  if (!fn) fn = not_null(PyCFunction_New(&complete_def, nullptr));
  return fn;
}

// The pending exception as an instance (new reference). Lock held.
PyObject *take_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) {
    failure(ClientText::NoExceptionSet).raise();
    PyErr_Fetch(&type, &value, &tb);
  }
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

// The completion could not be scheduled (a closed loop refuses it): the
// pending error is logged and set on the future from here, so that nothing
// waits on it for ever. Safe off the loop's thread only because a closed
// loop runs nothing more; setting it may still raise when the future's own
// callbacks cannot be scheduled either, after the future is done.
void complete_unscheduled(PyObject *future) {
  ref err(take_exception());
  ref text(err ? PyObject_Repr(err.get()) : nullptr);
  const char *u = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!u) PyErr_Clear();
  VN_LOG_ERROR(kAwaitableTarget, "Failed to schedule the completion of a future: {}",
               u ? u : "unknown failure");
  if (!err) return;
  PyObject *args[3] = {future, Py_False, err.get()};
  ref set(complete_future(nullptr, args, 3));
  if (!set) PyErr_Clear();
}

// Completes the future from the loop's own thread, in the caller's
// context, as call_soon_threadsafe would have. Lock held.
void complete_here(const std::shared_ptr<Done> &d, bool ok, PyObject *value) {
  if (PyContext_Enter(d->context.get()) != 0) {
    complete_unscheduled(d->future.get());
    return;
  }
  ref set(set_future(d->future.get(), ok, value, d->on_done.get(), t_wakeups, d->loop.get()));
  if (!set) complete_unscheduled(d->future.get());
  if (PyContext_Exit(d->context.get()) != 0) PyErr_Clear();
}

// `here`: running on the loop's thread (its queue), which completes the
// future at once; otherwise through call_soon_threadsafe.
void finish(const std::shared_ptr<Done> &d, std::exception_ptr e, Converter &conv, bool here) {
  gil_taken gil;
  PyObject *value = nullptr;
  bool ok = false;
  if (e) {
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception &x) {
      what = x.what();
    } catch (...) {
    }
    failure(ClientText::EndedAbnormally, what).raise();
    value = take_exception();
  } else if (conv) {
    value = conv();
    ok = value != nullptr;
    if (!ok) value = take_exception();
  } else {
    failure(ClientText::NoResult).raise();
    value = take_exception();
  }
  if (!value) {
    PyErr_Clear();
    return;
  }
  if (here) {
    complete_here(d, ok, value);
    Py_DECREF(value);
    return;
  }
  PyObject *args = Py_BuildValue("(OOOO)", complete_fn(), d->future.get(),
                                 ok ? Py_True : Py_False, value);
  Py_DECREF(value);
  PyObject *kwargs = Py_BuildValue("{sO}", "context", d->context.get());
  PyObject *meth = PyObject_GetAttrString(d->loop.get(), "call_soon_threadsafe");
  PyObject *r = (args && kwargs && meth) ? PyObject_Call(meth, args, kwargs) : nullptr;
  if (!r) complete_unscheduled(d->future.get());
  Py_XDECREF(r);
  Py_XDECREF(meth);
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
}


// The future's done-callback: a function bound to a capsule that owns a
// reference to the operation's cancellation, asking for it when the
// future was cancelled.
constexpr char kCancelCapsule[] = "velvona._core.OpCancel";

void drop_cancel_capsule(PyObject *capsule) {
  delete static_cast<std::shared_ptr<OpCancel> *>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

PyObject *on_future_done(PyObject *capsule, PyObject *future) {
  PyObject *c = checked(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!c) return nullptr;
  const int yes = PyObject_IsTrue(c);
  Py_DECREF(c);
  if (yes) {
    auto *op = static_cast<std::shared_ptr<OpCancel> *>(
        PyCapsule_GetPointer(capsule, kCancelCapsule));
    if (op) OpCancel::cancel(*op);
  }
  Py_RETURN_NONE;
}

PyMethodDef on_done_def = {"_cancel_operation", method<on_future_done>(), METH_O, nullptr};

PyObject *cancel_callback(const std::shared_ptr<OpCancel> &cancel) {
  auto *held = new std::shared_ptr<OpCancel>(cancel);
  PyObject *capsule = PyCapsule_New(held, kCancelCapsule, drop_cancel_capsule);
  if (!capsule) {
    delete held;
    return nullptr;
  }
  PyObject *fn = PyCFunction_New(&on_done_def, capsule);
  Py_DECREF(capsule);
  return fn;
}

// The loop's queue, made and watched on first use: the reader is a
// function bound to a capsule that owns a reference to the queue. Null
// without an error when the loop cannot watch a file descriptor (its
// operations then take the runtime's workers and call_soon_threadsafe).
constexpr char kQueueCapsule[] = "velvona._core.LoopQueue";

void drop_queue_capsule(PyObject *capsule) {
  delete static_cast<std::shared_ptr<LoopQueue> *>(PyCapsule_GetPointer(capsule, kQueueCapsule));
}

std::shared_ptr<LoopQueue> *queue_in(PyObject *capsule) {
  return static_cast<std::shared_ptr<LoopQueue> *>(PyCapsule_GetPointer(capsule, kQueueCapsule));
}

// Runs the queue's handlers with the lock given up: they resume the
// operations' coroutines, and take the lock only to complete a future.
void drain_queue(LoopQueue &q, LoopQueue::Wake by) {
  Runtime &rt = shared_runtime();
  gil_released nogil;
  Runtime::LentScope lent(&rt, &q);
  q.drain(by);
}

template <LoopQueue::Wake By>
PyObject *on_queue_ready(PyObject *capsule, PyObject *) {
  auto *q = queue_in(capsule);
  if (!q) return nullptr;
  auto keep = *q;  // the reader may be removed while it runs
  Wakeups wakeups;
  {
    // Back to the outer drain's (or none) however the drain ends.
    struct Collect {
      Wakeups *outer;
      ~Collect() { t_wakeups = outer; }
    } collect{std::exchange(t_wakeups, &wakeups)};
    drain_queue(*keep, By);
  }
  return run_wakeups(wakeups);
}

PyMethodDef queue_ready_def = {"_drain_loop_queue", method<on_queue_ready<LoopQueue::Wake::Queue>>(),
                               METH_NOARGS, nullptr};
// The reader of the queue's lead_fd: the sockets parked for this loop.
PyMethodDef lead_ready_def = {"_read_parked_sessions", method<on_queue_ready<LoopQueue::Wake::Lead>>(),
                              METH_NOARGS, nullptr};

// loop -> capsule of its queue; entries go with their loops.
PyObject *g_queues = nullptr;  // kept for the process; lock held
// The last loop asked for (a weak reference) and its queue: one loop per
// thread is the common case, and the look-up is then a pointer compare.
// Kept for the process, never destroyed at its exit: the queue's timer
// belongs to the shared runtime, which is not destroyed either.
PyObject *g_last_loop = nullptr;
auto *g_last_queue = new std::shared_ptr<LoopQueue>();

// Whether the weak reference `weak` still points at `obj`. Lock held.
bool refers_to(PyObject *weak, PyObject *obj) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject *got = nullptr;
  if (PyWeakref_GetRef(weak, &got) < 0) {
    PyErr_Clear();
    return false;
  }
  const bool same = got == obj;
  Py_XDECREF(got);
  return same;
#else
  return PyWeakref_GetObject(weak) == obj;
#endif
}

// The object `weak` points at (new reference), or null when it is gone.
PyObject *referent(PyObject *weak) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject *got = nullptr;
  if (PyWeakref_GetRef(weak, &got) < 0) PyErr_Clear();
  return got;
#else
  PyObject *got = PyWeakref_GetObject(weak);
  if (!got || got == Py_None) return nullptr;
  Py_INCREF(got);
  return got;
#endif
}

// Asked on a runtime worker when the loop has not drained its queue for a
// while: true once the loop is closed or gone.
std::function<bool()> loop_gone_probe(PyObject *loop) {
  auto weak = std::make_shared<ref>(PyWeakref_NewRef(loop, nullptr));
  if (!*weak) {
    PyErr_Clear();
    return [] { return false; };
  }
  return [weak] {
    gil_taken gil;
    ref l(referent(weak->get()));
    if (!l) return true;
    ref closed(PyObject_CallMethod(l.get(), "is_closed", nullptr));
    if (!closed) {
      PyErr_Clear();
      return false;
    }
    return closed.get() == Py_True;
  };
}

std::shared_ptr<LoopQueue> make_loop_queue(PyObject *loop, Runtime &rt) {
  auto q = LoopQueue::create(rt.io_context(), loop_gone_probe(loop));
  if (!q) return nullptr;
  auto *held = new std::shared_ptr<LoopQueue>(q);
  ref capsule(PyCapsule_New(held, kQueueCapsule, drop_queue_capsule));
  if (!capsule) {
    delete held;
    return nullptr;
  }
  ref reader(PyCFunction_New(&queue_ready_def, capsule.get()));
  if (!reader) return nullptr;
  ref added(PyObject_CallMethod(loop, "add_reader", "iO", q->fd(), reader.get()));
  if (!added) {
    // A loop without add_reader (a proactor) keeps the worker road.
    if (PyErr_ExceptionMatches(PyExc_NotImplementedError)) PyErr_Clear();
    return nullptr;
  }
  // The queue's deadlines wake the loop through the other descriptor.
  ref timed(PyObject_CallMethod(loop, "add_reader", "iO", q->timer_fd(), reader.get()));
  auto unwatch = [&](std::initializer_list<int> fds) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    for (int fd : fds) {
      ref removed(PyObject_CallMethod(loop, "remove_reader", "i", fd));
      if (!removed) PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
  };
  if (!timed) {
    unwatch({q->fd()});
    return nullptr;
  }
  // And the sockets parked for it, through the third.
  if (q->lead_fd() >= 0) {
    ref lead_reader(PyCFunction_New(&lead_ready_def, capsule.get()));
    ref led(lead_reader ? PyObject_CallMethod(loop, "add_reader", "iO", q->lead_fd(), lead_reader.get())
                        : nullptr);
    if (!led) {
      unwatch({q->fd(), q->timer_fd()});
      return nullptr;
    }
  }
  if (PyObject_SetItem(g_queues, loop, capsule.get()) != 0) return nullptr;
  return q;
}

// Null with an error set on failure, null without one when the loop keeps
// the worker road.
std::shared_ptr<LoopQueue> loop_queue_of(PyObject *loop, Runtime &rt) {
  if (g_last_loop && refers_to(g_last_loop, loop)) return *g_last_queue;
  if (!g_queues) {
    ref weakref(import_module("weakref"));
    if (!weakref) return nullptr;
    g_queues = PyObject_CallMethod(weakref.get(), "WeakKeyDictionary", nullptr);
    if (!g_queues) return nullptr;
  }
  std::shared_ptr<LoopQueue> q;
  ref capsule(PyObject_GetItem(g_queues, loop));
  if (capsule) {
    if (auto *held = queue_in(capsule.get())) q = *held;
  } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    q = make_loop_queue(loop, rt);
  }
  if (!q) return nullptr;
  PyObject *weak = PyWeakref_NewRef(loop, nullptr);
  if (!weak) {
    PyErr_Clear();
    return q;
  }
  Py_XDECREF(g_last_loop);
  g_last_loop = weak;
  *g_last_queue = q;
  return q;
}

}  // namespace

namespace {

// asyncio.get_running_loop, looked up once and kept for the process; lock
// held. Null with the error set when asyncio cannot be imported.
PyObject *get_running_loop_fn() {
  static PyObject *fn = nullptr;
  if (!fn) {
    ref asyncio(import_module("asyncio"));
    if (!asyncio) return nullptr;
    fn = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  }
  return fn;
}

}  // namespace

PyObject *make_awaitable(asio::awaitable<Converter> op) {
  PyObject *get_loop = get_running_loop_fn();
  if (!get_loop) return nullptr;
  ref loop(PyObject_CallNoArgs(get_loop));
  if (!loop) return nullptr;
  // contextvars.copy_context(), as the C API gives it.
  ref ctx(PyContext_CopyCurrent());
  if (!ctx) return nullptr;
  const Names &n = names();
  ref fut(PyObject_CallMethodNoArgs(loop.get(), n.create_future));
  if (!fut) return nullptr;

  Runtime &rt = shared_runtime();
  if (rt.stopped()) return raise(ClientText::RuntimeStopped);
  // On a loop that watches its queue the operation runs on the loop's own
  // thread: sent from here, resumed there by whoever reads its reply.
  std::shared_ptr<LoopQueue> queue = loop_queue_of(loop.get(), rt);
  if (!queue && PyErr_Occurred()) return nullptr;
  auto cancel = queue ? std::make_shared<OpCancel>(asio::any_io_executor(LoopExecutor(queue)))
                      : std::make_shared<OpCancel>(OpCancel::serialised(rt.executor()));
  ref on_done(cancel_callback(cancel));
  if (!on_done) return nullptr;
  ref added(PyObject_CallMethodOneArg(fut.get(), n.add_done_callback, on_done.get()));
  if (!added) return nullptr;

  auto done = std::make_shared<Done>();
  done->loop = std::move(loop);
  done->future = ref::borrow(fut.get());
  done->context = std::move(ctx);
  done->on_done = std::move(on_done);
  // Beware: the completion handler runs inside the operation's coroutine
  // frame, which swallows a forced unwind (the host's way of ending a
  // thread that waits for the interpreter lock while the interpreter
  // finalizes), and the process then aborts. So the future is completed
  // from a handler of its own, posted to its executor: after every handler
  // the operation posted there before it ends.
  // What the spawn queues is run by the drain below: the queue's fd is
  // not written for it.
  std::optional<LoopQueue::DrainScope> draining;
  if (queue) draining.emplace(*queue);
  asio::co_spawn(cancel->exec, std::move(op),
                 asio::bind_cancellation_slot(
                     cancel->signal.slot(), [done, cancel, queue](std::exception_ptr e, Converter conv) {
                       cancel->finish();  // on the executor, like every emit
                       asio::post(cancel->exec, [done, e, conv = std::move(conv), queue]() mutable {
                         // Handed to the workers (the loop closed, or held in a
                         // blocking call), it completes through the loop's queue
                         // of callbacks instead.
                         finish(done, e, conv, queue && queue->draining_here());
                       });
                     }));
  // The request leaves now, from this thread, up to its wait for the reply.
  if (queue) drain_queue(*queue, LoopQueue::Wake::Call);
  return fut.release();
}

std::shared_ptr<LoopQueue> running_loop_queue() {
  ref asyncio(import_module("asyncio"));
  if (!asyncio) return nullptr;
  ref loop(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  return loop_queue_of(loop.get(), shared_runtime());
}

int register_runtime_exit_hook() {
  // The shared runtime is the process's and its workers take the lock of
  // the main interpreter: only that one's exit ends them.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return 0;
  ref atexit(import_module("atexit"));
  if (!atexit) return -1;
  ref fn(PyCFunction_New(&stop_def, nullptr));
  if (!fn) return -1;
  ref r(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return r ? 0 : -1;
}

}  // namespace velvona::py
