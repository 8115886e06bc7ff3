// ProfitLossSummaryTotal: the summary list (one Python list, shared by
// every read) and the totals (a new ProfitLossTotal per read).
#include <fmt/format.h>

#include <utility>

#include "classes.h"
#include "portfolio/portfolioOut.h"
#include "portfolio/resultClass.h"
#include "types/getters.h"

namespace velvona::py {

namespace {

// Pairs one Python list of summaries with a C++ totals value in a single Python object, and
// chooses the converter for each two-shape portfolio variant. Construction runs through
// profit_loss_summary_total_into_py, which converts the summaries into the list and then hands
// list and totals to the new object. The text forms and getters first take shared access to that
// object and return nullptr if it is refused.
struct SummaryTotal {
  ref list;
  ProfitLossTotal total;
};
using SummaryTotalObject = cell_object<SummaryTotal>;

// The text forms of the total (profitLossClasses.cpp), through its object.
std::string total_text(const ProfitLossTotal &t, bool full) {
  // A null from any step gives an empty string and leaves the Python error pending, so callers
  // test PyErr_Occurred() and not the text.
  ref obj(profit_loss_total_into_py(t));
  if (!obj) return {};
  ref text(full ? PyObject_Repr(obj.get()) : PyObject_Str(obj.get()));
  if (!text) return {};
  Py_ssize_t n = 0;
  const char *s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  return s ? std::string(s, static_cast<std::size_t>(n)) : std::string();
}

PyObject *SummaryTotal_str(PyObject *self) {
  self_ref<SummaryTotalObject> me;
  if (!me.shared(self, ProfitLossSummaryTotal_spec)) return nullptr;
  std::string total = total_text(me->value.total, false);
  if (PyErr_Occurred()) return nullptr;
  return to_py(fmt::format("ProfitLossSummaryTotal(total={})", total));
}

PyObject *SummaryTotal_repr(PyObject *self) {
  self_ref<SummaryTotalObject> me;
  if (!me.shared(self, ProfitLossSummaryTotal_spec)) return nullptr;
  // Counted at each call, so items that Python code has added to or removed from the shared list
  // show here.
  const Py_ssize_t count = PyList_Size(me->value.list.get());
  std::string total = total_text(me->value.total, true);
  if (PyErr_Occurred()) return nullptr;
  return to_py(fmt::format("ProfitLossSummaryTotal(profitloss_summary=[...{} items], total={})",
                           count, total));
}

PyObject *SummaryTotal_list(PyObject *self, void *) {
  self_ref<SummaryTotalObject> me;
  if (!me.shared(self, ProfitLossSummaryTotal_spec)) return nullptr;
  // Hands the caller its own reference to the stored list, not a copy; a change made through it is
  // seen by later reads.
  return ref::borrow(me->value.list.get()).release();
}

PyObject *SummaryTotal_total(PyObject *self, void *) {
  self_ref<SummaryTotalObject> me;
  if (!me.shared(self, ProfitLossSummaryTotal_spec)) return nullptr;
  return profit_loss_total_into_py(me->value.total);
}

PyGetSetDef SummaryTotal_getset[] = {
    {"profitloss_summary", entry<SummaryTotal_list>, nullptr, nullptr, nullptr},
    {"total", entry<SummaryTotal_total>, nullptr, nullptr, nullptr},
    VN_GETSET_END,
};

PyType_Slot SummaryTotal_slots[] = {
    {Py_tp_str, reinterpret_cast<void *>(entry<SummaryTotal_str>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<SummaryTotal_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec ProfitLossSummaryTotal_spec = {
    .name = "ProfitLossSummaryTotal",
    .doc = "",
    .basicsize = sizeof(SummaryTotalObject),
    .dealloc = dealloc<SummaryTotalObject>,
    .own = {.getset = SummaryTotal_getset, .slots = SummaryTotal_slots},
};

PyObject *profit_loss_summary_total_into_py(ProfitLossSummaryTotal value) {
  ref list(PyList_New(0));
  if (!list) return nullptr;
  // On failure the early return lets `list` drop the partly filled list.
  if (!append_all(list.get(), value.profitloss_sum, profit_loss_summary_into_py)) return nullptr;
  return create<SummaryTotalObject>(ProfitLossSummaryTotal_spec,
                                    SummaryTotal{std::move(list), value.total});
}

// One object per shape.
template <class V, class S, class F>
PyObject *by_shape(V &&v, S stock, F future) {
  // `v` is visited as an lvalue, so the held value arrives by reference and is moved out below;
  // callers pass their own by-value parameter, which is spent afterwards.
  return std::visit(
      [&](auto &x) -> PyObject * {
        using X = std::decay_t<decltype(x)>;
        // Alternative 0 goes to `stock` and any other to `future`, so the order of the variant's
        // alternatives matters. The choice is made at compile time because each converter need
        // only accept its own shape.
        if constexpr (std::is_same_v<X, std::variant_alternative_t<0, std::decay_t<V>>>) {
          return stock(std::move(x));
        } else {
          return future(std::move(x));
        }
      },
      v);
}

PyObject *position_into_py(Position v) {
  return by_shape(v, stock_position_into_py, future_position_into_py);
}
PyObject *position_detail_into_py(PositionDetail v) {
  return by_shape(v, stock_position_detail_into_py, future_position_detail_into_py);
}
PyObject *profit_loss_into_py(ProfitLoss v) {
  return by_shape(v, stock_profit_loss_into_py, future_profit_loss_into_py);
}
PyObject *profit_detail_into_py(ProfitDetail v) {
  return by_shape(v, stock_profit_detail_into_py, future_profit_detail_into_py);
}
PyObject *profit_loss_summary_into_py(ProfitLossSummary v) {
  return by_shape(v, stock_profit_loss_summary_into_py, future_profit_loss_summary_into_py);
}

}  // namespace velvona::py
