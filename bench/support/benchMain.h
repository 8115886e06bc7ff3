// The common main of the benchmark binaries: checks that the allocation
// counter is live (a counter that silently reads zero would report every
// benchmark as allocation-free), then runs Google Benchmark as usual.
#pragma once

namespace vn_bench {

int runBenchmarks(int argc, char **argv);

}  // namespace vn_bench
