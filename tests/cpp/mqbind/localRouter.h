#pragma once
// Starts localrouter as a child process for one test suite and reads its
// ports from the JSON line it prints. The child is bounded by
// --for-seconds, so a crashed test cannot leave it running for long.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mqbind_test {

class LocalRouterProcess {
 public:
  // Empty error on success.
  std::string start(int seconds = 300) {
    const char *src = std::getenv("VN_SOURCE_DIR");
    if (!src) return "VN_SOURCE_DIR is not set";
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (chdir(src) != 0) _exit(127);
      setenv("PYTHONPATH", src, 1);
      std::string secs = std::to_string(seconds);
      execlp("python3", "python3", "-m", "localrouter", "--for-seconds", secs.c_str(), "--json",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[8192];
    while (std::fgets(line, sizeof line, f)) {
      if (line[0] != '{') continue;
      info_ = nlohmann::json::parse(line);
      out_ = f;  // kept open: the router writes nothing more, but must not get SIGPIPE
      return {};
    }
    std::fclose(f);
    return "localrouter printed no settings";
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }
  ~LocalRouterProcess() { stop(); }

  int port(const char *name) const { return info_.at(name).get<int>(); }
  std::string host(const char *port_name) const {
    return "tcp://127.0.0.1:" + std::to_string(port(port_name));
  }

 private:
  pid_t pid_ = -1;
  FILE *out_ = nullptr;
  nlohmann::json info_;
};

}  // namespace mqbind_test
