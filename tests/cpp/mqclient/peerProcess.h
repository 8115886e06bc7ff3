// A session of ours in a process of its own (vn_session_peer): started
// with its session properties, driven by one command a line, and killed
// or frozen when a test needs a peer that dies or hangs. Its event lines
// are kept apart from the answers to the commands.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

extern char **environ;

namespace vntest {

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string> &props) {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that ended takes no command
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {VN_TEST_SESSION_PEER};
    args.insert(args.end(), props.begin(), props.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // In a process group of its own, whose only link outside is this
    // process. A frozen peer is a stopped job, and the kernel hangs up
    // (SIGHUP, then SIGCONT) the stopped jobs of a group it finds orphaned:
    // in the test runner's group, which the shell that started the run may
    // have left, a peer frozen by a test was now and then killed that way.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
  }
  ~PeerProcess() {
    if (toPeer_ >= 0) ::close(toPeer_);  // the end of its stdin ends it
    if (pid_ > 0 && wait(10000) == kStillRunning) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fromPeer_ >= 0) ::close(fromPeer_);
  }
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;

  pid_t pid() const { return pid_; }

  bool send(const std::string &command) {
    std::string line = command + "\n";
    return ::write(toPeer_, line.data(), line.size()) == (ssize_t)line.size();
  }

  // The answer to a command ("" when none came in time).
  std::string ask(const std::string &command, int timeoutMs = 60000) {
    return send(command) ? answer(timeoutMs) : "";
  }

  // The next line that is not an event.
  std::string answer(int timeoutMs = 60000) {
    auto end = deadline(timeoutMs);
    while (answers_.empty() && readMore(end)) {
    }
    if (answers_.empty()) return "";
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }

  // Waits for the event with that code; its info text, "" when none came.
  std::string event(int code, int timeoutMs = 30000) {
    auto end = deadline(timeoutMs);
    const std::string head = "event " + std::to_string(code) + " ";
    for (;;) {
      for (auto &e : events_)
        if (e.rfind(head, 0) == 0) return e.substr(head.size());
      if (!readMore(end)) return "";
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  static constexpr int kStillRunning = -1000;
  // Its exit status once it ended (128 + n when signal n ended it), or
  // kStillRunning.
  int wait(int timeoutMs = 30000) {
    if (status_ != kStillRunning) return status_;
    auto end = deadline(timeoutMs);
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (r < 0 || std::chrono::steady_clock::now() > end) return kStillRunning;
      ::poll(nullptr, 0, 5);
    }
  }

 private:
  using clock = std::chrono::steady_clock;
  static clock::time_point deadline(int ms) { return clock::now() + std::chrono::milliseconds(ms); }

  // Reads what the peer wrote, sorting whole lines; false at the deadline
  // or once the peer closed its output.
  bool readMore(clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    if (left <= 0 || fromPeer_ < 0) return false;
    pollfd p{fromPeer_, POLLIN, 0};
    if (::poll(&p, 1, (int)left) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fromPeer_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, (size_t)n);
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1)) {
      std::string line = partial_.substr(0, nl);
      (line.rfind("event ", 0) == 0 ? events_ : answers_).push_back(line);
    }
    return true;
  }

  pid_t pid_ = -1;
  int toPeer_ = -1, fromPeer_ = -1;
  int status_ = kStillRunning;
  std::string partial_;
  std::deque<std::string> answers_, events_;
};

}  // namespace vntest
