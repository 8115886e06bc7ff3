// _MarketProbe: the market-data reply decoding without a request.
//   decode_kbars(bytes)          the reply envelope read as the request road
//                                reads it (the table keeping the bytes object
//                                as a request keeps its reply message), giving
//                                the KBars object (for the benchmark of a
//                                large K-bar reply)
//   decode_columns(kind, bytes)  a bare column record ("kbars", "ticks",
//                                "daily_quotes", "notice", "punish") read as
//                                its column table (a copy of the bytes),
//                                giving the class's object
//   decode_record(kind, bytes)   the same bytes read by the record itself,
//                                giving a dict of its lists
// Each raises ValueError with the decoder's text when the bytes do not read.
#include <memory>
#include <span>
#include <string_view>

#include "glue/convert.h"
#include "glue/gil.h"
#include "glue/pyclass.h"
#include "probe/probes.h"
#include "types/marketData.h"
#include "velvona/codec/envelope.h"

namespace velvona::py {

namespace {

bool bytes_arg(PyObject *arg, std::span<const std::uint8_t> &out) {
  char *data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(arg, &data, &n) < 0) return false;
  out = {reinterpret_cast<const std::uint8_t *>(data), static_cast<std::size_t>(n)};
  return true;
}

PyObject *decode_failed(const codec::DecodeError &e) {
  PyErr_SetString(PyExc_ValueError, e.text.c_str());
  return nullptr;
}

// The bytes object, kept alive for what a table keeps of it (as a request
// keeps its reply message) and released under the lock wherever the table
// goes.
std::shared_ptr<const void> keeper_of(PyObject *bytes) {
  Py_INCREF(bytes);
  return std::shared_ptr<const void>(bytes, [](const void *o) {
    release_anywhere(static_cast<PyObject *>(const_cast<void *>(o)));
  });
}

PyObject *MarketProbe_decode_kbars(PyObject *, PyObject *arg) {
  std::span<const std::uint8_t> bytes;
  if (!bytes_arg(arg, bytes)) return nullptr;
  const std::shared_ptr<const void> owner = keeper_of(arg);
  KBarsTable bars;
  codec::DecodeError error;
  bool ok = false;
  {
    gil_released nogil;
    auto r = codec::read_reply<KBarsTable>(bytes, &owner);
    if (auto *good = std::get_if<codec::Response<KBarsTable>>(&r)) {
      bars = std::move(good->response);
      ok = true;
    } else if (auto *bad = std::get_if<codec::ReplyDecodeFailure>(&r)) {
      error = bad->error;
    } else {
      error.text = "the reply's status is not 200";
    }
  }
  if (!ok) return decode_failed(error);
  return kbars_into_py(std::move(bars));
}

template <class R, PyObject *(*Into)(codec::ColumnTable<R>)>
PyObject *columns_of(std::span<const std::uint8_t> bytes) {
  codec::ColumnTable<R> t;
  codec::DecodeError e;
  if (!codec::decode(bytes, t, e)) return decode_failed(e);
  return Into(std::move(t));
}

// {name: list} of the members, by the record's own field names.
template <auto... M, class R>
PyObject *lists_of(const R &rec) {
  PyObject *dict = not_null(PyDict_New());
  const auto &names = codec::record_desc<R>.names;
  bool ok = true;
  ((ok = ok && dict_set(dict, names[codec::column_of<M>()], list_of(rec.*M)) == 0), ...);
  if (!ok) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

template <class R, auto... M>
PyObject *record_of(std::span<const std::uint8_t> bytes) {
  R rec;
  codec::DecodeError e;
  if (!codec::decode(bytes, rec, e)) return decode_failed(e);
  return lists_of<M...>(rec);
}

bool kind_args(PyObject *args, std::string_view &kind, std::span<const std::uint8_t> &bytes) {
  PyObject *k = nullptr, *b = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &k, &b)) return false;
  return from_py(k, kind) && bytes_arg(b, bytes);
}

PyObject *unknown_kind(std::string_view kind) {
  PyErr_Format(PyExc_ValueError, "no column reply named %.*s", static_cast<int>(kind.size()), kind.data());
  return nullptr;
}

PyObject *MarketProbe_decode_columns(PyObject *, PyObject *args) {
  std::string_view kind;
  std::span<const std::uint8_t> bytes;
  if (!kind_args(args, kind, bytes)) return nullptr;
  if (kind == "kbars") return columns_of<PyKBars, kbars_into_py>(bytes);
  if (kind == "ticks") return columns_of<PyTicks, ticks_into_py>(bytes);
  if (kind == "daily_quotes") return columns_of<PyDailyQuotes, daily_quotes_into_py>(bytes);
  if (kind == "notice") return columns_of<Notice, notice_into_py>(bytes);
  if (kind == "punish") return columns_of<Punish, punish_into_py>(bytes);
  return unknown_kind(kind);
}

PyObject *MarketProbe_decode_record(PyObject *, PyObject *args) {
  std::string_view kind;
  std::span<const std::uint8_t> bytes;
  if (!kind_args(args, kind, bytes)) return nullptr;
  using K = PyKBars;
  using T = PyTicks;
  using D = PyDailyQuotes;
  using N = Notice;
  using P = Punish;
  if (kind == "kbars") {
    return record_of<K, &K::ts, &K::Open, &K::High, &K::Low, &K::Close, &K::Volume, &K::Amount>(bytes);
  }
  if (kind == "ticks") {
    return record_of<T, &T::ts, &T::close, &T::volume, &T::bid_price, &T::bid_volume, &T::ask_price,
                     &T::ask_volume, &T::tick_type>(bytes);
  }
  if (kind == "daily_quotes") {
    return record_of<D, &D::Date, &D::Code, &D::Open, &D::High, &D::Low, &D::Close, &D::Volume,
                     &D::Transaction, &D::Amount>(bytes);
  }
  if (kind == "notice") {
    return record_of<N, &N::code, &N::updated_at, &N::close, &N::reason, &N::announced_date>(bytes);
  }
  if (kind == "punish") {
    return record_of<P, &P::code, &P::start_date, &P::end_date, &P::updated_at, &P::interval,
                     &P::unit_limit, &P::total_limit, &P::description, &P::announced_date>(bytes);
  }
  return unknown_kind(kind);
}

PyMethodDef MarketProbe_methods[] = {
    {"decode_kbars", method<MarketProbe_decode_kbars>(), METH_O | METH_STATIC, nullptr},
    {"decode_columns", method<MarketProbe_decode_columns>(), METH_VARARGS | METH_STATIC, nullptr},
    {"decode_record", method<MarketProbe_decode_record>(), METH_VARARGS | METH_STATIC, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

using MarketProbeObject = frozen_object<char>;

}  // namespace

class_spec MarketProbe_spec = {
    .name = "_MarketProbe",
    .doc = "",
    .basicsize = sizeof(MarketProbeObject),
    .dealloc = dealloc<MarketProbeObject>,
    .own = {.methods = MarketProbe_methods},
};

}  // namespace velvona::py
