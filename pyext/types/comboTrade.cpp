// ComboTrade: contract, order result and status of a combination order.
#include "classes.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/values.h"

namespace velvona::py {

PyObject *combo_contract_into_py(ComboContract value);  // comboContract.cpp
PyObject *combo_status_into_py(ComboStatus value);      // comboStatus.cpp

namespace {

using ComboTradeObject = cell_object<ComboTrade>;

constexpr char kComboTradeDoc[] = "ComboTrade(contract)\n--\n\n";
const signature ComboTrade_new_sig("ComboTrade", kComboTradeDoc);

// A new trade has an empty order and an Inactive status without deals.
PyObject *ComboTrade_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  PyObject *a[1];
  if (!ComboTrade_new_sig.match(args, kwargs, a)) return nullptr;
  // Only the contract is filled in below; the order and the status keep the values their default
  // initialisation gives them.
  ComboTrade v;
  // The error set by the converter speaks of a ComboContract in general, so it is reworded to name
  // the parameter.
  if (!combo_contract_from_py(a[0], v.contract)) {
    reword_argument_error("contract");
    return nullptr;
  }
  return alloc<ComboTradeObject>(type, std::move(v));
}

// Shared body of the getters and the repr. The borrow is held while f runs and ends on return, so
// f must not keep its reference to the trade. f returns a new reference, or null with an error
// set, and that result is passed on unchanged.
template <class F>
PyObject *with_trade(PyObject *self, F &&f) {
  self_ref<ComboTradeObject> me;
  if (!me.shared(self, ComboTrade_spec)) return nullptr;
  return f(me->value);
}

PyObject *ComboTrade_contract(PyObject *self, void *) {
  // The converter takes its argument by value, so Python gets a copy: two reads of trade.contract
  // give two distinct objects.
  return with_trade(self, [](const ComboTrade &t) { return combo_contract_into_py(t.contract); });
}
PyObject *ComboTrade_order(PyObject *self, void *) {
  return with_trade(self, [](const ComboTrade &t) { return order_result_into_py(t.order); });
}
PyObject *ComboTrade_status(PyObject *self, void *) {
  // Also a copy, so a status object read earlier does not follow later changes to the trade; read
  // the attribute again to see them.
  return with_trade(self, [](const ComboTrade &t) { return combo_status_into_py(t.status); });
}
PyObject *ComboTrade_repr(PyObject *self) {
  return with_trade(self, [](const ComboTrade &t) { return to_py(format_combo_trade(t)); });
}

PyGetSetDef ComboTrade_getset[] = {
    {"contract", entry<ComboTrade_contract>, nullptr, nullptr, nullptr},
    {"order", entry<ComboTrade_order>, nullptr, nullptr, nullptr},
    {"status", entry<ComboTrade_status>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot ComboTrade_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(entry<ComboTrade_new>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<ComboTrade_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec ComboTrade_spec = {
    .name = "ComboTrade",
    .doc = kComboTradeDoc,
    .basicsize = sizeof(ComboTradeObject),
    .dealloc = dealloc<ComboTradeObject>,
    .own = {.getset = ComboTrade_getset, .slots = ComboTrade_slots},
};

// The trade is taken by value and moved into the new object, so a caller that is finished with its
// own can pass it with std::move and avoid copying the legs and deals.
PyObject *combo_trade_into_py(ComboTrade value) {
  return create<ComboTradeObject>(ComboTrade_spec, std::move(value));
}

}  // namespace velvona::py
