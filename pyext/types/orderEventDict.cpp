// OrderEventDict: one order or deal event as a read-only mapping. Its keys
// follow the kind of the event it holds: the four part views of an order
// event, or the fields of a deal.
#include "classes.h"
#include "types/dictView.h"
#include "types/dictViews.h"
#include "types/enums.h"
#include "types/values.h"

namespace velvona::py {

namespace {

// StockOrderEvent
const view_field<OrderEventData> kStockOrderEventFields[] = {
    {"operation",
     [](const OrderEventData &e) { return operation_dict_into_py(std::get<0>(e).operation); }},
    {"order",
     [](const OrderEventData &e) { return stock_order_detail_dict_into_py(std::get<0>(e).order); }},
    {"status",
     [](const OrderEventData &e) {
       // The same status view class serves stock and futures order events, so a change to its keys
       // shows up in both. The lambda sees a const event and hands over its part without changing
       // it.
       return event_order_status_dict_into_py(std::get<0>(e).status);
     }},
    {"contract",
     [](const OrderEventData &e) { return stock_contract_dict_into_py(std::get<0>(e).contract); }},
};

// StockDealEvent
const view_field<OrderEventData> kStockDealEventFields[] = {
    {"trade_id", [](const OrderEventData &e) { return to_py(std::get<1>(e).trade_id); }},
    {"seqno", [](const OrderEventData &e) { return to_py(std::get<1>(e).seqno); }},
    {"ordno", [](const OrderEventData &e) { return to_py(std::get<1>(e).ordno); }},
    {"exchange_seq", [](const OrderEventData &e) { return to_py(std::get<1>(e).exchange_seq); }},
    {"action",
     [](const OrderEventData &e) { return text_of(codec::kActionTexts, std::get<1>(e).action); }},
    {"code", [](const OrderEventData &e) { return to_py(std::get<1>(e).code); }},
    {"order_cond",
     [](const OrderEventData &e) {
       // std::get<1> throws std::bad_variant_access when the event holds another alternative, so
       // this table may be used just for events whose index is 1.
       return text_of(codec::kStockOrderCondTexts, std::get<1>(e).order_cond);
     }},
    {"order_lot",
     [](const OrderEventData &e) {
       return text_of(codec::kStockOrderLotTexts, std::get<1>(e).order_lot);
     }},
    {"price", [](const OrderEventData &e) { return to_py(std::get<1>(e).price); }},
    {"quantity", [](const OrderEventData &e) { return to_py(std::get<1>(e).quantity); }},
    {"ts", [](const OrderEventData &e) { return to_py(std::get<1>(e).ts); }},
    {"broker_id", [](const OrderEventData &e) { return to_py(std::get<1>(e).broker_id); }},
    {"account_id", [](const OrderEventData &e) { return to_py(std::get<1>(e).account_id); }},
    {"web_id", [](const OrderEventData &e) { return to_py(std::get<1>(e).web_id); }},
    {"custom_field", [](const OrderEventData &e) { return to_py(std::get<1>(e).custom_field); }},
};

// FuturesOrderEvent
const view_field<OrderEventData> kFuturesOrderEventFields[] = {
    {"operation",
     [](const OrderEventData &e) { return operation_dict_into_py(std::get<2>(e).operation); }},
    {"order",
     [](const OrderEventData &e) {
       // Futures events share the keys operation, order, status and contract with stock events,
       // but order and contract lead to futures views with their own fields.
       return futures_order_detail_dict_into_py(std::get<2>(e).order);
     }},
    {"status",
     [](const OrderEventData &e) {
       return event_order_status_dict_into_py(std::get<2>(e).status);
     }},
    {"contract",
     [](const OrderEventData &e) {
       return futures_contract_dict_into_py(std::get<2>(e).contract);
     }},
};

// FuturesDealEvent
const view_field<OrderEventData> kFuturesDealEventFields[] = {
    {"trade_id", [](const OrderEventData &e) { return to_py(std::get<3>(e).trade_id); }},
    {"seqno", [](const OrderEventData &e) { return to_py(std::get<3>(e).seqno); }},
    {"ordno", [](const OrderEventData &e) { return to_py(std::get<3>(e).ordno); }},
    {"exchange_seq", [](const OrderEventData &e) { return to_py(std::get<3>(e).exchange_seq); }},
    {"action",
     [](const OrderEventData &e) { return text_of(codec::kActionTexts, std::get<3>(e).action); }},
    {"code", [](const OrderEventData &e) { return to_py(std::get<3>(e).code); }},
    {"price", [](const OrderEventData &e) { return to_py(std::get<3>(e).price); }},
    {"quantity", [](const OrderEventData &e) { return to_py(std::get<3>(e).quantity); }},
    {"subaccount", [](const OrderEventData &e) { return to_py(std::get<3>(e).subaccount); }},
    {"security_type",
     [](const OrderEventData &e) { return to_py(to_string(std::get<3>(e).security_type)); }},
    {"delivery_month",
     [](const OrderEventData &e) { return to_py(std::get<3>(e).delivery_month); }},
    {"ts", [](const OrderEventData &e) { return to_py(std::get<3>(e).ts); }},
    {"broker_id", [](const OrderEventData &e) { return to_py(std::get<3>(e).broker_id); }},
    {"account_id", [](const OrderEventData &e) { return to_py(std::get<3>(e).account_id); }},
    {"full_code", [](const OrderEventData &e) { return to_py(std::get<3>(e).full_code); }},
    {"strike_price", [](const OrderEventData &e) { return to_py(std::get<3>(e).strike_price); }},
    {"option_right",
     [](const OrderEventData &e) {
       // Call or put goes through a codec text table, while security_type in this same table goes
       // through to_string. Keep each conversion as it is, since Python code may compare the
       // resulting text.
       return text_of(codec::kCallPutTexts, std::get<3>(e).option_right);
     }},
    {"market_type",
     [](const OrderEventData &e) {
       return text_of(codec::kMarketTypeTexts, std::get<3>(e).market_type);
     }},
    {"combo", [](const OrderEventData &e) { return to_py(std::get<3>(e).combo); }},
};

// Picks the key table by the alternative the event holds. Unlike the views of the single parts,
// the key set here depends on the value, so fields() has to look at its argument. The index in
// each table's std::get must match the case that returns it: an event with index 2 gets
// kFuturesOrderEventFields, whose readers call std::get<2>. Reordering the variant's alternatives
// means changing both the cases and the readers.
struct OrderEventDictTraits {
  static std::span<const view_field<OrderEventData>> fields(const OrderEventData &e) {
    switch (e.index()) {
      case 0:
        return kStockOrderEventFields;
      case 1:
        return kStockDealEventFields;
      case 2:
        return kFuturesOrderEventFields;
      // Index 3 lands here. A further alternative added to the variant would land here too and
      // make the std::get<3> readers throw, so it needs its own case and table.
      default:
        return kFuturesDealEventFields;
    }
  }
  static std::string format(const OrderEventData &e) { return format_order_event_dict(e); }
};

}  // namespace

using OrderEventDictView = dict_view<OrderEventData, OrderEventDictTraits, OrderEventDict_spec>;
VN_DICT_VIEW_SPEC(OrderEventDict, OrderEventDictView)

PyObject *order_event_dict_into_py(OrderEventData value) {
  // Moves the event into the view, which then serves lookups from its own record.
  return OrderEventDictView::create_view(std::move(value));
}

// Builds the pair in two steps, state first and view second, and owns one reference to each until
// the tuple takes them. A failure at either step returns null and leaves nothing behind.
PyObject *order_event_into_py(OrderEventData value) {
  // Must run before the std::move below: the state is derived from the event's content, which is
  // no longer dependable once moved from.
  PyObject *state = enum_to_py(order_state_of(value));
  if (!state) return nullptr;
  PyObject *view = order_event_dict_into_py(std::move(value));
  if (!view) {
    // The state is still owned here and no tuple exists to release it, so it is dropped by hand.
    Py_DECREF(state);
    return nullptr;
  }
  // "N" passes each reference to the tuple without adding one, so no Py_DECREF may follow. With
  // "O" instead, both objects would leak.
  return not_null(Py_BuildValue("(NN)", state, view));
}

}  // namespace velvona::py
