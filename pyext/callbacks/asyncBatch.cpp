#include "callbacks/asyncBatch.h"

#include "glue/gil.h"

namespace velvona::py::handlers {

namespace {

// Compiled from source: a coroutine function is the one thing an asyncio
// task can run that the C API cannot make directly.
// Callbacks that never suspend would hold the loop for the whole batch: the
// batch lets the loop run what else is ready once it has held it for 2 ms.
// chain maps a loop to the end of the thread's last batch begun on it: a
// batch begins its calls once the one before it has ended, so a batch
// that pauses, or whose coroutine suspends, is not overtaken.
// A call that raises is reported without this function's frame, as the
// callee's own error.
constexpr char kSource[] = R"(
import asyncio
from time import monotonic
from types import CoroutineType

async def run_batch(callback, items, spread, failed, refused, finished, loop, chain,
                    _now=monotonic, _pause=asyncio.sleep, _wait=asyncio.wait,
                    _coroutine=CoroutineType, _iscoroutine=asyncio.iscoroutine,
                    _cancelled=asyncio.CancelledError, _current=asyncio.current_task):
    before = chain.get(loop)
    done = chain[loop] = loop.create_future()
    try:
        if before is not None and not before.done():
            await _wait((before,))
        due = _now() + 0.002
        for item in items:
            try:
                coroutine = callback(*item) if spread else callback(item)
            except Exception as e:
                failed(e.with_traceback(e.__traceback__.tb_next))
            else:
                if type(coroutine) is _coroutine or _iscoroutine(coroutine):
                    try:
                        await coroutine
                    except _cancelled:
                        if _current().cancelling():
                            raise
                    except Exception as e:
                        failed(e)
                else:
                    refused()
            if _now() >= due:
                await _pause(0)
                due = _now() + 0.002
    finally:
        if chain.get(loop) is done:
            del chain[loop]
        done.set_result(None)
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
