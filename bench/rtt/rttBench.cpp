// Request/reply through the local router: the round trip of one request at
// a time, and requests per second with 1, 8 and 64 in flight, for the
// raw-TCP baseline and for the library's client, in the same run against
// the same router. Wall-clock time: the work is mostly waiting.
//
// The router is the Python stand-in (scripts/bench.sh starts it and passes
// its plain port in VN_BENCH_ROUTER_PORT); its per-message cost dominates
// every figure here, so only the ratio of the two clients means much.
//
// CPU time is the whole process's (the router is another process): the
// library's client does its socket work on its context thread, which the
// benchmark thread's own CPU time would leave out.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtt/requestClient.h"
#include "support/allocCounter.h"
#include "support/benchMain.h"

namespace {

using vn_bench::RequestClient;

// ClientCompressed: the library's client on the router's compressed
// listener (VN_BENCH_ROUTER_COMPRESSED_PORT), as the library connects.
// ClientCompressedToken: the same, its request record carrying a session
// token as the library's requests do (VN_BENCH_REQUEST_TOKEN, or one of a
// login token's shape and length), so that it compresses what a Python
// call's request does.
enum class Kind { RawTcp, Client, ClientCompressed, ClientCompressedToken };

// A token of the shape and length of the one the Python rows' login hands
// out: two base64url JSON parts and a 32-byte signature.
std::string requestToken() {
  if (const char *t = std::getenv("VN_BENCH_REQUEST_TOKEN"); t && *t) return t;
  return "eyJhbGciOiAiRWREU0EiLCAidHlwIjogIkpXVCJ9."
         "eyJzdWIiOiAiVEVTVEtFWTAxMjM0NTY3ODkiLCAiZXhwIjogMTc5NzcyMjQwMCwgInNpbSI6IGZhbHNlfQ."
         "q3Vd1xQm0kY9cQeB7pW2fJt5nR8sL4uH6aZ1oC0dE3g";
}

bool onCompressedListener(Kind kind) { return kind == Kind::ClientCompressed || kind == Kind::ClientCompressedToken; }

bool routerFromEnv(vn_bench::RouterEndpoint &out, Kind kind) {
  const char *port =
      std::getenv(onCompressedListener(kind) ? "VN_BENCH_ROUTER_COMPRESSED_PORT" : "VN_BENCH_ROUTER_PORT");
  if (!port || !*port) return false;
  out.port = (std::uint16_t)std::atoi(port);
  if (const char *host = std::getenv("VN_BENCH_ROUTER_HOST")) out.host = host;
  return out.port != 0;
}

// A logged-in client of the kind, or nullptr after reporting the skip.
std::unique_ptr<RequestClient> startClient(benchmark::State &state, Kind kind) {
  vn_bench::RouterEndpoint router;
  if (!routerFromEnv(router, kind)) {
    state.SkipWithError(onCompressedListener(kind)
                            ? "no compressed listener: set VN_BENCH_ROUTER_COMPRESSED_PORT"
                            : "no router: set VN_BENCH_ROUTER_PORT to its plain port");
    return nullptr;
  }
  std::unique_ptr<RequestClient> c =
      kind == Kind::RawTcp             ? vn_bench::makeRawTcpClient()
      : kind == Kind::Client           ? vn_bench::makeSessionClient()
      : kind == Kind::ClientCompressed ? vn_bench::makeSessionClient(5)
                                       : vn_bench::makeSessionClient(5, requestToken());
  if (!c) {
    state.SkipWithError("client not built yet");
    return nullptr;
  }
  // A fresh name per connection: a reused one would make the router drop
  // the previous session of that name.
  static int connections = 0;
  std::string name = std::string(kind == Kind::RawTcp ? "bench/raw/" : "bench/client/") +
                     std::to_string(++connections);
  std::string err;
  if (!c->connect(router, name, err)) {
    state.SkipWithError(("connect: " + err).c_str());
    return nullptr;
  }
  return c;
}

// Voluntary and involuntary context switches of the whole process so far:
// per request, they show how many thread hand-offs a reply takes.
double contextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_nvcsw + u.ru_nivcsw);
}

double percentile(std::vector<double> &v, double q) {
  if (v.empty()) return 0;
  std::size_t k = (std::size_t)(q * (double)(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + (std::ptrdiff_t)k, v.end());
  return v[k];
}

void BM_RoundTrip(benchmark::State &state, Kind kind) {
  auto client = startClient(state, kind);
  if (!client) return;
  std::string err;
  if (!client->pump(1, 50, err)) {  // warm-up: router tasks, caches, TCP
    state.SkipWithError(err.c_str());
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 16);
  double switches = contextSwitches();
  const std::uint64_t allocs = vn_bench::allocationCount();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!client->pump(1, 1, err)) {
      state.SkipWithError(err.c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(
                         std::chrono::steady_clock::now() - t0).count());
  }
  if (!micros.empty()) {
    state.counters["switches_per_req"] = (contextSwitches() - switches) / (double)micros.size();
    // Every thread's, the vector of timings aside (reserved before).
    state.counters["allocs_per_req"] =
        (double)(vn_bench::allocationCount() - allocs) / (double)micros.size();
  }
  // The longest request shows a stall that the mean of a repetition only hints at.
  state.counters["max_us"] = micros.empty() ? 0 : *std::max_element(micros.begin(), micros.end());
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p90_us"] = percentile(micros, 0.90);
  state.counters["p99_us"] = percentile(micros, 0.99);
  client->close();
}

// The raw-TCP client and the library's client on one connection each to
// the same peer, taking turns in blocks of requests within one repetition:
// a slow stretch of the machine (another guest on the host, a neighbour
// thread) then falls on both alike, where rows measured seconds apart see
// it in one and not the other. Each iteration is a block of each, in
// alternating order; the ratio is of the summed times. The client's first
// request of a block takes the socket back from its context thread, which
// a steady stream of requests would not pay.
constexpr std::uint64_t kPairedBlock = 200;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

void BM_RoundTripPaired(benchmark::State &state) {
  auto raw = startClient(state, Kind::RawTcp);
  if (!raw) return;
  auto client = startClient(state, Kind::Client);
  if (!client) return;
  std::string err;
  if (!raw->pump(1, 50, err) || !client->pump(1, 50, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  RequestClient *both[2] = {raw.get(), client.get()};
  double wall[2] = {0, 0}, cpu[2] = {0, 0};
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const int k = (int)((blocks + (std::uint64_t)turn) & 1);
      const double c0 = processCpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      if (!both[k]->pump(1, kPairedBlock, err)) {
        state.SkipWithError(err.c_str());
        return;
      }
      wall[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu[k] += processCpuSeconds() - c0;
    }
    ++blocks;
  }
  const double n = (double)(blocks * kPairedBlock);
  if (n > 0 && wall[0] > 0) {
    state.counters["raw_us"] = wall[0] * 1e6 / n;
    state.counters["client_us"] = wall[1] * 1e6 / n;
    state.counters["raw_cpu_us"] = cpu[0] * 1e6 / n;
    state.counters["client_cpu_us"] = cpu[1] * 1e6 / n;
    state.counters["ratio"] = wall[1] / wall[0];
  }
  client->close();
  raw->close();
}

constexpr std::uint64_t kRepliesPerIteration = 64;

void BM_Throughput(benchmark::State &state, Kind kind) {
  std::uint32_t window = (std::uint32_t)state.range(0);
  auto client = startClient(state, kind);
  if (!client) return;
  std::string err;
  if (!client->pump(window, 4 * kRepliesPerIteration, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  bool failed = false;
  double switches = contextSwitches();
  for (auto _ : state) {
    if (!client->pump(window, kRepliesPerIteration, err)) {
      state.SkipWithError(err.c_str());
      failed = true;
      break;
    }
  }
  switches = contextSwitches() - switches;
  state.SetItemsProcessed((int64_t)(state.iterations() * kRepliesPerIteration));
  if (state.iterations())
    state.counters["switches_per_req"] =
        switches / (double)(state.iterations() * kRepliesPerIteration);
  state.counters["in_flight"] = window;
  // The replies still in flight are collected outside the timing.
  if (!failed && !client->drain(err)) state.SkipWithError(("drain: " + err).c_str());
  client->close();
}

}  // namespace

BENCHMARK_CAPTURE(BM_RoundTrip, raw_tcp, Kind::RawTcp)
    ->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RoundTrip, client, Kind::Client)
    ->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RoundTrip, client_compressed, Kind::ClientCompressed)
    ->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RoundTrip, client_compressed_token, Kind::ClientCompressedToken)
    ->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripPaired)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Throughput, raw_tcp, Kind::RawTcp)
    ->Arg(1)->Arg(8)->Arg(64)
    ->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Throughput, client, Kind::Client)
    ->Arg(1)->Arg(8)->Arg(64)
    ->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) { return vn_bench::runBenchmarks(argc, argv); }
