// _WorkerProbe: private hooks for the tests of the callback-mode workers:
// a conversion the worker makes that fails on request (no broker reply can
// make one fail), and place_order with a short default time-out, so that a
// reply later than the worker's wait takes a fraction of a second to show.
// Not in __all__.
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

// place_order whose worker waits 300 ms for its reply.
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
