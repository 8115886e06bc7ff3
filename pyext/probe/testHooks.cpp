// The private classes and functions the tests drive the module with: the
// glue's probe classes, stand-in client sessions, result classes built from
// plain values, the library-error conversion. Built only with
// VN_PY_TEST_HOOKS (the tests' build), never into the installed wheel.
#include "glue/moduleAdd.h"
#include "probe/probes.h"

namespace velvona::py {

PyObject *raise_library_error(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const char kRaiseLibraryErrorDoc[];
PyObject *build_broken_probe(PyObject *, PyObject *);

namespace {

class_spec *const kProbeClasses[] = {&GlueProbe_spec, &GlueProbeEnum_spec, &TypesProbe_spec,
                                     &ClientProbe_spec, &MarketProbe_spec, &WorkerProbe_spec,
                                     &LoopProbe_spec};

PyMethodDef probe_functions[] = {
    {"_raise_library_error", method<raise_library_error>(), METH_FASTCALL | METH_KEYWORDS,
     kRaiseLibraryErrorDoc},
    {"_build_broken_probe", method<build_broken_probe>(), METH_NOARGS,
     "_build_broken_probe()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_test_hooks(PyObject *module) {
  for (class_spec *spec : kProbeClasses) {
    if (module_add_class(module, *spec, false) < 0) return -1;
  }
  return module_add_functions(module, probe_functions, false);
}

}  // namespace velvona::py
