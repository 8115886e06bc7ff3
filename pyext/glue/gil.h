#pragma once
// The interpreter-lock rules of the module. No Python object is touched or
// released without the lock; every blocking wait gives it up. A reference
// dropped on a thread without the lock is queued and released by the next
// entry of the module that runs with it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace velvona::py {

// Nesting depth of module entries on this thread that hold the lock.
long hold_depth();

// Whether the interpreter is finalizing: the public call from 3.13 on,
// which replaced the private one of the versions before. Any thread.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread holds the lock. PyGILState_Check answers yes on every
// thread once the interpreter has finalized (its thread-state key is gone),
// yet a thread the host ends then, as it retakes the lock (see guard in
// panic.h), runs the destructors of its frames without the lock and after
// the interpreter's state is freed: they must touch no Python object. Any
// thread.
bool holds_lock();

// Releases `obj` (may be null): at once when this thread holds the lock,
// else queued for the next entry that does. Any thread.
void release_anywhere(PyObject *obj);

// Releases the queued references. Lock held.
void drain_deferred();

// Gives up the lock for a blocking wait and takes it back on scope exit.
// Nothing may touch a Python object inside the scope. Lock held on entry.
//   { py::gil_released nogil; result = client.wait(); }
// Taking it back once the interpreter finalizes ends the thread with a
// forced unwind (see guard in panic.h): the destructor may throw that.
class gil_released {
 public:
  gil_released();
  ~gil_released() noexcept(false);
  gil_released(const gil_released &) = delete;
  gil_released &operator=(const gil_released &) = delete;

 private:
  PyThreadState *state_;
  long depth_;
};

// Takes the lock on a thread the interpreter may not know (workers,
// handler threads, the messaging context thread) for the scope. Nests.
class gil_held {
 public:
  gil_held();
  ~gil_held();
  gil_held(const gil_held &) = delete;
  gil_held &operator=(const gil_held &) = delete;

 private:
  PyGILState_STATE state_;
};

// An owned reference. Dropping it follows release_anywhere, so a ref may
// die on any thread.
class ref {
 public:
  ref() = default;
  // Takes over a new reference (null allowed).
  explicit ref(PyObject *owned) : p_(owned) {}
  static ref borrow(PyObject *p) {
    Py_XINCREF(p);
    return ref(p);
  }
  ref(ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ref &operator=(ref &&o) noexcept {
    if (this != &o) {
      release_anywhere(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ref(const ref &) = delete;
  ref &operator=(const ref &) = delete;
  ~ref() { release_anywhere(p_); }

  PyObject *get() const { return p_; }
  // Hands the reference to the caller.
  PyObject *release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject *p_ = nullptr;
};

namespace detail {
// Entry bookkeeping used by the guards: raise the depth and drain the
// queue on entry, lower the depth on exit.
void enter_boundary();
void leave_boundary();
}  // namespace detail

}  // namespace velvona::py
