#pragma once
// The class_spec of a client class from its trait C (blocking_class,
// async_class): construction, the drop, login and logout are C's own;
// every other call comes from the areas' blocks, one per area:
//   const method_block *const Velvona_blocks[] = {&session_block<blocking_class>};
//   class_spec Velvona_spec = client_spec<blocking_class>(Velvona_blocks);
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <span>
#include <string>

#include "client/calls.h"
#include "client/clientObjects.h"
#include "client/sessionCalls.h"
#include "glue/args.h"
#include "glue/pyclass.h"

namespace velvona::py {

// What both client traits share; a trait adds its name, text signature,
// class_spec and modes (blocking_class, async_class).
template <class Value, bool Blocking> struct client_base {
  static constexpr bool blocking = Blocking;
  using value = Value;
  using object = cell_object<Value>;

  // Each class's own (velvona.cpp, velvonaAsync.cpp).
  static PyObject *create(PyTypeObject *type, ClientOptions &options);
  // Everything the drop does before the memory goes back.
  static void teardown(Value &v);
  static PyObject *login(Value &v, Login::Args &la);
  static PyObject *logout(Value &v, Logout::Args &);
};

namespace client_class {

template <class C> inline const signature new_signature(C::name, C::doc);

template <class C> PyObject *create(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  PyObject *a[2];
  if (!new_signature<C>.match(args, kwargs, a)) return nullptr;
  ClientOptions o;
  if (!arg(a[0], "simulation", o.simulation) || !arg(a[1], "proxy", o.proxy)) return nullptr;
  return C::create(type, o);
}

// The callables and the context a client holds take part in cycle
// collection: a callback that holds its client (a bound method of an object
// that keeps the client) is freed with it, and its threads stop.
template <class C> int traverse(PyObject *self, visitproc visitor, void *arg) {
  if (int r = visitor(reinterpret_cast<PyObject *>(Py_TYPE(self)), arg)) return r;
  return reinterpret_cast<typename C::object *>(self)->value.shared->visit_slots(visitor, arg);
}
template <class C> int clear(PyObject *self) {
  reinterpret_cast<typename C::object *>(self)->value.shared->clear_slots();
  return 0;
}

// Threads joined and the state dropped by C, then the memory.
template <class C> void dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  C::teardown(reinterpret_cast<typename C::object *>(self)->value);
  dealloc_body<typename C::object>(self);
}

template <class C> struct tables {
  static inline PyMethodDef methods[] = {
      own_row<C, Login, &C::login>(),
      own_row<C, Logout, &C::logout>(),
      {nullptr, nullptr, 0, nullptr},
  };
  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void *>(entry<create<C>>)},
      {Py_tp_traverse, reinterpret_cast<void *>(traverse<C>)},
      {Py_tp_clear, reinterpret_cast<void *>(clear<C>)},
      {0, nullptr},
  };
};

}  // namespace client_class

template <class C> class_spec client_spec(std::span<const method_block *const> blocks) {
  return {
      .name = C::name,
      .doc = C::doc,
      .basicsize = sizeof(typename C::object),
      .dealloc = entry<client_class::dealloc<C>>,
      .own = {.methods = client_class::tables<C>::methods, .slots = client_class::tables<C>::slots},
      .blocks = blocks,
  };
}

}  // namespace velvona::py
