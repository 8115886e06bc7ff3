#pragma once
// One batch of async callbacks on their event loop: one task begins them
// all, in order, and a callback's coroutine that suspends goes on in a
// task of its own while the batch goes on with the next item.
//
//   start_batch(steps, finished, loop, chain)   run by the loop: the first task
//
// `steps` (batch_steps) is the batch's items with their callback. Taken
// one after the other, each item's callback is called (callback(item), or
// callback(*item) with spread) and its coroutine's first step run at once,
// in the task that takes the steps, inside a context of the coroutine's
// own (a copy of the one the batch began in, as a task of its own would
// have). A coroutine that ends in that step costs nothing more; one that
// suspends is handed out, and the task that took it goes on with it (it
// is the task the coroutine's first step saw as its own, so that
// asyncio.timeout, a TaskGroup or current_task() there keep meaning it),
// while the rest of the batch goes on at once in a new task. A call or a
// coroutine that raises an Exception, at its first step or later, is
// logged at ERROR "<label> async callback error: <debug>" once; a call
// that gives no coroutine, "Failed to schedule <schedule> coroutine: ..."; a
// coroutine that raises CancelledError of its own accord is no failure.
// When the task that takes the steps is cancelled (its loop shutting
// down), the items not begun are never called.
//
// finished(loop) is the batch's last act once its items are all begun,
// however it ends. Once the batch has held the loop for 2 ms without a
// callback suspending, it yields to the loop (sleep(0)) before the next
// one, so that a burst of slow callbacks does not hold back the loop's
// other work for a whole batch. chain (a dict, one per handler thread)
// lets a batch wait for the end of the thread's batch before it on the
// same loop: the batches of a thread are begun one after the other, and
// their items in channel order, even when one pauses.
//
// One such task per batch and loop replaces one task per item: a batch of
// 256 ticks whose coroutines do not suspend costs the loop one task and
// one wake-up.
//
// Every task started here is kept until it is done (the loop itself holds
// a task only weakly while it waits). forget_closed() lets go of those of
// closed loops, which will never run them, without the host's warning of
// a task destroyed while pending.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "callbacks/handlerKinds.h"

namespace velvona::py::handlers {

// The functions of the batches, made once (borrowed references, kept for
// the process), or null members with the error set. Lock held.
struct BatchFunctions {
  PyObject *start_batch;
  PyObject *forget_closed;
};
BatchFunctions batch_functions();

// The steps of one batch: `items` (their references taken over; dropped
// when this fails) for `callback`, whose log lines name `names` under
// `target`. A new reference, or null with the error set. Lock held.
PyObject *batch_steps(PyObject *callback, bool spread, const char *target, const CallNames &names,
                      std::vector<PyObject *> &&items);

}  // namespace velvona::py::handlers
