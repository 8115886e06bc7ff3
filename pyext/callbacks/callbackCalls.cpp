/*
 * Helpers behind the callback setters and decorators, which borrow Python's own functools, inspect
 * and asyncio and report failure as a null or -1 with the Python error pending.
 */
#include "callbacks/callbackCalls.h"

#include <memory>

#include "glue/closure.h"

namespace velvona::py::callbacks {

ref bind_callback(PyObject *cb, CallbackSlot &context, bool bind) {
  if (!bind) return ref::borrow(cb);
  ref ctx = context.get();
  if (!ctx) return raise(ClientText::ContextNotSet), ref();
  ref functools(PyImport_ImportModule("functools"));
  if (!functools) return ref();
  // The context becomes the first positional argument, so cb is later called as cb(ctx, item). The
  // partial owns its reference: replacing the slot's context afterwards does not change callbacks
  // already bound.
  return ref(PyObject_CallMethod(functools.get(), "partial", "OO", cb, ctx.get()));
}

int is_coroutine_function(PyObject *cb) {
  ref inspect(PyImport_ImportModule("inspect"));
  if (!inspect) return -1;
  // The parentheses in "(O)" keep a tuple from being unpacked into separate arguments.
  ref r(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "(O)", cb));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

ref running_loop() {
  ref asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return ref();
  return ref(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
}

PyObject *make_decorator(PyObject *client, const char *setter, const char *name, int bind) {
  // Keeps the client alive as long as the decorator.
  auto held = std::make_shared<ref>(ref::borrow(client));
  // `setter` is captured as a bare pointer, so its text must outlive the closure.
  return make_closure(name, [held, setter, bind](PyObject *args, PyObject *) -> PyObject * {
    if (PyTuple_GET_SIZE(args) != 1) return raise(ClientText::DecoratorArity);
    PyObject *cb = PyTuple_GET_ITEM(args, 0);
    ref r(bind < 0 ? PyObject_CallMethod(held->get(), setter, "(O)", cb)
                   : PyObject_CallMethod(held->get(), setter, "OO", cb, bind ? Py_True : Py_False));
    if (!r) return nullptr;
    // Handing cb back keeps the decorated name bound to the function instead of the setter's
    // result.
    return Py_NewRef(cb);
  });
}

}  // namespace velvona::py::callbacks
