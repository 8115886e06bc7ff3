#pragma once
// The local router with its broker stand-in and site server, run in a
// Python child that takes control calls on its standard input: one JSON
// line {"method": ..., "args": [...], "kwargs": {...}} per call, answered by
// one line {"ok": result} or {"error": text}. The child ends when its input
// closes, so a crashed test cannot leave it behind for long.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace velvona::testing {

inline constexpr const char *kRouterDriver = R"PY(
import json, os, sys, threading
from localrouter.harness import LocalRouter
threading.Timer(900, lambda: os._exit(3)).start()
r = LocalRouter().start()
a = r.api_account()
print(json.dumps({"settings": r.settings(), "ca_file": r.ca_file, "router_host": r.router_host,
                  "api_key": a.api_key, "secret_key": a.secret_key, "accounts": a.accounts}),
      flush=True)
def conv(o):
    if isinstance(o, (bytes, bytearray)):
        return list(o)
    if hasattr(o, "__dict__"):
        return dict(vars(o))
    return repr(o)
def unwrap(v):
    if isinstance(v, dict) and set(v) == {"bytes"}:
        return bytes(v["bytes"])
    return v
from localrouter import sdt
def publish_sdt(topic, fields, ct="json"):
    return r.publish(topic, sdt.encode_map(fields), ct=ct)
from localrouter.broker import make_api_account
def add_account(api_key, ip_address="127.0.0.1"):
    acct = make_api_account(api_key)
    acct.ip_address = ip_address
    r.add_api_account(acct)
    return {"api_key": acct.api_key, "secret_key": acct.secret_key}
special = {"publish_sdt": publish_sdt, "add_account": add_account}
for line in sys.stdin:
    req = json.loads(line)
    try:
        kwargs = {k: unwrap(v) for k, v in req.get("kwargs", {}).items()}
        fn = special.get(req["method"]) or getattr(r, req["method"])
        out = fn(*req.get("args", []), **kwargs)
        print(json.dumps({"ok": out}, default=conv), flush=True)
    except Exception as e:
        print(json.dumps({"error": repr(e)}), flush=True)
r.stop()
os._exit(0)
)PY";

class RouterDriver {
 public:
  // Empty on success, else why the router did not start.
  std::string start() {
    const char *src = std::getenv("VN_SOURCE_DIR");
    if (!src) return "VN_SOURCE_DIR is not set";
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return "pipe failed";
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[0]);
      close(to_child[1]);
      close(from_child[0]);
      close(from_child[1]);
      if (chdir(src) != 0) _exit(127);
      setenv("PYTHONPATH", src, 1);
      execlp("python3", "python3", "-c", kRouterDriver, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    auto first = read_line();
    if (!first) return "the router printed no settings";
    info_ = nlohmann::json::parse(*first);
    return {};
  }

  void stop() {
    if (in_) std::fclose(in_);
    in_ = nullptr;
    if (pid_ > 0) {
      int status = 0;
      // Closing its input ends the child; a stuck one is stopped after 10 s.
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }
  ~RouterDriver() { stop(); }

  // Calls a control method of the router; throws on its failure.
  nlohmann::json call(const std::string &method, nlohmann::json kwargs = nlohmann::json::object(),
                      nlohmann::json args = nlohmann::json::array()) {
    std::lock_guard lk(mu_);
    nlohmann::json req = {{"method", method}, {"args", args}, {"kwargs", kwargs}};
    std::string line = req.dump() + "\n";
    std::fputs(line.c_str(), in_);
    std::fflush(in_);
    auto got = read_line();
    if (!got) throw std::runtime_error("router gone during " + method);
    auto j = nlohmann::json::parse(*got);
    if (j.contains("error")) throw std::runtime_error(method + ": " + j["error"].get<std::string>());
    return j["ok"];
  }

  const nlohmann::json &info() const { return info_; }
  std::string api_key() const { return info_["api_key"]; }
  std::string secret_key() const { return info_["secret_key"]; }

 private:
  std::optional<std::string> read_line() {
    std::string s;
    int c;
    while ((c = std::fgetc(out_)) != EOF) {
      if (c == '\n') {
        if (!s.empty() && s[0] == '{') return s;
        s.clear();
        continue;
      }
      s.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }
  pid_t pid_ = -1;
  FILE *in_ = nullptr;
  FILE *out_ = nullptr;
  std::mutex mu_;
  nlohmann::json info_;
};

}  // namespace velvona::testing
