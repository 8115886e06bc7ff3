#include "glue/pyclass.h"

#include <deque>
#include <string>
#include <vector>

namespace velvona::py {

namespace {

// Storage that a built type points into for the life of the process: the
// host keeps the name and the method, getter and member tables by pointer.
struct type_storage {
  std::string full_name;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<PyMemberDef> members;
};
std::deque<type_storage> g_storage;

// Integer indexing of a class that has __getitem__ reaches it as an int.
PyObject *sq_item_adaptor(PyObject *self, Py_ssize_t i) {
  PyObject *index = PyLong_FromSsize_t(i);
  if (!index) return nullptr;
  PyObject *r = Py_TYPE(self)->tp_as_mapping->mp_subscript(self, index);
  Py_DECREF(index);
  return r;
}

template <class F> void each_block(const class_spec &spec, F &&f) {
  f(spec.own);
  for (const method_block *b : spec.blocks) f(*b);
}

}  // namespace

void raise_chained(const std::string &text) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  PyObject *msg = PyUnicode_FromString(text.c_str());
  PyObject *exc = msg ? PyObject_CallOneArg(PyExc_RuntimeError, msg) : nullptr;
  Py_XDECREF(msg);
  if (!exc) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return;
  }
  if (value) PyException_SetCause(exc, value);  // steals value
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyErr_SetObject(PyExc_RuntimeError, exc);
  Py_DECREF(exc);
}

namespace {

// Sets the class attributes; on failure RuntimeError "An error occurred
// while initializing `Name.attr`" chained to the attribute's error.
bool install_class_attrs(const class_spec &spec, PyTypeObject *type) {
  bool ok = true;
  each_block(spec, [&](const method_block &b) {
    if (!ok || !b.class_attrs) return;
    for (const class_attr *a = b.class_attrs; a->name; ++a) {
      PyObject *value = a->make();
      if (!value) {
        raise_chained(std::string("An error occurred while initializing `") + spec.name + "." +
                      a->name + "`");
        ok = false;
        return;
      }
      const int rc = PyObject_SetAttrString(reinterpret_cast<PyObject *>(type), a->name, value);
      Py_DECREF(value);
      if (rc < 0) {
        raise_chained(std::string("An error occurred while initializing `") + spec.name +
                      ".__dict__`");
        ok = false;
        return;
      }
    }
  });
  return ok;
}

}  // namespace

PyTypeObject *build_type(class_spec &spec) {
  if (spec.type) return spec.type;
  type_storage &st = g_storage.emplace_back();
  st.full_name = std::string("builtins.") + spec.name;

  std::vector<PyType_Slot> slots;
  bool constructible = false;
  bool subscript = false;
  bool collected = false;
  each_block(spec, [&](const method_block &b) {
    if (b.methods) {
      for (PyMethodDef *m = b.methods; m->ml_name; ++m) st.methods.push_back(*m);
    }
    if (b.getset) {
      for (PyGetSetDef *g = b.getset; g->name; ++g) st.getset.push_back(*g);
    }
    if (b.members) {
      for (PyMemberDef *m = b.members; m->name; ++m) st.members.push_back(*m);
    }
    if (b.slots) {
      for (PyType_Slot *s = b.slots; s->slot; ++s) {
        slots.push_back(*s);
        constructible |= s->slot == Py_tp_new;
        subscript |= s->slot == Py_mp_subscript;
        collected |= s->slot == Py_tp_traverse;
      }
    }
  });
  st.methods.push_back({nullptr, nullptr, 0, nullptr});
  st.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  st.members.push_back({nullptr, 0, 0, 0, nullptr});

  if (spec.doc && spec.doc[0]) slots.push_back({Py_tp_doc, const_cast<char *>(spec.doc)});
  if (st.methods.size() > 1) slots.push_back({Py_tp_methods, st.methods.data()});
  if (st.getset.size() > 1) slots.push_back({Py_tp_getset, st.getset.data()});
  if (st.members.size() > 1) slots.push_back({Py_tp_members, st.members.data()});
  if (subscript) slots.push_back({Py_sq_item, reinterpret_cast<void *>(sq_item_adaptor)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void *>(spec.dealloc)});
  slots.push_back({0, nullptr});

  // No base-type flag: no class of the module can be subclassed. Only a
  // class with a traverse slot (the client classes, which hold callables)
  // takes part in cycle collection.
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (collected) flags |= Py_TPFLAGS_HAVE_GC;
  if (!constructible) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec ts = {st.full_name.c_str(), static_cast<int>(spec.basicsize), 0, flags,
                    slots.data()};
  PyObject *type = PyType_FromSpec(&ts);
  if (!type) {
    g_storage.pop_back();
    raise_chained(std::string("An error occurred while initializing class ") + spec.name);
    return nullptr;
  }
  // Variants are objects of the class itself: making one asks for this
  // type, which must already be there.
  spec.type = reinterpret_cast<PyTypeObject *>(type);
  if (!install_class_attrs(spec, spec.type)) {
    raise_chained(std::string("An error occurred while initializing class ") + spec.name);
    spec.type = nullptr;
    Py_DECREF(type);
    return nullptr;
  }
  return spec.type;
}

}  // namespace velvona::py
