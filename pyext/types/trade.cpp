// Trade: contract, order result and status of one order. Each read of a
// part makes a new object over a copy of it.
#include "classes.h"
#include "glue/convert.h"
#include "glue/pyclass.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using TradeObject = cell_object<Trade>;

// Shared entry for the getters and repr: takes shared access, then runs f on the record. f must
// return a new reference or null with the error set, and must not keep the Trade reference, which
// belongs to self.
template <class F>
PyObject *with_trade(PyObject *self, F &&f) {
  self_ref<TradeObject> me;
  if (!me.shared(self, Trade_spec)) return nullptr;
  return f(me->value);
}

// t is const, so passing t.contract by value copies it; the new object remains usable after the
// Trade is gone.
PyObject *Trade_contract(PyObject *self, void *) {
  return with_trade(self, [](const Trade &t) { return base_contract_into_py(t.contract); });
}
PyObject *Trade_order(PyObject *self, void *) {
  return with_trade(self, [](const Trade &t) { return order_result_into_py(t.order); });
}
PyObject *Trade_status(PyObject *self, void *) {
  return with_trade(self, [](const Trade &t) { return order_status_into_py(t.status); });
}
PyObject *Trade_repr(PyObject *self) {
  return with_trade(self, [](const Trade &t) { return to_py(format_trade(t)); });
}

// The null setters make the three parts read-only: assigning to one raises AttributeError. The
// all-null entry ends the table.
PyGetSetDef Trade_getset[] = {
    {"contract", entry<Trade_contract>, nullptr, nullptr, nullptr},
    {"order", entry<Trade_order>, nullptr, nullptr, nullptr},
    {"status", entry<Trade_status>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot Trade_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<Trade_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec Trade_spec = {
    .name = "Trade",
    .doc = "",
    .basicsize = sizeof(TradeObject),
    .dealloc = dealloc<TradeObject>,
    .own = {.getset = Trade_getset, .slots = Trade_slots},
};

// Moves the three parts in together, so no Trade is visible with some of them unset.
PyObject *trade_into_py(Trade value) { return create<TradeObject>(Trade_spec, std::move(value)); }

}  // namespace velvona::py
