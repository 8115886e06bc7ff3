// ReserveOrderResp, EarmarkingOrderResp, the three listings and their
// elements. Text forms write a contract and an account in their own text
// forms, a flag as true / false, a float in its shortest form and a list
// as the number of its entries.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "classes.h"
#include "glue/convert.h"
#include "glue/pyclass.h"
#include "reserve/reserveOut.h"
#include "types/getters.h"
#include "types/values.h"
#include "velvona/types/floatText.h"

namespace velvona::py {

namespace {

// ---- attribute values ---------------------------------------------------

PyObject *value_to_py(const BaseContract &c) { return base_contract_into_py(c); }
// Overload resolution picks the conversion: for a record or an account these plain functions win
// over the templates below, so a getter needs no type test of its own.
PyObject *value_to_py(const Account &a) { return account_into_py(a); }
// These into_py functions take their record by value, so passing a const reference copies it and
// the new object does not depend on the list it came from.
PyObject *value_to_py(const ReserveStockDetail &d) { return reserve_stock_detail_into_py(d); }
PyObject *value_to_py(const EarmarkStockDetail &d) { return earmark_stock_detail_into_py(d); }
PyObject *value_to_py(const ReserveStockSummary &d) { return reserve_stock_summary_into_py(d); }
// Fallback for a field with no overload of its own, such as a number, a flag or a string. A new
// record class needs its overload above, or its fields end up here.
template <class T> PyObject *value_to_py(const T &v) { return to_py(v); }
// More specialised than the fallback, so a vector field comes here. Two ReserveStockDetail entries
// become a list of two new objects, and an empty vector has no entry to convert.
template <class T> PyObject *value_to_py(const std::vector<T> &v) {
  return list_of(v, [](const T &e) { return value_to_py(e); });
}

// One template serves the plain attributes: Member is a pointer to the record's field, and its
// type selects the value_to_py overload. Null from shared() is passed on as a failed read.
template <class O, class_spec &Spec, auto Member> PyObject *getter(PyObject *self, void *) {
  self_ref<O> me;
  if (!me.shared(self, Spec)) return nullptr;
  // The result is built before me is destroyed, so the record stays held while a long list is
  // copied.
  return value_to_py(me->value.*Member);
}

// The stored order time as a date-time, parsed on each read; a text that
// is no ISO 8601 date-time raises the host's ValueError.
template <class O, class_spec &Spec> PyObject *order_datetime(PyObject *self, void *) {
  // Kept apart from getter because the record holds the time as text; a plain field entry would
  // hand that text out as a string.
  self_ref<O> me;
  if (!me.shared(self, Spec)) return nullptr;
  // Each step gives null on failure and returns at once, leaving the Python error for the caller.
  // The ref holders release what was obtained so far on each way out.
  ref module(import_module("datetime"));
  if (!module) return nullptr;
  ref cls(PyObject_GetAttrString(module.get(), "datetime"));
  if (!cls) return nullptr;
  ref text(to_py(me->value.order_datetime));
  if (!text) return nullptr;
  // The format "O" passes the string as the single argument. The result is returned as it comes: a
  // new object, or null with the parse error set.
  return PyObject_CallMethod(cls.get(), "fromisoformat", "O", text.get());
}

// ---- text forms -----------------------------------------------------------

std::string text(const BaseContract &c) { return format_base_contract(c); }
std::string text(const Account &a) { return format_account(a); }
// Without this overload a bool would be promoted to int and print as 1 or 0.
std::string text(bool v) { return v ? "true" : "false"; }
std::string text(double v) { return float_text_short(v); }
// Only this integer width is covered. A 64-bit field would be ambiguous between bool, double and
// this one, so it fails to compile instead of being narrowed.
std::string text(std::int32_t v) { return std::to_string(v); }

// Adapts a plain record formatter to a type slot. Form's parameter type comes from O::value, so a
// formatter for another record does not compile here.
template <class O, class_spec &Spec, std::string (*Form)(const decltype(O::value) &)>
PyObject *text_form(PyObject *self) {
  self_ref<O> me;
  if (!me.shared(self, Spec)) return nullptr;
  return to_py(Form(me->value));
}

// The short form leaves out account and info, which the repr below adds.
std::string order_str(const ReserveOrderResp &v) {
  return fmt::format("ReserveOrderResp(contract={}, share={}, status={})", text(v.contract),
                     text(v.share), text(v.status));
}
// info is placed between the quotes character for character.
std::string order_repr(const ReserveOrderResp &v) {
  return fmt::format("ReserveOrderResp(contract={}, account={}, share={}, status={}, info='{}')",
                     text(v.contract), text(v.account), text(v.share), text(v.status), v.info);
}
std::string earmarking_str(const EarmarkingOrderResp &v) {
  return fmt::format("EarmarkingOrderResp(contract={}, share={}, price={}, status={})",
                     text(v.contract), text(v.share), text(v.price), text(v.status));
}
// Adds account and info to the str form and keeps price between share and status.
std::string earmarking_repr(const EarmarkingOrderResp &v) {
  return fmt::format(
      "EarmarkingOrderResp(contract={}, account={}, share={}, price={}, status={}, info='{}')",
      text(v.contract), text(v.account), text(v.share), text(v.price), text(v.status), v.info);
}
// Details carry no account in either form; it belongs to the listing that holds them.
std::string earmark_detail_str(const EarmarkStockDetail &v) {
  return fmt::format("EarmarkStockDetail(contract={}, share={}, price={}, status={})",
                     text(v.contract), text(v.share), text(v.price), text(v.status));
}
// Prints order_datetime as the stored text, without parsing, so a repr still works where reading
// the attribute would raise ValueError.
std::string earmark_detail_repr(const EarmarkStockDetail &v) {
  return fmt::format(
      "EarmarkStockDetail(contract={}, share={}, price={}, amount={}, order_datetime='{}', "
      "status={}, info='{}')",
      text(v.contract), text(v.share), text(v.price), text(v.amount), v.order_datetime,
      text(v.status), v.info);
}
std::string reserve_detail_str(const ReserveStockDetail &v) {
  return fmt::format("ReserveStockDetail(contract={}, share={}, status={})", text(v.contract),
                     text(v.share), text(v.status));
}
// As with the earmarking detail, the time is the stored text and not the parsed date-time.
std::string reserve_detail_repr(const ReserveStockDetail &v) {
  return fmt::format(
      "ReserveStockDetail(contract={}, share={}, order_datetime='{}', status={}, info='{}')",
      text(v.contract), text(v.share), v.order_datetime, text(v.status), v.info);
}
std::string summary_text(const ReserveStockSummary &v) {
  return fmt::format("ReserveStockSummary(contract={}, available_share={}, reserved_share={})",
                     text(v.contract), text(v.available_share), text(v.reserved_share));
}
// Counts the entries and never formats them, so the text stays short for long listings: three
// entries in ReserveStocksDetail give "ReserveStocksDetail(stocks=3 items)".
template <const char *Name, class T> std::string listing_str(const T &v) {
  return fmt::format("{}(stocks={} items)", Name, v.stocks.size());
}
// Adds the account and writes the count in brackets: three entries give "stocks=[..3 items]", an
// empty listing "stocks=[..0 items]".
template <const char *Name, class T> std::string listing_repr(const T &v) {
  return fmt::format("{}(stocks=[..{} items], account={})", Name, v.stocks.size(),
                     text(v.account));
}
// Named arrays because a string literal cannot be a template argument for Name; an array with
// static storage can.
constexpr char kEarmarkStocksDetail[] = "EarmarkStocksDetail";
constexpr char kReserveStocksDetail[] = "ReserveStocksDetail";
constexpr char kReserveStocksSummary[] = "ReserveStocksSummary";

}  // namespace

// ---- the classes ------------------------------------------------------------

#define VN_RV_FIELD(Obj, Spec, Field) \
  PyGetSetDef { #Field, entry<getter<Obj, Spec, &decltype(Obj::value)::Field>>, nullptr, nullptr, nullptr }
// Defines the array Spec_slots, which VN_RV_SPEC later finds by the same pasted name. The zero
// entry ends the table for CPython.
#define VN_RV_SLOTS(Obj, Spec, Str, Repr)                                                   \
  PyType_Slot Spec##_slots[] = {                                                            \
      {Py_tp_str, reinterpret_cast<void *>(entry<text_form<Obj, Spec, Str>>)},              \
      {Py_tp_repr, reinterpret_cast<void *>(entry<text_form<Obj, Spec, Repr>>)},            \
      {0, nullptr},                                                                         \
  };
// Expects Spec_getset and Spec_slots to be defined already. Obj sets both basicsize and dealloc,
// so it must be the object type that create is given with this spec.
#define VN_RV_SPEC(Name, Obj, Spec)                                                         \
  class_spec Spec = {                                                                       \
      .name = #Name,                                                                        \
      .doc = "",                                                                            \
      .basicsize = sizeof(Obj),                                                             \
      .dealloc = dealloc<Obj>,                                                              \
      .own = {.getset = Spec##_getset, .slots = Spec##_slots},                              \
  };

namespace {
using ReserveOrderRespObject = frozen_object<ReserveOrderResp>;
using EarmarkingOrderRespObject = frozen_object<EarmarkingOrderResp>;
using ReserveStockDetailObject = frozen_object<ReserveStockDetail>;
using EarmarkStockDetailObject = frozen_object<EarmarkStockDetail>;
using ReserveStockSummaryObject = frozen_object<ReserveStockSummary>;
using ReserveStocksDetailObject = frozen_object<ReserveStocksDetail>;
using EarmarkStocksDetailObject = frozen_object<EarmarkStocksDetail>;
using ReserveStocksSummaryObject = frozen_object<ReserveStocksSummary>;
}  // namespace

namespace {
// F_ fixes the object type and spec for one class, so each entry names just its field. It is
// undefined after each table so the next class can define its own.
#define F_(f) VN_RV_FIELD(ReserveOrderRespObject, ReserveOrderResp_spec, f)
// The field name is also the Python attribute name, so renaming a record member renames the
// attribute. The setters are null, which makes assignment raise AttributeError.
PyGetSetDef ReserveOrderResp_spec_getset[] = {F_(contract), F_(account), F_(share), F_(status),
                                              F_(info), VN_GETSET_END};
#undef F_
// The str formatter comes first, then the repr one. Both have the same signature, so swapping them
// still compiles and silently exchanges the two texts.
VN_RV_SLOTS(ReserveOrderRespObject, ReserveOrderResp_spec, order_str, order_repr)

#define F_(f) VN_RV_FIELD(EarmarkingOrderRespObject, EarmarkingOrderResp_spec, f)
PyGetSetDef EarmarkingOrderResp_spec_getset[] = {F_(contract), F_(account), F_(share), F_(price),
                                                 F_(status), F_(info), VN_GETSET_END};
#undef F_
VN_RV_SLOTS(EarmarkingOrderRespObject, EarmarkingOrderResp_spec, earmarking_str, earmarking_repr)

#define F_(f) VN_RV_FIELD(ReserveStockDetailObject, ReserveStockDetail_spec, f)
PyGetSetDef ReserveStockDetail_spec_getset[] = {
    F_(contract), F_(share), F_(status), F_(info),
    {"order_datetime", entry<order_datetime<ReserveStockDetailObject, ReserveStockDetail_spec>>,
     nullptr, nullptr, nullptr},
    VN_GETSET_END};
#undef F_
// The table above lists order_datetime by hand because it needs the parsing getter, which F_
// cannot select.
VN_RV_SLOTS(ReserveStockDetailObject, ReserveStockDetail_spec, reserve_detail_str,
            reserve_detail_repr)

#define F_(f) VN_RV_FIELD(EarmarkStockDetailObject, EarmarkStockDetail_spec, f)
PyGetSetDef EarmarkStockDetail_spec_getset[] = {
    F_(contract), F_(share), F_(price), F_(amount), F_(status), F_(info),
    {"order_datetime", entry<order_datetime<EarmarkStockDetailObject, EarmarkStockDetail_spec>>,
     nullptr, nullptr, nullptr},
    VN_GETSET_END};
#undef F_
VN_RV_SLOTS(EarmarkStockDetailObject, EarmarkStockDetail_spec, earmark_detail_str,
            earmark_detail_repr)

#define F_(f) VN_RV_FIELD(ReserveStockSummaryObject, ReserveStockSummary_spec, f)
PyGetSetDef ReserveStockSummary_spec_getset[] = {F_(contract), F_(available_share),
                                                 F_(reserved_share), VN_GETSET_END};
#undef F_
// One form for both: str() and repr() are the same text.
VN_RV_SLOTS(ReserveStockSummaryObject, ReserveStockSummary_spec, summary_text, summary_text)

#define F_(f) VN_RV_FIELD(ReserveStocksDetailObject, ReserveStocksDetail_spec, f)
PyGetSetDef ReserveStocksDetail_spec_getset[] = {F_(stocks), F_(account), VN_GETSET_END};
#undef F_
// The extra parentheses keep the comma inside each template argument list from splitting the
// macro's arguments; without them the call would have six instead of four.
VN_RV_SLOTS(ReserveStocksDetailObject, ReserveStocksDetail_spec,
            (listing_str<kReserveStocksDetail, ReserveStocksDetail>),
            (listing_repr<kReserveStocksDetail, ReserveStocksDetail>))

#define F_(f) VN_RV_FIELD(EarmarkStocksDetailObject, EarmarkStocksDetail_spec, f)
PyGetSetDef EarmarkStocksDetail_spec_getset[] = {F_(stocks), F_(account), VN_GETSET_END};
#undef F_
// The name constant is only printed and is not checked against the record type, so the two must be
// kept in step by hand.
VN_RV_SLOTS(EarmarkStocksDetailObject, EarmarkStocksDetail_spec,
            (listing_str<kEarmarkStocksDetail, EarmarkStocksDetail>),
            (listing_repr<kEarmarkStocksDetail, EarmarkStocksDetail>))

#define F_(f) VN_RV_FIELD(ReserveStocksSummaryObject, ReserveStocksSummary_spec, f)
PyGetSetDef ReserveStocksSummary_spec_getset[] = {F_(stocks), F_(account), VN_GETSET_END};
#undef F_
VN_RV_SLOTS(ReserveStocksSummaryObject, ReserveStocksSummary_spec,
            (listing_str<kReserveStocksSummary, ReserveStocksSummary>),
            (listing_repr<kReserveStocksSummary, ReserveStocksSummary>))
}  // namespace

// The specs stand outside the unnamed namespace, unlike their tables, because they define the
// objects already declared and used as template arguments above. They follow the tables since the
// initialisers refer to them.
VN_RV_SPEC(ReserveOrderResp, ReserveOrderRespObject, ReserveOrderResp_spec)
VN_RV_SPEC(EarmarkingOrderResp, EarmarkingOrderRespObject, EarmarkingOrderResp_spec)
VN_RV_SPEC(ReserveStockDetail, ReserveStockDetailObject, ReserveStockDetail_spec)
VN_RV_SPEC(EarmarkStockDetail, EarmarkStockDetailObject, EarmarkStockDetail_spec)
VN_RV_SPEC(ReserveStockSummary, ReserveStockSummaryObject, ReserveStockSummary_spec)
VN_RV_SPEC(ReserveStocksDetail, ReserveStocksDetailObject, ReserveStocksDetail_spec)
VN_RV_SPEC(EarmarkStocksDetail, EarmarkStocksDetailObject, EarmarkStocksDetail_spec)
VN_RV_SPEC(ReserveStocksSummary, ReserveStocksSummaryObject, ReserveStocksSummary_spec)

#undef VN_RV_FIELD
#undef VN_RV_SLOTS
#undef VN_RV_SPEC

PyObject *reserve_order_resp_into_py(ReserveOrderResp value) {
  // Taken by value and moved on, so a caller that is done with its record can move it in without a
  // copy.
  return create<ReserveOrderRespObject>(ReserveOrderResp_spec, std::move(value));
}
PyObject *earmarking_order_resp_into_py(EarmarkingOrderResp value) {
  return create<EarmarkingOrderRespObject>(EarmarkingOrderResp_spec, std::move(value));
}
PyObject *reserve_stock_detail_into_py(ReserveStockDetail value) {
  // Also reached through value_to_py for each entry when a listing's stocks are read; there the
  // parameter is the entry's copy.
  return create<ReserveStockDetailObject>(ReserveStockDetail_spec, std::move(value));
}
PyObject *earmark_stock_detail_into_py(EarmarkStockDetail value) {
  return create<EarmarkStockDetailObject>(EarmarkStockDetail_spec, std::move(value));
}
PyObject *reserve_stock_summary_into_py(ReserveStockSummary value) {
  return create<ReserveStockSummaryObject>(ReserveStockSummary_spec, std::move(value));
}
PyObject *reserve_stocks_detail_into_py(ReserveStocksDetail value) {
  // The entries move in as C++ records. Their Python objects are made when stocks is read, not
  // here.
  return create<ReserveStocksDetailObject>(ReserveStocksDetail_spec, std::move(value));
}
PyObject *earmark_stocks_detail_into_py(EarmarkStocksDetail value) {
  return create<EarmarkStocksDetailObject>(EarmarkStocksDetail_spec, std::move(value));
}
PyObject *reserve_stocks_summary_into_py(ReserveStocksSummary value) {
  // The object type and the spec must name the same class, as the spec's basicsize is the size of
  // that object.
  return create<ReserveStocksSummaryObject>(ReserveStocksSummary_spec, std::move(value));
}

}  // namespace velvona::py
