#pragma once
// The contract members of both client classes: `fetch_contracts`, which
// loads the four security types into the session's table and gives a
// Contracts object over it, and the attributes `contracts` / `Contracts`,
// which give one over the table loaded before.
//
// fetch_contracts replaces the session's table, so it needs the session to
// itself: Velvona refuses at once while a background call still holds the
// session; VelvonaAsync waits for the others within the call's budget.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "client/calls.h"
#include "client/clientObjects.h"
#include "client/session.h"
#include "errors/clientTexts.h"
#include "glue/gil.h"
#include "types/contractViews.h"

namespace velvona::py {

// The session's table with the session's Contracts object for it.
struct ContractsOut {
  ContractTableRef table;
  std::shared_ptr<ContractsView> view;
};

template <bool Upper> struct ContractsAttribute {
  static constexpr const char *name = Upper ? "Contracts" : "contracts";
  static constexpr bool attribute = true;
  struct Args {
    ContractsOut out;
  };
  static std::optional<failure> resolve(ClientSession &s, Args &a) {
    a.out = {s.contracts(), s.contracts_view};
    if (!a.out.table) return failure(ClientText::ContractsNotLoaded);
    return std::nullopt;
  }
  static ApiResult<ContractsOut> local(ClientSession &, Args &a) { return std::move(a.out); }
  static PyObject *to_py(ContractsOut &r) { return r.view->get(r.table); }
};

struct FetchContracts {
  static constexpr char name[] = "fetch_contracts";
  static constexpr char doc[] =
      "fetch_contracts($self, contract_download=False, contracts_timeout=30000, "
      "contracts_cb=None)\n--\n\n";
  struct Args {
    bool contract_download = false;
    std::uint32_t contracts_timeout = 30000;
    ref contracts_cb;  // any object; called with each SecurityType
  };
  static bool parse(const call_args &a, Args &out);
};

PyObject *fetch_contracts_body(VelvonaValue &v, FetchContracts::Args &a);
PyObject *fetch_contracts_body(VelvonaAsyncValue &v, FetchContracts::Args &a);

// The contracts block of class C.
template <class C>
inline PyMethodDef contracts_methods[] = {
    own_row<C, FetchContracts, &fetch_contracts_body>(), {nullptr, nullptr, 0, nullptr}};
template <class C>
inline method_block contracts_block{
    .methods = contracts_methods<C>,
    .getset = attribute_table<C, ContractsAttribute<false>, ContractsAttribute<true>>,
};

}  // namespace velvona::py
