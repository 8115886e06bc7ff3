#pragma once
// The coroutine that runs one batch of async callbacks on their event loop:
//
//   run_batch(callback, items, spread, failed, refused, finished, loop, chain)
//
// calls callback(item) (callback(*item) with spread) for each item in
// order (`items` made by batch_items) and awaits the coroutine it gives before the next call. A call or
// a coroutine that raises an Exception is handed to failed(exception) and
// the next item runs; a call that gives no coroutine is told to refused();
// a coroutine that raises CancelledError of its own accord is not a
// failure. When the batch's task itself is cancelled (its loop shutting
// down), the coroutine in hand ends with it and the items not begun are
// never called. finished(loop) is its last act, however it ends. Once the
// batch has held the loop for 2 ms without a callback suspending, it
// yields to the loop (sleep(0)) before the next one, so that a burst of
// slow callbacks does not hold back the loop's other work for a whole
// batch. chain (a dict, one per handler thread) lets a batch wait for the
// end of the thread's batch before it on the same loop: the batches of a
// thread run one after the other, and their items in channel order, even
// when one pauses or suspends.
//
// One such task per batch and loop replaces one task per item: a batch of
// 256 ticks costs the loop one task and one wake-up.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace velvona::py::handlers {

// A new run_batch function (a new reference), or null with the error set.
// Lock held.
PyObject *batch_runner();

// The items of one batch as run_batch takes them, their references taken
// over (a new reference, or null with the error set; the items are
// dropped then). Lock held.
PyObject *batch_items(std::vector<PyObject *> &&items);

}  // namespace velvona::py::handlers
