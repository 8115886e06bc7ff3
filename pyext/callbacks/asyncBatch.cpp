#include "callbacks/asyncBatch.h"

#include <chrono>
#include <utility>

#include "glue/gil.h"
#include "glue/pyclass.h"
#include "velvona/stream/lazyRecord.h"

namespace velvona::py::handlers {

namespace {

// How long a batch holds its loop before it lets the loop run what else is
// ready, and how many items ahead the next one's lines are asked for.
constexpr std::chrono::microseconds kHold{2000};
constexpr std::size_t kItemsAhead = 4;

// The iterator run_batch takes its items from. Each item's reference goes
// to the caller (an item dies once its coroutine is done, while its lines
// are still near, not with the whole batch at its end), and the items
// still to come are asked for a few ahead: an item was made on the
// handler thread's core. Once the batch has held the loop for kHold since
// its first item or its last pause, the next step gives the iterator
// itself instead of an item, for the batch to pause on.
struct BatchItems {
  explicit BatchItems(std::vector<PyObject *> &&v) : items(std::move(v)) {}
  BatchItems(BatchItems &&o) noexcept
      : items(std::move(o.items)), next(std::exchange(o.next, 0)), due(o.due), paused(o.paused) {
    o.items.clear();
  }
  BatchItems(const BatchItems &) = delete;
  ~BatchItems() {
    for (std::size_t i = next; i < items.size(); ++i) Py_DECREF(items[i]);
  }
  std::vector<PyObject *> items;  // owned from `next` on
  std::size_t next = 0;
  std::chrono::steady_clock::time_point due{};
  bool paused = true;  // `due` is set at the next step
};
using BatchItemsObject = cell_object<BatchItems>;

PyObject *BatchItems_iter(PyObject *self) { return Py_NewRef(self); }

// Unguarded: nothing here can fail or throw, and it runs once per item.
PyObject *BatchItems_next(PyObject *self) {
  BatchItems &b = reinterpret_cast<BatchItemsObject *>(self)->value;
  const auto now = std::chrono::steady_clock::now();
  if (b.paused) {
    b.due = now + kHold;
    b.paused = false;
  } else if (now >= b.due) {
    b.paused = true;
    return Py_NewRef(self);
  }
  if (b.next == b.items.size()) return nullptr;
  if (b.next + kItemsAhead < b.items.size()) {
    const auto *at = reinterpret_cast<const char *>(b.items[b.next + kItemsAhead]);
    stream::prefetch_for_write(at);
    stream::prefetch_for_write(at + stream::kCacheLine);
  }
  return b.items[b.next++];
}

PyType_Slot BatchItems_slots[] = {
    {Py_tp_iter, reinterpret_cast<void *>(entry<BatchItems_iter>)},
    {Py_tp_iternext, reinterpret_cast<void *>(BatchItems_next)},
    {0, nullptr},
};

// Not published: only run_batch sees one.
class_spec BatchItems_spec = {
    .name = "_BatchItems",
    .doc = "",
    .basicsize = sizeof(BatchItemsObject),
    .dealloc = dealloc<BatchItemsObject>,
    .own = {.slots = BatchItems_slots},
};

// Compiled from source: a coroutine function is the one thing an asyncio
// task can run that the C API cannot make directly.
// Callbacks that never suspend would hold the loop for the whole batch: the
// items (BatchItems above) give themselves once the batch has held the
// loop for 2 ms, and the batch then lets the loop run what else is ready.
// chain maps a loop to the end of the thread's last batch begun on it: a
// batch begins its calls once the one before it has ended, so a batch
// that pauses, or whose coroutine suspends, is not overtaken.
// A call that raises is reported without this function's frame, as the
// callee's own error.
constexpr char kSource[] = R"(
import asyncio
from types import CoroutineType

async def run_batch(callback, items, spread, failed, refused, finished, loop, chain,
                    _pause=asyncio.sleep, _wait=asyncio.wait, _coroutine=CoroutineType,
                    _iscoroutine=asyncio.iscoroutine, _cancelled=asyncio.CancelledError,
                    _current=asyncio.current_task):
    before = chain.get(loop)
    done = chain[loop] = loop.create_future()
    try:
        if before is not None and not before.done():
            await _wait((before,))
        for item in items:
            if item is items:
                await _pause(0)
                continue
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

PyObject *batch_items(std::vector<PyObject *> &&items) {
  return create<BatchItemsObject>(BatchItems_spec, BatchItems(std::move(items)));
}

}  // namespace velvona::py::handlers
