// Contracts: the whole contract table, one category per security type. It
// holds a counted share of the table, so it keeps showing the table it was
// made from after the client loads a newer one.
#include "classes.h"
#include "client/session.h"
#include "glue/convert.h"
#include "types/contractViews.h"

namespace velvona::py {

namespace {

using ContractsObject = cell_object<ContractsValue>;

// Indexed by category slot: slots 0 to 3 serve the lower-case names and 4 to 7 the capitalised
// ones, so slot n and slot n + 4 have the same security type but hold separate category objects.
constexpr const char *kCategoryTypes[kCategoryNames] = {"IND", "STK", "FUT", "OPT",
                                                        "IND", "STK", "FUT", "OPT"};

// The category behind attribute `Slot`, made on its first access.
template <std::size_t Slot>
PyObject *Contracts_category(PyObject *self, void *) {
  self_ref<ContractsObject> me;
  if (!me.shared(self, Contracts_spec)) return nullptr;
  // A reference into the array, so the assignment below stores the new category in this object. If
  // making it fails the slot stays null, and the next access tries again.
  ref &held = me->value.categories[Slot];
  if (!held) {
    // The category gets shares of the same table and the same ContractObjects, so a contract found
    // through `stocks` can be given again through `Stocks`.
    held = ref(contract_category_into_py(
        {kCategoryTypes[Slot], me->value.table, me->value.objects, {}}));
    if (!held) return nullptr;
  }
  return Py_NewRef(held.get());
}

Py_ssize_t Contracts_len(PyObject *self) {
  self_ref<ContractsObject> me;
  if (!me.shared(self, Contracts_spec)) return -1;
  // Counts the rows of the whole table, not the categories.
  return static_cast<Py_ssize_t>(me->value.table->size());
}

PyObject *Contracts_repr(PyObject *self) {
  self_ref<ContractsObject> me;
  if (!me.shared(self, Contracts_spec)) return nullptr;
  const ContractTable &t = *me->value.table;
  // The grouping column is written out for each type here: exchange for indexes and stocks,
  // category for futures and options.
  return to_py("Contracts(Indexs=" + format_group_values(t, "IND", "exchange") +
               ", Stocks=" + format_group_values(t, "STK", "exchange") +
               ", Futures=" + format_group_values(t, "FUT", "category") +
               ", Options=" + format_group_values(t, "OPT", "category") + ")");
}

// The order of this list is free, but each template argument must pick the slot of the right type:
// `stocks` uses slot 1 and `Stocks` slot 5, both "STK" in kCategoryTypes.
PyGetSetDef Contracts_getset[] = {
    {"stocks", entry<Contracts_category<1>>, nullptr, nullptr, nullptr},
    {"futures", entry<Contracts_category<2>>, nullptr, nullptr, nullptr},
    {"options", entry<Contracts_category<3>>, nullptr, nullptr, nullptr},
    {"indexs", entry<Contracts_category<0>>, nullptr, nullptr, nullptr},
    {"Stocks", entry<Contracts_category<5>>, nullptr, nullptr, nullptr},
    {"Futures", entry<Contracts_category<6>>, nullptr, nullptr, nullptr},
    {"Options", entry<Contracts_category<7>>, nullptr, nullptr, nullptr},
    {"Indexs", entry<Contracts_category<4>>, nullptr, nullptr, nullptr},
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
  // The size is read in its own statement, before `table` is moved from below.
  auto objects = std::make_shared<ContractObjects>(table->size());
  return create<ContractsObject>(Contracts_spec,
                                 ContractsValue{std::move(table), std::move(objects), {}});
}

std::shared_ptr<ContractsView> make_contracts_view() { return std::make_shared<ContractsView>(); }

PyObject *ContractsView::get(const ContractTableRef &table) {
  // Comparing addresses is enough because the held object owns a share of its table: that table
  // cannot be freed, and its address taken by a new one, while `table_` still names it.
  if (!object_ || table.get() != table_) {
    ref made(contracts_into_py(table));
    if (!made) return nullptr;
    // The held object is replaced only once the new one exists, so a failure leaves the old pair
    // of object and table pointer in place.
    object_ = std::move(made);
    table_ = table.get();
  }
  return Py_NewRef(object_.get());
}

}  // namespace velvona::py
