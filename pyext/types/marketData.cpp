// The market-data reply classes: K-bars, ticks and daily quotes (whole
// tables, one list per column), and snapshots, scanner items, credit
// enquiries and short-stock sources (one row each). The column classes'
// text forms show only the columns' lengths, so printing a large reply
// stays cheap.
#include "types/marketData.h"

#include <string>
#include <utility>

#include "classes.h"
#include "glue/convert.h"
#include "types/enums.h"
#include "types/getters.h"
#include "types/values.h"
#include "velvona/types/floatText.h"

namespace velvona::py {

namespace {

using KBarsObject = cell_object<PyKBars>;
using TicksObject = cell_object<PyTicks>;
using DailyQuotesObject = cell_object<PyDailyQuotes>;
using SnapshotObject = cell_object<PySnapshot>;
using ScannerItemObject = cell_object<PyScannerItem>;
using CreditEnquireObject = cell_object<PyCreditEnquire>;
using ShortStockSourceObject = cell_object<PyShortStockSource>;

// Number texts of the forms: integers in decimal, floats in their shortest
// form without exponent or ".0".
std::string num(double v) { return float_text_short(v); }
template <class I>
  requires std::is_integral_v<I>
std::string num(I v) {
  return std::to_string(v);
}
std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

// "Name(a=[..n], b=[..m])" from (attribute, column) pairs.
template <class... C>
std::string column_lengths(std::string_view cls, std::pair<const char *, const C &>... cols) {
  std::string out(cls);
  out += '(';
  bool first = true;
  ((out += (first ? "" : ", "), out += cols.first, out += "=[..",
    out += std::to_string(cols.second.size()), out += ']', first = false),
   ...);
  out += ')';
  return out;
}
template <class C>
std::pair<const char *, const C &> col(const char *name, const C &c) {
  return {name, c};
}

// A number column as a new list, in one tight loop (these columns run to
// hundreds of thousands of rows).
PyObject *number(double v) { return PyFloat_FromDouble(v); }
PyObject *number(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject *number(std::int32_t v) { return PyLong_FromLong(v); }
template <class V>
PyObject *number_list(const std::vector<V> &col) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(col.size());
  PyObject *list = not_null(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *o = number(col[static_cast<std::size_t>(i)]);
    if (!o) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, o);
  }
  return list;
}
template <class O, class_spec &Spec, auto Member>
PyObject *column_getter(PyObject *self, void *) {
  self_ref<O> me;
  if (!me.shared(self, Spec)) return nullptr;
  return number_list(me->value.*Member);
}
#define VN_COLUMN(Obj, Spec, Field)                                                          \
  PyGetSetDef {                                                                              \
    #Field, entry<column_getter<Obj, Spec, &decltype(Obj::value)::Field>>, nullptr, nullptr, \
        nullptr                                                                              \
  }

template <class O, class_spec &Spec, std::string (*Form)(const decltype(O::value) &)>
PyObject *text_form(PyObject *self) {
  self_ref<O> me;
  if (!me.shared(self, Spec)) return nullptr;
  return to_py(Form(me->value));
}

template <class O, class_spec &Spec, class T>
bool fill_object(PyObject *obj, T &value) {
  self_ref<O> me;
  if (!me.exclusive(obj, Spec)) return false;
  me->value = std::move(value);
  return true;
}

// ---- KBars ----

std::string kbars_str(const PyKBars &k) { return "KBars(len=" + num(k.ts.size()) + ")"; }
std::string kbars_repr(const PyKBars &k) {
  return column_lengths("KBars", col("ts", k.ts), col("Open", k.Open), col("High", k.High),
                        col("Low", k.Low), col("Close", k.Close), col("Volume", k.Volume),
                        col("Amount", k.Amount));
}
#define F_(name) VN_COLUMN(KBarsObject, KBars_spec, name)
PyGetSetDef KBars_getset[] = {F_(ts),    F_(Open),   F_(High),   F_(Low),
                              F_(Close), F_(Volume), F_(Amount), VN_GETSET_END};
#undef F_
PyType_Slot KBars_slots[] = {
    {Py_tp_str, reinterpret_cast<void *>(entry<text_form<KBarsObject, KBars_spec, kbars_str>>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<text_form<KBarsObject, KBars_spec, kbars_repr>>)},
    {0, nullptr},
};

// ---- Ticks ----

std::string ticks_str(const PyTicks &t) { return "Ticks(len=" + num(t.ts.size()) + ")"; }
std::string ticks_repr(const PyTicks &t) {
  return column_lengths("Ticks", col("ts", t.ts), col("close", t.close), col("volume", t.volume),
                        col("bid_price", t.bid_price), col("bid_volume", t.bid_volume),
                        col("ask_price", t.ask_price), col("ask_volume", t.ask_volume),
                        col("tick_type", t.tick_type));
}
#define F_(name) VN_COLUMN(TicksObject, Ticks_spec, name)
PyGetSetDef Ticks_getset[] = {F_(ts),        F_(close),      F_(volume),    F_(bid_price),
                              F_(bid_volume), F_(ask_price), F_(ask_volume), F_(tick_type),
                              VN_GETSET_END};
#undef F_
PyType_Slot Ticks_slots[] = {
    {Py_tp_str, reinterpret_cast<void *>(entry<text_form<TicksObject, Ticks_spec, ticks_str>>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<text_form<TicksObject, Ticks_spec, ticks_repr>>)},
    {0, nullptr},
};

// ---- DailyQuotes ----

std::string daily_quotes_str(const PyDailyQuotes &d) {
  return "DailyQuotes(len=" + num(d.Code.size()) + ")";
}
std::string daily_quotes_repr(const PyDailyQuotes &d) {
  return column_lengths("DailyQuotes", col("Date", d.Date), col("Code", d.Code),
                        col("Open", d.Open), col("High", d.High), col("Low", d.Low),
                        col("Close", d.Close), col("Volume", d.Volume),
                        col("Transaction", d.Transaction), col("Amount", d.Amount));
}
#define F_(name) VN_FIELD(DailyQuotesObject, DailyQuotes_spec, name)
PyGetSetDef DailyQuotes_getset[] = {F_(Date),   F_(Code),        F_(Open),
                                    F_(High),   F_(Low),         F_(Close),
                                    F_(Volume), F_(Transaction), F_(Amount),
                                    VN_GETSET_END};
#undef F_
PyType_Slot DailyQuotes_slots[] = {
    {Py_tp_str, reinterpret_cast<void *>(
                    entry<text_form<DailyQuotesObject, DailyQuotes_spec, daily_quotes_str>>)},
    {Py_tp_repr, reinterpret_cast<void *>(
                     entry<text_form<DailyQuotesObject, DailyQuotes_spec, daily_quotes_repr>>)},
    {0, nullptr},
};

// ---- Snapshot ----

std::string snapshot_str(const PySnapshot &s) {
  return "Snapshot(code=" + s.code + ", exchange=" + s.exchange + ", close=" + num(s.close) +
         ", volume=" + num(s.volume) + ")";
}
std::string snapshot_repr(const PySnapshot &s) {
  return "Snapshot(ts=" + num(s.ts) + ", code=" + q(s.code) + ", exchange=" + q(s.exchange) +
         ", open=" + num(s.open) + ", high=" + num(s.high) + ", low=" + num(s.low) +
         ", close=" + num(s.close) + ", tick_type=" + enum_repr(s.tick_type) +
         ", change_price=" + num(s.change_price) + ", change_rate=" + num(s.change_rate) +
         ", change_type=" + enum_repr(s.change_type) + ", average_price=" +
         num(s.average_price) + ", volume=" + num(s.volume) + ", total_volume=" +
         num(s.total_volume) + ", amount=" + num(s.amount) + ", total_amount=" +
         num(s.total_amount) + ", yesterday_volume=" + num(s.yesterday_volume) +
         ", buy_price=" + num(s.buy_price) + ", buy_volume=" + num(s.buy_volume) +
         ", sell_price=" + num(s.sell_price) + ", sell_volume=" + num(s.sell_volume) +
         ", volume_ratio=" + num(s.volume_ratio) + ")";
}
#define F_(name) VN_FIELD(SnapshotObject, Snapshot_spec, name)
PyGetSetDef Snapshot_getset[] = {
    F_(ts),           F_(code),          F_(exchange),      F_(open),
    F_(high),         F_(low),           F_(close),         F_(tick_type),
    F_(change_price), F_(change_rate),   F_(change_type),   F_(average_price),
    F_(volume),       F_(total_volume),  F_(amount),        F_(total_amount),
    F_(yesterday_volume), F_(buy_price), F_(buy_volume),    F_(sell_price),
    F_(sell_volume),  F_(volume_ratio),  VN_GETSET_END};
#undef F_
PyType_Slot Snapshot_slots[] = {
    {Py_tp_str,
     reinterpret_cast<void *>(entry<text_form<SnapshotObject, Snapshot_spec, snapshot_str>>)},
    {Py_tp_repr,
     reinterpret_cast<void *>(entry<text_form<SnapshotObject, Snapshot_spec, snapshot_repr>>)},
    {0, nullptr},
};

// ---- ScannerItem ----

std::string scanner_item_str(const PyScannerItem &s) {
  return "ScannerItem(code=" + s.code + ", name=" + s.name + ", close=" + num(s.close) +
         ", volume=" + num(s.volume) + ")";
}
std::string scanner_item_repr(const PyScannerItem &s) {
  return "ScannerItem(date=" + q(s.date) + ", code=" + q(s.code) + ", name=" + q(s.name) +
         ", ts=" + num(s.ts) + ", open=" + num(s.open) + ", high=" + num(s.high) +
         ", low=" + num(s.low) + ", close=" + num(s.close) + ", price_range=" +
         num(s.price_range) + ", tick_type=" + num(s.tick_type) + ", change_price=" +
         num(s.change_price) + ", change_type=" + num(s.change_type) + ", average_price=" +
         num(s.average_price) + ", volume=" + num(s.volume) + ", total_volume=" +
         num(s.total_volume) + ", amount=" + num(s.amount) + ", total_amount=" +
         num(s.total_amount) + ", yesterday_volume=" + num(s.yesterday_volume) +
         ", volume_ratio=" + num(s.volume_ratio) + ", buy_price=" + num(s.buy_price) +
         ", buy_volume=" + num(s.buy_volume) + ", sell_price=" + num(s.sell_price) +
         ", sell_volume=" + num(s.sell_volume) + ", bid_orders=" + num(s.bid_orders) +
         ", bid_volumes=" + num(s.bid_volumes) + ", ask_orders=" + num(s.ask_orders) +
         ", ask_volumes=" + num(s.ask_volumes) + ", rank_value=" + num(s.rank_value) + ")";
}
#define F_(name) VN_FIELD(ScannerItemObject, ScannerItem_spec, name)
PyGetSetDef ScannerItem_getset[] = {
    F_(date),         F_(code),          F_(name),          F_(ts),
    F_(open),         F_(high),          F_(low),           F_(close),
    F_(price_range),  F_(tick_type),     F_(change_price),  F_(change_type),
    F_(average_price), F_(volume),       F_(total_volume),  F_(amount),
    F_(total_amount), F_(yesterday_volume), F_(volume_ratio), F_(buy_price),
    F_(buy_volume),   F_(sell_price),    F_(sell_volume),   F_(bid_orders),
    F_(bid_volumes),  F_(ask_orders),    F_(ask_volumes),   F_(rank_value),
    VN_GETSET_END};
#undef F_
PyType_Slot ScannerItem_slots[] = {
    {Py_tp_str, reinterpret_cast<void *>(
                    entry<text_form<ScannerItemObject, ScannerItem_spec, scanner_item_str>>)},
    {Py_tp_repr, reinterpret_cast<void *>(
                     entry<text_form<ScannerItemObject, ScannerItem_spec, scanner_item_repr>>)},
    {0, nullptr},
};

// ---- CreditEnquire ----

std::string credit_enquire_str(const PyCreditEnquire &c) {
  return "CreditEnquire(stock_id=" + c.stock_id + ", margin_unit=" + num(c.margin_unit) +
         ", short_unit=" + num(c.short_unit) + ")";
}
std::string credit_enquire_repr(const PyCreditEnquire &c) {
  return "CreditEnquire(update_time=" + q(c.update_time) + ", system=" + q(c.system) +
         ", stock_id=" + q(c.stock_id) + ", margin_unit=" + num(c.margin_unit) +
         ", short_unit=" + num(c.short_unit) + ")";
}
#define F_(name) VN_FIELD(CreditEnquireObject, CreditEnquire_spec, name)
PyGetSetDef CreditEnquire_getset[] = {F_(update_time), F_(system),     F_(stock_id),
                                      F_(margin_unit), F_(short_unit), VN_GETSET_END};
#undef F_
PyType_Slot CreditEnquire_slots[] = {
    {Py_tp_str, reinterpret_cast<void *>(
                    entry<text_form<CreditEnquireObject, CreditEnquire_spec, credit_enquire_str>>)},
    {Py_tp_repr,
     reinterpret_cast<void *>(
         entry<text_form<CreditEnquireObject, CreditEnquire_spec, credit_enquire_repr>>)},
    {0, nullptr},
};

// ---- ShortStockSource ----

std::string short_stock_source_str(const PyShortStockSource &s) {
  return "ShortStockSource(code=" + s.code + ", short_stock_source=" + num(s.short_stock_source) +
         ")";
}
std::string short_stock_source_repr(const PyShortStockSource &s) {
  return "ShortStockSource(code=" + q(s.code) + ", short_stock_source=" +
         num(s.short_stock_source) + ", ts=" + num(s.ts) + ")";
}
#define F_(name) VN_FIELD(ShortStockSourceObject, ShortStockSource_spec, name)
PyGetSetDef ShortStockSource_getset[] = {F_(code), F_(short_stock_source), F_(ts), VN_GETSET_END};
#undef F_
PyType_Slot ShortStockSource_slots[] = {
    {Py_tp_str,
     reinterpret_cast<void *>(entry<
         text_form<ShortStockSourceObject, ShortStockSource_spec, short_stock_source_str>>)},
    {Py_tp_repr,
     reinterpret_cast<void *>(entry<
         text_form<ShortStockSourceObject, ShortStockSource_spec, short_stock_source_repr>>)},
    {0, nullptr},
};

}  // namespace

#define VN_MARKET_SPEC_(Cls)                                  \
  class_spec Cls##_spec = {                                   \
      .name = #Cls,                                           \
      .doc = "",                                              \
      .basicsize = sizeof(Cls##Object),                       \
      .dealloc = dealloc<Cls##Object>,                        \
      .own = {.getset = Cls##_getset, .slots = Cls##_slots},  \
  };
VN_MARKET_SPEC_(KBars)
VN_MARKET_SPEC_(Ticks)
VN_MARKET_SPEC_(DailyQuotes)
VN_MARKET_SPEC_(Snapshot)
VN_MARKET_SPEC_(ScannerItem)
VN_MARKET_SPEC_(CreditEnquire)
VN_MARKET_SPEC_(ShortStockSource)
#undef VN_MARKET_SPEC_

PyObject *kbars_into_py(PyKBars v) { return create<KBarsObject>(KBars_spec, std::move(v)); }
PyObject *ticks_into_py(PyTicks v) { return create<TicksObject>(Ticks_spec, std::move(v)); }
PyObject *daily_quotes_into_py(PyDailyQuotes v) {
  return create<DailyQuotesObject>(DailyQuotes_spec, std::move(v));
}
PyObject *snapshot_into_py(PySnapshot v) {
  return create<SnapshotObject>(Snapshot_spec, std::move(v));
}
PyObject *scanner_item_into_py(PyScannerItem v) {
  return create<ScannerItemObject>(ScannerItem_spec, std::move(v));
}
PyObject *credit_enquire_into_py(PyCreditEnquire v) {
  return create<CreditEnquireObject>(CreditEnquire_spec, std::move(v));
}
PyObject *short_stock_source_into_py(PyShortStockSource v) {
  return create<ShortStockSourceObject>(ShortStockSource_spec, std::move(v));
}

bool kbars_fill(PyObject *o, PyKBars &v) { return fill_object<KBarsObject, KBars_spec>(o, v); }
bool ticks_fill(PyObject *o, PyTicks &v) { return fill_object<TicksObject, Ticks_spec>(o, v); }
bool daily_quotes_fill(PyObject *o, PyDailyQuotes &v) {
  return fill_object<DailyQuotesObject, DailyQuotes_spec>(o, v);
}
bool notice_fill(PyObject *o, Notice &v) {
  return fill_object<cell_object<Notice>, Notice_spec>(o, v);
}
bool punish_fill(PyObject *o, Punish &v) {
  return fill_object<cell_object<Punish>, Punish_spec>(o, v);
}

}  // namespace velvona::py
