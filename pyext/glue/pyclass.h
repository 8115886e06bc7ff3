#pragma once
// Classes of the module: object layout, the class description a type is
// built from, object creation and release, receiver checks and borrowing.
//
// Layout of an object: the host's header, the class's value inline, and for
// a mutable class one borrow word after it:
//    0   not borrowed
//    n   n shared borrows in progress (readers)
//   -1   one exclusive borrow (a writer)
// The word is only changed atomically, because a body that holds a borrow
// may give up the interpreter lock while it waits, and another thread may
// then enter a method of the same object. A borrow is never waited for: a
// conflicting one fails at once with RuntimeError "Already borrowed" or
// "Already mutably borrowed".
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "glue/args.h"
#include "glue/panic.h"

namespace velvona::py {

// An object of an immutable class: the value never changes after creation.
template <class T> struct frozen_object {
  PyObject_HEAD
  T value;
};

// An object of a mutable class.
template <class T> struct cell_object {
  PyObject_HEAD
  T value;
  std::atomic<std::intptr_t> borrow_flag;
};

template <class O>
concept has_borrow_flag = requires(O o) { o.borrow_flag; };

// A class attribute set on the type after it is built (enum variants).
struct class_attr {
  const char *name;
  PyObject *(*make)();  // new reference, or null with the exception set
};

// One block of a class's items. Every array ends with its zero entry
// ({nullptr} or {0, nullptr}); a null pointer means none.
struct method_block {
  PyMethodDef *methods = nullptr;
  PyGetSetDef *getset = nullptr;  // read-only attributes: leave `set` null
  PyMemberDef *members = nullptr;
  PyType_Slot *slots = nullptr;  // Py_tp_new, Py_tp_repr, ...
  const class_attr *class_attrs = nullptr;
};

// What a class's type is built from. `own` holds the items declared with
// the class; `blocks` the blocks other areas contribute (the client
// classes have one per area). The type is built once and kept for the
// process.
struct class_spec {
  const char *name;  // "Velvona": published under this name
  const char *doc;   // "" or "Velvona(simulation=None, proxy=None)\n--\n\n..."
  Py_ssize_t basicsize;
  destructor dealloc;  // py::dealloc<FooObject>
  method_block own;
  std::span<const method_block *const> blocks = {};
  PyTypeObject *type = nullptr;  // built type; filled by build_type
};

// Sets RuntimeError(text) with the pending exception, if any, as its cause.
// Lock held.
void raise_chained(const std::string &text);

// Builds the type (once). On failure returns null with RuntimeError "An
// error occurred while initializing class {name}" set, chained to the
// host's error; the next call tries again. Lock held.
PyTypeObject *build_type(class_spec &spec);

// The type for use at run time: builds it if needed; a failure is fatal
// ("failed to create type object for `{name}`"), since it means a broken
// build rather than bad input.
inline PyTypeObject *type_of(class_spec &spec) {
  if (spec.type) return spec.type;
  PyTypeObject *t = build_type(spec);
  if (!t) {
    PyErr_WriteUnraisable(nullptr);
    throw panic(std::string("failed to create type object for `") + spec.name + "`");
  }
  return t;
}

// True when obj's type is the class or a subclass.
inline bool is_instance(PyObject *obj, class_spec &spec) {
  PyTypeObject *t = type_of(spec);
  return Py_TYPE(obj) == t || PyType_IsSubtype(Py_TYPE(obj), t);
}

// Allocates an object of `type` (the class or a subtype handed to
// `__new__`) holding `value`; the borrow word starts at 0. Returns null
// with the host's error when allocation fails (the value is dropped).
template <class O, class V> PyObject *alloc(PyTypeObject *type, V &&value) {
  PyObject *obj = type->tp_alloc(type, 0);
  if (!obj) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  O *o = reinterpret_cast<O *>(obj);
  try {
    using T = decltype(o->value);
    new (&o->value) T(std::forward<V>(value));
  } catch (...) {
    type->tp_free(obj);
    Py_DECREF(type);
    throw;
  }
  if constexpr (has_borrow_flag<O>) new (&o->borrow_flag) std::atomic<std::intptr_t>(0);
  return obj;
}

// A new object of the class around `value` (the create_<c>_object family).
template <class O, class V> PyObject *create(class_spec &spec, V &&value) {
  return alloc<O>(type_of(spec), std::forward<V>(value));
}

// The release entry of a class: drops the value and frees the object.
template <class O> void dealloc_body(PyObject *self) {
  O *o = reinterpret_cast<O *>(self);
  using T = decltype(o->value);
  o->value.~T();
  // The type may go with its last instance: keep it until the memory is back.
  PyTypeObject *type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}
template <class O> void dealloc(PyObject *self) {
  guard([&] { dealloc_body<O>(self); });
}

// A borrow of one object's value, given back when the holder goes.
class borrow {
 public:
  borrow() = default;
  borrow(const borrow &) = delete;
  borrow &operator=(const borrow &) = delete;
  ~borrow() { release(); }

  // False with RuntimeError "Already mutably borrowed" set while an
  // exclusive borrow is held.
  bool shared(std::atomic<std::intptr_t> &flag);
  // False with RuntimeError "Already borrowed" set while any borrow is held.
  bool exclusive(std::atomic<std::intptr_t> &flag);
  void release();

 private:
  std::atomic<std::intptr_t> *flag_ = nullptr;
  bool exclusive_ = false;
};

// The receiver (or an object argument) checked against its class and
// borrowed for the call:
//   py::self_ref<AccountObject> self;
//   if (!self.shared(self_obj, Account_spec)) return nullptr;
//   use(self->value);
// An immutable class takes no borrow. A failed check leaves nothing held.
template <class O> class self_ref {
 public:
  bool check(PyObject *obj, class_spec &spec) {
    if (!is_instance(obj, spec)) return not_instance(obj, spec.name);
    obj_ = reinterpret_cast<O *>(obj);
    return true;
  }
  bool shared(PyObject *obj, class_spec &spec) {
    if (!is_instance(obj, spec)) return not_instance(obj, spec.name);
    if constexpr (has_borrow_flag<O>) {
      if (!borrow_.shared(reinterpret_cast<O *>(obj)->borrow_flag)) return false;
    }
    obj_ = reinterpret_cast<O *>(obj);
    return true;
  }
  bool exclusive(PyObject *obj, class_spec &spec) {
    static_assert(has_borrow_flag<O>, "an immutable class is never borrowed exclusively");
    if (!is_instance(obj, spec)) return not_instance(obj, spec.name);
    if (!borrow_.exclusive(reinterpret_cast<O *>(obj)->borrow_flag)) return false;
    obj_ = reinterpret_cast<O *>(obj);
    return true;
  }
  O *operator->() const { return obj_; }
  O *get() const { return obj_; }
  PyObject *object() const { return reinterpret_cast<PyObject *>(obj_); }

 private:
  O *obj_ = nullptr;
  borrow borrow_;
};

}  // namespace velvona::py
