// Structured-data fields: adding, reading, typed reads and deletion.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "mqClientContainerInt.h"
#include "mqClientInt.h"

// Encodes typed values as tagged, length-prefixed fields at the end of a container, and decodes
// such bytes back into typed fields. The add calls resolve the handle and check the naming rule
// through paramCheck, pack the value, and hand it to addField, which makes room, writes the
// optional name and the value, and moves end_p last. Decoding works on a bare pointer and a byte
// count, so it never touches the cursor. Decoded strings, byte arrays and destination names point
// into the container's bytes and are not copies. replaceLastString is a shortcut that overwrites a
// value in place when a delete and an add would leave the same bytes.
static const char *const kFieldTypeNames[] = {
    "BOOLEAN",          "Unsigned Int (8 bit)",  "Signed Int (8 bit)",
    "Unsigned Int (16 bit)", "Signed Int (16 bit)", "Unsigned Int (32 bit)",
    "Signed Int (32 bit)",   "Unsigned Int (64 bit)", "Signed Int (64 bit)",
    "Unicode Character", "String",               "Byte Array",
    "Float",            "Double",               "Map",
    "Stream",           "Null",                 "Destination",
    "DMF"};

// Indexes the name table directly by enum value, so the table must keep the order of
// mqClient_fieldType_t with MQCLIENT_DMF last. The range check turns any other value into
// "Unknown" instead of reading outside the table.
const char *mqClient_fieldTypeToString(mqClient_fieldType_t type) {
  if (type < 0 || type > MQCLIENT_DMF) return "Unknown";
  return kFieldTypeNames[type];
}

// ---- encoding ----

// Number of length bytes for a field with vlen value bytes.
static uint32_t lengthBytesFor(uint64_t vlen) {
  // The stored length counts the type byte and the length bytes too, hence the 2, 3 and 4 added
  // here. A value of 253 bytes gives a total of 255 and fits one length byte; 254 bytes needs two,
  // and the total becomes 257.
  if (vlen + 2 <= 0xFF) return 1;
  if (vlen + 3 <= 0xFFFF) return 2;
  if (vlen + 4 <= 0xFFFFFF) return 3;
  return 4;
}

// Writes the type byte and the length, and returns where the value goes. The low two bits of the
// type byte hold the number of length bytes minus one, the bits above hold the wire type. A 4-byte
// WT_INT gives 0x08 followed by 6, that is 1 type byte + 1 length byte + 4 value bytes.
static char *putHeader(char *p, uint32_t wireType, uint64_t vlen) {
  uint32_t lb = lengthBytesFor(vlen);
  uint32_t total = (uint32_t)(1 + lb + vlen);
  *p++ = (char)((wireType << 2) | (lb - 1));
  switch (lb) {
    case 1: *p++ = (char)total; break;
    case 2: _mqClient_put16(p, total); p += 2; break;
    case 3: _mqClient_put24(p, total); p += 3; break;
    default: _mqClient_put32(p, total); p += 4; break;
  }
  return p;
}

// Must agree with what putHeader writes, because addField reserves room by this figure and then
// writes without further checks.
static uint64_t fieldSize(uint64_t vlen) { return 1 + lengthBytesFor(vlen) + vlen; }

// These are the tags before the shift by two in putHeader: WT_STRING 7 becomes 0x1C to 0x1F in
// decodeField, depending on the number of length bytes. Maps and streams have no entry here; the
// decoder knows them as 0x2B and 0x2F.
enum { WT_NULL = 0, WT_BOOL = 1, WT_INT = 2, WT_UINT = 3, WT_FLOAT = 4, WT_CHAR = 5,
       WT_BYTES = 6, WT_STRING = 7, WT_DEST = 8, WT_DMF = 9 };

// Resolves the handle and enforces the naming rule for every add call: a map field needs a
// non-empty name, a stream field must have none. Returns null with the error set, so callers only
// pass the failure on.
static mqClient_container_t *paramCheck(mqClient_opaqueContainer opaque, const char *name) {
  mqClient_container_t *c = _mqClient_container_lookup(opaque);
  if (!c) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad container pointer '%p' in mqClient_container_paramCheck", opaque);
    return nullptr;
  }
  if (c->kind == _MQCLIENT_CONTAINER_MAP && (!name || !*name)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Attempt to add unnamed field to a map");
    return nullptr;
  }
  // Even an empty string counts as a name here; stream callers must pass a null pointer.
  if (c->kind == _MQCLIENT_CONTAINER_STREAM && name) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Attempt to add named field to a stream");
    return nullptr;
  }
  return c;
}

// Appends [name field] + one value field: header of wireType with vlen
// bytes made of prefix (1 optional byte) and the value bytes.
static mqClient_returnCode_t addField(mqClient_container_t *c, const char *name,
                                      uint32_t wireType, int prefix, const void *val,
                                      uint64_t vlen) {
  // The name is stored with its NUL, which the reading side insists on. "id" takes 3 value bytes
  // and a 5-byte name field.
  uint64_t nameLen = name ? strlen(name) + 1 : 0;
  uint64_t nameField = name ? fieldSize(nameLen) : 0;
  uint64_t valLen = vlen + (prefix >= 0 ? 1 : 0);
  uint64_t need = nameField + fieldSize(valLen);
  // This limit also keeps the later casts to 32 bits lossless, both for the shortfall and for the
  // total in putHeader.
  if (need > 0x7FFFFFFFull) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INSUFFICIENT_SPACE, MQCLIENT_LOG_WARNING,
                       "Unable to add more structured data to container memory");
    return MQCLIENT_FAIL;
  }
  uint64_t room = (uint64_t)(c->limit_p - c->end_p);
  // A read-only container goes through grow even when the room would do, asking for at least 1
  // byte, since its bytes may not be written in place. Nothing has been written yet, so a failure
  // leaves the fields as they were.
  if (need > room || c->readOnly) {
    uint32_t shortfall = need > room ? (uint32_t)(need - room) : 0;
    if (_mqClient_container_grow(c, c->limit_p, shortfall ? shortfall : 1, false) !=
        MQCLIENT_OK)
      return MQCLIENT_FAIL;
  }
  // Read only after the growth, which may have moved the block. end_p is stored back once the
  // whole field is written, so a half-written entry is never counted as content.
  char *p = c->end_p;
  if (name) {
    p = putHeader(p, WT_STRING, nameLen);
    memcpy(p, name, nameLen);
    p += nameLen;
  }
  p = putHeader(p, wireType, valLen);
  if (prefix >= 0) *p++ = (char)prefix;
  if (vlen) memcpy(p, val, vlen);
  p += vlen;
  c->end_p = p;
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_container_addNull(mqClient_opaqueContainer o, const char *name) {
  mqClient_container_t *c = paramCheck(o, name);
  return c ? addField(c, name, WT_NULL, -1, nullptr, 0) : MQCLIENT_FAIL;
}

mqClient_returnCode_t mqClient_container_addBoolean(mqClient_opaqueContainer o,
                                                    mqClient_bool_t value, const char *name) {
  mqClient_container_t *c = paramCheck(o, name);
  // The boolean travels as the prefix byte with no further value, so the value length is 1.
  return c ? addField(c, name, WT_BOOL, value ? 1 : 0, nullptr, 0) : MQCLIENT_FAIL;
}

mqClient_returnCode_t mqClient_container_addInt32(mqClient_opaqueContainer o, int32_t value,
                                                  const char *name) {
  mqClient_container_t *c = paramCheck(o, name);
  char b[4];
  _mqClient_put32(b, (uint32_t)value);
  // The width is the only record of the integer's size: 4 bytes decode as a 32-bit type, 8 bytes
  // as a 64-bit one, and the tag tells signed from unsigned.
  return c ? addField(c, name, WT_INT, -1, b, 4) : MQCLIENT_FAIL;
}

mqClient_returnCode_t mqClient_container_addUint32(mqClient_opaqueContainer o, uint32_t value,
                                                   const char *name) {
  mqClient_container_t *c = paramCheck(o, name);
  char b[4];
  _mqClient_put32(b, value);
  return c ? addField(c, name, WT_UINT, -1, b, 4) : MQCLIENT_FAIL;
}

mqClient_returnCode_t mqClient_container_addInt64(mqClient_opaqueContainer o, int64_t value,
                                                  const char *name) {
  mqClient_container_t *c = paramCheck(o, name);
  char b[8];
  _mqClient_put64(b, (uint64_t)value);
  return c ? addField(c, name, WT_INT, -1, b, 8) : MQCLIENT_FAIL;
}

mqClient_returnCode_t mqClient_container_addDouble(mqClient_opaqueContainer o, double value,
                                                   const char *name) {
  mqClient_container_t *c = paramCheck(o, name);
  uint64_t bits;
  // The bit pattern is copied, not converted, so the decoder gets the same double back.
  memcpy(&bits, &value, 8);
  char b[8];
  _mqClient_put64(b, bits);
  return c ? addField(c, name, WT_FLOAT, -1, b, 8) : MQCLIENT_FAIL;
}

// The whole length of the field at p, read from its type and length bytes
// alone, or 0 when they do not fit in `avail`.
static uint32_t fieldExtent(const char *p, uint64_t avail) {
  // Two bytes are the smallest field, one type byte and one length byte. Unlike decodeField this
  // sets no error, so replaceLastString can give up quietly and leave the reporting to the slower
  // path.
  if (avail < 2) return 0;
  uint32_t lb = ((unsigned char)p[0] & 3u) + 1;
  if (1 + lb > avail) return 0;
  uint64_t total = _mqClient_getN(p + 1, lb);
  return total >= 1 + lb && total <= avail ? (uint32_t)total : 0;
}

bool _mqClient_container_replaceLastString(mqClient_container_t *c, const char *name, const char *value) {
  // Read-only bytes must not be overwritten in place, and streams have no names to match.
  if (c->kind != _MQCLIENT_CONTAINER_MAP || c->readOnly) return false;
  // A walk under way would see the field again after a delete and an add:
  // only a map nobody walks is changed in place.
  if (c->cursor_p != nullptr && (c->cursor_p != c->firstField_p || c->curFieldSize != 0)) return false;
  const uint64_t nameLen = strlen(name) + 1, vlen = strlen(value) + 1;
  // The walk reads lengths only: every name must be a string ending in its
  // NUL, as this map writes them, or the delete's own walk decides.
  char *found = nullptr, *foundEnd = nullptr;
  for (char *pos = c->firstField_p; pos < c->end_p;) {
    const uint64_t avail = (uint64_t)(c->end_p - pos);
    const uint32_t nameSize = fieldExtent(pos, avail);
    // An unnamed entry fails the NUL test as well: its last byte is its own length, 2, and not 0.
    if (nameSize == 0 || ((unsigned char)pos[0] >> 2) != WT_STRING || pos[nameSize - 1] != '\0') return false;
    const uint32_t valueSize = fieldExtent(pos + nameSize, avail - nameSize);
    if (valueSize == 0) return false;
    const uint32_t lb = ((unsigned char)pos[0] & 3u) + 1;
    // nameLen includes the NUL, so equal lengths and equal bytes mean the whole name matches; "ab"
    // does not match "abc".
    const bool match = nameSize - 1 - lb == nameLen && memcmp(pos + 1 + lb, name, nameLen) == 0;
    pos += nameSize + valueSize;
    if (!match) continue;
    if (found != nullptr) return false;  // a delete takes every one
    // pos already stands after the entry, so stepping back by the value's size gives the start of
    // the value field, past the name.
    found = pos - valueSize;
    foundEnd = pos;
  }
  // Anywhere but last, the add would move it to the end; a value of
  // another length or with other length bytes would move what follows.
  if (found == nullptr || foundEnd != c->end_p || ((unsigned char)found[0] >> 2) != WT_STRING ||
      (uint64_t)(foundEnd - found) != fieldSize(vlen) || ((unsigned char)found[0] & 3u) + 1 != lengthBytesFor(vlen))
    return false;
  // Leaves the cursor as deleteField does on a map nobody has walked: on the first field with size
  // 0, so the next read still returns the first field.
  c->cursor_p = c->firstField_p;
  c->curFieldSize = 0;
  // The header stays valid because both sizes were found equal. Replacing "abc" with "xyz" keeps
  // the total of 6 and rewrites the 4 bytes after the 2-byte header.
  memcpy(found + 1 + lengthBytesFor(vlen), value, vlen);
  return true;
}

mqClient_returnCode_t mqClient_container_addString(mqClient_opaqueContainer o, const char *value,
                                                   const char *name) {
  mqClient_container_t *c = paramCheck(o, name);
  if (!c) return MQCLIENT_FAIL;
  if (!value) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null value pointer in mqClient_container_addString");
    return MQCLIENT_FAIL;
  }
  // The stored length includes the NUL, so an empty string is one value byte and stays distinct
  // from a string field with no value bytes, which decodes as null.
  return addField(c, name, WT_STRING, -1, value, strlen(value) + 1);
}

mqClient_returnCode_t mqClient_container_addByteArray(mqClient_opaqueContainer o,
                                                      const uint8_t *value, uint32_t length,
                                                      const char *name) {
  mqClient_container_t *c = paramCheck(o, name);
  if (!c) return MQCLIENT_FAIL;
  // A null pointer is accepted with length 0 and adds an empty byte array, which reads back as a
  // null pointer.
  if (!value && length != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null byte array pointer in mqClient_container_addByteArray");
    return MQCLIENT_FAIL;
  }
  return addField(c, name, WT_BYTES, -1, value, length);
}

mqClient_returnCode_t mqClient_container_addDestination(mqClient_opaqueContainer o,
                                                        const mqClient_destination_t *value,
                                                        size_t destSize, const char *name) {
  mqClient_container_t *c = paramCheck(o, name);
  if (!c) return MQCLIENT_FAIL;
  if (!value) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null destination pointer in mqClient_container_addDestination");
    return MQCLIENT_FAIL;
  }
  if (destSize != sizeof(mqClient_destination_t)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Unsupported destination structure size (received %d, expected %d) in "
                       "mqClient_container_addDestination",
                       (int)destSize, (int)sizeof(mqClient_destination_t));
    return MQCLIENT_FAIL;
  }
  if (!value->dest) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null destination name in mqClient_container_addDestination");
    return MQCLIENT_FAIL;
  }
  size_t len = strlen(value->dest);
  // With 249 characters the value is 251 bytes, counting the kind byte and the NUL, and the whole
  // field 253, so a destination is always written with one length byte.
  if (len > 249) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Destination string length of %d exceeds maximum of %d in "
                       "mqClient_container_addDestination",
                       (int)len, 249);
    return MQCLIENT_FAIL;
  }
  // Permanent and temporary queues share kind 1 and everything else is 0. The decoder tells a
  // temporary queue by the prefix of its name.
  int kind = (value->destType == MQCLIENT_QUEUE_DESTINATION ||
              value->destType == MQCLIENT_QUEUE_TEMP_DESTINATION)
                 ? 1
                 : 0;
  return addField(c, name, WT_DEST, kind, value->dest, len + 1);
}

// ---- decoding ----

static uint32_t badLength(void) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                     "Bad length in structured data TLV");
  return 0;
}

// True only if the single NUL is the last byte, so that strlen on the text agrees with the field's
// length and cannot run past the field.
static bool okText(const char *v, uint32_t vlen) {
  if (vlen < 1 || v[vlen - 1] != 0) return false;
  // Names and property values are a few bytes: a plain loop beats a call.
  if (vlen <= 32) {
    for (uint32_t i = 0; i + 1 < vlen; ++i)
      if (v[i] == 0) return false;
    return true;
  }
  return memchr(v, 0, vlen - 1) == nullptr;
}

// Checks the length against avail before looking at any value byte, then picks the type from the
// whole type byte, including its count of length bytes. A return of 0 is always a failure, as a
// valid field has at least 2 bytes.
uint32_t _mqClient_container_decodeField(const char *p, uint64_t avail, mqClient_field_t *f) {
  if (avail < 2) return badLength();
  unsigned char tb = (unsigned char)p[0];
  uint32_t lb = (tb & 3u) + 1;
  if (1 + lb > avail) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                       "Bad Length '%d' in structured data TLV", (int)(unsigned char)p[1]);
    return 0;
  }
  uint32_t total = (uint32_t)_mqClient_getN(p + 1, lb);
  if (total > avail) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                       "Bad Length '%d' in structured data TLV", (int)total);
    return 0;
  }
  // A total smaller than its own header would make vlen wrap around to a huge number.
  if (total < 1 + lb) return badLength();
  const char *v = p + 1 + lb;
  uint32_t vlen = total - 1 - lb;
  // Clears the value so that map, stream and null fields carry no leftovers from an earlier
  // decode.
  memset(&f->value, 0, sizeof(f->value));
  f->length = vlen;
  switch (tb) {
    case 0x00:
      if (total != 2) return badLength();
      f->type = MQCLIENT_NULL;
      break;
    case 0x04:
      if (vlen > 1) return badLength();
      f->type = MQCLIENT_BOOL;
      f->value.boolean = vlen == 1 && v[0] != 0;
      break;
    case 0x08:
    case 0x0C: {
      bool sig = tb == 0x08;
      // Lengths over 8 are read as 0 bytes here and then refused by the switch, so no more than 8
      // bytes are ever gathered.
      uint64_t raw = _mqClient_getN(v, vlen <= 8 ? vlen : 0);
      switch (vlen) {
        case 0:
        case 1:
          f->type = sig ? MQCLIENT_INT8 : MQCLIENT_UINT8;
          // Signed values are stored through the unsigned member of the same width and read back
          // through the signed one, as asSigned does: wire byte 0xFF under tag 0x08 becomes -1.
          f->value.uint8 = (uint8_t)raw;
          break;
        case 2:
          f->type = sig ? MQCLIENT_INT16 : MQCLIENT_UINT16;
          f->value.uint16 = (uint16_t)raw;
          break;
        case 4:
          f->type = sig ? MQCLIENT_INT32 : MQCLIENT_UINT32;
          f->value.uint32 = (uint32_t)raw;
          break;
        case 8:
          f->type = sig ? MQCLIENT_INT64 : MQCLIENT_UINT64;
          f->value.uint64 = raw;
          break;
        default: return badLength();
      }
      break;
    }
    case 0x10:
      if (vlen == 8) {
        uint64_t raw = _mqClient_get64(v);
        f->type = MQCLIENT_DOUBLE;
        memcpy(&f->value.float64, &raw, 8);
      } else if (vlen == 4 || vlen == 0) {
        uint32_t raw = vlen ? _mqClient_get32(v) : 0;
        f->type = MQCLIENT_FLOAT;
        memcpy(&f->value.float32, &raw, 4);
      } else {
        return badLength();
      }
      break;
    case 0x14:
      if (vlen != 2 && vlen != 0) return badLength();
      f->type = MQCLIENT_WCHAR;
      f->value.wchar = vlen ? (uint16_t)_mqClient_get16(v) : 0;
      break;
    case 0x18: case 0x19: case 0x1A: case 0x1B:
      f->type = MQCLIENT_BYTEARRAY;
      f->value.bytearray = vlen ? (const uint8_t *)v : nullptr;
      break;
    case 0x1C: case 0x1D: case 0x1E: case 0x1F:
      if (vlen != 0 && !okText(v, vlen)) return badLength();
      f->type = MQCLIENT_STRING;
      f->value.string = vlen ? v : nullptr;
      break;
    case 0x20: case 0x21:
      f->type = MQCLIENT_DESTINATION;
      if (vlen == 0) {
        f->value.dest.destType = MQCLIENT_NULL_DESTINATION;
        f->value.dest.dest = nullptr;
      } else {
        // One kind byte plus at least the NUL of the name makes 2 the smallest non-empty
        // destination.
        if (vlen < 2 || !okText(v + 1, vlen - 1)) return badLength();
        f->value.dest.destType = (mqClient_destinationType_t)(unsigned char)v[0];
        f->value.dest.dest = v + 1;
        if (strncmp(v + 1, "#P2P/QTMP/", 10) == 0)
          f->value.dest.destType = MQCLIENT_QUEUE_TEMP_DESTINATION;
      }
      break;
    case 0x24: case 0x25: case 0x26: case 0x27:
      f->type = MQCLIENT_DMF;
      f->value.dmf = vlen ? v : nullptr;
      break;
    case 0x2B:
      f->type = MQCLIENT_MAP;
      break;
    case 0x2F:
      f->type = MQCLIENT_STREAM;
      break;
    default:
      // An unrecognised tag is not an error: the total is still returned, so a walk can step over
      // the field. unknownField points at the type byte, not at the value.
      f->type = MQCLIENT_UNKNOWN;
      f->value.unknownField = p;
      break;
  }
  return total;
}

// Checks the tag, the length and the text in that order; *name_pp is written only on success.
uint32_t _mqClient_container_readName(const char *p, uint64_t avail, const char **name_pp) {
  unsigned char tb = avail ? (unsigned char)p[0] : 0;
  if (tb < 0x1C || tb > 0x1F) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                       "Invalid type (%d) in TLV string in structured data container", (int)tb);
    if (avail >= 6)
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "TLV: [%02x %02x %02x %02x %02x %02x]",
                   (unsigned char)p[0], (unsigned char)p[1], (unsigned char)p[2],
                   (unsigned char)p[3], (unsigned char)p[4], (unsigned char)p[5]);
    return 0;
  }
  uint32_t lb = (tb & 3u) + 1;
  // The length bytes are read only if they lie inside avail; the next test then rejects the 0 used
  // in their place.
  uint32_t total = 1 + lb <= avail ? (uint32_t)_mqClient_getN(p + 1, lb) : 0;
  if (1 + lb > avail || total > avail || total < 1 + lb) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                       "Bad Length in structured data TLV");
    return 0;
  }
  uint32_t vlen = total - 1 - lb;
  if (vlen == 0) {
    *name_pp = nullptr;
    return total;
  }
  if (!okText(p + 1 + lb, vlen)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                       "Invalid length in TLV string in structured data container");
    return 0;
  }
  *name_pp = p + 1 + lb;
  return total;
}
