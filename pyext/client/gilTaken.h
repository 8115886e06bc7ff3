#pragma once
// Takes the interpreter lock on a runtime worker or callback-mode worker
// for a scope, like py::gil_held, but survives the interpreter's shutdown:
// a thread that waits to retake the lock while the interpreter finalizes
// is ended by the host with a forced unwind, and releasing a lock the
// thread no longer holds would be a fatal error. So the release happens
// only when this thread still holds the lock (py::holds_lock: the host's
// own check says it does on every thread once the finalization is over).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "glue/gil.h"

namespace velvona::py {

class gil_taken {
 public:
  gil_taken() : state_(PyGILState_Ensure()) {}
  ~gil_taken() {
    if (holds_lock()) PyGILState_Release(state_);
  }
  gil_taken(const gil_taken &) = delete;
  gil_taken &operator=(const gil_taken &) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace velvona::py
