// The HTTP layer: the router's transport session over a transmit and a
// receive connection. See httpLayer.h for the records.
#include "httpLayer.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "impl/mqClientDmf.h"
#include "impl/mqClientOS.h"

namespace {

_mqClient_http_t *rec(_mqClient_transport_t *t) { return static_cast<_mqClient_http_t *>(t->data_p); }
const char *ownerName(const _mqClient_http_t *h) { return _mqClient_transportOwner_name(h->owner_p); }
const char *ownerDesc(const _mqClient_http_t *h) { return _mqClient_transportOwner_describe(h->owner_p); }

// Transport-session message types.
enum : uint8_t {
  kCreate = 0,
  kCreated = 1,
  kDestroy = 2,
  kDestroyed = 3,
  kData = 4,
  kToken = 5,  // router to client: the acknowledgement of a data POST
  kStreamToken = 6,
};

const uint32_t kSmfHeader = 12;
const uint32_t kDataHeader = 22;  // the SMF header and a body of 10
const uint32_t kNoSpaceOffset = _MQCLIENT_HTTP_BUFFER_SIZE * 9 / 10;

// Shapes of the receive stack (bits).
enum : uint8_t { kShapeBuilt = 1, kShapeSocks = 2, kShapeHttpc = 4, kShapeTls = 8 };

void put32(char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (char)(v >> (24 - 8 * i));
}
uint32_t get32(const char *p) {
  const auto *b = reinterpret_cast<const uint8_t *>(p);
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
uint64_t get64(const char *p) { return ((uint64_t)get32(p) << 32) | get32(p + 4); }

// The client's transport-session message with an empty payload; total is
// the length written into it (data messages add their payload). Returns
// its length (22, or 24 for a streaming token).
uint32_t smfMessage(char *p, uint8_t type, uint64_t id, uint32_t payload) {
  uint32_t body = type == kStreamToken ? 12 : 10;
  p[0] = 0x03;
  p[1] = (char)0x94;
  p[2] = 0x00;
  p[3] = 0x01;
  put32(p + 4, kSmfHeader);
  put32(p + 8, kSmfHeader + body + payload);
  p[12] = (char)(0x80 | type);
  p[13] = (char)body;
  for (int i = 0; i < 8; ++i) p[14 + i] = (char)(id >> (56 - 8 * i));
  if (type == kStreamToken) p[22] = p[23] = 0;
  return kSmfHeader + body;
}

bool held(const _mqClient_httpConn_t *c) { return c->txWritten < c->txLen; }

_mqClient_transport_t *below(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  return c == &h->txConn ? (h->self != nullptr ? h->self->below : nullptr) : h->rxTop;
}

void askForWrite(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  _mqClient_transport_t *b = below(h, c);
  if (b == nullptr) return;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Asking for a write event due to buffered transmit data in HTTP for session '%s', connection '%s'",
               ownerName(h), c->name);
  b->ops.registerForFdEvents(h->owner_p, b, _MQCLIENT_FD_WRITE);
}

int noChannel(_mqClient_http_t *h, _mqClient_httpConn_t *c, const char *fn) {
  static const char *kStates[] = {"new", "create sent", "destroy sent", "ready", "data sent", "token sent"};
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                     "Session '%s' connection %s (state = %s) does not have a valid channel for write vector in %s",
                     ownerName(h), c->name, c->state >= 0 && c->state <= 5 ? kStates[c->state] : "?", fn);
  return MQCLIENT_FAIL;
}

// Writes the held transmit bytes of a connection; OK also when some are
// still held. Caller holds the mutex.
int writeHeld(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  if (!held(c)) return MQCLIENT_OK;
  _mqClient_transport_t *b = below(h, c);
  if (b == nullptr) return noChannel(h, c, "_mqClient_http_writeToTransport");
  struct iovec v = {c->tx + c->txWritten, c->txLen - c->txWritten};
  uint32_t left = (uint32_t)v.iov_len;
  if (b->ops.writeVector(b, &v, 1, &left) != MQCLIENT_OK) {
    mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
    MQCLIENT_SET_ERROR(e->subCode != MQCLIENT_SUBCODE_OK ? e->subCode : MQCLIENT_SUBCODE_COMMUNICATION_ERROR,
                       (mqClient_logLevel_t)b->connErrorLogLevel,
                       "Could not write HTTP message to '%s' on '%s' error '%s', for session '%s', %s", c->name,
                       b->name, e->errorStr, ownerName(h), ownerDesc(h));
    return MQCLIENT_FAIL;
  }
  c->txWritten += (uint32_t)v.iov_len - left;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Wrote %u buffered bytes from HTTP to the transport for session '%s', connection '%s'",
               (unsigned)v.iov_len - left, ownerName(h), c->name);
  if (!held(c)) c->txWritten = c->txLen = 0;
  return MQCLIENT_OK;
}

// "POST <path><tag> HTTP/1.x" and the headers, up to and including
// "Content-Length: "; the length of the prefix or 0 when it does not fit.
uint32_t requestPrefix(_mqClient_http_t *h, char *out, uint32_t room) {
  int n = snprintf(out, room, "POST %s%s HTTP/1.%d\r\nHost: %s\r\n%s%s", h->path.c_str(), h->routerTag.c_str(),
                   (int)h->httpMinor, h->host.c_str(), h->extraHeaders.c_str(),
                   "Cache-Control: no-cache\r\nContent-Type: application/octet-stream\r\nContent-Length: ");
  return n < 0 || (uint32_t)n >= room ? 0 : (uint32_t)n;
}

// Writes one request of an empty-payload message (create, token, destroy)
// from the start of the transmit buffer. Caller holds the mutex.
int sendTemplate(_mqClient_http_t *h, _mqClient_httpConn_t *c, uint8_t type) {
  char msg[24];
  uint32_t msgLen = smfMessage(msg, type, h->transportSessionId, 0);
  uint32_t n = requestPrefix(h, c->tx, sizeof c->tx);
  int m = n == 0 ? -1 : snprintf(c->tx + n, sizeof c->tx - n, "%u\r\n\r\n", (unsigned)msgLen);
  if (n == 0 || m < 0 || n + (uint32_t)m + msgLen > sizeof c->tx) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Error formatting HTTP session template message (type %d) for session '%s', connection '%s'",
                       (int)type, ownerName(h), c->name);
    return MQCLIENT_FAIL;
  }
  memcpy(c->tx + n + m, msg, msgLen);
  c->txWritten = 0;
  c->txLen = n + (uint32_t)m + msgLen;
  return writeHeld(h, c);
}

int sendToken(_mqClient_http_t *h) {
  _mqClient_httpConn_t *c = &h->rxConn;
  bool stream = h->protocol == _MQCLIENT_WEB_HTTP_BINARY_STREAMING;
  if (h->destroyUnderway) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Not sending any more HTTP Transport Session data %stokens as a Transport Session destroy is underway for session '%s', connection '%s'",
                 stream ? "stream " : "", ownerName(h), c->name);
    return MQCLIENT_OK;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sending HTTP Transport Session data %stoken for session '%s', connection '%s'",
               stream ? "stream " : "", ownerName(h), c->name);
  int rc = sendTemplate(h, c, stream ? kStreamToken : kToken);
  if (rc != MQCLIENT_OK) return rc;
  c->state = _MQCLIENT_HTTP_TOKEN_SENT;
  if (held(c)) askForWrite(h, c);
  return MQCLIENT_OK;
}

// Caller holds the mutex.
int sendDestroy(_mqClient_http_t *h) {
  _mqClient_httpConn_t *c = &h->txConn;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sending HTTP Transport Session destroy for session '%s', connection '%s'",
               ownerName(h), c->name);
  c->delayedDestroy = false;
  int rc = sendTemplate(h, c, kDestroy);
  if (rc != MQCLIENT_OK) return rc;
  c->state = _MQCLIENT_HTTP_DESTROY_SENT;
  return MQCLIENT_OK;
}

// SESSION_HTTP_SWITCH_CHANNELS: n requests, or -n a random count of 1..n
// drawn anew each time; 0 never.
void reloadCountdown(const _mqClient_http_t *h, _mqClient_httpConn_t *c) {
  int32_t n = h->switchChannels;
  if (n < 0) {
    uint32_t r = 0;
    _mqClient_randomFill(reinterpret_cast<unsigned char *>(&r), sizeof r);
    n = (int32_t)(1 + r % (uint32_t)(-(int64_t)n));
  }
  c->switchCountdown = n;
}

// Counts one request of the connection; at the last of its count the
// connection trades its socket (caller holds the mutex).
void countRequest(_mqClient_http_t *h, _mqClient_httpConn_t *c, bool ownPartner) {
  if (c->switchCountdown <= 0 || c->switchCountdown-- != 1) return;
  _mqClient_session_switchHttpChannels(h->owner_p, h, c, ownPartner);
  reloadCountdown(h, c);
}

// ---- reading ----

int protocolError(_mqClient_http_t *h, _mqClient_httpConn_t *c, _mqClient_transport_t *b, const char *text) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR,
                     (mqClient_logLevel_t)(b != nullptr ? b->connErrorLogLevel : MQCLIENT_LOG_NOTICE), "%s", text);
  (void)h;
  (void)c;
  return MQCLIENT_FAIL;
}

#define HTTP_FAIL(...)                                   \
  do {                                                   \
    char text_[1024];                                    \
    snprintf(text_, sizeof text_, __VA_ARGS__);          \
    return protocolError(h, c, below(h, c), text_);      \
  } while (0)

// The router ended the transport session (a destroyed message or an error
// status that says so): FAIL unless our own destroy asked for it.
int sessionEnded(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  h->destroyDone = true;
  bool ours = h->destroyUnderway;
  _mqClient_condition_releaseBlockedWaiters(&h->destroyCond, "_mqClient_http_parseDmfTransportSession");
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  if (ours) return MQCLIENT_OK;
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                     "HTTP Transport Session disconnected by peer for session '%s', connection '%s', %s",
                     ownerName(h), c->name, ownerDesc(h));
  return MQCLIENT_FAIL;
}

// What a parse step gives.
enum Step { kNeedMore, kProgress, kComplete, kCallerFull };

void finishResponse(_mqClient_httpConn_t *c) {
  c->parseState = 0;
  c->subState = 0;
  c->inData = false;
  // The transmit connection's state is the messages' to set: once an
  // acknowledgement made it ready, a sender may already have posted again.
  if (c->state == _MQCLIENT_HTTP_TOKEN_SENT) c->state = _MQCLIENT_HTTP_READY;
}

// After a transport-session message without payload (or a skipped one,
// or a payload delivered in full): the rest of a streaming message, the
// next message, the end of the chunk, or the end of the response.
Step afterMessage(_mqClient_httpConn_t *c) {
  if (c->contentLength > 0) {
    if (c->unbounded) {
      c->parseState = 3;
      c->inData = true;
      return kProgress;
    }
    c->parseState = 1;
    c->subState = 4;
    c->inData = false;
    return kProgress;
  }
  if (c->chunked) {
    c->parseState = 0;
    c->subState = 3;
    return kProgress;
  }
  finishResponse(c);
  return kComplete;
}

// One line of the response head (without its CR LF).
int headLine(_mqClient_http_t *h, _mqClient_httpConn_t *c, const std::string &line, Step *step) {
  *step = kProgress;
  switch (c->subState) {
    case 0: {
      unsigned long code = 0;
      std::string reason;
      if (_mqClient_http_statusLine(h->owner_p, c->name, line, false, &code, &reason) != MQCLIENT_OK) {
        if (mqClient_getLastErrorInfo()->subCode != MQCLIENT_SUBCODE_COMMUNICATION_ERROR) return MQCLIENT_FAIL;
        // The router no longer knows our transport session.
        if (sessionEnded(h, c) != MQCLIENT_OK) return MQCLIENT_FAIL;
      }
      c->chunked = c->lastChunk = c->contentLengthSeen = c->unbounded = c->inData = false;
      c->firstChunk = true;
      c->contentLength = 0;
      c->subState = 1;
      return MQCLIENT_OK;
    }
    case 1: {
      if (line.empty()) {
        if (c->chunked) {
          c->subState = 2;
          return MQCLIENT_OK;
        }
        if (c->contentLength == 0)
          HTTP_FAIL("HTTP content length value of zero for session '%s', connection '%s', %s", ownerName(h), c->name,
                    ownerDesc(h));
        c->parseState = 1;
        c->subState = 4;
        return MQCLIENT_OK;
      }
      if (const char *v = _mqClient_http_headerValue(line, "Content-Length:")) {
        if (*v == '\0')
          HTTP_FAIL("Missing HTTP content length value for session '%s', connection '%s', %s", ownerName(h), c->name,
                    ownerDesc(h));
        uint64_t n = 0;
        for (; *v != '\0'; ++v) {
          if (!isdigit((unsigned char)*v) || n > 0xFFFFFFFFull / 10)
            HTTP_FAIL("Bad received HTTP content length character (%u) for session '%s', connection '%s', %s",
                      (unsigned)(unsigned char)*v, ownerName(h), c->name, ownerDesc(h));
          n = n * 10 + (uint64_t)(*v - '0');
        }
        if (n > 0xFFFFFFFFull)
          HTTP_FAIL("Bad received HTTP content length character (%u) for session '%s', connection '%s', %s",
                    (unsigned)(unsigned char)line.back(), ownerName(h), c->name, ownerDesc(h));
        c->contentLength = (uint32_t)n;
        c->contentLengthSeen = true;
      } else if (const char *v = _mqClient_http_headerValue(line, "Transfer-Encoding:")) {
        if (strcasecmp(v, "chunked") != 0)
          HTTP_FAIL("Bad received HTTP transfer encoding string (%s) for session '%s', connection '%s', %s", v,
                    ownerName(h), c->name, ownerDesc(h));
        if (c->contentLength != 0)
          HTTP_FAIL("Bad received HTTP chunked transfer encoding with non-zero content length (%u) for session '%s', "
                    "connection '%s', %s",
                    (unsigned)c->contentLength, ownerName(h), c->name, ownerDesc(h));
        c->chunked = true;
        c->firstChunk = true;
        if (c == &h->rxConn) h->streamStarted = true;
      }
      return MQCLIENT_OK;
    }
    case 2: {
      if (line.empty())
        HTTP_FAIL("Missing HTTP chunk length value for session '%s', connection '%s', %s", ownerName(h), c->name,
                  ownerDesc(h));
      uint64_t n = 0;
      for (char ch : line) {
        if (ch == ';') break;  // chunk extensions
        if (!isxdigit((unsigned char)ch) || n > 0x0FFFFFFFull)
          HTTP_FAIL("Bad received HTTP chunk length character (%u) for session '%s', connection '%s', %s",
                    (unsigned)(unsigned char)ch, ownerName(h), c->name, ownerDesc(h));
        n = n * 16 + (uint64_t)(isdigit((unsigned char)ch) ? ch - '0' : (tolower((unsigned char)ch) - 'a' + 10));
      }
      if (n == 0) {
        c->lastChunk = true;
        c->subState = 3;
        return MQCLIENT_OK;
      }
      c->contentLength = (uint32_t)n;
      if (c->firstChunk) {
        c->firstChunk = false;
        c->parseState = 1;
        c->subState = 4;
      } else {
        // The rest of a message that spans chunks, or a new message.
        if (c->unbounded || (c->inData && c->smfMessageRemaining > 0)) {
          c->parseState = 3;
          c->inData = true;
        } else {
          c->parseState = 1;
          c->subState = 4;
        }
      }
      return MQCLIENT_OK;
    }
    case 3:
      if (!line.empty())
        HTTP_FAIL("Bad received HTTP end of line character (%u) for session '%s', connection '%s', %s",
                  (unsigned)(unsigned char)line[0], ownerName(h), c->name, ownerDesc(h));
      if (c->lastChunk) {
        finishResponse(c);
        *step = kComplete;
      } else {
        c->subState = 2;
      }
      return MQCLIENT_OK;
    default:
      HTTP_FAIL("Bad HTTP parsing sub state (%u) for session '%s', connection '%s', %s", (unsigned)c->subState,
                ownerName(h), c->name, ownerDesc(h));
  }
}

// The fixed part of a transport-session message, its parameters and its
// body, at c->rx[rxStart]. Sets *step.
int smfPart(_mqClient_http_t *h, _mqClient_httpConn_t *c, Step *step) {
  const char *b = c->rx + c->rxStart;
  uint32_t have = c->rxEnd - c->rxStart;
  *step = kNeedMore;
  auto consume = [&](uint32_t n) {
    c->rxStart += n;
    c->contentLength -= n;
    if (!c->unbounded) c->smfMessageRemaining -= std::min(n, c->smfMessageRemaining);
  };
  switch (c->subState) {
    case 4: {
      if (have < kSmfHeader) return MQCLIENT_OK;
      uint8_t version = (uint8_t)b[0] & 7, proto = (uint8_t)b[1] & 0x3F;
      if (version != 3)
        HTTP_FAIL("Bad received HTTP Transport Session DMF version (%u) for session '%s', connection '%s', %s",
                  (unsigned)version, ownerName(h), c->name, ownerDesc(h));
      if (proto != 20)
        HTTP_FAIL("Bad received HTTP DMF protocol (%u) for session '%s', connection '%s', %s", (unsigned)proto,
                  ownerName(h), c->name, ownerDesc(h));
      uint32_t hs = get32(b + 4), ms = get32(b + 8);
      c->unbounded = c->chunked && ms == 0xFFFFFFFFu;
      if (hs < kSmfHeader || hs > 0xFFFF || ms < hs + 10 || c->contentLength < hs + 10)
        HTTP_FAIL("Bad received HTTP Transport Session DMF size (header size %u, message size %u, HTTP content length "
                  "%u) for session '%s', connection '%s', %s",
                  hs, ms, c->contentLength, ownerName(h), c->name, ownerDesc(h));
      c->smfHeaderSize = hs;
      c->smfMessageRemaining = ms;
      c->responseSeen = false;
      c->responseCode = 200;
      c->responseText.clear();
      consume(kSmfHeader);
      c->subState = hs > kSmfHeader ? 5 : 6;
      *step = kProgress;
      return MQCLIENT_OK;
    }
    case 5: {
      uint32_t paramLen = c->smfHeaderSize - kSmfHeader;
      if (have < paramLen) {
        if (paramLen > _MQCLIENT_HTTP_BUFFER_SIZE / 2)
          HTTP_FAIL("Bad HTTP DMF Transport Session header format, option exceeds header boundary for session '%s', "
                    "connection '%s', %s",
                    ownerName(h), c->name, ownerDesc(h));
        return MQCLIENT_OK;
      }
      uint32_t i = 0;
      while (i < paramLen) {
        uint8_t first = (uint8_t)b[i];
        if ((first & 0x3F) == 0) break;
        uint32_t len;
        if (first & 0x20) {
          len = (uint32_t)(first & 3) + 1;
        } else {
          if (i + 2 > paramLen)
            HTTP_FAIL("Bad HTTP DMF Transport Session header format, option exceeds header boundary for session '%s', "
                      "connection '%s', %s",
                      ownerName(h), c->name, ownerDesc(h));
          len = (uint8_t)b[i + 1];
          if (len == 1)
            HTTP_FAIL("Bad HTTP DMF Transport Session option size of %u for option %d for session '%s', connection "
                      "'%s', %s",
                      len, (int)(first & 0x1F), ownerName(h), c->name, ownerDesc(h));
          if (len == 0) {
            if (i + 6 > paramLen)
              HTTP_FAIL("Bad HTTP DMF Transport Session header format, option exceeds header boundary for session "
                        "'%s', connection '%s', %s",
                        ownerName(h), c->name, ownerDesc(h));
            len = get32(b + i + 2);
          }
        }
        if (len > paramLen - i)
          HTTP_FAIL("Bad HTTP DMF Transport Session header format, option exceeds header boundary for session '%s', "
                    "connection '%s', %s",
                    ownerName(h), c->name, ownerDesc(h));
        if (!(first & 0x20) && (first & 0x1F) == 8) {
          uint32_t start = (uint8_t)b[i + 1] == 0 ? 6 : 2;
          if (len < start + 4)
            HTTP_FAIL("Bad HTTP DMF Transport Session option size of %u for option %d for session '%s', connection "
                      "'%s', %s",
                      len, 8, ownerName(h), c->name, ownerDesc(h));
          c->responseSeen = true;
          c->responseCode = get32(b + i + start);
          c->responseText.assign(b + i + start + 4, len - start - 4);
        }
        i += len;
      }
      consume(paramLen);
      c->subState = 6;
      *step = kProgress;
      return MQCLIENT_OK;
    }
    case 6: {
      if (have < 10) return MQCLIENT_OK;
      uint8_t type = (uint8_t)b[0] & 0x7F;
      uint32_t bodyLen = (uint8_t)b[1];
      if (bodyLen < 10)
        HTTP_FAIL("Bad HTTP DMF Transport Session message length %u  for message type %u for session '%s', "
                  "connection '%s', %s",
                  bodyLen, (unsigned)type, ownerName(h), c->name, ownerDesc(h));
      uint32_t payload = c->unbounded ? 0 : c->smfMessageRemaining - std::min(bodyLen, c->smfMessageRemaining);
      bool payloadAllowed = type == kData || type > kStreamToken;
      if (bodyLen > c->contentLength || (!c->unbounded && bodyLen > c->smfMessageRemaining) ||
          (payload > 0 && !payloadAllowed))
        HTTP_FAIL("Inconsistent HTTP DMF Transport Session message length %u versus DMF message size of %u, content "
                  "length of %u  for message type %u for session '%s', connection '%s', %s",
                  bodyLen, c->smfMessageRemaining, c->contentLength, (unsigned)type, ownerName(h), c->name,
                  ownerDesc(h));
      if (have < bodyLen) return MQCLIENT_OK;
      if (c->responseSeen && c->responseCode != 200) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                     "Received DMF HTTP header response error for message type %u, responseCode %u, responseStr '%s' for session '%s' connection '%s', %s",
                     (unsigned)type, c->responseCode, c->responseText.c_str(), ownerName(h), c->name, ownerDesc(h));
        mqClient_subCode_t sc = _mqClient_error_mapRouterResponse(3, (int32_t)c->responseCode, c->responseText.c_str());
        MQCLIENT_SET_ERROR(sc, MQCLIENT_LOG_NOTICE, "%s", c->responseText.c_str());
        return MQCLIENT_FAIL;
      }
      uint64_t id = get64(b + 2);
      if (id == 0)
        HTTP_FAIL("Received HTTP DMF Transport Session session id of zero in message type %u for session '%s', "
                  "connection '%s', %s",
                  (unsigned)type, ownerName(h), c->name, ownerDesc(h));
      std::string tag;
      if (type == kCreated || type == kData || type == kToken) {
        int32_t want = type == kCreated ? _MQCLIENT_HTTP_CREATE_SENT
                       : type == kData  ? _MQCLIENT_HTTP_TOKEN_SENT
                                        : _MQCLIENT_HTTP_DATA_SENT;
        if (c->state != want)
          HTTP_FAIL("Unexpected HTTP DMF Transport Session message type %u in state %d for session '%s', connection "
                    "'%s', %s",
                    (unsigned)type, (int)c->state, ownerName(h), c->name, ownerDesc(h));
      } else if (type <= kStreamToken && type != kDestroyed) {
        HTTP_FAIL("Unexpected HTTP DMF Transport Session message type %u for session '%s', connection '%s', %s",
                  (unsigned)type, ownerName(h), c->name, ownerDesc(h));
      }
      if (type == kCreated) {
        uint32_t tagLen = (uint8_t)b[10];
        if (bodyLen < 11 || tagLen != bodyLen - 11)
          HTTP_FAIL("Bad HTTP DMF Transport Session router tag length %u  for message type %u, message length %u for "
                    "session '%s', connection '%s', %s",
                    tagLen, (unsigned)type, bodyLen, ownerName(h), c->name, ownerDesc(h));
        tag.assign(b + 11, tagLen);
      }
      if (type == kDestroyed && id != h->transportSessionId)
        HTTP_FAIL("Received unexpected HTTP DMF Transport Session identifier for message type %u, received session id "
                  "0x%016llx, expected session id 0x%016llx for session '%s', connection '%s', %s",
                  (unsigned)type, (unsigned long long)id, (unsigned long long)h->transportSessionId, ownerName(h),
                  c->name, ownerDesc(h));
      consume(bodyLen);
      switch (type) {
        case kCreated: {
          _MQCLIENT_MUTEX_LOCK(&h->mutex);
          h->transportSessionId = id;
          h->routerTag = tag;
          c->state = _MQCLIENT_HTTP_READY;
          _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
          MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                       "Created HTTP session state, session id 0x%016llx, router tag '%s' for session '%s', connection '%s'",
                       (unsigned long long)id, tag.c_str(), ownerName(h), c->name);
          break;
        }
        case kDestroyed:
          if (sessionEnded(h, c) != MQCLIENT_OK) return MQCLIENT_FAIL;
          break;
        case kData:
          if (payload > 0 || c->unbounded) {
            c->parseState = 3;
            c->inData = true;
            *step = kProgress;
            return MQCLIENT_OK;
          }
          break;
        case kToken:
          _MQCLIENT_MUTEX_LOCK(&h->mutex);
          c->state = _MQCLIENT_HTTP_READY;
          _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
          break;
        default:
          MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                       "Got HTTP Transport Session message type %u which is not recognized for session '%s', connection '%s'",
                       (unsigned)type, ownerName(h), c->name);
          if (payload > 0) {
            c->subState = 7;
            *step = kProgress;
            return MQCLIENT_OK;
          }
      }
      *step = afterMessage(c);
      return MQCLIENT_OK;
    }
    case 7: {
      uint32_t n = std::min({have, c->smfMessageRemaining, c->contentLength});
      consume(n);
      if (c->smfMessageRemaining > 0 && c->contentLength > 0) return MQCLIENT_OK;
      *step = afterMessage(c);
      return MQCLIENT_OK;
    }
    default:
      HTTP_FAIL("Bad HTTP DMF Transport Session parsing sub state (%u) for session '%s', connection '%s'",
                (unsigned)c->subState, ownerName(h), c->name);
  }
}

// Parses what the connection holds; DMF payload goes to out (up to want
// bytes, *delivered counting them). With out NULL it stops at payload.
// *complete is set when a response ended.
int parseHeld(_mqClient_http_t *h, _mqClient_httpConn_t *c, char *out, uint32_t want, uint32_t *delivered,
              bool *complete, Step *last) {
  for (;;) {
    uint32_t have = c->rxEnd - c->rxStart;
    Step step = kNeedMore;
    if (c->parseState == 3) {
      uint32_t limit = c->unbounded ? c->contentLength : std::min(c->contentLength, c->smfMessageRemaining);
      if (limit == 0) {
        step = afterMessage(c);
      } else {
        if (out == nullptr || *delivered >= want) {
          *last = have > 0 ? kCallerFull : kNeedMore;
          return MQCLIENT_OK;
        }
        uint32_t n = std::min({limit, have, want - *delivered});
        if (n == 0) {
          *last = kNeedMore;
          return MQCLIENT_OK;
        }
        memcpy(out + *delivered, c->rx + c->rxStart, n);
        *delivered += n;
        c->rxStart += n;
        c->contentLength -= n;
        if (!c->unbounded) c->smfMessageRemaining -= n;
        continue;
      }
    } else if (c->parseState == 0) {
      const char *p = c->rx + c->rxStart;
      const char *nl = static_cast<const char *>(memchr(p, '\n', have));
      if (nl == nullptr) {
        *last = kNeedMore;
        return MQCLIENT_OK;
      }
      if (nl == p || nl[-1] != '\r')
        HTTP_FAIL("Bad received HTTP end of line character (%u) for session '%s', connection '%s', %s", 10u,
                  ownerName(h), c->name, ownerDesc(h));
      std::string line(p, (size_t)(nl - 1 - p));
      c->rxStart += (uint32_t)(nl + 1 - p);
      if (headLine(h, c, line, &step) != MQCLIENT_OK) return MQCLIENT_FAIL;
    } else if (c->parseState == 1) {
      if (smfPart(h, c, &step) != MQCLIENT_OK) return MQCLIENT_FAIL;
      if (step == kNeedMore) {
        *last = kNeedMore;
        return MQCLIENT_OK;
      }
    } else {
      HTTP_FAIL("Bad HTTP parsing sub state (%u) for session '%s', connection '%s', %s", (unsigned)c->subState,
                ownerName(h), c->name, ownerDesc(h));
    }
    if (step == kComplete) {
      *complete = true;
      *last = kComplete;
      return MQCLIENT_OK;
    }
  }
}

// The read from the layer below failed (fill's result; the last error
// says why); the caller decides whether the connection may reopen.
const int kBelowFailed = -2;

// Reads from the connection's transport into the free end of its buffer.
// FAIL (no room left for an unparsable item) or kBelowFailed, with the
// last error set.
int fill(_mqClient_http_t *h, _mqClient_httpConn_t *c, uint32_t *got_p) {
  *got_p = 0;
  uint32_t left = c->rxEnd - c->rxStart;
  if (c->rxStart > kNoSpaceOffset || left <= 32 || c->rxEnd == _MQCLIENT_HTTP_BUFFER_SIZE) {
    memmove(c->rx, c->rx + c->rxStart, left);
    c->rxEnd = left;
    c->rxStart = 0;
  }
  if (c->rxEnd == _MQCLIENT_HTTP_BUFFER_SIZE) {
    char text[512];
    snprintf(text, sizeof text,
             "Read into HTTP failed due to no space (state %u, parse state %u, sub-state %u, offset %u, bytes %u) for "
             "session '%s', connection '%s', %s",
             (unsigned)c->state, c->parseState, c->subState, c->rxStart, c->rxEnd - c->rxStart, ownerName(h), c->name,
             ownerDesc(h));
    return protocolError(h, c, below(h, c), text);
  }
  _mqClient_transport_t *b = below(h, c);
  if (b == nullptr) return noChannel(h, c, "_mqClient_http_read");
  uint32_t n = _MQCLIENT_HTTP_BUFFER_SIZE - c->rxEnd;
  if (b->ops.read(b, c->rx + c->rxEnd, &n) != MQCLIENT_OK) return kBelowFailed;
  c->rxEnd += n;
  *got_p = n;
  return MQCLIENT_OK;
}

bool idle(const _mqClient_httpConn_t *c) {
  return c->state == _MQCLIENT_HTTP_READY && c->parseState == 0 && c->subState == 0 && c->rxEnd == c->rxStart;
}

// Closes the connection's transport and opens it again; the connect's
// WRITE event resumes the connection.
int reopen(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  _mqClient_transport_t *b = below(h, c);
  if (b == nullptr) return noChannel(h, c, "_mqClient_http_read");
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Handling HTTP transport re-connection for session '%s', connection '%s'",
               ownerName(h), c->name);
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  c->reopening = true;
  c->txWritten = c->txLen = 0;
  c->rxStart = c->rxEnd = 0;
  c->parseState = c->subState = 0;
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  b->ops.close(b);
  int rc = b->ops.open(h->owner_p, b, &h->hostEntry);
  if (rc == MQCLIENT_OK) mqClient_resetLastErrorInfo();
  return rc;
}

// A failed read from below: a clean close of an idle connection reopens
// it; anything else fails the connection.
int readFailed(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  _mqClient_transport_t *b = below(h, c);
  mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
  mqClient_subCode_t sc = e->subCode;
  std::string why = e->errorStr;
  MQCLIENT_LOG(b != nullptr ? (mqClient_logLevel_t)b->connErrorLogLevel : MQCLIENT_LOG_NOTICE,
               "Read failed for HTTP from transport '%s' of session '%s', connection '%s' due to '%s', %s",
               b != nullptr ? b->name : "", ownerName(h), c->name, why.c_str(), ownerDesc(h));
  // A socket the transport session no longer needs: its end of file must
  // not wake the loop again.
  auto letGo = [&] {
    if (b != nullptr) b->ops.unregisterForFdEvents(h->owner_p, b, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    mqClient_resetLastErrorInfo();
    return MQCLIENT_OK;
  };
  if (h->destroyDone) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Not re-connecting HTTP channel since Transport Session destroy is completed for session '%s', connection '%s'",
                 ownerName(h), c->name);
    return letGo();
  }
  if (h->destroyUnderway && c == &h->rxConn) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Not re-connecting HTTP receive channel due to Transport Session destroy in progress for session '%s', connection '%s'",
                 ownerName(h), c->name);
    return letGo();
  }
  if (sc == MQCLIENT_SUBCODE_COMMUNICATION_ERROR && idle(c)) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Can re-connect transport for HTTP, session '%s', connection '%s'", ownerName(h),
                 c->name);
    return reopen(h, c);
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "Cannot re-connect transport for HTTP due to non-clean close, state = %d, rx state = %d, rx sub-state = "
               "%d, buffered bytes %u, offset %u, bytes %u, subcode %d for session '%s', connection '%s'",
               (int)c->state, (int)c->parseState, (int)c->subState, c->rxEnd - c->rxStart, c->rxStart, c->rxEnd,
               (int)sc, ownerName(h), c->name);
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                     "Cannot re-connect transport for HTTP due to non-clean close for session '%s', connection '%s', %s",
                     ownerName(h), c->name, ownerDesc(h));
  return MQCLIENT_FAIL;
}

void failUp(_mqClient_http_t *h, mqClient_opaqueContext context, int fd) {
  _mqClient_transport_t *t = h->self;
  if (t == nullptr) return;
  if (t->below != nullptr)
    t->below->ops.unregisterForFdEvents(h->owner_p, t->below, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  if (h->rxTop != nullptr) h->rxTop->ops.unregisterForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  _mqClient_transport_upcall(t, context, fd, _MQCLIENT_FD_ERROR);
}

// Tells the session its connection is up once the transport session
// exists and the receive side runs. Returns true when it did (the stack
// may be gone after the upcall).
bool maybeUp(_mqClient_http_t *h, mqClient_opaqueContext context, int fd) {
  if (h->up || h->transportSessionId == 0 || h->txConn.state != _MQCLIENT_HTTP_READY) return false;
  bool rxRuns = h->protocol == _MQCLIENT_WEB_HTTP_BINARY ? h->rxConn.state == _MQCLIENT_HTTP_TOKEN_SENT
                                                        : h->streamStarted;
  if (!rxRuns) return false;
  h->up = true;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "HTTP transport session up with protocol %s for session '%s'",
               _mqClient_http_protocolName(h->protocol), ownerName(h));
  // Payload read with the stream's first bytes goes to the session now.
  if (h->rxConn.rxEnd > h->rxConn.rxStart && h->rxTop != nullptr)
    h->rxTop->ops.registerForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
  _mqClient_transport_upcall(h->self, context, fd, _MQCLIENT_FD_WRITE);
  return true;
}

// A response on the receive connection ended: the next token, or the
// transport opened again when each response closes it.
int rxComplete(_mqClient_http_t *h) {
  if (h->httpMinor == 0) return reopen(h, &h->rxConn);
  if (!h->destroyUnderway) {
    _MQCLIENT_MUTEX_LOCK(&h->mutex);
    countRequest(h, &h->rxConn, true);
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  }
  return sendToken(h);
}

// Reads and handles the transmit connection's responses (create,
// acknowledgements, destroyed). FAIL with the last error set.
int txReadable(_mqClient_http_t *h, bool *acked) {
  _mqClient_httpConn_t *c = &h->txConn;
  for (;;) {
    uint32_t got = 0;
    int rc = fill(h, c, &got);
    if (rc == kBelowFailed) return readFailed(h, c);
    if (rc != MQCLIENT_OK) return rc;
    for (;;) {
      bool complete = false;
      Step last = kNeedMore;
      uint32_t none = 0;
      if (parseHeld(h, c, nullptr, 0, &none, &complete, &last) != MQCLIENT_OK) return MQCLIENT_FAIL;
      if (!complete) break;
      *acked = true;
      // The receive connection opens with the transport session.
      if (h->rxTop != nullptr && h->rxConn.state == _MQCLIENT_HTTP_NEW && !h->rxConn.reopening) {
        h->rxConn.reopening = true;
        if (h->rxTop->ops.open(h->owner_p, h->rxTop, &h->hostEntry) != MQCLIENT_OK) return MQCLIENT_FAIL;
      }
      if (h->httpMinor == 0) return reopen(h, c);
      if (c->delayedDestroy && c->state == _MQCLIENT_HTTP_READY) {
        _MQCLIENT_MUTEX_LOCK(&h->mutex);
        int rc = sendDestroy(h);
        bool more = held(c);
        _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
        if (rc != MQCLIENT_OK) return rc;
        if (more) askForWrite(h, c);
      }
    }
    if (got == 0) return MQCLIENT_OK;
  }
}

void txFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p) {
  auto *t = static_cast<_mqClient_transport_t *>(user_p);
  _mqClient_http_t *h = rec(t);
  _mqClient_httpConn_t *c = &h->txConn;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Fd %d event(s) %x received in HTTP state %d for session '%s', connection '%s'", fd,
               events, (int)c->state, ownerName(h), c->name);
  if (events & _MQCLIENT_FD_ERROR) {
    _mqClient_transport_upcall(t, context, fd, events);
    return;
  }
  if (c->state == _MQCLIENT_HTTP_NEW || c->reopening) {
    if (!(events & _MQCLIENT_FD_WRITE)) return;
    t->below->ops.registerForFdEvents(h->owner_p, t->below, _MQCLIENT_FD_READ);
    _MQCLIENT_MUTEX_LOCK(&h->mutex);
    int rc = MQCLIENT_OK;
    if (c->state == _MQCLIENT_HTTP_NEW) {
      rc = sendTemplate(h, c, kCreate);
      if (rc == MQCLIENT_OK) c->state = _MQCLIENT_HTTP_CREATE_SENT;
    } else if (h->destroyUnderway && !h->destroyDone) {
      // The destroy (sent or still waiting) goes on the new connection.
      rc = sendDestroy(h);
    }
    c->reopening = false;
    bool more = held(c);
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
    if (rc != MQCLIENT_OK) return failUp(h, context, fd);
    if (!more && !(h->up && h->wantWrite))
      t->below->ops.unregisterForFdEvents(h->owner_p, t->below, _MQCLIENT_FD_WRITE);
    if (h->up && h->wantWrite && !more) _mqClient_transport_upcall(t, context, fd, _MQCLIENT_FD_WRITE);
    return;
  }
  bool acked = false;
  if (events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD)) {
    if (txReadable(h, &acked) != MQCLIENT_OK) return failUp(h, context, fd);
    if (h->self != t) return;  // reopened from inside: nothing more of this event
    if (maybeUp(h, context, fd)) return;
  }
  if (c->reopening) return;
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  int rc = (events & _MQCLIENT_FD_WRITE) ? writeHeld(h, c) : MQCLIENT_OK;
  bool more = held(c);
  bool canSend = !more && (c->contentRemaining > 0 || (c->state == _MQCLIENT_HTTP_READY && !h->destroyUnderway));
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  if (rc != MQCLIENT_OK) return failUp(h, context, fd);
  if (more) return;
  if (h->up && h->wantWrite && canSend) {
    _mqClient_transport_upcall(t, context, fd, _MQCLIENT_FD_WRITE);
    return;
  }
  if (events & _MQCLIENT_FD_WRITE) t->below->ops.unregisterForFdEvents(h->owner_p, t->below, _MQCLIENT_FD_WRITE);
  (void)acked;
}

// The receive connection's events; user_p is the layer's record, which
// outlives the receive stack's registrations.
void rxFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p) {
  auto *h = static_cast<_mqClient_http_t *>(user_p);
  _mqClient_httpConn_t *c = &h->rxConn;
  if (h->self == nullptr || h->rxTop == nullptr) return;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Fd %d event(s) %x received in HTTP state %d for session '%s', connection '%s'", fd,
               events, (int)c->state, ownerName(h), c->name);
  if (events & _MQCLIENT_FD_ERROR) return failUp(h, context, fd);
  if (c->reopening) {
    if (!(events & _MQCLIENT_FD_WRITE)) return;
    c->reopening = false;
    h->rxTop->ops.registerForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_READ);
    int rc = sendToken(h);
    bool more = held(c);
    if (rc != MQCLIENT_OK) return failUp(h, context, fd);
    if (!more) h->rxTop->ops.unregisterForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_WRITE);
    maybeUp(h, context, fd);
    return;
  }
  if (events & _MQCLIENT_FD_WRITE) {
    int rc = writeHeld(h, c);
    bool more = held(c);
    if (rc != MQCLIENT_OK) return failUp(h, context, fd);
    if (!more) h->rxTop->ops.unregisterForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_WRITE);
  }
  if (!(events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD))) return;
  if (h->up) {
    // The session reads the DMF bytes through read().
    _mqClient_transport_upcall(h->self, context, fd, events & ~_MQCLIENT_FD_WRITE);
    return;
  }
  // Before the session is told: the response head of the stream (or an
  // error answer to the token).
  for (;;) {
    uint32_t got = 0;
    int rc = fill(h, c, &got);
    if (rc != MQCLIENT_OK && (rc != kBelowFailed || readFailed(h, c) != MQCLIENT_OK)) return failUp(h, context, fd);
    if (rc != MQCLIENT_OK) return;
    bool complete = false;
    Step last = kNeedMore;
    uint32_t none = 0;
    if (parseHeld(h, c, nullptr, 0, &none, &complete, &last) != MQCLIENT_OK) return failUp(h, context, fd);
    if (complete && rxComplete(h) != MQCLIENT_OK) return failUp(h, context, fd);
    if (maybeUp(h, context, fd)) return;
    if (got == 0 || last == kCallerFull) return;
  }
}

// ---- the layer's operations ----

int httpRead(_mqClient_transport_t *t, char *buf, uint32_t *len_p) {
  _mqClient_http_t *h = rec(t);
  _mqClient_httpConn_t *c = &h->rxConn;
  uint32_t want = *len_p, delivered = 0;
  *len_p = 0;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Reading into HTTP (state %u, parse state %u, substate %u, read offset %u, write offset %u, content length remaining %u) for session '%s', connection '%s'",
               (unsigned)c->state, c->parseState, c->subState, c->rxStart, c->rxEnd, c->contentLength, ownerName(h),
               c->name);
  if (c->reopening) return MQCLIENT_OK;
  bool readBelow = false;
  for (;;) {
    bool complete = false;
    Step last = kNeedMore;
    if (parseHeld(h, c, buf, want, &delivered, &complete, &last) != MQCLIENT_OK) return MQCLIENT_FAIL;
    if (complete) {
      if (rxComplete(h) != MQCLIENT_OK) return MQCLIENT_FAIL;
      if (c->reopening) break;
      continue;
    }
    if (last == kCallerFull || delivered >= want || readBelow) break;
    uint32_t got = 0;
    int rc = fill(h, c, &got);
    if (rc != MQCLIENT_OK && (rc != kBelowFailed || readFailed(h, c) != MQCLIENT_OK)) return MQCLIENT_FAIL;
    if (rc != MQCLIENT_OK) break;
    if (got == 0) break;
    readBelow = true;
  }
  *len_p = delivered;
  if (c->rxEnd > c->rxStart && !c->reopening && h->rxTop != nullptr)
    h->rxTop->ops.registerForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
  return MQCLIENT_OK;
}

int httpWriteVector(_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *toWrite_p) {
  _mqClient_http_t *h = rec(t);
  _mqClient_httpConn_t *c = &h->txConn;
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sending %u bytes of data via HTTP %s for session '%s', connection '%s', state %d",
               *toWrite_p, _mqClient_http_protocolName(h->protocol), ownerName(h), c->name, (int)c->state);
  if (*toWrite_p == 0 || c->reopening) {
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
    return MQCLIENT_OK;
  }
  if (t->below == nullptr) {
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
    return noChannel(h, c, "_mqClient_http_send");
  }
  int rc = writeHeld(h, c);
  if (rc != MQCLIENT_OK || held(c)) {
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
    return rc;
  }
  const uint32_t offered = *toWrite_p;
  uint32_t headerLen = 0;
  uint32_t bodyLen;
  if (c->contentRemaining > 0) {
    bodyLen = std::min(c->contentRemaining, offered);
  } else {
    if (c->state != _MQCLIENT_HTTP_READY || h->transportSessionId == 0 || h->destroyUnderway) {
      _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
      return MQCLIENT_OK;
    }
    // This thread cannot see the receive connection between its response
    // and its next token: here only other sessions are partners.
    countRequest(h, c, false);
    bodyLen = _mqClient_http_bodyLimit(h->maxContentLen, &h->rollingLimit, offered);
    uint32_t n = requestPrefix(h, c->tx, sizeof c->tx);
    int m = n == 0 ? -1 : snprintf(c->tx + n, sizeof c->tx - n, "%u\r\n\r\n", (unsigned)(bodyLen + kDataHeader));
    if (n == 0 || m < 0 || n + (uint32_t)m + kDataHeader > sizeof c->tx) {
      _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Error formatting HTTP header for session '%s', connection '%s'", ownerName(h), c->name);
      return MQCLIENT_FAIL;
    }
    headerLen = n + (uint32_t)m;
    headerLen += smfMessage(c->tx + headerLen, kData, h->transportSessionId, bodyLen);
    c->state = _MQCLIENT_HTTP_DATA_SENT;
    c->contentRemaining = bodyLen;
  }
  // The header and the payload vectors (cut at the body's end) in one
  // write; what does not fit into one call goes in the next.
  struct iovec out[11];
  int n = 0;
  if (headerLen > 0) out[n++] = {c->tx, headerLen};
  uint32_t payload = 0;
  for (int i = 0; i < count && n < 11 && payload < bodyLen; ++i) {
    uint32_t len = (uint32_t)std::min<uint64_t>(vec[i].iov_len, bodyLen - payload);
    out[n++] = {vec[i].iov_base, len};
    payload += len;
  }
  uint32_t left = headerLen + payload;
  const uint32_t total = left;
  rc = t->below->ops.writeVector(t->below, out, n, &left);
  if (rc != MQCLIENT_OK) {
    mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
    MQCLIENT_SET_ERROR(e->subCode != MQCLIENT_SUBCODE_OK ? e->subCode : MQCLIENT_SUBCODE_COMMUNICATION_ERROR,
                       (mqClient_logLevel_t)t->below->connErrorLogLevel,
                       "Could not write HTTP message to '%s' on '%s' error '%s', for session '%s', %s", c->name,
                       t->below->name, e->errorStr, ownerName(h), ownerDesc(h));
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
    return rc;
  }
  uint32_t written = total - left;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sent %s (content length %u bytes, wrote %u of %u bytes) from HTTP on %s of session '%s'",
               headerLen > 0 ? "POST" : "next part of POST", bodyLen + kDataHeader, written, total, c->name,
               ownerName(h));
  bool ask = false;
  if (written < headerLen) {
    // The request has begun: the rest of its header goes before any payload.
    c->txWritten = written;
    c->txLen = headerLen;
    ask = true;
  } else {
    uint32_t took = written - headerLen;
    c->contentRemaining -= took;
    *toWrite_p = offered - took;
  }
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  if (ask) askForWrite(h, c);
  return MQCLIENT_OK;
}

int httpRegister(_mqClient_transportOwner_t *o, _mqClient_transport_t *t, uint32_t events) {
  _mqClient_http_t *h = rec(t);
  if ((events & _MQCLIENT_FD_RESUMEREAD) && h->rxTop != nullptr)
    h->rxTop->ops.registerForFdEvents(o, h->rxTop, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
  if (!(events & _MQCLIENT_FD_WRITE)) return MQCLIENT_OK;
  // The session waits to write: the socket's WRITE events help only when
  // a POST may go now; else the acknowledgement brings the event.
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  h->wantWrite = true;
  _mqClient_httpConn_t *c = &h->txConn;
  bool now = !c->reopening && (held(c) || c->contentRemaining > 0 ||
                                (c->state == _MQCLIENT_HTTP_READY && !h->destroyUnderway));
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  if (now && t->below != nullptr) return t->below->ops.registerForFdEvents(o, t->below, _MQCLIENT_FD_WRITE);
  return MQCLIENT_OK;
}

int httpUnregister(_mqClient_transportOwner_t *o, _mqClient_transport_t *t, uint32_t events) {
  _mqClient_http_t *h = rec(t);
  if (events & _MQCLIENT_FD_READ) {
    // The session stops listening: the connection is going.
    h->wantWrite = false;
    if (h->rxTop != nullptr) h->rxTop->ops.unregisterForFdEvents(o, h->rxTop, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    return t->below != nullptr ? t->below->ops.unregisterForFdEvents(o, t->below, events) : MQCLIENT_OK;
  }
  if (!(events & _MQCLIENT_FD_WRITE)) return MQCLIENT_OK;
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  h->wantWrite = false;
  bool keep = held(&h->txConn) || h->txConn.reopening || h->txConn.state == _MQCLIENT_HTTP_NEW;
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  if (keep || t->below == nullptr) return MQCLIENT_OK;
  return t->below->ops.unregisterForFdEvents(o, t->below, _MQCLIENT_FD_WRITE);
}

void resetConn(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  reloadCountdown(h, c);
  c->delayedDestroy = false;
  c->state = _MQCLIENT_HTTP_NEW;
  c->reopening = false;
  c->txWritten = c->txLen = c->contentRemaining = 0;
  c->rxStart = c->rxEnd = 0;
  c->parseState = c->subState = 0;
  c->contentLength = 0;
  c->contentLengthSeen = c->chunked = c->lastChunk = c->unbounded = c->inData = c->responseSeen = false;
  c->firstChunk = true;
}

// The receive connection's stack: TCP, the entry's proxy, TLS.
int buildRxStack(_mqClient_http_t *h, const _mqClient_hostAddr_t *e) {
  uint8_t shape = kShapeBuilt | (e->socks5Proxy ? kShapeSocks : 0) |
                  (e->httpProxy && !e->socks5Proxy ? kShapeHttpc : 0) | (e->tls ? kShapeTls : 0);
  if (h->rxTop != nullptr && h->rxShape == shape) return MQCLIENT_OK;
  _mqClient_channel_freeTransports(h->rxTop);
  h->rxTop = nullptr;
  h->rxShape = 0;
  bool built = _mqClient_channel_setTransport(&h->rxTop, &_mqClient_tcpTransportOps_g, rxFdCallback, h, &h->rxSocket,
                                              "TCP", MQCLIENT_LOG_NOTICE) == MQCLIENT_OK;
  built = built && (!(shape & kShapeSocks) || _mqClient_channel_addTransport(&h->rxTop, &_mqClient_socks5TransportOps_g,
                                                                             &h->rxProxy, "SOCKS5") == MQCLIENT_OK);
  built = built && (!(shape & kShapeHttpc) || _mqClient_channel_addTransport(&h->rxTop, &_mqClient_httpcTransportOps_g,
                                                                             &h->rxProxy, "HTTPC") == MQCLIENT_OK);
  built = built && (!(shape & kShapeTls) || _mqClient_channel_addTransport(&h->rxTop, &_mqClient_sslClientTransportOps_g,
                                                                           &h->rxSsl, "SSL-client") == MQCLIENT_OK);
  if (!built) return MQCLIENT_FAIL;
  h->rxShape = shape;
  return MQCLIENT_OK;
}

int httpOpen(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, _mqClient_hostAddr_t *host_p) {
  _mqClient_http_t *h = rec(t);
  h->owner_p = owner_p;
  h->self = t;
  h->hostEntry = *host_p;
  h->transportSessionId = 0;
  h->routerTag.clear();
  h->destroyUnderway = h->destroyDone = false;
  h->up = h->wantWrite = h->streamStarted = false;
  h->rollingLimit = 1;
  resetConn(h, &h->txConn);
  resetConn(h, &h->rxConn);
  _mqClient_http_hostAndPath(host_p, &h->host, &h->path);
  if (buildRxStack(h, host_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
  // The receive connection opens once the transport session exists.
  h->rxConn.reopening = false;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Starting HTTP connection (%s) with protocol %s %sfor session '%s', connection '%s'",
               "transmit", _mqClient_http_protocolName(h->protocol), "", ownerName(h), h->txConn.name);
  t->connErrorLogLevel = MQCLIENT_LOG_INFO;
  return t->below->ops.open(owner_p, t->below, host_p);
}

int httpClose(_mqClient_transport_t *t) {
  _mqClient_http_t *h = rec(t);
  _mqClient_httpConn_t *c = &h->txConn;
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  if (h->transportSessionId != 0 && !h->destroyUnderway && !h->destroyDone && c->state == _MQCLIENT_HTTP_READY &&
      !held(c) && c->contentRemaining == 0 && !c->reopening) {
    // Nobody waited for a destroy (a reconnect, a disconnect from the
    // context thread): sent without waiting for its answer, so that the
    // router ends the transport session now rather than when it notices
    // the connections are gone. What this write reports must not replace
    // the error the session fails with.
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Stopping HTTP %s connection %sfor session '%s', connection '%s'",
                 _mqClient_http_protocolName(h->protocol), "", ownerName(h), c->name);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sending HTTP Transport Session destroy for session '%s', connection '%s'",
                 ownerName(h), c->name);
    mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
    h->destroyUnderway = true;
    if (sendTemplate(h, c, kDestroy) == MQCLIENT_OK) c->state = _MQCLIENT_HTTP_DESTROY_SENT;
    _mqClient_error_restore(&saved);
  }
  h->destroyUnderway = true;
  c->txWritten = c->txLen = c->contentRemaining = 0;
  h->self = nullptr;
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  if (h->rxTop != nullptr) h->rxTop->ops.close(h->rxTop);
  return _mqClient_transport_passClose(t);
}

int httpFlush(_mqClient_transport_t *t) { return _mqClient_transport_passFlush(t); }

}  // namespace

void _mqClient_http_hostAndPath(const _mqClient_hostAddr_t *e, std::string *host_p, std::string *path_p) {
  const char *text = e->host_p;
  if (text == nullptr) {
    *host_p = "hostname";
    *path_p = "/";
  } else if (e->path_p != nullptr) {
    host_p->assign(text, (size_t)(e->path_p - text));
    path_p->assign(e->path_p, e->tailLen);
  } else {
    host_p->assign(text, e->hostLen + e->tailLen);
    *path_p = "/";
  }
}

uint32_t _mqClient_http_bodyLimit(int32_t maxContentLen, uint32_t *rolling_p, uint32_t n) {
  uint32_t limit = 0;
  if (maxContentLen > 0) {
    limit = (uint32_t)maxContentLen;
  } else if (maxContentLen == -1) {
    limit = *rolling_p;
    *rolling_p = *rolling_p == 0xFFFFFFFFu ? 65535u : *rolling_p + 1;
  } else if (maxContentLen < -1) {
    uint32_t r = 0;
    _mqClient_randomFill(reinterpret_cast<unsigned char *>(&r), sizeof r);
    limit = 1 + r % (uint32_t)(-(int64_t)maxContentLen);
  }
  return limit == 0 ? n : std::min(n, limit);
}

const char *_mqClient_http_headerValue(const std::string &line, const char *name) {
  size_t n = strlen(name);
  if (line.size() < n || strncasecmp(line.c_str(), name, n) != 0) return nullptr;
  const char *v = line.c_str() + n;
  while (*v == ' ' || *v == '\t') ++v;
  return v;
}

const char *_mqClient_http_protocolName(int32_t code) {
  static const char *kNames[] = {"NULL", "WS_BINARY", "HTTP_BINARY_STREAMING", "HTTP_BINARY"};
  return code >= 0 && code <= 3 ? kNames[code] : "UNKNOWN";
}

int _mqClient_http_statusLine(_mqClient_transportOwner_t *owner_p, const char *connName, const std::string &status,
                              bool allow101, unsigned long *code_p, std::string *reason_p) {
  const char *name = _mqClient_transportOwner_name(owner_p);
  const char *desc = _mqClient_transportOwner_describe(owner_p);
  if (status.size() < 9 || status.compare(0, 7, "HTTP/1.") != 0 || !isdigit((unsigned char)status[7]) ||
      status[8] != ' ') {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "Bad received HTTP version (%s) for session '%s', connection '%s', %s", status.c_str(), name,
                       connName, desc);
    return MQCLIENT_FAIL;
  }
  const char *c = status.c_str() + 9;
  if (!isdigit((unsigned char)*c)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "Missing HTTP response code for session '%s', connection '%s', %s", name, connName, desc);
    return MQCLIENT_FAIL;
  }
  unsigned long code = 0;
  while (isdigit((unsigned char)*c) && code < 100000) code = code * 10 + (unsigned long)(*c++ - '0');
  if (*c != ' ') {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "Bad received HTTP response code (%s) for session '%s', connection '%s', %s", status.c_str() + 9,
                       name, connName, desc);
    return MQCLIENT_FAIL;
  }
  const char *reason = c + 1;
  *code_p = code;
  if (reason_p != nullptr) *reason_p = reason;
  if (code == 200 || (allow101 && code == 101)) return MQCLIENT_OK;
  mqClient_subCode_t sc = _mqClient_error_mapRouterResponse(3, (int32_t)code, reason);
  if (sc != MQCLIENT_SUBCODE_COMMUNICATION_ERROR)
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "HTTP errored response; response code %lu, response string '%s' for session '%s', connection '%s', %s",
                 code, reason, name, connName, desc);
  MQCLIENT_SET_ERROR(sc, MQCLIENT_LOG_NOTICE, "%s", reason);
  return MQCLIENT_FAIL;
}

int _mqClient_http_init(_mqClient_http_t *h, _mqClient_transportOwner_t *owner_p, const _mqClient_sslConfig_t *ssl_p,
                        bool noDelay, const _mqClient_httpSettings_t *settings) {
  h->owner_p = owner_p;
  h->self = nullptr;
  h->protocol = _MQCLIENT_WEB_HTTP_BINARY;
  h->httpMinor = settings->httpMinor;
  h->extraHeaders = settings->extraHeaders != nullptr ? settings->extraHeaders : "";
  h->maxContentLen = settings->maxContentLen;
  h->switchChannels = settings->switchChannels;
  h->rollingLimit = 1;
  h->transportSessionId = 0;
  h->rxTop = nullptr;
  h->rxShape = 0;
  h->txConn.name = h->rxConn.name = "";
  resetConn(h, &h->txConn);
  resetConn(h, &h->rxConn);
  _mqClient_socket_init(&h->rxSocket, noDelay);
  _mqClient_proxy_init(&h->rxProxy);
  _mqClient_sslLayer_init(&h->rxSsl, ssl_p);
  if (!h->initialised) {
    if (_mqClient_mutexInit(&h->mutex) != 0) return MQCLIENT_FAIL;
    if (_mqClient_condition_init(_MQCLIENT_COND_HTTP_DESTROY, &h->destroyCond, owner_p, &h->mutex,
                                 MQCLIENT_LOG_NOTICE) != 0) {
      _mqClient_mutexDestroy(&h->mutex);
      return MQCLIENT_FAIL;
    }
    h->initialised = true;
  }
  _mqClient_condition_setTimeout(&h->destroyCond, settings->destroyTimeoutMs);
  return MQCLIENT_OK;
}

void _mqClient_http_setProtocol(_mqClient_http_t *h, int32_t protocol, bool tls) {
  h->protocol = protocol;
  bool stream = protocol == _MQCLIENT_WEB_HTTP_BINARY_STREAMING;
  if (stream) {
    h->txConn.name = tls ? "https_binary_streaming_Tx" : "http_binary_streaming_Tx";
    h->rxConn.name = tls ? "https_binary_streaming_Rx" : "http_binary_streaming_Rx";
  } else {
    h->txConn.name = tls ? "https_binary_Tx" : "http_binary_Tx";
    h->rxConn.name = tls ? "https_binary_Rx" : "http_binary_Rx";
  }
}

void _mqClient_http_free(_mqClient_http_t *h) {
  if (!h->initialised) return;
  _mqClient_channel_freeTransports(h->rxTop);
  h->rxTop = nullptr;
  _mqClient_sslLayer_free(&h->rxSsl);
  _mqClient_proxy_free(&h->rxProxy);
  _mqClient_condition_destroy(&h->destroyCond);
  _mqClient_mutexDestroy(&h->mutex);
  h->initialised = false;
}

int _mqClient_http_stopConnection(_mqClient_http_t *h) {
  if (!h->initialised) return MQCLIENT_OK;
  _mqClient_mutex_t *sendLock = h->owner_p != nullptr ? h->owner_p->sendLock_p : nullptr;
  if (sendLock != nullptr) _MQCLIENT_MUTEX_LOCK(sendLock);
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  _mqClient_httpConn_t *c = &h->txConn;
  if (h->self == nullptr || h->transportSessionId == 0 || h->destroyUnderway || h->destroyDone) {
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
    if (sendLock != nullptr) _MQCLIENT_MUTEX_UNLOCK(sendLock);
    return MQCLIENT_OK;
  }
  uint64_t expiry = _mqClient_condition_calcAbsExpTime(&h->destroyCond);
  // A request on its way (or its answer) comes first: the destroy
  // follows once the connection is ready again.
  bool now = !c->reopening && !held(c) && c->contentRemaining == 0 && c->state == _MQCLIENT_HTTP_READY;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Stopping HTTP %s connection %sfor session '%s', connection '%s'",
               _mqClient_http_protocolName(h->protocol), now ? "" : "(delayed Transport Session destroy) ",
               ownerName(h), c->name);
  h->destroyUnderway = true;
  int rc = MQCLIENT_OK;
  if (now)
    rc = sendDestroy(h);
  else
    c->delayedDestroy = true;
  bool more = held(c);
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  if (sendLock != nullptr) _MQCLIENT_MUTEX_UNLOCK(sendLock);
  if (rc != MQCLIENT_OK) return rc;
  if (more) askForWrite(h, c);
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  int w = 0;
  while (!h->destroyDone && w == 0) w = _mqClient_condition_wait(&h->destroyCond, expiry, "_mqClient_http_stopConnection");
  bool done = h->destroyDone;
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  return done ? MQCLIENT_OK : MQCLIENT_FAIL;
}

namespace {

// The TCP layer right under the connection's HTTP, or NULL when another
// layer (TLS, a proxy) sits between: a TLS stream belongs to its socket,
// and a proxy layer keeps state of its own tunnel.
_mqClient_transport_t *plainSocket(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  _mqClient_transport_t *b = below(h, c);
  return b != nullptr && b->below == nullptr && _mqClient_socket_connected(b) ? b : nullptr;
}

bool idleForSwitch(const _mqClient_http_t *h, const _mqClient_httpConn_t *c) {
  return !c->reopening && !held(c) && c->contentRemaining == 0 && c->rxEnd == c->rxStart && c->parseState == 0 &&
         h->httpMinor != 0 && h->self != nullptr;
}

}  // namespace

bool _mqClient_http_swapSockets(_mqClient_http_t *h, _mqClient_httpConn_t *c, _mqClient_http_t *o,
                                _mqClient_httpConn_t *oc, _mqClient_transport_t **a_pp,
                                _mqClient_transport_t **b_pp) {
  if (c == oc || !idleForSwitch(h, c) || !idleForSwitch(o, oc) || oc->state != _MQCLIENT_HTTP_READY ||
      o->destroyUnderway || o->destroyDone || o->transportSessionId == 0)
    return false;
  // Another session's connection must lead to the same router.
  if (o != h && (o->host != h->host || o->hostEntry.port != h->hostEntry.port)) return false;
  _mqClient_transport_t *a = plainSocket(h, c), *b = plainSocket(o, oc);
  if (a == nullptr || b == nullptr || a->data_p == b->data_p) return false;
  _mqClient_socket_swapFds(a, b);
  *a_pp = a;
  *b_pp = b;
  return true;
}

const _mqClient_transportOps_t _mqClient_httpTransportOps_g = {
    httpOpen, httpFlush, httpClose, httpWriteVector, httpRead, httpRegister, httpUnregister,
    _mqClient_transport_passControl, txFdCallback};
