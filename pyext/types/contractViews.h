#pragma once
// The values the contract views hold: the shared table and what narrows it.
#include <string>

#include "velvona/types/contractTable.h"

namespace velvona::py {

struct ContractCategoryValue {
  std::string security_type;  // "IND", "STK", "FUT" or "OPT"
  ContractTableRef table;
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

}  // namespace velvona::py
