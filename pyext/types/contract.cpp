// Contract: one instrument as the contract table holds it. Read-only and
// made only by the lookups of the contract views.
//
// A lookup makes a Contract of the row it found without reading the row:
// in a large table each of the row's 23 cells is a cache miss (and a page
// of its own) while the index a lookup probes is a few. Its first use (a
// field, its text, an order or a subscription naming it) reads the whole
// row into a record of its own and lets the table go, so that a Contract
// kept and used outlives its table without holding it. The table never
// changes, so what it reads is what the lookup would have read; the lookup
// has checked that the row reads.
#include <memory>

#include "classes.h"
#include "glue/convert.h"
#include "types/contractViews.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

struct ContractValue {
  ContractTableRef table;  // until the row is read
  std::size_t row = 0;
  std::unique_ptr<ContractRecord> record;

  // The record, read from the table on first use; null with the error set
  // when that fails.
  const ContractRecord *get() {
    if (record) return record.get();
    auto read = table->row_to_record(row);
    if (!read) {
      PyErr_SetString(PyExc_RuntimeError, "the contract's row can no longer be read");
      return nullptr;
    }
    record = std::make_unique<ContractRecord>(std::move(*read));
    table.reset();
    return record.get();
  }
};
using ContractObject = cell_object<ContractValue>;

const ContractRecord *record_of(PyObject *self) {
  self_ref<ContractObject> me;
  if (!me.shared(self, Contract_spec)) return nullptr;
  return me->value.get();
}

PyObject *Contract_repr(PyObject *self) {
  const ContractRecord *c = record_of(self);
  return c ? to_py(format_contract(*c)) : nullptr;
}

template <auto Member>
PyObject *Contract_field(PyObject *self, void *) {
  const ContractRecord *c = record_of(self);
  return c ? field_to_py(c->*Member) : nullptr;
}

#define F_(name) \
  PyGetSetDef { #name, entry<Contract_field<&ContractRecord::name>>, nullptr, nullptr, nullptr }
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
  ContractValue v;
  v.record = std::make_unique<ContractRecord>(std::move(value));
  return create<ContractObject>(Contract_spec, std::move(v));
}

PyObject *contract_row_into_py(ContractTableRef table, std::size_t row) {
  ContractValue v;
  v.table = std::move(table);
  v.row = row;
  return create<ContractObject>(Contract_spec, std::move(v));
}

// The identifying fields of a Contract; an empty target code means none.
bool contract_identity_from_py(PyObject *obj, BaseContract &out) {
  const ContractRecord *read = record_of(obj);
  if (!read) return false;
  const ContractRecord &c = *read;
  out.security_type = c.security_type;
  out.exchange = c.exchange;
  out.code = c.code;
  out.target_code.reset();
  if (!c.target_code.empty()) out.target_code = c.target_code;
  return true;
}

}  // namespace velvona::py
