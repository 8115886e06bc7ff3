// Message objects, reference-counted data blocks, structured-data
// containers and their process-wide pools: the records behind the
// mqClient_msg_* and mqClient_container_* calls.
//
// A message holds its content in twelve buffer parts. A part points either
// at memory the message does not own (the parser's receive buffer, caller
// memory during a send) or into a data block of which the message holds one
// reference (partBlocks[i]). Messages, containers and blocks are recycled
// through pools so that steady-state traffic never touches the heap (free
// message records wait in the threads' caches first, see
// mqClientThreadCache.h); the pools stop keeping records once the bytes
// obtained from the heap reach the maximum pool memory.
#pragma once

#include <atomic>
#include <cstdint>

#include "mqClient.h"
#include "mqClientHandle.h"
#include "mqClientThreadCache.h"
#include "include/mqClientMsg.h"
#include "include/mqClientSession.h"

#define _MQCLIENT_MSG_NUM_PARTS 12

// Buffer part indexes.
enum _mqClient_msgPart : uint32_t {
  _MQCLIENT_PART_ATTACHMENT = 0,
  _MQCLIENT_PART_TOPIC = 1,
  _MQCLIENT_PART_USER_DATA = 3,
  _MQCLIENT_PART_XML = 4,
  _MQCLIENT_PART_QUEUE = 6,
  _MQCLIENT_PART_USER_PROPS = 7,
  _MQCLIENT_PART_BINARY_META = 8,
  _MQCLIENT_PART_RAW = 9,
  _MQCLIENT_PART_HEADER = 10,
  _MQCLIENT_PART_QUEUE_PREFIX = 11,
};

// Message flags word (mapped to and from the DMF header).
#define _MQCLIENT_MSG_FLAGS_DELIVERY_MODE_MASK 0x30u
#define _MQCLIENT_MSG_FLAGS_PERSISTENT 0x10u
#define _MQCLIENT_MSG_FLAGS_NONPERSISTENT 0x20u
#define _MQCLIENT_MSG_FLAGS_DTO 0x40u
#define _MQCLIENT_MSG_FLAGS_TEMPORARY_DEST 0x80u
#define _MQCLIENT_MSG_FLAGS_HDR_BIT3 0x100u
#define _MQCLIENT_MSG_FLAGS_HDR_BIT6 0x200u
#define _MQCLIENT_MSG_FLAGS_ACK_IMMEDIATELY 0x400u
#define _MQCLIENT_MSG_FLAGS_DELIVERY_COUNT 0x80000u
#define _MQCLIENT_MSG_FLAGS_TOPIC_SEQ_NUM 0x100000u
#define _MQCLIENT_MSG_FLAGS_ASSURED 0x200000u
#define _MQCLIENT_MSG_FLAGS_FLOW_REDELIVERED 0x400000u
#define _MQCLIENT_MSG_FLAGS_CACHE_REQUEST 0x800000u
#define _MQCLIENT_MSG_FLAGS_CACHE_SUSPECT 0x1000000u
#define _MQCLIENT_MSG_FLAGS_FROM_CACHE 0x2000000u
#define _MQCLIENT_MSG_FLAGS_REPLY 0x4000000u
#define _MQCLIENT_MSG_FLAGS_AD_MSG_ID 0x8000000u
#define _MQCLIENT_MSG_FLAGS_REDELIVERED 0x10000000u
#define _MQCLIENT_MSG_FLAGS_DISCARD_INDICATION 0x20000000u
// Added by a publisher flow for a message that is being sent again.
#define _MQCLIENT_MSG_FLAGS_RESEND 0x80000000u

// Internal flags word.
#define _MQCLIENT_MSG_INT_SENDER_ID 0x1u
#define _MQCLIENT_MSG_INT_SEQ_NUM 0x2u
#define _MQCLIENT_MSG_INT_SENDER_TS 0x4u
#define _MQCLIENT_MSG_INT_REPLY_TO 0x8u
#define _MQCLIENT_MSG_INT_CORRELATION_ID 0x10u
#define _MQCLIENT_MSG_INT_HDR_CREATED 0x80u
#define _MQCLIENT_MSG_INT_PART_CHANGED 0x100u
#define _MQCLIENT_MSG_INT_RO_META 0x200u
#define _MQCLIENT_MSG_INT_RO_ATTACHMENT 0x400u
#define _MQCLIENT_MSG_INT_STAMPED_SENDER_ID 0x800u
#define _MQCLIENT_MSG_INT_STAMPED_SEQ_NUM 0x1000u
#define _MQCLIENT_MSG_INT_STAMPED_SENDER_TS 0x2000u
#define _MQCLIENT_MSG_INT_RO_HEADER 0x4000u
#define _MQCLIENT_MSG_INT_RO_USER_PROPS 0x8000u
#define _MQCLIENT_MSG_INT_EXPIRATION 0x10000u
#define _MQCLIENT_MSG_INT_REPL_MATE_ACK_ID 0x80000u
#define _MQCLIENT_MSG_INT_AD_ACK_ID 0x100000u
// Set by a consumer flow: the spooler's unique id was stamped, and the
// endpoint's behaviour asked for the mark.
#define _MQCLIENT_MSG_INT_SPOOLER_ID 0x200000u
#define _MQCLIENT_MSG_INT_ENDPOINT_BEHAVIOUR 0x400000u
// The reply-to is the one a session's sendRequest gave (its inbox then),
// not one the caller set: the next request refreshes it when the inbox
// changed meanwhile.
#define _MQCLIENT_MSG_INT_SESSION_REPLY_TO 0x800000u

// A 32-byte header followed by `capacity` bytes. The count starts at 1; the
// block goes back to its class's free stack (or the heap) at 0.
typedef struct mqClient_datablock {
  struct mqClient_datablock *next;
  std::atomic<int32_t> refCount;
  uint32_t capacity;
  uint32_t sizeClass;  // 0..4 pooled quanta, 5 = larger than every quantum
  char *data_p;
} mqClient_datablock_t;
static_assert(sizeof(mqClient_datablock_t) == 32, "data block header is 32 bytes");

#define _MQCLIENT_DB_CLASSES 5
#define _MQCLIENT_DB_CLASS_HUGE 5

typedef struct _mqClient_bufInfo {
  char *buf_p;
  uint32_t size;
} _mqClient_bufInfo_t;

struct mqClient_container;

typedef struct mqClient_msg {
  struct mqClient_msg *next;
  _mqClient_bufInfo_t parts[_MQCLIENT_MSG_NUM_PARTS];
  mqClient_datablock_t *partBlocks[_MQCLIENT_MSG_NUM_PARTS];
  struct mqClient_container *userPropMap_p;
  struct mqClient_container *hdrMap_p;
  struct mqClient_container *attachContainer_p;
  uint8_t attachStructType;  // 0 unset, 11 stream
  // Bit i: partBlocks[i] may hold a block (set by _mqClient_msg_setPartBlock,
  // left when one part is emptied, cleared with the blocks when the parser
  // releases a message's parts), so that a free looks at those parts only.
  uint16_t blockParts;
  uint32_t intFlags;
  uint64_t timeToLive;  // ms, 0 = none
  uint64_t expiration;  // ms since the epoch, 0 = none
  uint64_t topicSeqNum;
  uint32_t msgFlags;
  uint64_t adMsgId;
  uint64_t rxTimestamp;
  mqClient_opaqueMsg handle;
  int32_t priority;  // -1 = not set
  // The handle-table entry the record keeps across its lives in the pool
  // (mqClientHandle.h), as the handle it last had; 0 before its first one.
  // Kept by the record's reset.
  uint32_t boundHandle;
  uint64_t adReplMateAckMsgId;
  uint64_t adAckMsgId;
  uint32_t deliveryCount;
  // Stamped by a consumer flow: the id the message is delivered by (its AD
  // message id, or the ack id the router gave it), and the id of the
  // spooler it came from (internal flag SPOOLER_ID).
  uint64_t deliveryId;
  uint64_t spoolerUniqueId;
  // With internal flag SESSION_REPLY_TO: the inbox stamp of the session
  // whose request gave the reply-to (p2pTopicStamp), 0 if none.
  uint64_t replyToStamp;
} mqClient_msg_t;

// Every store of a block into a part goes through here (see blockParts).
inline void _mqClient_msg_setPartBlock(mqClient_msg_t *m, uint32_t part,
                                       mqClient_datablock_t *db) {
  m->partBlocks[part] = db;
  m->blockParts = (uint16_t)(m->blockParts | 1u << part);
}

enum _mqClient_containerKind : uint32_t {
  _MQCLIENT_CONTAINER_MAP = 1,
  _MQCLIENT_CONTAINER_STREAM = 2,
};

// A cursor-bearing view onto one encoded map or stream (header byte 0x2B
// or 0x2F, a 4-byte big-endian total length, then the fields). A container
// on a message part can move into a larger data block of that part; its
// sub-containers share its bytes and are re-based with it.
typedef struct mqClient_container {
  struct mqClient_container *next;
  uint32_t kind;
  uint32_t partIndex;
  mqClient_opaqueContainer handle;
  char *start_p;
  char *firstField_p;
  char *cursor_p;      // current field, NULL before the first read
  uint32_t offset;     // from the part start (top level) or parent start
  int32_t refCount;    // open count
  uint32_t curFieldSize;
  uint32_t nameSize;
  char *end_p;         // one past the last field
  char *limit_p;       // end of the usable memory
  mqClient_msg_t *msg_p;
  struct mqClient_container *parent_p;
  struct mqClient_container *firstChild_p;
  struct mqClient_container *nextSibling_p;
  uint8_t freed;
  uint8_t readOnly;
} mqClient_container_t;

// Free message records wait in the threads' caches (mqClientThreadCache.h)
// and, a magazine at a time, here: `stocked` holds magazines with at least
// one record (the owner of each thread's cache trades whole magazines, a
// thread without a cache takes or gives a single record at the top),
// `empty` magazines with none, ready for a thread whose magazines are full.
typedef struct _mqClient_msgPoolInfo {
  std::atomic<bool> initialised;
  uint32_t quantumSize[_MQCLIENT_DB_CLASSES];
  std::mutex msgLock;  // guards the two lists
  _mqClient_msgMagazine_t *stockedMags_p;
  _mqClient_msgMagazine_t *emptyMags_p;
  _mqClient_poolStack_t freeContainers;
  _mqClient_poolStack_t freeBlocks[_MQCLIENT_DB_CLASSES];
  uint64_t maxPoolMem;
  std::atomic<int64_t> totalAllocated;
  std::atomic<int64_t> dbBytesInUse;
  _mqClient_poolCount<int64_t, _MQCLIENT_COUNT_MSGS_ALLOCATED> msgsAllocated;
  _mqClient_poolCount<int64_t, _MQCLIENT_COUNT_MSGS_FREED> msgsFreed;
  std::atomic<int64_t> msgsDuped;
  _mqClient_poolCount<int64_t, _MQCLIENT_COUNT_MSGS_IN_USE> msgsInUse;
  _mqClient_poolCount<int64_t, _MQCLIENT_COUNT_FREE_MSGS> freeMsgCount;  // wherever they wait
  std::atomic<int64_t> containersInUse;
  std::atomic<int64_t> freeContainerCount;
  std::atomic<int64_t> freeBlockCount[_MQCLIENT_DB_CLASSES];
  std::atomic<int64_t> blocksInUse[_MQCLIENT_DB_CLASSES + 1];
} _mqClient_msgPoolInfo_t;

extern _mqClient_msgPoolInfo_t _mqClient_msgPoolInfo_g;

// ---- pools (library initialisation and clean-up) ----
int _mqClient_msg_initPools(void);
void _mqClient_msg_drainPools(void);

// ---- data blocks: any thread ----
mqClient_returnCode_t mqClient_datablock_alloc(mqClient_datablock_t **db_pp, uint32_t size);
mqClient_returnCode_t mqClient_datablock_free(mqClient_datablock_t **db_pp);
// Drops one reference; logs a count that was already at or below zero.
void _mqClient_datablock_release(mqClient_datablock_t *db_p, const char *file, int line);
// The receive tap's view of a parsed message (mqClientRxView.cpp): false
// for one without a topic or with metadata the view cannot read.
bool _mqClient_msg_rxView(const mqClient_msg_t *m, mqClient_rxView_t *view);
// Drops `n` references at once.
void _mqClient_datablock_releaseN(mqClient_datablock_t *db_p, int32_t n, const char *file,
                                  int line);
#define _MQCLIENT_DB_RELEASE(db) _mqClient_datablock_release((db), __FILE__, __LINE__)
inline void _mqClient_datablock_addRef(mqClient_datablock_t *db_p, int32_t n = 1) {
  db_p->refCount.fetch_add(n, std::memory_order_acq_rel);
}

// ---- messages without handles ----
mqClient_msg_t *_mqClient_msg_lookup(mqClient_opaqueMsg opaque);
// A record without a handle (the parser and dispatch use these).
mqClient_msg_t *_mqClient_msg_allocInternal(void);
// mqClient_msg_alloc that also returns the record: the handle in *msg_pp,
// or nullptr in both on failure (the last error set).
mqClient_msg_t *_mqClient_msg_allocWithHandle(mqClient_opaqueMsg *msg_pp);
void _mqClient_msg_freeInternal(mqClient_msg_t *msg_p);
// A message that may still carry its handle (a received one that a waiter
// took from the parser): the handle is retired with it, as
// mqClient_msg_free does, so that no live handle names a freed record.
void _mqClient_msg_freeWithHandle(mqClient_msg_t *msg_p);
mqClient_returnCode_t _mqClient_msg_dupInternal(mqClient_msg_t *msg_p, mqClient_msg_t **out_pp);
mqClient_returnCode_t _mqClient_msg_copyForPublish(mqClient_msg_t *msg_p, mqClient_msg_t **out_pp);
mqClient_returnCode_t _mqClient_msg_dbAlloc(mqClient_msg_t *msg_p, uint32_t part, uint32_t size);
mqClient_returnCode_t _mqClient_msg_setBufinfo(mqClient_msg_t *msg_p, uint32_t part,
                                               const void *buf_p, uint32_t len, uint32_t offset);
// Releases a part's block (if any) and empties the part.
void _mqClient_msg_clearPart(mqClient_msg_t *msg_p, uint32_t part);

// ---- header maps and binary metadata ----
mqClient_returnCode_t _mqClient_msg_getOrCreateHeaderMaps(mqClient_msg_t *msg_p, bool create);
// Writes the binary metadata (header and user-property maps) into the
// message's parts, as a send does before the DMF header is encoded.
mqClient_returnCode_t _mqClient_createBinaryMeta(mqClient_opaqueMsg opaque);
mqClient_returnCode_t _mqClient_createBinaryMetaInternal(mqClient_msg_t *msg_p);
mqClient_returnCode_t _mqClient_msg_beginSetSequenceNumber(mqClient_msg_t *msg_p,
                                                           char **valuePos_pp, uint64_t seqNum);

// The stamping and metadata steps of a send, ahead of the session's send
// path. Time in milliseconds since the epoch; seqNum_p NULL = no "sn".
typedef struct _mqClient_msgSendProps {
  bool sendTimestamp;
  bool sendSenderId;
  bool sendSequenceNumber;
  bool calculateExpiration;
  const char *clientName_p;
  uint64_t seqNum;
} _mqClient_msgSendProps_t;
mqClient_returnCode_t _mqClient_msg_prepareForSend(mqClient_msg_t *msg_p,
                                                   const _mqClient_msgSendProps_t *props_p,
                                                   uint64_t nowMs, char **seqNumPos_pp);

// ---- containers ----
mqClient_container_t *_mqClient_container_lookup(mqClient_opaqueContainer opaque);
mqClient_returnCode_t mqClient_container_createContainer(mqClient_container_t **out_pp,
                                                         char *mem_p, uint32_t size,
                                                         uint32_t kind);
mqClient_returnCode_t mqClient_msg_createContainer(mqClient_msg_t *msg_p, uint32_t part,
                                                   mqClient_container_t **out_pp, uint32_t size,
                                                   uint32_t kind);
mqClient_returnCode_t mqClient_msg_getStructuredDataAndType(mqClient_msg_t *msg_p, uint32_t part,
                                                             mqClient_field_t *field_p,
                                                             uint32_t fieldSize);
// freeIt: give one open reference back (force: all); seal: read-only, no room.
mqClient_returnCode_t _mqClient_container_closeMapStream(mqClient_container_t **cont_pp,
                                                         bool freeIt, bool force, bool seal);
// Room for `amount` more bytes at `pos_p`; may move the container.
mqClient_returnCode_t _mqClient_container_grow(mqClient_container_t *cont_p, char *pos_p,
                                               uint32_t amount, bool includeCurrent);
void _mqClient_container_freeRecord(mqClient_container_t *cont_p);

// Big-endian helpers shared by the codec and the containers.
inline void _mqClient_put16(char *p, uint32_t v) {
  p[0] = (char)(v >> 8);
  p[1] = (char)v;
}
inline void _mqClient_put24(char *p, uint32_t v) {
  p[0] = (char)(v >> 16);
  p[1] = (char)(v >> 8);
  p[2] = (char)v;
}
inline void _mqClient_put32(char *p, uint32_t v) {
  p[0] = (char)(v >> 24);
  p[1] = (char)(v >> 16);
  p[2] = (char)(v >> 8);
  p[3] = (char)v;
}
inline void _mqClient_put64(char *p, uint64_t v) {
  _mqClient_put32(p, (uint32_t)(v >> 32));
  _mqClient_put32(p + 4, (uint32_t)v);
}
inline uint32_t _mqClient_get16(const void *v) {
  const unsigned char *p = (const unsigned char *)v;
  return ((uint32_t)p[0] << 8) | p[1];
}
inline uint32_t _mqClient_get24(const void *v) {
  const unsigned char *p = (const unsigned char *)v;
  return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}
inline uint32_t _mqClient_get32(const void *v) {
  const unsigned char *p = (const unsigned char *)v;
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline uint64_t _mqClient_get64(const void *v) {
  const unsigned char *p = (const unsigned char *)v;
  return ((uint64_t)_mqClient_get32(p) << 32) | _mqClient_get32(p + 4);
}
// Big-endian unsigned of 0..8 bytes.
inline uint64_t _mqClient_getN(const void *v, uint32_t n) {
  const unsigned char *p = (const unsigned char *)v;
  uint64_t r = 0;
  for (uint32_t i = 0; i < n; i++) r = (r << 8) | p[i];
  return r;
}
