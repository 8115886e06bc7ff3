#pragma once
// The boundary between the interpreter and a body: every entry function of
// the module runs its body through `guard`, which keeps the lock
// bookkeeping of gil.h and turns a C++ failure that escapes the body (a
// panic) into the module's PanicException. PanicException derives from
// BaseException, so a caller's `except Exception` does not swallow it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "glue/gil.h"

namespace velvona::py {

// An unrecoverable failure inside a body; the guard raises it as
// PanicException with this text.
class panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a panic whose payload is not a text.
inline constexpr const char kUnknownPanic[] = "native code failed with an unknown error";

// The panic exception type (created on first use; lock held).
PyObject *panic_exception_type();

// Sets PanicException(text) as the current exception.
void raise_panic(const char *text);

// For results of calls back into Python: when `result` is null and the
// error is a PanicException, prints a notice and the traceback to stderr
// and resumes the panic (throws), so it travels up to the outermost entry.
// Any other failure stays set and the null is returned.
PyObject *checked(PyObject *result);

// Fatal when `p` is null: the pending error goes to the unraisable hook
// and the body panics with "PyObject pointer is null".
PyObject *not_null(PyObject *p);

namespace detail {
template <class R> R error_value() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}
void report_unraisable_panic(const char *text);
}  // namespace detail

// Runs `body` at the boundary. A body returns its kind's error value (null
// or -1) with the Python exception set; a thrown failure becomes
// PanicException and the error value. Bodies returning void are
// deallocation bodies: a panic there goes to the unraisable hook.
//
// Beware: not noexcept, and the forced unwind is let through. A thread that
// retakes the interpreter lock once the interpreter finalizes (a daemon
// thread, a handler thread, back from a wait without the lock) is ended by
// the host with a forced unwind, which must travel up to the thread's
// start; a frame that swallows it, or a noexcept frame it meets, aborts
// the process. The forced unwind carries no C++ object, so the sanitizer's
// check of the handler's reference binding is left out here.
template <class F>
[[gnu::no_sanitize("null")]] auto guard(F &&body) -> decltype(body()) {
  using R = decltype(body());
  detail::enter_boundary();
  if constexpr (std::is_void_v<R>) {
    try {
      body();
    } catch (abi::__forced_unwind &) {
      throw;
    } catch (const std::exception &e) {
      detail::report_unraisable_panic(e.what());
    } catch (...) {
      detail::report_unraisable_panic(kUnknownPanic);
    }
    detail::leave_boundary();
  } else {
    R result = detail::error_value<R>();
    try {
      result = body();
    } catch (abi::__forced_unwind &) {
      throw;
    } catch (const std::exception &e) {
      raise_panic(e.what());
      result = detail::error_value<R>();
    } catch (...) {
      raise_panic(kUnknownPanic);
      result = detail::error_value<R>();
    }
    detail::leave_boundary();
    return result;
  }
}

// `py::entry<F>` is the guarded entry function of the plain function F, of
// the same C signature, for method tables, slots and getters:
//   {Py_tp_repr, (void *)py::entry<Account_repr>}
template <auto F> struct entry_t;
template <class R, class... A, R (*F)(A...)> struct entry_t<F> {
  static R call(A... a) {  // not noexcept: see guard
    return guard([&]() -> R { return F(a...); });
  }
};
template <auto F> inline constexpr auto entry = &entry_t<F>::call;
// The same, cast for a PyMethodDef's ml_meth:
//   {"login", py::method<Velvona_login>(), METH_FASTCALL | METH_KEYWORDS, doc}
template <auto F> inline PyCFunction method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<F>));
}

}  // namespace velvona::py
