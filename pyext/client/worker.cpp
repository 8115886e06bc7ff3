/*
 * Turns the pending Python exception into debug text for the log and holds the non-template
 * helpers that worker threads call. The exception is fetched, which takes it out of the
 * interpreter, and its parts are rendered by helpers that fall back to placeholder text, so a
 * broken __repr__ cannot stop a failure from being logged.
 */
#include "client/worker.h"

#include "errors/clientTexts.h"
#include "glue/convert.h"
#include "velvona/quoted.h"

namespace velvona::py {

namespace {

std::string repr_text(PyObject *o) {
  PyObject *r = PyObject_Repr(o);
  if (!r) {
    PyErr_Clear();
    return "<unrepresentable object>";
  }
  Py_ssize_t n = 0;
  const char *s = PyUnicode_AsUTF8AndSize(r, &n);
  // A str holding a lone surrogate has no UTF-8 form, so this can fail even after repr succeeded.
  std::string out = s ? std::string(s, static_cast<std::size_t>(n)) : "<unrepresentable object>";
  if (!s) PyErr_Clear();
  Py_DECREF(r);
  return out;
}

// What the host's traceback printer writes for `tb`.
std::string traceback_text(PyObject *tb) {
  ref io(import_module("io"));
  ref buf(io ? PyObject_CallMethod(io.get(), "StringIO", nullptr) : nullptr);
  if (buf && PyTraceBack_Print(tb, buf.get()) == 0) {
    ref text(PyObject_CallMethod(buf.get(), "getvalue", nullptr));
    if (text) {
      if (const char *s = PyUnicode_AsUTF8(text.get())) return s;
    }
  }
  // Reports the import, print or read failure and clears it, so repr_text runs with no exception
  // pending.
  PyErr_WriteUnraisable(tb);
  return "<unformattable " + repr_text(tb) + ">";
}

}  // namespace

std::string py_exception_debug_text() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return "PyErr { type: None, value: None, traceback: None }";
  // A fetched value may be a bare message or null; normalizing makes it an instance, whose repr is
  // what gets printed.
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out = "PyErr { type: " + repr_text(type) + ", value: " +
                    (value ? repr_text(value) : std::string("None")) + ", traceback: ";
  out += tb ? "Some(" + quoted(traceback_text(tb), QuoteForm::traceback()) + ")" : std::string("None");
  out += " }";
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

PyObject *call_result_callback(PyObject *cb, PyObject *value) {
  PyObject *r = checked(PyObject_CallOneArg(cb, value));
  if (!r && !PyErr_Occurred()) raise(ClientText::NoExceptionSet);
  return r;
}

PyObject *raise_spawn_failure(const std::exception &e) {
  return raise(ClientText::ThreadNotSpawned, e.what());
}

namespace detail {
bool coin_flip() {
  // One generator per thread, so concurrent workers need no lock here.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}
}  // namespace detail

bool (*g_worker_conversion_fault)() = nullptr;
bool (*g_worker_spawn_fault)() = nullptr;

}  // namespace velvona::py
