// _WorkerProbe: private hooks for the tests of the callback-mode workers:
// a conversion the worker makes, or the start of its thread, that fails on
// request (no broker reply can make the one fail, nor a test the other),
// and place_order with a short default time-out, so that a reply later
// than the method's default takes a fraction of a second to show. Not in
// __all__.
#include <optional>

#include "client/blockingCalls.h"
#include "client/worker.h"
#include "glue/args.h"
#include "orders/orderCalls.h"
#include "probe/probes.h"

namespace velvona::py {

namespace {

// The worker conversions still to pass before the one that fails; -1: none
// fails. Read and written with the interpreter lock held.
long g_conversions_before_fault = -1;

bool conversion_fault() {
  if (g_conversions_before_fault < 0) return false;
  if (g_conversions_before_fault-- > 0) return false;
  PyErr_SetString(PyExc_RuntimeError, "conversion failed on request");
  return true;
}

constexpr char kFailConversionDoc[] =
    "fail_conversion(after)\n--\n\n"
    "Makes the worker conversion after the next `after` ones fail with RuntimeError; None\n"
    "lets every conversion pass again.";
const signature WorkerProbe_fail_sig("_WorkerProbe", kFailConversionDoc);

PyObject *WorkerProbe_fail_conversion(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) {
  PyObject *a[1];
  if (!WorkerProbe_fail_sig.match(args, nargs, kwnames, a)) return nullptr;
  std::optional<std::uint32_t> after;
  if (!arg(a[0], "after", after)) return nullptr;
  g_conversions_before_fault = after ? static_cast<long>(*after) : -1;
  g_worker_conversion_fault = &conversion_fault;
  Py_RETURN_NONE;
}

// Read and written with the interpreter lock held.
bool g_spawn_fails = false;

bool spawn_fault() { return g_spawn_fails; }

constexpr char kFailSpawnDoc[] =
    "fail_spawn(on)\n--\n\n"
    "While `on` is true, every callback-mode worker's thread fails to start.";
const signature WorkerProbe_spawn_sig("_WorkerProbe", kFailSpawnDoc);

PyObject *WorkerProbe_fail_spawn(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) {
  PyObject *a[1];
  if (!WorkerProbe_spawn_sig.match(args, nargs, kwnames, a)) return nullptr;
  int on = PyObject_IsTrue(a[0]);
  if (on < 0) return nullptr;
  g_spawn_fails = on != 0;
  g_worker_spawn_fault = &spawn_fault;
  Py_RETURN_NONE;
}

// place_order whose default time-out is 300 ms.
struct ShortPlaceOrder : PlaceOrderCall {
  static constexpr char name[] = "place_order_cb";
  static constexpr char blocking_doc[] =
      "place_order_cb($self, contract, order, timeout=300, cb=None)\n--\n\n";
};

constexpr char kPlaceOrderCbDoc[] =
    "place_order_cb(client, contract, order, timeout=None, cb=None)\n--\n\n"
    "Velvona.place_order with a default time-out of 300 ms.";
const signature WorkerProbe_place_sig("_WorkerProbe", kPlaceOrderCbDoc);

PyObject *WorkerProbe_place_order_cb(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) {
  PyObject *a[5];
  if (!WorkerProbe_place_sig.match(args, nargs, kwnames, a)) return nullptr;
  return calls::body<blocking_class, ShortPlaceOrder>(a[0], call_args(WorkerProbe_place_sig, a));
}

constexpr int kStaticFast = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef WorkerProbe_methods[] = {
    {"fail_conversion", method<WorkerProbe_fail_conversion>(), kStaticFast, kFailConversionDoc},
    {"fail_spawn", method<WorkerProbe_fail_spawn>(), kStaticFast, kFailSpawnDoc},
    {"place_order_cb", method<WorkerProbe_place_order_cb>(), kStaticFast, kPlaceOrderCbDoc},
    {nullptr, nullptr, 0, nullptr},
};

struct WorkerProbeValue {};
using WorkerProbeObject = frozen_object<WorkerProbeValue>;

}  // namespace

class_spec WorkerProbe_spec = {
    .name = "_WorkerProbe",
    .doc = "",
    .basicsize = sizeof(WorkerProbeObject),
    .dealloc = dealloc<WorkerProbeObject>,
    .own = {.methods = WorkerProbe_methods},
};

}  // namespace velvona::py
