// The HTTP CONNECT proxy layer: one CONNECT request (with Basic proxy
// authorisation when the proxy part carries credentials), then the
// proxy's response head, and its body when it announces one. The whole
// response must fit the receive buffer; a 2xx response with a longer body
// is drained before the connection goes up, and one that announces more
// than the drain can count (4 GiB) is refused. A head that does not end
// within the buffer fails the handshake rather than waiting for ever.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "impl/mqClientDmf.h"
#include "proxyLayer.h"

namespace {

_mqClient_proxy_t *rec(_mqClient_transport_t *t) { return static_cast<_mqClient_proxy_t *>(t->data_p); }

constexpr uint32_t kRxCapacity = 10000;
// The longest response read whole; one that is longer is drained.
constexpr uint32_t kWholeResponse = kRxCapacity - 2;
constexpr uint32_t kMaxRequest = 1024;
// The longest body a 2xx response may announce: what the drain counts down.
constexpr uint32_t kMaxBody = UINT32_MAX;
constexpr int32_t kDefaultPort = 3128;

int httpcOpen(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, _mqClient_hostAddr_t *host_p) {
  return _mqClient_proxy_open(owner_p, t, host_p, "httpc://", kDefaultPort, kRxCapacity);
}

int sendConnectRequest(_mqClient_transport_t *t) {
  _mqClient_proxy_t *p = rec(t);
  mqClient_versionInfo_t *v = nullptr;
  const char *version = "Unknown VIROD Version", *second = "";
  if (mqClient_version_get(&v) == MQCLIENT_OK && v != nullptr) {
    version = v->version_p;
    second = v->dateTime_p;
  }
  char req[kMaxRequest + 1];
  int n = snprintf(req, sizeof req,
                   "CONNECT %s:%d HTTP/1.1\r\nHOST: %s\r\nProxy-Connection: keep-alive\r\nAccept-Encoding: "
                   "identity\r\nUser-Agent: %s (%s) \r\n",
                   p->targetHost.c_str(), (int)p->targetPort, p->targetHost.c_str(), version, second);
  if (n > 0 && (uint32_t)n < kMaxRequest && p->credentials) {
    std::string pair = p->user + ":" + p->password;
    char b64[2 * kMaxRequest];
    int erc = _mqClient_base64Encode(reinterpret_cast<const unsigned char *>(pair.data()), (uint32_t)pair.size(), b64,
                                     sizeof b64);
    explicit_bzero(&pair[0], pair.size());
    int m = erc == 0 ? snprintf(req + n, sizeof req - (size_t)n, "Proxy-Authorization: Basic %s\r\n", b64) : -1;
    explicit_bzero(b64, sizeof b64);
    n = m < 0 ? -1 : n + m;
  }
  if (n > 0 && (uint32_t)n + 2 <= kMaxRequest) n += snprintf(req + n, sizeof req - (size_t)n, "\r\n");
  else n = -1;
  int rc;
  if (n < 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "HTTPC: Connect request for target '%s' exceeds %u bytes for session '%s'",
                       p->targetHost.c_str(), kMaxRequest, _mqClient_proxy_ownerName(p));
    rc = MQCLIENT_FAIL;
  } else {
    rc = _mqClient_proxy_send(t, req, (uint32_t)n);
  }
  explicit_bzero(req, sizeof req);
  return rc;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The reason text decides between "proxy wants credentials" and "proxy
// refused the ones it got".
mqClient_subCode_t refusalSubCode(const _mqClient_proxy_t *p, const char *reason) {
  static const char kAuth[] = "Proxy Authentication Required";
  if (strncasecmp(reason, kAuth, sizeof kAuth - 1) != 0) return MQCLIENT_SUBCODE_PROTOCOL_ERROR;
  return p->credentials ? MQCLIENT_SUBCODE_PROXY_AUTH_FAILURE : MQCLIENT_SUBCODE_PROXY_AUTH_REQUIRED;
}

enum class Step { Wait, Fail, Connected, Drain };

void refuse(const _mqClient_proxy_t *p, const std::string &statusLine, const char *reason) {
  MQCLIENT_SET_ERROR(refusalSubCode(p, reason), MQCLIENT_LOG_NOTICE, "HTTPC: Connection Request Failed '%s' on '%s'",
                     statusLine.c_str(), _mqClient_proxy_ownerName(p));
}

// Parses what has arrived of the response. A line break followed by a
// blank continues the header line; only the status line and the content
// length matter here.
Step parseResponse(_mqClient_proxy_t *p) {
  const char *b = p->rxBuf;
  uint32_t len = p->received;
  bool bufferFull = len >= p->expected && p->expected >= kRxCapacity - 1;
  uint32_t i = 0;
  for (;;) {
    while (i < len && isBlank(b[i])) ++i;
    if (i + 2 < len && b[i] == '\r' && b[i + 1] == '\n' && isBlank(b[i + 2])) {
      i += 2;
      continue;
    }
    break;
  }
  if (i + 1 < len && b[i] == '\r' && b[i + 1] == '\n') i += 2;
  const char *line = b + i;
  const char *eol = static_cast<const char *>(memmem(line, len - i, "\r\n", 2));
  const char *headEnd = static_cast<const char *>(memmem(line, len - i, "\r\n\r\n", 4));
  if (eol == nullptr || headEnd == nullptr) {
    if (!bufferFull) return Step::Wait;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "HTTPC: Connection Response head exceeds %u bytes on '%s'", kWholeResponse,
                       _mqClient_proxy_ownerName(p));
    return Step::Fail;
  }
  std::string status(line, (size_t)(eol - line));
  long minor = -1;
  if (status.size() > 7 && strncasecmp(status.c_str(), "HTTP/1.", 7) == 0 && isdigit((unsigned char)status[7]))
    minor = status[7] - '0';
  bool good = minor >= 0 && status.size() >= 13 && status[8] == ' ' && status[12] == ' ' &&
              isdigit((unsigned char)status[9]) && isdigit((unsigned char)status[10]) &&
              isdigit((unsigned char)status[11]);
  if (!good) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "HTTPC: Bad received HTTP version (%ld) in '%s' for session '%s'", minor,
                       status.c_str(), _mqClient_proxy_ownerName(p));
    return Step::Fail;
  }
  int code = atoi(status.c_str() + 9);
  const char *reason = status.c_str() + 13;
  uint64_t contentLength = 0;
  bool tooLong = false;
  const char *lengthText = "";
  int lengthTextLen = 0;
  for (const char *h = eol + 2; h < headEnd + 2;) {
    const char *e = static_cast<const char *>(memmem(h, (size_t)(headEnd + 2 - h), "\r\n", 2));
    static const char kLen[] = "Content-Length:";
    if ((size_t)(e - h) >= sizeof kLen - 1 && strncasecmp(h, kLen, sizeof kLen - 1) == 0) {
      const char *v = h + sizeof kLen - 1;
      while (v < e && isBlank(*v)) ++v;
      lengthText = v;
      contentLength = 0;
      tooLong = false;
      for (; v < e && *v >= '0' && *v <= '9'; ++v) {
        contentLength = contentLength * 10 + (uint64_t)(*v - '0');
        tooLong = tooLong || contentLength > kMaxBody;
      }
      lengthTextLen = (int)(v - lengthText < 32 ? v - lengthText : 32);
    }
    h = e + 2;
  }
  bool ok = code >= 200 && code <= 299;
  if (tooLong) {
    // A body the drain count cannot hold would end the drain early and hand
    // the rest of the body up as the router's stream.
    if (!ok) {
      refuse(p, status, reason);
      return Step::Fail;
    }
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "HTTPC: Connection Response Content-Length '%.*s' exceeds %u bytes on '%s'", lengthTextLen,
                       lengthText, kMaxBody, _mqClient_proxy_ownerName(p));
    return Step::Fail;
  }
  uint64_t responseLength = (uint64_t)(headEnd + 4 - b) + contentLength;
  if (len == responseLength) {
    if (ok) return Step::Connected;
    refuse(p, status, reason);
    return Step::Fail;
  }
  if (len > responseLength) {
    // A refusal is the proxy's answer whatever follows it (a page its length
    // did not announce, as refusing proxies send); only a tunnel must start
    // clean.
    if (!ok) {
      refuse(p, status, reason);
      return Step::Fail;
    }
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "HTTPC: Connection Response with Content-Length = %d, followed by unexpected data on '%s'",
                       (int)contentLength, _mqClient_proxy_ownerName(p));
    return Step::Fail;
  }
  if (responseLength > kWholeResponse) {
    if (!ok) {
      refuse(p, status, reason);
      return Step::Fail;
    }
    p->drainRemaining = (uint32_t)(responseLength - len);  // at most kMaxBody: len covers the head
    return Step::Drain;
  }
  p->expected = (uint32_t)responseLength;
  return Step::Wait;
}

void httpcFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p) {
  auto *t = static_cast<_mqClient_transport_t *>(user_p);
  _mqClient_proxy_t *p = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Fd %d event(s) %x received in HTTPC state %s", fd, events,
               _mqClient_proxy_stateName(p->state));
  if (events & _MQCLIENT_FD_ERROR) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Httpc: error attempting transport connection");
    _mqClient_transport_upcall(t, context, fd, events);
    return;
  }
  switch (p->state) {
    case _MQCLIENT_PROXY_TRANSPORT_OPEN:
      if (!(events & _MQCLIENT_FD_WRITE)) return;
      t->below->ops.unregisterForFdEvents(p->owner_p, t->below, _MQCLIENT_FD_WRITE);
      if (sendConnectRequest(t) != MQCLIENT_OK) return _mqClient_proxy_fail(t, context, fd);
      p->state = _MQCLIENT_PROXY_CONNECTION_REQUEST;
      p->expected = kRxCapacity - 1;
      p->received = 0;
      t->below->ops.registerForFdEvents(p->owner_p, t->below, _MQCLIENT_FD_READ);
      return;
    case _MQCLIENT_PROXY_CONNECTION_REQUEST: {
      if (!(events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD))) return;
      uint32_t got = 0;
      if (_mqClient_proxy_readMore(t, &got) != MQCLIENT_OK) return _mqClient_proxy_fail(t, context, fd);
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "HTTPC: Connect Request read %d bytes", (int)got);
      switch (parseResponse(p)) {
        case Step::Wait:
          return;
        case Step::Fail:
          return _mqClient_proxy_fail(t, context, fd);
        case Step::Connected:
          return _mqClient_proxy_connected(t, context, fd);
        case Step::Drain:
          p->state = _MQCLIENT_PROXY_DRAINING;
          return;
      }
      return;
    }
    case _MQCLIENT_PROXY_DRAINING: {
      if (!(events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD))) return;
      uint32_t got = p->drainRemaining < kRxCapacity ? p->drainRemaining : kRxCapacity;
      if (t->below->ops.read(t->below, p->rxBuf, &got) != MQCLIENT_OK) return _mqClient_proxy_fail(t, context, fd);
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "HTTPC: Connect Flush read %d bytes", (int)got);
      p->drainRemaining -= got;
      if (p->drainRemaining == 0) _mqClient_proxy_connected(t, context, fd);
      return;
    }
    case _MQCLIENT_PROXY_TARGET_CONNECTED:
      _mqClient_transport_upcall(t, context, fd, events);
      return;
    default:
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "httpcFdCallback() found module state '%d' invalid", p->state);
      _mqClient_transport_upcall(t, context, fd, events);
  }
}

}  // namespace

const _mqClient_transportOps_t _mqClient_httpcTransportOps_g = _mqClient_proxy_ops(httpcOpen, httpcFdCallback);
