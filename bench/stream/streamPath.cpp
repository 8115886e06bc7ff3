// vn_bench_stream: the library's stream path without Python. A messaging
// session of the library's wrapper (MqClient) connects to the native peer
// (vn_bench_peer --mode stream) with the core library's stream router as
// its sink, exactly as a logged-in client's session does: the context
// thread reads, parses and routes each tick into the TickSTKv1 channel,
// one batch per socket read, and leaves its index scan to the consumer, as
// a logged-in client's channels do. A C++ consumer thread drains the
// channel in batches, indexes them (as a handler thread does, without the
// Python call) and drops the records.
//
//   vn_bench_stream --port N --topic T [--seconds S] [--warm W] [--read-field]
//
// --read-field makes the consumer decode each record's `close`, as a
// callback reading a price would. Prints one JSON line: the rate, the CPU
// time per message of the context thread and of the consumer, and the
// records the channel dropped in the window.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mqbind/mqclient.h"
#include "mqbind/utils.h"
#include "support/streamArgs.h"
#include "velvona/core/streamRouter.h"

namespace {

using namespace velvona;

// Nanoseconds the thread has run (schedstat's first field).
unsigned long long cpuOf(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  unsigned long long ns = 0;
  f >> ns;
  return ns;
}

}  // namespace

int main(int argc, char **argv) {
  vn_bench::StreamArgs args;
  if (!vn_bench::parseStreamArgs(argc, argv, "vn_bench_stream", {"--read-field"}, args)) return 2;
  const bool readField = args.flags.count("--read-field") != 0;

  StreamChannels channels = StreamChannels::make();
  channels.indexed_by = IndexedBy::Consumer;
  auto made = bind::MqClient::create_context();
  if (!made) {
    fprintf(stderr, "vn_bench_stream: no messaging context\n");
    return 1;
  }
  bind::MqClient mq = std::move(made).value();
  mq.set_stream_sink(std::make_shared<StreamRouter>(channels));

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<long> consumerTid{0};
  Receiver<stream::TickSTKv1Optimized> rx = channels.tick_stk_rx;
  channels.keep_senders_only();
  std::thread consumer([&] {
    consumerTid = (long)syscall(SYS_gettid);
    std::vector<stream::TickSTKv1Optimized> batch;
    batch.reserve(1024);
    std::string error;
    constexpr std::size_t kClose = stream::element_index(stream::kinds::kTickStkV1, "close");
    while (!stop.load(std::memory_order_relaxed)) {
      auto r = rx.recv_batch_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                                   batch, 1024);
      if (!r) continue;
      index_taken(batch);
      if (readField)
        for (auto &rec : batch) (void)rec.get<kClose>(error);
      taken.fetch_add(batch.size(), std::memory_order_relaxed);
      batch.clear();
    }
  });

  bind::SessionProps p;
  p.host = "tcp://127.0.0.1:" + std::to_string(args.port);
  p.vpn_name = "velvona";
  p.username = "velvona";
  p.password = "localrouter-password";
  p.client_name = "stream-path";
  p.compression_level = bind::u32_to_cstring(0);
  p.connect_retries = bind::i32_to_cstring(0);
  mq.connect_session(p);
  if (!mq.connected() || mq.subscribe(args.topic) != bind::MqReturnCode::Ok) {
    stop = true;
    consumer.join();
    fprintf(stderr, "vn_bench_stream: the session did not come up or the subscription was refused\n");
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::duration<double>(args.warm));
  // Every thread of the process now: the busiest besides the consumer and
  // this one is the messaging context's.
  const long self = (long)syscall(SYS_gettid);
  std::map<long, unsigned long long> before;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') before[atol(e->d_name)] = 0;
    closedir(d);
  }
  for (auto &[tid, ns] : before) ns = cpuOf(tid);
  const std::uint64_t n0 = taken.load();
  const std::uint64_t d0 = channels.overflow->total(0);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(args.seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double n = (double)(taken.load() - n0);
  const std::uint64_t dropped = channels.overflow->total(0) - d0;
  double ctxNs = 0, consumerNs = 0;
  for (auto &[tid, ns] : before) {
    double spent = (double)(cpuOf(tid) - ns);
    if (tid == consumerTid.load()) consumerNs = spent;
    else if (tid != self && spent > ctxNs) ctxNs = spent;
  }
  printf("{\"rate\": %.1f, \"context_cpu_ns_per_msg\": %.2f, \"consumer_cpu_ns_per_msg\": %.2f, "
         "\"dropped\": %llu}\n",
         n / wall, ctxNs / n, consumerNs / n, (unsigned long long)dropped);
  fflush(stdout);
  stop = true;
  consumer.join();
  return 0;
}
