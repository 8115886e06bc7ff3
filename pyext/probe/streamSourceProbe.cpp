// _ClientProbe.attach_stream_source: a second messaging session, connected
// to another router (the benchmarks' native peer), whose subscribed messages
// join the logged-in client's own: a stream router of its own fills the
// client's stream channels on this session's reading thread, so they are
// routed and indexed as any stream message, and the client's handler
// threads and receivers deliver them. The login stays the local broker's;
// only the stream comes from elsewhere.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "client/clientObjects.h"
#include "classes.h"
#include "errors/clientTexts.h"
#include "glue/args.h"
#include "glue/closure.h"
#include "glue/convert.h"
#include "mqbind/mqclient.h"
#include "velvona/core/streamRouter.h"
#include "probe/probes.h"
#include "callbacks/handlerLoop.h"

namespace velvona::py {

namespace {

struct StreamSource {
  std::optional<bind::MqClient> mq;

  ~StreamSource() { close(); }
  void close() { mq.reset(); }  // disconnects; its context thread ends
};

// The router of the source's session, noting which thread reads it (for a
// benchmark's CPU per thread).
class NotedSink final : public bind::StreamSink {
 public:
  explicit NotedSink(StreamChannels channels) : router_(std::move(channels)) {}
  bool take(const bind::ReceivedView &msg) override {
    if (tid_.load(std::memory_order_relaxed) == 0)
      tid_.store(static_cast<long>(syscall(SYS_gettid)), std::memory_order_relaxed);
    return router_.take(msg);
  }
  void take_message(bind::MqMsg msg) override { router_.take_message(std::move(msg)); }
  void end_of_read() override { router_.end_of_read(); }
  long reader_tid() const { return tid_.load(std::memory_order_relaxed); }

 private:
  StreamRouter router_;
  std::atomic<long> tid_{0};
};

}  // namespace

PyObject *attach_stream_source(PyObject *client, const std::string &host, std::uint16_t port,
                               const std::string &topic, bool compressed) {
  std::shared_ptr<ApiClient> c = api_client_of(client);
  if (!c) return nullptr;
  auto src = std::make_shared<StreamSource>();
  auto sink = std::make_shared<NotedSink>(c->stream_channels());
  std::string err;
  {
    gil_released nogil;
    auto made = bind::MqClient::create_context();
    if (!made) {
      err = "no messaging context: " + made.error().display();
    } else {
      src->mq.emplace(std::move(made).value());
      // Its messages go straight into the client's own stream channels.
      src->mq->set_stream_sink(sink);
      bind::SessionProps p;
      p.host = "tcp://" + host + ":" + std::to_string(port);
      p.vpn_name = "velvona";
      p.username = "velvona";
      p.password = "localrouter-password";
      p.client_name = "stream-source";
      p.compression_level = bind::u32_to_cstring(compressed ? 1 : 0);
      p.connect_retries = bind::i32_to_cstring(0);
      src->mq->connect_session(p);
      if (!src->mq->connected()) {
        err = "session did not come up: " + bind::take_last_error().error_str;
      } else if (src->mq->subscribe(topic) != bind::MqReturnCode::Ok) {
        err = "subscription refused: " + topic;
      }
    }
  }
  if (!err.empty()) return PyErr_SetString(PyExc_RuntimeError, err.c_str()), nullptr;
  // close() closes it; reader() is the native id of the thread that reads
  // its socket (0 before its first message); subscribe(topic) subscribes
  // one more topic on it, blocking until the router confirmed (True) or
  // refused it.
  ref close(make_closure("stream_source", [src](PyObject *, PyObject *) -> PyObject * {
    {
      gil_released nogil;
      src->close();
    }
    Py_RETURN_NONE;
  }));
  ref reader(make_closure("stream_reader", [sink](PyObject *, PyObject *) -> PyObject * {
    return PyLong_FromLong(sink->reader_tid());
  }));
  ref subscribe(make_closure("stream_subscribe", [src](PyObject *args, PyObject *) -> PyObject * {
    std::string topic;
    if (PyTuple_GET_SIZE(args) != 1 || !arg(PyTuple_GET_ITEM(args, 0), "topic", topic))
      return nullptr;
    bool ok = false;
    {
      gil_released nogil;
      ok = src->mq && src->mq->subscribe(topic) == bind::MqReturnCode::Ok;
    }
    return PyBool_FromLong(ok);
  }));
  if (!close || !reader || !subscribe) return nullptr;
  return PyTuple_Pack(3, close.get(), reader.get(), subscribe.get());
}

// The bare cost of a handler's delivery: a native thread with its own
// thread state calls fn(obj) n times, taking the interpreter lock once per
// batch as a handler does. Returns the seconds that took. Lock held.
PyObject *call_repeatedly(PyObject *fn, PyObject *obj, std::uint64_t n) {
  PyInterpreterState *interp = PyInterpreterState_Get();
  std::atomic<bool> failed{false};
  double seconds = 0;
  std::thread t([&] {
    handlers::ThreadState ts(interp);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t done = 0; done < n;) {
      ts.acquire();
      for (std::size_t i = 0; i < handlers::kBatch && done < n; ++i, ++done) {
        PyObject *r = PyObject_CallOneArg(fn, obj);
        if (!r) {
          PyErr_Clear();
          failed = true;
        }
        Py_XDECREF(r);
      }
      ts.release();
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ts.destroy();
  });
  {
    gil_released nogil;
    t.join();
  }
  if (failed) return PyErr_SetString(PyExc_RuntimeError, "the callable raised"), nullptr;
  return PyFloat_FromDouble(seconds);
}

}  // namespace velvona::py
