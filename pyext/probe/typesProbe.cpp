// _TypesProbe: private static methods that build the result classes from
// plain Python values, so the tests can reach classes that only the
// library creates. Field values come from a dict keyed by field name;
// missing fields keep their defaults, enum fields take their value texts.
#include "classes.h"
#include "probe/probes.h"
#include "errors/exceptions.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/contractViews.h"
#include "types/enums.h"
#include "types/marketData.h"
#include "types/values.h"
#include "velvona/types/debugText.h"

namespace velvona::py {

namespace {

template <class T>
bool conv(PyObject *o, T &out);

// Turns a value text into the enum's number. `enum_parse` looks the text up within the one enum
// that `kind` names, so the same text can be right for one field and refused for another; an
// unmatched text raises ValueError showing the object's repr.
bool conv_enum(PyObject *o, py_enum kind, std::uint8_t &out) {
  std::string_view text;
  if (!from_py(o, text)) return false;
  if (enum_parse(kind, text, out)) return true;
  PyErr_Format(PyExc_ValueError, "no %s named %R", enum_class_name(kind), o);
  return false;
}

// The general case, chosen at compile time from the field's type. The `std::optional` and
// `std::vector` overloads below are more specialised, so overload resolution prefers them for such
// fields, and both come back here for the value inside.
template <class T>
bool conv(PyObject *o, T &out) {
  // AccountType must be tested before the general enum branch: it is an enum too, but its texts
  // are looked up in the codec's own table instead of through `py_enum_of`.
  if constexpr (std::is_same_v<T, codec::AccountType>) {
    std::string_view t;
    if (!from_py(o, t)) return false;
    // The position in the table is the enum's value: a text equal to entry 1 yields
    // `static_cast<codec::AccountType>(1)`. The table's order and the enum's order therefore have
    // to agree, and a fourth account type would need the bound raised.
    for (int i = 0; i < 3; ++i) {
      if (codec::kAccountTypeTexts[i] == t) {
        out = static_cast<codec::AccountType>(i);
        return true;
      }
    }
    PyErr_SetString(PyExc_ValueError, "account type is S, F or H");
    return false;
  } else if constexpr (std::is_enum_v<T>) {
    // The number passes through a `std::uint8_t` because one non-template function serves all
    // these enums; the cast back relies on the enum's values being the numbers `enum_parse` gives.
    std::uint8_t i = 0;
    if (!conv_enum(o, py_enum_of<T>::value, i)) return false;
    out = static_cast<T>(i);
    return true;
  } else if constexpr (std::is_same_v<T, Account>) {
    return account_from_py(o, out);
  } else if constexpr (std::is_same_v<T, BaseContract>) {
    return base_contract_from_py(o, out);
  } else {
    return from_py(o, out);
  }
}

// None empties the field, which differs from leaving its key out: `rd` then never gets here and a
// default stays. A value is converted into a local first, so a failed conversion leaves `out` as
// it was.
template <class T>
bool conv(PyObject *o, std::optional<T> &out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T v{};
  if (!conv(o, v)) return false;
  out = std::move(v);
  return true;
}

// Each item goes back through `conv`, so a list of enum texts or of accounts follows the same
// rules as a single field of that type.
template <class T>
bool conv(PyObject *o, std::vector<T> &out) {
  return extract_vec(o, out, [](PyObject *item, T &v) { return conv(item, v); });
}

// Reads one field. A missing key counts as success and leaves `out` untouched, which is how
// defaults survive. Nothing looks for keys left over, so a misspelt field name shows up as a
// default value and not as an error.
template <class T>
bool rd(PyObject *d, const char *key, T &out) {
  PyObject *o = PyDict_GetItemString(d, key);  // borrowed
  if (!o) return true;
  return conv(o, out);
}

// Each use appends one `&& rd(...)`, hence the leading `true` in the functions below: `true
// R_(seq) R_(ts)` becomes `true && rd(d, "seq", v.seq) && rd(d, "ts", v.ts)`. The parameters must
// be called `d` and `v`, and the member's name is also the dict key, so renaming a member changes
// what the tests must pass. The chain stops at the first field that fails, with the fields before
// it already written.
#define R_(f) &&rd(d, #f, v.f)

// The `read` overloads form one set, picked by the type of the target; `dict_arg`, the event parts
// and the list readers all rely on that. A new record type needs its overload here to be usable
// with them.
bool read(PyObject *d, ContractRecord &v) {
  return true R_(security_type) R_(exchange) R_(code) R_(symbol) R_(name) R_(category) R_(currency)
      R_(delivery_month) R_(delivery_date) R_(strike_price) R_(option_right) R_(underlying_kind)
          R_(underlying_code) R_(unit) R_(multiplier) R_(limit_up) R_(limit_down) R_(reference)
              R_(update_date) R_(margin_trading_balance) R_(short_selling_balance) R_(day_trade)
                  R_(target_code);
}
bool read(PyObject *d, OrderResult &v) {
  return true R_(id) R_(seqno) R_(ordno) R_(action) R_(price) R_(quantity) R_(order_type)
      R_(price_type) R_(custom_field);
}
bool read(PyObject *d, OrderStatusInfo &v) {
  return true R_(id) R_(status) R_(status_code) R_(order_datetime) R_(msg) R_(modified_time)
      R_(modified_price) R_(order_quantity) R_(deal_quantity) R_(cancel_quantity);
}
bool read(PyObject *d, Deal &v) { return true R_(seq) R_(price) R_(quantity) R_(ts); }
bool read(PyObject *d, OperationResponse &v) { return true R_(op_type) R_(op_code) R_(op_msg); }
bool read(PyObject *d, StockEventContract &v) {
  return true R_(exchange) R_(code) R_(security_type) R_(symbol) R_(name) R_(currency);
}
bool read(PyObject *d, FuturesEventContract &v) {
  return true R_(security_type) R_(code) R_(exchange) R_(delivery_month) R_(full_code)
      R_(delivery_date) R_(strike_price) R_(option_right);
}
bool read(PyObject *d, EventOrderStatus &v) {
  return true R_(id) R_(exchange_ts) R_(modified_price) R_(cancel_quantity) R_(order_quantity)
      R_(web_id);
}
// `account` is the one field here that goes through `account_from_py`; it isn't read field by
// field with `rd` as the record around it is.
bool read(PyObject *d, StockOrderDetail &v) {
  return true R_(id) R_(seqno) R_(ordno) R_(account) R_(action) R_(price) R_(quantity)
      R_(order_type) R_(price_type) R_(order_cond) R_(order_lot) R_(custom_field);
}
bool read(PyObject *d, FuturesOrderDetail &v) {
  return true R_(id) R_(seqno) R_(ordno) R_(account) R_(action) R_(price) R_(quantity)
      R_(order_type) R_(price_type) R_(market_type) R_(oc_type) R_(subaccount) R_(combo);
}
bool read(PyObject *d, StockDealEvent &v) {
  return true R_(trade_id) R_(seqno) R_(ordno) R_(exchange_seq) R_(action) R_(code) R_(order_cond)
      R_(order_lot) R_(price) R_(quantity) R_(ts) R_(broker_id) R_(account_id) R_(web_id)
          R_(custom_field);
}
bool read(PyObject *d, FuturesDealEvent &v) {
  return true R_(trade_id) R_(seqno) R_(ordno) R_(exchange_seq) R_(action) R_(code) R_(price)
      R_(quantity) R_(subaccount) R_(security_type) R_(delivery_month) R_(ts) R_(broker_id)
          R_(account_id) R_(full_code) R_(strike_price) R_(option_right) R_(market_type) R_(combo);
}
bool read(PyObject *d, ComboBase &v) {
  return true R_(action) R_(security_type) R_(exchange) R_(code) R_(symbol) R_(category)
      R_(delivery_month) R_(strike_price) R_(option_right);
}
// The plain fields come first through the macro; `deals` maps a leg's text to a list of fills, a
// shape `conv` has no overload for, so it is walked by hand. For example `{"deals": {"A":
// [{"price": 10, "quantity": 2}]}}` gives `v.deals["A"]` one Deal whose `seq` and `ts` keep their
// defaults.
bool read(PyObject *d, ComboStatus &v) {
  if (!(true R_(id) R_(status) R_(status_code) R_(msg) R_(order_ts) R_(modified_ts)
            R_(modified_price) R_(order_quantity) R_(deal_quantity) R_(cancel_quantity))) {
    return false;
  }
  PyObject *deals = PyDict_GetItemString(d, "deals");
  if (!deals) return true;
  PyObject *key, *list;
  Py_ssize_t pos = 0;
  // `PyDict_Next` hands out borrowed references and needs the dict's size to stay the same during
  // the walk, so the body must not add or remove keys.
  while (PyDict_Next(deals, &pos, &key, &list)) {
    std::string leg;
    if (!from_py(key, leg)) return false;
    std::vector<Deal> fills;
    // The fills gather in a local list, so a leg that fails gets no entry, though legs before it
    // are already stored. Items use `read`, not `conv`, because a fill is itself a dict of fields.
    if (!extract_vec(list, fills, [](PyObject *o, Deal &dl) { return read(o, dl); })) {
      return false;
    }
    v.deals[leg] = std::move(fills);
  }
  return true;
}
bool read(PyObject *d, Notice &v) {
  return true R_(code) R_(updated_at) R_(close) R_(reason) R_(announced_date);
}
bool read(PyObject *d, Punish &v) {
  return true R_(code) R_(start_date) R_(end_date) R_(updated_at) R_(interval) R_(unit_limit)
      R_(total_limit) R_(description) R_(announced_date);
}
#undef R_

// Reads positional argument `i` as a record. `PyTuple_GetItem` checks the index and sets
// IndexError, so a call with too few arguments fails here without a separate count check; surplus
// arguments are ignored.
template <class T>
bool dict_arg(PyObject *args, Py_ssize_t i, T &out) {
  PyObject *d = PyTuple_GetItem(args, i);
  if (!d) return false;
  // Without this check a wrong type would pass unnoticed: the lookup in `rd` returns null for an
  // object that is no dict, just as for a missing key, and the record would come out all defaults.
  if (!PyDict_Check(d)) {
    PyErr_SetString(PyExc_TypeError, "expected a dict of fields");
    return false;
  }
  return read(d, out);
}

PyObject *TypesProbe_contract(PyObject *, PyObject *args) {
  ContractRecord v;
  if (!dict_arg(args, 0, v)) return nullptr;
  return contract_into_py(std::move(v));
}

// trade(contract: BaseContract, order: dict, status: dict)
PyObject *TypesProbe_trade(PyObject *, PyObject *args) {
  // Only the contract is converted from an object; order and status are dicts, and an empty dict
  // is accepted for either.
  Trade t;
  PyObject *c = PyTuple_GetItem(args, 0);
  if (!c || !base_contract_from_py(c, t.contract)) return nullptr;
  if (!dict_arg(args, 1, t.order) || !dict_arg(args, 2, t.status)) return nullptr;
  return trade_into_py(std::move(t));
}

PyObject *TypesProbe_deal(PyObject *, PyObject *args) {
  Deal v;
  if (!dict_arg(args, 0, v)) return nullptr;
  return deal_into_py(std::move(v));
}

PyObject *TypesProbe_account_dict(PyObject *, PyObject *args) {
  Account a;
  PyObject *o = PyTuple_GetItem(args, 0);
  if (!o || !account_from_py(o, a)) return nullptr;
  return account_dict_into_py(std::move(a));
}

}  // namespace

// kind 0..3 as OrderState; an order event's fields are dicts per part
// ({"operation": {...}, "order": {...}, ...}).
bool order_event_from_py(int kind, PyObject *d, OrderEventData &e) {
  // Reads one part of an order event. A part left out keeps its defaults, while one that is
  // present must be a dict, or the TypeError names it. The generic `out` selects the `read`
  // overload for the part's type.
  const auto part = [&](const char *key, auto &out) {
    PyObject *p = PyDict_GetItemString(d, key);
    if (!p) return true;
    if (!PyDict_Check(p)) {
      PyErr_Format(PyExc_TypeError, "part %s must be a dict", key);
      return false;
    }
    return read(p, out);
  };
  // Kinds 0 and 2 are order events with their fields nested in four part dicts; kinds 1 and 3 are
  // deal events whose fields sit directly in `d`. Each case fills a local and moves it into `e`
  // only once everything was read, so `e` is unchanged on failure.
  switch (kind) {
    case 0: {
      StockOrderEvent v;
      if (!part("operation", v.operation) || !part("order", v.order) || !part("status", v.status) ||
          !part("contract", v.contract)) {
        return false;
      }
      e = std::move(v);
      break;
    }
    case 1: {
      StockDealEvent v;
      if (!read(d, v)) return false;
      e = std::move(v);
      break;
    }
    case 2: {
      FuturesOrderEvent v;
      if (!part("operation", v.operation) || !part("order", v.order) || !part("status", v.status) ||
          !part("contract", v.contract)) {
        return false;
      }
      e = std::move(v);
      break;
    }
    case 3: {
      FuturesDealEvent v;
      if (!read(d, v)) return false;
      e = std::move(v);
      break;
    }
    default:
      PyErr_SetString(PyExc_ValueError, "kind is 0..3");
      return false;
  }
  return true;
}

namespace {

// order_event(kind, fields): the event as the order callback receives it.
PyObject *TypesProbe_order_event(PyObject *, PyObject *args) {
  int kind = 0;
  PyObject *d = nullptr;
  // `O!` rejects anything but a dict, which the deal kinds depend on, since `order_event_from_py`
  // passes `d` to `read` without checking it. `d` is borrowed from `args`.
  if (!PyArg_ParseTuple(args, "iO!", &kind, &PyDict_Type, &d)) return nullptr;
  OrderEventData e;
  if (!order_event_from_py(kind, d, e)) return nullptr;
  return order_event_into_py(std::move(e));
}

// combo_trade(legs: list of dict, order: dict, status: dict)
PyObject *TypesProbe_combo_trade(PyObject *, PyObject *args) {
  ComboTrade t;
  PyObject *legs = PyTuple_GetItem(args, 0);
  if (!legs) return nullptr;
  // Legs are dicts of ComboBase fields here, unlike the contract of `trade`, which is an object.
  if (!extract_vec(legs, t.contract.legs, [](PyObject *o, ComboBase &b) { return read(o, b); })) {
    return nullptr;
  }
  if (!dict_arg(args, 1, t.order) || !dict_arg(args, 2, t.status)) return nullptr;
  return combo_trade_into_py(std::move(t));
}

// The record's bytes read back as the table the class keeps.
template <class R>
bool as_table(const R &v, codec::ColumnTable<R> &out) {
  // There is no direct way used from a record to its table: the record is encoded and the bytes
  // are decoded again as a `ColumnTable`. A decoding failure becomes a ValueError carrying the
  // decoder's text.
  const std::string bytes = codec::encode(v);
  codec::DecodeError err;
  if (codec::decode(codec::as_bytes(bytes), out, err)) return true;
  PyErr_SetString(PyExc_ValueError, err.text.c_str());
  return false;
}

PyObject *TypesProbe_notice(PyObject *, PyObject *args) {
  Notice v;
  NoticeTable t;
  // The order matters: `dict_arg` must have filled `v` before `as_table` encodes it.
  if (!dict_arg(args, 0, v) || !as_table(v, t)) return nullptr;
  return notice_into_py(std::move(t));
}

PyObject *TypesProbe_punish(PyObject *, PyObject *args) {
  Punish v;
  PunishTable t;
  if (!dict_arg(args, 0, v) || !as_table(v, t)) return nullptr;
  return punish_into_py(std::move(t));
}

// Removes a key that may be absent. The lookup comes first because `PyDict_DelItemString` raises
// KeyError for a missing key.
bool drop(PyObject *d, const char *key) {
  return !PyDict_GetItemString(d, key) || PyDict_DelItemString(d, key) == 0;
}

// contracts(rows): a Contracts view over rows given as dicts of fields, the
// security type and exchange as raw texts.
PyObject *TypesProbe_contracts(PyObject *, PyObject *args) {
  PyObject *list = PyTuple_GetItem(args, 0);
  if (!list) return nullptr;
  std::vector<ContractRow> rows;
  const auto row = [](PyObject *d, ContractRow &r) {
    if (!PyDict_Check(d)) {
      PyErr_SetString(PyExc_TypeError, "a row is a dict of fields");
      return false;
    }
    // The row is edited below, so a copy keeps the caller's dict intact.
    PyObject *copy = PyDict_Copy(d);
    if (!copy) return false;
    // Both texts are taken into the row and then dropped from the copy before `read` runs. Left
    // in, they would be converted again as fields of the record, where a raw text that names no
    // enum member could fail the row. The result is kept in `ok` so that the copy is released on
    // either path.
    const bool ok = rd(copy, "security_type", r.security_type) &&
                    rd(copy, "exchange", r.exchange) && drop(copy, "security_type") &&
                    drop(copy, "exchange") && read(copy, r.record);
    Py_DECREF(copy);
    return ok;
  };
  if (!extract_vec(list, rows, row)) return nullptr;
  return contracts_into_py(std::make_shared<RowContractTable>(std::move(rows)));
}

PyObject *TypesProbe_account_debug(PyObject *, PyObject *args) {
  PyObject *o = PyTuple_GetItem(args, 0);
  if (!o) return nullptr;
  std::optional<Account> a;
  // None leaves the optional empty, so the debug text of an absent account can be tested as well.
  if (o != Py_None) {
    a.emplace();
    if (!account_from_py(o, *a)) return nullptr;
  }
  return to_py(debug_text_of(a));
}

PyObject *TypesProbe_parse_exchange(PyObject *, PyObject *args) {
  const char *text = nullptr;
  Py_ssize_t n = 0;
  // `s#` yields the UTF-8 bytes with their length, so an embedded null character reaches
  // `parse_exchange` instead of ending the text early. The pointer belongs to the string held by
  // `args`.
  if (!PyArg_ParseTuple(args, "s#", &text, &n)) return nullptr;
  const auto ex = parse_exchange(std::string_view(text, static_cast<std::size_t>(n)));
  // An unknown exchange is an ordinary result, None, not an exception.
  if (!ex) Py_RETURN_NONE;
  return enum_to_py(*ex);
}

// With METH_STATIC the first parameter of each function carries no object, hence it is unnamed;
// METH_VARARGS supplies the tuple that the `PyTuple_GetItem` calls need.
constexpr int kStatic = METH_VARARGS | METH_STATIC;
PyMethodDef TypesProbe_methods[] = {
    {"contract", method<TypesProbe_contract>(), kStatic, nullptr},
    {"trade", method<TypesProbe_trade>(), kStatic, nullptr},
    {"deal", method<TypesProbe_deal>(), kStatic, nullptr},
    {"account_dict", method<TypesProbe_account_dict>(), kStatic, nullptr},
    {"order_event", method<TypesProbe_order_event>(), kStatic, nullptr},
    {"combo_trade", method<TypesProbe_combo_trade>(), kStatic, nullptr},
    {"notice", method<TypesProbe_notice>(), kStatic, nullptr},
    {"punish", method<TypesProbe_punish>(), kStatic, nullptr},
    {"account_debug", method<TypesProbe_account_debug>(), kStatic, nullptr},
    {"contracts", method<TypesProbe_contracts>(), kStatic, nullptr},
    {"parse_exchange", method<TypesProbe_parse_exchange>(), kStatic, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

using TypesProbeObject = frozen_object<char>;

}  // namespace

// `basicsize` and `dealloc` must name the same object type. The methods are all static, so the
// `char` payload only gives the object template something to hold. The class reaches the module
// through `kProbeClasses`.
class_spec TypesProbe_spec = {
    .name = "_TypesProbe",
    .doc = "",
    .basicsize = sizeof(TypesProbeObject),
    .dealloc = dealloc<TypesProbeObject>,
    .own = {.methods = TypesProbe_methods},
};

}  // namespace velvona::py
