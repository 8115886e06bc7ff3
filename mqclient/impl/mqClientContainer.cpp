// Structured-data containers: records, creation, growth and closing.
//
// Encoding of one field (TLV): a type byte (wire type << 2 | length bytes
// - 1), a big-endian total length of 1..4 bytes counting the whole field,
// then the value. A map or stream is a field of type 0x2B / 0x2F (4-byte
// length) whose value is its fields; a map entry is a string field (the
// name with its NUL) followed by the value field.
//
// A container in a message part may grow: with room behind its end the
// bytes after the insertion point move up; otherwise it moves into a new
// data block of the part at least four times its size. Every pointer of
// the container tree is then re-based by one rule (rebaseTree), so open
// sub-containers and cursors stay valid.
#include <cstdlib>
#include <cstring>

#include "mqClientContainerInt.h"
#include "mqClientInt.h"

mqClient_container_t *_mqClient_container_lookup(mqClient_opaqueContainer opaque) {
  return (mqClient_container_t *)_mqClient_handleLookup(opaque, _MQCLIENT_HANDLE_CONTAINER);
}

mqClient_container_t *_mqClient_container_allocRecord(void) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  mqClient_container_t *c = (mqClient_container_t *)_mqClient_poolStack_pop(&p.freeContainers);
  if (c) {
    p.freeContainerCount--;
  } else {
    c = (mqClient_container_t *)malloc(sizeof(mqClient_container_t));
    if (!c) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                         "_mqClient_container_alloc, unable to allocate memory for "
                         "mqClient_container");
      return nullptr;
    }
    p.totalAllocated += sizeof(mqClient_container_t);
  }
  memset((void *)c, 0, sizeof(*c));
  uint32_t h = _mqClient_allocOpaqueHandle(c, _MQCLIENT_HANDLE_CONTAINER);
  if (h == 0) {
    c->freed = 1;
    _mqClient_poolStack_push(&p.freeContainers, c);
    p.freeContainerCount++;
    return nullptr;
  }
  c->handle = _mqClient_handleToOpaque(h);
  c->refCount = 1;
  p.containersInUse++;
  return c;
}

void _mqClient_container_freeRecord(mqClient_container_t *c) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  _mqClient_freeOpaqueHandle(_mqClient_handleValue(c->handle));
  c->freed = 1;
  c->handle = nullptr;
  p.containersInUse--;
  if ((uint64_t)p.totalAllocated.load() < p.maxPoolMem) {
    _mqClient_poolStack_push(&p.freeContainers, c);
    p.freeContainerCount++;
  } else {
    p.totalAllocated -= sizeof(mqClient_container_t);
    free(c);
  }
}

static void initOver(mqClient_container_t *c, char *mem, uint32_t size, uint32_t kind) {
  c->kind = kind;
  c->start_p = mem;
  c->firstField_p = mem + 5;
  c->end_p = mem + 5;
  c->limit_p = mem + size;
  c->cursor_p = nullptr;
  mem[0] = kind == _MQCLIENT_CONTAINER_MAP ? (char)0x2B : (char)0x2F;
  _mqClient_put32(mem + 1, 0);
}

mqClient_returnCode_t mqClient_container_createContainer(mqClient_container_t **out_pp,
                                                         char *mem_p, uint32_t size,
                                                         uint32_t kind) {
  if (!mem_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null memory pointer in mqClient_container_createContainer");
    return MQCLIENT_FAIL;
  }
  if (!out_pp) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null map_p pointer in mqClient_container_createContainer");
    return MQCLIENT_FAIL;
  }
  if (size < 5) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INSUFFICIENT_SPACE, MQCLIENT_LOG_WARNING,
                       "Unable to add more structured data to container memory");
    return MQCLIENT_FAIL;
  }
  mqClient_container_t *c = _mqClient_container_allocRecord();
  if (!c) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate container for map in mqClient_msg_createContainer");
    return MQCLIENT_FAIL;
  }
  initOver(c, mem_p, size, kind);
  *out_pp = c;
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_container_createMap(mqClient_opaqueContainer *map_p, char *mem_p,
                                                   uint32_t size) {
  mqClient_container_t *c = nullptr;
  mqClient_returnCode_t rc =
      mqClient_container_createContainer(map_p ? &c : nullptr, mem_p, size,
                                         _MQCLIENT_CONTAINER_MAP);
  if (rc == MQCLIENT_OK) *map_p = c->handle;
  return rc;
}

mqClient_returnCode_t mqClient_container_createStream(mqClient_opaqueContainer *stream_p,
                                                      char *mem_p, uint32_t size) {
  mqClient_container_t *c = nullptr;
  mqClient_returnCode_t rc =
      mqClient_container_createContainer(stream_p ? &c : nullptr, mem_p, size,
                                         _MQCLIENT_CONTAINER_STREAM);
  if (rc == MQCLIENT_OK) *stream_p = c->handle;
  return rc;
}

uint32_t _mqClient_container_partOffset(uint32_t part) {
  return part == _MQCLIENT_PART_ATTACHMENT ? 0 : 4;
}

static uint32_t partRoBit(uint32_t part) {
  switch (part) {
    case _MQCLIENT_PART_ATTACHMENT: return _MQCLIENT_MSG_INT_RO_ATTACHMENT;
    case _MQCLIENT_PART_USER_PROPS: return _MQCLIENT_MSG_INT_RO_USER_PROPS;
    case _MQCLIENT_PART_HEADER: return _MQCLIENT_MSG_INT_RO_HEADER;
    default: return 0;
  }
}

mqClient_returnCode_t mqClient_msg_createContainer(mqClient_msg_t *m, uint32_t part,
                                                   mqClient_container_t **out_pp, uint32_t size,
                                                   uint32_t kind) {
  if (part == _MQCLIENT_PART_USER_PROPS || part == _MQCLIENT_PART_HEADER) {
    if (kind == _MQCLIENT_CONTAINER_STREAM) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "attempt to create a STREAM in USER_PROPERTY data in "
                         "mqClient_msg_createContainer");
      return MQCLIENT_FAIL;
    }
  } else if (part != _MQCLIENT_PART_ATTACHMENT) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Bad bufInfoIndex = %d in mqClient_msg_createContainer", (int)part);
    return MQCLIENT_FAIL;
  }
  uint32_t offset = _mqClient_container_partOffset(part);
  if (size < 5) size = 5;
  uint32_t need = size + offset;
  mqClient_datablock_t *db = m->partBlocks[part];
  if (db && db->refCount.load() == 1 && db->capacity > need) {
    m->parts[part].buf_p = db->data_p;
    m->parts[part].size = db->capacity;
    m->intFlags &= ~partRoBit(part);
  } else if (!db && m->parts[part].buf_p && m->parts[part].size > need) {
    // Memory the caller handed over stays in use.
  } else {
    _mqClient_msg_clearPart(m, part);
    m->intFlags &= ~partRoBit(part);
    if (_mqClient_msg_dbAlloc(m, part, need) != MQCLIENT_OK) return MQCLIENT_FAIL;
  }
  mqClient_container_t *c = _mqClient_container_allocRecord();
  if (!c) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate container for map in mqClient_msg_createContainer");
    return MQCLIENT_FAIL;
  }
  initOver(c, m->parts[part].buf_p + offset, m->parts[part].size - offset, kind);
  c->partIndex = part;
  c->offset = offset;
  c->msg_p = m;
  c->readOnly = (m->intFlags & partRoBit(part)) ? 1 : 0;
  *out_pp = c;
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_msg_getStructuredDataAndType(mqClient_msg_t *m, uint32_t part,
                                                             mqClient_field_t *field_p,
                                                             uint32_t fieldSize) {
  if (fieldSize != sizeof(mqClient_field_t)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Unsupported field structure size (received %u, expected %u) in "
                       "_mqClient_msg_getField",
                       fieldSize, (unsigned)sizeof(mqClient_field_t));
    return MQCLIENT_FAIL;
  }
  if (part != _MQCLIENT_PART_ATTACHMENT && part != _MQCLIENT_PART_USER_PROPS &&
      part != _MQCLIENT_PART_HEADER) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Bad bufInfoIndex = %d in mqClient_msg_getStructuredDataAndType",
                       (int)part);
    return MQCLIENT_FAIL;
  }
  uint32_t offset = _mqClient_container_partOffset(part);
  _mqClient_bufInfo_t &bi = m->parts[part];
  unsigned char tb = bi.size > offset ? (unsigned char)bi.buf_p[offset] : 0;
  if (bi.size < offset + 5 || (tb != 0x2B && tb != 0x2F)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_NO_STRUCTURED_DATA, MQCLIENT_LOG_INFO,
                       "No structured data at bufInfoIndex = %d in "
                       "mqClient_msg_getStructuredDataAndType",
                       (int)part);
    return MQCLIENT_NOT_FOUND;
  }
  uint32_t len = _mqClient_get32(bi.buf_p + offset + 1);
  if ((uint64_t)len + offset != bi.size || len < 5) return MQCLIENT_NOT_FOUND;
  mqClient_container_t *c = _mqClient_container_allocRecord();
  if (!c) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate container for map in "
                       "mqClient_msg_getStructuredDataAndType");
    return MQCLIENT_FAIL;
  }
  c->kind = tb == 0x2B ? _MQCLIENT_CONTAINER_MAP : _MQCLIENT_CONTAINER_STREAM;
  c->start_p = bi.buf_p + offset;
  c->firstField_p = c->start_p + 5;
  c->end_p = c->limit_p = bi.buf_p + bi.size;
  c->partIndex = part;
  c->offset = offset;
  c->msg_p = m;
  c->readOnly = (m->intFlags & partRoBit(part)) ? 1 : 0;
  field_p->type = c->kind == _MQCLIENT_CONTAINER_MAP ? MQCLIENT_MAP : MQCLIENT_STREAM;
  field_p->length = len - 5;
  field_p->value.map = c->handle;
  return MQCLIENT_OK;
}

// ---- growth ----

static char *movePtr(char *p, char *oldBase, char *newBase, char *pos, uint32_t amount) {
  if (!p) return p;
  return newBase + (p - oldBase) + (p >= pos ? amount : 0);
}

static bool onChain(const mqClient_container_t *n, const mqClient_container_t *adder) {
  for (const mqClient_container_t *k = adder; k; k = k->parent_p)
    if (k == n) return true;
  return false;
}

// Re-bases every container of the tree under (and including) c after
// `amount` bytes were inserted at pos and the bytes moved from oldBase to
// newBase. A container on the chain from the growing one up to the top
// contains pos: its pointers at or after pos move. Any other container
// lies wholly before or wholly after pos and moves as one piece (one that
// ends exactly at pos stays). The top-level limit is handled by the caller.
static void rebaseTree(mqClient_container_t *c, char *oldBase, char *newBase, char *pos,
                       uint32_t amount, bool isTop, const mqClient_container_t *adder) {
  if (onChain(c, adder)) {
    c->start_p = movePtr(c->start_p, oldBase, newBase, pos, amount);
    c->firstField_p = movePtr(c->firstField_p, oldBase, newBase, pos, amount);
    c->cursor_p = movePtr(c->cursor_p, oldBase, newBase, pos, amount);
    c->end_p = movePtr(c->end_p, oldBase, newBase, pos, amount);
    if (!isTop) c->limit_p = movePtr(c->limit_p, oldBase, newBase, pos, amount);
  } else {
    ptrdiff_t shift = (newBase - oldBase) + (c->start_p >= pos ? amount : 0);
    c->start_p += shift;
    c->firstField_p += shift;
    if (c->cursor_p) c->cursor_p += shift;
    c->end_p += shift;
    c->limit_p += shift;
  }
  for (mqClient_container_t *k = c->firstChild_p; k; k = k->nextSibling_p) {
    rebaseTree(k, oldBase, newBase, pos, amount, false, adder);
    k->offset = (uint32_t)(k->start_p - c->start_p);
  }
}

static void clearReadOnlyTree(mqClient_container_t *c) {
  c->readOnly = 0;
  for (mqClient_container_t *k = c->firstChild_p; k; k = k->nextSibling_p) clearReadOnlyTree(k);
}

static mqClient_container_t *topOf(mqClient_container_t *c) {
  while (c->parent_p) c = c->parent_p;
  return c;
}

static mqClient_container_t **msgRefOf(mqClient_container_t *c) {
  mqClient_msg_t *m = c->msg_p;
  if (!m) return nullptr;
  if (m->attachContainer_p == c) return &m->attachContainer_p;
  if (m->userPropMap_p == c) return &m->userPropMap_p;
  if (m->hdrMap_p == c) return &m->hdrMap_p;
  return nullptr;
}

// Makes the whole tree hold `amount` more bytes at pos (inside the
// top-level container's fields or at its end).
static mqClient_returnCode_t growTop(mqClient_container_t *top, char *pos, uint32_t amount,
                                     const mqClient_container_t *adder) {
  if (!top->readOnly && top->end_p >= pos && top->end_p + amount <= top->limit_p) {
    memmove(pos + amount, pos, (size_t)(top->end_p - pos));
    rebaseTree(top, top->start_p, top->start_p, pos, amount, true, adder);
    return MQCLIENT_OK;
  }
  mqClient_msg_t *m = top->msg_p;
  uint32_t part = top->partIndex;
  uint64_t used = (uint64_t)(top->limit_p - top->start_p) + top->offset;
  uint64_t newSize = used * 4 > used + amount ? used * 4 : used + amount;
  if (newSize > 0xFFFFFFF0ull) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INSUFFICIENT_SPACE, MQCLIENT_LOG_WARNING,
                       "Unable to add more structured data to container memory");
    return MQCLIENT_FAIL;
  }
  mqClient_datablock_t *oldDb = m->partBlocks[part];
  char *oldPartStart = top->start_p - top->offset;
  mqClient_datablock_t *db = nullptr;
  if (mqClient_datablock_alloc(&db, (uint32_t)newSize) != MQCLIENT_OK) return MQCLIENT_FAIL;
  char *newStart = db->data_p + top->offset;
  // The entry name in front of a metadata map is copied too; the metadata
  // writer rewrites it anyway.
  memcpy(db->data_p, oldPartStart, top->offset);
  memcpy(newStart, top->start_p, (size_t)(pos - top->start_p));
  if (top->end_p > pos)
    memcpy(newStart + (pos - top->start_p) + amount, pos, (size_t)(top->end_p - pos));
  _mqClient_msg_setPartBlock(m, part, db);
  m->parts[part].buf_p = db->data_p;
  m->parts[part].size = db->capacity;
  m->intFlags |= _MQCLIENT_MSG_INT_PART_CHANGED;
  m->intFlags &= ~partRoBit(part);
  rebaseTree(top, top->start_p, newStart, pos, amount, true, adder);
  top->limit_p = db->data_p + db->capacity;
  clearReadOnlyTree(top);
  if (oldDb) _MQCLIENT_DB_RELEASE(oldDb);
  return MQCLIENT_OK;
}

mqClient_returnCode_t _mqClient_container_grow(mqClient_container_t *c, char *pos,
                                               uint32_t amount, bool includeCurrent) {
  if (!c->msg_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INSUFFICIENT_SPACE, MQCLIENT_LOG_WARNING,
                       "Unable to add more structured data to container memory");
    return MQCLIENT_FAIL;
  }
  // Each container on the chain from c up to the top: the current field
  // that spans pos grows with it; an end exactly at pos moves only on the
  // ancestors (their field grew) or when asked to.
  bool keepEnd = !includeCurrent && c->end_p == pos;
  for (mqClient_container_t *k = c; k; k = k->parent_p) {
    bool inc = (k == c) ? includeCurrent : true;
    if (inc && k->cursor_p && k->cursor_p < pos && k->cursor_p + k->curFieldSize >= pos)
      k->curFieldSize += amount;
  }
  // Ancestors' offsets from c's start survive the re-basing.
  ptrdiff_t endOff = c->end_p - c->start_p;
  mqClient_container_t *top = topOf(c);
  if (growTop(top, pos, amount, c) != MQCLIENT_OK) return MQCLIENT_FAIL;
  if (keepEnd) c->end_p = c->start_p + endOff;
  for (mqClient_container_t *k = c; k->parent_p; k = k->parent_p)
    _mqClient_put32(k->start_p + 1, (uint32_t)(k->limit_p - k->start_p));
  return MQCLIENT_OK;
}

// Removes `amount` bytes at pos from the tree (the inverse of a grow, used
// by field deletion and by a sub-container giving back unused room).
void _mqClient_container_shrink(mqClient_container_t *c, char *pos, uint32_t amount) {
  mqClient_container_t *top = topOf(c);
  memmove(pos, pos + amount, (size_t)(top->end_p - (pos + amount)));
  // Cursor fields spanning the removed range shrink with it.
  for (mqClient_container_t *k = c; k; k = k->parent_p) {
    if (k->cursor_p && k->cursor_p < pos && k->cursor_p + k->curFieldSize > pos)
      k->curFieldSize -= amount;
  }
  struct Walk {
    static void run(mqClient_container_t *n, char *pos, uint32_t amount, bool isTop) {
      auto mv = [&](char *p) -> char * {
        if (!p) return p;
        if (p >= pos + amount) return p - amount;
        if (p > pos) return pos;
        return p;
      };
      n->start_p = mv(n->start_p);
      n->firstField_p = mv(n->firstField_p);
      n->cursor_p = mv(n->cursor_p);
      n->end_p = mv(n->end_p);
      if (!isTop) n->limit_p = mv(n->limit_p);
      for (mqClient_container_t *k = n->firstChild_p; k; k = k->nextSibling_p) {
        run(k, pos, amount, false);
        k->offset = (uint32_t)(k->start_p - n->start_p);
      }
    }
  };
  Walk::run(top, pos, amount, true);
  for (mqClient_container_t *k = c; k && k->parent_p; k = k->parent_p)
    _mqClient_put32(k->start_p + 1, (uint32_t)(k->limit_p - k->start_p));
}

// ---- closing ----

static void unlinkChild(mqClient_container_t *c) {
  mqClient_container_t *p = c->parent_p;
  if (!p) return;
  for (mqClient_container_t **pp = &p->firstChild_p; *pp; pp = &(*pp)->nextSibling_p) {
    if (*pp == c) {
      *pp = c->nextSibling_p;
      break;
    }
  }
  c->parent_p = nullptr;
  c->nextSibling_p = nullptr;
}

mqClient_returnCode_t _mqClient_container_closeMapStream(mqClient_container_t **cont_pp,
                                                         bool freeIt, bool force, bool seal) {
  mqClient_container_t *c = *cont_pp;
  if (!c) return MQCLIENT_OK;
  if (c->freed) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Attempt to free already freed container '%p'", (void *)c);
    *cont_pp = nullptr;
    return MQCLIENT_FAIL;
  }
  if (freeIt) {
    if (force) {
      c->refCount = 0;
    } else {
      c->refCount--;
      if (c->refCount > 0) {
        *cont_pp = nullptr;
        return MQCLIENT_OK;
      }
    }
    if (c->refCount < 0)
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Negative refCount in %s on index %d",
                   c->kind == _MQCLIENT_CONTAINER_MAP ? "Map" : "Stream", (int)c->partIndex);
  }
  mqClient_returnCode_t rc = MQCLIENT_OK;
  for (mqClient_container_t *k = c->firstChild_p; k;) {
    mqClient_container_t *next = k->nextSibling_p;
    mqClient_container_t *ref = k;
    if (_mqClient_container_closeMapStream(&ref, freeIt, freeIt ? true : force, seal) !=
        MQCLIENT_OK)
      rc = MQCLIENT_FAIL;
    k = next;
  }
  if (rc == MQCLIENT_OK) {
    if (c->parent_p) {
      if (c->end_p > c->limit_p) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                           "Bad container size in mqClient_container_closeMapStream");
        rc = MQCLIENT_FAIL;
      } else {
        if (c->end_p < c->limit_p) {
          uint32_t gap = (uint32_t)(c->limit_p - c->end_p);
          _mqClient_container_shrink(c, c->end_p, gap);
          c->limit_p = c->end_p;
        }
        _mqClient_put32(c->start_p + 1, (uint32_t)(c->end_p - c->start_p));
      }
    } else if (c->msg_p) {
      uint32_t len = (uint32_t)(c->end_p - c->start_p);
      c->msg_p->parts[c->partIndex].size = c->offset + len;
      _mqClient_put32(c->start_p + 1, len);
      if (freeIt) {
        if (mqClient_container_t **ref = msgRefOf(c)) *ref = nullptr;
      }
    } else if (!freeIt) {
      _mqClient_put32(c->start_p + 1, (uint32_t)(c->end_p - c->start_p));
    }
  }
  if (seal) {
    c->readOnly = 1;
    c->limit_p = c->end_p;
  }
  if (freeIt) {
    if (c->parent_p) unlinkChild(c);
    // Children that could not be closed cleanly still go with their parent.
    while (c->firstChild_p) {
      mqClient_container_t *k = c->firstChild_p;
      unlinkChild(k);
      if (!k->freed) _mqClient_container_freeRecord(k);
    }
    _mqClient_container_freeRecord(c);
    *cont_pp = nullptr;
  }
  return rc;
}

mqClient_returnCode_t mqClient_container_closeMapStream(mqClient_opaqueContainer *cont_p) {
  if (!cont_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null reference to container pointer in mqClient_container_closeMapStream");
    return MQCLIENT_FAIL;
  }
  mqClient_container_t *c = _mqClient_container_lookup(*cont_p);
  if (!c) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad container pointer '%p' in mqClient_container_closeMapStream",
                       *cont_p);
    return MQCLIENT_FAIL;
  }
  *cont_p = nullptr;
  // The message's own reference (user properties, header, attachment) is
  // one of the open references; the last close clears it.
  mqClient_container_t **msgRef = c->refCount == 1 ? msgRefOf(c) : nullptr;
  mqClient_returnCode_t rc = _mqClient_container_closeMapStream(&c, true, false, false);
  if (msgRef) *msgRef = nullptr;
  return rc;
}

// A container still open at the last clean-up: detached from its message
// and parent, then freed with its sub-containers.
void _mqClient_container_freeLeaked(mqClient_container_t *c) {
  if (mqClient_container_t **ref = msgRefOf(c)) *ref = nullptr;
  if (c->parent_p) unlinkChild(c);
  while (c->firstChild_p) {
    mqClient_container_t *k = c->firstChild_p;
    unlinkChild(k);
    _mqClient_container_freeLeaked(k);
  }
  _mqClient_container_freeRecord(c);
}
