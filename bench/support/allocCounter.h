// Heap allocations of the whole process, counted by the replacement malloc
// linked into every benchmark binary. A benchmark reads the count before and
// after its timed loop and reports the difference per message.
#pragma once

#include <cstdint>

namespace vn_bench {

// Calls of malloc, calloc, realloc and the aligned forms since start-up
// (operator new comes through malloc). Any thread.
std::uint64_t allocationCount();

}  // namespace vn_bench
