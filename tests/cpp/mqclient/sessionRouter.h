// The local router as the peer of session tests: a Python process
// (tests/python/mqclient/router_ctl.py) that runs it and answers one JSON
// request per line, so a test can script faults (close, stall, restart,
// refused logins) while the session under test talks to it over TCP.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mqClient.h"
#include "mqClientSession.h"

class RouterControl {
 public:
  RouterControl() {
    const char *src = getenv("VN_SOURCE_DIR");
    std::string root = src ? src : ".";
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      setenv("PYTHONPATH", root.c_str(), 1);
      if (chdir(root.c_str()) != 0) _exit(127);
      execlp("python3", "python3", "tests/python/mqclient/router_ctl.py", (char *)nullptr);
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    out_ = fdopen(toChild[1], "w");
    in_ = fdopen(fromChild[0], "r");
    hello_ = nlohmann::json::parse(readLine(), nullptr, false);
  }

  ~RouterControl() {
    if (out_) {
      fputs("{\"op\":\"quit\"}\n", out_);
      fflush(out_);
      readLine();
      fclose(out_);
    }
    if (in_) fclose(in_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  bool ok() const { return !hello_.is_discarded() && hello_.contains("compressed_port"); }
  int compressedPort() const { return hello_.value("compressed_port", 0); }
  int plainPort() const { return hello_.value("plain_port", 0); }
  std::string password() const { return hello_.value("password", ""); }
  std::string echoTopic() const { return hello_.value("echo_topic", ""); }
  std::string compressedHost() const { return "tcp://127.0.0.1:" + std::to_string(compressedPort()); }

  // One router control call; the result, or a test failure with its error.
  nlohmann::json call(const std::string &method, nlohmann::json args = nlohmann::json::array(),
                      nlohmann::json kwargs = nlohmann::json::object()) {
    return request({{"op", "call"}, {"method", method}, {"args", args}, {"kwargs", kwargs}});
  }
  void restart() { request({{"op", "restart"}}); }

  // Polls a router-side condition (the router works on its own thread).
  bool waitFor(const std::function<bool()> &pred, int timeoutMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      usleep(20000);
    }
    return pred();
  }

 private:
  nlohmann::json request(const nlohmann::json &req) {
    std::string line = req.dump() + "\n";
    fputs(line.c_str(), out_);
    fflush(out_);
    auto answer = nlohmann::json::parse(readLine(), nullptr, false);
    if (answer.is_discarded() || !answer.value("ok", false)) {
      ADD_FAILURE() << "router call " << req.dump() << " failed: " << (answer.is_discarded() ? "no answer" : answer.dump());
      return nullptr;
    }
    return answer["result"];
  }

  std::string readLine() {
    std::string s;
    if (in_ == nullptr) return s;
    char buf[65536];
    while (fgets(buf, sizeof buf, in_) != nullptr) {
      s += buf;
      if (!s.empty() && s.back() == '\n') break;
    }
    return s;
  }

  pid_t pid_ = -1;
  FILE *out_ = nullptr;
  FILE *in_ = nullptr;
  nlohmann::json hello_;
};

// What a session reported, recorded on the context thread and read by the
// test thread.
struct SessionRecorder {
  struct Msg {
    std::string topic;
    std::string payload;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<mqClient_sessionEventInfo_t> events;
  std::vector<std::string> infos;
  std::vector<int> subCodes;  // the last error the callback saw
  std::vector<std::string> received;  // topics
  std::vector<Msg> messages;

  static void onEvent(mqClient_opaqueSession, const mqClient_sessionEventInfo_t *info, void *user) {
    auto *r = static_cast<SessionRecorder *>(user);
    std::lock_guard<std::mutex> lock(r->mu);
    r->events.push_back(*info);
    r->infos.emplace_back(info->info_p ? info->info_p : "");
    r->subCodes.push_back(mqClient_getLastErrorInfo()->subCode);
    r->cv.notify_all();
  }

  static int onMessage(mqClient_opaqueSession, mqClient_opaqueMsg msg, void *user) {
    auto *r = static_cast<SessionRecorder *>(user);
    mqClient_destination_t d{};
    mqClient_msg_getDestination(msg, &d, sizeof d);
    void *data = nullptr;
    uint32_t size = 0;
    mqClient_msg_getAttachmentPtr(msg, &data, &size);
    std::lock_guard<std::mutex> lock(r->mu);
    r->messages.push_back({d.dest ? d.dest : "", std::string(static_cast<char *>(data), size)});
    r->cv.notify_all();
    return 0;
  }

  int count(mqClient_sessionEvent_t e) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (auto &x : events) n += x.sessionEvent == e;
    return n;
  }

  // Waits until at least n events e were recorded.
  bool waitEvent(mqClient_sessionEvent_t e, int n = 1, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      int k = 0;
      for (auto &x : events) k += x.sessionEvent == e;
      return k >= n;
    });
  }

  bool waitMessages(size_t n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return messages.size() >= n; });
  }

  std::string infoOf(mqClient_sessionEvent_t e) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].sessionEvent == e) return infos[i];
    return "";
  }

  int subCodeOf(mqClient_sessionEvent_t e) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].sessionEvent == e) return subCodes[i];
    return -1;
  }

  std::vector<int> eventCodes() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int> v;
    for (auto &x : events) v.push_back(x.sessionEvent);
    return v;
  }
};
