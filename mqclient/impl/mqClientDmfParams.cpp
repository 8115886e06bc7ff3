// Decoding the header parameters of one received DMF message into the
// parser's receive message. The encoding of a type byte is described with
// the parameter vocabulary (mqClientDmfParam.h).
//
// The full parameters and the extended sub-parameters are driven by tables
// of {type, name, accepted value sizes, setter}: a size outside the range
// is a format error whose text names the parameter, and the setter stores
// the value. A type without a setter is unknown to the parser and follows
// the unknown-parameter rule. Loop thread only.
#include <cstring>

#include "mqClientDmf.h"
#include "mqClientDmfParam.h"
#include "mqClientDmfRuleIndex.h"
#include "mqClientInt.h"
#include "mqClientMsg.h"

#define PERR(p, fmt, ...)                                                                 \
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, (mqClient_logLevel_t)(p)->errorLogLevel, \
                     fmt, (p)->parserName, __VA_ARGS__)

static const char *sname(_mqClient_dmfParser_t *p) { return p->session_p->name.c_str(); }
static const char *sdesc(_mqClient_dmfParser_t *p) {
  return p->session_p->description.c_str();
}

static uint64_t nowMs(void) { return _mqClient_getTimeInUs() / 1000; }

// Points a part of the receive message into the receive buffer (buf, the
// raw part's block); the part's reference is one of the parser's
// pre-counted ones. Inlined into each setter: a stream message points three
// parts, and a call apiece cost as much as the stores.
[[gnu::always_inline]] inline void pointPart(_mqClient_dmfParser_t *p, mqClient_msg_t *m,
                                             mqClient_datablock_t *buf, uint32_t part, char *at,
                                             uint32_t size) {
  mqClient_datablock_t *was = m->partBlocks[part];
  if (was != buf) {
    if (was) _MQCLIENT_DB_RELEASE(was);
    _mqClient_msg_setPartBlock(m, part, buf);
    p->adjRefCount--;
  }
  m->parts[part].buf_p = at;
  m->parts[part].size = size;
}

namespace {

// What a setter sees of the message being decoded.
struct ParamCtx {
  _mqClient_dmfParser_t *p;
  mqClient_msg_t *m;
  mqClient_datablock_t *buf;  // the receive buffer's block, which the parts point into
  char *payload;
  uint32_t payloadLen;
  uint8_t typeByte;  // of the full parameter being decoded
  bool sawParts;     // the payload was split by a summary or an attachment length
};

typedef int (*ParamSetter)(ParamCtx &c, char *v, uint32_t n);

constexpr uint32_t kAny = 0xFFFFFFFFu;

// A full header parameter. With `text` the size error has a text of its
// own (same arguments as the common one, without the name); a setter that
// checks more sets its own error and returns -1.
struct ParamRule {
  DmfParam type;
  bool mark;  // written with bit 7
  const char *name;
  uint32_t min, max;
  const char *text;
  ParamSetter set;
};

// An extended sub-parameter.
struct ExtRule {
  DmfExtParam type;
  const char *name;
  uint32_t min, max;
  ParamSetter set;
};

int ignore(ParamCtx &, char *, uint32_t) { return 0; }

int parseExtended(ParamCtx &c, char *v, uint32_t vlen);

// The setters of the parameters every data message carries, which the
// parameter loop calls by name (inlined) as well as through the table.
[[gnu::always_inline]] inline int parseContents(ParamCtx &c, char *v, uint32_t vlen);

[[gnu::always_inline]] inline int setPriority(ParamCtx &c, char *v, uint32_t) {
  c.m->priority = (unsigned char)v[0];
  return 0;
}

// The last value byte is forced to NUL, so the topic is a C string.
[[gnu::always_inline]] inline int setTopic(ParamCtx &c, char *v, uint32_t n) {
  v[n - 1] = 0;
  pointPart(c.p, c.m, c.buf, _MQCLIENT_PART_TOPIC, v, n - 1);
  return 0;
}

constexpr ParamRule kParams[] = {
    {DmfParam::PublisherId, false, "Assured Delivery Publisher ID", 4, 4, nullptr,
     [](ParamCtx &c, char *v, uint32_t) {
       c.p->publisherId = _mqClient_get32(v);
       c.p->rxFlags |= _MQCLIENT_RX_FLAG_PUBLISHER_ID;
       return 0;
     }},
    {DmfParam::PublisherMsgId, false, "Assured Delivery Publisher MsgID", 8, 8, nullptr,
     [](ParamCtx &c, char *v, uint32_t) {
       c.p->publisherMsgId = _mqClient_get64(v);
       c.p->rxFlags |= _MQCLIENT_RX_FLAG_PUBLISHER_MSG_ID;
       return 0;
     }},
    // Longer values are accepted: the first byte is the priority.
    {DmfParam::Priority, false, "Priority", 1, kAny, nullptr, setPriority},
    {DmfParam::UserData, false, "user data", 1, kAny,
     "%s: Bad user data size of %d, msg size (without header) is %d, on session '%s'm %s",
     [](ParamCtx &c, char *v, uint32_t n) {
       pointPart(c.p, c.m, c.buf, _MQCLIENT_PART_USER_DATA, v, n);
       return 0;
     }},
    // Kept for the peer login of a listening session.
    {DmfParam::UserName, false, "user name", 0, kAny, nullptr,
     [](ParamCtx &c, char *v, uint32_t n) {
       c.p->userName_p = v;
       c.p->userNameLen = n;
       return 0;
     }},
    {DmfParam::Password, false, "password", 0, kAny, nullptr,
     [](ParamCtx &c, char *v, uint32_t n) {
       c.p->password_p = v;
       c.p->passwordLen = n;
       return 0;
     }},
    {DmfParam::Response, false, "response", 4, kAny,
     "%s: Bad response size of %d, msg size (without header) is %d, on session '%s', %s",
     [](ParamCtx &c, char *v, uint32_t n) {
       _mqClient_dmfParser_t *p = c.p;
       p->responseCode = _mqClient_get32(v);
       uint32_t tl = n - 4 > 249 ? 249 : n - 4;
       memcpy(p->responseText, v + 4, tl);
       p->responseText[tl] = 0;
       p->responseTextLen = tl;
       p->rxFlags |= _MQCLIENT_RX_FLAG_RESPONSE;
       return 0;
     }},
    {DmfParam::AttachmentLength, false, "attachment length", 0, kAny, nullptr,
     [](ParamCtx &c, char *v, uint32_t n) {
       _mqClient_dmfParser_t *p = c.p;
       uint32_t a = (uint32_t)_mqClient_getN(v, n > 4 ? 4 : n);
       if (n > 4 || a > c.payloadLen) {
         PERR(p, "%s: Binary size of %u exceeds available msg payload, msg size is %u, on "
                 "session '%s', %s",
              a, c.payloadLen, sname(p), sdesc(p));
         return -1;
       }
       if (a) pointPart(p, c.m, c.buf, _MQCLIENT_PART_ATTACHMENT, c.payload + c.payloadLen - a, a);
       if (c.payloadLen - a) pointPart(p, c.m, c.buf, _MQCLIENT_PART_XML, c.payload, c.payloadLen - a);
       c.sawParts = true;
       return 0;
     }},
    {DmfParam::DeliverMode, true, "Deliver Mode", 1, 1, nullptr,
     [](ParamCtx &c, char *v, uint32_t) {
       if (v[0] == 1)
         c.m->msgFlags |= _MQCLIENT_MSG_FLAGS_PERSISTENT;
       else if (v[0] == 0)
         c.m->msgFlags |= _MQCLIENT_MSG_FLAGS_NONPERSISTENT;
       return 0;
     }},
    {DmfParam::AdMsgId, true, "AD Message ID", 8, 8, nullptr,
     [](ParamCtx &c, char *v, uint32_t) {
       c.m->adMsgId = _mqClient_get64(v);
       c.m->msgFlags |= _MQCLIENT_MSG_FLAGS_AD_MSG_ID;
       return 0;
     }},
    {DmfParam::AdPrevMsgId, true, "AD Previous Message ID", 8, 8, nullptr,
     [](ParamCtx &c, char *v, uint32_t) {
       c.p->adPrevMsgId = _mqClient_get64(v);
       c.p->rxFlags |= _MQCLIENT_RX_FLAG_AD_PREV_MSG_ID;
       return 0;
     }},
    {DmfParam::Redelivered, true, "Redelivered Flag", 0, 0, nullptr,
     [](ParamCtx &c, char *, uint32_t) {
       c.m->msgFlags |= _MQCLIENT_MSG_FLAGS_REDELIVERED;
       return 0;
     }},
    {DmfParam::AdTtlOld, false, "Assured Delivery Time to Live", 4, 4, nullptr, ignore},
    {DmfParam::ContentsSummary, true, "contents summary", 0, kAny, nullptr,
     parseContents},
    {DmfParam::AdFlowId, false, "Assured Delivery Flow ID", 4, 4, nullptr,
     [](ParamCtx &c, char *v, uint32_t) {
       c.p->flowId = _mqClient_get32(v);
       c.p->rxFlags |= _MQCLIENT_RX_FLAG_FLOW_ID;
       return 0;
     }},
    {DmfParam::Topic, true, "topic", 2, kAny,
     "%s: Bad topic name size of %d, msg size (without header) is %d, on session '%s', %s",
     setTopic},
    {DmfParam::FlowRedelivered, false, "Flow Redelivered Flag", 0, 0, nullptr,
     [](ParamCtx &c, char *, uint32_t) {
       c.m->msgFlags |= _MQCLIENT_MSG_FLAGS_FLOW_REDELIVERED;
       return 0;
     }},
    {DmfParam::AdTtl, false, "AD Time To Live", 8, 8, nullptr,
     [](ParamCtx &c, char *v, uint32_t) {
       c.m->timeToLive = _mqClient_get64(v);
       if (c.p->session_p->props.calculateMessageExpiration)
         c.m->expiration = c.m->timeToLive + nowMs();
       return 0;
     }},
    {DmfParam::TopicSeqNum, false, "Topic Sequence Number", 8, 8, nullptr,
     [](ParamCtx &c, char *v, uint32_t) {
       c.m->topicSeqNum = _mqClient_get64(v);
       c.m->msgFlags |= _MQCLIENT_MSG_FLAGS_TOPIC_SEQ_NUM;
       return 0;
     }},
    {DmfParam::Extended, false, "extended", 0, kAny, nullptr,
     [](ParamCtx &c, char *v, uint32_t n) { return parseExtended(c, v, n); }},
};

constexpr ExtRule kExtParams[] = {
    {DmfExtParam::GssToken, "GSS token", 0, kAny,
     [](ParamCtx &c, char *v, uint32_t n) {
       c.p->gssToken_p = v;
       c.p->gssTokenLen = n;
       return 0;
     }},
    {DmfExtParam::AdAckMsgId, "AD Ack Msg ID", 8, 8,
     [](ParamCtx &c, char *v, uint32_t) {
       c.m->adAckMsgId = _mqClient_get64(v);
       c.m->intFlags |= _MQCLIENT_MSG_INT_AD_ACK_ID;
       return 0;
     }},
    {DmfExtParam::AdSpoolerUniqueId, "AD Spooler Unique ID", 8, 8,
     [](ParamCtx &c, char *v, uint32_t) {
       c.p->spoolerUniqueId = _mqClient_get64(v);
       c.p->rxFlags |= _MQCLIENT_RX_FLAG_SPOOLER_ID;
       return 0;
     }},
    {DmfExtParam::AdReplMateAckMsgId, "AD Replication Mate Ack Msg ID", 8, 8,
     [](ParamCtx &c, char *v, uint32_t) {
       c.m->adReplMateAckMsgId = _mqClient_get64(v);
       c.m->intFlags |= _MQCLIENT_MSG_INT_REPL_MATE_ACK_ID;
       return 0;
     }},
    {DmfExtParam::RedeliveryCount, "redelivery count", 4, 4,
     [](ParamCtx &c, char *v, uint32_t) {
       c.m->deliveryCount = _mqClient_get32(v) + 1;
       c.m->msgFlags |= _MQCLIENT_MSG_FLAGS_DELIVERY_COUNT;
       return 0;
     }},
    {DmfExtParam::OAuth2IssuerId, "OAuth 2.0 issuer identifier", 0, kAny, ignore},
    {DmfExtParam::OidcIdToken, "OIDC id token", 0, kAny, ignore},
    {DmfExtParam::OAuth2AccessToken, "OAuth 2.0 access token", 0, kAny, ignore},
};

// Full types are 5 bits.
constexpr _mqClient_dmfRuleIndex<ParamRule, 32> kParamIndex(kParams);

const ParamRule *paramRule(uint32_t type) { return kParamIndex.find(type); }

// The rule of a type the table has, as a constant.
constexpr const ParamRule &ruleOf(DmfParam t) { return *kParamIndex.find((uint32_t)t); }

[[gnu::noinline, gnu::cold]] int sizeError(_mqClient_dmfParser_t *p, const ParamRule &r,
                                           uint32_t vlen, uint32_t payloadLen) {
  if (r.text)
    PERR(p, r.text, (int)vlen, (int)payloadLen, sname(p), sdesc(p));
  else
    PERR(p, "%s: Bad %s parameter size of %d, msg size (without header) is %d, on session "
            "'%s', %s",
         r.name, (int)vlen, (int)payloadLen, sname(p), sdesc(p));
  return -1;
}

// A full parameter of rule r: its value size tested, then its setter.
[[gnu::noinline]] int applyRule(ParamCtx &c, const ParamRule &r, uint8_t mt, char *v,
                                uint32_t vlen) {
  if (vlen < r.min || vlen > r.max) return sizeError(c.p, r, vlen, c.payloadLen);
  c.typeByte = mt;
  return r.set(c, v, vlen);
}

// The same for type T, whose setter is `set`, inlined.
template <DmfParam T, ParamSetter set>
[[gnu::always_inline]] inline int applyRuleOf(ParamCtx &c, uint8_t mt, char *v, uint32_t vlen) {
  constexpr const ParamRule &r = ruleOf(T);
  static_assert(r.set == set, "the table's setter of the type");
  if (vlen < r.min || vlen > r.max) return sizeError(c.p, r, vlen, c.payloadLen);
  c.typeByte = mt;
  return set(c, v, vlen);
}

const ExtRule *extRule(uint32_t type) {
  for (const ExtRule &r : kExtParams)
    if ((uint32_t)r.type == type) return &r;
  return nullptr;
}

int parseExtended(ParamCtx &c, char *v, uint32_t vlen) {
  _mqClient_dmfParser_t *p = c.p;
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
    switch ((DmfExtSize)sc) {
      case DmfExtSize::Four: len = 4; break;
      case DmfExtSize::Eight: len = 8; break;
      case DmfExtSize::Length8:
        if (gend - g < 1) len = -1;
        else { len = (int64_t)(unsigned char)g[0] - 3; g += 1; }
        break;
      case DmfExtSize::Length16:
        if (gend - g < 2) len = -1;
        else { len = (int64_t)_mqClient_get16(g) - 4; g += 2; }
        break;
      case DmfExtSize::Invalid:
        // No meaning: the rest of the group is skipped, and the outer
        // parameter's bits decide about the message.
        if (dmfDropsWhenUnknown(c.typeByte)) p->rxFlags |= _MQCLIENT_RX_FLAG_DROP;
        return 0;
      default: len = sc; break;  // codes 0-2: that many bytes
    }
    if (len < 0 || g + len > gend) {
      PERR(p, "%s: Bad size %d for extended type stream parameters, on session '%s', %s",
           (int)len, sname(p), sdesc(p));
      return -1;
    }
    uint32_t n = (uint32_t)len;
    if (const ExtRule *r = extRule(sub)) {
      if (n < r->min || n > r->max) {
        PERR(p, "%s: Bad size %d for extended type parameter %s, on session '%s', %s", (int)len,
             r->name, sname(p), sdesc(p));
        return -1;
      }
      if (r->set(c, g, n) != 0) return -1;
    } else if (b0 & kDmfExtDropWhenUnknown) {
      p->rxFlags |= _MQCLIENT_RX_FLAG_DROP;
    }
    g += len;
  }
  return 0;
}

// Inlined into the parameter loop: every data message has a summary.
[[gnu::always_inline]] inline int parseContents(ParamCtx &c, char *v, uint32_t vlen) {
  _mqClient_dmfParser_t *p = c.p;
  char *const payload = c.payload;
  const uint32_t payloadLen = c.payloadLen;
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
      case (uint32_t)DmfContentKind::Xml:
        if (!fits) {
          PERR(p, "%s: XML size of %u exceeds available msg payload, msg size is %u, on session "
                  "'%s', %s",
               len, payloadLen, sname(p), sdesc(p));
          return -1;
        }
        if (len) pointPart(p, c.m, c.buf, _MQCLIENT_PART_XML, payload + off, len);
        break;
      case (uint32_t)DmfContentKind::Attachment:
        if (!fits) {
          PERR(p, "%s: Binary size of %u exceeds available msg payload, msg size is %u, on "
                  "session '%s', %s",
               len, payloadLen, sname(p), sdesc(p));
          return -1;
        }
        if (len) pointPart(p, c.m, c.buf, _MQCLIENT_PART_ATTACHMENT, payload + off, len);
        break;
      case (uint32_t)DmfContentKind::BinaryMeta:
        if (!fits) {
          PERR(p, "%s: Binary Meta size of %u exceeds available msg payload, msg size is %u, on "
                  "session '%s', %s",
               len, payloadLen, sname(p), sdesc(p));
          return -1;
        }
        if (len) {
          pointPart(p, c.m, c.buf, _MQCLIENT_PART_BINARY_META, payload + off, len);
          const unsigned char *b = (const unsigned char *)(payload + off);
          if (len >= 14 && b[0] == 1 && b[1] == 0 && b[11] == 4 && (b[13] & 0x80)) {
            c.m->msgFlags |= _MQCLIENT_MSG_FLAGS_REPLY;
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
  c.sawParts = true;
  return 0;
}

}  // namespace

uint8_t _mqClient_dmf_paramByte(DmfParam t) { return kParamIndex.wireByte(t); }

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
  ParamCtx c{p, m, m->partBlocks[_MQCLIENT_PART_RAW], msg + hdrLen, msgLen - hdrLen, 0, false};
  uint32_t payloadLen = c.payloadLen;
  char *q = msg + p->fixedHeaderSize;
  char *end = msg + hdrLen;
  while (q < end) {
    unsigned char mt = (unsigned char)q[0];
    if ((mt & kDmfParamEndMask) == 0) {
      q = end;
      break;
    }
    if (mt & kDmfParamLightweight) {
      uint32_t len = mt & 0x03;
      if (q + 1 + len > end) {
        q += 1 + len;
        break;
      }
      char *v = q + 1;
      switch ((DmfLightParam)((mt >> 2) & 0x07)) {
        case DmfLightParam::CorrelationTag:
          p->correlationTag = (uint32_t)_mqClient_getN(v, len);
          p->rxFlags |= _MQCLIENT_RX_FLAG_CORRELATION_TAG;
          break;
        case DmfLightParam::TopicOffset:
          if (len != 2) {
            PERR(p, "%s: Bad topic offset option length of %d, msg size (without header) is %d, "
                    "on session '%s', %s",
                 (int)len, (int)payloadLen, sname(p), sdesc(p));
            return -1;
          }
          break;
        case DmfLightParam::QueueOffset:
          if (len != 2) {
            PERR(p, "%s: Bad queue offset option length of %d, msg size (without header) is %d, "
                    "on session '%s', %s",
                 (int)len, (int)payloadLen, sname(p), sdesc(p));
            return -1;
          }
          break;
        case DmfLightParam::AckImmediately:
          m->msgFlags |= _MQCLIENT_MSG_FLAGS_ACK_IMMEDIATELY;
          break;
        default:
          if (dmfDropsWhenUnknown(mt)) p->rxFlags |= _MQCLIENT_RX_FLAG_DROP;
          break;
      }
      q += 1 + len;
      continue;
    }
    uint32_t type = mt & kDmfParamTypeMask;
    uint32_t total, hl;
    // A short parameter that fits is framed here; anything else by the call,
    // which also words the errors.
    const uint32_t shortLen = end - q >= 2 ? (unsigned char)q[1] : 0;
    if (shortLen > 1 && shortLen <= (uint64_t)(end - q)) {
      total = shortLen;
      hl = 2;
    } else {
      // Through copies, so that the loop's variables stay in registers.
      char *at = q;
      uint32_t framedTotal = 0, framedHl = 0;
      int framed = _mqClient_dmf_frameParam(p, &at, end, type, hdrLen,
                                            (mqClient_logLevel_t)p->errorLogLevel, "",
                                            &framedTotal, &framedHl);
      q = at;
      total = framedTotal;
      hl = framedHl;
      if (framed < 0) return -1;
      if (framed == 0) break;
    }
    char *v = q + hl;
    uint32_t vlen = total - hl;
    int rc;
    // The parameters every data message carries take their rule as a
    // constant, so that the size test and the setter are inlined; any
    // other type looks its rule up.
    switch ((DmfParam)type) {
      case DmfParam::Topic: rc = applyRuleOf<DmfParam::Topic, setTopic>(c, mt, v, vlen); break;
      case DmfParam::ContentsSummary:
        rc = applyRuleOf<DmfParam::ContentsSummary, parseContents>(c, mt, v, vlen);
        break;
      case DmfParam::Priority:
        rc = applyRuleOf<DmfParam::Priority, setPriority>(c, mt, v, vlen);
        break;
      default:
        if (const ParamRule *r = paramRule(type)) {
          // A copy, so that the context of the inlined setters stays in
          // registers.
          ParamCtx other = c;
          rc = applyRule(other, *r, mt, v, vlen);
          c.sawParts = other.sawParts;
        } else {
          if (dmfDropsWhenUnknown(mt)) p->rxFlags |= _MQCLIENT_RX_FLAG_DROP;
          rc = 0;
        }
        break;
    }
    if (rc != 0) return -1;
    q += total;
  }
  if (q != end) {
    PERR(p, "%s: Bad DMF header format, (cur/start) = (%p/%p) size of %d from socket on "
            "session '%s', %s",
         (void *)q, (void *)msg, (int)hdrLen, sname(p), sdesc(p));
    return -1;
  }
  if (!c.sawParts && payloadLen) pointPart(p, c.m, c.buf, _MQCLIENT_PART_ATTACHMENT, c.payload, payloadLen);
  return 0;
}
