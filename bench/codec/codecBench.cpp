// The MessagePack record reader on market-data replies: one snapshot row,
// a 100-row snapshot list, and a K-bar reply of 10^5 rows per column.
//
// "fresh" reads into a new record every time (what a request does, and
// what the Python baseline does: unpackb builds new objects each call);
// "reused" reads into the same record, whose lists keep their capacity.
//
// With VN_BENCH_DATA_DIR set, the exact input bytes are written there as
// <name>.msgpack before the run, for the Python baseline of scripts/bench.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/marketReplies.h"
#include "support/allocCounter.h"
#include "support/benchMain.h"

namespace {

using velvona::codec::DecodeError;

// A record read back must equal the one written, or the timing means
// nothing; checked once per benchmark, before the timed loop.
bool sameSnapshot(const vn_bench::Snapshot &a, const vn_bench::Snapshot &b) {
  return a.ts == b.ts && a.code == b.code && a.exchange == b.exchange && a.close == b.close &&
         a.tick_type == b.tick_type && a.change_type == b.change_type &&
         a.total_amount == b.total_amount && a.sell_volume == b.sell_volume &&
         a.volume_ratio == b.volume_ratio;
}
bool sameKBars(const vn_bench::KBars &a, const vn_bench::KBars &b) {
  return a.ts == b.ts && a.Open == b.Open && a.High == b.High && a.Low == b.Low &&
         a.Close == b.Close && a.Volume == b.Volume && a.Amount == b.Amount;
}

template <class T>
void readBench(benchmark::State &state, const std::string &bytes, const T &expected,
               bool (*same)(const T &, const T &), std::uint64_t rows, bool reuse) {
  auto in = velvona::codec::as_bytes(bytes);
  {
    T check{};
    DecodeError err;
    if (!velvona::codec::decode(in, check, err) || !same(check, expected)) {
      state.SkipWithError(("the record did not read back: " + err.text).c_str());
      return;
    }
  }
  T kept{};
  DecodeError err;
  std::uint64_t before = vn_bench::allocationCount();
  for (auto _ : state) {
    bool ok;
    if (reuse) {
      ok = velvona::codec::decode(in, kept, err);
      benchmark::DoNotOptimize(&kept);
    } else {
      T out{};
      ok = velvona::codec::decode(in, out, err);
      benchmark::DoNotOptimize(&out);
    }
    benchmark::ClobberMemory();
    if (!ok) {
      state.SkipWithError(err.text.c_str());
      break;
    }
  }
  std::uint64_t allocs = vn_bench::allocationCount() - before;
  state.counters["allocs_per_read"] =
      benchmark::Counter(state.iterations() ? (double)allocs / (double)state.iterations() : 0);
  state.counters["rows_per_second"] =
      benchmark::Counter((double)(rows * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed((int64_t)bytes.size() * state.iterations());
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

bool sameSnapshots(const vn_bench::Snapshots &a, const vn_bench::Snapshots &b) {
  if (a.snapshot.size() != b.snapshot.size()) return false;
  for (std::size_t i = 0; i < a.snapshot.size(); i++)
    if (!sameSnapshot(a.snapshot[i], b.snapshot[i])) return false;
  return true;
}

struct Input {
  std::string name;
  std::string bytes;
};

bool writeInput(const std::string &dir, const Input &in) {
  std::string path = dir + "/" + in.name + ".msgpack";
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(in.bytes.data(), 1, in.bytes.size(), f) == in.bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  // Kept alive for the whole run: the benchmarks refer to them.
  static const vn_bench::Snapshot snapshot = vn_bench::sampleSnapshot(3);
  static const vn_bench::Snapshots snapshots = vn_bench::sampleSnapshots(100);
  static const vn_bench::KBars kbars = vn_bench::sampleKBars(100000);
  static const std::vector<Input> inputs = {
      {"snapshot", vn_bench::encodeSnapshot(snapshot)},
      {"snapshots_100", vn_bench::encodeSnapshots(snapshots)},
      {"kbars_100000", vn_bench::encodeKBars(kbars)},
  };
  if (const char *dir = std::getenv("VN_BENCH_DATA_DIR")) {
    for (const Input &in : inputs) {
      if (!writeInput(dir, in)) {
        std::fprintf(stderr, "cannot write %s/%s.msgpack\n", dir, in.name.c_str());
        return 2;
      }
    }
  }
  for (bool reuse : {false, true}) {
    const char *mode = reuse ? "reused" : "fresh";
    benchmark::RegisterBenchmark(
        ("MsgpackRead/snapshot/" + std::string(mode)).c_str(), [reuse](benchmark::State &st) {
          readBench(st, inputs[0].bytes, snapshot, sameSnapshot, 1, reuse);
        });
    benchmark::RegisterBenchmark(
        ("MsgpackRead/snapshots_100/" + std::string(mode)).c_str(), [reuse](benchmark::State &st) {
          readBench(st, inputs[1].bytes, snapshots, sameSnapshots, 100, reuse);
        });
    benchmark::RegisterBenchmark(
        ("MsgpackRead/kbars_100000/" + std::string(mode)).c_str(), [reuse](benchmark::State &st) {
          readBench(st, inputs[2].bytes, kbars, sameKBars, 100000, reuse);
        })->Unit(benchmark::kMicrosecond);
  }
  return vn_bench::runBenchmarks(argc, argv);
}
