// Reading containers: the cursor walk, lookups by name, typed reads with
// their conversions, and field deletion.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "mqClientContainerInt.h"
#include "mqClientInt.h"

// One entry at pos: the name field (maps) and the decoded value.
struct Entry {
  // Points into the container's bytes; null in a stream and for a map entry whose name field is
  // empty.
  const char *name = nullptr;
  // Counts the name field's header as well as its text, and is 0 in a stream. Added to valueSize
  // it gives the distance to the next entry.
  uint32_t nameSize = 0;
  uint32_t valueSize = 0;
  mqClient_field_t field{};
};

// Decodes one entry without moving the cursor, so callers can look at it first and commit
// afterwards. It relies on pos standing at the start of an entry and below end_p.
static bool readEntry(mqClient_container_t *c, char *pos, Entry &e) {
  uint64_t avail = (uint64_t)(c->end_p - pos);
  e.nameSize = 0;
  e.name = nullptr;
  if (c->kind == _MQCLIENT_CONTAINER_MAP) {
    e.nameSize = _mqClient_container_readName(pos, avail, &e.name);
    if (e.nameSize == 0) return false;
    // The value may use only what the name left over, so neither part can reach past end_p.
    avail -= e.nameSize;
  } else if (avail >= 2) {
    unsigned char tb = (unsigned char)pos[0];
    uint32_t lb = (tb & 3u) + 1;
    // Streams have their length tested here first, which gives an overlong entry its own error
    // text. With fewer than 2 bytes left the test is skipped and decodeField reports the bad
    // length.
    if (1 + lb > avail || _mqClient_getN(pos + 1, lb) > avail) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                         "Invalid entry in structured data map");
      return false;
    }
  }
  e.valueSize = _mqClient_container_decodeField(pos + e.nameSize, avail, &e.field);
  return e.valueSize != 0;
}

// Gives back the record for a nested map or stream starting at pos. A record that is already open
// is shared by raising its reference count, so there is one record per position and each open
// needs its own close.
static mqClient_container_t *openChild(mqClient_container_t *c, char *pos, uint32_t total,
                                       mqClient_fieldType_t type) {
  for (mqClient_container_t *k = c->firstChild_p; k; k = k->nextSibling_p) {
    if (k->start_p == pos) {
      k->refCount++;
      return k;
    }
  }
  mqClient_container_t *k = _mqClient_container_allocRecord();
  if (!k) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate container for map in mqClient_msg_getnextField");
    return nullptr;
  }
  k->kind = type == MQCLIENT_MAP ? _MQCLIENT_CONTAINER_MAP : _MQCLIENT_CONTAINER_STREAM;
  k->start_p = pos;
  // Skips the type byte and four length bytes. The decoder accepts maps and streams only under
  // tags 0x2B and 0x2F, whose low bits mean four length bytes, so 5 always fits.
  k->firstField_p = pos + 5;
  // The child is a window on the parent's bytes, not a copy. With end_p equal to limit_p it has no
  // spare room, so adding any field to it has to grow the container first.
  k->end_p = k->limit_p = pos + total;
  // Distance from the parent's start, which stays meaningful when the block itself moves to
  // another address.
  k->offset = (uint32_t)(pos - c->start_p);
  k->partIndex = c->partIndex;
  k->msg_p = c->msg_p;
  k->readOnly = c->readOnly;
  k->parent_p = c;
  // Linked into the parent's list so that later reads of the same field, and a deletion of it,
  // find this record.
  k->nextSibling_p = c->firstChild_p;
  c->firstChild_p = k;
  return k;
}

// Moves the cursor to the next entry and decodes it; map and stream values
// are opened as sub-containers.
static mqClient_returnCode_t advance(mqClient_container_t *c, mqClient_field_t *f,
                                     const char **name_pp) {
  // cursor_p marks the entry read last and curFieldSize its size, so their sum is the next entry.
  // After a rewind the cursor is null and the walk starts at firstField_p; after the current entry
  // is deleted the size is 0 and the cursor itself is next.
  char *pos = c->cursor_p ? c->cursor_p + c->curFieldSize : c->firstField_p;
  if (pos >= c->end_p) return MQCLIENT_EOS;
  Entry e;
  // A decoding failure returns before the cursor moves, so a repeated call meets the same entry
  // again.
  if (!readEntry(c, pos, e)) return MQCLIENT_FAIL;
  c->cursor_p = pos;
  c->nameSize = e.nameSize;
  c->curFieldSize = e.nameSize + e.valueSize;
  *f = e.field;
  if (name_pp) *name_pp = e.name;
  if (f->type == MQCLIENT_MAP || f->type == MQCLIENT_STREAM) {
    // The cursor has already moved at this point: if the child cannot be opened, the next call
    // goes on with the entry after it.
    mqClient_container_t *k = openChild(c, pos + e.nameSize, e.valueSize, f->type);
    if (!k) return MQCLIENT_FAIL;
    f->value.map = k->handle;
  }
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_container_getNextField(mqClient_opaqueContainer o,
                                                      mqClient_field_t *field_p, size_t fieldSize,
                                                      const char **name_p) {
  mqClient_container_t *c = _mqClient_container_lookup(o);
  if (!c) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad cont_p pointer '%p' in mqClient_container_getNextField", o);
    return MQCLIENT_FAIL;
  }
  if (!field_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null field_p in mqClient_container_getNextField");
    return MQCLIENT_FAIL;
  }
  // The caller passes its own size of the structure; a different layout would make the copy in
  // advance write the wrong bytes.
  if (fieldSize != sizeof(mqClient_field_t)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Unsupported field structure size (received %u, expected %u) in "
                       "mqClient_container_getNextField",
                       (unsigned)fieldSize, (unsigned)sizeof(mqClient_field_t));
    return MQCLIENT_FAIL;
  }
  // A map walk without a place for the name is refused before the cursor moves, so no entry is
  // lost.
  if (c->kind == _MQCLIENT_CONTAINER_MAP && !name_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null name_p in mqClient_container_getNextField");
    return MQCLIENT_FAIL;
  }
  // Stream entries have no name, so a caller's variable is cleared instead of keeping an older
  // name.
  if (c->kind == _MQCLIENT_CONTAINER_STREAM && name_p) *name_p = nullptr;
  return advance(c, field_p, c->kind == _MQCLIENT_CONTAINER_MAP ? name_p : nullptr);
}

mqClient_bool_t mqClient_container_hasNextField(mqClient_opaqueContainer o) {
  mqClient_container_t *c = _mqClient_container_lookup(o);
  if (!c) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad container pointer '%p' in mqClient_container_hasNextField", o);
    return 0;
  }
  // Compares positions only and decodes nothing, so 1 does not promise that the next entry is well
  // formed. The position must be worked out as in advance.
  char *pos = c->cursor_p ? c->cursor_p + c->curFieldSize : c->firstField_p;
  return pos < c->end_p ? 1 : 0;
}

mqClient_returnCode_t mqClient_container_rewind(mqClient_opaqueContainer o) {
  mqClient_container_t *c = _mqClient_container_lookup(o);
  if (!c) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad Container '%p' in mqClient_container_rewind", o);
    return MQCLIENT_FAIL;
  }
  // A null cursor makes the next read start at firstField_p. It also lets replaceLastString work
  // in place again, which it refuses during a walk.
  c->cursor_p = nullptr;
  c->curFieldSize = 0;
  return MQCLIENT_OK;
}

// The size runs from start_p, so for a nested map or stream it includes the 5 header bytes: one
// with no fields reports 5.
mqClient_returnCode_t mqClient_container_getSize(mqClient_opaqueContainer o, size_t *size_p) {
  mqClient_container_t *c = _mqClient_container_lookup(o);
  if (!c) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad Container '%p' in mqClient_container_getSize", o);
    return MQCLIENT_FAIL;
  }
  if (!size_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null size pointer in mqClient_container_getSize");
    return MQCLIENT_FAIL;
  }
  *size_p = (size_t)(c->end_p - c->start_p);
  return MQCLIENT_OK;
}

// ---- typed reads ----

// Checks shared by the typed reads, then finds the field: by name in a
// map (the cursor is left on it), the next one in a stream.
static mqClient_returnCode_t fetch(mqClient_opaqueContainer o, const void *value_p,
                                   const char *name, const char *who, mqClient_container_t **c_pp,
                                   mqClient_field_t *f, bool openSub) {
  mqClient_container_t *c = _mqClient_container_lookup(o);
  if (!c) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad Container '%p' in %s", o, who);
    return MQCLIENT_FAIL;
  }
  if (!value_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null value pointer in %s", who);
    return MQCLIENT_FAIL;
  }
  *c_pp = c;
  // In a stream the typed reads share the cursor with getNextField, so both kinds of call can be
  // mixed and each takes the next entry.
  if (c->kind == _MQCLIENT_CONTAINER_STREAM) {
    if (name) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                         "Stream with non-NULL name pointer in %s", who);
      return MQCLIENT_FAIL;
    }
    char *pos = c->cursor_p ? c->cursor_p + c->curFieldSize : c->firstField_p;
    if (pos >= c->end_p) return MQCLIENT_EOS;
    // Without openSub a nested map or stream is only described, not opened, so a typed read that
    // then refuses it has no reference to give back.
    if (!openSub) {
      Entry e;
      if (!readEntry(c, pos, e)) return MQCLIENT_FAIL;
      // The entry counts as read before the caller tries its conversion. If the conversion fails,
      // the next read takes the following entry; a map can be asked again by name.
      c->cursor_p = pos;
      c->nameSize = 0;
      c->curFieldSize = e.valueSize;
      *f = e.field;
      return MQCLIENT_OK;
    }
    return advance(c, f, nullptr);
  }
  if (!name) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "No name pointer in %s", who);
    return MQCLIENT_FAIL;
  }
  if (!*name) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null or Empty Name pointer in _mqClient_container_getFieldAndTypeByName");
    return MQCLIENT_FAIL;
  }
  // The search starts at the first field whatever the cursor says, so its cost grows with the
  // position of the field. With duplicate names the first one wins, and a malformed entry before
  // the match fails the read.
  for (char *pos = c->firstField_p; pos < c->end_p;) {
    Entry e;
    if (!readEntry(c, pos, e)) return MQCLIENT_FAIL;
    if (e.name && strcmp(e.name, name) == 0) {
      // A later getNextField goes on with the entry after this one. When the name is not found the
      // cursor stays where it was.
      c->cursor_p = pos;
      c->nameSize = e.nameSize;
      c->curFieldSize = e.nameSize + e.valueSize;
      *f = e.field;
      if (openSub && (f->type == MQCLIENT_MAP || f->type == MQCLIENT_STREAM)) {
        mqClient_container_t *k = openChild(c, pos + e.nameSize, e.valueSize, f->type);
        if (!k) return MQCLIENT_FAIL;
        f->value.map = k->handle;
      }
      return MQCLIENT_OK;
    }
    pos += e.nameSize + e.valueSize;
  }
  return MQCLIENT_NOT_FOUND;
}

static mqClient_returnCode_t notConverted(const mqClient_field_t &f, const char *target) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_DATA_CONVERSION, MQCLIENT_LOG_WARNING,
                     "Field Type %s could not be converted to %s",
                     mqClient_fieldTypeToString(f.type), target);
  return MQCLIENT_FAIL;
}

// The field's value widened, for the numeric conversions.
static bool asSigned(const mqClient_field_t &f, int64_t *out) {
  switch (f.type) {
    case MQCLIENT_BOOL: *out = f.value.boolean; return true;
    case MQCLIENT_INT8: *out = f.value.int8; return true;
    case MQCLIENT_INT16: *out = f.value.int16; return true;
    case MQCLIENT_INT32: *out = f.value.int32; return true;
    case MQCLIENT_INT64: *out = f.value.int64; return true;
    case MQCLIENT_UINT8: *out = f.value.uint8; return true;
    case MQCLIENT_UINT16: *out = f.value.uint16; return true;
    case MQCLIENT_UINT32: *out = f.value.uint32; return true;
    default: return false;
  }
}

// Accepts the text only if all of it is one number in range. Base 0 lets the prefix choose: "0x10"
// is 16 and "010" is 8. Only the result pointer for the chosen mode is written, so the other may
// be null.
static bool parseWhole(const char *s, bool allowMinus, long long *sv, unsigned long long *uv) {
  if (!s || !*s) return false;
  char *end = nullptr;
  // The conversion functions set errno on overflow but do not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  if (allowMinus) {
    *sv = strtoll(s, &end, 0);
  } else {
    const char *q = s;
    while (*q == ' ' || *q == '\t') q++;
    // strtoull would accept "-1" and return 18446744073709551615 instead of failing.
    if (*q == '-') return false;
    *uv = strtoull(s, &end, 0);
  }
  // Text left after the digits, as in "12ab", makes the conversion fail.
  return errno == 0 && end && *end == 0;
}

mqClient_returnCode_t mqClient_container_getBoolean(mqClient_opaqueContainer o,
                                                    mqClient_bool_t *value_p, const char *name) {
  mqClient_container_t *c;
  mqClient_field_t f;
  mqClient_returnCode_t rc =
      fetch(o, value_p, name, "mqClient_container_getBoolean", &c, &f, false);
  if (rc != MQCLIENT_OK) return rc;
  // Numbers of any type convert by comparison with zero. Strings are narrower: "true" and "false"
  // in any case, or exactly "1" and "0"; "2" or "yes" is refused.
  int64_t sv;
  if (asSigned(f, &sv)) {
    *value_p = sv != 0;
  } else if (f.type == MQCLIENT_UINT64) {
    *value_p = f.value.uint64 != 0;
  } else if (f.type == MQCLIENT_FLOAT) {
    *value_p = f.value.float32 != 0;
  } else if (f.type == MQCLIENT_DOUBLE) {
    *value_p = f.value.float64 != 0;
  } else if (f.type == MQCLIENT_STRING && f.value.string &&
             (!strcasecmp(f.value.string, "true") || !strcmp(f.value.string, "1"))) {
    *value_p = 1;
  } else if (f.type == MQCLIENT_STRING && f.value.string &&
             (!strcasecmp(f.value.string, "false") || !strcmp(f.value.string, "0"))) {
    *value_p = 0;
  } else {
    return notConverted(f, "boolean");
  }
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_container_getUint32(mqClient_opaqueContainer o, uint32_t *value_p,
                                                   const char *name) {
  mqClient_container_t *c;
  mqClient_field_t f;
  mqClient_returnCode_t rc = fetch(o, value_p, name, "mqClient_container_getUint32", &c, &f, false);
  if (rc != MQCLIENT_OK) return rc;
  int64_t sv;
  long long ps;
  // A value outside the range falls through the remaining branches to the conversion error: a
  // signed -1 is not turned into 4294967295.
  if (asSigned(f, &sv) && sv >= 0 && sv <= 0xFFFFFFFFll) {
    *value_p = (uint32_t)sv;
  } else if (f.type == MQCLIENT_UINT64 && f.value.uint64 <= 0xFFFFFFFFull) {
    *value_p = (uint32_t)f.value.uint64;
  } else if (f.type == MQCLIENT_STRING && parseWhole(f.value.string, true, &ps, nullptr) &&
             ps >= 0 && ps <= 0xFFFFFFFFll) {
    *value_p = (uint32_t)ps;
  } else {
    return notConverted(f, "32 bit unsigned integer");
  }
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_container_getUint64(mqClient_opaqueContainer o, uint64_t *value_p,
                                                   const char *name) {
  mqClient_container_t *c;
  mqClient_field_t f;
  mqClient_returnCode_t rc = fetch(o, value_p, name, "mqClient_container_getUint64", &c, &f, false);
  if (rc != MQCLIENT_OK) return rc;
  int64_t sv;
  unsigned long long pu;
  // A negative value fails here and matches no later branch, so it ends in the conversion error.
  // Unsigned 64-bit fields take the next branch, which keeps their full range.
  if (asSigned(f, &sv) && sv >= 0) {
    *value_p = (uint64_t)sv;
  } else if (f.type == MQCLIENT_UINT64) {
    *value_p = f.value.uint64;
  } else if (f.type == MQCLIENT_STRING && parseWhole(f.value.string, false, nullptr, &pu)) {
    *value_p = pu;
  } else {
    return notConverted(f, "64 bit unsigned integer");
  }
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_container_getStringPtr(mqClient_opaqueContainer o,
                                                      const char **value_p, const char *name) {
  mqClient_container_t *c;
  mqClient_field_t f;
  mqClient_returnCode_t rc =
      fetch(o, value_p, name, "mqClient_container_getStringPtr", &c, &f, false);
  if (rc != MQCLIENT_OK) return rc;
  // The caller gets a pointer into the container, not a copy, so deleting fields or growing the
  // container can invalidate it. A null field succeeds with a null pointer, as does a string field
  // without value bytes; numbers are not turned into text.
  if (f.type == MQCLIENT_STRING) {
    *value_p = f.value.string;
  } else if (f.type == MQCLIENT_NULL) {
    *value_p = nullptr;
  } else {
    return notConverted(f, "string");
  }
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_container_getDmfPtr(mqClient_opaqueContainer o,
                                                   const char **value_p, uint32_t *dmfLength_p,
                                                   const char *name) {
  // Tested before fetch, because fetch would already have moved a stream's cursor past the field.
  if (!dmfLength_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null dmfLength_p in mqClient_container_getDmfPtr");
    return MQCLIENT_FAIL;
  }
  mqClient_container_t *c;
  mqClient_field_t f;
  mqClient_returnCode_t rc = fetch(o, value_p, name, "mqClient_container_getDmfPtr", &c, &f, false);
  if (rc != MQCLIENT_OK) return rc;
  // The length has to go with the pointer, since the decoder does not require a NUL at the end of
  // such a block.
  if (f.type == MQCLIENT_DMF) {
    *value_p = f.value.dmf;
    *dmfLength_p = f.length;
  } else if (f.type == MQCLIENT_NULL) {
    *value_p = nullptr;
    *dmfLength_p = 0;
  } else {
    return notConverted(f, "byte dmf");
  }
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_container_getDestination(mqClient_opaqueContainer o,
                                                        mqClient_destination_t *value_p,
                                                        size_t destSize, const char *name) {
  // Also tested before fetch, so a wrong size does not use up a stream entry.
  if (destSize != sizeof(mqClient_destination_t)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Unsupported destination structure size (received %d, expected %d) in "
                       "mqClient_container_getDestination",
                       (int)destSize, (int)sizeof(mqClient_destination_t));
    return MQCLIENT_FAIL;
  }
  mqClient_container_t *c;
  mqClient_field_t f;
  mqClient_returnCode_t rc =
      fetch(o, value_p, name, "mqClient_container_getDestination", &c, &f, false);
  if (rc != MQCLIENT_OK) return rc;
  // No other type converts to a destination, and a null field is refused too, unlike in
  // getStringPtr. Only the structure is copied; its name still points into the container.
  if (f.type != MQCLIENT_DESTINATION) return notConverted(f, "Destination");
  *value_p = f.value.dest;
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_container_getSubStream(mqClient_opaqueContainer o,
                                                      mqClient_opaqueContainer *value_p,
                                                      const char *name) {
  mqClient_container_t *c;
  mqClient_field_t f;
  mqClient_returnCode_t rc =
      fetch(o, value_p, name, "mqClient_container_getSubStream", &c, &f, true);
  if (rc != MQCLIENT_OK) return rc;
  if (f.type != MQCLIENT_STREAM) {
    // fetch has opened the map as well, so that reference is released before the error is
    // returned; otherwise the child would stay open with nobody holding its handle.
    if (f.type == MQCLIENT_MAP) {
      mqClient_opaqueContainer sub = f.value.map;
      mqClient_container_closeMapStream(&sub);
    }
    return notConverted(f, "Stream");
  }
  *value_p = f.value.stream;
  return MQCLIENT_OK;
}

// ---- deletion ----

static mqClient_container_t *childAt(mqClient_container_t *c, char *pos) {
  for (mqClient_container_t *k = c->firstChild_p; k; k = k->nextSibling_p)
    if (k->start_p == pos) return k;
  return nullptr;
}

mqClient_returnCode_t mqClient_container_deleteField(mqClient_opaqueContainer o,
                                                     const char *name) {
  mqClient_container_t *c = _mqClient_container_lookup(o);
  if (!c) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad Container '%p' in mqClient_container_deleteField", o);
    return MQCLIENT_FAIL;
  }
  if (!name || !*name) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null or Empty Name pointer in mqClient_container_deleteField");
    return MQCLIENT_FAIL;
  }
  if (c->kind != _MQCLIENT_CONTAINER_MAP) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "mqClient_container_deleteField called on a Stream");
    return MQCLIENT_FAIL;
  }
  // An unset cursor is put on the first field with size 0, which means the same for the next read
  // and gives the comparison below a real position.
  if (!c->cursor_p) {
    c->cursor_p = c->firstField_p;
    c->curFieldSize = 0;
  }
  // Removes every entry with this name and returns MQCLIENT_OK even if there was none. end_p is
  // read afresh on each pass because each removal pulls it in.
  for (char *pos = c->firstField_p; pos < c->end_p;) {
    Entry e;
    // A malformed entry stops the loop with a failure, but matches removed before it stay removed.
    if (!readEntry(c, pos, e)) return MQCLIENT_FAIL;
    uint32_t size = e.nameSize + e.valueSize;
    if (!e.name || strcmp(e.name, name) != 0) {
      pos += size;
      continue;
    }
    // Kept as an offset because growing may move the block and leave pos pointing into the old
    // one.
    ptrdiff_t posOff = pos - c->start_p;
    if (c->readOnly) {
      // Shared bytes are copied into a block of our own first.
      if (_mqClient_container_grow(c, pos + size, 1, true) != MQCLIENT_OK)
        return MQCLIENT_FAIL;
      pos = c->start_p + posOff;
      // The one byte requested from grow right after the entry is removed together with it.
      size += 1;
    }
    // An open child looks straight at the bytes about to go, so it is closed before they are
    // moved. Children are known by the start of the value, hence the step over the name.
    if (mqClient_container_t *k = childAt(c, pos + e.nameSize)) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "subcontainer '%p' closed due to field deletion",
                   (void *)k);
      _mqClient_container_closeMapStream(&k, true, true, false);
    }
    bool cursorHere = c->cursor_p == pos;
    // Removing the field also pulls back the cursor's field when it is
    // the one removed; the walk then continues with what slid into place.
    if (cursorHere) c->curFieldSize = 0;
    // pos is not advanced, because the following entry now starts there. If a 10-byte entry at
    // offset 5 goes, the one from offset 15 is tested next at offset 5, so neighbouring duplicates
    // are both caught.
    _mqClient_container_shrink(c, pos, size);
  }
  return MQCLIENT_OK;
}
