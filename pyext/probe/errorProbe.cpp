// Test hook: raises the exception that the library-error conversion makes
// of an error described from Python, so the tests can check every variant
// without a broker. Not in __all__.
#include <optional>
#include <string>

#include "errors/exceptions.h"
#include "glue/args.h"
#include "glue/panic.h"

namespace velvona::py {

// Turns a variant name and a dict of fields into a ClientError and raises what
// library_error_to_pyerr makes of it. raise_library_error checks the arguments, then build
// compares the name with the known texts and fills the variant's members through a field_reader.
// The reader's ok flag collects failures along the way, so the error value counts for nothing
// until ok has been checked at the end.
extern const char kRaiseLibraryErrorDoc[] =
    "_raise_library_error(variant, context, fields=None)\n--\n\n"
    "Raise the exception of the library error `variant` (\"Connect\", "
    "\"Session.RequestTimeout\", ...) built from the dict `fields`.";

namespace {

const signature kSig(nullptr, kRaiseLibraryErrorDoc);

// Field readers; a missing field is an error of the test.
struct field_reader {
  PyObject *dict;
  // Once false it stays false, and later reads return default values without touching Python, so
  // the first exception set is the one the caller sees.
  bool ok = true;
  template <class T> T get(const char *name) {
    T out{};
    if (!ok) return out;
    PyObject *v = dict ? PyDict_GetItemString(dict, name) : nullptr;
    if (!v) {
      PyErr_Format(PyExc_KeyError, "field %s", name);
      ok = false;
    } else if (!from_py(v, out)) {
      ok = false;
    }
    return out;
  }
  // The position of the text in the table becomes the enumerator's value, so a table must list its
  // texts in the enum's order from 0. With kExchanges, "OTC" is found at i = 1 and gives
  // static_cast<Exchange>(1).
  template <class E, std::size_t N> E pick(const char *name, const char *const (&texts)[N]) {
    const std::string t = get<std::string>(name);
    for (std::size_t i = 0; i < N; ++i) {
      if (t == texts[i]) return static_cast<E>(i);
    }
    // After a failed read ok is already false, so the KeyError or conversion error is kept instead
    // of being replaced.
    if (ok) PyErr_Format(PyExc_ValueError, "unknown %s %s", name, t.c_str());
    ok = false;
    return E{};
  }
};

constexpr const char *kSecurityTypes[] = {"IND", "STK", "FUT", "OPT"};
constexpr const char *kExchanges[] = {"TSE", "OTC", "OES", "TAIFEX", "TIM"};
constexpr const char *kQuoteTypes[] = {"Tick", "BidAsk", "Quote"};

// A failed field does not stop the construction: the variant is still returned, filled with
// defaults, and f.ok tells the caller to drop it. An empty optional comes back just for an unknown
// name.
std::optional<ClientError> build(const std::string &v, field_reader &f) {
  using CE = ClientError;
  using SE = SessionError;
  // Shared by Subscribe and Unsubscribe. Braces evaluate their elements left to right, so with
  // several fields missing the KeyError names the first in this order, security_type before code.
  const auto subscribe = [&]() {
    return CE::Subscribe{f.pick<SecurityType>("security_type", kSecurityTypes),
                         f.pick<Exchange>("exchange", kExchanges), f.get<std::string>("code"),
                         f.get<std::string>("target_code"),
                         f.pick<QuoteType>("quote_type", kQuoteTypes)};
  };
  if (v == "Connect") return CE::Connect{};
  if (v == "ConnectFailed") {
    return CE::ConnectFailed{f.get<std::string>("hosts"), f.get<std::string>("reason")};
  }
  if (v == "MalformedSecretKey") return CE::MalformedSecretKey{};
  if (v == "Response") return CE::Response{f.get<std::string>("api"), f.get<std::string>("reason")};
  if (v == "Subscribe") return CE(subscribe());
  if (v == "Unsubscribe") return CE::Unsubscribe{subscribe()};
  if (v == "CaError") return CE::CaError{f.get<std::string>("reason")};
  if (v == "CaExpired") return CE::CaExpired{};
  if (v == "CaPasswordError") return CE::CaPasswordError{};
  if (v == "CaNotActivated") return CE::CaNotActivated{f.get<std::string>("person_id")};
  if (v == "PublicIpNotAvailable") return CE::PublicIpNotAvailable{};
  if (v == "AccountNotSigned") return CE::AccountNotSigned{f.get<std::string>("account")};
  if (v == "CachePermissionError") return CE::CachePermissionError{f.get<std::string>("path")};
  if (v == "Session.MqClient") {
    return SE{SE::MqClient{bind::MqClientError::SendRequest{
        f.get<std::string>("topic"), bind::return_code_from_int(f.get<int32_t>("code")),
        bind::ErrorInfo{bind::MqSubCode{f.get<uint32_t>("sub_code")},
                        f.get<std::string>("error_str")}}}};
  }
  if (v == "Session.Decode") return SE{SE::Decode{{f.get<std::string>("text"), ""}}};
  if (v == "Session.RequestRespMsg") {
    return SE{SE::RequestRespMsg{bind::MqMsgError::GetAttr{f.get<std::string>("attr")}}};
  }
  if (v == "Session.RequestRespRecv") {
    return SE{SE::RequestRespRecv{f.get<bool>("closed") ? RecvError::Closed : RecvError::SendClosed}};
  }
  if (v == "Session.RequestResp") {
    return SE{SE::RequestResp{f.get<std::string>("topic"), f.get<uint32_t>("code"),
                              f.get<std::string>("detail")}};
  }
  if (v == "Session.RequestTimeout") {
    return SE{SE::RequestTimeout{f.get<std::string>("topic"), f.get<uint32_t>("timeout_ms"),
                                 f.get<std::string>("corr_id")}};
  }
  PyErr_Format(PyExc_ValueError, "unknown variant %s", v.c_str());
  f.ok = false;
  return std::nullopt;
}

}  // namespace

PyObject *raise_library_error(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
  PyObject *a[3];
  if (!kSig.match(args, nargs, kwnames, a)) return nullptr;
  std::string variant, context;
  if (!arg(a[0], "variant", variant) || !arg(a[1], "context", context)) return nullptr;
  // Omitted and None both become a null dict. That suffices for a variant without fields such as
  // Connect, while CaError then raises KeyError for reason.
  PyObject *fields = a[2] && a[2] != Py_None ? a[2] : nullptr;
  if (fields && !PyDict_Check(fields)) {
    not_instance(fields, "dict");
    return nullptr;
  }
  field_reader f{fields};
  std::optional<ClientError> error = build(variant, f);
  if (!f.ok || !error) return nullptr;
  return raise(library_error_to_pyerr(*error, context));
}

}  // namespace velvona::py
