/*
 * Implements a shared-or-exclusive borrow on one atomic flag: 0 is free, a positive value counts
 * shared holders, -1 marks an exclusive one; a refused borrow raises RuntimeError without waiting.
 */
#include "glue/pyclass.h"

namespace velvona::py {

bool borrow::shared(std::atomic<std::intptr_t> &flag) {
  release();
  std::intptr_t seen = flag.load(std::memory_order_relaxed);
  for (;;) {
    if (seen == -1) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    // A failed exchange reloads `seen`, so the -1 test runs again before each retry.
    if (flag.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                   std::memory_order_relaxed)) {
      break;
    }
  }
  flag_ = &flag;
  exclusive_ = false;
  return true;
}

bool borrow::exclusive(std::atomic<std::intptr_t> &flag) {
  release();
  std::intptr_t expected = 0;
  // Strong, as nothing retries here: a spurious failure would raise on a free flag.
  if (!flag.compare_exchange_strong(expected, -1, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  flag_ = &flag;
  exclusive_ = true;
  return true;
}

void borrow::release() {
  if (!flag_) return;
  if (exclusive_) {
    flag_->store(0, std::memory_order_release);
  } else {
    flag_->fetch_sub(1, std::memory_order_release);
  }
  flag_ = nullptr;
}

}  // namespace velvona::py
