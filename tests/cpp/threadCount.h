// The number of threads of the test process, for tests that check that a
// teardown leaves no thread behind.
#pragma once

#include <dirent.h>

#include <thread>

namespace vntest {

// The first thread a process creates may start helpers of the runtime that
// stay for good (ThreadSanitizer's background thread), so one thread is
// made and joined before the first count: a count taken before any work
// then compares with one taken after it.
inline int threadCount() {
  static const bool settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)settled;
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

}  // namespace vntest
