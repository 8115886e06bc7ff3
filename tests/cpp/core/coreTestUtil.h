#pragma once
// Small fixtures shared by the core library's tests: a scratch directory, a
// scoped environment variable and log lines without their time stamps.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velvona/log.h"

namespace velvona::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn-core-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

// The environment a client needs against a local router (its "hello"
// info): the site settings, the router's CA for the site fetch, and a
// token pool of its own in `home`. Each variable is restored when the
// returned list goes.
template <class Info>
std::vector<std::unique_ptr<ScopedEnv>> router_client_env(const Info &info,
                                                          const std::filesystem::path &home) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (auto &[k, v] : info["settings"].items()) {
    env.push_back(std::make_unique<ScopedEnv>(k.c_str(), v.template get<std::string>()));
  }
  std::string ca = info["ca_file"];
  env.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca));
  env.push_back(std::make_unique<ScopedEnv>("CURL_CA_BUNDLE", ca));
  env.push_back(std::make_unique<ScopedEnv>("VN_HOME_PATH", home.string()));
  return env;
}

// "LEVEL target: message" of each captured line.
inline std::vector<std::string> events(const log::Capture &cap) {
  std::vector<std::string> out;
  for (const std::string &line : cap.lines()) {
    auto sp = line.find(' ');
    std::string rest = sp == std::string::npos ? line : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    out.push_back(rest);
  }
  return out;
}

inline std::vector<std::string> events_at(const log::Capture &cap, std::string_view level) {
  std::vector<std::string> out;
  for (auto &e : events(cap)) {
    if (e.rfind(level, 0) == 0) out.push_back(e);
  }
  return out;
}

}  // namespace velvona::testing
