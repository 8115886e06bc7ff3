// The names in this machine's shared memory (/dev/shm) that a test's own
// processes made. A process that ended without removing its names (a peer
// killed by a test, a router stopped hard) leaves them behind, and the
// kernel may give its id to a later process, whose names then look as if
// they were that process's own. So what was there when the test began is
// set aside: a name counts only if it is new since, or was replaced since
// (a creator that meets a leftover under its own name replaces it).
#pragma once

#include <dirent.h>

#include <map>
#include <string>
#include <vector>

namespace vntest {

class ShmNames {
 public:
  ShmNames() : before_(entries()) {}

  // Names made since, whose names start with prefix (semaphores: with
  // "sem." and prefix).
  std::vector<std::string> starting(const std::string &prefix) const {
    return since([&](const std::string &n) { return n.rfind(prefix, 0) == 0 || n.rfind("sem." + prefix, 0) == 0; });
  }

  // Names made since that hold needle.
  std::vector<std::string> holding(const std::string &needle) const {
    return since([&](const std::string &n) { return n.find(needle) != std::string::npos; });
  }

 private:
  static std::map<std::string, ino_t> entries() {
    std::map<std::string, ino_t> out;
    if (DIR *d = opendir("/dev/shm")) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out[e->d_name] = e->d_ino;
      closedir(d);
    }
    return out;
  }

  template <class Match>
  std::vector<std::string> since(Match match) const {
    std::vector<std::string> out;
    for (auto &[name, ino] : entries()) {
      auto was = before_.find(name);
      if (match(name) && (was == before_.end() || was->second != ino)) out.push_back(name);
    }
    return out;
  }

  std::map<std::string, ino_t> before_;
};

}  // namespace vntest
