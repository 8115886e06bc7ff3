// A scripted peer on loopback for the transport-layer tests: it accepts
// connections one after the other and runs the same script on each, step
// by step: read a number of bytes (or up to an empty line), send bytes, or
// a function of what was read (an upgrade answer names the key it read),
// relay to a port of the local router for the rest of the connection,
// close, or hold the connection open until the peer is stopped. What it
// read is kept for the test to check.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "routerFixture.h"

namespace vntest {

struct PeerStep {
  enum Kind { Read, ReadHead, Send, SendFn, Relay, Close, Hold } kind;
  size_t n = 0;  // Read: bytes
  std::string bytes;  // Send
  std::function<std::string(const std::string &readSoFar)> fn;  // SendFn
  int port = 0;  // Relay

  static PeerStep read(size_t n) { return {Read, n, {}, {}, 0}; }
  static PeerStep readHead() { return {ReadHead, 0, {}, {}, 0}; }
  static PeerStep send(std::string b) { return {Send, 0, std::move(b), {}, 0}; }
  static PeerStep sendFn(std::function<std::string(const std::string &)> f) { return {SendFn, 0, {}, std::move(f), 0}; }
  static PeerStep relay(int port) { return {Relay, 0, {}, {}, port}; }
  static PeerStep close() { return {Close, 0, {}, {}, 0}; }
  static PeerStep hold() { return {Hold, 0, {}, {}, 0}; }
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<PeerStep> script) : script_(std::move(script)) {
    fd_ = listenOnLoopback(8, &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Everything read on the first connection.
  std::string received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  int connections() const { return connections_; }

 private:
  // Waits for fd to be readable; false when the peer stops first.
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 50);
      if (rc > 0) return true;
    }
    return false;
  }

  void run() {
    while (waitReadable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      bool first = connections_++ == 0;
      serve(c, first);
      ::close(c);
    }
  }

  void keep(const std::string &bytes, bool first) {
    if (!first) return;
    std::lock_guard<std::mutex> g(mu_);
    received_ += bytes;
  }

  void serve(int c, bool first) {
    std::string got;
    for (const PeerStep &s : script_) {
      switch (s.kind) {
        case PeerStep::Read:
        case PeerStep::ReadHead: {
          size_t start = got.size();
          for (;;) {
            bool done = s.kind == PeerStep::Read ? got.size() - start >= s.n
                                                 : got.find("\r\n\r\n", start) != std::string::npos;
            if (done) break;
            if (!waitReadable(c)) return;
            char buf[4096];
            size_t want = s.kind == PeerStep::Read ? std::min(sizeof buf, s.n - (got.size() - start)) : 1;
            ssize_t n = ::recv(c, buf, want, 0);
            if (n <= 0) return;
            got.append(buf, (size_t)n);
            keep(std::string(buf, (size_t)n), first);
          }
          break;
        }
        case PeerStep::Send:
          ::send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
          break;
        case PeerStep::SendFn: {
          std::string b = s.fn(got);
          ::send(c, b.data(), b.size(), MSG_NOSIGNAL);
          break;
        }
        case PeerStep::Relay:
          relay(c, s.port);
          return;
        case PeerStep::Close:
          return;
        case PeerStep::Hold:
          while (!stop_) usleep(20000);
          return;
      }
    }
  }

  void relay(int c, int port) {
    int r = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (::connect(r, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      ::close(r);
      return;
    }
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{c, POLLIN, 0}, {r, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool end = false;
      for (int i = 0; i < 2 && !end; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(p[1 - i].fd, buf, (size_t)n, MSG_NOSIGNAL) != n) end = true;
      }
      if (end) break;
    }
    ::close(r);
  }

  std::vector<PeerStep> script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string received_;
};

}  // namespace vntest
