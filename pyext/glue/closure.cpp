/*
 * Wraps a C++ callable as a Python function: make_closure puts the callable in a heap block owned
 * by a capsule, the capsule becomes the function's self, and closure_entry unpacks it on each call
 * to run the body.
 */
#include "glue/closure.h"

#include <string>

#include "glue/panic.h"

namespace velvona::py {

namespace {

constexpr char kCapsuleName[] = "velvona._core.closure";

struct closure_block {
  // The function object keeps a pointer to `def`, so it must live as long as the function.
  PyMethodDef def;
  std::string name;
  closure_body body;
};

PyObject *closure_entry(PyObject *capsule, PyObject *args, PyObject *kwargs) {
  return guard([&]() -> PyObject * {
    auto *block = static_cast<closure_block *>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (!block) return nullptr;
    return block->body(args, kwargs);
  });
}

void closure_destructor(PyObject *capsule) {
  auto *block = static_cast<closure_block *>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (!block) {
    PyErr_Clear();
    return;
  }
  // The body's captures are py::refs: dropping them is safe on any thread.
  delete block;
}

}  // namespace

PyObject *make_closure(const char *name, closure_body body, PyObject *module) {
  auto *block = new closure_block{{}, name, std::move(body)};
  block->def = {block->name.c_str(),
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(closure_entry)),
                METH_VARARGS | METH_KEYWORDS, ""};
  PyObject *capsule = PyCapsule_New(block, kCapsuleName, closure_destructor);
  if (!capsule) {
    delete block;
    return nullptr;
  }
  // If this fails, the decref below frees the block through the capsule's destructor.
  PyObject *fn = PyCMethod_New(&block->def, capsule, module, nullptr);
  Py_DECREF(capsule);  // the function keeps it
  return fn;
}

}  // namespace velvona::py
