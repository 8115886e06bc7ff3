// The position and position-detail result classes (stock and futures).
#include <utility>

#include "classes.h"
#include "portfolio/portfolioOut.h"
#include "portfolio/resultClass.h"
#include "types/getters.h"

namespace velvona::py {

namespace {

// StockPosition
using StockPositionObject = cell_object<StockPosition>;

// Binds this class's object type and spec so each row below names only a field. It is undefined
// after the table because every class block defines F_ again with its own pair; a leftover
// definition would clash with the next one.
#define F_(f) VN_PF_FIELD(StockPositionObject, StockPosition_spec, f)
// CPython walks such a table until its end entry, so new rows go before VN_GETSET_END. Its
// descriptors point into the rows instead of copying them, which is why the table sits in static
// storage. Rows follow the order used in the repr text.
PyGetSetDef StockPosition_getset[] = {
    F_(id), F_(code), F_(direction), F_(quantity), F_(price), F_(last_price), F_(pnl), F_(yd_quantity), F_(cond), F_(margin_purchase_amount), F_(collateral), F_(short_sale_margin), F_(interest), VN_GETSET_END};
#undef F_

// Short form: five of the thirteen fields, unquoted. Field texts ABC, Buy, 2, 100.5 and 7 give
// StockPosition(code=ABC, direction=Buy, quantity=2, price=100.5, pnl=7). The id is left out, so
// positions differing only in id read the same.
std::string StockPosition_str_text(const StockPosition &v) {
  return fmt::format("StockPosition(code={}, direction={}, quantity={}, price={}, pnl={})",
                     portfolio::text_of(v.code), portfolio::text_of(v.direction), portfolio::text_of(v.quantity), portfolio::text_of(v.price), portfolio::text_of(v.pnl));
}

std::string StockPosition_repr_text(const StockPosition &v) {
  // Placeholders are filled by position: swapping two arguments still compiles but puts a value
  // under the wrong label. The quotes around code, direction and cond belong to the format string.
  // A field added to the table needs a label and an argument here too.
  return fmt::format("StockPosition(id={}, code='{}', direction='{}', quantity={}, price={}, last_price={}, pnl={}, yd_quantity={}, cond='{}', margin_purchase_amount={}, collateral={}, short_sale_margin={}, interest={})",
                     portfolio::text_of(v.id), portfolio::text_of(v.code), portfolio::text_of(v.direction), portfolio::text_of(v.quantity), portfolio::text_of(v.price), portfolio::text_of(v.last_price), portfolio::text_of(v.pnl), portfolio::text_of(v.yd_quantity), portfolio::text_of(v.cond), portfolio::text_of(v.margin_purchase_amount), portfolio::text_of(v.collateral), portfolio::text_of(v.short_sale_margin), portfolio::text_of(v.interest));
}

}  // namespace

// Declared outside the unnamed namespace, so the spec has external linkage, while the table and
// text functions above stay local to this file.
extern class_spec StockPosition_spec;
// Has to come after the block above, since the object alias it receives is declared there.
VN_PF_CLASS(StockPosition, StockPositionObject)

PyObject *stock_position_into_py(StockPosition value) {
  // The record arrived by value and is not read again, so it can be moved on. A null from create
  // goes straight back to the caller; in append_all that ends the loop.
  return create<StockPositionObject>(StockPosition_spec, std::move(value));
}

namespace {

// FuturePosition
using FuturePositionObject = cell_object<FuturePosition>;

#define F_(f) VN_PF_FIELD(FuturePositionObject, FuturePosition_spec, f)
// These seven rows are also the first seven of StockPosition, in the same order; the stock-only
// amounts, yd_quantity and cond have no counterpart here.
PyGetSetDef FuturePosition_getset[] = {
    F_(id), F_(code), F_(direction), F_(quantity), F_(price), F_(last_price), F_(pnl), VN_GETSET_END};
#undef F_

// Same five fields and order as the StockPosition short form, so the two differ only in the class
// name.
std::string FuturePosition_str_text(const FuturePosition &v) {
  return fmt::format("FuturePosition(code={}, direction={}, quantity={}, price={}, pnl={})",
                     portfolio::text_of(v.code), portfolio::text_of(v.direction), portfolio::text_of(v.quantity), portfolio::text_of(v.price), portfolio::text_of(v.pnl));
}

std::string FuturePosition_repr_text(const FuturePosition &v) {
  // Of the seven fields only code and direction are quoted; the id is printed bare.
  return fmt::format("FuturePosition(id={}, code='{}', direction='{}', quantity={}, price={}, last_price={}, pnl={})",
                     portfolio::text_of(v.id), portfolio::text_of(v.code), portfolio::text_of(v.direction), portfolio::text_of(v.quantity), portfolio::text_of(v.price), portfolio::text_of(v.last_price), portfolio::text_of(v.pnl));
}

}  // namespace

extern class_spec FuturePosition_spec;
VN_PF_CLASS(FuturePosition, FuturePositionObject)

PyObject *future_position_into_py(FuturePosition value) {
  return create<FuturePositionObject>(FuturePosition_spec, std::move(value));
}

namespace {

// StockPositionDetail
using StockPositionDetailObject = cell_object<StockPositionDetail>;

#define F_(f) VN_PF_FIELD(StockPositionDetailObject, StockPositionDetail_spec, f)
// Fifteen rows and no id: date and dseq appear here instead, unlike in StockPosition.
PyGetSetDef StockPositionDetail_getset[] = {
    F_(date), F_(code), F_(quantity), F_(price), F_(last_price), F_(dseq), F_(direction), F_(pnl), F_(currency), F_(fee), F_(cond), F_(ex_dividends), F_(interest), F_(margintrading_amt), F_(collateral), VN_GETSET_END};
#undef F_

// Puts direction before quantity, as the position classes do, although the table and repr have it
// after dseq. The date is omitted, so details of one code from different dates can read alike.
std::string StockPositionDetail_str_text(const StockPositionDetail &v) {
  return fmt::format("StockPositionDetail(code={}, direction={}, quantity={}, price={}, pnl={})",
                     portfolio::text_of(v.code), portfolio::text_of(v.direction), portfolio::text_of(v.quantity), portfolio::text_of(v.price), portfolio::text_of(v.pnl));
}

std::string StockPositionDetail_repr_text(const StockPositionDetail &v) {
  // Six values are quoted: date, code, dseq, direction, currency and cond. Fifteen labels must
  // stay in step with fifteen arguments.
  return fmt::format("StockPositionDetail(date='{}', code='{}', quantity={}, price={}, last_price={}, dseq='{}', direction='{}', pnl={}, currency='{}', fee={}, cond='{}', ex_dividends={}, interest={}, margintrading_amt={}, collateral={})",
                     portfolio::text_of(v.date), portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.price), portfolio::text_of(v.last_price), portfolio::text_of(v.dseq), portfolio::text_of(v.direction), portfolio::text_of(v.pnl), portfolio::text_of(v.currency), portfolio::text_of(v.fee), portfolio::text_of(v.cond), portfolio::text_of(v.ex_dividends), portfolio::text_of(v.interest), portfolio::text_of(v.margintrading_amt), portfolio::text_of(v.collateral));
}

}  // namespace

extern class_spec StockPositionDetail_spec;
VN_PF_CLASS(StockPositionDetail, StockPositionDetailObject)

PyObject *stock_position_detail_into_py(StockPositionDetail value) {
  return create<StockPositionDetailObject>(StockPositionDetail_spec, std::move(value));
}

namespace {

// FuturePositionDetail
using FuturePositionDetailObject = cell_object<FuturePositionDetail>;

#define F_(f) VN_PF_FIELD(FuturePositionDetailObject, FuturePositionDetail_spec, f)
// The first ten rows match StockPositionDetail in name and order; entry_quantity then takes the
// place of the five stock-only rows.
PyGetSetDef FuturePositionDetail_getset[] = {
    F_(date), F_(code), F_(quantity), F_(price), F_(last_price), F_(dseq), F_(direction), F_(pnl), F_(currency), F_(fee), F_(entry_quantity), VN_GETSET_END};
#undef F_

std::string FuturePositionDetail_str_text(const FuturePositionDetail &v) {
  return fmt::format("FuturePositionDetail(code={}, direction={}, quantity={}, price={}, pnl={})",
                     portfolio::text_of(v.code), portfolio::text_of(v.direction), portfolio::text_of(v.quantity), portfolio::text_of(v.price), portfolio::text_of(v.pnl));
}

std::string FuturePositionDetail_repr_text(const FuturePositionDetail &v) {
  // Quotes the same fields as the stock detail except cond, which this record's table does not
  // have.
  return fmt::format("FuturePositionDetail(date='{}', code='{}', quantity={}, price={}, last_price={}, dseq='{}', direction='{}', pnl={}, currency='{}', fee={}, entry_quantity={})",
                     portfolio::text_of(v.date), portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.price), portfolio::text_of(v.last_price), portfolio::text_of(v.dseq), portfolio::text_of(v.direction), portfolio::text_of(v.pnl), portfolio::text_of(v.currency), portfolio::text_of(v.fee), portfolio::text_of(v.entry_quantity));
}

}  // namespace

extern class_spec FuturePositionDetail_spec;
VN_PF_CLASS(FuturePositionDetail, FuturePositionDetailObject)

PyObject *future_position_detail_into_py(FuturePositionDetail value) {
  // Passes the spec and object type of the same record; the pair has to match the one given to
  // VN_PF_CLASS above.
  return create<FuturePositionDetailObject>(FuturePositionDetail_spec, std::move(value));
}

namespace {

}  // namespace

}  // namespace velvona::py
