// The lookup the contract views share, and the Contract objects it keeps.
#include <bit>

#include "types/contractViews.h"
#include "types/values.h"

namespace velvona::py {

// The slot count is a power of two from 1 to 8192, which lets `row & (size - 1)` stand for the
// remainder. 3000 rows give 4096 slots; 40000 rows round up to 65536 and are cut to 8192.
ContractObjects::ContractObjects(std::size_t rows)
    : slots_(std::min(kSlots, std::bit_ceil(std::max<std::size_t>(rows, 1)))) {}

PyObject *ContractObjects::find(std::size_t row) const {
  const Slot &s = slots_[row & (slots_.size() - 1)];
  // Rows can share a slot: with 8192 slots, rows 5 and 8197 both map to slot 5, so the stored row
  // number has to match before the object is given out.
  return s.row == row ? Py_NewRef(s.object.get()) : nullptr;
}

void ContractObjects::keep(std::size_t row, PyObject *contract) {
  Slot &s = slots_[row & (slots_.size() - 1)];
  s.object = ref::borrow(contract);
  s.row = row;
}

void ContractMemo::keep(PyObject *key, PyObject *contract) {
  // A str subclass may define its own hash and equality, so only exact str keys are kept.
  if (!PyUnicode_CheckExact(key)) return;
  if (!dict_) dict_ = ref(PyDict_New());
  if (!dict_) {
    PyErr_Clear();
    return;
  }
  if (PyDict_GET_SIZE(dict_.get()) >= kKeys) PyDict_Clear(dict_.get());
  if (PyDict_SetItem(dict_.get(), key, contract) != 0) PyErr_Clear();
}

PyObject *look_up_contract(const ContractTableRef &t, ContractObjects &objects,
                           std::string_view security_type, std::string_view column,
                           std::string_view value, std::string_view key) {
  const auto found = t->first_match(security_type, column, value, key);
  if (!found) return nullptr;
  // A kept object was made after its row passed the check below, so a hit skips that check.
  if (PyObject *kept = objects.find(found->row)) return kept;
  // A row that does not read is not found: reading it says why.
  if (!t->row_readable(found->row)) {
    (void)read_contract_row(*t, security_type, column, value, key, *found);
    // No error is set on this path by the lookup itself, so the views report the row as not found.
    return nullptr;
  }
  PyObject *made = contract_row_into_py(t, found->row);
  if (made) objects.keep(found->row, made);
  return made;
}

}  // namespace velvona::py
