#pragma once
// Prefetches that ask for a cache line with the intent to write it.
//
// __builtin_prefetch(p, 1) only becomes a write prefetch where the compiler
// may assume one: for the baseline x86-64 target it emits prefetcht0, a read
// prefetch, which leaves a line that another core last wrote shared between
// the two, and the first store into it still waits for the other core to
// give it up. prefetchw takes the line exclusive at once; it is asked for
// here when the processor has it (CPUID 0x80000001, ECX bit 8), else the
// read prefetch stands in.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace velvona::stream {

namespace detail {

#if defined(__x86_64__) || defined(__i386__)
inline bool cpu_has_prefetchw() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0x80000001u, &a, &b, &c, &d)) return false;
  return (c & (1u << 8)) != 0;
}
// Read once at load time; a prefetch made before that is a read prefetch.
inline const bool kPrefetchW = cpu_has_prefetchw();
#endif

}  // namespace detail

// Readies the line of `p` for a store by this thread soon.
inline void prefetch_for_write(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  if (detail::kPrefetchW) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
    return;
  }
  __builtin_prefetch(p, 0, 3);
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

}  // namespace velvona::stream
