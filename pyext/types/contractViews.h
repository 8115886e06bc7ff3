#pragma once
// The values the contract views hold: the shared table, what narrows it,
// and the views made under each, kept so that a lookup such as
// `contracts.Stocks.TSE[code]` makes no view object after the first.
//
// A Contracts object keeps one category per attribute name (the lower-case
// and capitalised names give distinct objects); a category keeps its
// groups in a dict by name. The views are made on first access and hold
// only views below them, never the other way round, so there are no
// cycles. Lock held for everything here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "glue/gil.h"
#include "velvona/types/contractTable.h"

namespace velvona::py {

// The Contract objects of recent lookups in one table, by row, shared by
// the views of that table: a row found again gives the object made before
// (a Contract never changes) without reading the table again. Direct-mapped
// on the row number, so it keeps at most kSlots objects, however many rows
// are looked up.
class ContractObjects {
 public:
  static constexpr std::size_t kSlots = 8192;
  explicit ContractObjects(std::size_t rows);
  // A new reference to the row's object, or null when none is kept.
  PyObject *find(std::size_t row) const;
  void keep(std::size_t row, PyObject *contract);

 private:
  struct Slot {
    std::size_t row = SIZE_MAX;
    ref object;
  };
  std::vector<Slot> slots_;
};
using ContractObjectsRef = std::shared_ptr<ContractObjects>;

// The Contract that the lookup of `key` gives (a code match, else a symbol
// match, in the group when `column` is set), kept or made; null without an
// error set when there is none (or its row cannot be read: a warning says
// so), null with the error set when making it failed. A Contract made here
// reads its row on first use.
PyObject *look_up_contract(const ContractTableRef &t, ContractObjects &objects,
                           std::string_view security_type, std::string_view column,
                           std::string_view value, std::string_view key);

// A view's answers to the keys it was asked lately: a dict from the key (a
// str) to the Contract it gave, so that a key asked again costs one dict
// lookup instead of the table's index and the kept objects. A table never
// changes, so an answer stays right; a miss is not kept, and the dict
// is emptied once it holds kKeys (the Contracts it holds are mostly those the
// table's ContractObjects keep).
class ContractMemo {
 public:
  static constexpr Py_ssize_t kKeys = 4096;
  // A new reference to the Contract kept for `key`, or null (no error).
  PyObject *find(PyObject *key) const {
    if (!dict_ || !PyUnicode_CheckExact(key)) return nullptr;
    PyObject *hit = PyDict_GetItemWithError(dict_.get(), key);
    if (!hit) PyErr_Clear();  // a str key's hash and comparison do not fail
    return Py_XNewRef(hit);
  }
  // Keeps `contract` as the answer to `key`; a failure only leaves it out.
  void keep(PyObject *key, PyObject *contract);

 private:
  ref dict_;
};

// indexs, stocks, futures, options, then the capitalised four.
inline constexpr std::size_t kCategoryNames = 8;

struct ContractsValue {
  ContractTableRef table;
  ContractObjectsRef objects;
  std::array<ref, kCategoryNames> categories;
};

struct ContractCategoryValue {
  std::string security_type;  // "IND", "STK", "FUT" or "OPT"
  ContractTableRef table;
  ContractObjectsRef objects;
  ref groups;  // dict: group value -> ContractGroup, filled on access
  ContractMemo memo;  // item access
};

struct ContractGroupValue {
  std::string security_type;
  std::string column;  // "exchange" or "category"
  std::string value;
  ContractTableRef table;
  ContractObjectsRef objects;
  ContractMemo memo;  // item and attribute access
};

PyObject *contracts_into_py(ContractTableRef table);
// A Contract of `row` of the table, which reads the row on its first use
// (contract.cpp); the caller has checked that the row reads.
PyObject *contract_row_into_py(ContractTableRef table, std::size_t row);
PyObject *contract_category_into_py(ContractCategoryValue value);
PyObject *contract_group_into_py(ContractGroupValue value);

// The Contracts object a client hands out for its current table: made once
// per table, so that every `client.contracts` between two fetches is the
// same object, with the views it made. A new table (a fetch, a login)
// replaces it; the old object stays valid for whoever holds it.
class ContractsView {
 public:
  // A new reference to the object over `table`, made when the table is
  // not the one held.
  PyObject *get(const ContractTableRef &table);

 private:
  const ContractTable *table_ = nullptr;  // the held object's table, alive with it
  ref object_;
};

}  // namespace velvona::py
