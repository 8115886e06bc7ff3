// Contracts: the whole contract table, one category per security type. It
// holds a counted share of the table, so it keeps showing the table it was
// made from after the client loads a newer one.
#include "classes.h"
#include "glue/convert.h"
#include "types/contractViews.h"

namespace velvona::py {

namespace {

using ContractsObject = cell_object<ContractTableRef>;

template <const char *Type>
PyObject *Contracts_category(PyObject *self, void *) {
  self_ref<ContractsObject> me;
  if (!me.shared(self, Contracts_spec)) return nullptr;
  return contract_category_into_py({Type, me->value});
}

constexpr char kIND[] = "IND", kSTK[] = "STK", kFUT[] = "FUT", kOPT[] = "OPT";

Py_ssize_t Contracts_len(PyObject *self) {
  self_ref<ContractsObject> me;
  if (!me.shared(self, Contracts_spec)) return -1;
  return static_cast<Py_ssize_t>(me->value->size());
}

PyObject *Contracts_repr(PyObject *self) {
  self_ref<ContractsObject> me;
  if (!me.shared(self, Contracts_spec)) return nullptr;
  const ContractTable &t = *me->value;
  return to_py("Contracts(Indexs=" + format_group_values(t, "IND", "exchange") +
               ", Stocks=" + format_group_values(t, "STK", "exchange") +
               ", Futures=" + format_group_values(t, "FUT", "category") +
               ", Options=" + format_group_values(t, "OPT", "category") + ")");
}

PyGetSetDef Contracts_getset[] = {
    {"stocks", entry<Contracts_category<kSTK>>, nullptr, nullptr, nullptr},
    {"futures", entry<Contracts_category<kFUT>>, nullptr, nullptr, nullptr},
    {"options", entry<Contracts_category<kOPT>>, nullptr, nullptr, nullptr},
    {"indexs", entry<Contracts_category<kIND>>, nullptr, nullptr, nullptr},
    {"Stocks", entry<Contracts_category<kSTK>>, nullptr, nullptr, nullptr},
    {"Futures", entry<Contracts_category<kFUT>>, nullptr, nullptr, nullptr},
    {"Options", entry<Contracts_category<kOPT>>, nullptr, nullptr, nullptr},
    {"Indexs", entry<Contracts_category<kIND>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot Contracts_slots[] = {
    {Py_mp_length, reinterpret_cast<void *>(entry<Contracts_len>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<Contracts_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec Contracts_spec = {
    .name = "Contracts",
    .doc = "",
    .basicsize = sizeof(ContractsObject),
    .dealloc = dealloc<ContractsObject>,
    .own = {.getset = Contracts_getset, .slots = Contracts_slots},
};

PyObject *contracts_into_py(ContractTableRef table) {
  return create<ContractsObject>(Contracts_spec, std::move(table));
}

}  // namespace velvona::py
