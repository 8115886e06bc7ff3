// Message header accessors: destination, reply-to, correlation id, flags,
// the binary attachment and the maps carried in the binary metadata.
//
// Binary metadata (part 8): 01 00, a 24-bit length of the rest, a stream
// header 2F + 32-bit length, a byte array 18 04 holding the attachment
// structure type and a flags byte (bit 7 = reply), then a map header 2B +
// 32-bit length whose entries are "h" (the header map, part 10) and "p"
// (the user property map, part 7). Parts 10 and 7 each hold their entry
// whole: the name field 1C 04 'x' 00 and the map.
#include <cstring>

#include "mqClientContainerInt.h"
#include "mqClientInt.h"

// Gives callers access to a message's destination, header fields, delivery flags, attachment and
// user properties, mostly through its opaque handle. The public accessors turn the handle into a
// record, check their arguments and then work on one of three stores. Destinations go straight
// into buffer parts and simple switches into msgFlags, while correlation id and reply-to live in a
// header map that is opened or created on first need. That step also splits received binary
// metadata into the header and user-property parts. Opened maps and streams are cached on the
// message and shared by open count, so replacing one closes the cached container first. The code
// here takes no lock.
static const char kQuePrefix[] = "#P2P/QUE/";
// The code below compares and skips these prefixes by literal length, 9 for #P2P/QUE/ and 10 for
// the two temporary ones, so a changed prefix needs its numbers changed too.
static const char kTtmpPrefix[] = "#P2P/TTMP/";
static const char kQtmpPrefix[] = "#P2P/QTMP/";
// Counts the name as it is stored, without a NUL. A #P2P/QUE/ prefix is cut off before the check,
// so such a string may be 259 characters long in all.
#define _MQCLIENT_MAX_DEST_LEN 250

// Returns from the function that uses it, so it fits only functions whose result is a return code.
// `who` is joined to the text at compile time and must be a string literal; helpers that get the
// name as a variable spell the error out themselves.
#define BAD_MSG(who, o)                                                               \
  do {                                                                                \
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,         \
                       "Bad msg_p pointer '%p' in " who, (o));                        \
    return MQCLIENT_FAIL;                                                             \
  } while (0)

// The accessors log each call at DEBUG, naming the message, once its handle
// is known to be good.
#define LOG_CALL(who, o) MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, who "(%p)", (o))

// Needs text[len] to be the terminating NUL, since len + 1 bytes are handed over. For "a/b" that
// is 4 bytes with a final part size of 3. The terminator lets mqClient_msg_getDestination return
// the part's pointer as a C string.
static mqClient_returnCode_t setTextPart(mqClient_msg_t *m, uint32_t part, const char *text,
                                         size_t len) {
  // Stored with its NUL; the part size excludes it.
  if (_mqClient_msg_setBufinfo(m, part, text, (uint32_t)len + 1, 0) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  // Later size tests and comparisons work on the name alone, so the terminator must not be
  // counted.
  m->parts[part].size = (uint32_t)len;
  return MQCLIENT_OK;
}

// The destination name goes to its own part and the other kind's part is
// dropped; the temporary flag follows the type.
static mqClient_returnCode_t storeDestName(mqClient_msg_t *m, uint32_t part, uint32_t otherPart,
                                           const char *name, size_t len, int32_t type,
                                           bool temporary) {
  // Tested before the name part is written, so a name that is too long leaves the stored topic or
  // queue name as it was.
  if (len > _MQCLIENT_MAX_DEST_LEN) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Destination string length of %d exceeds maximum of %d for destination "
                       "type %d in mqClient_msg_setDestination",
                       (int)len, _MQCLIENT_MAX_DEST_LEN, (int)type);
    return MQCLIENT_FAIL;
  }
  if (setTextPart(m, part, name, len) != MQCLIENT_OK) return MQCLIENT_FAIL;
  // Only one of the topic and queue parts may be filled: mqClient_msg_getDestination looks at the
  // topic first, so a leftover topic would hide a new queue. The clearing comes after the store
  // because `name` may be a pointer that getDestination gave into the other part, and because a
  // failed store then keeps the old name.
  _mqClient_msg_clearPart(m, otherPart);
  if (temporary)
    m->msgFlags |= _MQCLIENT_MSG_FLAGS_TEMPORARY_DEST;
  else
    m->msgFlags &= ~_MQCLIENT_MSG_FLAGS_TEMPORARY_DEST;
  return MQCLIENT_OK;
}

// Checks the structure, settles the real type from the name, then stores the name in the topic or
// queue part. The structure is not const for a reason: destType is corrected in place when the
// name shows a temporary queue. `dest` must be NUL-terminated.
mqClient_returnCode_t mqClient_msg_setDestination(mqClient_opaqueMsg o,
                                                  mqClient_destination_t *dest_p, size_t size) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_setDestination", o);
  LOG_CALL("mqClient_msg_setDestination", o);
  if (!dest_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null mqClient_destination_t pointer in mqClient_msg_setDestination");
    return MQCLIENT_FAIL;
  }
  // The caller passes the size it was compiled with, so a structure of another layout is refused
  // before its fields are read.
  if (size != sizeof(mqClient_destination_t)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Unsupported destination structure size (received %d, expected %d) in "
                       "mqClient_msg_setDestination",
                       (int)size, (int)sizeof(mqClient_destination_t));
    return MQCLIENT_FAIL;
  }
  // Handled ahead of the name and range checks, because this type must come without a name. It
  // empties every part that can hold a destination, including the queue prefix.
  if (dest_p->destType == MQCLIENT_NULL_DESTINATION) {
    if (dest_p->dest) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Non-null dest pointer with MQCLIENT_NULL_DESTINATION type in "
                         "mqClient_msg_setDestination");
      return MQCLIENT_FAIL;
    }
    _mqClient_msg_clearPart(m, _MQCLIENT_PART_TOPIC);
    _mqClient_msg_clearPart(m, _MQCLIENT_PART_QUEUE);
    _mqClient_msg_clearPart(m, _MQCLIENT_PART_QUEUE_PREFIX);
    return MQCLIENT_OK;
  }
  if (!dest_p->dest) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null dest pointer in mqClient_msg_setDestination");
    return MQCLIENT_FAIL;
  }
  if (!*dest_p->dest) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Empty string dest pointer in mqClient_msg_setDestination");
    return MQCLIENT_FAIL;
  }
  const char *name = dest_p->dest;
  int32_t type = dest_p->destType;
  // The prefix outranks the type the caller gave. A name starting with #P2P/QTMP/ becomes a
  // temporary queue even with a type such as 7, because the range check is only reached for other
  // names.
  if (strncmp(name, kQtmpPrefix, 10) == 0) {
    type = dest_p->destType = MQCLIENT_QUEUE_TEMP_DESTINATION;
  } else if (type > 3 || type < 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Unsupported destination type of %d in mqClient_msg_setDestination",
                       (int)type);
    return MQCLIENT_FAIL;
  }
  size_t len = strlen(name);
  // Both topic kinds are stored whole, any #P2P/TTMP/ prefix included, since that prefix is how
  // mqClient_msg_getDestination later tells a temporary topic from a plain one.
  if (type == MQCLIENT_TOPIC_DESTINATION || type == MQCLIENT_TOPIC_TEMP_DESTINATION) {
    if (storeDestName(m, _MQCLIENT_PART_TOPIC, _MQCLIENT_PART_QUEUE, name, len, type,
                      type == MQCLIENT_TOPIC_TEMP_DESTINATION) != MQCLIENT_OK)
      return MQCLIENT_FAIL;
    // A prefix part left from an earlier queue destination does not belong to a topic.
    _mqClient_msg_clearPart(m, _MQCLIENT_PART_QUEUE_PREFIX);
    return MQCLIENT_OK;
  }
  if (type == MQCLIENT_QUEUE_DESTINATION) {
    // Splits a full network name into prefix and queue. "#P2P/QUE/orders" has length 15; the
    // prefix part gets the first 9 bytes and the queue part gets "orders" with length 6.
    if (strncmp(name, kQuePrefix, 9) == 0) {
      // Length 9 would be the bare prefix and leave an empty queue name.
      if (len < 10) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                           "Invalid string dest pointer (%s) in mqClient_msg_setDestination",
                           name);
        return MQCLIENT_FAIL;
      }
      // Nine bytes are handed over without a terminator, so this part must be read by its size and
      // not as a C string.
      if (_mqClient_msg_setBufinfo(m, _MQCLIENT_PART_QUEUE_PREFIX, kQuePrefix, 9, 0) !=
          MQCLIENT_OK)
        return MQCLIENT_FAIL;
      name += 9;
      len -= 9;
    } else {
      // Without this, the prefix of an earlier destination would stay beside a name that was given
      // without one.
      _mqClient_msg_clearPart(m, _MQCLIENT_PART_QUEUE_PREFIX);
    }
  } else {
    _mqClient_msg_clearPart(m, _MQCLIENT_PART_QUEUE_PREFIX);
  }
  return storeDestName(m, _MQCLIENT_PART_QUEUE, _MQCLIENT_PART_TOPIC, name, len, type,
                       type == MQCLIENT_QUEUE_TEMP_DESTINATION);
}

// Works out the type from which part is filled and how the name begins, as no type is stored. The
// returned name points into the message and is good only while that part is unchanged. With
// neither part filled the result is MQCLIENT_NOT_FOUND and *dest_p is left alone.
mqClient_returnCode_t mqClient_msg_getDestination(mqClient_opaqueMsg o,
                                                  mqClient_destination_t *dest_p, size_t size) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_getDestination", o);
  LOG_CALL("mqClient_msg_getDestination", o);
  if (!dest_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null dest_p pointer in mqClient_msg_getDestination");
    return MQCLIENT_FAIL;
  }
  if (size != sizeof(mqClient_destination_t)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Unsupported destination structure size (received %d, expected %d) in "
                       "mqClient_msg_getDestination",
                       (int)size, (int)sizeof(mqClient_destination_t));
    return MQCLIENT_FAIL;
  }
  _mqClient_bufInfo_t &topic = m->parts[_MQCLIENT_PART_TOPIC];
  _mqClient_bufInfo_t &queue = m->parts[_MQCLIENT_PART_QUEUE];
  if (topic.size == 0) {
    if (queue.size == 0) return MQCLIENT_NOT_FOUND;
    // The queue part holds either a bare queue name or a whole #P2P/QTMP/ name. A queue set as
    // "#P2P/QUE/orders" therefore reads back as "orders".
    dest_p->destType = strncmp(queue.buf_p, kQtmpPrefix, 10) == 0
                           ? MQCLIENT_QUEUE_TEMP_DESTINATION
                           : MQCLIENT_QUEUE_DESTINATION;
    dest_p->dest = queue.buf_p;
    return MQCLIENT_OK;
  }
  const char *t = topic.buf_p;
  // Every special form begins with '#': a plain topic needs no comparison.
  if (t[0] != '#') {
    dest_p->destType = MQCLIENT_TOPIC_DESTINATION;
    dest_p->dest = t;
  } else if (topic.size > 9 && strncmp(t, kQuePrefix, 9) == 0) {
    // A queue addressed through its topic form: "#P2P/QUE/orders" is returned as queue "orders" by
    // stepping 9 characters into the same buffer. The size test demands at least one character
    // after the prefix, so the bare prefix ends up as an ordinary topic in the last branch.
    dest_p->destType = MQCLIENT_QUEUE_DESTINATION;
    dest_p->dest = t + 9;
  } else if (strncmp(t, kTtmpPrefix, 10) == 0) {
    dest_p->destType = MQCLIENT_TOPIC_TEMP_DESTINATION;
    dest_p->dest = t;
  } else if (strncmp(t, kQtmpPrefix, 10) == 0) {
    dest_p->destType = MQCLIENT_QUEUE_TEMP_DESTINATION;
    dest_p->dest = t;
  } else {
    dest_p->destType = MQCLIENT_TOPIC_DESTINATION;
    dest_p->dest = t;
  }
  return MQCLIENT_OK;
}

// ---- header maps ----

static mqClient_returnCode_t openHeaderPart(mqClient_msg_t *m) {
  // Opens a container on the header part and caches it in hdrMap_p. The field carries a handle,
  // which is turned into the record that the other functions here work with.
  mqClient_field_t f;
  mqClient_returnCode_t rc =
      mqClient_msg_getStructuredDataAndType(m, _MQCLIENT_PART_HEADER, &f, sizeof(f));
  if (rc != MQCLIENT_OK) return rc;
  mqClient_container_t *c = _mqClient_container_lookup(f.value.map);
  if (f.type != MQCLIENT_MAP) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_WARNING,
                       "Binary Message Header in invalid format type = (%d)", (int)f.type);
    // The container was opened just above and is cached nowhere, so it has to be closed here or it
    // would stay open. The result is MQCLIENT_NOT_FOUND and not a failure, which lets the metadata
    // scan carry on to a user-property entry.
    _mqClient_container_closeMapStream(&c, true, true, false);
    return MQCLIENT_NOT_FOUND;
  }
  m->hdrMap_p = c;
  return MQCLIENT_OK;
}

// Logs eight bytes a line with the address of the first. A short last line is filled with zeros:
// 10 bytes give two lines, the second with two real bytes and six zeros.
static void dumpUnrecognizedMeta(const _mqClient_bufInfo_t &bi) {
  if (!MQCLIENT_LOG_IS_ON(MQCLIENT_LOG_NOTICE)) return;
  MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Unrecognized Binary Meta Data: ");
  const unsigned char *p = (const unsigned char *)bi.buf_p;
  for (uint32_t i = 0; i < bi.size; i += 8) {
    unsigned b[8] = {0};
    for (uint32_t j = 0; j < 8 && i + j < bi.size; j++) b[j] = p[i + j];
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%p: %x %x %x %x %x %x %x %x", (const void *)(p + i), b[0],
                 b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  }
}

static mqClient_returnCode_t createHeaderMap(mqClient_msg_t *m) {
  // Every field bit starts clear; the read-only marks of shared parts are
  // kept, or a later change could write into bytes a duplicate still reads.
  const uint32_t roBits = _MQCLIENT_MSG_INT_RO_META | _MQCLIENT_MSG_INT_RO_ATTACHMENT |
                          _MQCLIENT_MSG_INT_RO_HEADER | _MQCLIENT_MSG_INT_RO_USER_PROPS;
  // HDR_CREATED together with cleared field bits tells replaceKeyPrep that a key cannot be in the
  // map yet, which saves a search for each first set.
  m->intFlags = _MQCLIENT_MSG_INT_HDR_CREATED | (m->intFlags & roBits);
  mqClient_container_t *c = nullptr;
  // 256 is only the starting room; a container on a message part can move to a larger block when
  // fields need more.
  if (mqClient_msg_createContainer(m, _MQCLIENT_PART_HEADER, &c, 256, _MQCLIENT_CONTAINER_MAP) !=
      MQCLIENT_OK)
    return MQCLIENT_FAIL;
  m->hdrMap_p = c;
  return MQCLIENT_OK;
}

// Tries the cached map, then an existing header part, then the binary metadata, and last a new map
// if `create` is set. MQCLIENT_OK means that hdrMap_p is set. Without `create`, a message that has
// no header map gives MQCLIENT_NOT_FOUND and gets none, so getters do not add one. Malformed
// metadata entries give MQCLIENT_FAIL.
mqClient_returnCode_t _mqClient_msg_getOrCreateHeaderMaps(mqClient_msg_t *m, bool create) {
  if (m->hdrMap_p) return MQCLIENT_OK;
  if (m->parts[_MQCLIENT_PART_HEADER].size != 0) {
    mqClient_returnCode_t rc = openHeaderPart(m);
    // A reader gets the result as it is. A writer gets a new map in place of a header part that
    // could not be opened.
    if (rc == MQCLIENT_OK || !create) return rc;
    return createHeaderMap(m);
  }
  _mqClient_bufInfo_t &meta = m->parts[_MQCLIENT_PART_BINARY_META];
  if (meta.size != 0 && (meta.size < 2 || meta.buf_p[0] != 1 || meta.buf_p[1] != 0)) {
    dumpUnrecognizedMeta(meta);
    // `meta` refers to the part itself, so after the clearing its size reads 0 and the next test
    // treats the message as one without metadata.
    _mqClient_msg_clearPart(m, _MQCLIENT_PART_BINARY_META);
  }
  if (meta.size == 0) return create ? createHeaderMap(m) : MQCLIENT_NOT_FOUND;
  const unsigned char *b = (const unsigned char *)meta.buf_p;
  bool foundHeader = false;
  // Byte 12 holds the attachment structure type, so 13 bytes are the least that can be read.
  // Anything shorter is taken as having no maps.
  if (meta.size >= 13) {
    m->attachStructType = b[12];
    // The flag is rebuilt from the metadata, so an old value must not survive when the flags byte
    // is absent or has bit 7 clear.
    m->msgFlags &= ~_MQCLIENT_MSG_FLAGS_REPLY;
    // Offset of the first map entry. The fixed part is 2 + 3 + 5 bytes, then the byte array at 10.
    // With only a type byte the array ends at 12, the map header fills 13 to 17 and entries start
    // at 18. Length byte 04 means that a flags byte follows at 13, which moves the entries to 19.
    uint32_t at = 18;
    if (b[11] == 0x04) {
      if (meta.size >= 14 && (b[13] & 0x80)) m->msgFlags |= _MQCLIENT_MSG_FLAGS_REPLY;
      at = 19;
    }
    while (at < meta.size) {
      // Nine bytes are the 4-byte name field, the map's type byte and its 4-byte length. With
      // fewer left, the length below could not be read.
      if (meta.size - at < 9 || b[at] != 0x1C) return MQCLIENT_FAIL;
      uint32_t part;
      if (b[at + 2] == 'p') {
        part = _MQCLIENT_PART_USER_PROPS;
      } else if (b[at + 2] == 'h') {
        part = _MQCLIENT_PART_HEADER;
      } else {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_WARNING,
                           "Binary Message Header with invalid map name (%02x)", b[at + 2]);
        return MQCLIENT_FAIL;
      }
      // The map's length counts its own 5-byte header, so adding the name field's 4 bytes gives
      // the whole entry. A length of 20 at offset 19 makes 24 bytes and puts the next entry at 43.
      // The sum is 64-bit so that a length near the 32-bit limit cannot wrap past the bounds
      // check, and being at least 4 it always moves the scan forward.
      uint64_t size = (uint64_t)_mqClient_get32(b + at + 5) + 4;
      // A repeated entry replaces the first; a map open on it goes too.
      mqClient_container_t **open = part == _MQCLIENT_PART_HEADER ? &m->hdrMap_p : &m->userPropMap_p;
      if (*open) _mqClient_container_closeMapStream(open, true, true, false);
      _mqClient_msg_clearPart(m, part);
      if (at + size > meta.size) return MQCLIENT_FAIL;
      // The part becomes a window onto the metadata's own bytes, name field included; nothing is
      // copied.
      m->parts[part].buf_p = meta.buf_p + at;
      m->parts[part].size = (uint32_t)size;
      // Each part that points into a block holds its own reference, so the metadata and the map
      // parts can be cleared in any order. Metadata in memory the message does not own has no
      // block, and then there is nothing to count.
      if (mqClient_datablock_t *db = m->partBlocks[_MQCLIENT_PART_BINARY_META]) {
        _mqClient_datablock_addRef(db);
        _mqClient_msg_setPartBlock(m, part, db);
      }
      // The map shares the metadata's bytes, so it must be as read-only as they are; otherwise a
      // change to the map could alter bytes that another message still reads.
      if (m->intFlags & _MQCLIENT_MSG_INT_RO_META)
        m->intFlags |= part == _MQCLIENT_PART_USER_PROPS ? _MQCLIENT_MSG_INT_RO_USER_PROPS
                                                         : _MQCLIENT_MSG_INT_RO_HEADER;
      at += (uint32_t)size;
      if (part == _MQCLIENT_PART_HEADER) {
        foundHeader = true;
        // The header map is opened at once because callers want hdrMap_p. A user-property entry
        // only gets its part set and is opened by mqClient_msg_getUserPropertyMap.
        mqClient_returnCode_t rc = openHeaderPart(m);
        // MQCLIENT_NOT_FOUND, a header that is not a map, does not stop the scan, so a
        // user-property entry after it is still picked up.
        if (rc == MQCLIENT_FAIL) return rc;
      }
    }
  }
  // Metadata may hold only user properties. Their part stays as found, and a writer gets a new
  // header map beside it.
  if (!foundHeader && create) return createHeaderMap(m);
  return m->hdrMap_p ? MQCLIENT_OK : MQCLIENT_NOT_FOUND;
}

// Deletes the old key unless the map was created here and the field was
// never set: then it cannot be present.
static mqClient_returnCode_t replaceKeyPrep(mqClient_msg_t *m, const char *key, uint32_t bits) {
  mqClient_returnCode_t rc = _mqClient_msg_getOrCreateHeaderMaps(m, true);
  if (rc != MQCLIENT_OK) return MQCLIENT_FAIL;
  // True only with HDR_CREATED set and all of `bits` clear. For the correlation id (0x10), flags
  // of 0x80 skip the delete and 0x90 do not. A received map has no 0x80 and is searched too,
  // because its keys were never recorded in the flags.
  if ((m->intFlags & (bits | _MQCLIENT_MSG_INT_HDR_CREATED)) == _MQCLIENT_MSG_INT_HDR_CREATED)
    return MQCLIENT_OK;
  return mqClient_container_deleteField(m->hdrMap_p->handle, key);
}

// `bits` are the flags that say the key may already be in the map, and `setBit` is the one
// recorded after success. When overwriting in place does not work, the old key is deleted and the
// new value added.
mqClient_returnCode_t _mqClient_msg_setHeaderString(mqClient_msg_t *m, const char *key,
                                                    const char *value, uint32_t bits,
                                                    uint32_t setBit) {
  // A value set before and set again (a kept request's correlation id)
  // usually keeps its length: it is overwritten where it is.
  if ((m->intFlags & bits) && value != nullptr && _mqClient_msg_getOrCreateHeaderMaps(m, true) == MQCLIENT_OK &&
      _mqClient_container_replaceLastString(m->hdrMap_p, key, value)) {
    m->intFlags |= setBit;
    return MQCLIENT_OK;
  }
  if (replaceKeyPrep(m, key, bits) != MQCLIENT_OK) return MQCLIENT_FAIL;
  if (mqClient_container_addString(m->hdrMap_p->handle, value, key) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  // Recorded only after the add succeeded. Without it, the next set on a map created here could
  // skip the delete and add the key a second time.
  m->intFlags |= setBit;
  return MQCLIENT_OK;
}

// Follows the string version without the overwrite in place: the old key goes through
// replaceKeyPrep and the value is added anew.
mqClient_returnCode_t _mqClient_msg_setHeaderInt64(mqClient_msg_t *m, const char *key,
                                                   int64_t value, uint32_t bits,
                                                   uint32_t setBit) {
  if (replaceKeyPrep(m, key, bits) != MQCLIENT_OK) return MQCLIENT_FAIL;
  if (mqClient_container_addInt64(m->hdrMap_p->handle, value, key) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  m->intFlags |= setBit;
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_msg_setCorrelationId(mqClient_opaqueMsg o, const char *corr) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_setCorrelationId", o);
  LOG_CALL("mqClient_msg_setCorrelationId", o);
  if (!corr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null correlation_p pointer in mqClient_msg_setCorrelationId");
    return MQCLIENT_FAIL;
  }
  // The same bit serves as test and mark, since this call has just one flag for the key. An empty
  // string is accepted; only a null pointer is refused.
  return _mqClient_msg_setHeaderString(m, "ci", corr, _MQCLIENT_MSG_INT_CORRELATION_ID,
                                       _MQCLIENT_MSG_INT_CORRELATION_ID);
}

// Passes on the pointer that the container call gives and makes no copy here. *corr_pp is written
// only on success.
mqClient_returnCode_t mqClient_msg_getCorrelationId(mqClient_opaqueMsg o, const char **corr_pp) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_getCorrelationId", o);
  LOG_CALL("mqClient_msg_getCorrelationId", o);
  if (!corr_pp) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null correlation_p pointer in mqClient_msg_getCorrelationId");
    return MQCLIENT_FAIL;
  }
  mqClient_returnCode_t rc = _mqClient_msg_getOrCreateHeaderMaps(m, false);
  if (rc != MQCLIENT_OK) return rc == MQCLIENT_FAIL ? MQCLIENT_FAIL : MQCLIENT_NOT_FOUND;
  const char *s = nullptr;
  rc = mqClient_container_getStringPtr(m->hdrMap_p->handle, &s, "ci");
  // A message without a correlation id is an ordinary case and is reported without an error. Other
  // failures, or a null string, mean that the header field is malformed.
  if (rc == MQCLIENT_NOT_FOUND) return rc;
  if (rc != MQCLIENT_OK || !s) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_WARNING,
                       "Invalid Correlation ID field in deduro header map");
    return MQCLIENT_FAIL;
  }
  *corr_pp = s;
  return MQCLIENT_OK;
}

// The reply-to calls' checks of their destination argument.
static bool replyToArgOk(const mqClient_destination_t *dest_p, size_t size, const char *who) {
  // `who` puts the public call's name into the error text, so one set of checks serves both setter
  // and getter.
  if (!dest_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null mqClient_destination_t pointer in %s", who);
    return false;
  }
  if (size != sizeof(mqClient_destination_t)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Unsupported destination structure size (received %u, expected %u) in %s",
                       (unsigned)size, (unsigned)sizeof(mqClient_destination_t), who);
    return false;
  }
  return true;
}

mqClient_returnCode_t mqClient_msg_setReplyTo(mqClient_opaqueMsg o,
                                              const mqClient_destination_t *dest_p, size_t size) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_setReplyTo", o);
  LOG_CALL("mqClient_msg_setReplyTo", o);
  if (!replyToArgOk(dest_p, size, "mqClient_msg_setReplyTo")) return MQCLIENT_FAIL;
  // The old "rt" entry is removed first so that the map never holds two. Unlike the correlation
  // id, a reply-to is not overwritten in place.
  if (replaceKeyPrep(m, "rt", _MQCLIENT_MSG_INT_REPLY_TO) != MQCLIENT_OK) return MQCLIENT_FAIL;
  if (mqClient_container_addDestination(m->hdrMap_p->handle, dest_p, size, "rt") != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  // The reply-to is now the caller's own. With SESSION_REPLY_TO left set, a later request could
  // replace it with the session's inbox.
  m->intFlags = (m->intFlags & ~_MQCLIENT_MSG_INT_SESSION_REPLY_TO) | _MQCLIENT_MSG_INT_REPLY_TO;
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_msg_getReplyTo(mqClient_opaqueMsg o, mqClient_destination_t *dest_p,
                                              size_t size) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_getReplyTo", o);
  LOG_CALL("mqClient_msg_getReplyTo", o);
  if (!replyToArgOk(dest_p, size, "mqClient_msg_getReplyTo")) return MQCLIENT_FAIL;
  // Opens the header without creating one, so asking for a reply-to adds nothing to a message that
  // has no header.
  mqClient_returnCode_t rc = _mqClient_msg_getOrCreateHeaderMaps(m, false);
  if (rc != MQCLIENT_OK) return rc == MQCLIENT_FAIL ? MQCLIENT_FAIL : MQCLIENT_NOT_FOUND;
  return mqClient_container_getDestination(m->hdrMap_p->handle, dest_p, size, "rt");
}

// ---- flags ----

mqClient_returnCode_t mqClient_msg_getDeliveryMode(mqClient_opaqueMsg o, int32_t *mode_p) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_getDeliveryMode", o);
  LOG_CALL("mqClient_msg_getDeliveryMode", o);
  if (!mode_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null mode_p pointer in mqClient_msg_getDeliveryMode");
    return MQCLIENT_FAIL;
  }
  *mode_p = (int32_t)(m->msgFlags & _MQCLIENT_MSG_FLAGS_DELIVERY_MODE_MASK);
  return MQCLIENT_OK;
}

// The mode constants are used directly as bits of the flags word, so no translation is needed here
// or in mqClient_msg_getDeliveryMode.
mqClient_returnCode_t mqClient_msg_setDeliveryMode(mqClient_opaqueMsg o, int32_t mode) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_setDeliveryMode", o);
  LOG_CALL("mqClient_msg_setDeliveryMode", o);
  // Since the value is or-ed into msgFlags, a stray one would switch on other flags: 0x40, for
  // example, is the deliver-to-one bit.
  if (mode != MQCLIENT_DELIVERY_MODE_DIRECT && mode != MQCLIENT_DELIVERY_MODE_PERSISTENT &&
      mode != MQCLIENT_DELIVERY_MODE_NONPERSISTENT) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Invalid delivery mode (%d) in mqClient_msg_setDeliveryMode", (int)mode);
    return MQCLIENT_FAIL;
  }
  m->msgFlags = (m->msgFlags & ~_MQCLIENT_MSG_FLAGS_DELIVERY_MODE_MASK) | (uint32_t)mode;
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_msg_setDeliverToOne(mqClient_opaqueMsg o, mqClient_bool_t val) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_setDeliverToOne", o);
  LOG_CALL("mqClient_msg_setDeliverToOne", o);
  // Only 0 and 1 are accepted here, while mqClient_msg_setAsReplyMsg takes every nonzero value as
  // true.
  if (val != 0 && val != 1) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Invalid setting of Deliver-To-One (%d) in mqClient_msg_setDeliveToOne ",
                       (int)val);
    return MQCLIENT_FAIL;
  }
  if (val)
    m->msgFlags |= _MQCLIENT_MSG_FLAGS_DTO;
  else
    m->msgFlags &= ~_MQCLIENT_MSG_FLAGS_DTO;
  return MQCLIENT_OK;
}

// The return value is the answer itself, so a bad handle also yields 0 and shows up only in the
// error that is set.
mqClient_bool_t mqClient_msg_isReplyMsg(mqClient_opaqueMsg o) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in mqClient_msg_isReplyMsg", o);
    return 0;
  }
  LOG_CALL("mqClient_msg_isReplyMsg", o);
  // Tests the flags word alone; the binary metadata is not parsed by this call.
  return (m->msgFlags & _MQCLIENT_MSG_FLAGS_REPLY) ? 1 : 0;
}

mqClient_returnCode_t mqClient_msg_setAsReplyMsg(mqClient_opaqueMsg o, mqClient_bool_t val) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_setAsReplyMsg", o);
  LOG_CALL("mqClient_msg_setAsReplyMsg", o);
  if (val)
    m->msgFlags |= _MQCLIENT_MSG_FLAGS_REPLY;
  else
    m->msgFlags &= ~_MQCLIENT_MSG_FLAGS_REPLY;
  return MQCLIENT_OK;
}

// ---- attachment and maps ----

mqClient_returnCode_t mqClient_msg_setBinaryAttachment(mqClient_opaqueMsg o, const void *buf_p,
                                                       uint32_t size) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_setBinaryAttachment", o);
  LOG_CALL("mqClient_msg_setBinaryAttachment", o);
  // An open container is a view onto the bytes about to be replaced, so it goes first. The forced
  // close gives back every open reference, so handles obtained earlier must not be used
  // afterwards.
  if (m->attachContainer_p)
    _mqClient_container_closeMapStream(&m->attachContainer_p, true, true, false);
  // The new content is plain bytes, so a stream type left from an earlier attachment must not
  // describe it.
  m->attachStructType = 0;
  // The mark belonged to the previous attachment's bytes, which this part no longer uses after the
  // call.
  m->intFlags &= ~_MQCLIENT_MSG_INT_RO_ATTACHMENT;
  return _mqClient_msg_setBufinfo(m, _MQCLIENT_PART_ATTACHMENT, buf_p, size, 0);
}

mqClient_returnCode_t mqClient_msg_getAttachmentPtr(mqClient_opaqueMsg o, void **bufPtr_p,
                                                    uint32_t *size_p) {
  return mqClient_msg_getBufinfoPtr(o, _MQCLIENT_PART_ATTACHMENT, bufPtr_p, size_p);
}

// Serves the map and the stream getter, which differ only in the kind they accept. Asking for the
// wrong kind gives MQCLIENT_NOT_FOUND and leaves the attachment available to the other call.
static mqClient_returnCode_t getAttachment(mqClient_opaqueMsg o, mqClient_opaqueContainer *out,
                                           uint32_t kind, const char *who, const char *nullText) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in %s", o, who);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s(%p)", who, o);
  if (!out) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "%s", nullText);
    return MQCLIENT_FAIL;
  }
  if (mqClient_container_t *c = m->attachContainer_p) {
    if (c->kind != kind) return MQCLIENT_NOT_FOUND;
    // A repeated get returns the same container with one more open count, so each get needs its
    // own close. The callers also share its cursor: reading through one handle moves the position
    // for both.
    c->refCount++;
    *out = c->handle;
    return MQCLIENT_OK;
  }
  mqClient_field_t f;
  mqClient_returnCode_t rc =
      mqClient_msg_getStructuredDataAndType(m, _MQCLIENT_PART_ATTACHMENT, &f, sizeof(f));
  if (rc != MQCLIENT_OK) return rc;
  mqClient_container_t *c = _mqClient_container_lookup(f.value.map);
  if (c->kind != kind) {
    // The container just opened has the other kind and is not cached, so it is closed again.
    _mqClient_container_closeMapStream(&c, true, true, false);
    return MQCLIENT_NOT_FOUND;
  }
  // Cached so that later gets share this container, and so that a new attachment can close it
  // first.
  m->attachContainer_p = c;
  *out = c->handle;
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_msg_getBinaryAttachmentMap(mqClient_opaqueMsg o,
                                                          mqClient_opaqueContainer *map_p) {
  return getAttachment(o, map_p, _MQCLIENT_CONTAINER_MAP, "mqClient_msg_getBinaryAttachmentMap",
                       "Null map_p pointer in mqClient_msg_getBinaryAttachmentMap");
}

mqClient_returnCode_t mqClient_msg_getBinaryAttachmentStream(mqClient_opaqueMsg o,
                                                             mqClient_opaqueContainer *stream_p) {
  return getAttachment(o, stream_p, _MQCLIENT_CONTAINER_STREAM,
                       "mqClient_msg_getBinaryAttachmentStream",
                       "Null stream_p pointer in mqClient_msg_getBinaryAttachmentStream");
}

// Replaces whatever attachment container is open with a new, empty one of the given kind. The
// handle in *out is null if the creation fails, and by then the former container is already
// closed.
static mqClient_returnCode_t createAttachment(mqClient_opaqueMsg o, mqClient_opaqueContainer *out,
                                              uint32_t size, uint32_t kind, const char *who,
                                              const char *nullText) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in %s", o, who);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s(%p)", who, o);
  if (!out) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "%s", nullText);
    return MQCLIENT_FAIL;
  }
  if (m->attachContainer_p)
    _mqClient_container_closeMapStream(&m->attachContainer_p, true, true, false);
  mqClient_container_t *c = nullptr;
  if (mqClient_msg_createContainer(m, _MQCLIENT_PART_ATTACHMENT, &c, size, kind) != MQCLIENT_OK) {
    *out = nullptr;
    return MQCLIENT_FAIL;
  }
  m->attachContainer_p = c;
  // The same code that byte 12 of received metadata puts into this field, where 11 stands for a
  // stream.
  if (kind == _MQCLIENT_CONTAINER_STREAM) m->attachStructType = 11;
  *out = c->handle;
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_msg_createBinaryAttachmentStream(mqClient_opaqueMsg o,
                                                                mqClient_opaqueContainer *stream_p,
                                                                uint32_t size) {
  return createAttachment(o, stream_p, size, _MQCLIENT_CONTAINER_STREAM,
                          "mqClient_msg_createBinaryAttachmentStream",
                          "Null stream_p pointer in mqClient_msg_createBinaryAttachmentStream");
}

mqClient_returnCode_t mqClient_msg_createBinaryAttachmentMap(mqClient_opaqueMsg o,
                                                             mqClient_opaqueContainer *map_p,
                                                             uint32_t size) {
  return createAttachment(o, map_p, size, _MQCLIENT_CONTAINER_MAP,
                          "mqClient_msg_createBinaryAttachmentMap",
                          "Null map_p pointer in mqClient_msg_createBinaryAttachmentMap");
}

// Returns the cached map, or opens the user-property part, parsing the binary metadata first if
// that part is still empty. Each successful call accounts for one open reference.
mqClient_returnCode_t mqClient_msg_getUserPropertyMap(mqClient_opaqueMsg o,
                                                      mqClient_opaqueContainer *map_p) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_getUserPropertyMap", o);
  LOG_CALL("mqClient_msg_getUserPropertyMap", o);
  if (!map_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null map_p pointer in mqClient_msg_getUserPropertyMap");
    return MQCLIENT_FAIL;
  }
  if (mqClient_container_t *c = m->userPropMap_p) {
    c->refCount++;
    *map_p = c->handle;
    return MQCLIENT_OK;
  }
  // An empty part may only mean that the metadata has not been split yet. Looking for the header
  // maps fills this part as a side effect. Its MQCLIENT_NOT_FOUND is ignored, because user
  // properties can be present without a header map, and the part's size is tested again.
  if (m->parts[_MQCLIENT_PART_USER_PROPS].size == 0) {
    if (_mqClient_msg_getOrCreateHeaderMaps(m, false) == MQCLIENT_FAIL) return MQCLIENT_FAIL;
    if (m->parts[_MQCLIENT_PART_USER_PROPS].size == 0) return MQCLIENT_NOT_FOUND;
  }
  mqClient_field_t f;
  mqClient_returnCode_t rc =
      mqClient_msg_getStructuredDataAndType(m, _MQCLIENT_PART_USER_PROPS, &f, sizeof(f));
  if (rc != MQCLIENT_OK) return rc;
  mqClient_container_t *c = _mqClient_container_lookup(f.value.map);
  if (f.type != MQCLIENT_MAP) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_WARNING,
                       "User Property (field.type = %d) is in invalid format - stream when "
                       "should be map",
                       (int)f.type);
    // Not cached yet, so it must be closed here. Unlike a header of the wrong kind, this is
    // reported as a failure.
    _mqClient_container_closeMapStream(&c, true, true, false);
    return MQCLIENT_FAIL;
  }
  m->userPropMap_p = c;
  *map_p = c->handle;
  return MQCLIENT_OK;
}

// Starts an empty map in the user-property part. A map that is still open there is closed with all
// its references, so its earlier handles must not be used again.
mqClient_returnCode_t mqClient_msg_createUserPropertyMap(mqClient_opaqueMsg o,
                                                         mqClient_opaqueContainer *map_p,
                                                         uint32_t size) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (!m) BAD_MSG("mqClient_msg_createUserPropertyMap", o);
  LOG_CALL("mqClient_msg_createUserPropertyMap", o);
  if (!map_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null map_p pointer in mqClient_msg_createUserPropertyMap");
    return MQCLIENT_FAIL;
  }
  if (m->userPropMap_p)
    _mqClient_container_closeMapStream(&m->userPropMap_p, true, true, false);
  mqClient_container_t *c = nullptr;
  if (mqClient_msg_createContainer(m, _MQCLIENT_PART_USER_PROPS, &c, size,
                                   _MQCLIENT_CONTAINER_MAP) != MQCLIENT_OK) {
    *map_p = nullptr;
    return MQCLIENT_FAIL;
  }
  // Recorded on the message so that mqClient_msg_getUserPropertyMap finds this map instead of
  // opening the part a second time.
  m->userPropMap_p = c;
  *map_p = c->handle;
  return MQCLIENT_OK;
}
