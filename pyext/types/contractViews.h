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
#include <string>

#include "glue/gil.h"
#include "velvona/types/contractTable.h"

namespace velvona::py {

// indexs, stocks, futures, options, then the capitalised four.
inline constexpr std::size_t kCategoryNames = 8;

struct ContractsValue {
  ContractTableRef table;
  std::array<ref, kCategoryNames> categories;
};

struct ContractCategoryValue {
  std::string security_type;  // "IND", "STK", "FUT" or "OPT"
  ContractTableRef table;
  ref groups;  // dict: group value -> ContractGroup, filled on access
};

struct ContractGroupValue {
  std::string security_type;
  std::string column;  // "exchange" or "category"
  std::string value;
  ContractTableRef table;
};

PyObject *contracts_into_py(ContractTableRef table);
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
