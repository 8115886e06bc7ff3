// The profit-and-loss, profit-detail and summary result classes.
#include <utility>

#include "classes.h"
#include "portfolio/portfolioOut.h"
#include "portfolio/resultClass.h"
#include "types/getters.h"

namespace velvona::py {

namespace {

// StockProfitLoss
using StockProfitLossObject = cell_object<StockProfitLoss>;

// Shorthand for this class's rows only. The object type and spec must both be those of
// StockProfitLoss, and the #undef below frees the name for the next class block.
#define F_(f) VN_PF_FIELD(StockProfitLossObject, StockProfitLoss_spec, f)
// Ten rows closed by VN_GETSET_END, where CPython stops reading; a row placed after it would never
// be seen. The repr text lists the same fields in the same order, so a change to one belongs in
// the other.
PyGetSetDef StockProfitLoss_getset[] = {
    F_(id), F_(code), F_(quantity), F_(pnl), F_(date), F_(dseq), F_(price), F_(pr_ratio), F_(cond), F_(seqno), VN_GETSET_END};
#undef F_

// Short form with code, quantity, pnl and date, unquoted. Field texts ABC, 3, 150 and 2024-01-02
// give StockProfitLoss(code=ABC, quantity=3, pnl=150, date=2024-01-02). Leaving out id, dseq and
// seqno means separate records can produce equal text.
std::string StockProfitLoss_str_text(const StockProfitLoss &v) {
  return fmt::format("StockProfitLoss(code={}, quantity={}, pnl={}, date={})",
                     portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.pnl), portfolio::text_of(v.date));
}

std::string StockProfitLoss_repr_text(const StockProfitLoss &v) {
  // Arguments are matched to labels by position alone, and each {} takes whatever text_of returns,
  // so a swapped pair would compile and mislabel both values. Quotes are written into the format
  // for code, date, dseq, cond and seqno; id is bare although seqno is quoted.
  return fmt::format("StockProfitLoss(id={}, code='{}', quantity={}, pnl={}, date='{}', dseq='{}', price={}, pr_ratio={}, cond='{}', seqno='{}')",
                     portfolio::text_of(v.id), portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.pnl), portfolio::text_of(v.date), portfolio::text_of(v.dseq), portfolio::text_of(v.price), portfolio::text_of(v.pr_ratio), portfolio::text_of(v.cond), portfolio::text_of(v.seqno));
}

}  // namespace

// External linkage comes from standing outside the unnamed namespace; the helpers above are
// visible in this file only.
extern class_spec StockProfitLoss_spec;
// Takes the record name that prefixes the helpers above, plus their object alias, so it must
// follow that block.
VN_PF_CLASS(StockProfitLoss, StockProfitLossObject)

PyObject *stock_profit_loss_into_py(StockProfitLoss value) {
  // Hands the by-value record on by move, as value is not used afterwards. The result is a new
  // reference the caller owns, or null with the Python error set, which is returned unchanged.
  return create<StockProfitLossObject>(StockProfitLoss_spec, std::move(value));
}

namespace {

// FutureProfitLoss
using FutureProfitLossObject = cell_object<FutureProfitLoss>;

#define F_(f) VN_PF_FIELD(FutureProfitLossObject, FutureProfitLoss_spec, f)
// Starts with the same five rows as StockProfitLoss, id to date. After them the single price
// becomes entry_price and cover_price, and there is no dseq, seqno, pr_ratio or cond.
PyGetSetDef FutureProfitLoss_getset[] = {
    F_(id), F_(code), F_(quantity), F_(pnl), F_(date), F_(entry_price), F_(cover_price), F_(tax), F_(fee), F_(direction), VN_GETSET_END};
#undef F_

// Direction is not shown, so two records that differ only in direction have equal short text; the
// repr text tells them apart.
std::string FutureProfitLoss_str_text(const FutureProfitLoss &v) {
  return fmt::format("FutureProfitLoss(code={}, quantity={}, pnl={}, date={})",
                     portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.pnl), portfolio::text_of(v.date));
}

std::string FutureProfitLoss_repr_text(const FutureProfitLoss &v) {
  // Only code, date and direction are quoted. Entry and cover prices are adjacent and equally
  // formatted, so check their argument order after any edit.
  return fmt::format("FutureProfitLoss(id={}, code='{}', quantity={}, pnl={}, date='{}', entry_price={}, cover_price={}, tax={}, fee={}, direction='{}')",
                     portfolio::text_of(v.id), portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.pnl), portfolio::text_of(v.date), portfolio::text_of(v.entry_price), portfolio::text_of(v.cover_price), portfolio::text_of(v.tax), portfolio::text_of(v.fee), portfolio::text_of(v.direction));
}

}  // namespace

extern class_spec FutureProfitLoss_spec;
VN_PF_CLASS(FutureProfitLoss, FutureProfitLossObject)

PyObject *future_profit_loss_into_py(FutureProfitLoss value) {
  return create<FutureProfitLossObject>(FutureProfitLoss_spec, std::move(value));
}

namespace {

// StockProfitDetail
using StockProfitDetailObject = cell_object<StockProfitDetail>;

#define F_(f) VN_PF_FIELD(StockProfitDetailObject, StockProfitDetail_spec, f)
// The longest table here, with seventeen rows. It has no pnl row, which is why the short text
// below differs from those of the neighbouring classes.
PyGetSetDef StockProfitDetail_getset[] = {
    F_(date), F_(code), F_(quantity), F_(dseq), F_(fee), F_(tax), F_(currency), F_(price), F_(cost), F_(rep_margintrading_amt), F_(rep_collateral), F_(rep_margin), F_(shortselling_fee), F_(ex_dividend_amt), F_(interest), F_(trade_type), F_(cond), VN_GETSET_END};
#undef F_

// Shows price where the other profit-and-loss short forms in this file show pnl, because this
// record exposes no pnl field. Texts ABC, 1, 20.5 and 2024-01-02 give StockProfitDetail(code=ABC,
// quantity=1, price=20.5, date=2024-01-02).
std::string StockProfitDetail_str_text(const StockProfitDetail &v) {
  return fmt::format("StockProfitDetail(code={}, quantity={}, price={}, date={})",
                     portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.price), portfolio::text_of(v.date));
}

std::string StockProfitDetail_repr_text(const StockProfitDetail &v) {
  // Seventeen labels for seventeen arguments. fmt ignores surplus arguments, so dropping a label
  // without its argument would shift every later value by one label with no compile error. Six
  // values are quoted: date, code, dseq, currency, trade_type and cond.
  return fmt::format("StockProfitDetail(date='{}', code='{}', quantity={}, dseq='{}', fee={}, tax={}, currency='{}', price={}, cost={}, rep_margintrading_amt={}, rep_collateral={}, rep_margin={}, shortselling_fee={}, ex_dividend_amt={}, interest={}, trade_type='{}', cond='{}')",
                     portfolio::text_of(v.date), portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.dseq), portfolio::text_of(v.fee), portfolio::text_of(v.tax), portfolio::text_of(v.currency), portfolio::text_of(v.price), portfolio::text_of(v.cost), portfolio::text_of(v.rep_margintrading_amt), portfolio::text_of(v.rep_collateral), portfolio::text_of(v.rep_margin), portfolio::text_of(v.shortselling_fee), portfolio::text_of(v.ex_dividend_amt), portfolio::text_of(v.interest), portfolio::text_of(v.trade_type), portfolio::text_of(v.cond));
}

}  // namespace

extern class_spec StockProfitDetail_spec;
VN_PF_CLASS(StockProfitDetail, StockProfitDetailObject)

PyObject *stock_profit_detail_into_py(StockProfitDetail value) {
  return create<StockProfitDetailObject>(StockProfitDetail_spec, std::move(value));
}

namespace {

// FutureProfitDetail
using FutureProfitDetailObject = cell_object<FutureProfitDetail>;

#define F_(f) VN_PF_FIELD(FutureProfitDetailObject, FutureProfitDetail_spec, f)
// The first seven rows, date to currency, match StockProfitDetail. The rest describe the entry
// side in fields prefixed entry_, followed by cover_price and pnl.
PyGetSetDef FutureProfitDetail_getset[] = {
    F_(date), F_(code), F_(quantity), F_(dseq), F_(fee), F_(tax), F_(currency), F_(direction), F_(entry_date), F_(entry_quantity), F_(entry_seqno), F_(entry_price), F_(cover_price), F_(pnl), VN_GETSET_END};
#undef F_

// Uses date, not entry_date, and quantity, not entry_quantity; the entry values appear only in the
// repr text.
std::string FutureProfitDetail_str_text(const FutureProfitDetail &v) {
  return fmt::format("FutureProfitDetail(code={}, quantity={}, pnl={}, date={})",
                     portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.pnl), portfolio::text_of(v.date));
}

std::string FutureProfitDetail_repr_text(const FutureProfitDetail &v) {
  // Seven values are quoted, among them both dates and entry_seqno, while entry_quantity between
  // them is bare. Keep the quotes with their labels when reordering.
  return fmt::format("FutureProfitDetail(date='{}', code='{}', quantity={}, dseq='{}', fee={}, tax={}, currency='{}', direction='{}', entry_date='{}', entry_quantity={}, entry_seqno='{}', entry_price={}, cover_price={}, pnl={})",
                     portfolio::text_of(v.date), portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.dseq), portfolio::text_of(v.fee), portfolio::text_of(v.tax), portfolio::text_of(v.currency), portfolio::text_of(v.direction), portfolio::text_of(v.entry_date), portfolio::text_of(v.entry_quantity), portfolio::text_of(v.entry_seqno), portfolio::text_of(v.entry_price), portfolio::text_of(v.cover_price), portfolio::text_of(v.pnl));
}

}  // namespace

extern class_spec FutureProfitDetail_spec;
VN_PF_CLASS(FutureProfitDetail, FutureProfitDetailObject)

PyObject *future_profit_detail_into_py(FutureProfitDetail value) {
  // As with the other converters, a failed create yields null, which append_all treats as the
  // signal to stop and return false.
  return create<FutureProfitDetailObject>(FutureProfitDetail_spec, std::move(value));
}

namespace {

// ProfitLossTotal
using ProfitLossTotalObject = cell_object<ProfitLossTotal>;

#define F_(f) VN_PF_FIELD(ProfitLossTotalObject, ProfitLossTotal_spec, f)
// Holds amounts and a quantity with no code, date or direction, so an object of this class does
// not say which contract or period it covers.
PyGetSetDef ProfitLossTotal_getset[] = {
    F_(entry_amount), F_(cover_amount), F_(quantity), F_(buy_cost), F_(sell_cost), F_(pnl), F_(pr_ratio), VN_GETSET_END};
#undef F_

// Only the result and its ratio are shown: texts 150 and 12.5 give ProfitLossTotal(pnl=150,
// pr_ratio=12.5).
std::string ProfitLossTotal_str_text(const ProfitLossTotal &v) {
  return fmt::format("ProfitLossTotal(pnl={}, pr_ratio={})",
                     portfolio::text_of(v.pnl), portfolio::text_of(v.pr_ratio));
}

std::string ProfitLossTotal_repr_text(const ProfitLossTotal &v) {
  // No value is quoted here, unlike in every other repr text of this file. The last two fields are
  // the ones the short form repeats.
  return fmt::format("ProfitLossTotal(entry_amount={}, cover_amount={}, quantity={}, buy_cost={}, sell_cost={}, pnl={}, pr_ratio={})",
                     portfolio::text_of(v.entry_amount), portfolio::text_of(v.cover_amount), portfolio::text_of(v.quantity), portfolio::text_of(v.buy_cost), portfolio::text_of(v.sell_cost), portfolio::text_of(v.pnl), portfolio::text_of(v.pr_ratio));
}

}  // namespace

extern class_spec ProfitLossTotal_spec;
VN_PF_CLASS(ProfitLossTotal, ProfitLossTotalObject)

PyObject *profit_loss_total_into_py(ProfitLossTotal value) {
  return create<ProfitLossTotalObject>(ProfitLossTotal_spec, std::move(value));
}

namespace {

// StockProfitLossSummary
using StockProfitLossSummaryObject = cell_object<StockProfitLossSummary>;

#define F_(f) VN_PF_FIELD(StockProfitLossSummaryObject, StockProfitLossSummary_spec, f)
// Has no id, date or dseq row. Four cost rows stand side by side, entry, cover, buy and sell; they
// are separate record fields, and nothing here derives one from another.
PyGetSetDef StockProfitLossSummary_getset[] = {
    F_(code), F_(quantity), F_(entry_price), F_(cover_price), F_(pnl), F_(currency), F_(entry_cost), F_(cover_cost), F_(buy_cost), F_(sell_cost), F_(pr_ratio), F_(cond), VN_GETSET_END};
#undef F_

// No date is shown because the record exposes none; code, quantity and pnl remain.
std::string StockProfitLossSummary_str_text(const StockProfitLossSummary &v) {
  return fmt::format("StockProfitLossSummary(code={}, quantity={}, pnl={})",
                     portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.pnl));
}

std::string StockProfitLossSummary_repr_text(const StockProfitLossSummary &v) {
  // Quotes code, currency and cond. The four cost labels are easy to confuse, and a mix-up among
  // their arguments would show only in the printed text.
  return fmt::format("StockProfitLossSummary(code='{}', quantity={}, entry_price={}, cover_price={}, pnl={}, currency='{}', entry_cost={}, cover_cost={}, buy_cost={}, sell_cost={}, pr_ratio={}, cond='{}')",
                     portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.entry_price), portfolio::text_of(v.cover_price), portfolio::text_of(v.pnl), portfolio::text_of(v.currency), portfolio::text_of(v.entry_cost), portfolio::text_of(v.cover_cost), portfolio::text_of(v.buy_cost), portfolio::text_of(v.sell_cost), portfolio::text_of(v.pr_ratio), portfolio::text_of(v.cond));
}

}  // namespace

extern class_spec StockProfitLossSummary_spec;
VN_PF_CLASS(StockProfitLossSummary, StockProfitLossSummaryObject)

PyObject *stock_profit_loss_summary_into_py(StockProfitLossSummary value) {
  return create<StockProfitLossSummaryObject>(StockProfitLossSummary_spec, std::move(value));
}

namespace {

// FutureProfitLossSummary
using FutureProfitLossSummaryObject = cell_object<FutureProfitLossSummary>;

#define F_(f) VN_PF_FIELD(FutureProfitLossSummaryObject, FutureProfitLossSummary_spec, f)
// Shares its first six rows, code to currency, with StockProfitLossSummary; direction, tax and fee
// then replace the cost, ratio and cond rows.
PyGetSetDef FutureProfitLossSummary_getset[] = {
    F_(code), F_(quantity), F_(entry_price), F_(cover_price), F_(pnl), F_(currency), F_(direction), F_(tax), F_(fee), VN_GETSET_END};
#undef F_

// Omits direction, so summaries of one code in opposite directions can be told apart here only by
// quantity or pnl.
std::string FutureProfitLossSummary_str_text(const FutureProfitLossSummary &v) {
  return fmt::format("FutureProfitLossSummary(code={}, quantity={}, pnl={})",
                     portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.pnl));
}

std::string FutureProfitLossSummary_repr_text(const FutureProfitLossSummary &v) {
  // Nine labels in table order, with code, currency and direction quoted. Tax and fee come last,
  // whereas FutureProfitLoss places them before direction.
  return fmt::format("FutureProfitLossSummary(code='{}', quantity={}, entry_price={}, cover_price={}, pnl={}, currency='{}', direction='{}', tax={}, fee={})",
                     portfolio::text_of(v.code), portfolio::text_of(v.quantity), portfolio::text_of(v.entry_price), portfolio::text_of(v.cover_price), portfolio::text_of(v.pnl), portfolio::text_of(v.currency), portfolio::text_of(v.direction), portfolio::text_of(v.tax), portfolio::text_of(v.fee));
}

}  // namespace

extern class_spec FutureProfitLossSummary_spec;
// The alias passed here must wrap the same record that the converter below moves in.
VN_PF_CLASS(FutureProfitLossSummary, FutureProfitLossSummaryObject)

PyObject *future_profit_loss_summary_into_py(FutureProfitLossSummary value) {
  return create<FutureProfitLossSummaryObject>(FutureProfitLossSummary_spec, std::move(value));
}

namespace {

}  // namespace

}  // namespace velvona::py
