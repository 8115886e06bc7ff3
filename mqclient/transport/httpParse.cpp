// Reading the HTTP layer's responses: the head lines, the framed
// transport-session messages and their payload, and the reads from the
// layer below with the reopen of a connection that closed.
#include "httpLayer.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "httpLayerInt.h"
#include "impl/mqClientDmf.h"
#include "impl/mqClientOS.h"

using namespace mqClientHttp;

namespace {

// The read position, at nine tenths of the buffer, past which fill moves the held bytes back to
// the front. The product is taken before the division, so a size of 1000 would give 900.
const uint32_t kNoSpaceOffset = _MQCLIENT_HTTP_BUFFER_SIZE * 9 / 10;

// Reads a big-endian 32-bit number: the bytes 00 00 01 2C give 300. Going through uint8_t keeps
// bytes of 0x80 and above from being sign-extended, and the casts keep the shift by 24 out of
// signed int. The caller must have checked that four bytes are there.
uint32_t get32(const char *p) {
  const auto *b = reinterpret_cast<const uint8_t *>(p);
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
// The high word comes first, so eight readable bytes are needed at p.
uint64_t get64(const char *p) { return ((uint64_t)get32(p) << 32) | get32(p + 4); }

// Sets the last error at the connection's level and gives FAIL, so a caller can return the result
// directly. The text goes through "%s" because it can hold bytes from the peer, such as a transfer
// encoding string with a percent sign in it.
int protocolError(_mqClient_http_t *h, _mqClient_httpConn_t *c, _mqClient_transport_t *b, const char *text) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, connLevel(h), "%s", text);
  (void)b;
  (void)c;
  return MQCLIENT_FAIL;
}

// Formats the message and returns from the enclosing function, which therefore must return int and
// have h and c in scope. A text longer than the local array is cut off by snprintf.
#define HTTP_FAIL(...)                                   \
  do {                                                   \
    char text_[1024];                                    \
    snprintf(text_, sizeof text_, __VA_ARGS__);          \
    return protocolError(h, c, below(h, c), text_);      \
  } while (0)

// The router ended the transport session (a destroyed message or an error
// status that says so): FAIL unless our own destroy asked for it.
int sessionEnded(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  // The flag is set and the waiters are woken under one lock, so a thread that tests destroyDone
  // under the mutex before it waits cannot miss the wake-up. destroyUnderway is read under the
  // same lock, to decide whether this end was expected.
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  h->destroyDone = true;
  bool ours = h->destroyUnderway;
  _mqClient_condition_releaseBlockedWaiters(&h->destroyCond, "_mqClient_http_parseDmfTransportSession");
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  // With our own destroy underway this is the expected answer: OK lets the caller go on parsing,
  // so that the rest of the response is still consumed.
  if (ours) return MQCLIENT_OK;
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                     "HTTP Transport Session disconnected by peer for session '%s', connection '%s', %s",
                     ownerName(h), c->name, ownerDesc(h));
  return MQCLIENT_FAIL;
}

// Puts the parser back to waiting for a status line. contentLength, chunked and the other
// per-response fields are left as they are, since headLine resets them when the next status line
// arrives.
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
  // contentLength is what remains of the current chunk, or of the whole body when the response is
  // not chunked. Bytes left over after a bounded message must start another message, so parsing
  // goes back to the fixed header (parse state 1, sub-state 4).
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
  // The chunk is used up, and sub-state 3 expects the line end that follows its data. inData is
  // deliberately not touched here: for a message that spans chunks it tells headLine to resume the
  // payload after the next chunk length.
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
  // The sub-states of the head: 0 is the status line, 1 the header lines, 2 a chunk length line,
  // and 3 the empty line after a chunk's data or after the last chunk.
  switch (c->subState) {
    case 0: {
      unsigned long code = 0;
      std::string reason;
      if (_mqClient_http_statusLine(h->owner_p, c->name, line, false, &code, &reason, connLevel(h)) != MQCLIENT_OK) {
        // A communication error is how the status line check reports that the session is gone;
        // other subcodes fail the read at once. When our own destroy is underway, sessionEnded
        // gives OK and the headers of this response are parsed as usual.
        if (mqClient_getLastErrorInfo()->subCode != MQCLIENT_SUBCODE_COMMUNICATION_ERROR) return MQCLIENT_FAIL;
        // The router no longer knows our transport session.
        if (sessionEnded(h, c) != MQCLIENT_OK) return MQCLIENT_FAIL;
      }
      // Nothing of the previous response may leak into this one: a stale unbounded or inData, for
      // example, would make a later chunk of this response be taken as payload instead of a new
      // message.
      c->chunked = c->lastChunk = c->contentLengthSeen = c->unbounded = c->inData = false;
      c->firstChunk = true;
      c->contentLength = 0;
      c->subState = 1;
      return MQCLIENT_OK;
    }
    case 1: {
      // The empty line ends the headers. A chunked body continues with a chunk length line, while
      // a plain body goes straight to the first message and so needs a length above zero; a
      // missing Content-Length fails here too, as contentLength was reset to 0.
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
          // The test before the multiplication keeps n small enough for 64 bits however many
          // digits arrive. It still lets 429496729 take one more digit, so a result such as
          // 4294967296 is caught by the check after the loop, while 4294967295 passes.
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
        // The whole value is compared, without regard to case, so a list such as "gzip, chunked"
        // is refused.
        if (strcasecmp(v, "chunked") != 0)
          HTTP_FAIL("Bad received HTTP transfer encoding string (%s) for session '%s', connection '%s', %s", v,
                    ownerName(h), c->name, ownerDesc(h));
        if (c->contentLength != 0)
          HTTP_FAIL("Bad received HTTP chunked transfer encoding with non-zero content length (%u) for session '%s', "
                    "connection '%s', %s",
                    (unsigned)c->contentLength, ownerName(h), c->name, ownerDesc(h));
        c->chunked = true;
        c->firstChunk = true;
        // A chunked response on the receive connection marks the stream as started.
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
        // What follows a semicolon on the chunk length line is ignored.
        if (ch == ';') break;  // chunk extensions
        // The limit is tested before each step so that the result fits 32 bits: 0x0FFFFFFF times
        // 16 plus 15 is 0xFFFFFFFF, the largest value that can be reached.
        if (!isxdigit((unsigned char)ch) || n > 0x0FFFFFFFull)
          HTTP_FAIL("Bad received HTTP chunk length character (%u) for session '%s', connection '%s', %s",
                    (unsigned)(unsigned char)ch, ownerName(h), c->name, ownerDesc(h));
        // For the line "1a3" n goes through 1, 26 and 419.
        n = n * 16 + (uint64_t)(isdigit((unsigned char)ch) ? ch - '0' : (tolower((unsigned char)ch) - 'a' + 10));
      }
      if (n == 0) {
        // A chunk of length zero has no data, so the next line must be the empty one that ends the
        // response. lastChunk tells sub-state 3 to finish instead of looking for another chunk
        // length.
        c->lastChunk = true;
        c->subState = 3;
        return MQCLIENT_OK;
      }
      // From here contentLength counts the bytes left in this chunk, and goes down as messages and
      // payload are consumed.
      c->contentLength = (uint32_t)n;
      if (c->firstChunk) {
        c->firstChunk = false;
        c->parseState = 1;
        c->subState = 4;
      } else {
        // The rest of a message that spans chunks, or a new message.
        if (c->unbounded || (c->inData && c->dmfMessageRemaining > 0)) {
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
      // The same empty line closes an ordinary chunk and the whole body; lastChunk tells the two
      // apart.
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
int dmfPart(_mqClient_http_t *h, _mqClient_httpConn_t *c, Step *step) {
  // b points into the receive buffer at the first unconsumed byte. It holds for this call only,
  // since fill may move the bytes.
  const char *b = c->rx + c->rxStart;
  uint32_t have = c->rxEnd - c->rxStart;
  *step = kNeedMore;
  // Moves past n bytes and keeps the read position, the chunk count and the message count in step.
  // The caller must have made sure that n does not exceed contentLength, which would wrap
  // otherwise. A message of unbounded size has no count to lower.
  auto consume = [&](uint32_t n) {
    c->rxStart += n;
    c->contentLength -= n;
    if (!c->unbounded) c->dmfMessageRemaining -= std::min(n, c->dmfMessageRemaining);
  };
  // A message is taken in whole pieces: 4 is the fixed header, 5 its parameters, 6 the message
  // body and 7 payload to skip. If a piece is not fully buffered nothing is consumed, and the same
  // sub-state is tried again after more bytes are read.
  switch (c->subState) {
    case 4: {
      if (have < kDmfHeader) return MQCLIENT_OK;
      uint8_t version = (uint8_t)b[0] & 7, proto = (uint8_t)b[1] & 0x3F;
      if (version != 3)
        HTTP_FAIL("Bad received HTTP Transport Session DMF version (%u) for session '%s', connection '%s', %s",
                  (unsigned)version, ownerName(h), c->name, ownerDesc(h));
      if (proto != 20)
        HTTP_FAIL("Bad received HTTP DMF protocol (%u) for session '%s', connection '%s', %s", (unsigned)proto,
                  ownerName(h), c->name, ownerDesc(h));
      uint32_t hs = get32(b + 4), ms = get32(b + 8);
      // The all-ones size means that the message runs to the end of the response, which makes
      // sense only with chunks; payload is then limited by the chunk lengths instead of a message
      // count.
      c->unbounded = c->chunked && ms == 0xFFFFFFFFu;
      // Room is required for the header plus the smallest body of 10 bytes: a header size of 20
      // needs a message size and a content length of at least 30. The upper bound on hs is tested
      // before hs + 10 is formed, so the sum cannot overflow.
      if (hs < kDmfHeader || hs > 0xFFFF || ms < hs + 10 || c->contentLength < hs + 10)
        HTTP_FAIL("Bad received HTTP Transport Session DMF size (header size %u, message size %u, HTTP content length "
                  "%u) for session '%s', connection '%s', %s",
                  hs, ms, c->contentLength, ownerName(h), c->name, ownerDesc(h));
      c->dmfHeaderSize = hs;
      // The count starts at the full message size, header included, because consume takes the
      // header and the parameters off it as they are passed.
      c->dmfMessageRemaining = ms;
      c->responseSeen = false;
      // 200 stands unless a response parameter says otherwise, and values of an earlier message
      // must not carry over.
      c->responseCode = 200;
      c->responseText.clear();
      consume(kDmfHeader);
      // A header size of exactly 12 means there are no parameters, so the body follows directly.
      c->subState = hs > kDmfHeader ? 5 : 6;
      *step = kProgress;
      return MQCLIENT_OK;
    }
    case 5: {
      uint32_t paramLen = c->dmfHeaderSize - kDmfHeader;
      // The parameters are parsed only when they are all buffered. A block over half the buffer
      // that has not fully arrived is refused rather than waited for.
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
        // A zero type ends the list early; the rest of the block is passed over by the consume
        // after the loop.
        if ((first & 0x3F) == 0) break;
        uint32_t len;
        // The short form carries its total length in the low two bits: a first byte of 0x22 is a
        // parameter of 3 bytes, that byte included.
        if (first & 0x20) {
          len = (uint32_t)(first & 3) + 1;
        } else {
          if (i + 2 > paramLen)
            HTTP_FAIL("Bad HTTP DMF Transport Session header format, option exceeds header boundary for session '%s', "
                      "connection '%s', %s",
                      ownerName(h), c->name, ownerDesc(h));
          // In the long form the second byte is the total length, counting the type and length
          // bytes themselves, which is why 1 is impossible. A zero there means that a 32-bit
          // length follows, which needs six bytes in the block.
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
        // Comparing with what is left avoids forming i + len, which a 32-bit length could
        // overflow.
        if (len > paramLen - i)
          HTTP_FAIL("Bad HTTP DMF Transport Session header format, option exceeds header boundary for session '%s', "
                    "connection '%s', %s",
                    ownerName(h), c->name, ownerDesc(h));
        if (!(first & 0x20) && (first & 0x1F) == 8) {
          // The value starts after two bytes, or after six with the extended length. It is a
          // 32-bit code followed by text: a length of 9 in the plain form gives 9 - 2 - 4 = 3
          // characters.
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
      // Ten bytes are the type, the body length and the 8-byte session id, the part that these
      // messages share. The body length counts those ten bytes too.
      if (have < 10) return MQCLIENT_OK;
      uint8_t type = (uint8_t)b[0] & 0x7F;
      uint32_t bodyLen = (uint8_t)b[1];
      if (bodyLen < 10)
        HTTP_FAIL("Bad HTTP DMF Transport Session message length %u  for message type %u for session '%s', "
                  "connection '%s', %s",
                  bodyLen, (unsigned)type, ownerName(h), c->name, ownerDesc(h));
      // What the message holds beyond its body. With a header size of 20 and a message size of
      // 100, 80 bytes remain here, and a body of 10 leaves 70 of payload. An unbounded message has
      // no such figure, so 0 is used and the checks below leave out its size.
      uint32_t payload = c->unbounded ? 0 : c->dmfMessageRemaining - std::min(bodyLen, c->dmfMessageRemaining);
      // Payload is accepted for data messages and for types above the known ones, which are
      // skipped further down; another known type with bytes after its body is malformed.
      bool payloadAllowed = type == kData || type > kStreamToken;
      if (bodyLen > c->contentLength || (!c->unbounded && bodyLen > c->dmfMessageRemaining) ||
          (payload > 0 && !payloadAllowed))
        HTTP_FAIL("Inconsistent HTTP DMF Transport Session message length %u versus DMF message size of %u, content "
                  "length of %u  for message type %u for session '%s', connection '%s', %s",
                  bodyLen, c->dmfMessageRemaining, c->contentLength, (unsigned)type, ownerName(h), c->name,
                  ownerDesc(h));
      if (have < bodyLen) return MQCLIENT_OK;
      // The router's own error comes before the checks of id and state, so that its code and text
      // reach the last error instead of a complaint about the message's form.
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
        // The state that the connection must be in for this answer: a create waits for created, a
        // token for data, and posted data for its acknowledgement. An answer that nothing asked
        // for fails the read.
        int32_t want = type == kCreated ? _MQCLIENT_HTTP_CREATE_SENT
                       : type == kData  ? _MQCLIENT_HTTP_TOKEN_SENT
                                        : _MQCLIENT_HTTP_DATA_SENT;
        if (c->state != want)
          HTTP_FAIL("Unexpected HTTP DMF Transport Session message type %u in state %d for session '%s', connection "
                    "'%s', %s",
                    (unsigned)type, (int)c->state, ownerName(h), c->name, ownerDesc(h));
      } else if (type <= kStreamToken && type != kDestroyed) {
        // Create, destroy and the stream token are refused here. A destroyed message is allowed in
        // whatever state the connection is, and unknown types pass on to be logged and skipped.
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
      // The body must be taken off the counts before the switch, because afterMessage decides by
      // what is left in contentLength.
      consume(bodyLen);
      switch (type) {
        case kCreated: {
          // The id, the router tag and the ready state change under one lock, so a thread holding
          // the mutex cannot see a ready connection without the id it has to send.
          _MQCLIENT_MUTEX_LOCK(&h->mutex);
          h->transportSessionId = id;
          h->routerTag = tag;
          c->state = _MQCLIENT_HTTP_READY;
          _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
          MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                       "Created HTTP session state, session id 0x%016llx, router tag '%s' for session '%s', connection '%s'",
                       (unsigned long long)id, tag.c_str(), ownerName(h), c->name);
          // Bytes the session could not hand over before the transport
          // session existed go out now.
          if (h->wantWrite) askForWrite(h, c, true);
          break;
        }
        case kDestroyed:
          if (sessionEnded(h, c) != MQCLIENT_OK) return MQCLIENT_FAIL;
          break;
        case kData:
          // The payload stays in the buffer, and parseHeld copies it to the caller from parse
          // state 3. A data message without payload has nothing to deliver and goes on to
          // afterMessage like the others.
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
          // The body is already consumed; sub-state 7 drops the payload of the unknown message
          // without handing it to the caller.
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
      // Skips what is buffered, but no further than the end of the message or of the chunk, so
      // bytes that belong to the next item are left alone.
      uint32_t n = std::min({have, c->dmfMessageRemaining, c->contentLength});
      consume(n);
      if (c->dmfMessageRemaining > 0 && c->contentLength > 0) return MQCLIENT_OK;
      *step = afterMessage(c);
      return MQCLIENT_OK;
    }
    default:
      HTTP_FAIL("Bad HTTP DMF Transport Session parsing sub state (%u) for session '%s', connection '%s'",
                (unsigned)c->subState, ownerName(h), c->name);
  }
}

// True when no answer is awaited and no part of one has been read. Buffered bytes count as well:
// half a status line leaves both parse states at 0, yet the connection is not idle.
bool idle(const _mqClient_httpConn_t *c) {
  return c->state == _MQCLIENT_HTTP_READY && c->parseState == 0 && c->subState == 0 && c->rxEnd == c->rxStart;
}

}  // namespace

namespace mqClientHttp {

// Parses what the connection holds; DMF payload goes to out (up to want
// bytes, *delivered counting them). With out NULL it stops at payload.
// *complete is set when a response ended.
int parseHeld(_mqClient_http_t *h, _mqClient_httpConn_t *c, char *out, uint32_t want, uint32_t *delivered,
              bool *complete, Step *last) {
  // Each round handles one line, one piece of a message or one run of payload, until bytes are
  // lacking, the caller's buffer is full, a response ends or something is malformed.
  for (;;) {
    uint32_t have = c->rxEnd - c->rxStart;
    Step step = kNeedMore;
    if (c->parseState == 3) {
      uint32_t limit = c->unbounded ? c->contentLength : std::min(c->contentLength, c->dmfMessageRemaining);
      // This comes before the test of the caller's buffer, so a read that asked for exactly the
      // payload still gets past its end: with 70 wanted and 70 delivered, the next round can move
      // on to the next chunk length or complete the response.
      if (limit == 0) {
        step = afterMessage(c);
      } else {
        if (out == nullptr || *delivered >= want) {
          *last = have > 0 ? kCallerFull : kNeedMore;
          return MQCLIENT_OK;
        }
        // The run ends at the chunk or message end, at the buffered bytes or at the caller's free
        // space, whichever comes first. With limits of 70, 50 and 60, 50 bytes are copied and the
        // next round asks for more.
        uint32_t n = std::min({limit, have, want - *delivered});
        if (n == 0) {
          *last = kNeedMore;
          return MQCLIENT_OK;
        }
        memcpy(out + *delivered, c->rx + c->rxStart, n);
        *delivered += n;
        c->rxStart += n;
        c->contentLength -= n;
        if (!c->unbounded) c->dmfMessageRemaining -= n;
        continue;
      }
    } else if (c->parseState == 0) {
      const char *p = c->rx + c->rxStart;
      const char *nl = static_cast<const char *>(memchr(p, '\n', have));
      if (nl == nullptr) {
        *last = kNeedMore;
        return MQCLIENT_OK;
      }
      // A bare line feed is refused. Testing nl == p first keeps nl[-1] from looking at a byte
      // before the line.
      if (nl == p || nl[-1] != '\r')
        HTTP_FAIL("Bad received HTTP end of line character (%u) for session '%s', connection '%s', %s", 10u,
                  ownerName(h), c->name, ownerDesc(h));
      // The line is copied without its CR LF, but the read position moves past both: "HTTP/1.1 200
      // OK" gives 15 characters and takes 17 bytes.
      std::string line(p, (size_t)(nl - 1 - p));
      c->rxStart += (uint32_t)(nl + 1 - p);
      if (headLine(h, c, line, &step) != MQCLIENT_OK) return MQCLIENT_FAIL;
    } else if (c->parseState == 1) {
      if (dmfPart(h, c, &step) != MQCLIENT_OK) return MQCLIENT_FAIL;
      if (step == kNeedMore) {
        *last = kNeedMore;
        return MQCLIENT_OK;
      }
    } else {
      HTTP_FAIL("Bad HTTP parsing sub state (%u) for session '%s', connection '%s', %s", (unsigned)c->subState,
                ownerName(h), c->name, ownerDesc(h));
    }
    // Stops at the end of a response even when more bytes are buffered, so that the caller can act
    // on it first; the rest stays for the next call.
    if (step == kComplete) {
      *complete = true;
      *last = kComplete;
      return MQCLIENT_OK;
    }
  }
}

// Reads from the connection's transport into the free end of its buffer.
// FAIL (no room left for an unparsable item) or kBelowFailed, with the
// last error set.
int fill(_mqClient_http_t *h, _mqClient_httpConn_t *c, uint32_t *got_p) {
  *got_p = 0;
  uint32_t left = c->rxEnd - c->rxStart;
  // Moving is put off until it is cheap (at most 32 bytes held) or until the space at the end is
  // nearly or fully gone. memmove is needed because the two ranges may overlap.
  if (c->rxStart > kNoSpaceOffset || left <= 32 || c->rxEnd == _MQCLIENT_HTTP_BUFFER_SIZE) {
    memmove(c->rx, c->rx + c->rxStart, left);
    c->rxEnd = left;
    c->rxStart = 0;
  }
  // Still full after the move means that unconsumed bytes take up the whole buffer, and a read of
  // zero bytes could make no progress.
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
  // n goes in as the free space and comes back as the number of bytes read.
  uint32_t n = _MQCLIENT_HTTP_BUFFER_SIZE - c->rxEnd;
  if (b->ops.read(b, c->rx + c->rxEnd, &n) != MQCLIENT_OK) return kBelowFailed;
  c->rxEnd += n;
  *got_p = n;
  return MQCLIENT_OK;
}

// Closes the connection's transport and opens it again; the connect's
// WRITE event resumes the connection.
int reopen(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  _mqClient_transport_t *b = below(h, c);
  if (b == nullptr) return noChannel(h, c, "_mqClient_http_read");
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Handling HTTP transport re-connection for session '%s', connection '%s'",
               ownerName(h), c->name);
  // Bytes held in both directions belong to the old connection and are dropped, and the parser
  // starts again at a status line. c->state is left alone, so the transport session's progress is
  // not reset with the socket.
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  c->reopening = true;
  c->txWritten = c->txLen = 0;
  c->rxStart = c->rxEnd = 0;
  c->parseState = c->subState = 0;
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  // The reset has to come before the close and open, since the new connection's events must find
  // reopening set and the buffers empty.
  b->ops.close(b);
  int rc = b->ops.open(h->owner_p, b, &h->hostEntry);
  // The failed read that led here may have left an error behind, which must not outlive a reopen
  // that worked.
  if (rc == MQCLIENT_OK) mqClient_resetLastErrorInfo();
  return rc;
}

int closeAfterResponse(_mqClient_http_t *h, _mqClient_httpConn_t *c, uint32_t forCaller) {
  // Logged before the reopen, which clears the positions and parse states shown here. forCaller
  // serves this message alone.
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Returning from HTTP read and actively closing transport (%u bytes read for caller, state %u, parse "
               "state %u, sub-state %u, content length %u, offset %u, bytes %u) for connection '%s', session '%s'",
               forCaller, (unsigned)c->state, c->parseState, c->subState, c->contentLength, c->rxStart,
               c->rxEnd - c->rxStart, c->name, ownerName(h));
  return reopen(h, c);
}

// A failed read from below: a clean close of an idle connection reopens
// it; anything else fails the connection.
int readFailed(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  _mqClient_transport_t *b = below(h, c);
  // The subcode and the text are copied at once, because later calls can replace the last error
  // that e points to.
  mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
  mqClient_subCode_t sc = e->subCode;
  std::string why = e->errorStr;
  MQCLIENT_LOG(connLevel(h), "Read failed for HTTP from transport '%s' of session '%s', connection '%s' due to '%s', %s",
               b != nullptr ? b->name : "", ownerName(h), c->name, why.c_str(), ownerDesc(h));
  // A socket the transport session no longer needs: its end of file must
  // not wake the loop again.
  auto letGo = [&] {
    if (b != nullptr) b->ops.unregisterForFdEvents(h->owner_p, b, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    // The failure is expected here, so its error is cleared and the caller sees OK.
    mqClient_resetLastErrorInfo();
    return MQCLIENT_OK;
  };
  if (h->destroyDone) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Not re-connecting HTTP channel since Transport Session destroy is completed for session '%s', connection '%s'",
                 ownerName(h), c->name);
    return letGo();
  }
  // Only the receive connection is given up while the destroy is in progress. The transmit
  // connection goes on to the test below and may still be reopened.
  if (h->destroyUnderway && c == &h->rxConn) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Not re-connecting HTTP receive channel due to Transport Session destroy in progress for session '%s', connection '%s'",
                 ownerName(h), c->name);
    return letGo();
  }
  // Both conditions are needed: the right kind of error, and no answer pending or partly read.
  // Reopening in the middle of a response would drop its remaining bytes unnoticed.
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
  // Replaces the error from below with one that tells why the connection could not be kept; the
  // original cause is in the log message written at the start.
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                     "Cannot re-connect transport for HTTP due to non-clean close for session '%s', connection '%s', %s",
                     ownerName(h), c->name, ownerDesc(h));
  return MQCLIENT_FAIL;
}

}  // namespace mqClientHttp
