// vn_bench_peer: the router's side of a messaging session, native and on
// loopback, for the benchmarks. A benchmark tool, not a test peer: it checks
// nothing it need not, and it is fast enough that a client measured against
// it is measured, not the peer.
//
// It answers a login (plain listener, and a compressed one: raw deflate both
// ways, flushed per write), confirms subscriptions, answers keep-alives, and
// then, by mode:
//   echo    every data message with a reply-to is answered on it as a reply
//           with the request's correlation id, user property ct=msgpack and
//           the chosen payload (a broker reply envelope of a usage record by
//           default; --reply gives a request topic a payload of its own, so a
//           library client can log in through the peer); replies to the
//           requests of one read go out in one write;
//   stream  once a subscription is confirmed, pre-encoded data messages on a
//           topic go out as fast as the socket takes them, in batches, or
//           with --rate at N messages a second: every 100 us the messages
//           then due go out as one batch (a stream that fell behind catches
//           up in batches of at most --batch-bytes); each message can carry
//           a send stamp (CLOCK_MONOTONIC nanoseconds, big endian, 8 bytes
//           at a chosen offset of its payload, written just before its
//           batch is handed to the socket), so a receiver in another
//           process on the same machine can take its latency. Requests on
//           the topics of --reply are answered as in echo mode (so a library
//           client can log in through the peer and then take its stream
//           on the same session); others get nothing.
//
// The codec is the messaging client's own DMF codec: its parser reads what
// the client sends, its login-answer, response and header builders write
// what goes back.
//
//   vn_bench_peer [--port N] [--compressed-port N] [--mode echo|stream]
//                 [--payload HEX | --payload-file PATH] [--reply TOPIC=HEX]...
//                 [--topic T]
//                 [--count N] [--rate N] [--stamp-offset K] [--batch-bytes N]
//                 [--sndbuf BYTES] [--queue-log PATH] [--for-seconds S]
// --sndbuf fixes each connection's socket send buffer (the kernel grows it
// to megabytes otherwise): what waits in it ahead of an answer on a
// saturated connection is then bounded, as in a router's per-client queue.
// --queue-log appends, for each subscription confirmation sent while a
// stream flows, the bytes waiting in the connection's send queue as it goes
// (SIOCOUTQ: written and not yet taken by the client's side), one number a
// line: what the confirmation waits behind in the peer.
// Ports 0 (the default) take free ones. Once listening it prints one JSON
// line on stdout: {"plain_port": P, "compressed_port": C, "pid": ID}. On a
// client's disconnect it prints a line to stderr with what that session did.
// It runs until SIGTERM/SIGINT or --for-seconds.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "impl/mqClientDmf.h"
#include "impl/mqClientInt.h"
#include "impl/mqClientMsg.h"
#include "mqClient.h"
#include "mqClientMsg.h"
#include "peer/encodeDirect.h"

namespace {

// {"status": {"status_code": 200, "detail": nil}, "response": {"connections":
// 1, "bytes": 0, "limit_bytes": 524288000, "remaining_bytes": 524288000}}
const char kUsageReplyHex[] =
    "82a673746174757382ab7374617475735f636f6465ccc8a664657461696cc0a8726573706f6e736584ab636f"
    "6e6e656374696f6e7301a5627974657300ab6c696d69745f6279746573ce1f400000af72656d61696e696e67"
    "5f6279746573ce1f400000";

enum class Mode { Echo, Stream };

struct Options {
  int port = 0;
  int compressedPort = 0;
  Mode mode = Mode::Echo;
  std::string payload;
  std::vector<std::pair<std::string, std::string>> replies;  // request topic, payload
  std::string topic;          // stream: the topic sent on ("" = the one subscribed)
  std::uint64_t count = 0;    // stream: messages per session, 0 = until it leaves
  double rate = 0;            // stream: messages per second, 0 = as fast as it goes
  long stampOffset = -1;      // stream: where the send stamp goes, -1 = none
  std::size_t batchBytes = 64 * 1024;
  int sndbuf = 0;
  std::string queueLog;
  double forSeconds = 0;
};

Options g_opt;
std::atomic<bool> g_stop{false};

bool fromHex(const std::string &hex, std::string &out) {
  if (hex.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    char byte[3] = {hex[i], hex[i + 1], 0};
    char *end = nullptr;
    long v = strtol(byte, &end, 16);
    if (*end) return false;
    out.push_back((char)v);
  }
  return true;
}

std::uint64_t monotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (std::uint64_t)t.tv_sec * 1000000000u + (std::uint64_t)t.tv_nsec;
}

// A stream's schedule at a fixed rate: message i is due at start + i/rate.
// Counting from the start, not from the last batch, keeps the mean rate
// exact whatever the sleeps overshoot by.
class Pacer {
 public:
  explicit Pacer(double perSecond) : rate_(perSecond), start_(monotonicNs()), wake_(start_) {}
  bool on() const { return rate_ > 0; }

  // How many messages are due beyond `sent`, after sleeping first when
  // none is: to the next message's time, and at least a step past the
  // last wake, so that a fast rate goes out a step's worth at a time.
  std::uint64_t waitForDue(std::uint64_t sent) {
    std::uint64_t now = monotonicNs();
    if (dueAt(now) <= sent) {
      std::uint64_t next = start_ + (std::uint64_t)((double)sent * 1e9 / rate_);
      wake_ = wake_ + kStepNs > now ? wake_ + kStepNs : now;  // no burst of steps after a late one
      if (next > wake_) wake_ = next;
      timespec t{(time_t)(wake_ / 1000000000u), (long)(wake_ % 1000000000u)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
      }
      now = monotonicNs();
    }
    std::uint64_t due = dueAt(now);
    return due > sent ? due - sent : 0;
  }

 private:
  static constexpr std::uint64_t kStepNs = 100 * 1000;
  // Messages due by `now`: the first one at the start.
  std::uint64_t dueAt(std::uint64_t now) const {
    return (std::uint64_t)((double)(now - start_) * rate_ / 1e9) + 1;
  }
  double rate_;
  std::uint64_t start_, wake_;
};

// One encoded data message: the header the codec writes for it and its
// payload, contiguous.
bool encodeMessage(_mqClient_dmfSession_t &s, mqClient_opaqueMsg h, std::string &out) {
  vn_bench::EncodedMessage e;
  if (!vn_bench::encodeDirect(s, h, e)) return false;
  out.clear();
  for (uint32_t i = 0; i < e.count; i++) out.append((const char *)e.vec[i].base_p, e.vec[i].len);
  return out.size() == e.total;
}

// One accepted connection: read, parse, answer; in stream mode a second
// thread sends. Writes go through send(), under one lock (the compressor
// is part of the stream).
class Connection {
 public:
  Connection(int fd, bool compressed) : fd_(fd), compressed_(compressed) {}
  ~Connection() {
    if (streamer_.joinable()) streamer_.join();
    if (parserUp_) _mqClient_cleanUpParse(&parser_);
    if (reply_) mqClient_msg_free(&reply_);
    if (compressed_) {
      inflateEnd(&in_);
      deflateEnd(&out_);
    }
    ::close(fd_);
  }

  void run() {
    if (!start()) return;
    std::vector<char> wire(64 * 1024), plain(256 * 1024);
    while (!g_stop.load(std::memory_order_relaxed) && !closing_.load()) {
      ssize_t n = ::recv(fd_, wire.data(), wire.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!compressed_) {
        if (!feed(wire.data(), (uint32_t)n)) break;
        continue;
      }
      in_.next_in = (Bytef *)wire.data();
      in_.avail_in = (uInt)n;
      bool ok = true;
      while (ok && in_.avail_in) {
        in_.next_out = (Bytef *)plain.data();
        in_.avail_out = (uInt)plain.size();
        int rc = inflate(&in_, Z_SYNC_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          fprintf(stderr, "vn_bench_peer: inflate: %d\n", rc);
          ok = false;
          break;
        }
        uint32_t got = (uint32_t)(plain.size() - in_.avail_out);
        if (got) ok = feed(plain.data(), got);
        if (rc == Z_BUF_ERROR && !got) break;
      }
      if (!ok) break;
    }
    closing_.store(true);
    if (streamer_.joinable()) streamer_.join();
    writeQueueLog();
    fprintf(stderr,
            "vn_bench_peer: session %s left: %llu requests answered, %llu messages streamed\n",
            session_.peerClientName.c_str(), (unsigned long long)answered_,
            (unsigned long long)streamed_.load());
  }

 private:
  bool start() {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (g_opt.sndbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &g_opt.sndbuf, sizeof g_opt.sndbuf);
    _mqClient_dmfSession_init(&session_);
    session_.name = "bench-peer";
    session_.description = "bench peer";
    session_.props.initialReceiveBufferSize = 64 * 1024;
    if (_mqClient_dmf_initParser(&parser_, &session_, &Connection::onMessage, 0, 3,
                                 "PeerParser") != 0)
      return false;
    parserUp_ = true;
    if (mqClient_msg_alloc(&reply_) != MQCLIENT_OK) return false;
    if (compressed_) {
      memset(&in_, 0, sizeof in_);
      memset(&out_, 0, sizeof out_);
      if (inflateInit2(&in_, -15) != Z_OK ||
          deflateInit2(&out_, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    }
    return true;
  }

  // Parses DMF bytes; the answers to them go out in one write.
  bool feed(const char *data, uint32_t n) {
    pendingIn_ = data;
    pendingLen_ = n;
    // The parser takes what fits its buffer at each read.
    while (pendingLen_) {
      if (_mqClient_dmf_readAndParseFrom(this, &parser_, &Connection::takeInput, this, "peer") !=
          0) {
        fprintf(stderr, "vn_bench_peer: parse: %s\n", mqClient_getLastErrorInfo()->errorStr);
        return false;
      }
    }
    if (!outbox_.empty()) {
      // Answers go before the stream's next batch: the streamer waits while
      // one is pending (a plain mutex would let it take the lock again
      // and again while the answer waits).
      answerPending_.fetch_add(1);
      if (confirms_ && streamer_.joinable()) logQueue();
      confirms_ = false;
      bool ok = send(outbox_.data(), outbox_.size());
      answerPending_.fetch_sub(1);
      outbox_.clear();
      if (!ok) return false;
    }
    if (!streamTopic_.empty()) startStream(streamTopic_);
    return true;
  }

  // The parser's read: hands it what feed() was given, as much as fits.
  static int takeInput(void *t, char *buf, uint32_t *len) {
    Connection *c = (Connection *)t;
    uint32_t n = c->pendingLen_ < *len ? c->pendingLen_ : *len;
    memcpy(buf, c->pendingIn_, n);
    c->pendingIn_ += n;
    c->pendingLen_ -= n;
    *len = n;
    return 0;
  }

  static int onMessage(void *channel, _mqClient_dmfParser_t *p) {
    Connection *c = (Connection *)channel;
    bool tagged = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
    bool response = (p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE) != 0;
    char buf[2048];
    uint32_t size = 0;
    switch (p->protocol) {
      case _MQCLIENT_DMF_PROTO_CLIENTCTRL:
        if (response) return 0;
        return c->onLogin(p, tagged);
      case _MQCLIENT_DMF_PROTO_KEEPALIVE: {
        const char *answer;
        _mqClient_dmf_getKeepAliveResponseMsg(&answer, &size);
        c->outbox_.append(answer, size);
        return 0;
      }
      case _MQCLIENT_DMF_PROTO_SMP: {
        if (response || p->payloadLen < 7 || p->payloadLen > 1024) return 0;
        const char *pl = p->msgStart_p + p->headerLen;
        // Type byte, two zero bytes, a 16-bit length, flags, the topic.
        bool add = (pl[0] & 0x7F) == 0;
        std::string topic(pl + 6, strnlen(pl + 6, p->payloadLen - 6));
        // Untagged requests hear back only when they fail; these never do.
        if (tagged) {
          _mqClient_dmf_buildResponseMsg(buf, &size, _MQCLIENT_DMF_PROTO_SMP, true,
                                         p->correlationTag, 200, "OK", pl, p->payloadLen);
          c->outbox_.append(buf, size);
          c->confirms_ = true;
        }
        // The stream starts once the confirmation is out (see feed).
        if (add && g_opt.mode == Mode::Stream && c->streamTopic_.empty()) c->streamTopic_ = topic;
        return 0;
      }
      case _MQCLIENT_DMF_PROTO_DATA:
      case _MQCLIENT_DMF_PROTO_DATA_ALT:
        if (response) return 0;
        return c->onData(p);
      default:
        return 0;
    }
  }

  int onLogin(_mqClient_dmfParser_t *p, bool tagged) {
    char buf[4096];
    uint32_t size = 0;
    const unsigned char *pl =
        (const unsigned char *)p->rxMsg_p->parts[_MQCLIENT_PART_ATTACHMENT].buf_p;
    uint32_t n = p->rxMsg_p->parts[_MQCLIENT_PART_ATTACHMENT].size;
    if (n >= 2 && pl[1] == 1) {  // an update of a logged-in session
      _mqClient_dmf_buildClientCtlOk(buf, &size, &session_, tagged, p->correlationTag);
      outbox_.append(buf, size);
      return 0;
    }
    if (_mqClient_dmf_parseClientCtlResponse(&session_, p, true) != 0) {
      _mqClient_dmf_buildResponseMsg(buf, &size, _MQCLIENT_DMF_PROTO_CLIENTCTRL, tagged,
                                     p->correlationTag, 400, "Parse Error", nullptr, 0);
      outbox_.append(buf, size);
      return 0;
    }
    std::string name = session_.peerClientName.empty() ? "bench" : session_.peerClientName;
    p2pTopic_ = "#P2P/v:benchpeer/" + name;
    _mqClient_dmf_buildLoginResponse(buf, &size, &session_, tagged, p->correlationTag,
                                     p2pTopic_.c_str());
    outbox_.append(buf, size);
    return 0;
  }

  int onData(_mqClient_dmfParser_t *p) {
    if (g_opt.mode != Mode::Echo && g_opt.replies.empty()) return 0;
    mqClient_opaqueMsg h = p->rxMsgHandle;
    mqClient_destination_t replyTo{};
    const char *ci = nullptr;
    if (mqClient_msg_getReplyTo(h, &replyTo, sizeof replyTo) != MQCLIENT_OK ||
        mqClient_msg_getCorrelationId(h, &ci) != MQCLIENT_OK || !ci)
      return 0;
    // The answer goes back on this connection whatever its topic; an empty
    // reply-to is taken as the session's inbox.
    const char *to = replyTo.dest && *replyTo.dest ? replyTo.dest : p2pTopic_.c_str();
    // In stream mode the payload is the stream's: only --reply topics get
    // an answer.
    const std::string *payload = g_opt.mode == Mode::Echo ? &g_opt.payload : nullptr;
    if (!g_opt.replies.empty()) {
      mqClient_destination_t topic{};
      if (mqClient_msg_getDestination(h, &topic, sizeof topic) == MQCLIENT_OK && topic.dest)
        for (auto &[t, bytes] : g_opt.replies)
          if (t == topic.dest) payload = &bytes;
    }
    if (!payload) return 0;
    if (!replyBuilt_) {
      mqClient_opaqueContainer props = nullptr;
      if (mqClient_msg_setAsReplyMsg(reply_, 1) != MQCLIENT_OK ||
          mqClient_msg_createUserPropertyMap(reply_, &props, 64) != MQCLIENT_OK ||
          mqClient_container_addString(props, "msgpack", "ct") != MQCLIENT_OK)
        return -1;
      replyBuilt_ = true;
    }
    if (payload != replyPayload_) {
      if (mqClient_msg_setBinaryAttachment(reply_, payload->data(), (uint32_t)payload->size()) !=
          MQCLIENT_OK)
        return -1;
      replyPayload_ = payload;
    }
    mqClient_destination_t dest = {MQCLIENT_TOPIC_DESTINATION, to};
    if (mqClient_msg_setDestination(reply_, &dest, sizeof dest) != MQCLIENT_OK ||
        mqClient_msg_setCorrelationId(reply_, ci) != MQCLIENT_OK ||
        !encodeMessage(session_, reply_, encoded_))
      return -1;
    outbox_ += encoded_;
    answered_++;
    return 0;
  }

  void startStream(const std::string &subscribed) {
    if (streamer_.joinable()) return;  // one stream per session
    std::string topic = g_opt.topic.empty() ? subscribed : g_opt.topic;
    mqClient_opaqueMsg m = nullptr;
    std::string one;
    mqClient_destination_t dest = {MQCLIENT_TOPIC_DESTINATION, topic.c_str()};
    mqClient_opaqueContainer props = nullptr;
    // ct=msgpack, as the broker's stream messages carry it: the library
    // routes a stream topic's message by it (without it, a legacy quote).
    bool ok = mqClient_msg_alloc(&m) == MQCLIENT_OK &&
              mqClient_msg_setDestination(m, &dest, sizeof dest) == MQCLIENT_OK &&
              mqClient_msg_setBinaryAttachment(m, g_opt.payload.data(),
                                               (uint32_t)g_opt.payload.size()) == MQCLIENT_OK &&
              mqClient_msg_createUserPropertyMap(m, &props, 64) == MQCLIENT_OK &&
              mqClient_container_addString(props, "msgpack", "ct") == MQCLIENT_OK &&
              encodeMessage(session_, m, one);
    if (m) mqClient_msg_free(&m);
    if (!ok) {
      fprintf(stderr, "vn_bench_peer: the stream message did not encode\n");
      return;
    }
    streamer_ = std::thread([this, one = std::move(one)] { stream(one); });
  }

  // Sends copies of one encoded message in batches of about batchBytes,
  // stamping each batch just before it goes to the socket. Paced, a batch
  // is what the rate has made due since the stream began.
  void stream(const std::string &one) {
    std::size_t perBatch = g_opt.batchBytes / one.size();
    if (perBatch == 0) perBatch = 1;
    std::string batch;
    for (std::size_t i = 0; i < perBatch; i++) batch += one;
    std::size_t stampAt = std::string::npos;
    // The payload is not the last part of the message (the user properties
    // may follow it): the stamp goes where the payload's bytes are.
    const std::size_t payloadAt = one.find(g_opt.payload);
    if (g_opt.stampOffset >= 0 && (std::size_t)g_opt.stampOffset + 8 <= g_opt.payload.size() &&
        payloadAt != std::string::npos)
      stampAt = payloadAt + (std::size_t)g_opt.stampOffset;
    Pacer pacer(g_opt.rate);
    while (!closing_.load(std::memory_order_relaxed) && !g_stop.load(std::memory_order_relaxed)) {
      std::uint64_t sent = streamed_.load(std::memory_order_relaxed);
      if (g_opt.count && sent >= g_opt.count) break;
      std::size_t k = perBatch;
      if (g_opt.count && g_opt.count - sent < k) k = (std::size_t)(g_opt.count - sent);
      if (pacer.on()) {
        std::uint64_t due = pacer.waitForDue(sent);
        if (due < k) k = (std::size_t)due;
        if (k == 0) continue;
      }
      while (answerPending_.load(std::memory_order_relaxed) && !closing_.load())
        std::this_thread::yield();
      if (stampAt != std::string::npos) {
        std::uint64_t ns = monotonicNs();
        char be[8];
        for (int b = 0; b < 8; b++) be[b] = (char)(ns >> (56 - 8 * b));
        for (std::size_t i = 0; i < k; i++) memcpy(&batch[i * one.size() + stampAt], be, 8);
      }
      if (!send(batch.data(), k * one.size())) break;
      streamed_.fetch_add(k, std::memory_order_relaxed);
    }
  }

  bool send(const char *p, std::size_t n) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!compressed_) return writeAll(p, n);
    out_.next_in = (Bytef *)p;
    out_.avail_in = (uInt)n;
    do {
      out_.next_out = (Bytef *)deflated_;
      out_.avail_out = sizeof deflated_;
      if (deflate(&out_, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return false;
      if (!writeAll(deflated_, sizeof deflated_ - out_.avail_out)) return false;
    } while (out_.avail_out == 0);
    return true;
  }

  // What the send queue holds ahead of the answers about to go; written
  // out when the session leaves.
  void logQueue() {
    if (g_opt.queueLog.empty()) return;
    int queued = 0;
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (ioctl(fd_, SIOCOUTQ, &queued) == 0) queued_.push_back(queued);
  }

  void writeQueueLog() {
    if (g_opt.queueLog.empty() || queued_.empty()) return;
    if (FILE *f = fopen(g_opt.queueLog.c_str(), "a")) {
      for (int q : queued_) fprintf(f, "%d\n", q);
      fclose(f);
    }
  }

  bool writeAll(const char *p, std::size_t n) {
    while (n) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        closing_.store(true);
        return false;
      }
      p += w;
      n -= (std::size_t)w;
    }
    return true;
  }

  int fd_;
  bool compressed_;
  _mqClient_dmfSession_t session_;
  _mqClient_dmfParser_t parser_{};
  bool parserUp_ = false;
  z_stream in_{}, out_{};
  char deflated_[64 * 1024];
  const char *pendingIn_ = nullptr;
  uint32_t pendingLen_ = 0;
  std::string outbox_;
  bool confirms_ = false;  // outbox_ holds a subscription's confirmation
  std::vector<int> queued_;  // --queue-log: the send queue at each confirmation
  std::string encoded_;
  std::string p2pTopic_;
  std::string streamTopic_;  // the first topic subscribed, in stream mode
  mqClient_opaqueMsg reply_ = nullptr;
  bool replyBuilt_ = false;
  const std::string *replyPayload_ = nullptr;  // the one in reply_
  std::uint64_t answered_ = 0;
  std::atomic<std::uint64_t> streamed_{0};
  std::atomic<bool> closing_{false};
  std::atomic<int> answerPending_{0};
  std::mutex sendMutex_;
  std::thread streamer_;
};

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, (sockaddr *)&addr, sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, (sockaddr *)&addr, &len);
  return ntohs(addr.sin_port);
}

int usage(const char *why) {
  fprintf(stderr,
          "vn_bench_peer: %s\nusage: vn_bench_peer [--port N] [--compressed-port N] "
          "[--mode echo|stream] [--payload HEX | --payload-file PATH] [--reply TOPIC=HEX] [--topic T] "
          "[--count N] [--rate N] [--stamp-offset K] [--batch-bytes N] [--sndbuf BYTES] "
          "[--queue-log PATH] [--for-seconds S]\n",
          why);
  return 2;
}

void onSignal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char **argv) {
  std::string payloadHex = kUsageReplyHex, payloadFile;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage(("no value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--port") g_opt.port = atoi(v.c_str());
    else if (a == "--compressed-port") g_opt.compressedPort = atoi(v.c_str());
    else if (a == "--mode" && (v == "echo" || v == "stream"))
      g_opt.mode = v == "echo" ? Mode::Echo : Mode::Stream;
    else if (a == "--payload") payloadHex = v;
    else if (a == "--payload-file") payloadFile = v;
    else if (a == "--reply") {
      std::size_t eq = v.find('=');
      std::string bytes;
      if (eq == std::string::npos || !fromHex(v.substr(eq + 1), bytes) || bytes.empty())
        return usage("--reply wants TOPIC=HEX");
      g_opt.replies.emplace_back(v.substr(0, eq), std::move(bytes));
    }
    else if (a == "--topic") g_opt.topic = v;
    else if (a == "--count") g_opt.count = strtoull(v.c_str(), nullptr, 10);
    else if (a == "--rate") {
      char *end = nullptr;
      g_opt.rate = strtod(v.c_str(), &end);
      if (*end || !(g_opt.rate > 0)) return usage("--rate wants messages per second above 0");
    }
    else if (a == "--stamp-offset") g_opt.stampOffset = atol(v.c_str());
    else if (a == "--batch-bytes") g_opt.batchBytes = strtoull(v.c_str(), nullptr, 10);
    else if (a == "--sndbuf") g_opt.sndbuf = atoi(v.c_str());
    else if (a == "--queue-log") g_opt.queueLog = v;
    else if (a == "--for-seconds") g_opt.forSeconds = atof(v.c_str());
    else return usage(("unknown option " + a + " " + v).c_str());
  }
  if (!payloadFile.empty()) {
    std::ifstream f(payloadFile, std::ios::binary);
    if (!f) return usage(("cannot read " + payloadFile).c_str());
    g_opt.payload.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } else if (!fromHex(payloadHex, g_opt.payload)) {
    return usage("--payload is not hex");
  }
  if (g_opt.payload.empty()) return usage("an empty payload");
  if (g_opt.stampOffset >= 0 && (std::size_t)g_opt.stampOffset + 8 > g_opt.payload.size())
    return usage("--stamp-offset leaves no 8 bytes in the payload");

  if (mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr) != MQCLIENT_OK) {
    fprintf(stderr, "vn_bench_peer: the messaging library did not initialise\n");
    return 1;
  }
  int plain = listenOn(g_opt.port), compressed = listenOn(g_opt.compressedPort);
  if (plain < 0 || compressed < 0) {
    fprintf(stderr, "vn_bench_peer: listen: %s\n", strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  printf("{\"plain_port\": %d, \"compressed_port\": %d, \"pid\": %d}\n", boundPort(plain),
         boundPort(compressed), (int)getpid());
  fflush(stdout);

  std::uint64_t deadline = g_opt.forSeconds > 0
                               ? monotonicNs() + (std::uint64_t)(g_opt.forSeconds * 1e9)
                               : 0;
  std::vector<std::thread> sessions;
  pollfd fds[2] = {{plain, POLLIN, 0}, {compressed, POLLIN, 0}};
  while (!g_stop.load()) {
    if (deadline && monotonicNs() >= deadline) break;
    int r = ::poll(fds, 2, 200);
    if (r <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      int c = ::accept(fds[i].fd, nullptr, nullptr);
      if (c < 0) continue;
      bool z = i == 1;
      sessions.emplace_back([c, z] { Connection(c, z).run(); });
    }
  }
  g_stop.store(true);
  // Sessions still open end at their next read; a blocked one ends with
  // the process.
  for (auto &t : sessions) t.detach();
  ::close(plain);
  ::close(compressed);
  return 0;
}
