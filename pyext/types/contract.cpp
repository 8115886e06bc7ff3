// Contract: one instrument as the contract table holds it. Read-only and
// made only by the lookups of the contract views.
#include "classes.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using ContractObject = cell_object<ContractRecord>;

PyObject *Contract_repr(PyObject *self) {
  self_ref<ContractObject> me;
  if (!me.shared(self, Contract_spec)) return nullptr;
  return to_py(format_contract(me->value));
}

#define F_(name) VN_FIELD(ContractObject, Contract_spec, name)
PyGetSetDef Contract_getset[] = {
    F_(security_type),
    F_(exchange),
    F_(code),
    F_(symbol),
    F_(name),
    F_(category),
    F_(currency),
    F_(delivery_month),
    F_(delivery_date),
    F_(strike_price),
    F_(option_right),
    F_(underlying_kind),
    F_(underlying_code),
    F_(unit),
    F_(multiplier),
    F_(limit_up),
    F_(limit_down),
    F_(reference),
    F_(update_date),
    F_(margin_trading_balance),
    F_(short_selling_balance),
    F_(day_trade),
    F_(target_code),
    VN_GETSET_END,
};
#undef F_

PyType_Slot Contract_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<Contract_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec Contract_spec = {
    .name = "Contract",
    .doc = "",
    .basicsize = sizeof(ContractObject),
    .dealloc = dealloc<ContractObject>,
    .own = {.getset = Contract_getset, .slots = Contract_slots},
};

PyObject *contract_into_py(ContractRecord value) {
  return create<ContractObject>(Contract_spec, std::move(value));
}

// The identifying fields of a Contract; an empty target code means none.
bool contract_identity_from_py(PyObject *obj, BaseContract &out) {
  self_ref<ContractObject> me;
  if (!me.shared(obj, Contract_spec)) return false;
  const ContractRecord &c = me->value;
  out.security_type = c.security_type;
  out.exchange = c.exchange;
  out.code = c.code;
  out.target_code.reset();
  if (!c.target_code.empty()) out.target_code = c.target_code;
  return true;
}

}  // namespace velvona::py
