// A throw-away Kerberos realm for the login tests: its database, stash and
// keytabs in a scratch folder, a KDC (krb5kdc) on a free loopback port over
// TCP, a krb5.conf pointing at it, and tickets fetched with kinit into a
// credential cache of the test's own. The KDC is a child process stopped by
// its pid; the folder goes with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "routerFixture.h"

namespace vntest {

class KerberosRealm {
 public:
  static constexpr const char *kRealm = "VELVONA.TEST";
  static constexpr const char *kClient = "alice";
  // Principals the KDC knows; only kRouterService has its key in the
  // router's keytab.
  static constexpr const char *kRouterService = "deduro/127.0.0.1";
  static constexpr const char *kOtherService = "other/127.0.0.1";

  KerberosRealm() : dir_("vn-krb-") {}
  ~KerberosRealm() { stopKdc(); }

  // Empty when the realm is up, else why not. Sets KRB5_CONFIG,
  // KRB5_KDC_PROFILE and KRB5RCACHEDIR for this process and its children
  // (the router among them).
  std::string create() {
    port_ = freePort();
    writeConfig();
    std::string err = makeDatabase();
    if (!err.empty()) return err;
    if (!startKdc()) return "krb5kdc did not come up; its log: " + dir_.file("kdc.log");
    return {};
  }

  // Starts the KDC, on its port when it can, else on a new one. It counts
  // as up only once it has given our client a ticket: tests run side by
  // side, each with its own realm, so another program may take the port
  // between the pick and the KDC's bind, and a connect that succeeds may
  // reach that program's listener while ours fails to bind.
  bool startKdc() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) {
        port_ = freePort();
        writeConfig();
      }
      if (spawnKdc()) return true;
      stopKdc();
    }
    return false;
  }

  bool running() const { return pid_ > 0; }

  void stopKdc() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // A ticket-granting ticket for the client in a new credential cache,
  // which becomes this process's KRB5CCNAME. lifetime as kinit takes it
  // ("" for the realm's default). Empty on success, else kinit's exit
  // and what it printed.
  std::string login(const std::string &lifetime = "") {
    std::string cache = "FILE:" + dir_.file("ccache-" + std::to_string(++caches_));
    int rc = kinit(cache, lifetime);
    if (rc != 0) return "kinit failed (" + std::to_string(rc) + "): " + readFile(dir_.file("kinit.log"));
    setenv("KRB5CCNAME", cache.c_str(), 1);
    return {};
  }

  std::string routerKeytab() const { return dir_.file("router.keytab"); }
  std::string clientPrincipal() const { return std::string(kClient) + "@" + kRealm; }

 private:
  static std::string tool(const std::string &name) {
    for (const char *d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
      std::string p = std::string(d) + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    return name;
  }

  int kinit(const std::string &cache, const std::string &lifetime) {
    std::string cmd = tool("kinit") + " -c '" + cache + "' -k -t '" + dir_.file("client.keytab") + "'";
    if (!lifetime.empty()) cmd += " -l " + lifetime;
    // Each run's output replaces the last, so a failure shows its own.
    cmd += std::string(" ") + kClient + " >'" + dir_.file("kinit.log") + "' 2>&1";
    return std::system(cmd.c_str());
  }

  static std::string readFile(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool spawnKdc() {
    // Everything the child needs is made before fork: after it, only exec.
    const std::string exe = tool("krb5kdc");
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      close_range(3, ~0U, 0);
      execl(exe.c_str(), exe.c_str(), "-n", static_cast<char *>(nullptr));
      _exit(127);
    }
    // Up once it issues a ticket from this realm's database (or gone
    // when it could not start, for one because the port was taken).
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (accepts() && kinit("FILE:" + dir_.file("ccache-probe"), "") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

  bool accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  void writeConfig() {
    std::string d = dir_.path().string();
    std::ofstream(dir_.file("krb5.conf"))
        << "[libdefaults]\n default_realm = " << kRealm
        << "\n dns_lookup_realm = false\n dns_lookup_kdc = false\n dns_canonicalize_hostname = false\n"
           " rdns = false\n udp_preference_limit = 1\n max_retries = 1\n"
        << "[realms]\n " << kRealm << " = {\n  kdc = 127.0.0.1:" << port_ << "\n }\n";
    std::ofstream(dir_.file("kdc.conf")) << "[kdcdefaults]\n kdc_ports = " << port_ << "\n kdc_tcp_ports = " << port_ << "\n"
                                         << "[realms]\n " << kRealm << " = {\n  database_name = " << d
                                         << "/principal\n  key_stash_file = " << d << "/stash\n  acl_file = " << d
                                         << "/kadm5.acl\n  max_life = 10h\n }\n"
                                         << "[logging]\n kdc = FILE:" << d << "/kdc.log\n";
    setenv("KRB5_CONFIG", dir_.file("krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", dir_.file("kdc.conf").c_str(), 1);
    setenv("KRB5RCACHEDIR", d.c_str(), 1);
    unsetenv("KRB5_CLIENT_KTNAME");
    unsetenv("KRB5_KTNAME");
  }

  std::string makeDatabase() {
    std::string log = " >>'" + dir_.file("setup.log") + "' 2>&1";
    std::string adm = tool("kadmin.local") + " -r " + kRealm + " -q ";
    std::vector<std::string> steps = {
        tool("kdb5_util") + " create -s -r " + kRealm + " -P vn-test-master",
        adm + "'addprinc -randkey " + kClient + "'",
        adm + "'addprinc -randkey " + kRouterService + "'",
        adm + "'addprinc -randkey " + kOtherService + "'",
        adm + "'ktadd -k " + dir_.file("client.keytab") + " " + kClient + "'",
        adm + "'ktadd -k " + dir_.file("router.keytab") + " " + kRouterService + "'",
    };
    for (auto &s : steps)
      if (std::system((s + log).c_str()) != 0) return "realm set-up failed at: " + s + " (see " + dir_.file("setup.log") + ")";
    return {};
  }

  ScratchDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int caches_ = 0;
};

}  // namespace vntest
