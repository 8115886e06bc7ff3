/*
 * Runs Python signal handlers from within a wait on the main thread and carries a raised exception
 * over to restore(), in three owned references where a null type_ means nothing is held.
 */
#include "glue/interrupt.h"

#include "glue/gil.h"

namespace velvona::py {

namespace {

// The ident of the interpreter's main thread, read once from `threading`.
unsigned long main_thread_ident() {
  static const unsigned long ident = [] {
    unsigned long out = 0;
    ref threading(PyImport_ImportModule("threading"));
    ref main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
    ref id(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
    if (id) out = PyLong_AsUnsignedLong(id.get());
    if (PyErr_Occurred()) PyErr_Clear();
    return out;
  }();
  return ident;
}

}  // namespace

interrupt_watch::interrupt_watch() {
  if (PyThread_get_thread_ident() == main_thread_ident()) probe_.emplace(&probe, this);
}

interrupt_watch::~interrupt_watch() {
  probe_.reset();
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

bool interrupt_watch::restore() {
  if (!type_) return false;
  PyErr_Restore(type_, value_, traceback_);
  // PyErr_Restore took over the three references, so clearing them keeps the destructor from
  // releasing them again.
  type_ = value_ = traceback_ = nullptr;
  return true;
}

bool interrupt_watch::probe(void *self) {
  auto *w = static_cast<interrupt_watch *>(self);
  // An exception already held ends the wait at once, without taking the lock, and is not
  // overwritten by a later signal.
  if (w->type_) return true;
  gil_held held;
  if (PyErr_CheckSignals() == 0) return false;
  PyErr_Fetch(&w->type_, &w->value_, &w->traceback_);
  return w->type_ != nullptr;
}

}  // namespace velvona::py
