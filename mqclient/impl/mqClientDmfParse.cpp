// The DMF stream parser and its receive buffering.
//
// The receive buffer is part 9 of the parser's receive message: a data
// block whose bytes from buf_p on are unparsed input. The parts of a parsed
// message point straight into it. Instead of one atomic add per part, the
// parser adds _MQCLIENT_DMF_REF_ADJUST references to the block once and
// counts the ones its parts use in adjRefCount; a message that was only
// looked at gives them back without touching the block. Only when the
// callback kept the message or took references of its own are the parts'
// references made real (the adjustment is committed), and buf_p moves past
// that message so later reads do not overwrite it. Loop thread only.
#include <array>
#include <cstdio>
#include <cstring>

#include "mqClientDmf.h"
#include "mqClientDmfParam.h"
#include "mqClientDmfParseState.h"
#include "mqClientInt.h"
#include "mqClientMsg.h"

// Diagnostics for the header-error texts: whether the previous complete
// message was followed by more bytes of the same read, and how often.
static std::atomic<int> lastReadMoreThanOne_g{0};
static std::atomic<int> everReadMoreThanOne_g{0};

void _mqClient_dmf_readMoreThanOneDiag(int *last, int *ever) {
  *last = lastReadMoreThanOne_g.load();
  *ever = everReadMoreThanOne_g.load();
}

namespace {

// The diagnostics of one parse pass, added to the process-wide pair when
// the pass ends: a locked add per message on a line every parsing thread
// shares cost more than parsing the message. The header-error texts of the
// pass read them through lastNow and everNow.
struct MoreThanOne {
  int last = -1;  // -1: no complete message in this pass yet
  int ever = 0;
  MoreThanOne() = default;
  MoreThanOne(const MoreThanOne &) = delete;
  MoreThanOne &operator=(const MoreThanOne &) = delete;
  ~MoreThanOne() {
    if (ever) everReadMoreThanOne_g.fetch_add(ever, std::memory_order_relaxed);
    if (last >= 0 && lastReadMoreThanOne_g.load(std::memory_order_relaxed) != last)
      lastReadMoreThanOne_g.store(last, std::memory_order_relaxed);
  }
  int lastNow() const { return last >= 0 ? last : lastReadMoreThanOne_g.load(); }
  int everNow() const { return everReadMoreThanOne_g.load() + ever; }
};

}  // namespace

static const char *sname(_mqClient_dmfParser_t *p) { return p->session_p->name.c_str(); }
static const char *sdesc(_mqClient_dmfParser_t *p) {
  return p->session_p->description.c_str();
}

void _mqClient_dmfSession_init(_mqClient_dmfSession_t *s) {
  *s = _mqClient_dmfSession_t();
  s->capabilities[_MQCLIENT_CAP_DMF_V3_HEADER] = 1;
}

// Inline for the parse loop, which asks once per message: the answer may
// change within a pass (a login answer names the router's sizes).
static inline uint32_t rxMessageLimit(const _mqClient_dmfSession_t *s) {
  if (s->props.maxMessageSize) return s->props.maxMessageSize;
  uint32_t advertised = s->maxDirectMsgSize > s->maxGuaranteedMsgSize ? s->maxDirectMsgSize
                                                                      : s->maxGuaranteedMsgSize;
  if (advertised) {
    uint64_t lim = (uint64_t)advertised + _MQCLIENT_DMF_RX_HEADER_ALLOWANCE;
    return lim > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)lim;
  }
  return _MQCLIENT_DMF_DEFAULT_MAX_RX_MSG_SIZE;
}

uint32_t _mqClient_dmf_rxMessageLimit(const _mqClient_dmfSession_t *s) { return rxMessageLimit(s); }

// The receive buffer's size when nothing larger is needed: the session's
// initial size (268 bytes when it asks for none).
static uint32_t baseBufferSize(const _mqClient_dmfSession_t *s) {
  return s->props.initialReceiveBufferSize ? s->props.initialReceiveBufferSize : 268;
}
// The room of a buffer that replaces one kept messages used up (the reserve
// comes on top): 268 bytes, or for a session that asked for an initial size
// a buffer of that size, reserve included, so that it goes on getting big
// reads and its buffers stay one size for the pool.
static uint32_t replacementRoom(const _mqClient_dmfSession_t *s) {
  const uint32_t asked = s->props.initialReceiveBufferSize;
  if (asked == 0) return 268;
  return asked > _MQCLIENT_DMF_RX_RESERVE ? asked - _MQCLIENT_DMF_RX_RESERVE : asked;
}

static mqClient_datablock_t *rxBlock(_mqClient_dmfParser_t *p) {
  return p->rxMsg_p ? p->rxMsg_p->partBlocks[_MQCLIENT_PART_RAW] : nullptr;
}

// The receive message carries a handle like any message, so that the
// callback can hand it to the application as it is; the record comes back
// with its handle, with no lookup of the handle just made.
static mqClient_msg_t *newRxMsg(_mqClient_dmfParser_t *p) {
  mqClient_opaqueMsg h = nullptr;
  mqClient_msg_t *m = _mqClient_msg_allocWithHandle(&h);
  if (!m) return nullptr;
  p->rxMsgHandle = h;
  p->rxMsg_p = m;
  return m;
}

static void freeRxMsg(_mqClient_dmfParser_t *p) {
  if (p->rxMsgHandle) mqClient_msg_free(&p->rxMsgHandle);
  p->rxMsg_p = nullptr;
  p->rxMsgHandle = nullptr;
}

static void setRoom(_mqClient_dmfParser_t *p) {
  mqClient_datablock_t *db = rxBlock(p);
  uint64_t used = (uint64_t)(p->buf_p - db->data_p) + _MQCLIENT_DMF_RX_RESERVE;
  p->bufRoom = used >= db->capacity ? 0 : (uint32_t)(db->capacity - used);
}

int _mqClient_dmf_initParser(_mqClient_dmfParser_t *p, _mqClient_dmfSession_t *s,
                             _mqClient_dmfMsgCallback cb, uint32_t countFlag, uint32_t errorLevel,
                             const char *name) {
  memset((void *)p, 0, sizeof(*p));
  p->session_p = s;
  p->callback = cb;
  p->countFlag = countFlag;
  p->errorLogLevel = p->dumpLogLevel = errorLevel;
  p->parserName = name;
  if (!newRxMsg(p)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "%s: Could not allocate rxMsg for parser for session '%s'", name,
                       s->name.c_str());
    return -1;
  }
  uint32_t size = baseBufferSize(s);
  if (_mqClient_msg_dbAlloc(p->rxMsg_p, _MQCLIENT_PART_RAW, size) != MQCLIENT_OK) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "%s: Could not allocate %d bytes of memory for parser for session '%s'",
                       name, (int)size, s->name.c_str());
    freeRxMsg(p);
    return -1;
  }
  mqClient_datablock_t *db = rxBlock(p);
  p->buf_p = db->data_p;
  p->rxMsg_p->parts[_MQCLIENT_PART_RAW].buf_p = p->buf_p;
  setRoom(p);
  _mqClient_datablock_addRef(db, _MQCLIENT_DMF_REF_ADJUST);
  p->adjRefCount = p->prevAdjRefCount = _MQCLIENT_DMF_REF_ADJUST;
  p->growFlag = 1;
  return 0;
}

int _mqClient_dmf_initCacheParser(_mqClient_dmfParser_t *p, _mqClient_dmfSession_t *s,
                                  _mqClient_dmfMsgCallback cb, mqClient_msg *cacheMsg_p) {
  memset((void *)p, 0, sizeof(*p));
  p->session_p = s;
  p->callback = cb;
  p->countFlag = 1;
  p->errorLogLevel = p->dumpLogLevel = MQCLIENT_LOG_ERROR;
  p->parserName = "cacheResponseParser";
  if (!newRxMsg(p)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "%s: Could not allocate rxMsg for parser for session '%s'", p->parserName,
                       s->name.c_str());
    return -1;
  }
  mqClient_datablock_t *db = cacheMsg_p->partBlocks[_MQCLIENT_PART_RAW];
  if (db) {
    _mqClient_datablock_addRef(db, _MQCLIENT_DMF_REF_ADJUST + 1);
    _mqClient_msg_setPartBlock(p->rxMsg_p, _MQCLIENT_PART_RAW, db);
  }
  p->rxMsg_p->parts[_MQCLIENT_PART_RAW] = cacheMsg_p->parts[_MQCLIENT_PART_RAW];
  p->adjRefCount = p->prevAdjRefCount = _MQCLIENT_DMF_REF_ADJUST;
  p->growFlag = 0;
  return 0;
}

// Drops the receive message's parts for the next message. With all, the
// references into the receive buffer are given back for real (and the
// adjustment committed); otherwise they were only pre-counted and the
// adjustment is rewound.
void _mqClient_dmf_releaseRxMsgParts(_mqClient_dmfParser_t *p, char *newPos, bool all) {
  mqClient_msg_t *m = p->rxMsg_p;
  if (!m) return;
  m->timeToLive = 0;
  m->expiration = 0;
  m->priority = -1;
  if (m->userPropMap_p) _mqClient_container_closeMapStream(&m->userPropMap_p, true, true, false);
  if (m->hdrMap_p) _mqClient_container_closeMapStream(&m->hdrMap_p, true, true, false);
  if (m->attachContainer_p)
    _mqClient_container_closeMapStream(&m->attachContainer_p, true, true, false);
  mqClient_datablock_t *buf = m->partBlocks[_MQCLIENT_PART_RAW];
  // Only the parts whose bit is set may hold a block (blockParts): a
  // stream message points three or four parts into the receive buffer,
  // and this runs once per message. Every other part's block is null once
  // these are, so their bits go; the raw part keeps its block and bit.
  constexpr uint32_t kRawBit = 1u << _MQCLIENT_PART_RAW;
  for (uint32_t bits = m->blockParts & ~kRawBit; bits; bits &= bits - 1) {
    const uint32_t i = (uint32_t)__builtin_ctz(bits);
    mqClient_datablock_t *db = m->partBlocks[i];
    if (db && (db != buf || all)) _MQCLIENT_DB_RELEASE(db);
    m->partBlocks[i] = nullptr;
  }
  m->blockParts = (uint16_t)(m->blockParts & kRawBit);
  // Plain stores, not a memset: for a run this short the compiler's inline
  // memset is a string store, whose start-up costs more than the stores.
  for (uint32_t i = 0; i < _MQCLIENT_MSG_NUM_PARTS; i++) {
    if (i == _MQCLIENT_PART_RAW) continue;
    m->parts[i].buf_p = nullptr;
    m->parts[i].size = 0;
  }
  if (all)
    p->prevAdjRefCount = p->adjRefCount;
  else
    p->adjRefCount = p->prevAdjRefCount;
  m->parts[_MQCLIENT_PART_RAW].buf_p = newPos;
}

// The release of a message the callback only looked at through a view:
// nothing but the parse set its parts, and each of those points into the
// receive buffer on one of the pre-counted references (blockParts), so only
// those parts are cleared and no block is touched. Anything else on the
// message (a map somebody built) takes the whole release.
static void releaseViewedParts(_mqClient_dmfParser_t *p) {
  mqClient_msg_t *m = p->rxMsg_p;
  if (m->userPropMap_p || m->hdrMap_p || m->attachContainer_p) {
    _mqClient_dmf_releaseRxMsgParts(p, p->buf_p, false);
    return;
  }
  m->timeToLive = 0;
  m->expiration = 0;
  m->priority = -1;
  constexpr uint32_t kRawBit = 1u << _MQCLIENT_PART_RAW;
  for (uint32_t bits = m->blockParts & ~kRawBit; bits; bits &= bits - 1) {
    const uint32_t i = (uint32_t)__builtin_ctz(bits);
    m->partBlocks[i] = nullptr;
    m->parts[i].buf_p = nullptr;
    m->parts[i].size = 0;
  }
  m->blockParts = (uint16_t)(m->blockParts & kRawBit);
  p->adjRefCount = p->prevAdjRefCount;
  m->parts[_MQCLIENT_PART_RAW].buf_p = p->buf_p;
}

int _mqClient_getNewParseBuffer(_mqClient_dmfParser_t *p, char **pos_pp, uint32_t size,
                                uint32_t keep) {
  mqClient_msg_t *m = p->rxMsg_p;
  mqClient_datablock_t *old = m->partBlocks[_MQCLIENT_PART_RAW];
  mqClient_datablock_t *db = nullptr;
  uint64_t want = (uint64_t)size + _MQCLIENT_DMF_RX_RESERVE;
  if (want > 0xFFFFFFFFull || mqClient_datablock_alloc(&db, (uint32_t)want) != MQCLIENT_OK)
    return -1;
  if (keep) memmove(db->data_p, *pos_pp, keep);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "%s _mqClient_getNewParseBuffer()  ref count adj %d, prev adj %d, old buffer ref "
               "count %d\n",
               p->parserName, (int)p->adjRefCount, (int)p->prevAdjRefCount,
               old ? (int)old->refCount.load() : 0);
  if (old) {
    old->refCount.fetch_sub(p->adjRefCount, std::memory_order_acq_rel);
    _MQCLIENT_DB_RELEASE(old);
  }
  _mqClient_msg_setPartBlock(m, _MQCLIENT_PART_RAW, db);
  m->parts[_MQCLIENT_PART_RAW].buf_p = db->data_p;
  m->parts[_MQCLIENT_PART_RAW].size = db->capacity;
  _mqClient_datablock_addRef(db, _MQCLIENT_DMF_REF_ADJUST);
  p->adjRefCount = p->prevAdjRefCount = _MQCLIENT_DMF_REF_ADJUST;
  p->buf_p = db->data_p;
  setRoom(p);
  *pos_pp = db->data_p;
  return 0;
}

void _mqClient_dmf_resetParser(_mqClient_dmfParser_t *p) {
  p->parseState = DmfParseState::Header;
  p->bytesInBuf = 0;
  if (p->rxMsg_p) _mqClient_dmf_releaseRxMsgParts(p, p->buf_p, false);
}

void _mqClient_cleanUpParse(_mqClient_dmfParser_t *p) {
  if (!p->rxMsg_p) return;
  _mqClient_dmf_releaseRxMsgParts(p, p->buf_p, false);
  mqClient_datablock_t *db = rxBlock(p);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "%s: _mqClient_cleanUpParse, ref count adj %d, prev adj %d, buffer '%p' ref count "
               "%d\n",
               p->parserName, (int)p->adjRefCount, (int)p->prevAdjRefCount, (void *)db,
               db ? (int)db->refCount.load() : 0);
  if (db) db->refCount.fetch_sub(p->adjRefCount, std::memory_order_acq_rel);
  freeRxMsg(p);
}

void _mqClient_dmf_dumpInvalidData(uint32_t level, const char *pos, uint32_t len,
                                   mqClient_datablock_t *db) {
  if (!db || !MQCLIENT_LOG_IS_ON(level)) return;
  const char *start = db->data_p;
  if (pos < start || pos + len > start + db->capacity) return;
  mqClient_logLevel_t lv = (mqClient_logLevel_t)level;
  MQCLIENT_LOG(lv, "Invalid data found @%p for length=%d, in datab='%p' refCount=%d",
               (const void *)pos, (int)len, (void *)db, (int)db->refCount.load());
  uint64_t total = (uint64_t)(pos + len - start);
  if (total > 16384) {
    MQCLIENT_LOG(lv, "Limiting data dump to %d bytes instead of %d bytes", 16384, (int)total);
    start = pos + len - 16384;
    total = 16384;
  }
  const unsigned char *b = (const unsigned char *)start;
  for (uint64_t i = 0; i < total; i += 8) {
    unsigned v[8] = {0};
    for (uint64_t j = 0; j < 8 && i + j < total; j++) v[j] = b[i + j];
    bool here = (const char *)b + i <= pos && pos < (const char *)b + i + 8;
    if (here)
      MQCLIENT_LOG(lv, "*** >>>  '%p': %x %x %x %x %x %x %x %x  <<< ***", (const void *)(b + i),
                   v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    else
      MQCLIENT_LOG(lv, "'%p': %x %x %x %x %x %x %x %x", (const void *)(b + i), v[0], v[1], v[2],
                   v[3], v[4], v[5], v[6], v[7]);
  }
}

#define FERR(p, fmt, ...)                                                                 \
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, (mqClient_logLevel_t)(p)->errorLogLevel, \
                     fmt, (p)->parserName, __VA_ARGS__)

// Refuses a message above the session's limit: a 400 answer, then the
// connection fails.
static int refuseTooLarge(_mqClient_dmfParser_t *p, uint32_t msgLen, uint32_t limit) {
  _mqClient_dmfSession_t *s = p->session_p;
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_MESSAGE_TOO_LARGE, MQCLIENT_LOG_NOTICE,
                     "%s: DMF message size of %d exceeds configured limit of %d for session "
                     "'%s', %s",
                     p->parserName, (int)msgLen, (int)limit, sname(p), sdesc(p));
  char answer[39];
  static const char kText[] = "Document Is Too Large";
  answer[0] = 0x03;
  answer[1] = (char)(p->protocol | 0x80);
  answer[2] = 0x00;
  answer[3] = 0x01;
  _mqClient_put32(answer + 4, 39);
  _mqClient_put32(answer + 8, 39);
  answer[12] = (char)_mqClient_dmf_paramByte(DmfParam::Response);
  answer[13] = 0x1B;
  _mqClient_put32(answer + 14, 400);
  memcpy(answer + 18, kText, 21);
  if (s->hooks.sendLocked) s->hooks.sendLocked(s, answer, sizeof(answer));
  return -1;
}

// How far past the end of the message being handled the parse asks for
// the bytes: a stream message's worth.
constexpr uint32_t kPrefetchAhead = 256;

// The message flags of header byte 0's bits 3 to 6, by those four bits.
constexpr auto kHeaderFlags = [] {
  std::array<uint32_t, 16> t{};
  for (uint32_t i = 0; i < 16; i++) {
    const uint32_t b0 = i << 3;
    if (b0 & kDmfHdrBit3) t[i] |= _MQCLIENT_MSG_FLAGS_HDR_BIT3;
    if (b0 & kDmfHdrAssured) t[i] |= _MQCLIENT_MSG_FLAGS_ASSURED;
    if (b0 & kDmfHdrDeliverToOne) t[i] |= _MQCLIENT_MSG_FLAGS_DTO;
    if (b0 & kDmfHdrBit6) t[i] |= _MQCLIENT_MSG_FLAGS_HDR_BIT6;
  }
  return t;
}();

// Keeps the partial bytes at cur for the next read, at the position.
static void keepPartial(_mqClient_dmfParser_t *p, char *cur, uint32_t avail) {
  if (cur != p->buf_p && avail) memmove(p->buf_p, cur, avail);
  p->bytesInBuf = avail;
}

// Moves the position past bytes somebody still references.
static int advancePosition(_mqClient_dmfParser_t *p, char **cur_pp, uint32_t avail) {
  p->buf_p = *cur_pp;
  setRoom(p);
  p->rxMsg_p->parts[_MQCLIENT_PART_RAW].buf_p = p->buf_p;
  if (p->bufRoom <= 11 && p->growFlag) {
    if (_mqClient_getNewParseBuffer(p, cur_pp, replacementRoom(p->session_p), avail) != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "%s: Bad parser rxMsg '%p', unable to grow datablock for session %s",
                         p->parserName, (void *)p->rxMsg_p, sname(p));
      p->bufRoom += 12;
    }
  }
  p->taken = 0;
  return 0;
}

// Leaves the whole message at cur, as it arrived, for the next parse: it
// is read again from its fixed header, so what its header counted is
// taken back.
static void yieldAt(_mqClient_dmfParser_t *p, char *cur, uint32_t avail, unsigned char first) {
  cur[0] = (char)first;
  if ((first & kDmfHdrDiscardIndication) && p->countFlag) p->session_p->stats.rxDiscardIndications--;
  p->parseState = DmfParseState::Header;
  keepPartial(p, cur, avail);
}

int _mqClient_dmfParse(void *channel_p, _mqClient_dmfParser_t *p) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_dmfParse called with %u bytes", p->bytesInBuf);
  if (p->bytesInBuf == 0) return 0;
  _mqClient_dmfSession_t *s = p->session_p;
  char *cur = p->buf_p;
  uint32_t avail = p->bytesInBuf;
  int result = 0;
  MoreThanOne diag;
  p->passMemo = 0;
  for (;;) {
    if (p->parseState == DmfParseState::Header) {
      if (avail == 0) break;
      unsigned char b0 = (unsigned char)cur[0];
      uint32_t version = b0 & 7;
      uint32_t fh = version == 3 ? 12 : version == 2 ? 8 : 0;
      if (fh == 0) {
        FERR(p, "%s: Bad DMF version of %d when last/everReadMoreThanOne=%d/%din session state "
                "'%s': %s",
             (int)version, diag.lastNow(), diag.everNow(),
             s->stateName, sdesc(p));
        _mqClient_dmf_dumpInvalidData(p->dumpLogLevel, cur, avail, rxBlock(p));
        return -1;
      }
      if (avail < fh) {
        keepPartial(p, cur, avail);
        return 0;
      }
      mqClient_msg_t *m = p->rxMsg_p;
      // The optional AD ids belong to the message that carried them.
      m->intFlags &= ~(_MQCLIENT_MSG_INT_AD_ACK_ID | _MQCLIENT_MSG_INT_REPL_MATE_ACK_ID);
      p->rxFlags = 0;
      p->gssToken_p = nullptr;  // a token belongs to the message that carried it
      p->gssTokenLen = 0;
      p->flowName[0] = 0;
      p->topicEndpointName[0] = 0;
      uint32_t hdrLen, msgLen;
      if (version == 3) {
        hdrLen = _mqClient_get32(cur + 4);
        msgLen = _mqClient_get32(cur + 8);
      } else {
        hdrLen = ((((uint32_t)cur[2] & 0x0F) << 8) | (unsigned char)cur[3]) * 4;
        msgLen = _mqClient_get24(cur + 5);
      }
      m->msgFlags = kHeaderFlags[(b0 >> 3) & 0x0F];
      if (b0 & kDmfHdrDiscardIndication) {
        m->msgFlags |= _MQCLIENT_MSG_FLAGS_DISCARD_INDICATION;
        if (p->countFlag) s->stats.rxDiscardIndications++;
      }
      m->msgFlags |= ((unsigned char)cur[2] >> 4) & 0x3;
      p->protocol = (unsigned char)cur[1] & 0x3F;
      p->fixedHeaderSize = fh;
      if (hdrLen < fh) {
        FERR(p, "%s: Bad DMF header size of %d when last/everReadMoreThanOne=%d/%d of session "
                "'%s', %s",
             (int)hdrLen, diag.lastNow(), diag.everNow(), sname(p),
             sdesc(p));
        _mqClient_dmf_dumpInvalidData(p->dumpLogLevel, cur, avail, rxBlock(p));
        return -1;
      }
      if (msgLen < hdrLen) {
        FERR(p, "%s: Bad DMF message size of %d, header size is %d when "
                "last/everReadMoreThanOne=%d/%d of session '%s', %s",
             (int)msgLen, (int)hdrLen, diag.lastNow(), diag.everNow(), sname(p), sdesc(p));
        _mqClient_dmf_dumpInvalidData(p->dumpLogLevel, cur, avail, rxBlock(p));
        return -1;
      }
      uint32_t limit = rxMessageLimit(s);
      if (msgLen > limit) return refuseTooLarge(p, msgLen, limit);
      p->headerLen = hdrLen;
      p->msgLen = msgLen;
      if (msgLen > p->bufRoom && avail < msgLen) {
        uint32_t room = p->bufRoom;
        if (!p->growFlag || _mqClient_getNewParseBuffer(p, &cur, msgLen, avail) != 0) {
          MQCLIENT_LOG(MQCLIENT_LOG_WARNING,
                       "%s: DMF message size of %d is too large, header size is %d, buffer size "
                       "is %d, of session '%s', %s",
                       p->parserName, (int)msgLen, (int)hdrLen, (int)room, sname(p), sdesc(p));
          if (p->countFlag) s->stats.rxTooBig++;
          if (s->hooks.raiseEvent) {
            char info[64];
            snprintf(info, sizeof(info), "Msg size: %d, buffer size: %d", (int)msgLen,
                     (int)room);
            s->hooks.raiseEvent(s, MQCLIENT_SESSION_EVENT_RX_MSG_TOO_BIG_ERROR, 0, info);
          }
          p->payloadLen = msgLen - avail;
          p->parseState = DmfParseState::Discarding;
          p->bytesInBuf = 0;
          return 0;
        }
      }
      if (avail >= msgLen) {
        p->parseState = DmfParseState::Complete;
      } else {
        keepPartial(p, cur, avail);
        p->parseState = DmfParseState::Waiting;
        return 0;
      }
    }
    if (p->parseState == DmfParseState::Waiting) {
      if (avail < p->msgLen) {
        keepPartial(p, cur, avail);
        return 0;
      }
      p->parseState = DmfParseState::Complete;
    }
    if (p->parseState == DmfParseState::Discarding) {
      if (avail < p->payloadLen) {
        p->payloadLen -= avail;
        p->bytesInBuf = 0;
        return 0;
      }
      cur += p->payloadLen;
      avail -= p->payloadLen;
      p->parseState = DmfParseState::Header;
      continue;
    }
    if (p->parseState != DmfParseState::Complete) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "%s: Bad DMF parsing state of %d of session '%s'", p->parserName,
                         (int)p->parseState, sname(p));
      return -1;
    }
    // A whole message is at cur.
    uint32_t msgLen = p->msgLen, hdrLen = p->headerLen;
    if (avail > msgLen) {
      unsigned char next = (unsigned char)cur[msgLen];
      if ((next & 6) != 2) {
        FERR(p, "%s: Bad DMF version of %d in next msg of session '%s', %s", (int)(next & 7),
             sname(p), sdesc(p));
        _mqClient_dmf_dumpInvalidData(p->dumpLogLevel, cur + msgLen, avail - msgLen, rxBlock(p));
        return -1;
      }
      diag.last = 1;
      diag.ever++;
    } else {
      diag.last = 0;
    }
    mqClient_msg_t *m = p->rxMsg_p;
    const unsigned char first = (unsigned char)cur[0];
    // The next message's first lines, asked for while this one is handled:
    // the read's copy left them in a cache level below the first, and each
    // message's parse, view and index scan are chains of loads that would
    // wait for every line in turn.
    if (msgLen + kPrefetchAhead <= avail) {
      for (uint32_t ahead = 0; ahead < kPrefetchAhead; ahead += 64)
        __builtin_prefetch(cur + msgLen + ahead, 0, 3);
    } else {
      for (uint32_t ahead = 0; msgLen + ahead < avail; ahead += 64)
        __builtin_prefetch(cur + msgLen + ahead, 0, 3);
    }
    if (p->byWaiter && ((p->protocol != _MQCLIENT_DMF_PROTO_DATA && p->protocol != _MQCLIENT_DMF_PROTO_DATA_ALT) ||
                        (m->msgFlags & _MQCLIENT_MSG_FLAGS_ASSURED))) {
      yieldAt(p, cur, avail, first);
      return _MQCLIENT_DMF_PARSE_YIELD;
    }
    m->rxTimestamp = p->rxTimestamp;
    p->paramBytes = hdrLen - p->fixedHeaderSize;
    p->payloadLen = msgLen - hdrLen;
    p->msgStart_p = cur;
    p->parseState = DmfParseState::Header;
    bool skip = _mqClient_dmf_parseHeaderParams(p, cur, hdrLen, msgLen) != 0;
    if (skip) {
      _mqClient_dmf_dumpInvalidData(p->dumpLogLevel, cur, msgLen, rxBlock(p));
    } else if ((p->protocol == _MQCLIENT_DMF_PROTO_ADCTRL ||
                p->protocol == _MQCLIENT_DMF_PROTO_TXPASSTHRU) &&
               p->payloadLen) {
      if (_mqClient_parseAdCtlParameters(p, cur + hdrLen, p->payloadLen) != 0) {
        _mqClient_dmf_releaseRxMsgParts(p, p->buf_p, false);
        keepPartial(p, cur, avail);
        return -1;
      }
    }
    if (!skip && p->countFlag && p->protocol != _MQCLIENT_DMF_PROTO_DATA &&
        p->protocol != _MQCLIENT_DMF_PROTO_DATA_ALT) {
      s->stats.rxCtlMsgs++;
      s->stats.rxCtlBytes += msgLen;
    }
    cur[0] = (char)(cur[0] & 0x7F);
    if (skip || (p->rxFlags & _MQCLIENT_RX_FLAG_DROP)) {
      if (!skip && p->countFlag) s->stats.rxDiscarded++;
      _mqClient_dmf_releaseRxMsgParts(p, p->buf_p, false);
      cur += msgLen;
      avail -= msgLen;
      continue;
    }
    mqClient_datablock_t *buf = rxBlock(p);
    int32_t before = buf->refCount.load(std::memory_order_acquire);
    // Beware: a message the callback keeps may be freed by its new owner on
    // another thread (a waiting requester) before the callback returns;
    // what the next message needs of it is taken now.
    const auto raw = m->parts[_MQCLIENT_PART_RAW];
    p->viewedOnly = false;
    int handled = p->callback(channel_p, p);
    if (handled == _MQCLIENT_DMF_PARSE_YIELD && p->byWaiter && !p->taken) {
      _mqClient_dmf_releaseRxMsgParts(p, p->buf_p, false);
      yieldAt(p, cur, avail, first);
      return _MQCLIENT_DMF_PARSE_YIELD;
    }
    if (handled != 0) {
      _mqClient_dmf_releaseRxMsgParts(p, p->buf_p, false);
      return -1;
    }
    char *next = cur + msgLen;
    uint32_t left = avail - msgLen;
    if (p->taken) {
      // The callee kept the message, parts and all; a fresh receive
      // message continues on the same buffer.
      mqClient_msg_t *fresh = newRxMsg(p);
      if (!fresh) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                           "%s: Could not allocate rxMsg for parser for session '%s'",
                           p->parserName, sname(p));
        p->rxMsg_p = nullptr;
        p->rxMsgHandle = nullptr;
        return -1;
      }
      _mqClient_msg_setPartBlock(fresh, _MQCLIENT_PART_RAW, buf);
      fresh->parts[_MQCLIENT_PART_RAW] = raw;
      fresh->rxTimestamp = p->rxTimestamp;
      p->adjRefCount--;
      p->prevAdjRefCount = p->adjRefCount;
    } else if (buf->refCount.load(std::memory_order_acquire) != before) {
      _mqClient_dmf_releaseRxMsgParts(p, p->buf_p, true);
    } else {
      if (p->viewedOnly)
        releaseViewedParts(p);
      else
        _mqClient_dmf_releaseRxMsgParts(p, p->buf_p, false);
      cur = next;
      avail = left;
      continue;
    }
    cur = next;
    avail = left;
    advancePosition(p, &cur, avail);
    if (avail == 0) p->bytesInBuf = 0;
  }
  // Everything was consumed: the next read starts at the position.
  p->bytesInBuf = 0;
  p->adjRefCount = p->prevAdjRefCount;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Leaving  _mqClient_dmfParse(): dblock=%p, buf_p=%p, bytesInBuf=%u, "
               "adjRefCount=%u, dbRefCount=%u ",
               (void *)rxBlock(p), (void *)p->buf_p, p->bytesInBuf, (unsigned)p->adjRefCount,
               rxBlock(p) ? (unsigned)rxBlock(p)->refCount.load() : 0u);
  return result;
}

int _mqClient_dmf_readAndParseFrom(void *channel_p, _mqClient_dmfParser_t *p,
                                   _mqClient_dmfReadFunc readFn, void *transport_p,
                                   const char *transportName, int32_t transportLogLevel) {
  _mqClient_dmfSession_t *s = p->session_p;
  if (!readFn) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "%s: No transport to read from for session '%s'", p->parserName,
                       sname(p));
    return -1;
  }
  uint32_t len = p->bufRoom > p->bytesInBuf ? p->bufRoom - p->bytesInBuf : 0;
  const uint32_t room = len;
  p->lastReadFilled = false;
  p->lastReadGot = false;
  if (readFn(transport_p, p->buf_p + p->bytesInBuf, &len) != 0) {
    mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
    MQCLIENT_LOG((mqClient_logLevel_t)transportLogLevel, "Read failed from transport '%s' of session '%s' due to '%s', %s",
                 transportName ? transportName : "", sname(p), e ? e->errorStr : "", sdesc(p));
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Read %d bytes from transport '%s' of session '%s'", (int)len,
               transportName ? transportName : "", sname(p));
  // Stamped after the read, which may have waited for its bytes.
  p->rxTimestamp = s->props.rcvTimestamp ? _mqClient_getTimeInUs() / 1000 : 0;
  if (len > 0 && p->countFlag) s->stats.rxReads++;
  p->lastReadFilled = room > 0 && len == room;
  p->lastReadGot = len > 0;
  p->bytesInBuf += len;
  int rc = _mqClient_dmfParse(channel_p, p);
  return rc == _MQCLIENT_DMF_PARSE_YIELD ? rc : rc != 0 ? -1 : 0;
}
