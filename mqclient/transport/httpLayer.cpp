// The HTTP layer: the router's transport session over a transmit and a
// receive connection. See httpLayer.h for the records; the responses are
// read in httpParse.cpp, the connections' events are in httpEvents.cpp,
// channel switching and the destroy wait in httpSwitch.cpp.
#include "httpLayer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "httpLayerInt.h"
#include "impl/mqClientDmf.h"
#include "impl/mqClientOS.h"

using namespace mqClientHttp;

namespace {

// Must equal what dmfMessage returns for a data message, because Content-Length is formatted
// before that message is built. A payload of 100 bytes gives a Content-Length of 122.
const uint32_t kDataHeader = 22;  // the DMF header and a body of 10

// Shapes of the receive stack (bits).
enum : uint8_t { kShapeBuilt = 1, kShapeSocks = 2, kShapeHttpc = 4, kShapeTls = 8 };

// Stores v in four bytes, most significant first, whatever the byte order of the machine: 122
// becomes 00 00 00 7A.
void put32(char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (char)(v >> (24 - 8 * i));
}

// The client's transport-session message with an empty payload; total is
// the length written into it (data messages add their payload). Returns
// its length (22, or 24 for a streaming token).
uint32_t dmfMessage(char *p, uint8_t type, uint64_t id, uint32_t payload) {
  // The streaming token's body has two more bytes than the others, which are zeroed below. The
  // total length written at offset 8 counts a payload that is not copied here: with 100 bytes of
  // payload it says 122 while 22 is returned.
  uint32_t body = type == kStreamToken ? 12 : 10;
  p[0] = 0x03;
  p[1] = (char)0x94;
  p[2] = 0x00;
  p[3] = 0x01;
  put32(p + 4, kDmfHeader);
  put32(p + 8, kDmfHeader + body + payload);
  p[12] = (char)(0x80 | type);
  p[13] = (char)body;
  for (int i = 0; i < 8; ++i) p[14 + i] = (char)(id >> (56 - 8 * i));
  if (type == kStreamToken) p[22] = p[23] = 0;
  return kDmfHeader + body;
}

// "POST <path><tag> HTTP/1.x" and the headers, up to and including
// "Content-Length: "; the length of the prefix or 0 when it does not fit.
uint32_t requestPrefix(_mqClient_http_t *h, char *out, uint32_t room) {
  // The text ends right after "Content-Length: " so that the caller can append the number, the
  // blank line and the body at the returned offset.
  int n = snprintf(out, room, "POST %s%s HTTP/1.%d\r\nHost: %s\r\n%s%s", h->path.c_str(), h->routerTag.c_str(),
                   (int)h->httpMinor, h->host.c_str(), h->extraHeaders.c_str(),
                   "Cache-Control: no-cache\r\nContent-Type: application/octet-stream\r\nContent-Length: ");
  // snprintf returns the length it would have needed, so a result equal to room already means the
  // text was cut, as the terminating NUL takes one byte.
  return n < 0 || (uint32_t)n >= room ? 0 : (uint32_t)n;
}

}  // namespace

namespace mqClientHttp {

// Registers with the layer below the given connection; without one there is nothing to ask.
// dataAbove changes the log text and nothing else.
void askForWrite(_mqClient_http_t *h, _mqClient_httpConn_t *c, bool dataAbove) {
  _mqClient_transport_t *b = below(h, c);
  if (b == nullptr) return;
  if (dataAbove)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Asking for a write event due to buffered data above HTTP for session '%s', connection '%s'",
                 ownerName(h), c->name);
  else
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Asking for a write event due to buffered transmit data in HTTP for session '%s', connection '%s'",
                 ownerName(h), c->name);
  b->ops.registerForFdEvents(h->owner_p, b, _MQCLIENT_FD_WRITE);
}

// Sets the last error and returns FAIL, so callers can return its result directly. The state is
// range-checked before it indexes the names.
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
  // Resumes at the first unwritten byte. With txLen 300 and txWritten 100 it offers 200 bytes; if
  // 50 of them are left over, txWritten becomes 250 and those 50 stay held for the next call.
  struct iovec v = {c->tx + c->txWritten, c->txLen - c->txWritten};
  uint32_t left = (uint32_t)v.iov_len;
  if (b->ops.writeVector(b, &v, 1, &left) != MQCLIENT_OK) {
    // The error of the layer below is wrapped in a message naming this connection. Its subcode is
    // kept when it has one, so the specific cause is still visible to the caller.
    mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
    MQCLIENT_SET_ERROR(e->subCode != MQCLIENT_SUBCODE_OK ? e->subCode : MQCLIENT_SUBCODE_COMMUNICATION_ERROR,
                       connLevel(h),
                       "Could not write HTTP message to '%s' on '%s' error '%s', for session '%s', %s", c->name,
                       b->name, e->errorStr, ownerName(h), ownerDesc(h));
    return MQCLIENT_FAIL;
  }
  c->txWritten += (uint32_t)v.iov_len - left;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Wrote %u buffered bytes from HTTP to the transport for session '%s', connection '%s'",
               (unsigned)v.iov_len - left, ownerName(h), c->name);
  // Both offsets go back to zero once nothing is held, which marks the buffer as free for the next
  // request.
  if (!held(c)) c->txWritten = c->txLen = 0;
  return MQCLIENT_OK;
}

// Writes one request of an empty-payload message (create, token, destroy)
// from the start of the transmit buffer. Caller holds the mutex.
int sendTemplate(_mqClient_http_t *h, _mqClient_httpConn_t *c, uint8_t type) {
  // 24 bytes is the longest message dmfMessage builds without a payload, that of the streaming
  // token.
  char msg[24];
  uint32_t msgLen = dmfMessage(msg, type, h->transportSessionId, 0);
  // Formatting starts at offset 0 and overwrites the buffer, so no held bytes may be left on this
  // connection when this is called. Setting the connection's new state is left to the caller.
  uint32_t n = requestPrefix(h, c->tx, sizeof c->tx);
  int m = n == 0 ? -1 : snprintf(c->tx + n, sizeof c->tx - n, "%u\r\n\r\n", (unsigned)msgLen);
  // The sum also catches a cut second snprintf, since m is the full length it wanted. On failure
  // txLen is unchanged, so a half-formatted request is not sent.
  if (n == 0 || m < 0 || n + (uint32_t)m + msgLen > sizeof c->tx) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Error formatting HTTP session template message (type %d) for session '%s', connection '%s'",
                       (int)type, ownerName(h), c->name);
    return MQCLIENT_FAIL;
  }
  // The message is binary and goes over the NUL that snprintf left behind; from here on txLen, not
  // a terminator, marks the end of the request.
  memcpy(c->tx + n + m, msg, msgLen);
  c->txWritten = 0;
  c->txLen = n + (uint32_t)m + msgLen;
  return writeHeld(h, c);
}

int sendToken(_mqClient_http_t *h) {
  _mqClient_httpConn_t *c = &h->rxConn;
  bool stream = h->protocol == _MQCLIENT_WEB_HTTP_BINARY_STREAMING;
  // Reports OK although nothing was sent, and leaves the connection's state as it was, so callers
  // do not treat a shutdown as an error.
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
  // The state moves on even when part of the token is still held. The remainder then depends on
  // the WRITE event requested next, which is why it is asked for here.
  c->state = _MQCLIENT_HTTP_TOKEN_SENT;
  if (held(c)) askForWrite(h, c);
  return MQCLIENT_OK;
}

// Caller holds the mutex.
int sendDestroy(_mqClient_http_t *h) {
  _mqClient_httpConn_t *c = &h->txConn;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sending HTTP Transport Session destroy for session '%s', connection '%s'",
               ownerName(h), c->name);
  // Cleared before the attempt, so a postponed destroy is tried once and not repeated when the
  // write fails.
  c->delayedDestroy = false;
  int rc = sendTemplate(h, c, kDestroy);
  if (rc != MQCLIENT_OK) return rc;
  c->state = _MQCLIENT_HTTP_DESTROY_SENT;
  return MQCLIENT_OK;
}

}  // namespace mqClientHttp

namespace {

// ---- the layer's operations ----

int httpRead(_mqClient_transport_t *t, char *buf, uint32_t *len_p) {
  // Parses what is already buffered, then reads from below at most once, and repeats the parse.
  // One call can therefore finish one response and begin the next, with payload bytes gathered in
  // buf. *len_p goes in as the room and comes out as the bytes delivered; it stays 0 on failure.
  _mqClient_http_t *h = rec(t);
  _mqClient_httpConn_t *c = &h->rxConn;
  uint32_t want = *len_p, delivered = 0;
  *len_p = 0;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Reading into HTTP (state %u, parse state %u, substate %u, read offset %u, write offset %u, content length remaining %u) for session '%s', connection '%s'",
               (unsigned)c->state, c->parseState, c->subState, c->rxStart, c->rxEnd, c->contentLength, ownerName(h),
               c->name);
  // While the receive connection is being closed and opened again there is no stream to read, so
  // the caller gets zero bytes and no error.
  if (c->reopening) return MQCLIENT_OK;
  bool readBelow = false;
  for (;;) {
    bool complete = false;
    Step last = kNeedMore;
    if (parseHeld(h, c, buf, want, &delivered, &complete, &last) != MQCLIENT_OK) return MQCLIENT_FAIL;
    // A finished response is handled before more is parsed. Bytes held after it are looked at in
    // the next round, unless handling it started a reopen, which ends the loop.
    if (complete) {
      if (rxComplete(h, delivered) != MQCLIENT_OK) return MQCLIENT_FAIL;
      if (c->reopening) break;
      continue;
    }
    // Stops when the caller's buffer is full or the one read from below was already used. The
    // limit keeps a busy connection from holding the context thread in this loop.
    if (last == kCallerFull || delivered >= want || readBelow) break;
    uint32_t got = 0;
    int rc = fill(h, c, &got);
    // A failed read below goes to readFailed, which may absorb it; the bytes delivered so far are
    // then still returned. Other failures of fill end the call at once.
    if (rc != MQCLIENT_OK && (rc != kBelowFailed || readFailed(h, c) != MQCLIENT_OK)) return MQCLIENT_FAIL;
    if (rc != MQCLIENT_OK) break;
    if (got == 0) break;
    readBelow = true;
  }
  *len_p = delivered;
  // Bytes left in this layer's own buffer are no longer in the socket, so it may raise no further
  // READ event for them. Asking for RESUMEREAD makes sure the rest is picked up.
  if (c->rxEnd > c->rxStart && !c->reopening && h->rxTop != nullptr)
    h->rxTop->ops.registerForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
  return MQCLIENT_OK;
}

// One vectored write below the layer; a failure is stored with the
// connection's names at the level of the layer below. Caller holds the mutex.
int writeBelow(_mqClient_http_t *h, _mqClient_httpConn_t *c, _mqClient_transport_t *t, struct iovec *out, int n,
               uint32_t *left_p) {
  // On return *left_p holds the bytes not taken, so a partial write is a success. The caller must
  // have checked that t->below is not NULL.
  int rc = t->below->ops.writeVector(t->below, out, n, left_p);
  if (rc != MQCLIENT_OK) {
    mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
    MQCLIENT_SET_ERROR(e->subCode != MQCLIENT_SUBCODE_OK ? e->subCode : MQCLIENT_SUBCODE_COMMUNICATION_ERROR,
                       connLevel(h),
                       "Could not write HTTP message to '%s' on '%s' error '%s', for session '%s', %s", c->name,
                       t->below->name, e->errorStr, ownerName(h), ownerDesc(h));
  }
  return rc;
}

// Flushes held bytes, continues a POST whose body is incomplete, or starts a new one. *toWrite_p
// counts the session's payload and not this layer's headers. OK with the count unchanged means
// nothing could be taken now, and the sender has to offer the same bytes again.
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
  // What is held may be the rest of a POST's header. Payload written before it would land in the
  // middle of that header, so nothing else goes until the buffer is empty.
  int rc = writeHeld(h, c);
  if (rc != MQCLIENT_OK || held(c)) {
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
    return rc;
  }
  const uint32_t offered = *toWrite_p;
  uint32_t headerLen = 0;
  uint32_t bodyLen;
  // The Content-Length of the open POST is already announced, so the next bytes are its body and
  // need no header. With 60 bytes remaining and 100 offered, 60 go now and the other 40 wait for
  // the next POST.
  if (c->contentRemaining > 0) {
    bodyLen = std::min(c->contentRemaining, offered);
  } else {
    // A new POST has to wait until the router has answered the last one, needs a transport session
    // id, and is not started once a destroy is under way.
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
    // kDataHeader is part of the sum because the data message's header is placed in the same
    // buffer, right behind the HTTP header.
    if (n == 0 || m < 0 || n + (uint32_t)m + kDataHeader > sizeof c->tx) {
      _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Error formatting HTTP header for session '%s', connection '%s'", ownerName(h), c->name);
      return MQCLIENT_FAIL;
    }
    headerLen = n + (uint32_t)m;
    headerLen += dmfMessage(c->tx + headerLen, kData, h->transportSessionId, bodyLen);
    // State and remaining length are set before the write, as the length is fixed by the header
    // from here on. A partial write then leaves exactly what the continuation branch needs.
    c->state = _MQCLIENT_HTTP_DATA_SENT;
    c->contentRemaining = bodyLen;
  }
  // The header and the payload vectors (cut at the body's end) in one
  // write; what does not fit into one call goes in the next.
  struct iovec out[11];
  // The array holds the header and ten payload vectors, or eleven vectors when a POST is being
  // continued.
  int n = 0;
  if (headerLen > 0) out[n++] = {c->tx, headerLen};
  uint32_t payload = 0;
  int next = 0;  // the first vector not in this write
  for (; next < count && n < 11 && payload < bodyLen; ++next) {
    // Cuts the last vector at the end of the body: vectors of 60 and 80 bytes with a body of 100
    // are sent as 60 and 40. Since payload is below bodyLen here, the subtraction cannot wrap.
    uint32_t len = (uint32_t)std::min<uint64_t>(vec[next].iov_len, bodyLen - payload);
    out[n++] = {vec[next].iov_base, len};
    payload += len;
  }
  uint32_t left = headerLen + payload;
  const uint32_t total = left;
  rc = writeBelow(h, c, t, out, n, &left);
  if (rc != MQCLIENT_OK) {
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
    return rc;
  }
  uint32_t written = total - left;
  bool ask = false;
  // Without a header every byte written is payload, so it comes off both the POST's remaining
  // length and the caller's count.
  if (headerLen == 0) {
    c->contentRemaining -= written;
    *toWrite_p = offered - written;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Sent next part of %s (%u bytes out of %u requested, remaining content length %u) from HTTP on %s of "
                 "session '%s'",
                 "POST", written, total, c->contentRemaining, c->name, ownerName(h));
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Sent %s (content length %u bytes, wrote %u of %u bytes) from HTTP on %s of session '%s'", "POST",
                 bodyLen + kDataHeader, written, total, c->name, ownerName(h));
    // With a header of 300 bytes and 120 written, bytes 120 to 299 stay held. No payload was
    // taken, so *toWrite_p and contentRemaining keep their full values.
    if (written < headerLen) {
      // The request has begun: the rest of its header goes before any payload.
      c->txWritten = written;
      c->txLen = headerLen;
      ask = true;
    } else {
      // Header bytes are taken off first, so the caller's count drops by payload alone: a header
      // of 300 and 350 written means 50 bytes taken.
      uint32_t took = written - headerLen;
      // A body of more vectors than one write takes: the rest goes at once
      // when the first write went whole.
      if (left == 0 && payload < bodyLen && next < count) {
        std::vector<struct iovec> rest;
        uint32_t more = 0;
        for (; next < count && payload + more < bodyLen; ++next) {
          uint32_t len = (uint32_t)std::min<uint64_t>(vec[next].iov_len, bodyLen - payload - more);
          rest.push_back({vec[next].iov_base, len});
          more += len;
        }
        uint32_t restLeft = more;
        rc = writeBelow(h, c, t, rest.data(), (int)rest.size(), &restLeft);
        if (rc != MQCLIENT_OK) {
          _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
          return rc;
        }
        took += more - restLeft;
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                     "Sent second part of %s (content length %u bytes, wrote %u of %u bytes) from HTTP on %s of "
                     "session '%s'",
                     "POST", bodyLen + kDataHeader, more - restLeft, more, c->name, ownerName(h));
      }
      c->contentRemaining -= took;
      *toWrite_p = offered - took;
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  // Done after the mutex is released; the mutex is needed for the buffer offsets and not for the
  // registration.
  if (ask) askForWrite(h, c);
  return MQCLIENT_OK;
}

int httpRegister(_mqClient_transportOwner_t *o, _mqClient_transport_t *t, uint32_t events) {
  _mqClient_http_t *h = rec(t);
  // READ interest for this layer's input belongs to the receive stack, so a resume goes to rxTop
  // and not to the stack below.
  if ((events & _MQCLIENT_FD_RESUMEREAD) && h->rxTop != nullptr)
    h->rxTop->ops.registerForFdEvents(o, h->rxTop, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
  if (!(events & _MQCLIENT_FD_WRITE)) return MQCLIENT_OK;
  // The session waits to write: the socket's WRITE events help only when
  // a POST may go now; else the acknowledgement brings the event.
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  // Recorded even when no POST may go yet, so that the wish is still known when the
  // acknowledgement arrives.
  h->wantWrite = true;
  _mqClient_httpConn_t *c = &h->txConn;
  // In DATA_SENT with 40 body bytes remaining this is true; with none remaining it is false.
  // Registering then would make a writable socket report WRITE again and again with nothing
  // allowed to go out.
  bool now = !c->reopening && (held(c) || c->contentRemaining > 0 ||
                                (c->state == _MQCLIENT_HTTP_READY && !h->destroyUnderway));
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  if (now && t->below != nullptr) return t->below->ops.registerForFdEvents(o, t->below, _MQCLIENT_FD_WRITE);
  if (!now)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Stopping write events due to HTTP not ready to send for session '%s', connection '%s'",
                 ownerName(h), c->name);
  return MQCLIENT_OK;
}

int httpUnregister(_mqClient_transportOwner_t *o, _mqClient_transport_t *t, uint32_t events) {
  _mqClient_http_t *h = rec(t);
  // Giving up READ is treated as the end of the connection: interest is dropped on both stacks,
  // not just on the one below.
  if (events & _MQCLIENT_FD_READ) {
    // The session stops listening: the connection is going.
    h->wantWrite = false;
    if (h->rxTop != nullptr) h->rxTop->ops.unregisterForFdEvents(o, h->rxTop, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    return t->below != nullptr ? t->below->ops.unregisterForFdEvents(o, t->below, events) : MQCLIENT_OK;
  }
  if (!(events & _MQCLIENT_FD_WRITE)) return MQCLIENT_OK;
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  h->wantWrite = false;
  // The layer has its own need for WRITE events while bytes are held or a connection is still
  // being set up. The session losing interest must not switch those off.
  bool keep = held(&h->txConn) || h->txConn.reopening || h->txConn.state == _MQCLIENT_HTTP_NEW;
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  if (keep || t->below == nullptr) return MQCLIENT_OK;
  return t->below->ops.unregisterForFdEvents(o, t->below, _MQCLIENT_FD_WRITE);
}

// Returns a connection to its unopened state and drops buffered bytes in both directions. The name
// and the last response's code and text are kept. firstChunk is the one parse flag that starts out
// true.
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
  // A SOCKS5 proxy wins when the entry has both kinds. kShapeBuilt makes even plain TCP nonzero:
  // TCP is 1, and SOCKS5 with TLS is 1 + 2 + 8 = 11.
  uint8_t shape = kShapeBuilt | (e->socks5Proxy ? kShapeSocks : 0) |
                  (e->httpProxy && !e->socks5Proxy ? kShapeHttpc : 0) | (e->tls ? kShapeTls : 0);
  // A stack of the same shape is reused across opens. rxShape is 0 until a build succeeds, so a
  // half-built stack matches no shape and is freed on the next attempt.
  if (h->rxTop != nullptr && h->rxShape == shape) return MQCLIENT_OK;
  _mqClient_channel_freeTransports(h->rxTop);
  h->rxTop = nullptr;
  h->rxShape = 0;
  // Layers are added from the bottom up, so TLS ends up on top and runs through the proxy. The
  // first failure skips the remaining steps.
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
  // Copied because the receive connection is opened later, after this call has returned.
  h->hostEntry = *host_p;
  h->transportSessionId = 0;
  h->routerTag.clear();
  // httpClose leaves destroyUnderway set; unless it is cleared here, a reopened layer would send
  // neither tokens nor new POSTs.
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
  // A destroy can go out only between requests. In the middle of a POST its bytes would be taken
  // as part of that body, so the transport session is then left without one.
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
  // Set also when no destroy was sent, so that a sender arriving later starts no new POST on the
  // closing connection.
  h->destroyUnderway = true;
  c->txWritten = c->txLen = c->contentRemaining = 0;
  h->self = nullptr;
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  // The receive stack is this layer's own and is closed here, outside the mutex; the transmit
  // stack follows through the pass-on close.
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
    // path_p points into the same text as host_p, so their distance is the length of host and
    // port. For "router:443/mq" that is 10, and tailLen 3 covers "/mq".
    host_p->assign(text, (size_t)(e->path_p - text));
    path_p->assign(e->path_p, e->tailLen);
  } else {
    // Without a path the tail follows the host directly: hostLen 6 and tailLen 4 give
    // "router:443".
    host_p->assign(text, e->hostLen + e->tailLen);
    *path_p = "/";
  }
}

// With a limit of 1000, a write of 2500 bytes goes as bodies of 1000, 1000 and 500 over successive
// calls. The result is never above n.
uint32_t _mqClient_http_bodyLimit(int32_t maxContentLen, uint32_t *rolling_p, uint32_t n) {
  uint32_t limit = 0;
  if (maxContentLen > 0) {
    limit = (uint32_t)maxContentLen;
  } else if (maxContentLen == -1) {
    // The limit grows with each call, also when n is smaller than it. At the top of the range it
    // restarts at 65535, as an increment would wrap to 0, which means no limit.
    limit = *rolling_p;
    *rolling_p = *rolling_p == 0xFFFFFFFFu ? 65535u : *rolling_p + 1;
  } else if (maxContentLen < -1) {
    uint32_t r = 0;
    _mqClient_randomFill(reinterpret_cast<unsigned char *>(&r), sizeof r);
    // For -100 this gives 1 to 100. Negating in 64 bits keeps the smallest int32_t from
    // overflowing.
    limit = 1 + r % (uint32_t)(-(int64_t)maxContentLen);
  }
  return limit == 0 ? n : std::min(n, limit);
}

const char *_mqClient_http_headerValue(const std::string &line, const char *name) {
  size_t n = strlen(name);
  // This is a prefix match, so name should include the colon; otherwise a longer header name
  // beginning the same way would match too.
  if (line.size() < n || strncasecmp(line.c_str(), name, n) != 0) return nullptr;
  const char *v = line.c_str() + n;
  while (*v == ' ' || *v == '\t') ++v;
  // Points into line, so it is valid only while that string is unchanged. Blanks at the end of the
  // value are kept.
  return v;
}

const char *_mqClient_http_protocolName(int32_t code) {
  static const char *kNames[] = {"NULL", "WS_BINARY", "HTTP_BINARY_STREAMING", "HTTP_BINARY"};
  return code >= 0 && code <= 3 ? kNames[code] : "UNKNOWN";
}

int _mqClient_http_statusLine(_mqClient_transportOwner_t *owner_p, const char *connName, const std::string &status,
                              bool allow101, unsigned long *code_p, std::string *reason_p,
                              mqClient_logLevel_t errLevel) {
  const char *name = _mqClient_transportOwner_name(owner_p);
  const char *desc = _mqClient_transportOwner_describe(owner_p);
  // For "HTTP/1.1 200 OK" the minor version is at index 7, the space at 8 and the code starts at
  // 9. The size check comes first so that these indexes exist.
  if (status.size() < 9 || status.compare(0, 7, "HTTP/1.") != 0 || !isdigit((unsigned char)status[7]) ||
      status[8] != ' ') {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel,
                       "Bad received HTTP version (%s) for session '%s', connection '%s', %s", status.c_str(), name,
                       connName, desc);
    return MQCLIENT_FAIL;
  }
  // A line of exactly nine characters leaves c at the terminating NUL, which is reported as a
  // missing code.
  const char *c = status.c_str() + 9;
  if (!isdigit((unsigned char)*c)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel,
                       "Missing HTTP response code for session '%s', connection '%s', %s", name, connName, desc);
    return MQCLIENT_FAIL;
  }
  unsigned long code = 0;
  while (isdigit((unsigned char)*c) && code < 100000) code = code * 10 + (unsigned long)(*c++ - '0');
  // The digit loop stops once the value reaches 100000, so an overlong number cannot overflow; its
  // next digit fails this test. The space is required even when no reason text follows, so
  // "HTTP/1.1 200" is rejected.
  if (*c != ' ') {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel,
                       "Bad received HTTP response code (%s) for session '%s', connection '%s', %s", status.c_str() + 9,
                       name, connName, desc);
    return MQCLIENT_FAIL;
  }
  const char *reason = c + 1;
  *code_p = code;
  if (reason_p != nullptr) *reason_p = reason;
  // Other codes fail here, 204 included, but *code_p and the reason are already filled in for the
  // caller. After a malformed line they are untouched.
  if (code == 200 || (allow101 && code == 101)) return MQCLIENT_OK;
  mqClient_subCode_t sc = _mqClient_error_mapRouterResponse(3, (int32_t)code, reason);
  if (sc != MQCLIENT_SUBCODE_COMMUNICATION_ERROR)
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "HTTP errored response; response code %lu, response string '%s' for session '%s', connection '%s', %s",
                 code, reason, name, connName, desc);
  // The reason comes from the peer, so it is passed as an argument and not used as the format
  // string.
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
  // The mutex and the condition are created once and survive repeated inits, so initialised must
  // be false before the first call. If the condition fails, the mutex is undone and the record
  // stays uninitialised.
  if (!h->initialised) {
    if (_mqClient_mutexInit(&h->mutex) != 0) return MQCLIENT_FAIL;
    if (_mqClient_condition_init(_MQCLIENT_COND_HTTP_DESTROY, &h->destroyCond, owner_p, &h->mutex,
                                 MQCLIENT_LOG_NOTICE) != 0) {
      _mqClient_mutexDestroy(&h->mutex);
      return MQCLIENT_FAIL;
    }
    h->initialised = true;
  }
  // Outside the block above, so a later init with other settings still changes the time limit.
  _mqClient_condition_setTimeout(&h->destroyCond, settings->destroyTimeoutMs);
  return MQCLIENT_OK;
}

void _mqClient_http_setProtocol(_mqClient_http_t *h, int32_t protocol, bool tls) {
  h->protocol = protocol;
  bool stream = protocol == _MQCLIENT_WEB_HTTP_BINARY_STREAMING;
  // The names are string literals, so the connections own nothing that needs freeing.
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
  // The stack goes first because its layers use the proxy and TLS records freed after it. The
  // condition was created on the mutex and so goes before it. Clearing initialised makes a second
  // call do nothing.
  _mqClient_channel_freeTransports(h->rxTop);
  h->rxTop = nullptr;
  _mqClient_sslLayer_free(&h->rxSsl);
  _mqClient_proxy_free(&h->rxProxy);
  _mqClient_condition_destroy(&h->destroyCond);
  _mqClient_mutexDestroy(&h->mutex);
  h->initialised = false;
}

// The entries are matched by position, so their order must follow the struct. The last one handles
// events of the transmit stack; the receive stack gets rxFdCallback when it is built.
const _mqClient_transportOps_t _mqClient_httpTransportOps_g = {
    httpOpen, httpFlush, httpClose, httpWriteVector, httpRead, httpRegister, httpUnregister,
    _mqClient_transport_passControl, txFdCallback};
