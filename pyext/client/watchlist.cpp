// Watchlist: one of the broker's named lists of contracts, read-only from
// Python. Its contracts list is made once, with the object: every read of
// `contracts` gives that same list. The text forms show the number of
// contracts the watchlist was made with, which a caller's changes to that
// list do not alter, and its texts as they are, unescaped.
#include "client/watchlist.h"

#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "classes.h"
#include "glue/convert.h"
#include "glue/gil.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

struct WatchlistValue {
  std::string id;
  std::string person_id;
  std::string name;
  ref contracts;  // a list of BaseContract
  std::size_t count = 0;  // contracts at creation
};
using WatchlistObject = frozen_object<WatchlistValue>;

PyObject *Watchlist_contracts(PyObject *self, void *) {
  self_ref<WatchlistObject> me;
  if (!me.shared(self, Watchlist_spec)) return nullptr;
  return Py_NewRef(me->value.contracts.get());
}

std::string watchlist_str(const WatchlistValue &w) {
  return fmt::format("Watchlist(id='{}', name='{}', contracts={})", w.id, w.name, w.count);
}
std::string watchlist_repr(const WatchlistValue &w) {
  return fmt::format("Watchlist(id='{}', person_id='{}', name='{}', contracts=[{} items])", w.id,
                     w.person_id, w.name, w.count);
}

template <std::string (*Form)(const WatchlistValue &)> PyObject *Watchlist_text(PyObject *self) {
  self_ref<WatchlistObject> me;
  if (!me.shared(self, Watchlist_spec)) return nullptr;
  return to_py(Form(me->value));
}

PyGetSetDef Watchlist_getset[] = {
    VN_FIELD(WatchlistObject, Watchlist_spec, id),
    VN_FIELD(WatchlistObject, Watchlist_spec, person_id),
    VN_FIELD(WatchlistObject, Watchlist_spec, name),
    {"contracts", entry<Watchlist_contracts>, nullptr, nullptr, nullptr},
    VN_GETSET_END,
};

PyType_Slot Watchlist_slots[] = {
    {Py_tp_str, reinterpret_cast<void *>(entry<Watchlist_text<watchlist_str>>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<Watchlist_text<watchlist_repr>>)},
    {0, nullptr},
};

}  // namespace

class_spec Watchlist_spec = {
    .name = "Watchlist",
    .doc = "",
    .basicsize = sizeof(WatchlistObject),
    .dealloc = dealloc<WatchlistObject>,
    .own = {.getset = Watchlist_getset, .slots = Watchlist_slots},
};

PyObject *watchlist_into_py(const Watchlist &value) {
  ref contracts(list_of(value.contracts, [](const BaseContract &c) {
    return base_contract_into_py(c);
  }));
  if (!contracts) return nullptr;
  return create<WatchlistObject>(
      Watchlist_spec, WatchlistValue{value.id, value.person_id, value.name, std::move(contracts),
                                     value.contracts.size()});
}

}  // namespace velvona::py
