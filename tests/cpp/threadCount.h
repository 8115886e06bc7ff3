// The number of threads of the test process, for tests that check that a
// teardown leaves no thread behind.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace vntest {

// Whether the task of /proc/self/task/<tid> is on its way out. A joined
// thread can still be listed for a moment: the kernel wakes the joiner
// (clearing the thread's id word) before it removes the task, so the task
// count alone sometimes holds threads that are already joined. The kernel
// marks an exiting task (PF_EXITING in the flags word, the ninth field of
// its stat line) before it wakes the joiner, so such tasks are not counted.
inline bool taskIsExiting(const char *tid) {
  std::string path = std::string("/proc/self/task/") + tid + "/stat";
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return true;  // already gone
  char line[1024];
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  // The name in parentheses may hold spaces and parentheses of its own.
  const char *end = std::strrchr(line, ')');
  if (end == nullptr) return false;
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  unsigned flags = 0;
  if (std::sscanf(end + 1, " %c %d %d %d %d %d %u", &state, &ppid, &pgrp, &session, &tty, &tpgid, &flags) != 7)
    return false;
  constexpr unsigned kExiting = 0x4;  // PF_EXITING
  return (flags & kExiting) != 0 || state == 'Z' || state == 'X';
}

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
      if (e->d_name[0] != '.' && !taskIsExiting(e->d_name)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace vntest
