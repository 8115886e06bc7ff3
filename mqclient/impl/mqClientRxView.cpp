// The receive tap: a direct message about to reach the session's
// received-message callback is first shown to the tap as a view of what
// the parser found (topic, attachment, the encoded user-property map, two
// header flags and a reply's correlation id), with pointers into the
// receive buffer. A message the tap consumes needs no message handle, no
// header or property map and no reference on the receive buffer, so the
// parser reuses both for the next message. After each read's messages the tap hears once that the read is
// done, so that it can pass on what it consumed as one batch.
//
// The header maps are found by a read-only walk of the binary metadata,
// the same layout _mqClient_msg_getOrCreateHeaderMaps opens: the 18- or
// 19-byte metadata header, then entries of a 4-byte name field (0x1C 0x04
// 'h'|'p' 0x00) and a map (0x2B, 4-byte length with the header); a later
// entry of a name replaces an earlier one. Metadata this walk cannot read
// is not offered: the message takes the ordinary road, whose accessors
// report it as they always did.
//
// Runs where the parser runs (the context thread today); nothing here locks.
#include <cstring>

#include "mqClientContainerInt.h"
#include "mqClientSessionInt.h"

namespace {

struct HeaderMaps {
  const char *header_p = nullptr;  // the header map, from its 0x2B
  uint32_t headerLen = 0;
  const char *props_p = nullptr;  // the user-property map, from its 0x2B
  uint32_t propsLen = 0;
};

constexpr unsigned char kStringName4 = 0x1C;  // a string field with a 1-byte length
constexpr unsigned char kMapHeader = 0x2B;
constexpr uint32_t kEntryNameBytes = 4;  // 0x1C 0x04 'h'|'p' 0x00

bool findHeaderMaps(const _mqClient_bufInfo_t &meta, HeaderMaps &out) {
  if (meta.size == 0) return true;
  const auto *b = (const unsigned char *)meta.buf_p;
  if (meta.size < 2 || b[0] != 1 || b[1] != 0) return false;
  if (meta.size < 13) return true;
  uint32_t at = b[11] == 0x04 ? 19 : 18;
  while (at < meta.size) {
    if (meta.size - at < 9 || b[at] != kStringName4 || b[at + 4] != kMapHeader) return false;
    uint64_t size = (uint64_t)_mqClient_get32(b + at + 5) + kEntryNameBytes;
    if (at + size > meta.size) return false;
    const char *map = meta.buf_p + at + kEntryNameBytes;
    uint32_t mapLen = (uint32_t)size - kEntryNameBytes;
    if (b[at + 2] == 'h') {
      out.header_p = map;
      out.headerLen = mapLen;
    } else if (b[at + 2] == 'p') {
      out.props_p = map;
      out.propsLen = mapLen;
    } else {
      return false;
    }
    at += (uint32_t)size;
  }
  return true;
}

// Walks the encoded map's fields in order, each decoded into `f` and
// handed to `visit` with its name and the name's length (its NUL counted),
// until `visit` says stop: Ok when it did, Not found at the end, or Fail
// for a map that does not read first (last error set by the field codec).
template <class Visit>
mqClient_returnCode_t walkMap(const char *map, uint32_t len, mqClient_field_t *f, Visit visit) {
  if (len < 5 || (unsigned char)map[0] != kMapHeader || _mqClient_get32(map + 1) != len) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_WARNING,
                       "Invalid entry in structured data map");
    return MQCLIENT_FAIL;
  }
  const char *at = map + 5, *end = map + len;
  while (at < end) {
    const char *fieldName = nullptr;
    uint32_t n = _mqClient_container_readName(at, (uint64_t)(end - at), &fieldName);
    if (n == 0) return MQCLIENT_FAIL;
    uint32_t v = _mqClient_container_decodeField(at + n, (uint64_t)(end - at - n), f);
    if (v == 0) return MQCLIENT_FAIL;
    if (fieldName != nullptr && visit(fieldName, (size_t)(at + n - fieldName))) return MQCLIENT_OK;
    at += n + v;
  }
  return MQCLIENT_NOT_FOUND;
}

// The first field of the encoded map called `name` (nameLen bytes, its NUL
// not counted): Ok, Not found, or Fail for a map that does not read (last
// error set by the field codec). A field's name is compared by its length
// first: the name field ends with the name's NUL.
mqClient_returnCode_t findField(const char *map, uint32_t len, const char *name, size_t nameLen,
                                mqClient_field_t *f) {
  return walkMap(map, len, f, [&](const char *fieldName, size_t fieldLen) {
    return fieldLen == nameLen + 1 && memcmp(fieldName, name, nameLen) == 0;
  });
}

// The reply-to and the correlation id of a header map in one walk: `ci`
// is null when only the reply-to is looked for. Each is left as findField
// would leave it (OK with the field, or NOT_FOUND); FAIL where findField
// would fail for either, that is, at an entry the walk cannot read before
// both are found.
mqClient_returnCode_t findReplyFields(const char *map, uint32_t len, mqClient_returnCode_t &rt,
                                      mqClient_returnCode_t *ci, mqClient_field_t *ciField) {
  rt = MQCLIENT_NOT_FOUND;
  if (ci != nullptr) *ci = MQCLIENT_NOT_FOUND;
  mqClient_field_t f;
  mqClient_returnCode_t rc = walkMap(map, len, &f, [&](const char *fieldName, size_t fieldLen) {
    // Two-letter names: the name and its NUL. The first of each counts.
    if (fieldLen == 3 && rt != MQCLIENT_OK && memcmp(fieldName, "rt", 2) == 0) {
      rt = MQCLIENT_OK;
    } else if (fieldLen == 3 && ci != nullptr && *ci != MQCLIENT_OK && memcmp(fieldName, "ci", 2) == 0) {
      *ci = MQCLIENT_OK;
      *ciField = f;
    }
    return rt == MQCLIENT_OK && (ci == nullptr || *ci == MQCLIENT_OK);
  });
  return rc == MQCLIENT_FAIL ? MQCLIENT_FAIL : MQCLIENT_OK;
}

// One TLV at p (avail bytes on): its type byte, its value and the value's
// length; false where the general field codec would refuse the lengths.
bool readTlv(const char *p, uint64_t avail, unsigned char &type, const char *&value,
             uint32_t &valueLen) {
  if (avail < 2) return false;
  type = (unsigned char)p[0];
  const uint32_t lb = (type & 3u) + 1;
  if (1 + lb > avail) return false;
  const uint64_t total = _mqClient_getN(p + 1, lb);
  if (total > avail || total < 1 + lb) return false;
  value = p + 1 + lb;
  valueLen = (uint32_t)total - 1 - lb;
  return true;
}

// A text TLV's value as the field codec takes it: empty, or ending in its
// only NUL. Property values are a few bytes: a plain loop beats a call.
bool isText(const char *v, uint32_t len) {
  if (len == 0) return true;
  if (v[len - 1] != 0) return false;
  for (uint32_t i = 0; i + 1 < len; ++i)
    if (v[i] == 0) return false;
  return true;
}

// Whether the name TLV's text (len bytes, its NUL included) is `name`.
bool isName(const char *text, uint32_t len, const char *name) {
  uint32_t i = 0;
  while (i < len && name[i] != 0 && text[i] == name[i]) ++i;
  return name[i] == 0 && len == i + 1 && text[i] == 0;
}

// A string TLV at p: its value and the value's length; the short form
// (0x1C, a 1-byte length) read here, every other through readTlv.
inline bool readStringTlv(const char *p, uint64_t avail, const char *&value, uint32_t &valueLen) {
  constexpr unsigned char kShortString = 0x1C;
  if (avail >= 2 && (unsigned char)p[0] == kShortString) {
    const uint32_t total = (unsigned char)p[1];
    if (total < 2 || total > avail) return false;
    value = p + 2;
    valueLen = total - 2;
    return true;
  }
  unsigned char type;
  return readTlv(p, avail, type, value, valueLen) && type >= 0x1C && type <= 0x1F;
}

// The map's first field as two string TLVs, the name's text and the
// value's, as they lie (NULs counted); false when the map does not start
// so.
inline bool firstStringTlvs(const char *map, uint32_t len, const char *&name, uint32_t &nameLen,
                     const char *&value, uint32_t &valueLen) {
  if (len < 5 || (unsigned char)map[0] != kMapHeader || _mqClient_get32(map + 1) != len)
    return false;
  const char *at = map + 5, *end = map + len;
  if (!readStringTlv(at, (uint64_t)(end - at), name, nameLen)) return false;
  at = name + nameLen;
  return readStringTlv(at, (uint64_t)(end - at), value, valueLen);
}

// The common case in one pass, before the general walk: the map's first
// field is `name` and holds a string (a stream message's "ct" is its only
// user property). False for anything else, which the walk then decides,
// errors included.
bool firstStringField(const char *map, uint32_t len, const char *name, const char **value_pp,
                      uint32_t *len_p) {
  const char *fieldName, *text;
  uint32_t fieldNameLen, textLen;
  if (!firstStringTlvs(map, len, fieldName, fieldNameLen, text, textLen) ||
      !isName(fieldName, fieldNameLen, name) || !isText(text, textLen))
    return false;
  *value_pp = textLen ? text : "";
  *len_p = textLen ? textLen - 1 : 0;
  return true;
}

// The view's copy of the first property: a name that is a text ending in
// its NUL, and a value that is empty or ends in a NUL. Whether either holds
// another NUL is left to whoever compares them: a name or a value that
// does is never equal to one that does not.
void readFirstProp(mqClient_rxView_t *view) {
  view->firstPropName_p = nullptr;
  view->firstPropNameLen = view->firstPropValueLen = 0;
  view->firstPropValue_p = nullptr;
  const char *name, *value;
  uint32_t nameLen, valueLen;
  if (view->userProps_p == nullptr ||
      !firstStringTlvs(view->userProps_p, view->userPropsLen, name, nameLen, value, valueLen) || nameLen < 2 ||
      name[nameLen - 1] != 0 || (valueLen != 0 && value[valueLen - 1] != 0))
    return;
  view->firstPropName_p = name;
  view->firstPropNameLen = nameLen - 1;
  view->firstPropValue_p = valueLen ? value : "";
  view->firstPropValueLen = valueLen ? valueLen - 1 : 0;
}

}  // namespace

bool _mqClient_msg_rxView(const mqClient_msg_t *m, mqClient_rxView_t *view) {
  const _mqClient_bufInfo_t &topic = m->parts[_MQCLIENT_PART_TOPIC];
  if (topic.size == 0) return false;  // a queue, or no destination: the ordinary road
  HeaderMaps maps;
  if (!findHeaderMaps(m->parts[_MQCLIENT_PART_BINARY_META], maps)) return false;
  view->topic_p = topic.buf_p;
  view->topicLen = topic.size;
  const bool reply = (m->msgFlags & _MQCLIENT_MSG_FLAGS_REPLY) != 0;
  view->flags = reply ? MQCLIENT_RXVIEW_FLAG_REPLY : 0u;
  view->correlationId_p = nullptr;
  view->correlationIdLen = 0;
  if (maps.header_p != nullptr) {
    // A reply is routed by its correlation id: read in place, so that the
    // reply needs no header map to find its requester.
    mqClient_field_t f{};
    mqClient_returnCode_t rt, ci = MQCLIENT_NOT_FOUND;
    if (findReplyFields(maps.header_p, maps.headerLen, rt, reply ? &ci : nullptr, &f) != MQCLIENT_OK)
      return false;
    if (rt == MQCLIENT_OK) view->flags |= MQCLIENT_RXVIEW_FLAG_REPLY_TO;
    if (reply) {
      if (ci == MQCLIENT_OK) {
        // Only a NUL-ended text is a correlation id; anything else takes
        // the ordinary road, whose accessor reports it.
        if (f.type != MQCLIENT_STRING || f.value.string == nullptr || f.length == 0 ||
            f.value.string[f.length - 1] != '\0' ||
            memchr(f.value.string, '\0', f.length - 1) != nullptr)
          return false;
        view->correlationId_p = f.value.string;
        view->correlationIdLen = f.length - 1;
      }
    }
  }
  const _mqClient_bufInfo_t &att = m->parts[_MQCLIENT_PART_ATTACHMENT];
  view->attachment_p = att.size ? att.buf_p : nullptr;
  view->attachmentLen = att.size;
  view->userProps_p = maps.props_p;
  view->userPropsLen = maps.propsLen;
  readFirstProp(view);
  return true;
}

bool _mqClient_session_rxTapWanted(const _mqClient_session_t *s) {
  return s->rxTap.view_p != nullptr && !s->destroying.load() && !s->shared_p->props.topicDispatch;
}

bool _mqClient_session_offerRxView(_mqClient_session_t *s, _mqClient_dmfParser_t *p) {
  if (!_mqClient_session_rxTapWanted(s)) return false;
  mqClient_rxView_t view;
  if (!_mqClient_msg_rxView(p->rxMsg_p, &view)) return false;
  return _mqClient_session_offerBuiltRxView(s, p, view);
}

bool _mqClient_session_offerBuiltRxView(_mqClient_session_t *s, _mqClient_dmfParser_t *p,
                                        const mqClient_rxView_t &view) {
  // The tap may have been taken away since the view was built.
  if (!_mqClient_session_rxTapWanted(s)) return false;
  return _mqClient_session_showRxView(s, p, view);
}

bool _mqClient_session_showRxView(_mqClient_session_t *s, _mqClient_dmfParser_t *p,
                                  const mqClient_rxView_t &view) {
  const mqClient_session_rxTapInfo_t &tap = s->rxTap;
  s->rxTapOffered = true;
  if (tap.view_p(s->handle.load(), &view, tap.user_p) != 1) return false;
  if (p->countFlag) {
    s->rxTapMsgs++;
    s->rxTapBytes += p->msgLen;
  }
  p->viewedOnly = true;
  return true;
}

void _mqClient_session_endRxBatch(_mqClient_session_t *s) {
  if (!s->rxTapOffered) return;
  s->rxTapOffered = false;
  if (s->rxTapMsgs) {
    // One atomic add per read, not two per message.
    s->stats.directMsgsRecv.fetch_add(s->rxTapMsgs, std::memory_order_relaxed);
    s->stats.directBytesRecv.fetch_add(s->rxTapBytes, std::memory_order_relaxed);
    s->rxTapMsgs = s->rxTapBytes = 0;
  }
  if (s->rxTap.batchEnd_p != nullptr && !s->destroying.load())
    s->rxTap.batchEnd_p(s->handle.load(), s->rxTap.user_p);
}

extern "C" mqClient_returnCode_t mqClient_session_setRxTap(mqClient_opaqueSession session,
                                                           const mqClient_session_rxTapInfo_t *tap_p,
                                                           size_t tapSize) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_setRxTap", session);
    return MQCLIENT_FAIL;
  }
  if (tap_p == nullptr || tapSize != sizeof(mqClient_session_rxTapInfo_t)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Receive tap information is not correct (received %d, expected %d) in "
                       "mqClient_session_setRxTap",
                       (int)tapSize, (int)sizeof(mqClient_session_rxTapInfo_t));
    return MQCLIENT_FAIL;
  }
  // The parsing thread reads the tap without a lock: it may change only
  // while nothing parses for this session.
  if (s->state.load() != _MQCLIENT_SESSION_STATE_IDLE) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CANNOT_MODIFY_WHILE_NOT_IDLE, MQCLIENT_LOG_WARNING,
                       "Session '%s' is not idle in mqClient_session_setRxTap", s->logName);
    return MQCLIENT_FAIL;
  }
  s->rxTap = *tap_p;
  if (s->rxTap.view_p == nullptr) s->rxTap = mqClient_session_rxTapInfo_t{};
  return MQCLIENT_OK;
}

extern "C" mqClient_returnCode_t mqClient_rxView_getUserPropString(const mqClient_rxView_t *view,
                                                                   const char *name,
                                                                   const char **value_pp,
                                                                   uint32_t *len_p) {
  if (view == nullptr || name == nullptr || *name == '\0' || value_pp == nullptr || len_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null pointer in mqClient_rxView_getUserPropString");
    return MQCLIENT_FAIL;
  }
  if (view->userProps_p == nullptr) return MQCLIENT_NOT_FOUND;
  if (firstStringField(view->userProps_p, view->userPropsLen, name, value_pp, len_p))
    return MQCLIENT_OK;
  mqClient_field_t f;
  mqClient_returnCode_t rc =
      findField(view->userProps_p, view->userPropsLen, name, strlen(name), &f);
  if (rc != MQCLIENT_OK) return rc;
  if (f.type != MQCLIENT_STRING) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_DATA_CONVERSION, MQCLIENT_LOG_WARNING,
                       "Field Type %s could not be converted to string",
                       mqClient_fieldTypeToString(f.type));
    return MQCLIENT_FAIL;
  }
  *value_pp = f.value.string != nullptr ? f.value.string : "";
  *len_p = f.length ? f.length - 1 : 0;  // the stored NUL is not counted
  return MQCLIENT_OK;
}

