/*
 * Proves with one malloc and one new that allocations are counted, then hands the command line to
 * Google Benchmark; a failed probe returns 2, an unrecognized argument 1.
 */
#include "support/benchMain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "support/allocCounter.h"

namespace vn_bench {

int runBenchmarks(int argc, char **argv) {
  std::uint64_t before = allocationCount();
  // The volatile pointers keep the compiler from removing these otherwise unused allocations.
  void *volatile probe = std::malloc(64);
  std::free(probe);
  int *volatile viaNew = new int(1);
  delete viaNew;
  if (allocationCount() - before < 2) {
    std::fprintf(stderr, "the allocation counter does not see malloc and operator new\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vn_bench
