// _MarketProbe: the market-data reply decoding without a request, for the
// benchmark of a large K-bar reply: decode_kbars(bytes) reads the reply
// envelope as the request road does and gives the KBars object (or raises
// ValueError with the decoder's text).
#include <span>

#include "glue/convert.h"
#include "glue/gil.h"
#include "glue/pyclass.h"
#include "probe/probes.h"
#include "types/marketData.h"
#include "velvona/codec/envelope.h"

namespace velvona::py {

namespace {

PyObject *MarketProbe_decode_kbars(PyObject *, PyObject *arg) {
  char *data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(arg, &data, &n) < 0) return nullptr;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(data),
                                      static_cast<std::size_t>(n));
  PyKBars bars;
  {
    gil_released nogil;
    auto r = codec::read_reply<PyKBars>(bytes);
    if (auto *ok = std::get_if<codec::Response<PyKBars>>(&r)) bars = std::move(ok->response);
    else n = -1;
  }
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "the K-bar reply did not decode");
    return nullptr;
  }
  return kbars_into_py(std::move(bars));
}

PyMethodDef MarketProbe_methods[] = {
    {"decode_kbars", method<MarketProbe_decode_kbars>(), METH_O | METH_STATIC, nullptr},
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
