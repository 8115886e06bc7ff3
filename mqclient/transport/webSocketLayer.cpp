// The WebSocket layer: upgrade handshake, frame writing (with client
// masking) and frame reading. See webSocketLayer.h for the record.
#include "webSocketLayer.h"

#include "httpLayer.h"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "impl/mqClientDmf.h"
#include "impl/mqClientOS.h"

namespace {

_mqClient_webSocket_t *rec(_mqClient_transport_t *t) { return static_cast<_mqClient_webSocket_t *>(t->data_p); }

const char *ownerName(const _mqClient_webSocket_t *w) { return _mqClient_transportOwner_name(w->owner_p); }
mqClient_logLevel_t errLevel(const _mqClient_webSocket_t *w) { return (mqClient_logLevel_t)w->errLevel; }
const char *ownerDesc(const _mqClient_webSocket_t *w) { return _mqClient_transportOwner_describe(w->owner_p); }

// Suffix the WebSocket protocol fixes for the accept value. Both ends append the same bytes to the
// key before hashing, so a change here makes each upgrade fail at the accept check.
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Frame wire numbers.
enum : uint8_t {
  // kFin and kMaskBit share a value but sit in different header bytes: kFin in the first beside
  // the opcode, kMaskBit in the second beside the length.
  kFin = 0x80,
  kOpContinuation = 0,
  kOpBinary = 2,
  kOpClose = 8,
  kMaskBit = 0x80,
  kLen16 = 126,
  kLen64 = 127,
};

// Header of a frame of n payload bytes, key included when masked; its length.
uint32_t frameHeader(uint8_t *h, uint64_t n, const uint8_t *key) {
  // h needs room for 14 bytes, the longest header: 2 fixed bytes, 8 of extended length and 4 of
  // key.
  uint32_t len = 0;
  uint8_t maskBit = key != nullptr ? kMaskBit : 0;
  h[len++] = kFin | kOpBinary;
  // The shortest length form that fits is chosen. Unmasked, n = 125 gives the single byte 0x7D,
  // while n = 300 gives 126, 0x01, 0x2C and a header of 4 bytes, or 8 with a key.
  if (n <= 125) {
    h[len++] = (uint8_t)(maskBit | n);
  } else if (n <= 0xFFFF) {
    h[len++] = maskBit | kLen16;
    h[len++] = (uint8_t)(n >> 8);
    h[len++] = (uint8_t)n;
  } else {
    h[len++] = maskBit | kLen64;
    // Most significant byte first: i = 7 shifts by 56 bits, i = 0 by none.
    for (int i = 7; i >= 0; --i) h[len++] = (uint8_t)(n >> (8 * i));
  }
  if (key != nullptr) {
    memcpy(h + len, key, 4);
    len += 4;
  }
  return len;
}

// XORs in place with the repeating 4-byte key, so the same call masks and unmasks. *pos_p carries
// the place in the key from one piece of a frame to the next: after 6 bytes from position 0 it is
// 2, and the next byte uses key[2]. It must restart at 0 with each new frame.
void applyMask(char *bytes, uint32_t n, const uint8_t *key, uint32_t *pos_p) {
  uint32_t pos = *pos_p;
  for (uint32_t i = 0; i < n; ++i) bytes[i] = (char)((uint8_t)bytes[i] ^ key[(pos + i) & 3]);
  *pos_p = (pos + n) & 3;
}

// Writes the held transmit bytes; OK also when some are still held.
int flushHeld(_mqClient_transport_t *t) {
  // The caller holds the layer's mutex, since tx and its two offsets are shared between the
  // sending thread and the fd callback.
  _mqClient_webSocket_t *w = rec(t);
  if (w->txWritten >= w->txLen) return MQCLIENT_OK;
  struct iovec v = {w->tx + w->txWritten, w->txLen - w->txWritten};
  uint32_t left = (uint32_t)v.iov_len;
  // left goes in as the bytes offered and comes back as the bytes not taken. With 200 held and 50
  // left, txWritten advances by 150 and the last 50 stay held.
  int rc = t->below->ops.writeVector(t->below, &v, 1, &left);
  if (rc != MQCLIENT_OK) return rc;
  w->txWritten += (uint32_t)v.iov_len - left;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Wrote %u buffered bytes from HTTP to the transport for session '%s', connection '%s'",
               (unsigned)v.iov_len - left, ownerName(w), w->connName);
  // Both offsets return to 0 once everything is out, so that the next frame or part of a frame is
  // built from the start of tx.
  if (w->txWritten >= w->txLen) w->txWritten = w->txLen = 0;
  return MQCLIENT_OK;
}

// While this is true tx must not be rebuilt, as its unsent bytes come before anything new on the
// wire.
bool holding(const _mqClient_webSocket_t *w) { return w->txWritten < w->txLen; }

// The WRITE event asked for here comes back to wsFdCallback, which calls flushHeld again.
void askForWrite(_mqClient_transport_t *t) {
  _mqClient_webSocket_t *w = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Asking for a write event due to buffered transmit data in HTTP for session '%s', connection '%s'",
               ownerName(w), w->connName);
  t->below->ops.registerForFdEvents(w->owner_p, t->below, _MQCLIENT_FD_WRITE);
}

// Called with the mutex held, once the layer below reports the connection as writable.
int sendUpgrade(_mqClient_transport_t *t) {
  _mqClient_webSocket_t *w = rec(t);
  unsigned char nonce[16];
  _mqClient_randomFill(nonce, sizeof nonce);
  char key[32];
  // 16 random bytes become 24 base64 characters, which fit in key[32] and are the length the
  // server side checks for.
  _mqClient_base64Encode(nonce, sizeof nonce, key, sizeof key);
  // Kept until the answer arrives: checkUpgradeHead computes the expected accept value from it.
  w->key = key;
  // extraHeaders goes directly before the empty line that ends the head, so each header in it must
  // bring its own CRLF. An empty string adds nothing.
  int n = snprintf(w->tx, sizeof w->tx,
                   "GET %s HTTP/1.%d\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Protocol: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n",
                   w->path.c_str(), (int)w->httpMinor, w->host.c_str(), key, _MQCLIENT_WS_SUBPROTOCOL,
                   w->extraHeaders.c_str());
  // snprintf returns the length it wanted to write, so a value at or above the buffer size means
  // the request was cut off and must not be sent.
  if (n < 0 || (size_t)n >= sizeof w->tx) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Error formatting HTTP WebSocket upgrade request for session '%s', connection '%s'",
                       ownerName(w), w->connName);
    return MQCLIENT_FAIL;
  }
  w->txWritten = 0;
  w->txLen = (uint32_t)n;
  // Set before the write, because a request that goes out only in part is finished by the WRITE
  // handling of this state.
  w->state = _MQCLIENT_WS_UPGRADE_SENT;
  return flushHeld(t);
}

// The head of the upgrade answer (client) or request (server): its first
// line and header lines, without the empty line. FAIL with the last error
// set.
int checkUpgradeHead(_mqClient_webSocket_t *w, const std::string &head) {
  // Splits the head into lines, then checks each header it knows and records it in wsFlags. A
  // header that is present but wrong fails at once; one that is absent shows up in the final flag
  // test.
  size_t pos = 0;
  std::vector<std::string> lines;
  // With <= even an empty head yields one empty line, so lines[0] exists. The last line has no
  // CRLF: e becomes head.size() and pos then passes the end.
  while (pos <= head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    lines.push_back(head.substr(pos, e - pos));
    pos = e + 2;
  }
  // The server's first line is the request line, which says nothing the
  // headers do not.
  unsigned long code = 0;
  // Only the client receives a status line, and a bad one ends the check before the headers are
  // looked at.
  if (!w->server &&
      _mqClient_http_statusLine(w->owner_p, w->connName, lines[0], true, &code, nullptr, errLevel(w)) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  w->wsFlags = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    if (const char *v = _mqClient_http_headerValue(line, "Upgrade:")) {
      if (strcasecmp(v, "websocket") != 0) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel(w),
                           "Bad received HTTP upgrade string (%s) for session '%s', connection '%s', %s", v,
                           ownerName(w), w->connName, ownerDesc(w));
        return MQCLIENT_FAIL;
      }
      w->wsFlags |= _MQCLIENT_WS_FLAG_UPGRADE;
    } else if (const char *v = _mqClient_http_headerValue(line, "Sec-WebSocket-Key:"); v != nullptr && w->server) {
      size_t n = strlen(v);
      // The base64 form of a 16-byte nonce is 24 characters long. Only the length is checked; the
      // text is used as it stands to compute the accept value.
      if (n != 24) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel(w),
                           "Unexpected received HTTP WebSocket key length of %lu for session '%s', connection '%s', %s",
                           (unsigned long)n, ownerName(w), w->connName, ownerDesc(w));
        return MQCLIENT_FAIL;
      }
      w->key.assign(v, n);
      w->wsFlags |= _MQCLIENT_WS_FLAG_KEY;
    } else if (const char *v = _mqClient_http_headerValue(line, "Sec-WebSocket-Accept:")) {
      unsigned char digest[64];
      // Passed in as the room in digest and read afterwards as the decoded length.
      uint32_t size = sizeof digest;
      std::string want = _mqClient_webSocket_acceptValue(w->key);
      unsigned char expect[64];
      uint32_t expectSize = sizeof expect;
      // Both values are decoded and compared as the 20 bytes of a SHA-1 digest. The && order
      // matters: memcmp runs only after both decodes have succeeded and filled their buffers.
      bool good = _mqClient_base64Decode(v, (uint32_t)strlen(v), digest, &size) == 0 && size == 20 &&
                  _mqClient_base64Decode(want.c_str(), (uint32_t)want.size(), expect, &expectSize) == 0 &&
                  memcmp(digest, expect, 20) == 0;
      if (!good) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel(w),
                           "Unexpected received HTTP WebSocket accept string for session '%s', connection '%s', %s",
                           ownerName(w), w->connName, ownerDesc(w));
        return MQCLIENT_FAIL;
      }
      w->wsFlags |= _MQCLIENT_WS_FLAG_ACCEPT;
    } else if (const char *v = _mqClient_http_headerValue(line, "Sec-WebSocket-Protocol:")) {
      std::string list(v);
      bool found = false;
      size_t from = 0;
      // Walks a list separated by commas, spaces or tabs and accepts it if one entry is our
      // subprotocol, in upper or lower case. Neighbouring separators give an empty entry (e ==
      // from), which is skipped.
      while (from < list.size()) {
        size_t e = list.find_first_of(" ,\t", from);
        if (e == std::string::npos) e = list.size();
        // The length test is needed as well: strncasecmp compares e - from characters, so an entry
        // that is merely the beginning of the subprotocol's name would match without it.
        if (e > from && strncasecmp(list.c_str() + from, _MQCLIENT_WS_SUBPROTOCOL, e - from) == 0 &&
            e - from == strlen(_MQCLIENT_WS_SUBPROTOCOL))
          found = true;
        from = e + 1;
      }
      if (!found) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel(w),
                           "Unexpected received HTTP WebSocket protocol string (%s) for session '%s', connection "
                           "'%s', %s",
                           v, ownerName(w), w->connName, ownerDesc(w));
        return MQCLIENT_FAIL;
      }
      w->wsFlags |= _MQCLIENT_WS_FLAG_PROTOCOL;
    }
  }
  // Each side requires what the other must send: the server needs the key, the client the accept
  // value, and both need the upgrade and protocol headers.
  const uint32_t need = _MQCLIENT_WS_FLAG_UPGRADE | _MQCLIENT_WS_FLAG_PROTOCOL |
                        (w->server ? _MQCLIENT_WS_FLAG_KEY : _MQCLIENT_WS_FLAG_ACCEPT);
  if ((w->wsFlags & need) != need) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel(w),
                       "Missing HTTP WebSocket response header elements (flags %d) for session '%s', connection "
                       "'%s, %s'",
                       (int)w->wsFlags, ownerName(w), w->connName, ownerDesc(w));
    return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

// The server's answer to a valid upgrade request, held in tx until written.
int sendUpgradeResponse(_mqClient_transport_t *t) {
  // The caller holds the mutex, and checkUpgradeHead must have stored the client's key first,
  // since the accept value is derived from it.
  _mqClient_webSocket_t *w = rec(t);
  int n = snprintf(w->tx, sizeof w->tx,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %s\r\n\r\n",
                   _mqClient_webSocket_acceptValue(w->key).c_str(), _MQCLIENT_WS_SUBPROTOCOL);
  if (n < 0 || (size_t)n >= sizeof w->tx) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Error formatting HTTP WebSocket upgrade response for session '%s', connection '%s'",
                       ownerName(w), w->connName);
    return MQCLIENT_FAIL;
  }
  w->txWritten = 0;
  w->txLen = (uint32_t)n;
  return flushHeld(t);
}

// Used when rx is full from its first byte and still holds no complete head or frame header, so no
// further read could help. It stores the error and leaves the state to the caller.
void noSpace(_mqClient_webSocket_t *w) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel(w),
                     "Read into HTTP failed due to no space (state %u, parse state %u, sub-state %u, offset %u, bytes "
                     "%u) for session '%s', connection '%s', %s",
                     (unsigned)w->state, w->state == _MQCLIENT_WS_OPEN ? 2u : 0u, w->state == _MQCLIENT_WS_OPEN ? 8u : 1u,
                     w->rxStart, w->rxEnd - w->rxStart, ownerName(w), w->connName, ownerDesc(w));
}

// Reads what the layer below has into the free end of rx.
int fill(_mqClient_transport_t *t, uint32_t *got_p) {
  // OK with *got_p at 0 means either that the layer below had nothing or that rx is full. Callers
  // tell the two apart by testing for rxStart at 0 with rxEnd at the buffer size.
  _mqClient_webSocket_t *w = rec(t);
  // Moves the unread bytes to the front only when it is cheap (32 bytes or fewer) or room is
  // running out: the start is past nine tenths of the buffer, or the end has reached its limit.
  // The move invalidates pointers into rx, so callers take theirs after this call.
  if (w->rxStart > 0 && (w->rxStart > _MQCLIENT_WS_BUFFER_SIZE * 9 / 10 || w->rxEnd - w->rxStart <= 32 ||
                         w->rxEnd == _MQCLIENT_WS_BUFFER_SIZE)) {
    memmove(w->rx, w->rx + w->rxStart, w->rxEnd - w->rxStart);
    w->rxEnd -= w->rxStart;
    w->rxStart = 0;
  }
  *got_p = _MQCLIENT_WS_BUFFER_SIZE - w->rxEnd;
  if (*got_p == 0) return MQCLIENT_OK;
  int rc = t->below->ops.read(t->below, w->rx + w->rxEnd, got_p);
  if (rc != MQCLIENT_OK) {
    mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
    // Copied before the new error is stored, because that may overwrite the record e points to.
    std::string why = e != nullptr ? e->errorStr : "";
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, errLevel(w),
                       "Read failed for HTTP from transport '%s' of session '%s', connection '%s' due to '%s', %s",
                       t->below->name, ownerName(w), w->connName, why.c_str(), ownerDesc(w));
    return MQCLIENT_FAIL;
  }
  w->rxEnd += *got_p;
  return MQCLIENT_OK;
}

// Ends the connection from this layer's side. The state changes first so that a read or write made
// during the upcall is refused, and both events are dropped below before the layers above hear of
// the error.
void failUp(_mqClient_transport_t *t, mqClient_opaqueContext context, int fd) {
  _mqClient_webSocket_t *w = rec(t);
  w->state = _MQCLIENT_WS_FAILED;
  t->below->ops.unregisterForFdEvents(w->owner_p, t->below, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  _mqClient_transport_upcall(t, context, fd, _MQCLIENT_FD_ERROR);
}

// Reads the head of the upgrade answer (client) or request (server); once
// it checks out the connection is open, and the server has answered 101.
// The server's refusal of a request it cannot take, so that an HTTP
// client learns why the connection ends. Best effort: what the write
// reports must not replace the reason stored.
void refuseRequest(_mqClient_transport_t *t) {
  static const char kRefusal[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  // A full copy, taken before the write below can store an error of its own.
  mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
  // The - 1 leaves out the string's terminating zero, which is not part of the answer.
  struct iovec v = {const_cast<char *>(kRefusal), sizeof kRefusal - 1};
  uint32_t left = (uint32_t)v.iov_len;
  // Goes straight to the layer below instead of through tx: failUp follows and drops the WRITE
  // event that would be needed to send a held rest.
  t->below->ops.writeVector(t->below, &v, 1, &left);
  _mqClient_error_restore(&saved);
}

// Keeps filling rx until the empty line that ends the head is found, then checks the head and
// opens the connection. If the head is still incomplete it returns, and the next READ event
// continues with the bytes already in rx.
void readUpgradeHead(_mqClient_transport_t *t, mqClient_opaqueContext context, int fd) {
  _mqClient_webSocket_t *w = rec(t);
  auto refuse = [&]() {
    if (w->server) refuseRequest(t);
    failUp(t, context, fd);
  };
  for (;;) {
    uint32_t got = 0;
    // A failed read gets no refusal, as the connection itself is gone; refuse() is for a head that
    // arrived but cannot be accepted.
    if (fill(t, &got) != MQCLIENT_OK) return failUp(t, context, fd);
    const char *head = w->rx + w->rxStart;
    uint32_t have = w->rxEnd - w->rxStart;
    // The whole unread range is searched each time, since the four bytes may be split between two
    // reads.
    const char *end = static_cast<const char *>(memmem(head, have, "\r\n\r\n", 4));
    if (end == nullptr) {
      if (w->rxStart == 0 && w->rxEnd == _MQCLIENT_WS_BUFFER_SIZE) {
        noSpace(w);
        return refuse();
      }
      // The layer below has nothing more for now. After a read that brought bytes the loop tries
      // again instead of waiting for another event.
      if (got == 0) return;
      continue;
    }
    std::string text(head, (size_t)(end - head));
    // Skips the head and its 4 end bytes. What follows stays in rx and is parsed as frames.
    w->rxStart += (uint32_t)(end + 4 - head);
    if (checkUpgradeHead(w, text) != MQCLIENT_OK) return refuse();
    if (w->server) {
      // The answer is built in tx, which the mutex guards. Whether part of it is still held is
      // read under the same lock.
      _MQCLIENT_MUTEX_LOCK(&w->mutex);
      int rc = sendUpgradeResponse(t);
      bool held = rc == MQCLIENT_OK && holding(w);
      _MQCLIENT_MUTEX_UNLOCK(&w->mutex);
      if (rc != MQCLIENT_OK) return failUp(t, context, fd);
      if (held) askForWrite(t);
    }
    // Set after the 101 answer is in tx. Writers are refused until this point, and wsWriteVector
    // flushes held bytes before it starts a frame, so no frame can overtake the answer.
    w->state = _MQCLIENT_WS_OPEN;
    w->lastFrameFinal = true;
    w->payloadLeft = 0;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "WebSocket upgrade accepted for session '%s', connection '%s'", ownerName(w),
                 w->connName);
    // Frames that came with the answer are read without waiting for the
    // socket.
    if (w->rxEnd > w->rxStart)
      t->below->ops.registerForFdEvents(w->owner_p, t->below, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
    // Tells the layers above that the connection is up, in the same way this layer learns it from
    // below: by a first WRITE event.
    _mqClient_transport_upcall(t, context, fd, _MQCLIENT_FD_WRITE);
    return;
  }
}

// Drives the connection by state: the events of the handshake states are consumed here, and once
// the connection is open they are passed up, apart from a WRITE that held bytes still need.
void wsFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p) {
  auto *t = static_cast<_mqClient_transport_t *>(user_p);
  _mqClient_webSocket_t *w = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Fd %d event(s) %x received in WebSocket state %d for session '%s'", fd, events,
               (int)w->state, ownerName(w));
  // Errors from below go up unchanged in every state; failUp is for failures found in this layer.
  if (events & _MQCLIENT_FD_ERROR) {
    _mqClient_transport_upcall(t, context, fd, events);
    return;
  }
  switch (w->state) {
    case _MQCLIENT_WS_TRANSPORT_OPEN:
      if (!(events & _MQCLIENT_FD_WRITE)) return;
      // READ is registered before the request goes out, so that the answer is noticed however soon
      // it comes.
      t->below->ops.registerForFdEvents(w->owner_p, t->below, _MQCLIENT_FD_READ);
      _MQCLIENT_MUTEX_LOCK(&w->mutex);
      if (sendUpgrade(t) != MQCLIENT_OK) {
        _MQCLIENT_MUTEX_UNLOCK(&w->mutex);
        return failUp(t, context, fd);
      }
      // WRITE stays registered while part of the request is held, as only that event sends the
      // rest.
      if (!holding(w)) t->below->ops.unregisterForFdEvents(w->owner_p, t->below, _MQCLIENT_FD_WRITE);
      _MQCLIENT_MUTEX_UNLOCK(&w->mutex);
      return;
    case _MQCLIENT_WS_UPGRADE_SENT:
      if (events & _MQCLIENT_FD_WRITE) {
        _MQCLIENT_MUTEX_LOCK(&w->mutex);
        int rc = flushHeld(t);
        if (rc == MQCLIENT_OK && !holding(w))
          t->below->ops.unregisterForFdEvents(w->owner_p, t->below, _MQCLIENT_FD_WRITE);
        _MQCLIENT_MUTEX_UNLOCK(&w->mutex);
        if (rc != MQCLIENT_OK) return failUp(t, context, fd);
      }
      // One call can carry both WRITE and READ, so this runs after the flush instead of in place
      // of it.
      if (events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD)) readUpgradeHead(t, context, fd);
      return;
    case _MQCLIENT_WS_AWAIT_UPGRADE:
      // The first WRITE only says the connection is there: the request
      // comes to be read.
      if (events & _MQCLIENT_FD_WRITE) {
        t->below->ops.registerForFdEvents(w->owner_p, t->below, _MQCLIENT_FD_READ);
        t->below->ops.unregisterForFdEvents(w->owner_p, t->below, _MQCLIENT_FD_WRITE);
      }
      if (events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD)) readUpgradeHead(t, context, fd);
      return;
    case _MQCLIENT_WS_OPEN:
      if (events & _MQCLIENT_FD_WRITE) {
        _MQCLIENT_MUTEX_LOCK(&w->mutex);
        // Runs before the upcall, so a layer above that reacts to WRITE finds tx already empty or
        // does not see the event.
        int rc = flushHeld(t);
        bool still = holding(w);
        _MQCLIENT_MUTEX_UNLOCK(&w->mutex);
        if (rc != MQCLIENT_OK) return failUp(t, context, fd);
        // Held frame bytes go first; the layers above write once they are out.
        if (still) events &= ~_MQCLIENT_FD_WRITE;
      }
      // Clearing WRITE may have left no event at all, and then there is nothing to report.
      if (events != 0) _mqClient_transport_upcall(t, context, fd, events);
      return;
    default:
      _mqClient_transport_upcall(t, context, fd, events);
  }
}

// Parses one frame header at rx[rxStart]: 1 parsed, 0 incomplete, FAIL.
int parseFrameHeader(_mqClient_webSocket_t *w) {
  // rxStart moves only when a whole header has been accepted, so a result of 0 can be retried from
  // the same place after more bytes arrive.
  const auto *b = reinterpret_cast<const uint8_t *>(w->rx + w->rxStart);
  uint32_t have = w->rxEnd - w->rxStart;
  if (have < 2) return 0;
  // The header's full length follows from its second byte. 0xFE, for example, is the mask bit plus
  // 126, so 2 + 2 + 4 = 8 bytes are needed before anything more is read.
  uint32_t need = 2;
  uint64_t n = b[1] & 0x7F;
  if (n == kLen16) need += 2;
  if (n == kLen64) need += 8;
  bool masked = (b[1] & kMaskBit) != 0;
  if (masked) need += 4;
  if (have < need) return 0;
  if (n == kLen16) {
    // Big-endian: 0x01 and 0x2C give 300.
    n = ((uint64_t)b[2] << 8) | b[3];
  } else if (n == kLen64) {
    uint32_t upper = ((uint32_t)b[2] << 24) | ((uint32_t)b[3] << 16) | ((uint32_t)b[4] << 8) | b[5];
    // A length of 4 GiB or more is refused, so the frame's length always fits in the lower four
    // bytes.
    if (upper != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel(w),
                         "Bad first four bytes of WebSocket length (%u), expected zero for session '%s', connection "
                         "'%s', %s",
                         upper, ownerName(w), w->connName, ownerDesc(w));
      return MQCLIENT_FAIL;
    }
    n = ((uint64_t)b[6] << 24) | ((uint64_t)b[7] << 16) | ((uint64_t)b[8] << 8) | b[9];
  }
  uint8_t opcode = b[0] & 0x0F;
  bool fin = (b[0] & kFin) != 0;
  // Tested before the fragment rules, so a close is recognised between the fragments of a message
  // too. It is returned as FAIL, and peerClosed lets wsRead tell it from a protocol error.
  if (opcode == kOpClose) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                       "WebSocket Transport connection closed by peer for session '%s', connection '%s', %s",
                       ownerName(w), w->connName, ownerDesc(w));
    w->peerClosed = true;
    return MQCLIENT_FAIL;
  }
  // Together with the next test this keeps fragments in order: after a frame without the final bit
  // only a continuation may follow, and a continuation may not come without such a frame.
  if (opcode == kOpBinary && !w->lastFrameFinal) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel(w),
                       "Received WebSocket data frame with opcode %u when a continuation frame was expected for "
                       "session '%s', connection '%s', %s",
                       (unsigned)opcode, ownerName(w), w->connName, ownerDesc(w));
    return MQCLIENT_FAIL;
  }
  if (opcode == kOpContinuation && w->lastFrameFinal) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel(w),
                       "Received unexpected WebSocket continuation frame for session '%s', connection '%s', %s",
                       ownerName(w), w->connName, ownerDesc(w));
    return MQCLIENT_FAIL;
  }
  // Text, ping and pong frames end here as well; only binary data and its continuations are
  // accepted.
  if (opcode != kOpBinary && opcode != kOpContinuation) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, errLevel(w),
                       "Received unsupported WebSocket opcode (%u) for session '%s', connection '%s', %s",
                       (unsigned)opcode, ownerName(w), w->connName, ownerDesc(w));
    return MQCLIENT_FAIL;
  }
  w->lastFrameFinal = fin;
  w->rxMasked = masked;
  // The key is the last 4 bytes of the header, whichever length form came before it.
  if (masked) memcpy(w->rxKey, b + need - 4, 4);
  // Each frame starts its key from the first byte. wsRead then carries the position on when a
  // payload is delivered in several pieces.
  w->rxKeyPos = 0;
  w->payloadLeft = n;
  w->rxStart += need;
  return 1;
}

// Delivers payload as one stream of bytes, crossing frame borders without reporting them. Each
// round of the loop copies payload, parses a header or reads from below, and OK with *len_p at 0
// means that nothing is available yet.
int wsRead(_mqClient_transport_t *t, char *buf, uint32_t *len_p) {
  _mqClient_webSocket_t *w = rec(t);
  // *len_p is taken as the buffer's size and then zeroed, so every failing return reports no
  // bytes.
  uint32_t want = *len_p, delivered = 0;
  *len_p = 0;
  if (w->state != _MQCLIENT_WS_OPEN) {
    // The call that met the close may have returned OK with the bytes before it, so the reason is
    // stored again for the read that reports the end.
    if (w->peerClosed)
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                         "WebSocket Transport connection closed by peer for session '%s', connection '%s', %s",
                         ownerName(w), w->connName, ownerDesc(w));
    return MQCLIENT_FAIL;
  }
  bool readBelow = false;
  while (delivered < want) {
    uint32_t have = w->rxEnd - w->rxStart;
    if (w->payloadLeft > 0 && have > 0) {
      // The smallest of the frame's rest, the bytes in rx and the room in buf. With 100 left in
      // the frame, 40 in rx and room for 60, 40 are copied and the loop goes on to read more.
      uint32_t n = (uint32_t)std::min<uint64_t>({w->payloadLeft, (uint64_t)have, (uint64_t)(want - delivered)});
      memcpy(buf + delivered, w->rx + w->rxStart, n);
      // Unmasked in the caller's buffer after the copy; rxKeyPos keeps the key in step between
      // pieces.
      if (w->rxMasked) applyMask(buf + delivered, n, w->rxKey, &w->rxKeyPos);
      w->rxStart += n;
      w->payloadLeft -= n;
      delivered += n;
      continue;
    }
    // A frame with an empty payload leaves payloadLeft at 0, so its successor's header is parsed
    // in the next round.
    if (w->payloadLeft == 0 && have > 0) {
      int rc = parseFrameHeader(w);
      if (rc == MQCLIENT_FAIL) {
        w->state = _MQCLIENT_WS_FAILED;
        // What came before the close still reaches the reader; the next
        // read reports the close.
        if (w->peerClosed && delivered > 0) {
          *len_p = delivered;
          // The socket may have no further event to give, so a resumed read is requested to bring
          // the reader back for the close.
          t->below->ops.registerForFdEvents(w->owner_p, t->below, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
          return MQCLIENT_OK;
        }
        return MQCLIENT_FAIL;
      }
      if (rc == 1) continue;
      // An incomplete header is normally completed by the fill below, but not when rx is already
      // full from its first byte.
      if (w->rxStart == 0 && w->rxEnd == _MQCLIENT_WS_BUFFER_SIZE) {
        noSpace(w);
        return MQCLIENT_FAIL;
      }
    }
    if (readBelow) break;  // one read from below per call: the socket had no more
    uint32_t got = 0;
    if (fill(t, &got) != MQCLIENT_OK) {
      w->state = _MQCLIENT_WS_FAILED;
      return MQCLIENT_FAIL;
    }
    // The layer below had nothing; what has been delivered so far is returned.
    if (got == 0) break;
    readBelow = true;
  }
  *len_p = delivered;
  // The caller's buffer is full and more is held: read again without
  // waiting for the socket.
  if (delivered == want && w->rxEnd > w->rxStart)
    t->below->ops.registerForFdEvents(w->owner_p, t->below, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
  return MQCLIENT_OK;
}

// Copies up to n payload bytes from the vectors (skipping the first skip
// bytes) to dst; returns the bytes copied.
uint32_t copyFromVectors(char *dst, uint32_t n, const struct iovec *vec, int count, uint64_t skip) {
  // For vectors of 10 and 20 bytes with skip = 15 and n = 10, the first is passed over, skip drops
  // to 5, and bytes 5 to 14 of the second are copied. The result is below n when the vectors run
  // out.
  uint32_t copied = 0;
  for (int i = 0; i < count && copied < n; ++i) {
    uint64_t len = vec[i].iov_len;
    // With >= a vector that is used up exactly is passed over, and so is an empty one.
    if (skip >= len) {
      skip -= len;
      continue;
    }
    uint32_t take = (uint32_t)std::min<uint64_t>(len - skip, n - copied);
    memcpy(dst + copied, static_cast<const char *>(vec[i].iov_base) + skip, take);
    copied += take;
    // The skip applies to the first vector used; later ones are copied from their start.
    skip = 0;
  }
  return copied;
}

// Payload is copied into tx and masked there, which leaves the caller's bytes unchanged. A byte
// counts as taken once it is in tx, even if the socket has not accepted it: of 1000 offered with
// 300 still held, *toWrite_p comes back as 0 and the caller must not offer those 300 again.
int writeMasked(_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *toWrite_p) {
  _mqClient_webSocket_t *w = rec(t);
  uint64_t taken = 0;
  const uint64_t offered = *toWrite_p;
  // Stops as soon as the layer below takes less than it was given, because tx cannot be refilled
  // while it holds unsent bytes.
  while (!holding(w) && taken < offered) {
    // A new frame starts only when the last one has all its payload. Otherwise this call continues
    // the open frame, with no header and with the key position where it was left, even if that
    // frame began in an earlier call.
    if (w->contentRemaining == 0) {
      // Each frame gets a fresh random key, and its position restarts with it.
      _mqClient_randomFill(w->txKey, 4);
      w->txKeyPos = 0;
      w->contentRemaining = _mqClient_http_bodyLimit(w->maxContentLen, &w->rollingLimit, (uint32_t)(offered - taken));
      w->txLen = frameHeader(reinterpret_cast<uint8_t *>(w->tx), w->contentRemaining, w->txKey);
      w->txWritten = 0;
    }
    // Behind a new header the room is what the header leaves; in the middle of a frame txLen is 0
    // and the whole buffer is free.
    uint32_t room = _MQCLIENT_WS_BUFFER_SIZE - w->txLen;
    uint32_t n = (uint32_t)std::min<uint64_t>(room, w->contentRemaining);
    // taken doubles as the number of bytes to skip, so each round goes on where the last one
    // stopped in the vectors.
    uint32_t copied = copyFromVectors(w->tx + w->txLen, n, vec, count, taken);
    applyMask(w->tx + w->txLen, copied, w->txKey, &w->txKeyPos);
    w->txLen += copied;
    w->contentRemaining -= copied;
    taken += copied;
    int rc = flushHeld(t);
    if (rc != MQCLIENT_OK) return rc;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Sent next part of masked WebSocket frame (%u bytes sent, %u bytes not sent, remaining content "
                 "length %u) from HTTP on %s of session '%s'",
                 copied, w->txLen - w->txWritten, (unsigned)w->contentRemaining, w->connName, ownerName(w));
    // Without this exit the loop would spin, since taken can no longer grow.
    if (copied == 0) {
      // The vectors held fewer bytes than offered: the frame waits for the rest.
      if (w->contentRemaining > 0)
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "reach end of vectors without terminating, txbytes (%d) should be non-zero",
                     (int)(w->txLen - w->txWritten));
      break;
    }
  }
  *toWrite_p = (uint32_t)(offered - taken);
  return MQCLIENT_OK;
}

// Nothing needs masking, so the payload is sent directly from the caller's vectors and only the
// header is built in tx. Payload the layer below does not take stays with the caller, who offers
// it again.
int writePlain(_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *toWrite_p) {
  _mqClient_webSocket_t *w = rec(t);
  const uint64_t offered = *toWrite_p;
  // Stays 0 when the call continues a frame whose header is already out.
  uint32_t headerLen = 0;
  if (w->contentRemaining == 0) {
    w->contentRemaining = _mqClient_http_bodyLimit(w->maxContentLen, &w->rollingLimit, (uint32_t)offered);
    headerLen = frameHeader(reinterpret_cast<uint8_t *>(w->tx), w->contentRemaining, nullptr);
  }
  // The header and up to 16 payload vectors in one write, the payload cut
  // at the frame's end.
  struct iovec out[17];
  int n = 0;
  if (headerLen > 0) out[n++] = {w->tx, headerLen};
  uint64_t payload = 0;
  // Stops at the frame's end, when out is full or when the vectors run out; what is left over is
  // reported as not written.
  for (int i = 0; i < count && n < 17 && payload < w->contentRemaining; ++i) {
    uint64_t len = std::min<uint64_t>(vec[i].iov_len, w->contentRemaining - payload);
    out[n++] = {vec[i].iov_base, (size_t)len};
    payload += len;
  }
  uint32_t left = (uint32_t)(headerLen + payload);
  const uint32_t total = left;
  int rc = t->below->ops.writeVector(t->below, out, n, &left);
  if (rc != MQCLIENT_OK) return rc;
  uint32_t written = total - left;
  // For a 4-byte header of which 2 bytes went out, tx keeps the other 2 as held. *toWrite_p and
  // contentRemaining stay as they were, because no payload was taken and the header already
  // promises all of it.
  if (written < headerLen) {
    // The frame has begun: the rest of its header goes out before any
    // payload byte.
    w->txWritten = written;
    w->txLen = headerLen;
    return MQCLIENT_OK;
  }
  // With a 4-byte header, 300 bytes of payload and 104 written, 100 were payload. contentRemaining
  // drops to 200, and the next call sends the rest without a header.
  uint32_t took = written - headerLen;
  w->contentRemaining -= took;
  *toWrite_p = (uint32_t)(offered - took);
  return MQCLIENT_OK;
}

// Runs on the sending thread while wsFdCallback may flush on another, so the mutex covers the
// state test, the flush and the write as one step.
int wsWriteVector(_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *toWrite_p) {
  _mqClient_webSocket_t *w = rec(t);
  _MQCLIENT_MUTEX_LOCK(&w->mutex);
  // Frames from the server are never masked.
  const bool mask = w->mask && !w->server;
  if (w->state != _MQCLIENT_WS_OPEN) {
    _MQCLIENT_MUTEX_UNLOCK(&w->mutex);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO,
                       "Could not write HTTP message to '%s' on '%s' error '%s', for session '%s', %s", w->connName,
                       t->name, "WebSocket not open", ownerName(w), ownerDesc(w));
    return MQCLIENT_FAIL;
  }
  int rc = flushHeld(t);
  // If older bytes are still held, nothing is taken from the vectors and *toWrite_p is unchanged,
  // although the result is OK. An offer of 0 bytes starts no frame.
  if (rc == MQCLIENT_OK && !holding(w) && *toWrite_p > 0)
    rc = mask ? writeMasked(t, vec, count, toWrite_p) : writePlain(t, vec, count, toWrite_p);
  bool held = holding(w);
  _MQCLIENT_MUTEX_UNLOCK(&w->mutex);
  // The layer asks for its own WRITE event, since the layers above may regard their data as sent
  // and not ask for one.
  if (held) askForWrite(t);
  return rc;
}

// Resets everything that belongs to one connection, so that a record can be opened again without
// leftover bytes, flags or key from the last attempt.
int wsOpen(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, _mqClient_hostAddr_t *host_p) {
  _mqClient_webSocket_t *w = rec(t);
  w->owner_p = owner_p;
  w->state = _MQCLIENT_WS_TRANSPORT_OPEN;
  w->rxStart = w->rxEnd = 0;
  w->txWritten = w->txLen = 0;
  w->payloadLeft = w->contentRemaining = 0;
  w->lastFrameFinal = true;
  w->peerClosed = false;
  w->wsFlags = 0;
  w->rollingLimit = 1;
  w->key.clear();
  _mqClient_http_hostAndPath(host_p, &w->host, &w->path);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Starting HTTP connection (%s) with protocol %s %sfor session '%s', connection '%s'",
               "transmit", "WS_BINARY", w->server ? "as server " : "", ownerName(w), w->connName);
  // A server sends nothing first; it waits for the client's request. The state is set before the
  // layer below is opened, so that its first event finds the right case.
  if (w->server) w->state = _MQCLIENT_WS_AWAIT_UPGRADE;
  t->connErrorLogLevel = MQCLIENT_LOG_INFO;
  w->errLevel = MQCLIENT_LOG_INFO;
  return t->below->ops.open(owner_p, t->below, host_p);
}

// Ends this layer before the ones below, since the close frame still needs their connection.
int wsClose(_mqClient_transport_t *t) {
  _mqClient_webSocket_t *w = rec(t);
  _MQCLIENT_MUTEX_LOCK(&w->mutex);
  // A close frame may be sent only between frames. With bytes held or payload still owed, the peer
  // would read its two bytes as part of the unfinished frame.
  if (w->state == _MQCLIENT_WS_OPEN && !holding(w) && w->contentRemaining == 0) {
    // Best effort: the peer learns the session ended on purpose. What this
    // write may report must not replace the error the session fails with.
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sending HTTP WebSocket close for session '%s', connection '%s'", ownerName(w),
                 w->connName);
    mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
    // The first byte is 0x88, final bit plus close opcode; the second says there is no payload.
    static const char kClose[] = {(char)(kFin | kOpClose), 0};
    struct iovec v = {const_cast<char *>(kClose), 2};
    uint32_t left = 2;
    t->below->ops.writeVector(t->below, &v, 1, &left);
    _mqClient_error_restore(&saved);
  }
  // Changed under the mutex, so a writer on another thread either finished before this or finds
  // the connection closed. Held bytes are then dropped.
  w->state = _MQCLIENT_WS_CLOSED;
  w->txWritten = w->txLen = 0;
  w->contentRemaining = 0;
  _MQCLIENT_MUTEX_UNLOCK(&w->mutex);
  return _mqClient_transport_passClose(t);
}

int wsFlush(_mqClient_transport_t *t) { return _mqClient_transport_passFlush(t); }
int wsRegister(_mqClient_transportOwner_t *o, _mqClient_transport_t *t, uint32_t events) {
  return t->below->ops.registerForFdEvents(o, t->below, events);
}
// Keeps the layers above from removing a WRITE event this layer still needs. Once the held bytes
// are out, wsFdCallback passes WRITE up, and the layer above can drop it then.
int wsUnregister(_mqClient_transportOwner_t *o, _mqClient_transport_t *t, uint32_t events) {
  _mqClient_webSocket_t *w = rec(t);
  // Held frame bytes still need their WRITE event.
  if ((events & _MQCLIENT_FD_WRITE) && w->state == _MQCLIENT_WS_OPEN) {
    _MQCLIENT_MUTEX_LOCK(&w->mutex);
    bool held = holding(w);
    _MQCLIENT_MUTEX_UNLOCK(&w->mutex);
    // Only WRITE is withheld; a READ in the same call is still unregistered.
    if (held) events &= ~_MQCLIENT_FD_WRITE;
  }
  return t->below->ops.unregisterForFdEvents(o, t->below, events);
}

}  // namespace

// Hashes the key as text, without decoding it, followed by the fixed suffix. The 20-byte digest
// becomes 28 base64 characters. The server sends the result, and the client compares it with what
// it received.
std::string _mqClient_webSocket_acceptValue(const std::string &key) {
  std::string input = key + kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  char out[64];
  _mqClient_base64Encode(digest, size, out, sizeof out);
  return out;
}

// May be called again on the same record: the fields are reset, but the mutex is created once.
// initialised must therefore be false before the first call.
int _mqClient_webSocket_init(_mqClient_webSocket_t *w, _mqClient_transportOwner_t *owner_p, const char *connName,
                             bool mask, int32_t httpMinor, const char *extraHeaders) {
  w->owner_p = owner_p;
  // Only the pointer is kept, so the name must outlive the record; extraHeaders is copied.
  w->connName = connName;
  w->state = _MQCLIENT_WS_CLOSED;
  w->mask = mask;
  w->httpMinor = httpMinor;
  w->extraHeaders = extraHeaders != nullptr ? extraHeaders : "";
  w->maxContentLen = 0;
  w->rollingLimit = 1;
  w->rxStart = w->rxEnd = w->txWritten = w->txLen = 0;
  w->payloadLeft = w->contentRemaining = 0;
  w->lastFrameFinal = true;
  w->peerClosed = false;
  w->errLevel = MQCLIENT_LOG_NOTICE;
  if (!w->initialised) {
    // On failure initialised stays false, and a later free leaves the mutex alone.
    if (_mqClient_mutexInit(&w->mutex) != 0) return MQCLIENT_FAIL;
    w->initialised = true;
  }
  return MQCLIENT_OK;
}

// Must be set before the layer is opened, as wsOpen picks its first state by it. It also decides
// which headers are required and turns masking off; init leaves it as it was.
void _mqClient_webSocket_setServer(_mqClient_webSocket_t *w, bool server) { w->server = server; }

void _mqClient_webSocket_free(_mqClient_webSocket_t *w) {
  // Makes a second call, or one on a record that was never set up, do nothing.
  if (!w->initialised) return;
  _mqClient_mutexDestroy(&w->mutex);
  w->initialised = false;
}

// The entries are matched by position, so their order must follow the members of
// _mqClient_transportOps_t.
const _mqClient_transportOps_t _mqClient_webSocketTransportOps_g = {
    wsOpen, wsFlush, wsClose, wsWriteVector, wsRead, wsRegister, wsUnregister, _mqClient_transport_passControl,
    wsFdCallback};
