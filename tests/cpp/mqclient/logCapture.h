// The messaging client's log lines while a test step runs: the log goes
// to a file of its own at the level asked for, then back to nothing.
// The log is process-wide: one capture at a time.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "impl/mqClientLog.h"

class LogCapture {
 public:
  explicit LogCapture(mqClient_logLevel_t level = MQCLIENT_LOG_DEBUG) {
    int fd = mkstemp(path_);
    if (fd >= 0) close(fd);
    _mqClient_log_setFile(path_);
    _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_ALL, level);
  }
  ~LogCapture() {
    stop();
    unlink(path_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Everything logged so far (the capture ends).
  const std::string &text() {
    stop();
    return text_;
  }
  // How many lines hold what.
  int count(const std::string &what) { return occurrences(text(), what); }
  // The level ("NOTICE", "INFO", ...) of the first line that holds what;
  // "" when none does.
  std::string levelOf(const std::string &what) {
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      if (line.find(what) == std::string::npos) continue;
      size_t a = line.find(' ');
      if (a == std::string::npos) break;
      size_t b = line.find(' ', a + 1);
      return line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    }
    return "";
  }
  // The same while the capture goes on (each line is flushed as written).
  int countSoFar(const std::string &what) const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return occurrences(all.str(), what);
  }

 private:
  static int occurrences(const std::string &all, const std::string &what) {
    int n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_ALL, MQCLIENT_LOG_CRITICAL);
    _mqClient_log_setFile(nullptr);
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    text_ = all.str();
  }

  char path_[40] = "/tmp/vn-log-capture-XXXXXX";
  bool stopped_ = false;
  std::string text_;
};
