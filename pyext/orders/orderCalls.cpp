// Argument reading, placeholders and result conversion of the order methods.
#include "orders/orderCalls.h"

#include "classes.h"
#include "errors/clientTexts.h"
#include "glue/pyclass.h"
#include "types/values.h"

namespace velvona::py {

namespace orders {

namespace {

// Fits Trade and ComboTrade alike, as both keep an `order` with `account` and `ca`. It edits its
// argument in place, so the callers here hand it a by-value parameter or a local copy, and the
// trade they were given stays whole.
template <class T>
void drop_secrets(T &t) {
  t.order.account.reset();
  t.order.ca.clear();
}

// Replaces the contents of a holder of class `spec` under its exclusive
// borrow. False with the error set when the object is borrowed elsewhere.
template <class T>
bool replace(PyObject *holder, class_spec &spec, T value) {
  self_ref<cell_object<T>> me;
  if (!me.exclusive(holder, spec)) return false;
  me->value = std::move(value);
  return true;
}

// A holder another call still borrows keeps its contents; the failure
// mark is not worth an exception on the worker thread.
template <class T>
void mark_failed(PyObject *holder, class_spec &spec) {
  self_ref<cell_object<T>> me;
  if (!me.exclusive(holder, spec)) {
    // The refused borrow has left a Python error set. With no caller to report it to, it would
    // surface in some later, unrelated Python call on this thread.
    PyErr_Clear();
    return;
  }
  // Just the status changes; the contract and the order in the holder stay as they were.
  me->value.status.status = codec::Status::Failed;
}

}  // namespace

PyObject *trade_to_py(Trade t) {
  drop_secrets(t);
  return trade_into_py(std::move(t));
}
PyObject *combo_trade_to_py(ComboTrade t) {
  drop_secrets(t);
  return combo_trade_into_py(std::move(t));
}

// Skips drop_secrets, unlike trade_to_py: this trade is new and gets nothing but the contract.
PyObject *placeholder_trade(const BaseContract &contract) {
  Trade t;
  t.contract = contract;
  return trade_into_py(std::move(t));
}
PyObject *placeholder_combo_trade(const ComboContract &contract) {
  ComboTrade t;
  t.contract = contract;
  return combo_trade_into_py(std::move(t));
}

// Scrubs a copy, so `t` still has its account and `ca` afterwards and the caller can go on using
// it. False means the holder kept its old contents.
bool fill_trade(PyObject *holder, Trade &t) {
  Trade copy = t;
  drop_secrets(copy);
  return replace(holder, Trade_spec, std::move(copy));
}
bool fill_combo_trade(PyObject *holder, ComboTrade &t) {
  ComboTrade copy = t;
  drop_secrets(copy);
  return replace(holder, ComboTrade_spec, std::move(copy));
}

// Only the second half of the item reaches Python; the first is dropped.
PyObject *order_deal_record_into_py(OrderEventItem record) {
  return order_event_into_py(std::move(record.second));
}

void mark_trade_failed(PyObject *holder) { mark_failed<Trade>(holder, Trade_spec); }
void mark_combo_trade_failed(PyObject *holder) { mark_failed<ComboTrade>(holder, ComboTrade_spec); }

bool trade_arg(PyObject *o, std::string &id, BaseContract &contract) {
  self_ref<cell_object<Trade>> me;
  if (!o || !me.shared(o, Trade_spec)) return reword_argument_error("trade");
  id = me->value.order.id;
  contract = me->value.contract;
  return true;
}

bool combo_trade_arg(PyObject *o, std::string &id, ComboContract &contract) {
  self_ref<cell_object<ComboTrade>> me;
  if (!o || !me.shared(o, ComboTrade_spec)) return reword_argument_error("combo_trade");
  id = me->value.order.id;
  contract = me->value.contract;
  return true;
}

}  // namespace orders

// The class of `order` picks the variant's alternative, and that choice later decides which
// request op sends. An object of neither class is refused here.
bool PlaceOrderCall::parse(const call_args &a, Args &out) {
  if (!base_contract_from_py(a["contract"], out.contract)) return false;
  PyObject *o = a["order"];
  if (is_instance(o, StockOrder_spec)) {
    StockOrder stock;
    if (!stock_order_from_py(o, stock)) return false;
    out.order = std::move(stock);
    return true;
  }
  if (is_instance(o, FuturesOrder_spec)) {
    FuturesOrder futures;
    if (!futures_order_from_py(o, futures)) return false;
    out.order = std::move(futures);
    return true;
  }
  raise(ClientText::OrderNotStockOrFutures);
  return false;
}

// Exactly one of `account` and `trade` must be given. Called with neither, it raises
// StatusNeitherAccountNorTrade, as no default account is chosen here; with both,
// StatusAccountAndTrade. A `trade` of None counts as left out.
bool UpdateStatusCall::parse(const call_args &a, Args &out) {
  if (!portfolio::account_or_none(a["account"], out.account)) return false;
  PyObject *t = a["trade"];
  if (t && t != Py_None) {
    std::string id;
    // trade_arg fills a contract too, but a status request needs the id alone.
    BaseContract unused;
    if (!orders::trade_arg(t, id, unused)) return false;
    out.id = std::move(id);
  }
  if (out.account && out.id) {
    raise(ClientText::StatusAccountAndTrade);
    return false;
  }
  if (!out.account && !out.id) {
    raise(ClientText::StatusNeitherAccountNorTrade);
    return false;
  }
  return true;
}

bool PlaceComboOrderCall::parse(const call_args &a, Args &out) {
  // A bad contract ends the chain, so `order` is read only once the contract is good.
  return (combo_contract_from_py(a["combo_contract"], out.contract) ||
          reword_argument_error("combo_contract")) &&
         (futures_order_from_py(a["order"], out.order) || reword_argument_error("order"));
}

// Nullopt means go on. The account is written into `a`, where op dereferences it.
std::optional<failure> UpdateComboStatusCall::resolve(ClientSession &s, Args &a) {
  if (a.account) return std::nullopt;
  a.account = portfolio::default_account(s.accounts(), portfolio::kind::futures);
  if (a.account) return std::nullopt;
  return failure(ClientText::NoFuturesAccount);
}

}  // namespace velvona::py
