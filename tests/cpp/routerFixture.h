// What the C++ test programs share to reach their fixtures and the local
// router: the source and build folders (compiled in, so a test program run
// by hand finds them), the TLS test certificates (made once per test run),
// a scratch folder that is always removed, the local router as a child
// process in its control mode (`python3 -m localrouter --control`, one JSON
// request and one JSON answer per line), and a test-suite base that starts
// one router per suite and resets it before each test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char **environ;

namespace vntest {

// The repository and the build folder this program was built from.
inline std::string sourceDir() { return VN_TEST_SOURCE_DIR; }
inline std::string buildDir() { return VN_TEST_BUILD_DIR; }

// A loopback port with nothing listening, so a connect to it is refused:
// bound and never listened on. The socket stays open for the program's
// life: closed, its port could go to another test's listener (tests run
// side by side) before the connect that expects a refusal.
inline int refusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

// A socket listening on a port of the loopback address the system picks;
// the port goes to *port.
inline int listenOnLoopback(int backlog, int *port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A folder under the system's temporary folder, removed with everything in
// it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string &stem = "vn-test-") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), tmpl);
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::string file(const std::string &name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The TLS test certificates of tests/fixtures/tls/make_certs.sh. Under ctest
// the "tls_certs" fixture makes them once per run; a program run by hand
// makes them itself when the folder holds no complete set ("done" is
// written last), in a folder of its own that is renamed into place.
inline const std::string &tlsCertDir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path final_dir = VN_TEST_TLS_CERT_DIR;
    if (fs::exists(final_dir / "done")) return final_dir.string();
    fs::create_directories(final_dir.parent_path());
    std::string tmp = final_dir.string() + ".tmp-" + std::to_string(getpid());
    std::string cmd = "bash '" + sourceDir() + "/tests/fixtures/tls/make_certs.sh' '" + tmp + "' >/dev/null 2>&1";
    bool made = std::system(cmd.c_str()) == 0;
    std::error_code ec;
    if (made) fs::rename(tmp, final_dir, ec);
    fs::remove_all(tmp, ec);  // failed, or another program got there first
    return fs::exists(final_dir / "done") ? final_dir.string() : std::string();
  }();
  return dir;
}

struct RouterOptions {
  bool site = true;  // the HTTPS site-configuration server (and its settings in info())
};

// The local router, broker stand-in and (optionally) site server in a
// Python child. The child ends when its input closes, so a test program
// that dies leaves nothing running.
class LocalRouter {
 public:
  LocalRouter() = default;
  LocalRouter(const LocalRouter &) = delete;
  LocalRouter &operator=(const LocalRouter &) = delete;
  ~LocalRouter() { stop(); }

  // Empty on success, else why the router did not start.
  std::string start(RouterOptions opt = {}) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return "pipe failed";
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return "pipe failed";
    }
    // Everything the child needs is made before fork: after it, only exec.
    std::string root = sourceDir();
    std::vector<std::string> args = {"python3", "-m", "localrouter", "--control"};
    if (!opt.site) args.push_back("--no-site");
    std::vector<std::string> env = {"PYTHONPATH=" + root};
    for (char **e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "PYTHONPATH=", 11) != 0) env.emplace_back(*e);
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      // No descriptor of the test program (a session's socket) lives on in
      // the router: a close in the test must reach the peer.
      close_range(3, ~0U, 0);
      if (chdir(root.c_str()) != 0) _exit(127);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    std::string line;
    if (!readLine(&line, 60000)) return "the local router printed no hello";
    info_ = nlohmann::json::parse(line, nullptr, false);
    if (info_.is_discarded() || !info_.contains("compressed_port"))
      return "the local router's hello is not JSON: " + line;
    return {};
  }

  void stop() {
    if (in_ >= 0) {
      std::string answer;
      if (writeLine(R"({"op":"quit"})")) readLine(&answer, 10000);
      close(in_);
      in_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      // Its input is closed, so it ends; a stuck one is stopped after 10 s.
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
    buf_.clear();
  }

  bool ok() const { return out_ >= 0 && !info_.is_discarded() && info_.contains("compressed_port"); }
  // The hello: ports, hosts, vpn/username/password, echo_topic, ca_file,
  // api_key, secret_key, accounts, and settings when the site runs.
  const nlohmann::json &info() const { return info_; }
  int port(const std::string &name) const { return info_.value(name, 0); }
  std::string host(const std::string &portName = "compressed_port") const {
    return "tcp://127.0.0.1:" + std::to_string(port(portName));
  }
  int compressedPort() const { return port("compressed_port"); }
  int plainPort() const { return port("plain_port"); }
  std::string compressedHost() const { return host("compressed_port"); }
  std::string plainHost() const { return host("plain_port"); }
  std::string password() const { return info_.value("password", ""); }
  std::string echoTopic() const { return info_.value("echo_topic", ""); }
  std::string apiKey() const { return info_.value("api_key", ""); }
  std::string secretKey() const { return info_.value("secret_key", ""); }

  // One control call (a method of localrouter.harness.LocalRouter or of
  // localrouter.control); its result, or a test failure and null. args
  // holds the positional arguments, or, as an object, the keyword ones:
  // call("publish", {"t/x", "payload"}), call("script_reply", {{"topic", t}, {"drop", true}}).
  // {"bytes": [...]} stands for a byte string.
  nlohmann::json call(const std::string &method, nlohmann::json args = nlohmann::json::array(),
                      nlohmann::json kwargs = nlohmann::json::object()) {
    std::string error;
    nlohmann::json result = tryCall(method, std::move(args), std::move(kwargs), &error);
    if (!error.empty()) ADD_FAILURE() << "router call " << method << " failed: " << error;
    return result;
  }

  // The same without the test failure: error is set instead.
  nlohmann::json tryCall(const std::string &method, nlohmann::json args, nlohmann::json kwargs, std::string *error) {
    if (kwargs.is_null()) kwargs = nlohmann::json::object();
    if (args.is_object()) {
      kwargs.update(args);
      args = nlohmann::json::array();
    }
    if (args.is_null()) args = nlohmann::json::array();
    return request({{"op", "call"}, {"method", method}, {"args", args}, {"kwargs", kwargs}}, error);
  }

  // The messaging router restarts on the same ports; the broker stays.
  void restart() {
    std::string error;
    request({{"op", "restart"}}, &error);
    if (!error.empty()) ADD_FAILURE() << "router restart failed: " << error;
  }

  // Polls a router-side condition (the router works on its own).
  bool waitFor(const std::function<bool()> &pred, int timeoutMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      usleep(20000);
    }
    return pred();
  }

 private:
  nlohmann::json request(const nlohmann::json &req, std::string *error) {
    std::lock_guard<std::mutex> lock(mu_);
    error->clear();
    std::string line;
    if (in_ < 0 || !writeLine(req.dump())) {
      *error = "the local router is not running";
      return nullptr;
    }
    // Control calls that wait give up within a minute on the router's side.
    if (!readLine(&line, 120000)) {
      *error = "no answer from the local router";
      return nullptr;
    }
    auto answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_discarded()) {
      *error = "not JSON: " + line;
      return nullptr;
    }
    if (!answer.value("ok", false)) {
      *error = answer.value("error", line);
      return nullptr;
    }
    return answer["result"];
  }

  bool writeLine(const std::string &text) {
    std::string line = text + "\n";
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = write(in_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += (size_t)n;
    }
    return true;
  }

  // The next line that is a JSON object, within timeoutMs.
  bool readLine(std::string *line, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line->empty() && (*line)[0] == '{') return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (out_ < 0 || left <= 0) return false;
      struct pollfd p = {out_, POLLIN, 0};
      int r = poll(&p, 1, (int)left);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, (size_t)n);
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::mutex mu_;
  nlohmann::json info_;
};

// A test suite against the local router: one router for the suite, reset
// to its defaults before each test (no scripts or refusals, no session
// left, the echo topic in place).
template <class Base = ::testing::Test, bool WithSite = true>
class RouterSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    router_ = new LocalRouter();
    startError_ = router_->start({WithSite});
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(startError_.empty()) << "local router did not start: " << startError_;
    router_->call("reset");
    Base::SetUp();
  }

  static inline LocalRouter *router_ = nullptr;
  static inline std::string startError_;
};

}  // namespace vntest
