// Watchlist: one of the broker's named lists of contracts, read-only from
// Python. Its contracts list is made once, with the object: every read of
// `contracts` gives that same list.
#include "client/watchlist.h"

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
};
using WatchlistObject = frozen_object<WatchlistValue>;

PyObject *Watchlist_contracts(PyObject *self, void *) {
  self_ref<WatchlistObject> me;
  if (!me.shared(self, Watchlist_spec)) return nullptr;
  return Py_NewRef(me->value.contracts.get());
}

PyObject *Watchlist_repr(PyObject *self) {
  self_ref<WatchlistObject> me;
  if (!me.shared(self, Watchlist_spec)) return nullptr;
  const WatchlistValue &w = me->value;
  ref id(to_py(w.id)), person(to_py(w.person_id)), name(to_py(w.name));
  if (!id || !person || !name) return nullptr;
  return PyUnicode_FromFormat("Watchlist(id=%R, person_id=%R, name=%R, contracts=%R)", id.get(),
                              person.get(), name.get(), w.contracts.get());
}

PyGetSetDef Watchlist_getset[] = {
    VN_FIELD(WatchlistObject, Watchlist_spec, id),
    VN_FIELD(WatchlistObject, Watchlist_spec, person_id),
    VN_FIELD(WatchlistObject, Watchlist_spec, name),
    {"contracts", entry<Watchlist_contracts>, nullptr, nullptr, nullptr},
    VN_GETSET_END,
};

PyType_Slot Watchlist_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<Watchlist_repr>)},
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
      Watchlist_spec, WatchlistValue{value.id, value.person_id, value.name, std::move(contracts)});
}

bool watchlists_append(PyObject *list, const std::vector<Watchlist> &values) {
  for (const Watchlist &w : values) {
    ref obj(watchlist_into_py(w));
    if (!obj || PyList_Append(list, obj.get()) < 0) return false;
  }
  return true;
}

}  // namespace velvona::py
