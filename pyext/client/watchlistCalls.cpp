// The out-of-line parts of the watchlist calls' descriptions.
#include "client/watchlistCalls.h"

#include "glue/args.h"
#include "glue/convert.h"
#include "glue/panic.h"
#include "types/values.h"

namespace velvona::py::watchlist_calls {

std::string topic_of(const char *method) { return std::string("api/v1/paper/") + method; }

std::shared_ptr<ApiClient> library_of(const SessionPtr &s) {
  std::shared_ptr<ApiClient> c = s->api_client();
  // Only the tests' stand-in sessions have none, and they offer no
  // watchlists: reaching here with one is a fault of the test.
  if (!c) throw panic("the session has no library client for watchlist requests");
  return c;
}

PyObject *watchlist_value_into_py(Watchlist w) { return watchlist_into_py(w); }

bool contracts_arg(PyObject *o, bool optional, std::vector<BaseContract> &out) {
  if (optional && (!o || o == Py_None)) return true;
  return extract_vec(o, out, base_contract_from_py) || reword_argument_error("contracts");
}

}  // namespace velvona::py::watchlist_calls
