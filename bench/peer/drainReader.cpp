// vn_bench_drain: the plain reader a stream benchmark measures against. It
// logs in at the native peer (vn_bench_peer --mode stream) as the library's
// session would, subscribes, and then only drains: one blocking recv of up
// to 64 KiB at a time on the calling thread, walking the DMF frames of what
// arrived and counting the data messages, nothing else (no parse of their
// headers, no copy, no hand-off). What it reads per second is what the peer
// and the loopback socket can deliver to a reader that does no work.
//
//   vn_bench_drain --port N --topic T [--seconds S] [--warm W]
//
// Prints one JSON line: {"rate": messages per second over the measured
// window, "cpu_ns_per_msg": the process's CPU time per message in it,
// "messages": the count}.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "impl/mqClientDmf.h"
#include "impl/mqClientInt.h"
#include "impl/mqClientMsg.h"
#include "mqClient.h"
#include "support/streamArgs.h"

namespace {

constexpr std::size_t kRead = 64 * 1024;

struct Login {
  bool done = false;
  uint32_t code = 0;
};

int g_fd = -1;

int readSocket(void *, char *buf, uint32_t *len) {
  for (;;) {
    ssize_t n = ::recv(g_fd, buf, *len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    *len = (uint32_t)n;
    return 0;
  }
}

int onLoginMessage(void *channel, _mqClient_dmfParser_t *p) {
  auto *login = (Login *)channel;
  if (p->protocol != _MQCLIENT_DMF_PROTO_CLIENTCTRL) return 0;
  login->done = true;
  login->code = (p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE) ? p->responseCode : 0;
  return 0;
}

bool writeAll(const char *p, std::size_t n) {
  while (n) {
    ssize_t w = ::send(g_fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (std::size_t)w;
  }
  return true;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The length of the frame at p when its header is there, 0 when it is not.
uint32_t frameLength(const unsigned char *p, std::size_t avail) {
  uint32_t version = p[0] & 7;
  if (version == 3) return avail >= 12 ? _mqClient_get32(p + 8) : 0;
  if (version == 2) return avail >= 8 ? _mqClient_get24(p + 5) : 0;
  return UINT32_MAX;
}

}  // namespace

int main(int argc, char **argv) {
  vn_bench::StreamArgs args;
  if (!vn_bench::parseStreamArgs(argc, argv, "vn_bench_drain", {}, args)) return 2;
  if (mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr) != MQCLIENT_OK) return 1;

  g_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(g_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)args.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(g_fd, (sockaddr *)&addr, sizeof addr) != 0) {
    fprintf(stderr, "vn_bench_drain: connect: %s\n", strerror(errno));
    return 1;
  }

  // The login goes through the messaging client's own codec.
  _mqClient_dmfSession_t session;
  _mqClient_dmfSession_init(&session);
  session.name = session.description = "drain";
  session.props.username = "velvona";
  session.props.password = "localrouter-password";
  session.props.vpnName = "velvona";
  session.props.clientName = "drain";
  session.props.initialReceiveBufferSize = kRead;
  _mqClient_dmfParser_t parser{};
  Login login;
  if (_mqClient_dmf_initParser(&parser, &session, onLoginMessage, 0, 3, "DrainParser") != 0)
    return 1;
  _mqClient_dmfHost_t host;
  uint32_t size = 0;
  char *msg = _mqClient_dmf_buildLogin(&session, &host, &size);
  if (!msg || !writeAll(msg, size)) return 1;
  free(msg);
  while (!login.done)
    if (_mqClient_dmf_readAndParseFrom(&login, &parser, readSocket, nullptr, "tcp") != 0) return 1;
  if (login.code != 200) {
    fprintf(stderr, "vn_bench_drain: login refused (%u)\n", login.code);
    return 1;
  }
  // Nothing else comes before the subscription: the peer streams only once
  // it has one.
  std::vector<char> buf(2 * kRead);
  std::size_t have = parser.bytesInBuf;
  memcpy(buf.data(), parser.buf_p, have);
  _mqClient_cleanUpParse(&parser);
  char smp[1024];
  if (_mqClient_dmf_buildSubscriptionMsg(smp, &size, &session, args.topic.c_str(),
                                         (uint32_t)args.topic.size(), 0, true, 0) != 0 ||
      !writeAll(smp, size))
    return 1;

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto from = start + std::chrono::duration<double>(args.warm);
  const auto until = from + std::chrono::duration<double>(args.seconds);
  std::uint64_t messages = 0, counted = 0;
  bool measuring = false;
  double cpu0 = 0;
  clock::time_point t0;
  for (;;) {
    ssize_t n = ::recv(g_fd, buf.data() + have, kRead, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "vn_bench_drain: the peer closed the connection\n");
      return 1;
    }
    have += (std::size_t)n;
    const auto *p = (const unsigned char *)buf.data();
    std::size_t at = 0;
    while (at < have) {
      uint32_t len = frameLength(p + at, have - at);
      if (len == UINT32_MAX) {
        fprintf(stderr, "vn_bench_drain: not a DMF frame\n");
        return 1;
      }
      if (len == 0 || at + len > have) break;
      unsigned proto = p[at + 1] & 0x3F;
      if (proto == _MQCLIENT_DMF_PROTO_DATA || proto == _MQCLIENT_DMF_PROTO_DATA_ALT) ++messages;
      at += len;
    }
    memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
    const auto now = clock::now();
    if (!measuring && now >= from) {
      measuring = true;
      counted = messages;
      cpu0 = cpuSeconds();
      t0 = now;
    } else if (measuring && now >= until) {
      double wall = std::chrono::duration<double>(now - t0).count();
      double n = (double)(messages - counted);
      printf("{\"rate\": %.1f, \"cpu_ns_per_msg\": %.2f, \"messages\": %llu}\n", n / wall,
             (cpuSeconds() - cpu0) * 1e9 / n, (unsigned long long)(messages - counted));
      break;
    }
  }
  ::close(g_fd);
  mqClient_cleanup();
  return 0;
}
