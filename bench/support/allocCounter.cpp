// Replaces the C allocator entry points with counting forwarders to glibc's
// own implementation. Defining them in the executable interposes them for
// every library of the process, the C++ runtime's operator new included, so
// the count covers allocations made inside the static libraries under test
// as well as those of libc++ containers. Only the count is added; memory
// still comes from and goes back to glibc.
#include "support/allocCounter.h"

#include <atomic>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
// Relaxed: the benchmarks read it from the thread that allocated, and a
// cross-thread total needs no ordering with the memory itself.
std::atomic<std::uint64_t> allocations_{0};
inline void counted() { allocations_.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

namespace vn_bench {
std::uint64_t allocationCount() { return allocations_.load(std::memory_order_relaxed); }
}  // namespace vn_bench

extern "C" {

void *malloc(size_t n) {
  counted();
  return __libc_malloc(n);
}

void *calloc(size_t count, size_t n) {
  counted();
  return __libc_calloc(count, n);
}

void *realloc(void *p, size_t n) {
  counted();
  return __libc_realloc(p, n);
}

void free(void *p) { __libc_free(p); }

void *memalign(size_t align, size_t n) {
  counted();
  return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n) {
  counted();
  return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n) {
  // The same checks glibc makes: a power of two, a multiple of a pointer.
  if (align % sizeof(void *) != 0 || (align & (align - 1)) != 0) return 22;  // EINVAL
  counted();
  void *p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}

}  // extern "C"
