#pragma once
// The private classes of the tests (probe/); published by add_test_hooks
// in a module built with VN_PY_TEST_HOOKS, never in __all__.
#include "glue/pyclass.h"
#include <cstdint>
#include <memory>
#include <string>

#include "velvona/core/apiClient.h"
#include "velvona/types/orderEvent.h"

namespace velvona::py {

extern class_spec GlueProbe_spec;
extern class_spec GlueProbeEnum_spec;
// Builds the result classes from plain values.
extern class_spec TypesProbe_spec;
// Stand-in sessions for the client classes.
extern class_spec ClientProbe_spec;
// Market-data reply decoding without a request (the benchmark's).
extern class_spec MarketProbe_spec;
// Faults of the callback-mode workers.
extern class_spec WorkerProbe_spec;
// The deadlines of a loop's queue, and the shared runtime's workers held.
extern class_spec LoopProbe_spec;

// An order event from plain values (kind 0..3, a dict per part); false
// with the error set.
bool order_event_from_py(int kind, PyObject *fields, OrderEventData &out);

// The library client of a logged-in client (either class), or null with
// AuthError set.
std::shared_ptr<ApiClient> api_client_of(PyObject *client);
// probe/streamSourceProbe.cpp
PyObject *attach_stream_source(PyObject *client, const std::string &host, std::uint16_t port,
                               const std::string &topic, bool compressed);
PyObject *call_repeatedly(PyObject *fn, PyObject *obj, std::uint64_t n);

}  // namespace velvona::py
