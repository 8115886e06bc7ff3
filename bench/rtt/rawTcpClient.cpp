// The raw-TCP baseline: one blocking socket with TCP_NODELAY, the login and
// each request written with the DMF encoder, every byte read through the DMF
// parser. Nothing else (no threads, queues, timers or keep-alives), so its
// round trip is the router's plus the codec's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "impl/mqClientDmf.h"
#include "impl/mqClientInt.h"
#include "impl/mqClientMsg.h"
#include "mqClient.h"
#include "mqClientMsg.h"
#include "peer/encodeDirect.h"
#include "rtt/requestClient.h"

namespace vn_bench {

namespace {

// {"token": "bench"}: the request record; the stand-in answers it without
// looking at it.
const char kRequestBody[] = "\x81\xa5token\xa5" "bench";
// Given to SO_RCVTIMEO, so it bounds each single recv rather than a whole run; the login response
// is held to it too.
constexpr int kReplyTimeoutSeconds = 10;

// One connection driven entirely from the calling thread: sending, receiving and the parser's
// callback all run inside connect(), pump() and drain(), so the state here needs no locking. The
// callback reports trouble through error_, which pump() and drain() check after reading.
class RawTcpClient final : public RequestClient {
 public:
  ~RawTcpClient() override { close(); }

  // The login response has to be parsed before the request is built, because the reply-to topic
  // comes from session_. A failed step returns at once and leaves what it acquired to close(),
  // which consults the flags and fd_ to know what to release.
  bool connect(const RouterEndpoint &router, const std::string &clientName,
               std::string &err) override {
    if (mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr) != MQCLIENT_OK) {
      err = "library did not initialise";
      return false;
    }
    libraryUp_ = true;
    _mqClient_dmfSession_init(&session_);
    session_.name = clientName;
    session_.description = "raw-tcp bench";
    session_.props.username = router.username;
    session_.props.password = router.password;
    session_.props.vpnName = router.vpn;
    session_.props.clientName = clientName;
    session_.props.initialReceiveBufferSize = 64 * 1024;
    if (!openSocket(router, err)) return false;
    if (_mqClient_dmf_initParser(&parser_, &session_, &RawTcpClient::onMessage, 1, 3,
                                 "ClientdataParser") != 0) {
      err = "parser did not start";
      return false;
    }
    parserUp_ = true;
    _mqClient_dmfHost_t host;
    uint32_t size = 0;
    char *login = _mqClient_dmf_buildLogin(&session_, &host, &size);
    if (!login) {
      err = mqClient_getLastErrorInfo()->errorStr;
      return false;
    }
    // The encoded login belongs to the caller, so it is freed before the result is checked and a
    // failed send does not leak it.
    bool sent = writeAll(login, size, err);
    free(login);
    if (!sent) return false;
    // loginDone_ is set by onMessage() from inside readOnce(); a read may bring only part of the
    // response, hence the loop.
    while (!loginDone_)
      if (!readOnce(err)) return false;
    if (loginCode_ != 200) {
      err = "login refused: " + std::to_string(loginCode_) + " " + loginText_;
      return false;
    }
    return buildRequest(err);
  }

  // Keeps up to `window` requests outstanding until `replies` more have been counted. With a
  // window of 4, a read that brings 3 replies leaves 1 in flight, and the next pass sends 3 before
  // reading again. Requests still in flight on return carry over to the next call. The window must
  // be at least 1, or nothing is sent and the read waits for an answer to nothing.
  bool pump(std::uint32_t window, std::uint64_t replies, std::string &err) override {
    std::uint64_t target = replied_ + replies;
    while (replied_ < target) {
      while (inFlight_.size() < window)
        if (!sendRequest(err)) return false;
      if (!readOnce(err)) return false;
      // onMessage() returns 0 even for a message it rejects, so a successful read still needs this
      // check.
      if (!error_.empty()) {
        err = error_;
        return false;
      }
    }
    return true;
  }

  // Collects the replies pump() left outstanding and sends nothing new. They raise replied_ as
  // well, which does not disturb a later pump() because its target starts from the current count.
  bool drain(std::string &err) override {
    while (!inFlight_.empty() && error_.empty())
      if (!readOnce(err)) return false;
    if (error_.empty()) return true;
    err = error_;
    return false;
  }

  // Also run by the destructor, possibly after a connect() that stopped halfway. The message and
  // the parser are released while the library is still up; its cleanup comes last.
  void close() override {
    if (request_) mqClient_msg_free(&request_);
    if (parserUp_) _mqClient_cleanUpParse(&parser_);
    parserUp_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (libraryUp_) mqClient_cleanup();
    libraryUp_ = false;
  }

 private:
  bool openSocket(const RouterEndpoint &router, std::string &err) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) {
      err = std::string("socket: ") + strerror(errno);
      return false;
    }
    // Without this, Nagle's algorithm could hold back a small request until earlier data is
    // acknowledged, and that wait would show up in the round trip.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A lost reply must end the run with an error, not leave it waiting.
    timeval limit{kReplyTimeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(router.port);
    if (inet_pton(AF_INET, router.host.c_str(), &addr.sin_addr) != 1) {
      err = "not a numeric IPv4 address: " + router.host;
      return false;
    }
    if (::connect(fd_, (sockaddr *)&addr, sizeof addr) != 0) {
      err = "connect to " + router.host + ":" + std::to_string(router.port) + ": " +
            strerror(errno);
      return false;
    }
    return true;
  }

  // send may accept only part of the buffer, so this loops until all is written. MSG_NOSIGNAL
  // turns a write to a closed connection into an error return instead of SIGPIPE.
  bool writeAll(const char *p, size_t n, std::string &err) {
    while (n) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = std::string("send: ") + strerror(errno);
        return false;
      }
      p += w;
      n -= (size_t)w;
    }
    return true;
  }

  // The request message is built once; each send only changes its
  // correlation id, as a client reusing its request object would.
  bool buildRequest(std::string &err) {
    if (mqClient_msg_alloc(&request_) != MQCLIENT_OK) {
      err = "no message";
      return false;
    }
    mqClient_destination_t dest = {MQCLIENT_TOPIC_DESTINATION, kRequestTopic};
    mqClient_destination_t inbox = {MQCLIENT_TOPIC_DESTINATION, session_.p2pTopic.c_str()};
    mqClient_opaqueContainer props = nullptr;
    // The chain stops at the first failing call, so the last error describes that call. The
    // attachment length leaves out the literal's terminating NUL: 13 bytes of the 14 in the array.
    if (mqClient_msg_setDestination(request_, &dest, sizeof dest) != MQCLIENT_OK ||
        mqClient_msg_setReplyTo(request_, &inbox, sizeof inbox) != MQCLIENT_OK ||
        mqClient_msg_setDeliverToOne(request_, 1) != MQCLIENT_OK ||
        mqClient_msg_setBinaryAttachment(request_, kRequestBody, sizeof kRequestBody - 1) !=
            MQCLIENT_OK ||
        mqClient_msg_createUserPropertyMap(request_, &props, 64) != MQCLIENT_OK ||
        mqClient_container_addString(props, "msgpack", "ct") != MQCLIENT_OK) {
      err = mqClient_getLastErrorInfo()->errorStr;
      return false;
    }
    return true;
  }

  bool sendRequest(std::string &err) {
    std::uint64_t id = sent_++;
    char ci[24];
    // The longest id, 'b' and 20 digits with the terminator, takes 22 of the 24 bytes. onMessage()
    // turns the same text back into the number.
    snprintf(ci, sizeof ci, "b%llu", (unsigned long long)id);
    // Holds the header bytes that the vectors refer to, so it has to live until the write loop is
    // done.
    vn_bench::EncodedMessage e;
    if (mqClient_msg_setCorrelationId(request_, ci) != MQCLIENT_OK ||
        !encodeDirect(session_, request_, e)) {
      err = mqClient_getLastErrorInfo()->errorStr;
      return false;
    }
    uint32_t vi = e.count;
    iovec iov[8];
    // Copied into iovec form because the loop below moves base and length after a partial write;
    // the array has as many slots as EncodedMessage::vec.
    for (uint32_t i = 0; i < vi; i++) iov[i] = {(void *)e.vec[i].base_p, e.vec[i].len};
    uint64_t left = e.total;
    uint32_t first = 0;
    while (left) {
      ssize_t w = ::writev(fd_, iov + first, (int)(vi - first));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = std::string("writev: ") + strerror(errno);
        return false;
      }
      // For vectors of 40 and 13 bytes and a write of 45, the first is skipped, done drops to 5,
      // and the second resumes 5 bytes in with 8 left.
      left -= (uint64_t)w;
      // Skip what went out; a partial vector continues where it stopped.
      size_t done = (size_t)w;
      while (first < vi && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (first < vi) {
        iov[first].iov_base = (char *)iov[first].iov_base + done;
        iov[first].iov_len -= done;
      }
    }
    // Recorded only once the whole request is written. The reply cannot be handled before this,
    // since reading happens later on the same thread.
    inFlight_.insert(id);
    return true;
  }

  // The parser's source of bytes: *len comes in as the room in buf and goes out as the number
  // received. The cause of a failure is kept in error_, where readOnce() finds it.
  static int readSocket(void *t, char *buf, uint32_t *len) {
    RawTcpClient *self = (RawTcpClient *)t;
    for (;;) {
      ssize_t n = ::recv(self->fd_, buf, *len, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0)
          self->error_ = "the router closed the connection";
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
          self->error_ = "no answer from the router within " +
                         std::to_string(kReplyTimeoutSeconds) + " s";
        else
          self->error_ = std::string("recv: ") + strerror(errno);
        return -1;
      }
      *len = (uint32_t)n;
      return 0;
    }
  }

  // `this` is passed twice: first as the channel onMessage() receives, then as the argument of
  // readSocket(). A socket failure has its text in error_; otherwise the library's last error is
  // used.
  bool readOnce(std::string &err) {
    if (_mqClient_dmf_readAndParseFrom(this, &parser_, readSocket, this, "tcp") != 0) {
      err = !error_.empty() ? error_ : mqClient_getLastErrorInfo()->errorStr;
      return false;
    }
    return true;
  }

  static int onMessage(void *channel, _mqClient_dmfParser_t *p) {
    RawTcpClient *self = (RawTcpClient *)channel;
    if (p->protocol == _MQCLIENT_DMF_PROTO_CLIENTCTRL) {
      self->loginDone_ = true;
      // Zero stands for a control message that is not a response, and below for a 200 whose body
      // does not parse; connect() refuses both.
      self->loginCode_ = (p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE) ? p->responseCode : 0;
      self->loginText_ = p->responseText;
      if (self->loginCode_ == 200 &&
          _mqClient_dmf_parseClientCtlResponse(&self->session_, p, false) != 0)
        self->loginCode_ = 0;
      return 0;
    }
    if (p->protocol != _MQCLIENT_DMF_PROTO_DATA) return 0;
    mqClient_opaqueMsg h = p->rxMsgHandle;
    const char *ci = nullptr;
    void *att = nullptr;
    uint32_t n = 0;
    // A reply counts only if it is marked as one, carries a correlation id starting with 'b' and
    // has a non-empty attachment. The attachment's content is not examined.
    if (!mqClient_msg_isReplyMsg(h) || mqClient_msg_getCorrelationId(h, &ci) != MQCLIENT_OK ||
        !ci || ci[0] != 'b' || mqClient_msg_getAttachmentPtr(h, &att, &n) != MQCLIENT_OK || !n) {
      self->error_ = "a message that is not a reply to this client";
      return 0;
    }
    std::uint64_t id = strtoull(ci + 1, nullptr, 10);
    // Erasing tells whether the id was outstanding: "b17" succeeds once, and a second reply with
    // that id ends in error_ without being counted.
    if (self->inFlight_.erase(id) != 1) {
      self->error_ = std::string("a reply to no request in flight: ") + ci;
      return 0;
    }
    self->replied_++;
    return 0;
  }

  int fd_ = -1;
  bool libraryUp_ = false;
  bool parserUp_ = false;
  // Filled in by connect(), completed from the login response, then used to encode each request.
  _mqClient_dmfSession_t session_;
  _mqClient_dmfParser_t parser_{};
  mqClient_opaqueMsg request_ = nullptr;
  bool loginDone_ = false;
  uint32_t loginCode_ = 0;
  std::string loginText_;
  // Doubles as the next correlation number, so ids are not reused within this object.
  std::uint64_t sent_ = 0;
  std::uint64_t replied_ = 0;
  std::unordered_set<std::uint64_t> inFlight_;
  // First set by a callback and never cleared, so after a failure pump() and drain() keep failing.
  std::string error_;
};

}  // namespace

// The client comes back unconnected; connect() has to succeed before pump() is called.
std::unique_ptr<RequestClient> makeRawTcpClient() { return std::make_unique<RawTcpClient>(); }

}  // namespace vn_bench
