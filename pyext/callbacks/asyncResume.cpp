#include "callbacks/asyncResume.h"

#include <utility>

#include "glue/gil.h"
#include "glue/pyclass.h"

namespace velvona::py::handlers {

namespace {

struct Resumed {
  PyObject *steps = nullptr;    // owned
  PyObject *yielded = nullptr;  // owned until the first step hands it on
  PyObject *context = nullptr;  // owned
};

struct ResumedObject {
  PyObject_HEAD
  Resumed value;
};

Resumed &resumed_of(PyObject *self) { return reinterpret_cast<ResumedObject *>(self)->value; }

// step() inside the coroutine's context; its result, or null with its
// exception kept.
template <class F> PyObject *in_context(Resumed &r, F &&step) {
  if (PyContext_Enter(r.context) < 0) return nullptr;
  PyObject *out = step();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  const int left = PyContext_Exit(r.context);
  if (left < 0) {
    Py_XDECREF(out);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return nullptr;
  }
  PyErr_Restore(type, value, tb);
  return out;
}

// The end of the coroutine with `value`, as an iterator tells it: a
// StopIteration that carries the value (wrapped, so that a tuple or an
// exception given back is not taken for the exception's arguments).
PyObject *stop_with(PyObject *value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (!e) return nullptr;
  PyErr_SetObject(PyExc_StopIteration, e);
  Py_DECREF(e);
  return nullptr;
}

PyObject *send_value(PyObject *self, PyObject *value) {
  Resumed &r = resumed_of(self);
  // The awaiting task's first step: it now waits for what the coroutine
  // waits for.
  if (r.yielded) return std::exchange(r.yielded, nullptr);
  if (!r.steps) return stop_with(Py_None);
  return in_context(r, [&]() -> PyObject * {
    PyObject *out = nullptr;
    switch (PyIter_Send(r.steps, value, &out)) {
      case PYGEN_NEXT: return out;
      case PYGEN_RETURN: {
        PyObject *done = stop_with(out);
        Py_DECREF(out);
        return done;
      }
      case PYGEN_ERROR: break;
    }
    return nullptr;
  });
}

PyObject *Resumed_iter(PyObject *self) { return Py_NewRef(self); }
PyObject *Resumed_next(PyObject *self) { return send_value(self, Py_None); }
PyObject *Resumed_send(PyObject *self, PyObject *value) { return send_value(self, value); }

// Called with the arguments the awaiting coroutine's throw got (an
// exception, or the older type, value, traceback), handed on as they are.
PyObject *Resumed_throw(PyObject *self, PyObject *const *args, Py_ssize_t n) {
  Resumed &r = resumed_of(self);
  Py_CLEAR(r.yielded);
  if (!r.steps) return nullptr;
  return in_context(r, [&]() -> PyObject * {
    PyObject *throw_ = PyObject_GetAttrString(r.steps, "throw");
    if (!throw_) return nullptr;
    PyObject *out = PyObject_Vectorcall(throw_, args, static_cast<std::size_t>(n), nullptr);
    Py_DECREF(throw_);
    return out;
  });
}

PyObject *Resumed_close(PyObject *self, PyObject *) {
  Resumed &r = resumed_of(self);
  Py_CLEAR(r.yielded);
  if (!r.steps) Py_RETURN_NONE;
  return in_context(r, [&]() -> PyObject * {
    PyObject *close = PyObject_GetAttrString(r.steps, "close");
    if (!close) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();  // an iterator without close has nothing to close
      Py_RETURN_NONE;
    }
    PyObject *out = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    return out;
  });
}

int Resumed_traverse(PyObject *self, visitproc visit, void *arg) {
  Resumed &r = resumed_of(self);
  Py_VISIT(r.steps);
  Py_VISIT(r.yielded);
  Py_VISIT(r.context);
  return 0;
}

int Resumed_clear(PyObject *self) {
  Resumed &r = resumed_of(self);
  Py_CLEAR(r.steps);
  Py_CLEAR(r.yielded);
  Py_CLEAR(r.context);
  return 0;
}

void Resumed_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  Resumed_clear(self);
  PyTypeObject *type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef Resumed_methods[] = {
    {"send", method<Resumed_send>(), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<Resumed_throw>)),
     METH_FASTCALL, nullptr},
    {"close", method<Resumed_close>(), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot Resumed_slots[] = {
    {Py_tp_iter, reinterpret_cast<void *>(entry<Resumed_iter>)},
    {Py_tp_iternext, reinterpret_cast<void *>(entry<Resumed_next>)},
    {Py_am_await, reinterpret_cast<void *>(entry<Resumed_iter>)},
    {Py_tp_traverse, reinterpret_cast<void *>(Resumed_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(Resumed_clear)},
    {0, nullptr},
};

// Not published: only run_batch sees one.
class_spec Resumed_spec = {
    .name = "_ResumedCoroutine",
    .doc = "",
    .basicsize = sizeof(ResumedObject),
    .dealloc = Resumed_dealloc,
    .own = {.methods = Resumed_methods, .slots = Resumed_slots},
};

}  // namespace

PyObject *resumed_coroutine(PyObject *steps, PyObject *yielded, PyObject *context) {
  PyTypeObject *type = type_of(Resumed_spec);
  PyObject *obj = type->tp_alloc(type, 0);
  if (!obj) {
    Py_DECREF(steps);
    Py_DECREF(yielded);
    Py_DECREF(context);
    return nullptr;
  }
  resumed_of(obj) = Resumed{steps, yielded, context};
  return obj;
}

}  // namespace velvona::py::handlers
