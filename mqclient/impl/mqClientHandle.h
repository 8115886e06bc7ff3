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
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "mqClient.h"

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
  std::atomic<uint32_t> inUse;
  _mqClient_poolStack_t freeList;
} _mqClient_handleTable_t;

extern _mqClient_handleTable_t _mqClient_handleTable_g;

// Returns the handle value, 0 on failure (last error set).
uint32_t _mqClient_allocOpaqueHandle(void *object_p, uint32_t type);
// The caller has validated the handle.
void _mqClient_freeOpaqueHandle(uint32_t handle);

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
