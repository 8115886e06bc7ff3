// The market-data reply classes: K-bars, ticks and daily quotes (whole
// tables, one list per column, kept as the reply's bytes: columnClass.h),
// and snapshots, scanner items, credit enquiries and short-stock sources
// (one row each). The column classes' text forms show only the columns'
// lengths, so printing a large reply stays cheap.
#include "types/marketData.h"

#include <string>
#include <utility>

#include "classes.h"
#include "glue/convert.h"
#include "types/columnClass.h"
#include "types/enums.h"
#include "types/getters.h"
#include "types/values.h"
#include "velvona/types/floatText.h"

namespace velvona::py {

namespace {

using SnapshotObject = cell_object<PySnapshot>;
using ScannerItemObject = cell_object<PyScannerItem>;
using CreditEnquireObject = cell_object<PyCreditEnquire>;
using ShortStockSourceObject = cell_object<PyShortStockSource>;

// Number texts of the forms: integers in decimal, floats in their shortest
// form without exponent or ".0".
std::string num(double v) { return float_text_short(v); }
// Defines seven Python classes for market replies and the functions that move C++ values into
// them. Three hold a whole table in a TableObject and expose it by column; four hold one row in a
// cell_object and expose it by field. Each class gets a getset table and a slot table, which
// VN_MARKET_SPEC_AS_ joins into a class_spec, and the _into_py functions create objects from that
// spec. The row classes' text is put together by the _str and _repr functions and reaches Python
// through text_form.
template <class I>
  requires std::is_integral_v<I>
std::string num(I v) {
  // Without this overload an integer would convert to double and could lose digits:
  // 9007199254740993 would become 9007199254740992. Narrow integers are promoted to int, so a byte
  // of 65 gives "65" and not the letter A.
  return std::to_string(v);
}
// The text is put between the quotes as it is, with no escaping, so the result is meant for
// reading and not for parsing back.
std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

// Turns a formatter of a C++ value into a function with the signature that the str and repr slots
// expect. Form's parameter type is taken from O::value, so a formatter for another class does not
// compile. The borrow is taken before the value is read, and a failed one returns null without
// calling Form.
template <class O, class_spec &Spec, std::string (*Form)(const decltype(O::value) &)>
PyObject *text_form(PyObject *self) {
  self_ref<O> me;
  if (!me.shared(self, Spec)) return nullptr;
  return to_py(Form(me->value));
}

// ---- KBars ----

#define F_(name) VN_TABLE_COLUMN(PyKBars, KBars_spec, name)
// VN_GETSET_END must stay last: CPython reads the table up to the entry with the null name, so a
// column placed after it would never become an attribute.
PyGetSetDef KBars_getset[] = {F_(ts),    F_(Open),   F_(High),   F_(Low),
                              F_(Close), F_(Volume), F_(Amount), VN_GETSET_END};
#undef F_
PyType_Slot KBars_slots[] = {
    {Py_tp_str, VN_TABLE_LEN_TEXT(PyKBars, KBars_spec, ts)},
    {Py_tp_repr, VN_TABLE_LENGTHS_TEXT(PyKBars, KBars_spec)},
    {0, nullptr},
};

// ---- Ticks ----

#define F_(name) VN_TABLE_COLUMN(PyTicks, Ticks_spec, name)
// F_ is defined again for each class so that its rows carry the right table type and spec; the
// #undef after each table keeps one class's binding from reaching the next.
PyGetSetDef Ticks_getset[] = {F_(ts),        F_(close),      F_(volume),    F_(bid_price),
                              F_(bid_volume), F_(ask_price), F_(ask_volume), F_(tick_type),
                              VN_GETSET_END};
#undef F_
PyType_Slot Ticks_slots[] = {
    {Py_tp_str, VN_TABLE_LEN_TEXT(PyTicks, Ticks_spec, ts)},
    {Py_tp_repr, VN_TABLE_LENGTHS_TEXT(PyTicks, Ticks_spec)},
    {0, nullptr},
};

// ---- DailyQuotes ----

#define F_(name) VN_TABLE_COLUMN(PyDailyQuotes, DailyQuotes_spec, name)
PyGetSetDef DailyQuotes_getset[] = {F_(Date),   F_(Code),        F_(Open),
                                    F_(High),   F_(Low),         F_(Close),
                                    F_(Volume), F_(Transaction), F_(Amount),
                                    VN_GETSET_END};
#undef F_
// The length is the Code column's.
PyType_Slot DailyQuotes_slots[] = {
    {Py_tp_str, VN_TABLE_LEN_TEXT(PyDailyQuotes, DailyQuotes_spec, Code)},
    {Py_tp_repr, VN_TABLE_LENGTHS_TEXT(PyDailyQuotes, DailyQuotes_spec)},
    {0, nullptr},
};

// ---- Snapshot ----

std::string snapshot_str(const PySnapshot &s) {
  // The short form picks four fields and leaves the texts unquoted: code AB1, exchange X, close
  // 100.5 and volume 3 give Snapshot(code=AB1, exchange=X, close=100.5, volume=3).
  return "Snapshot(code=" + s.code + ", exchange=" + s.exchange + ", close=" + num(s.close) +
         ", volume=" + num(s.volume) + ")";
}
// The fields come in the order of Snapshot_getset, so a new field belongs in both places. Texts
// are quoted here, and tick_type and change_type show as enum forms such as <Class.name: 'value'>.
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
// The rows have no setter, so assigning to one of these attributes raises AttributeError. Reading
// tick_type or change_type makes a new enum object each time, so compare the values and not their
// identity.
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
// Follows the order of ScannerItem_getset. Unlike in Snapshot, tick_type and change_type go
// through num here and print as plain numbers.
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
// Each name is used twice by VN_FIELD, as the attribute's name and as the member it reads, so
// renaming a member of PyScannerItem also renames the Python attribute.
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
  // Leaves out update_time and system, which only the repr form shows.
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
  // With code AB1, source 7 and ts 5 this gives ShortStockSource(code=AB1, short_stock_source=7),
  // while the repr form quotes the code and adds ts=5.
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

// Cls is pasted into the names of the spec, the getset table and the slot table, so all three must
// share that prefix. The specs are defined outside the unnamed namespace because inside it they
// would be new objects, distinct from those the getters above take as template arguments.
#define VN_MARKET_SPEC_AS_(Cls, Obj)                          \
  class_spec Cls##_spec = {                                   \
      .name = #Cls,                                           \
      .doc = "",                                              \
      .basicsize = sizeof(Obj),                               \
      .dealloc = dealloc<Obj>,                                \
      .own = {.getset = Cls##_getset, .slots = Cls##_slots},  \
  };
// Fits only classes whose object type is named Cls plus "Object"; the table classes have no such
// alias and pass TableObject directly.
#define VN_MARKET_SPEC_(Cls) VN_MARKET_SPEC_AS_(Cls, Cls##Object)
// The object type given here sets both basicsize and dealloc, so it must be the same type that the
// class's _into_py function passes to create.
VN_MARKET_SPEC_AS_(KBars, TableObject<PyKBars>)
VN_MARKET_SPEC_AS_(Ticks, TableObject<PyTicks>)
VN_MARKET_SPEC_AS_(DailyQuotes, TableObject<PyDailyQuotes>)
VN_MARKET_SPEC_(Snapshot)
VN_MARKET_SPEC_(ScannerItem)
VN_MARKET_SPEC_(CreditEnquire)
VN_MARKET_SPEC_(ShortStockSource)
#undef VN_MARKET_SPEC_
#undef VN_MARKET_SPEC_AS_

PyObject *kbars_into_py(KBarsTable v) { return create<TableObject<PyKBars>>(KBars_spec, std::move(v)); }
// The table is taken by value and moved on, so a caller that passes an rvalue hands over a large
// reply without copying its contents.
PyObject *ticks_into_py(TicksTable v) { return create<TableObject<PyTicks>>(Ticks_spec, std::move(v)); }
PyObject *daily_quotes_into_py(DailyQuotesTable v) {
  return create<TableObject<PyDailyQuotes>>(DailyQuotes_spec, std::move(v));
}
// The row is moved into the new object, which then owns its strings; the getters and text forms
// read that stored value and not the caller's.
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

// These wrappers tie each table type to its row class and spec, so callers need not name the
// template arguments and cannot pair a table with another class's spec.
bool kbars_fill(PyObject *o, KBarsTable &v) { return table_fill<PyKBars, KBars_spec>(o, v); }
bool ticks_fill(PyObject *o, TicksTable &v) { return table_fill<PyTicks, Ticks_spec>(o, v); }
bool daily_quotes_fill(PyObject *o, DailyQuotesTable &v) {
  return table_fill<PyDailyQuotes, DailyQuotes_spec>(o, v);
}
// Notice and Punish use the same table_fill template as the column classes above, each with its
// own spec.
bool notice_fill(PyObject *o, NoticeTable &v) { return table_fill<Notice, Notice_spec>(o, v); }
bool punish_fill(PyObject *o, PunishTable &v) { return table_fill<Punish, Punish_spec>(o, v); }

}  // namespace velvona::py
