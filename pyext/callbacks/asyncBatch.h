#pragma once
// The coroutine that runs one batch of async callbacks on their event loop:
//
//   run_batch(coroutines, failed, finished, loop)
//
// awaits the coroutines one after the other, in order. A coroutine that
// raises an Exception is handed to failed(exception) and the next one runs;
// one that raises CancelledError of its own accord is not a failure. When
// the batch's task itself is cancelled (its loop shutting down), the
// coroutine in hand ends with it and the ones not begun are closed without
// running. finished(loop) is its last act, however it ends.
//
// One such task per batch and loop replaces one task per item: a batch of
// 256 ticks costs the loop one task and one wake-up.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velvona::py::handlers {

// A new run_batch function (a new reference), or null with the error set.
// Lock held.
PyObject *batch_runner();

}  // namespace velvona::py::handlers
