#pragma once
// Ctrl-C in a blocking call. While the call waits without the interpreter
// lock, the core library's long waits ask this watch every slice; on the
// main thread (the only one that runs signal handlers) it takes the lock
// briefly and runs them. An exception a handler raises ends the wait and
// is kept here rather than left pending while the call unwinds, then set
// again by restore() once the call has the lock back.
//
//   interrupt_watch watch;                        // lock held
//   auto r = run_request_on(...);                 // waits without the lock
//   if (!r && watch.restore()) return nullptr;    // KeyboardInterrupt & co.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "velvona/core/interrupt.h"

namespace velvona::py {

class interrupt_watch {
 public:
  // Lock held. Installs a probe on the main thread only.
  interrupt_watch();
  // Lock held. Drops an exception nobody restored.
  ~interrupt_watch();
  interrupt_watch(const interrupt_watch &) = delete;
  interrupt_watch &operator=(const interrupt_watch &) = delete;

  // Sets the exception a signal handler raised; true when there was one.
  // Lock held.
  bool restore();

 private:
  static bool probe(void *self);
  std::optional<InterruptProbe> probe_;
  PyObject *type_ = nullptr;
  PyObject *value_ = nullptr;
  PyObject *traceback_ = nullptr;
};

}  // namespace velvona::py
