#pragma once
// A callback's coroutine whose first step ran inside its batch
// (asyncBatch.h) and suspended there, made awaitable again: the task that
// awaits it goes on with that coroutine from where it stopped.
//
// Its first step hands on what the coroutine yielded (the future it waits
// for, or None for a bare yield to the loop), so that the awaiting task
// waits for it as if the coroutine had been its own from the start; every
// later step is the coroutine's, forwarded: send, throw and close. Each
// forwarded step runs inside the coroutine's own context, the one its
// first step ran in.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velvona::py::handlers {

// A new awaitable (new reference), or null with the error set. `steps` is
// the coroutine's awaitable iterator (the coroutine itself for a native
// one), `yielded` what its first step gave, `context` the context it ran
// in; all three are taken over (released on failure too). Lock held.
PyObject *resumed_coroutine(PyObject *steps, PyObject *yielded, PyObject *context);

}  // namespace velvona::py::handlers
