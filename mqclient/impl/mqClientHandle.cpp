// Opaque-handle table and pool stack (encoding in mqClientHandle.h).
#include "mqClientHandle.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "mqClientInt.h"

namespace {

// Every page slot without a page reads this one: handle value 0 matches no
// handle, so lookups need no bounds or null check.
_mqClient_opaqueHandleEntry_t zeroPage_g[_MQCLIENT_HANDLE_SLOTS];

// The constructor runs at static initialisation and points every page slot at zeroPage_g, so a
// lookup made before _mqClient_handleTable_init, or with a made-up page number, reads handle value
// 0 and is refused instead of following a null page.
struct zeroPagesInit {
  zeroPagesInit() {
    for (auto &p : _mqClient_handleTable_g.pages) p.store(zeroPage_g, std::memory_order_relaxed);
  }
};

}  // namespace

_mqClient_handleTable_t _mqClient_handleTable_g;
// Defined after the table on purpose: objects of one source file are constructed in the order of
// their definitions, so the table exists before its slots are filled.
static zeroPagesInit zeroPagesInit_g;

// Only forgets the elements, it frees none of them; their memory must be owned elsewhere, as the
// entries are by their pages.
void _mqClient_poolStack_init(_mqClient_poolStack_t *head) {
  std::lock_guard<std::mutex> g(head->lock);
  head->top_p = nullptr;
}

void *_mqClient_poolStack_pop(_mqClient_poolStack_t *head) {
  std::lock_guard<std::mutex> g(head->lock);
  void *top = head->top_p;
  // The first word of the element is the link to the next one. It is copied with memcpy because
  // the stack knows nothing of the element's type.
  if (top != nullptr) memcpy(&head->top_p, top, sizeof head->top_p);
  return top;
}

void _mqClient_poolStack_push(_mqClient_poolStack_t *head, void *element) {
  std::lock_guard<std::mutex> g(head->lock);
  memcpy(element, &head->top_p, sizeof head->top_p);
  head->top_p = element;
}

static bool growOnePage() {
  _mqClient_handleTable_t &t = _mqClient_handleTable_g;
  uint32_t page = t.pageCount.fetch_add(1);
  if (page >= _MQCLIENT_HANDLE_PAGES) {
    t.pageCount.fetch_sub(1);
    return false;
  }
  auto *entries = new (std::nothrow) _mqClient_opaqueHandleEntry_t[_MQCLIENT_HANDLE_SLOTS];
  if (entries == nullptr) {
    t.pageCount.fetch_sub(1);
    return false;
  }
  for (uint32_t i = 0; i < _MQCLIENT_HANDLE_SLOTS; ++i) {
    entries[i].link.store(0);
    entries[i].type.store(_MQCLIENT_HANDLE_FREE);
    entries[i].object_p.store(nullptr);
    // Page 1, slot 5 starts as 1 << 12 | 5 | 1 << 26 = 0x04001005. Starting at generation 1 keeps
    // even page 0, slot 0 away from the value 0.
    entries[i].handle.store((uint64_t)(page << 12 | i | 1u << _MQCLIENT_HANDLE_GEN_SHIFT));
  }
  // Must come before the pushes: once an entry is on the free list another thread can take it, and
  // its handle would still resolve to the zero page.
  t.pages[page].store(entries, std::memory_order_release);
  // Pushed in slot order, so the first handle of a page is its last slot.
  for (uint32_t i = 0; i < _MQCLIENT_HANDLE_SLOTS; ++i) _mqClient_poolStack_push(&t.freeList, &entries[i]);
  return true;
}

// A free entry taken off the free list, or given back; the thread's share
// of the in-use count moves with it.
static _mqClient_opaqueHandleEntry_t *takeEntry(_mqClient_handleTable_t &t) {
  _mqClient_threadCache_t *c = _mqClient_threadCache_get();
  void *top = nullptr;
  {
    std::lock_guard<std::mutex> g(t.freeList.lock);
    top = t.freeList.top_p;
    if (top == nullptr) return nullptr;
    memcpy(&t.freeList.top_p, top, sizeof t.freeList.top_p);
  }
  _mqClient_poolShare_add(c, _MQCLIENT_SHARE_HANDLES, 1);
  return static_cast<_mqClient_opaqueHandleEntry_t *>(top);
}

// Leaves the in-use count alone. giveEntry lowers it for a live handle;
// _mqClient_unbindOpaqueHandle calls this directly because the retire has already lowered it.
static void pushEntry(_mqClient_handleTable_t &t, _mqClient_opaqueHandleEntry_t *e) {
  std::lock_guard<std::mutex> g(t.freeList.lock);
  memcpy((void *)e, &t.freeList.top_p, sizeof t.freeList.top_p);
  t.freeList.top_p = e;
}

static void giveEntry(_mqClient_handleTable_t &t, _mqClient_opaqueHandleEntry_t *e) {
  pushEntry(t, e);
  _mqClient_poolShare_add(_mqClient_threadCache_get(), _MQCLIENT_SHARE_HANDLES, -1);
}

uint32_t _mqClient_allocOpaqueHandle(void *object_p, uint32_t type) {
  _mqClient_handleTable_t &t = _mqClient_handleTable_g;
  auto *e = takeEntry(t);
  if (e == nullptr) {
    // The result is not looked at, since the second takeEntry decides: it can succeed on an entry
    // another thread gave back, and fail when others emptied the new page first.
    growOnePage();
    e = takeEntry(t);
  }
  if (e == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_RESOURCES, MQCLIENT_LOG_ERROR,
                       "Unable to allocate more than %d managed pointers", (int)t.pageCount.load());
    return 0;
  }
  if (e->type.load() != _MQCLIENT_HANDLE_FREE) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_CRITICAL,
                       "in use pointer '%p' found on free list of pointers, references actual ptr "
                       "'%p' for type %d",
                       _mqClient_handleToOpaque((uint32_t)e->handle.load()), e->object_p.load(),
                       (int)e->type.load());
    return 0;
  }
  // A lookup reads the type with acquire before the object.
  e->object_p.store(object_p, std::memory_order_relaxed);
  e->type.store(type, std::memory_order_release);
  // Allocation never sets the handle value; the entry already carries the generation that
  // growOnePage or the last free gave it.
  uint32_t h = (uint32_t)e->handle.load();
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Allocated opaque handle '%p', actual ptr '%p' for type %d",
               _mqClient_handleToOpaque(h), object_p, (int)type);
  return h;
}

void _mqClient_freeOpaqueHandle(uint32_t handle) {
  _mqClient_opaqueHandleEntry_t *e = _mqClient_handleEntry(handle);
  // Without this return the shared zero page would get a non-zero handle value and one of its
  // entries would land on the free list.
  if (e == zeroPage_g + (handle & 0xFFFu)) return;  // page already released
  // The generation moves before the entry can be reused, so the next owner of the slot gets
  // another value: 0x04001005 becomes 0x08001005, and 0xFC001005 (generation 63) goes round to
  // 0x04001005.
  e->handle.store(_mqClient_nextHandleGeneration((uint32_t)e->handle.load()),
                  std::memory_order_release);
  e->type.store(_MQCLIENT_HANDLE_FREE, std::memory_order_release);
  e->object_p.store(nullptr, std::memory_order_relaxed);
  giveEntry(_mqClient_handleTable_g, e);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Freed opaque handle '%p'", _mqClient_handleToOpaque(handle));
}

void _mqClient_unbindOpaqueHandle(uint32_t bound, void *object_p) {
  _mqClient_opaqueHandleEntry_t *e = _mqClient_ownHandleEntry(bound, object_p);
  if (e == nullptr) return;
  // Cleared before the push, because from then on the entry may serve another object and must no
  // longer pass as this record's own.
  e->object_p.store(nullptr, std::memory_order_relaxed);
  pushEntry(_mqClient_handleTable_g, e);
}

int _mqClient_handleTable_init(void) {
  _mqClient_handleTable_t &t = _mqClient_handleTable_g;
  t.inUse.store(0);
  _mqClient_poolStack_init(&t.freeList);
  t.pageCount.store(0);
  return growOnePage() ? 0 : -1;
}

void _mqClient_handleTable_release(_mqClient_handleLeakFunc onLeak) {
  _mqClient_handleTable_t &t = _mqClient_handleTable_g;
  uint32_t pages = t.pageCount.load();
  // growOnePage raises the count before it checks the limit, so the count can stand above the
  // number of slots for a moment.
  if (pages > _MQCLIENT_HANDLE_PAGES) pages = _MQCLIENT_HANDLE_PAGES;
  for (uint32_t p = 0; p < pages; ++p) {
    _mqClient_opaqueHandleEntry_t *entries = t.pages[p].load();
    if (entries == zeroPage_g) continue;
    for (uint32_t i = 0; i < _MQCLIENT_HANDLE_SLOTS; ++i) {
      uint32_t type = entries[i].type.load();
      if (type != _MQCLIENT_HANDLE_FREE && onLeak != nullptr)
        onLeak((uint32_t)entries[i].handle.load(), type, entries[i].object_p.load());
    }
  }
  // Leak handlers may free handles, so pages go only after every scan.
  for (uint32_t p = 0; p < pages; ++p) {
    // Putting the zero page back makes late lookups, frees and retires of old handles find nothing
    // instead of deleted memory.
    _mqClient_opaqueHandleEntry_t *entries = t.pages[p].exchange(zeroPage_g);
    if (entries != zeroPage_g) delete[] entries;
  }
  t.pageCount.store(0);
  t.inUse.store(0);
  // The list still links entries of the deleted pages, so it has to be emptied before the table is
  // used again.
  _mqClient_poolStack_init(&t.freeList);
}
