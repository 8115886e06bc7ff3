// Decoding the header parameters of one received DMF message into the
// parser's receive message, and the assured-delivery control payload.
//
// Parameter type byte M: M & 0x3F == 0 ends the list (the rest is
// padding). M & 0x20: lightweight, value length M & 3, type (M >> 2) & 7.
// Otherwise full: type M & 0x1F, a length byte L counting the whole
// parameter (L == 0: a 4-byte length follows; L == 1 is an error). Bits
// 6-7 of M say what to do with an unknown type: 01 and 10 drop the message.
#include <cstring>

#include "mqClientDmf.h"
#include "mqClientInt.h"
#include "mqClientMsg.h"

#define PERR(p, fmt, ...)                                                                 \
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, (mqClient_logLevel_t)(p)->errorLogLevel, \
                     fmt, (p)->parserName, __VA_ARGS__)

static const char *sname(_mqClient_dmfParser_t *p) { return p->session_p->name.c_str(); }
static const char *sdesc(_mqClient_dmfParser_t *p) {
  return p->session_p->description.c_str();
}

static bool dropsWhenUnknown(unsigned char m) {
  unsigned top = m >> 6;
  return top == 1 || top == 2;
}

static uint64_t nowMs(void) { return _mqClient_getTimeInUs() / 1000; }

// Points a part of the receive message into the receive buffer; the part's
// reference is one of the parser's pre-counted ones.
static void pointPart(_mqClient_dmfParser_t *p, uint32_t part, char *at, uint32_t size) {
  mqClient_msg_t *m = p->rxMsg_p;
  mqClient_datablock_t *buf = m->partBlocks[_MQCLIENT_PART_RAW];
  if (m->partBlocks[part] && m->partBlocks[part] != buf) _MQCLIENT_DB_RELEASE(m->partBlocks[part]);
  if (m->partBlocks[part] != buf) {
    m->partBlocks[part] = buf;
    p->adjRefCount--;
  }
  m->parts[part].buf_p = at;
  m->parts[part].size = size;
}

static int parseExtended(_mqClient_dmfParser_t *p, unsigned char outer, char *v, uint32_t vlen) {
  mqClient_msg_t *m = p->rxMsg_p;
  char *g = v, *gend = v + vlen;
  while (g < gend) {
    if (gend - g < 2) {
      PERR(p, "%s: Bad size %d for extended type stream parameters, on session '%s', %s",
           (int)(gend - g), sname(p), sdesc(p));
      return -1;
    }
    unsigned char b0 = (unsigned char)g[0];
    uint32_t sub = ((uint32_t)(b0 & 0x0F) << 8) | (unsigned char)g[1];
    uint32_t sc = (b0 >> 4) & 7;
    g += 2;
    int64_t len;
    switch (sc) {
      case 0: case 1: case 2: len = sc; break;
      case 3: len = 4; break;
      case 4: len = 8; break;
      case 5:
        if (gend - g < 1) len = -1;
        else { len = (int64_t)(unsigned char)g[0] - 3; g += 1; }
        break;
      case 6:
        if (gend - g < 2) len = -1;
        else { len = (int64_t)_mqClient_get16(g) - 4; g += 2; }
        break;
      default:
        // No meaning: the rest of the group is skipped, and the outer
        // parameter's bits decide about the message.
        if (dropsWhenUnknown(outer)) p->rxFlags |= _MQCLIENT_RX_FLAG_DROP;
        return 0;
    }
    if (len < 0 || g + len > gend) {
      PERR(p, "%s: Bad size %d for extended type stream parameters, on session '%s', %s",
           (int)len, sname(p), sdesc(p));
      return -1;
    }
    switch (sub) {
      case 40:
        p->gssToken_p = g;
        p->gssTokenLen = (uint32_t)len;
        break;
      case 41:
        if (len != 8) {
          PERR(p, "%s: Bad size %d for extended type parameter AD Ack Msg ID, on session '%s', %s",
               (int)len, sname(p), sdesc(p));
          return -1;
        }
        m->adAckMsgId = _mqClient_get64(g);
        m->intFlags |= _MQCLIENT_MSG_INT_AD_ACK_ID;
        break;
      case 44:
        if (len != 8) {
          PERR(p,
               "%s: Bad size %d for extended type parameter AD Spooler Unique ID, on session "
               "'%s', %s",
               (int)len, sname(p), sdesc(p));
          return -1;
        }
        p->spoolerUniqueId = _mqClient_get64(g);
        p->rxFlags |= _MQCLIENT_RX_FLAG_SPOOLER_ID;
        break;
      case 45:
        if (len != 8) {
          PERR(p,
               "%s: Bad size %d for extended type parameter AD Replication Mate Ack Msg ID, on "
               "session '%s', %s",
               (int)len, sname(p), sdesc(p));
          return -1;
        }
        m->adReplMateAckMsgId = _mqClient_get64(g);
        m->intFlags |= _MQCLIENT_MSG_INT_REPL_MATE_ACK_ID;
        break;
      case 46:
        if (len != 4) {
          PERR(p,
               "%s: Bad size %d for extended type parameter redelivery count, on session '%s', "
               "%s",
               (int)len, sname(p), sdesc(p));
          return -1;
        }
        m->deliveryCount = _mqClient_get32(g) + 1;
        m->msgFlags |= _MQCLIENT_MSG_FLAGS_DELIVERY_COUNT;
        break;
      case 47: case 48: case 49:
        break;
      default:
        if (b0 & 0x80) p->rxFlags |= _MQCLIENT_RX_FLAG_DROP;
        break;
    }
    g += len;
  }
  return 0;
}

static int parseContents(_mqClient_dmfParser_t *p, char *v, uint32_t vlen, char *payload,
                         uint32_t payloadLen, bool *sawParts) {
  uint64_t off = 0;
  uint32_t i = 0;
  while (i + 1 < vlen) {
    unsigned char e = (unsigned char)v[i];
    uint32_t esize = e & 0x0F;
    if (esize < 2 || esize > 5) {
      PERR(p, "%s: Bad contents summary element length of %d, msg size (without header) is %d, "
              "on session '%s', %s",
           (int)esize, (int)payloadLen, sname(p), sdesc(p));
      return -1;
    }
    if (i + esize > vlen) {
      PERR(p, "%s: Bad contents summary element length of %d, msg size (without header) is %d, "
              "on session '%s', %s",
           (int)esize, (int)payloadLen, sname(p), sdesc(p));
      return -1;
    }
    uint32_t len = (uint32_t)_mqClient_getN(v + i + 1, esize - 1);
    uint32_t kind = e >> 4;
    bool fits = off + len <= payloadLen;
    switch (kind) {
      case 1:
        if (!fits) {
          PERR(p, "%s: XML size of %u exceeds available msg payload, msg size is %u, on session "
                  "'%s', %s",
               len, payloadLen, sname(p), sdesc(p));
          return -1;
        }
        if (len) pointPart(p, _MQCLIENT_PART_XML, payload + off, len);
        break;
      case 2:
        if (!fits) {
          PERR(p, "%s: Binary size of %u exceeds available msg payload, msg size is %u, on "
                  "session '%s', %s",
               len, payloadLen, sname(p), sdesc(p));
          return -1;
        }
        if (len) pointPart(p, _MQCLIENT_PART_ATTACHMENT, payload + off, len);
        break;
      case 4:
        if (!fits) {
          PERR(p, "%s: Binary Meta size of %u exceeds available msg payload, msg size is %u, on "
                  "session '%s', %s",
               len, payloadLen, sname(p), sdesc(p));
          return -1;
        }
        if (len) {
          pointPart(p, _MQCLIENT_PART_BINARY_META, payload + off, len);
          const unsigned char *b = (const unsigned char *)(payload + off);
          if (len >= 14 && b[0] == 1 && b[1] == 0 && b[11] == 4 && (b[13] & 0x80)) {
            p->rxMsg_p->msgFlags |= _MQCLIENT_MSG_FLAGS_REPLY;
            if (p->countFlag) p->session_p->stats.rxReplies++;
          }
        }
        break;
      default:
        if (!fits) {
          PERR(p, "%s: Unsupported element (%u) size of %u exceeds available msg payload, msg "
                  "size is %u, on session '%s', %s",
               kind, len, payloadLen, sname(p), sdesc(p));
          return -1;
        }
        break;
    }
    off += len;
    i += esize;
  }
  *sawParts = true;
  return 0;
}

int _mqClient_dmf_frameParam(_mqClient_dmfParser_t *p, char **q_p, const char *end,
                             uint32_t type, uint32_t hdrSize, mqClient_logLevel_t level,
                             const char *from, uint32_t *total_p, uint32_t *hdr_p) {
  char *q = *q_p;
  if (end - q < 2) {
    *q_p = q + 2;
    return 0;
  }
  uint32_t L = (unsigned char)q[1];
  if (L == 1) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, level,
                       "%s: Bad DMF option size of %u for option %d from socket on session "
                       "'%s', %s",
                       p->parserName, L, (int)type, sname(p), sdesc(p));
    return -1;
  }
  if (L != 0) {
    if (L > (uint64_t)(end - q)) {
      *q_p = q + L;
      return 0;
    }
    *total_p = L;
    *hdr_p = 2;
    return 1;
  }
  if (end - q < 6) {
    *q_p = q + 6;
    return 0;
  }
  uint32_t total = _mqClient_get32(q + 2);
  if (total < 6 || total > p->bufRoom || total > (uint64_t)(end - q)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, level,
                       "%s: Bad DMF extended option size of %u for option %d, header size of "
                       "%d, %son session '%s', %s",
                       p->parserName, total, (int)type, (int)hdrSize, from, sname(p), sdesc(p));
    return -1;
  }
  *total_p = total;
  *hdr_p = 6;
  return 1;
}

int _mqClient_dmf_parseHeaderParams(_mqClient_dmfParser_t *p, char *msg, uint32_t hdrLen,
                                    uint32_t msgLen) {
  mqClient_msg_t *m = p->rxMsg_p;
  _mqClient_dmfSession_t *s = p->session_p;
  uint32_t payloadLen = msgLen - hdrLen;
  char *payload = msg + hdrLen;
  char *q = msg + p->fixedHeaderSize;
  char *end = msg + hdrLen;
  bool sawParts = false;
  while (q < end) {
    unsigned char mt = (unsigned char)q[0];
    if ((mt & 0x3F) == 0) {
      q = end;
      break;
    }
    if (mt & 0x20) {
      uint32_t len = mt & 0x03;
      uint32_t type = (mt >> 2) & 0x07;
      if (q + 1 + len > end) {
        q += 1 + len;
        break;
      }
      char *v = q + 1;
      switch (type) {
        case 0:
          p->correlationTag = (uint32_t)_mqClient_getN(v, len);
          p->rxFlags |= _MQCLIENT_RX_FLAG_CORRELATION_TAG;
          break;
        case 1:
          if (len != 2) {
            PERR(p, "%s: Bad topic offset option length of %d, msg size (without header) is %d, "
                    "on session '%s', %s",
                 (int)len, (int)payloadLen, sname(p), sdesc(p));
            return -1;
          }
          break;
        case 2:
          if (len != 2) {
            PERR(p, "%s: Bad queue offset option length of %d, msg size (without header) is %d, "
                    "on session '%s', %s",
                 (int)len, (int)payloadLen, sname(p), sdesc(p));
            return -1;
          }
          break;
        case 3:
          m->msgFlags |= _MQCLIENT_MSG_FLAGS_ACK_IMMEDIATELY;
          break;
        default:
          if (dropsWhenUnknown(mt)) p->rxFlags |= _MQCLIENT_RX_FLAG_DROP;
          break;
      }
      q += 1 + len;
      continue;
    }
    uint32_t type = mt & 0x1F;
    uint32_t total, hl;
    int framed = _mqClient_dmf_frameParam(p, &q, end, type, hdrLen,
                                          (mqClient_logLevel_t)p->errorLogLevel, "", &total, &hl);
    if (framed < 0) return -1;
    if (framed == 0) break;
    char *v = q + hl;
    uint32_t vlen = total - hl;
    auto badSize = [&](const char *what) {
      PERR(p, "%s: Bad %s parameter size of %d, msg size (without header) is %d, on session "
              "'%s', %s",
           what, (int)vlen, (int)payloadLen, sname(p), sdesc(p));
      return -1;
    };
    switch (type) {
      case 1:
        if (vlen != 4) return badSize("Assured Delivery Publisher ID");
        p->publisherId = _mqClient_get32(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_PUBLISHER_ID;
        break;
      case 2:
        if (vlen != 8) return badSize("Assured Delivery Publisher MsgID");
        p->publisherMsgId = _mqClient_get64(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_PUBLISHER_MSG_ID;
        break;
      case 3:
        if (vlen >= 1) m->priority = (unsigned char)v[0];
        break;
      case 4:
        if (vlen == 0) {
          PERR(p, "%s: Bad user data size of %d, msg size (without header) is %d, on session "
                  "'%s'm %s",
               (int)vlen, (int)payloadLen, sname(p), sdesc(p));
          return -1;
        }
        pointPart(p, _MQCLIENT_PART_USER_DATA, v, vlen);
        break;
      case 6:
      case 7:
        break;
      case 8: {
        if (vlen < 4) {
          PERR(p, "%s: Bad response size of %d, msg size (without header) is %d, on session "
                  "'%s', %s",
               (int)vlen, (int)payloadLen, sname(p), sdesc(p));
          return -1;
        }
        p->responseCode = _mqClient_get32(v);
        uint32_t tl = vlen - 4 > 249 ? 249 : vlen - 4;
        memcpy(p->responseText, v + 4, tl);
        p->responseText[tl] = 0;
        p->responseTextLen = tl;
        p->rxFlags |= _MQCLIENT_RX_FLAG_RESPONSE;
        break;
      }
      case 12: {
        uint32_t a = (uint32_t)_mqClient_getN(v, vlen > 4 ? 4 : vlen);
        if (vlen > 4 || a > payloadLen) {
          PERR(p, "%s: Binary size of %u exceeds available msg payload, msg size is %u, on "
                  "session '%s', %s",
               a, payloadLen, sname(p), sdesc(p));
          return -1;
        }
        if (a) pointPart(p, _MQCLIENT_PART_ATTACHMENT, payload + payloadLen - a, a);
        if (payloadLen - a) pointPart(p, _MQCLIENT_PART_XML, payload, payloadLen - a);
        sawParts = true;
        break;
      }
      case 16:
        if (vlen != 1) return badSize("Deliver Mode");
        if (v[0] == 1)
          m->msgFlags |= _MQCLIENT_MSG_FLAGS_PERSISTENT;
        else if (v[0] == 0)
          m->msgFlags |= _MQCLIENT_MSG_FLAGS_NONPERSISTENT;
        break;
      case 17:
        if (vlen != 8) return badSize("AD Message ID");
        m->adMsgId = _mqClient_get64(v);
        m->msgFlags |= _MQCLIENT_MSG_FLAGS_AD_MSG_ID;
        break;
      case 18:
        if (vlen != 8) return badSize("AD Previous Message ID");
        p->adPrevMsgId = _mqClient_get64(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_AD_PREV_MSG_ID;
        break;
      case 19:
        if (vlen != 0) return badSize("Redelivered Flag");
        m->msgFlags |= _MQCLIENT_MSG_FLAGS_REDELIVERED;
        break;
      case 20:
        if (vlen != 4) return badSize("Assured Delivery Time to Live");
        break;
      case 22:
        if (parseContents(p, v, vlen, payload, payloadLen, &sawParts) != 0) return -1;
        break;
      case 23:
        if (vlen != 4) return badSize("Assured Delivery Flow ID");
        p->flowId = _mqClient_get32(v);
        p->rxFlags |= _MQCLIENT_RX_FLAG_FLOW_ID;
        break;
      case 24:
        if (vlen < 2) {
          PERR(p, "%s: Bad topic name size of %d, msg size (without header) is %d, on session "
                  "'%s', %s",
               (int)vlen, (int)payloadLen, sname(p), sdesc(p));
          return -1;
        }
        v[vlen - 1] = 0;
        pointPart(p, _MQCLIENT_PART_TOPIC, v, vlen - 1);
        break;
      case 25:
        if (vlen != 0) return badSize("Flow Redelivered Flag");
        m->msgFlags |= _MQCLIENT_MSG_FLAGS_FLOW_REDELIVERED;
        break;
      case 28:
        if (vlen != 8) return badSize("AD Time To Live");
        m->timeToLive = _mqClient_get64(v);
        if (s->props.calculateMessageExpiration) m->expiration = m->timeToLive + nowMs();
        break;
      case 30:
        if (vlen != 8) return badSize("Topic Sequence Number");
        m->topicSeqNum = _mqClient_get64(v);
        m->msgFlags |= _MQCLIENT_MSG_FLAGS_TOPIC_SEQ_NUM;
        break;
      case 31:
        if (parseExtended(p, mt, v, vlen) != 0) return -1;
        break;
      default:
        if (dropsWhenUnknown(mt)) p->rxFlags |= _MQCLIENT_RX_FLAG_DROP;
        break;
    }
    q += total;
  }
  if (q != end) {
    PERR(p, "%s: Bad DMF header format, (cur/start) = (%p/%p) size of %d from socket on "
            "session '%s', %s",
         (void *)q, (void *)msg, (int)hdrLen, sname(p), sdesc(p));
    return -1;
  }
  if (!sawParts && payloadLen) pointPart(p, _MQCLIENT_PART_ATTACHMENT, payload, payloadLen);
  return 0;
}
