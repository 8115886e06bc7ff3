// PyContractBenchmark and PyBenchmarkResult: the cost of encoding a list of
// contracts into the wire form requests carry. Both approaches take the
// list apart with the shared contract-list extraction; the conversion
// approach then copies the values into new library records before encoding
// (what a request that keeps its own records pays), the direct approach
// encodes the extracted values as they are.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "classes.h"
#include "client/marketCalls.h"
#include "errors/clientTexts.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "velvona/codec/record.h"

namespace velvona::py {

namespace {

// The direct approach has no conversion step and leaves conversion_ns at 0.
struct BenchmarkResult {
  std::uint64_t count = 0;
  unsigned __int128 conversion_ns = 0;
  unsigned __int128 serialization_ns = 0;
  unsigned __int128 total_ns = 0;
  std::uint64_t size_bytes = 0;
};
using BenchmarkResultObject = cell_object<BenchmarkResult>;
// The benchmark object has nothing to store, but an empty value lets it use cell_object, with the
// same borrowing and deallocation as the other classes.
struct Stateless {};
using ContractBenchmarkObject = cell_object<Stateless>;

using Clock = std::chrono::steady_clock;
// Nanoseconds from `a` to `b`; 0 when the clock was read out of order.
unsigned __int128 ns_between(Clock::time_point a, Clock::time_point b) {
  // The count is signed. Without the test below, a difference of -1 would turn into 2^128 - 1 when
  // cast to the unsigned type.
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  return d < 0 ? 0 : static_cast<unsigned __int128>(d);
}

// The member pointer is a template argument, so each time field gets a plain function with the
// signature a getter table needs. These fields use to_py_u128 because they are 128 bits wide.
template <unsigned __int128 BenchmarkResult::*F> PyObject *ns_getter(PyObject *self, void *) {
  self_ref<BenchmarkResultObject> me;
  if (!me.shared(self, PyBenchmarkResult_spec)) return nullptr;
  return to_py_u128(me->value.*F);
}

// std::to_string has no overload for 128-bit integers, so the digits are made here, lowest first,
// each put in front of the last: 305 gives "5", "05", "305". The do-while runs once even for 0,
// which gives "0" and not an empty text.
std::string u128_text(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return s;
}

PyObject *BenchmarkResult_repr(PyObject *self) {
  self_ref<BenchmarkResultObject> me;
  if (!me.shared(self, PyBenchmarkResult_spec)) return nullptr;
  const BenchmarkResult &r = me->value;
  return to_py(fmt::format(
      "BenchmarkResult(count={}, conversion_ns={}, serialization_ns={}, total_ns={}, "
      "size_bytes={})",
      r.count, u128_text(r.conversion_ns), u128_text(r.serialization_ns), u128_text(r.total_ns),
      r.size_bytes));
}

PyGetSetDef BenchmarkResult_getset[] = {
    VN_FIELD(BenchmarkResultObject, PyBenchmarkResult_spec, count),
    {"conversion_ns", entry<ns_getter<&BenchmarkResult::conversion_ns>>, nullptr, nullptr, nullptr},
    {"serialization_ns", entry<ns_getter<&BenchmarkResult::serialization_ns>>, nullptr, nullptr,
     nullptr},
    {"total_ns", entry<ns_getter<&BenchmarkResult::total_ns>>, nullptr, nullptr, nullptr},
    VN_FIELD(BenchmarkResultObject, PyBenchmarkResult_spec, size_bytes),
    VN_GETSET_END,
};

PyType_Slot BenchmarkResult_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<BenchmarkResult_repr>)},
    {0, nullptr},
};

// The benchmark's four methods: the contract list, then one of two ways.
// The four share one parameter list; `Doc` is the method's own docstring.
bool take_contracts(PyObject *self, PyObject *arg, std::vector<BaseContract> &out) {
  // Although there is no state to read, the borrow checks that self is a benchmark object before
  // the argument is looked at. It ends on return, so it is not held during the encoding.
  self_ref<ContractBenchmarkObject> me;
  if (!me.shared(self, PyContractBenchmark_spec)) return false;
  return market::contracts_arg(arg, out);
}

// Convert picks the approach and Detailed the kind of result. Doc is a template argument, which is
// why the doc texts are arrays at namespace scope: a string literal cannot be passed there.
template <bool Convert, bool Detailed, const char *Doc>
PyObject *serialize(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  // Each instantiation has its own static signature, built on its first call and reused after
  // that.
  static const signature sig(PyContractBenchmark_spec.name, Doc);
  PyObject *contracts[1];
  if (!sig.match(args, nargs, kwnames, contracts)) return nullptr;
  std::vector<BaseContract> extracted;
  if (!take_contracts(self, contracts[0], extracted)) return nullptr;
  BenchmarkResult r;
  r.count = extracted.size();
  // The clock starts after the list has been taken apart, so extraction counts in none of the
  // figures.
  const auto total_start = Clock::now();
  std::string bytes;
  if constexpr (Convert) {
    const auto conversion_start = Clock::now();
    std::vector<BaseContract> converted;
    // Reserving up front keeps repeated reallocation of the vector out of the measured conversion;
    // the one allocation is still counted.
    converted.reserve(extracted.size());
    for (const BaseContract &c : extracted) {
      // Copies the strings too, since c is const. That copying is the cost this approach is meant
      // to show.
      converted.push_back(BaseContract{c.security_type, c.exchange, c.code, c.target_code});
    }
    r.conversion_ns = ns_between(conversion_start, Clock::now());
    const auto encoding_start = Clock::now();
    bytes = codec::encode(converted);
    const auto end = Clock::now();
    r.serialization_ns = ns_between(encoding_start, end);
    // The total runs from before the conversion to after the encoding, including the clock reads
    // in between, so it is at least the sum of the two parts: 400 ns and 900 ns may come with a
    // total of 1310. The converted records are destroyed afterwards and not counted.
    r.total_ns = ns_between(total_start, Clock::now());
  } else {
    const auto encoding_start = Clock::now();
    bytes = codec::encode(extracted);
    r.serialization_ns = ns_between(encoding_start, Clock::now());
    r.total_ns = ns_between(total_start, Clock::now());
  }
  r.size_bytes = bytes.size();
  // The timings are taken in both cases, but the plain methods drop them and return the size
  // alone.
  if constexpr (Detailed) {
    return create<BenchmarkResultObject>(PyBenchmarkResult_spec, std::move(r));
  } else {
    return to_py(r.size_bytes);
  }
}

constexpr char kContractBenchmarkDoc[] = "PyContractBenchmark()\n--\n\n";

PyObject *ContractBenchmark_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  // No parameters: the matcher refuses any argument in the words of every
  // other constructor.
  static const signature sig("PyContractBenchmark", kContractBenchmarkDoc);
  // Has one element only because C++ does not allow an array of length zero; it is never read.
  PyObject *unused[1];
  if (!sig.match(args, kwargs, unused)) return nullptr;
  return alloc<ContractBenchmarkObject>(type, Stateless{});
}

// The part up to the "--" line is the signature CPython shows as __text_signature__, and the
// matcher in serialize is built from the same text. Renaming contracts there would change the
// accepted keyword.
constexpr char kSerializeDoc[] =
    "serialize_contracts($self, contracts)\n--\n\n"
    "Benchmark contract serialization with PyBaseContract → BaseContract conversion\n"
    "Returns only the size in bytes (since actual data goes directly to MqMsg)";
constexpr char kDirectDoc[] =
    "serialize_py_contracts_direct($self, contracts)\n--\n\n"
    "Benchmark PyBaseContract direct serialization (no BaseContract conversion)";
constexpr char kSerializeDetailedDoc[] =
    "serialize_contracts_detailed($self, contracts)\n--\n\n"
    "Detailed benchmark with timing breakdown for conversion approach";
constexpr char kDirectDetailedDoc[] =
    "serialize_py_contracts_direct_detailed($self, contracts)\n--\n\n"
    "Detailed benchmark for PyBaseContract direct serialization";

// The flags must match the parameters of serialize: an argument array, a count and a tuple of
// keyword names. Each doc text appears twice per entry, once for the matcher and once for Python's
// help, and both must be the same one.
PyMethodDef ContractBenchmark_methods[] = {
    {"serialize_contracts", method<serialize<true, false, kSerializeDoc>>(),
     METH_FASTCALL | METH_KEYWORDS, kSerializeDoc},
    {"serialize_py_contracts_direct", method<serialize<false, false, kDirectDoc>>(),
     METH_FASTCALL | METH_KEYWORDS, kDirectDoc},
    {"serialize_contracts_detailed", method<serialize<true, true, kSerializeDetailedDoc>>(),
     METH_FASTCALL | METH_KEYWORDS, kSerializeDetailedDoc},
    {"serialize_py_contracts_direct_detailed",
     method<serialize<false, true, kDirectDetailedDoc>>(), METH_FASTCALL | METH_KEYWORDS,
     kDirectDetailedDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ContractBenchmark_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(entry<ContractBenchmark_new>)},
    {0, nullptr},
};

}  // namespace

// Has no constructor slot; the detailed methods create the results.
class_spec PyBenchmarkResult_spec = {
    .name = "PyBenchmarkResult",
    .doc = "",
    .basicsize = sizeof(BenchmarkResultObject),
    .dealloc = dealloc<BenchmarkResultObject>,
    .own = {.getset = BenchmarkResult_getset, .slots = BenchmarkResult_slots},
};

class_spec PyContractBenchmark_spec = {
    .name = "PyContractBenchmark",
    .doc = kContractBenchmarkDoc,
    .basicsize = sizeof(ContractBenchmarkObject),
    .dealloc = dealloc<ContractBenchmarkObject>,
    .own = {.methods = ContractBenchmark_methods, .slots = ContractBenchmark_slots},
};

}  // namespace velvona::py
