#include "callbacks/asyncBatch.h"

#include "glue/gil.h"

namespace velvona::py::handlers {

namespace {

// Compiled from source: a coroutine function is the one thing an asyncio
// task can run that the C API cannot make directly.
constexpr char kSource[] = R"(
import asyncio

async def run_batch(coroutines, failed, finished, loop):
    pending = iter(coroutines)
    try:
        for coroutine in pending:
            try:
                await coroutine
            except asyncio.CancelledError:
                if asyncio.current_task().cancelling():
                    raise
            except Exception as e:
                failed(e)
    finally:
        for coroutine in pending:
            coroutine.close()
        finished(loop)
)";

}  // namespace

PyObject *batch_runner() {
  ref code(Py_CompileString(kSource, "<velvona callbacks>", Py_file_input));
  if (!code) return nullptr;
  ref globals(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
    return nullptr;
  ref done(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!done) return nullptr;
  PyObject *f = PyDict_GetItemString(globals.get(), "run_batch");  // borrowed
  if (!f) return PyErr_SetString(PyExc_RuntimeError, "run_batch is missing"), nullptr;
  return Py_NewRef(f);
}

}  // namespace velvona::py::handlers
