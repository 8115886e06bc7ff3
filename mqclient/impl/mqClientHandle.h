// Opaque handles and the pool stack.
//
// A handle is an unsigned 32-bit value: bits 0-11 the slot within a page,
// bits 12-25 the page (up to 16384 pages of 4096 entries), bits 26-31 a
// generation from 1 to 63 that advances on every free, so a handle is never
// 0 and a freed handle never validates again. Every page pointer without a
// page of its own points at one shared all-zero page, so a lookup needs no
// bounds or null check: an unused slot carries handle value 0.
//
// A pool stack holds free records for reuse: a plain top pointer and a
// short lock. Elements are any records whose first word can hold the link.
// It takes a lock because a lock-free pop must read the link of a top that
// another thread may have popped a moment ago and is already overwriting,
// which is a data race however harmless its result; and the links stay
// plain pointers so that leak checking sees every pooled record as held.
//
// A message record keeps its entry while it waits in the message pool: the
// entry goes off the free list the first time the record gets a handle,
// and from then on a free only retires it (the generation moves on and the
// type goes to FREE, so the old handle is refused, while object_p still
// names the record) and the next handle of the record arms it again. So a
// received message that is kept and freed costs no free-list operation.
// The entry is the record's while object_p names it and its handle value
// is the one the record noted (a released table reads as the zero page,
// whose entries name nothing).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "mqClient.h"
#include "mqClientThreadCache.h"

typedef struct _mqClient_poolStack {
  std::mutex lock;
  void *top_p = nullptr;
} _mqClient_poolStack_t;

void _mqClient_poolStack_init(_mqClient_poolStack_t *head);
void *_mqClient_poolStack_pop(_mqClient_poolStack_t *head);
void _mqClient_poolStack_push(_mqClient_poolStack_t *head, void *element);

enum _mqClient_handleType : uint32_t {
  _MQCLIENT_HANDLE_FREE = 0,
  _MQCLIENT_HANDLE_CONTEXT = 1,
  _MQCLIENT_HANDLE_SESSION = 2,
  _MQCLIENT_HANDLE_FLOW = 3,
  _MQCLIENT_HANDLE_MSG = 5,
  _MQCLIENT_HANDLE_DATABLOCK = 6,
  _MQCLIENT_HANDLE_CONTAINER = 7,
  _MQCLIENT_HANDLE_CACHE_SESSION = 8,
  _MQCLIENT_HANDLE_TRANSACTED_SESSION = 9,
};

typedef struct _mqClient_opaqueHandleEntry {
  std::atomic<uint64_t> link;  // free-list link; first word by contract
  std::atomic<uint64_t> handle;
  std::atomic<uint32_t> type;
  std::atomic<void *> object_p;
} _mqClient_opaqueHandleEntry_t;

#define _MQCLIENT_HANDLE_SLOTS 4096u
#define _MQCLIENT_HANDLE_PAGES 16384u
#define _MQCLIENT_HANDLE_GEN_SHIFT 26u

typedef struct _mqClient_handleTable {
  std::atomic<_mqClient_opaqueHandleEntry_t *> pages[_MQCLIENT_HANDLE_PAGES];
  std::atomic<uint32_t> pageCount;
  // Live handles (a retired entry kept by its record is not one).
  _mqClient_poolCount<uint32_t, _MQCLIENT_COUNT_HANDLES_IN_USE> inUse;
  _mqClient_poolStack_t freeList;
} _mqClient_handleTable_t;

extern _mqClient_handleTable_t _mqClient_handleTable_g;

// Returns the handle value, 0 on failure (last error set).
uint32_t _mqClient_allocOpaqueHandle(void *object_p, uint32_t type);
// The caller has validated the handle.
void _mqClient_freeOpaqueHandle(uint32_t handle);

// The entries records keep (see above); any thread, on a record it owns.
// bind: the record's entry armed again for object_p with type, or when it
// has none (bound 0, a released table, a record new from the heap) a new
// one; the live handle, or 0 (last error set). retire: the live handle
// refused from now on, its entry kept. unbind: the entry back to the free
// list when it is still the record's, as the record goes back to the heap.
inline uint32_t _mqClient_bindOpaqueHandle(uint32_t bound, void *object_p, uint32_t type);
inline void _mqClient_retireOpaqueHandle(uint32_t handle);
void _mqClient_unbindOpaqueHandle(uint32_t bound, void *object_p);

// Table reset at initialisation (first page created) and teardown at the
// last cleanup; both run under the initialisation mutex.
int _mqClient_handleTable_init(void);
typedef void (*_mqClient_handleLeakFunc)(uint32_t handle, uint32_t type, void *object_p);
void _mqClient_handleTable_release(_mqClient_handleLeakFunc onLeak);

inline _mqClient_opaqueHandleEntry_t *_mqClient_handleEntry(uint32_t handle) {
  return &_mqClient_handleTable_g.pages[(handle >> 12) & 0x3FFFu].load(
      std::memory_order_acquire)[handle & 0xFFFu];
}

inline uint32_t _mqClient_handleValue(const void *opaque) {
  return (uint32_t)(uintptr_t)opaque;
}

inline void *_mqClient_handleToOpaque(uint32_t handle) { return (void *)(uintptr_t)handle; }

// The object behind handle when it is live and of the given type, else NULL.
inline void *_mqClient_handleLookup(const void *opaque, uint32_t type) {
  uintptr_t raw = (uintptr_t)opaque;
  if (raw == 0 || raw > 0xFFFFFFFFu) return nullptr;
  uint32_t h = (uint32_t)raw;
  _mqClient_opaqueHandleEntry_t *e = _mqClient_handleEntry(h);
  if (e->handle.load(std::memory_order_acquire) != h ||
      e->type.load(std::memory_order_acquire) != type)
    return nullptr;
  return e->object_p.load(std::memory_order_acquire);
}

inline uint32_t _mqClient_nextHandleGeneration(uint32_t h) {
  uint32_t gen = h >> _MQCLIENT_HANDLE_GEN_SHIFT;
  gen = (gen >= 63) ? 1 : gen + 1;  // never 0, so a handle is never 0
  return (h & ((1u << _MQCLIENT_HANDLE_GEN_SHIFT) - 1)) | gen << _MQCLIENT_HANDLE_GEN_SHIFT;
}

// The entry of handle value `bound` when object_p still keeps it, retired:
// it names object_p and is free. A direct free empties object_p, and a
// released table's pages read as the zero page, which names nothing.
inline _mqClient_opaqueHandleEntry_t *_mqClient_ownHandleEntry(uint32_t bound, void *object_p) {
  _mqClient_opaqueHandleEntry_t *e = _mqClient_handleEntry(bound);
  if (e->object_p.load(std::memory_order_relaxed) != object_p ||
      e->type.load(std::memory_order_relaxed) != _MQCLIENT_HANDLE_FREE)
    return nullptr;
  return e;
}

inline uint32_t _mqClient_bindOpaqueHandle(uint32_t bound, void *object_p, uint32_t type) {
  _mqClient_opaqueHandleEntry_t *e = bound ? _mqClient_ownHandleEntry(bound, object_p) : nullptr;
  if (e == nullptr) return _mqClient_allocOpaqueHandle(object_p, type);
  // The generation moved on when the handle was retired; a lookup reads
  // the type with acquire before the object, which stayed.
  uint32_t h = (uint32_t)e->handle.load(std::memory_order_relaxed);
  e->type.store(type, std::memory_order_release);
  _mqClient_poolShare_add(_mqClient_threadCache_get(), _MQCLIENT_SHARE_HANDLES, 1);
  return h;
}

inline void _mqClient_retireOpaqueHandle(uint32_t handle) {
  _mqClient_opaqueHandleEntry_t *e = _mqClient_handleEntry(handle);
  if ((uint32_t)e->handle.load(std::memory_order_relaxed) != handle) return;  // table released
  e->handle.store(_mqClient_nextHandleGeneration(handle), std::memory_order_release);
  e->type.store(_MQCLIENT_HANDLE_FREE, std::memory_order_release);
  _mqClient_poolShare_add(_mqClient_threadCache_get(), _MQCLIENT_SHARE_HANDLES, -1);
}
