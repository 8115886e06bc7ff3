// A UDP name server of the test's own on 127.0.0.1, for the resolvers that
// can be pointed at one (c-ares). Silent, or answering each query by its
// name: a known name is 127.0.0.1 or the addresses given for it (and has
// no IPv6 address), a held name
// is answered only once the test releases it, and any other gets the
// answer code given for it, else "no such name".
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vntest {

class NameServer {
 public:
  explicit NameServer(bool answers = true) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (answers) thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  NameServer(const NameServer &) = delete;
  NameServer &operator=(const NameServer &) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void know(const std::string &name) { with([&] { known_.insert(name); }); }
  // A name with these IPv4 addresses, in this order, instead of 127.0.0.1.
  void know(const std::string &name, const std::vector<std::string> &ipv4) {
    with([&] {
      known_.insert(name);
      for (const std::string &a : ipv4) {
        in_addr b{};
        EXPECT_EQ(::inet_pton(AF_INET, a.c_str(), &b), 1) << a;
        addresses_[name].push_back(b);
      }
    });
  }
  void hold(const std::string &name) { with([&] { held_.insert(name); }); }
  void answerWith(const std::string &name, int rcode) { with([&] { codes_[name] = rcode; }); }
  // Answers what waits for name, and from now on every query for it, with
  // its address.
  void release(const std::string &name) {
    std::vector<Query> go;
    with([&] {
      held_.erase(name);
      known_.insert(name);
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->name != name) {
          ++it;
          continue;
        }
        go.push_back(*it);
        it = waiting_.erase(it);
      }
    });
    for (const Query &q : go) answer(q);
  }
  // Queries received: for one name, or for all.
  int queries(const std::string &name) {
    int n = 0;
    with([&] { n = asked_[name]; });
    return n;
  }
  int queries() const { return total_; }

 private:
  struct Query {
    std::string name;
    std::string bytes;  // header and question
    uint16_t type = 0;
    sockaddr_in from{};
  };

  template <class F>
  void with(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f();
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char q[512];
      Query query;
      socklen_t len = sizeof query.from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&query.from), &len);
      if (n < 17) continue;
      size_t at = 12;
      while (at < static_cast<size_t>(n) && q[at] != 0) {
        if (!query.name.empty()) query.name += '.';
        query.name.append(reinterpret_cast<char *>(q) + at + 1, q[at]);
        at += 1 + q[at];
      }
      if (at + 5 > static_cast<size_t>(n)) continue;
      ++total_;
      query.type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
      query.bytes.assign(reinterpret_cast<char *>(q), at + 5);
      bool held = false;
      with([&] {
        ++asked_[query.name];
        held = held_.count(query.name) != 0;
        if (held) waiting_.push_back(query);
      });
      if (!held) answer(query);
    }
  }

  void answer(const Query &q) {
    std::string r = q.bytes;
    bool known = false;
    int rcode = 3;
    std::vector<in_addr> addresses(1);
    addresses[0].s_addr = htonl(INADDR_LOOPBACK);
    with([&] {
      known = known_.count(q.name) != 0;
      if (codes_.count(q.name)) rcode = codes_[q.name];
      if (addresses_.count(q.name)) addresses = addresses_[q.name];
    });
    const size_t answers = known && q.type == 1 ? addresses.size() : 0;
    r[2] = static_cast<char>(0x80 | (r[2] & 0x01));       // an answer, recursion as asked
    r[3] = static_cast<char>(0x80 | (known ? 0 : rcode));  // recursion available
    r[4] = 0, r[5] = 1;                                    // the question
    r[6] = 0, r[7] = static_cast<char>(answers);
    r[8] = r[9] = r[10] = r[11] = 0;
    for (size_t i = 0; i < answers; ++i) {
      const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      r.append(reinterpret_cast<const char *>(rr), sizeof rr);
      r.append(reinterpret_cast<const char *>(&addresses[i]), 4);
    }
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr *>(&q.from), sizeof q.from);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> total_{0};
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> known_, held_;
  std::map<std::string, int> codes_;
  std::map<std::string, int> asked_;
  std::map<std::string, std::vector<in_addr>> addresses_;
  std::vector<Query> waiting_;
};

}  // namespace vntest
