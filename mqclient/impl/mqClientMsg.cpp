// Message records, data blocks and their process-wide pools.
#include "mqClientMsg.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "mqClientInt.h"

// Provides the memory behind client messages: message records, the reference-counted data blocks
// that hold their parts, and the free lists both return to. A record comes from the calling
// thread's cache, then from a magazine of records in the shared pool, then from the heap, and it
// goes back the same way unless the pool ceiling has been reached. Blocks are pooled by size class
// and may be shared by several parts or messages, so the last reference decides when one is
// recycled. Public calls turn an opaque handle into a record and then use the internal functions.
// The counters and lists live in this one global; msgLock guards the magazine lists, while a
// thread's own cache is used without a lock.
_mqClient_msgPoolInfo_t _mqClient_msgPoolInfo_g;

// Block capacities in bytes, one for each size class. They must rise, because
// mqClient_datablock_alloc takes the first class that is large enough.
static const uint32_t kDefaultQuanta[_MQCLIENT_DB_CLASSES] = {10240, 32768, 65536, 262144,
                                                               1048576};
// 1 GiB, used when the global settings leave the pool maximum at zero.
static const uint64_t kDefaultMaxPoolMem = 1073741824ull;

// Pool settings are taken lazily as well, so that a block can be had before
// (or without) library initialisation, as the unit tests of the codec do.
static void ensurePoolSettings(void) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  // The first quantum doubles as the "settings taken" mark. _mqClient_msg_initPools sets it back
  // to zero to have the settings read again.
  if (p.quantumSize[0] != 0) return;
  for (int i = 0; i < _MQCLIENT_DB_CLASSES; i++) {
    uint32_t q = _mqClient_globalInfo_g.dbQuantaSize[i];
    // A zero in the global settings means "use the default", and this is decided class by class,
    // so a caller may override just one size.
    p.quantumSize[i] = q ? q : kDefaultQuanta[i];
  }
  p.maxPoolMem = _mqClient_globalInfo_g.maxPoolMem ? _mqClient_globalInfo_g.maxPoolMem
                                                   : kDefaultMaxPoolMem;
}

// The ceiling limits what is kept for reuse, not what may be allocated. The release paths ask it
// and give memory back to the heap once the total reaches the maximum; the allocation paths do not
// consult it.
static bool belowPoolCeiling(void) {
  return (uint64_t)_mqClient_msgPoolInfo_g.totalAllocated.load(std::memory_order_relaxed) <
         _mqClient_msgPoolInfo_g.maxPoolMem;
}

static void stealCache(_mqClient_threadCache_t *c, void *);

// Can be called again after an earlier initialisation. The free memory is then drained first, but
// the in-use counters are kept, since objects still held from before will count themselves down
// when they are released.
int _mqClient_msg_initPools(void) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  if (p.initialised.load()) {
    _mqClient_msg_drainPools();
  } else {
    p.totalAllocated = 0;
    p.dbBytesInUse = 0;
    p.msgsInUse.store(0);
    p.containersInUse = 0;
    for (auto &c : p.blocksInUse) c = 0;
  }
  // Clearing the mark makes ensurePoolSettings pick up the current global settings instead of
  // keeping those taken earlier by a lazy call.
  p.quantumSize[0] = 0;
  ensurePoolSettings();
  p.initialised = true;
  {
    std::lock_guard<std::mutex> g(p.msgLock);
    p.stockedMags_p = p.emptyMags_p = nullptr;
  }
  _mqClient_poolStack_init(&p.freeContainers);
  p.freeMsgCount.store(0);
  p.freeContainerCount = 0;
  for (int i = 0; i < _MQCLIENT_DB_CLASSES; i++) {
    _mqClient_poolStack_init(&p.freeBlocks[i]);
    p.freeBlockCount[i] = 0;
  }
  return 0;
}

// Frees what lies unused in the caches and pools and logs what is still in use, which it leaves
// alone. It empties other threads' caches, and cacheTake and cacheGive use those without a lock,
// so no thread may be taking or returning records meanwhile.
void _mqClient_msg_drainPools(void) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  if (!p.initialised.load()) return;
  bool inUse = false;
  if (p.msgsInUse.load() > 0) {
    inUse = true;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Currently allocated %d messages not released",
                 (int)p.msgsInUse.load());
  }
  // The caches go first, so that their records are in the stocked magazines by the time those
  // lists are detached below.
  _mqClient_threadCache_forEach(stealCache, nullptr);
  _mqClient_msgMagazine_t *stocked = nullptr, *empty = nullptr;
  {
    std::lock_guard<std::mutex> g(p.msgLock);
    stocked = std::exchange(p.stockedMags_p, nullptr);
    empty = std::exchange(p.emptyMags_p, nullptr);
  }
  // Magazines on the empty list have a count of zero, so the inner loop does nothing for them and
  // only the magazine itself is freed. Magazines are not part of totalAllocated.
  for (_mqClient_msgMagazine_t *mag : {stocked, empty}) {
    while (mag) {
      for (uint32_t i = 0; i < mag->count; i++) {
        mqClient_msg_t *m = mag->recs[i];
        // The record kept its handle table entry while it was free. The entry has to be given up
        // before the memory goes, or it would still be tied to a freed record.
        _mqClient_unbindOpaqueHandle(m->boundHandle, m);
        _mqClient_poolCount_addBase(_MQCLIENT_COUNT_FREE_MSGS, -1);
        p.totalAllocated -= sizeof(mqClient_msg_t);
        free(m);
      }
      // The exchange moves mag on to its successor before the old magazine is freed, so next_p is
      // not read from freed memory.
      free(std::exchange(mag, mag->next_p));
    }
  }
  if (p.freeMsgCount.load() != 0)
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%d free messages not found", (int)p.freeMsgCount.load());
  if (p.containersInUse.load() > 0) {
    inUse = true;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Currently allocated %d containers not released",
                 (int)p.containersInUse.load());
  }
  while (void *c = _mqClient_poolStack_pop(&p.freeContainers)) {
    p.freeContainerCount--;
    p.totalAllocated -= sizeof(mqClient_container_t);
    free(c);
  }
  if (p.freeContainerCount.load() != 0)
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%d free containers not found",
                 (int)p.freeContainerCount.load());
  for (int i = 0; i < _MQCLIENT_DB_CLASSES; i++) {
    if (p.blocksInUse[i].load() > 0) {
      inUse = true;
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Currently allocated %d data blocks not released",
                   (int)p.blocksInUse[i].load());
    }
    while (void *b = _mqClient_poolStack_pop(&p.freeBlocks[i])) {
      mqClient_datablock_t *db = (mqClient_datablock_t *)b;
      p.freeBlockCount[i]--;
      // Allocation added the capacity plus sizeof(mqClient_datablock_t), so the total only
      // balances while that struct is 32 bytes. The release path uses the same figure.
      p.totalAllocated -= (int64_t)db->capacity + 32;
      free(b);
    }
    if (p.freeBlockCount[i].load() != 0)
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%d free data blocks in quanta %d (size=%d) not found",
                   (int)p.freeBlockCount[i].load(), i, (int)p.quantumSize[i]);
  }
  // A remainder is only suspicious when nothing is in use, because objects still held by callers
  // rightly account for some of the bytes.
  if (!inUse && p.totalAllocated.load() != 0)
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "All memory released but %lld bytes still unaccounted for",
                 (long long)p.totalAllocated.load());
}

// ---- data blocks ----

mqClient_returnCode_t mqClient_datablock_alloc(mqClient_datablock_t **db_pp, uint32_t size) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  ensurePoolSettings();
  uint32_t cls = _MQCLIENT_DB_CLASS_HUGE;
  // With the default quanta a size of 10240 gets class 0, 10241 gets class 1 with a capacity of
  // 32768, and 2000000 fits no class and stays huge.
  for (uint32_t i = 0; i < _MQCLIENT_DB_CLASSES; i++) {
    if (p.quantumSize[i] >= size) {
      cls = i;
      break;
    }
  }
  mqClient_datablock_t *db = nullptr;
  if (cls < _MQCLIENT_DB_CLASSES) {
    db = (mqClient_datablock_t *)_mqClient_poolStack_pop(&p.freeBlocks[cls]);
    if (db) p.freeBlockCount[cls]--;
  }
  if (!db) {
    uint64_t cap = cls < _MQCLIENT_DB_CLASSES ? p.quantumSize[cls] : size;
    uint64_t total = cap + sizeof(mqClient_datablock_t);
    // The sum is made in 64 bits, so a huge size near the 32-bit limit cannot wrap round to a
    // small allocation once the header is added; it is refused as out of memory.
    void *mem = total > 0xFFFFFFFFull ? nullptr : malloc((size_t)total);
    if (!mem) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                         "Unable to allocate memory for dataBlock of size %d in "
                         "mqClient_datablock_alloc",
                         (int)size);
      if (db_pp) *db_pp = nullptr;
      return MQCLIENT_FAIL;
    }
    // Header and data share one allocation, so freeing the block frees both. A block from the pool
    // skips this step and keeps its capacity, class and data pointer from when it was made.
    db = new (mem) mqClient_datablock_t();
    db->capacity = (uint32_t)cap;
    db->sizeClass = cls;
    db->data_p = (char *)mem + sizeof(mqClient_datablock_t);
    p.totalAllocated += (int64_t)total;
  }
  db->next = nullptr;
  p.blocksInUse[cls]++;
  p.dbBytesInUse += db->capacity;
  // Stored last, after the other fields, because a count above zero is what marks the block as
  // live; mqClient_datablock_free takes zero to mean already free.
  db->refCount.store(1, std::memory_order_release);
  *db_pp = db;
  return MQCLIENT_OK;
}

void _mqClient_datablock_release(mqClient_datablock_t *db, const char *file, int line) {
  _mqClient_datablock_releaseN(db, 1, file, line);
}

// Drops n references in one atomic step, which lets a message whose parts share a block return
// them together. Example: with a count of 3 and n = 3 the old value equals n and the block is
// recycled; with a count of 4 one reference remains and nothing else happens.
void _mqClient_datablock_releaseN(mqClient_datablock_t *db, int32_t n, const char *file,
                                  int line) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  int32_t before = db->refCount.load(std::memory_order_acquire);
  if (before <= 0)
    MQCLIENT_LOG(MQCLIENT_LOG_CRITICAL, "datablock already free '%p', refcount=%d %s:%d",
                 (void *)db, (int)before, file, line);
  // Acquire and release together make the writes of earlier holders visible to the thread that
  // drops the last reference, before the block is reused or freed.
  int32_t old = db->refCount.fetch_sub(n, std::memory_order_acq_rel);
  if (old == n) {
    p.blocksInUse[db->sizeClass]--;
    p.dbBytesInUse -= db->capacity;
    // Huge blocks have no free list, since their capacities differ, so they go straight back to
    // the heap, as do pooled sizes once the ceiling is reached.
    if (db->sizeClass < _MQCLIENT_DB_CLASSES && belowPoolCeiling()) {
      _mqClient_poolStack_push(&p.freeBlocks[db->sizeClass], db);
      p.freeBlockCount[db->sizeClass]++;
    } else {
      p.totalAllocated -= (int64_t)db->capacity + 32;
      free(db);
    }
  } else if (old - n < 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "datablock_free '%p', refcount=%d is less then 0 %s:%d",
                 (void *)db, (int)(old - n), file, line);
  }
}

mqClient_returnCode_t mqClient_datablock_free(mqClient_datablock_t **db_pp) {
  if (!db_pp) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null reference to datab_p pointer in mqClient_datablock_free");
    return MQCLIENT_FAIL;
  }
  if (!*db_pp) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad datablock pointer '%p' in mqClient_datablock_free", (void *)*db_pp);
    return MQCLIENT_FAIL;
  }
  if ((*db_pp)->refCount.load() == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Datablock pointer in mqClient_datablock_free already free");
    return MQCLIENT_FAIL;
  }
  // Gives up one reference only; the block lives on while another holder has one. The caller's
  // pointer is cleared either way.
  _MQCLIENT_DB_RELEASE(*db_pp);
  *db_pp = nullptr;
  return MQCLIENT_OK;
}

// ---- messages ----

mqClient_msg_t *_mqClient_msg_lookup(mqClient_opaqueMsg opaque) {
  return (mqClient_msg_t *)_mqClient_handleLookup(opaque, _MQCLIENT_HANDLE_MSG);
}

// ---- message records: the thread caches and the pool's magazines ----

static _mqClient_msgMagazine_t *popMag(_mqClient_msgMagazine_t **list) {
  // Neither this nor pushMag locks anything: the caller must hold msgLock, as the callers here do.
  _mqClient_msgMagazine_t *mag = *list;
  if (mag) *list = mag->next_p;
  return mag;
}

static void pushMag(_mqClient_msgMagazine_t **list, _mqClient_msgMagazine_t *mag) {
  mag->next_p = *list;
  *list = mag;
}

static _mqClient_msgMagazine_t *newMag(void) {
  auto *mag = (_mqClient_msgMagazine_t *)malloc(sizeof(_mqClient_msgMagazine_t));
  if (mag) {
    mag->next_p = nullptr;
    // The record slots stay uninitialised; count says how many of them are valid.
    mag->count = 0;
  }
  return mag;
}

// Records into the pool as stocked magazines, newest last; what finds no
// magazine goes back to the heap. Takes the pool's lock.
static void giveBackFree(mqClient_msg_t *const *recs, uint32_t n);

// A cache's records back into the pool (a thread's end, the drain).
static void stealCache(_mqClient_threadCache_t *c, void *) {
  giveBackFree(c->msgs, c->msgCount);
  c->msgCount = 0;
}

void _mqClient_msg_giveBackCache(_mqClient_threadCache_t *c) { stealCache(c, nullptr); }

// A free record of the thread's cache, which takes a stocked magazine's
// records when it has none. NULL: the pool has none either.
static __attribute__((noinline)) mqClient_msg_t *cacheRestock(_mqClient_threadCache_t *c) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  std::lock_guard<std::mutex> g(p.msgLock);
  _mqClient_msgMagazine_t *got = popMag(&p.stockedMags_p);
  if (!got) return nullptr;
  memcpy((void *)c->msgs, (const void *)got->recs, got->count * sizeof got->recs[0]);
  // A stocked magazine holds at least one record, so this cannot go below zero. Example: from a
  // magazine of 5 the cache keeps 4 and the fifth, the newest, is returned. The functions that
  // stock or empty magazines must keep to that rule.
  c->msgCount = got->count - 1;
  got->count = 0;
  pushMag(&p.emptyMags_p, got);
  return c->msgs[c->msgCount];
}

static inline mqClient_msg_t *cacheTake(_mqClient_threadCache_t *c) {
  uint32_t n = c->msgCount;
  if (n == 0) [[unlikely]]
    return cacheRestock(c);
  // Last in, first out: the record given back most recently is the likeliest to be still in the
  // processor's cache.
  c->msgCount = --n;
  // The record after this one is written as soon as it is taken.
  if (n) __builtin_prefetch(c->msgs[n - 1], 1);
  return c->msgs[n];
}

// A free record into the thread's cache, which gives its older half to the
// pool as a magazine when it is full. false: no magazine could be had.
static __attribute__((noinline)) bool cacheMakeRoom(_mqClient_threadCache_t *c, mqClient_msg_t *m) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  _mqClient_msgMagazine_t *e = nullptr;
  {
    std::lock_guard<std::mutex> g(p.msgLock);
    e = popMag(&p.emptyMags_p);
  }
  if (!e && !(e = newMag())) return false;
  // Done without the lock, since the magazine is on neither list and no other thread can reach it.
  memcpy((void *)e->recs, (const void *)c->msgs, _MQCLIENT_MAGAZINE_SIZE * sizeof c->msgs[0]);
  e->count = _MQCLIENT_MAGAZINE_SIZE;
  memmove((void *)c->msgs, (const void *)(c->msgs + _MQCLIENT_MAGAZINE_SIZE),
          (c->msgCount - _MQCLIENT_MAGAZINE_SIZE) * sizeof c->msgs[0]);
  c->msgCount -= _MQCLIENT_MAGAZINE_SIZE;
  {
    std::lock_guard<std::mutex> g(p.msgLock);
    pushMag(&p.stockedMags_p, e);
  }
  c->msgs[c->msgCount++] = m;
  return true;
}

static inline bool cacheGive(_mqClient_threadCache_t *c, mqClient_msg_t *m) {
  uint32_t n = c->msgCount;
  if (n == 2 * _MQCLIENT_MAGAZINE_SIZE) [[unlikely]]
    return cacheMakeRoom(c, m);
  c->msgs[n] = m;
  c->msgCount = n + 1;
  return true;
}

// A thread without a cache (one that is ending) takes and gives single
// records at the top of the pool.
static mqClient_msg_t *looseTake(void) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  std::lock_guard<std::mutex> g(p.msgLock);
  _mqClient_msgMagazine_t *mag = p.stockedMags_p;
  if (!mag) return nullptr;
  mqClient_msg_t *m = mag->recs[--mag->count];
  // An emptied magazine must leave the stocked list under the same lock, because cacheRestock and
  // this function rely on finding a record in each one there.
  if (mag->count == 0) pushMag(&p.emptyMags_p, popMag(&p.stockedMags_p));
  return m;
}

// Fills the top stocked magazine, or starts another when that is full or missing. A new magazine
// is allocated outside the lock and the attempt repeated; the second pass has the spare to fall
// back on, so the loop runs at most twice.
static bool looseGive(mqClient_msg_t *m) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  _mqClient_msgMagazine_t *spare = nullptr;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(p.msgLock);
      _mqClient_msgMagazine_t *mag = p.stockedMags_p;
      if (!mag || mag->count == _MQCLIENT_MAGAZINE_SIZE) {
        mag = popMag(&p.emptyMags_p);
        if (!mag) mag = std::exchange(spare, nullptr);
        if (mag) pushMag(&p.stockedMags_p, mag);
      }
      if (mag) {
        mag->recs[mag->count++] = m;
        // Another thread may have made room while the lock was free. The spare was then not needed
        // and is kept for later.
        if (spare) pushMag(&p.emptyMags_p, spare);
        return true;
      }
    }
    if (!(spare = newMag())) return false;
  }
}

static void giveBackFree(mqClient_msg_t *const *recs, uint32_t n) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  while (n) {
    _mqClient_msgMagazine_t *e = nullptr;
    {
      std::lock_guard<std::mutex> g(p.msgLock);
      e = popMag(&p.emptyMags_p);
    }
    if (!e && !(e = newMag())) break;
    // With N records to a magazine, N + 3 records become one full magazine and one of 3. A partly
    // filled magazine is allowed on the stocked list, an empty one is not.
    uint32_t k = n < _MQCLIENT_MAGAZINE_SIZE ? n : _MQCLIENT_MAGAZINE_SIZE;
    memcpy((void *)e->recs, (const void *)recs, k * sizeof recs[0]);
    e->count = k;
    recs += k;
    n -= k;
    std::lock_guard<std::mutex> g(p.msgLock);
    pushMag(&p.stockedMags_p, e);
  }
  // Reached with records left only when no magazine could be had. Handle entry, byte total and
  // free count are settled for each one, as for any record that leaves the pool.
  for (; n; n--, recs++) {
    _mqClient_unbindOpaqueHandle((*recs)->boundHandle, *recs);
    p.totalAllocated -= sizeof(mqClient_msg_t);
    _mqClient_poolCount_addBase(_MQCLIENT_COUNT_FREE_MSGS, -1);
    free(*recs);
  }
}

static mqClient_msg_t *newMsgRecord(void) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  mqClient_msg_t *m = (mqClient_msg_t *)malloc(sizeof(mqClient_msg_t));
  if (!m) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                       "mqClient_msg_alloc, unable to allocate memory for mqClient_msg");
    return nullptr;
  }
  // Zero means no handle table entry yet. The other fields are left uninitialised, so whoever
  // takes the record must clear or overwrite it.
  m->boundHandle = 0;
  p.totalAllocated += sizeof(mqClient_msg_t);
  _mqClient_poolCount_addBase(_MQCLIENT_COUNT_FREE_MSGS, 1);  // taken at once
  return m;
}

// The record returned has stale contents; only boundHandle can be relied on. takeClean zeroes the
// rest, while the duplicating functions copy another message over it.
static inline __attribute__((always_inline)) mqClient_msg_t *takeMsgRecord(void) {
  _mqClient_threadCache_t *c = _mqClient_threadCache_get();
  mqClient_msg_t *m = c ? cacheTake(c) : looseTake();
  if (!m && !(m = newMsgRecord())) return nullptr;
  _mqClient_poolShare_add(c, _MQCLIENT_SHARE_MSGS_TAKEN, 1);
  return m;
}

static void giveBackMsgRecord(mqClient_msg_t *m) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  _mqClient_threadCache_t *c = _mqClient_threadCache_get();
  // Over the ceiling, or when no magazine can be had, the record goes to the heap. It is still
  // counted as given below, and the base count is lowered by one to match.
  if (!belowPoolCeiling() || !(c ? cacheGive(c, m) : looseGive(m))) {
    _mqClient_unbindOpaqueHandle(m->boundHandle, m);
    p.totalAllocated -= sizeof(mqClient_msg_t);
    _mqClient_poolCount_addBase(_MQCLIENT_COUNT_FREE_MSGS, -1);  // given back below
    free(m);
  }
  _mqClient_poolShare_add(c, _MQCLIENT_SHARE_MSGS_GIVEN, 1);
}

// Zeroes n bytes at p through the C library's memset. The size is hidden
// from the optimiser on purpose: GCC expands a memset of a record's
// constant size inline as `rep stos`, which took twice as long as the
// library's wide stores and was the largest cost of taking a record.
static inline void zeroBytes(void *p, size_t n) {
  asm("" : "+r"(n));
  memset(p, 0, n);
}

// A record as new (its entry kept).
static inline __attribute__((always_inline)) mqClient_msg_t *takeClean(void) {
  mqClient_msg_t *m = takeMsgRecord();
  if (!m) return nullptr;
  // The entry number has to survive the clearing, or the record would lose track of the handle
  // table entry it already has.
  const uint32_t bound = m->boundHandle;
  zeroBytes(m, sizeof(*m));
  m->priority = -1;
  m->boundHandle = bound;
  return m;
}

// The record has a null handle after the clearing, so it can only be reached by pointer until it
// is given one.
mqClient_msg_t *_mqClient_msg_allocInternal(void) { return takeClean(); }

mqClient_msg_t *_mqClient_msg_allocWithHandle(mqClient_opaqueMsg *msg_pp) {
  *msg_pp = nullptr;
  mqClient_msg_t *m = takeClean();
  if (!m) return nullptr;
  // Passing the record's earlier entry lets it be used again. The value returned is the one to
  // store; zero means that no entry could be had.
  uint32_t h = _mqClient_bindOpaqueHandle(m->boundHandle, m, _MQCLIENT_HANDLE_MSG);
  if (h == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate pointer for new mqClient_msg in mqClient_msg_alloc");
    // Undoes the accounting of takeMsgRecord and drops the record from the free base count, as it
    // goes to the heap and not back to the pool.
    _mqClient_poolShare_add(_mqClient_threadCache_get(), _MQCLIENT_SHARE_MSGS_TAKEN, -1);
    _mqClient_poolCount_addBase(_MQCLIENT_COUNT_FREE_MSGS, -1);
    _mqClient_msgPoolInfo_g.totalAllocated -= sizeof(mqClient_msg_t);
    free(m);
    return nullptr;
  }
  m->boundHandle = h;
  m->handle = _mqClient_handleToOpaque(h);
  *msg_pp = m->handle;
  return m;
}

mqClient_returnCode_t mqClient_msg_alloc(mqClient_opaqueMsg *msg_pp) {
  if (!msg_pp) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null reference to msg_p pointer in mqClient_msg_alloc");
    return MQCLIENT_FAIL;
  }
  return _mqClient_msg_allocWithHandle(msg_pp) ? MQCLIENT_OK : MQCLIENT_FAIL;
}

// Empties one part and drops its block reference. The part's bit in blockParts is left set, which
// is why _mqClient_msg_freeInternal still checks for a null block. The part index is not checked
// here.
void _mqClient_msg_clearPart(mqClient_msg_t *m, uint32_t part) {
  if (m->partBlocks[part]) {
    _MQCLIENT_DB_RELEASE(m->partBlocks[part]);
    m->partBlocks[part] = nullptr;
  }
  m->parts[part].buf_p = nullptr;
  m->parts[part].size = 0;
  m->intFlags |= _MQCLIENT_MSG_INT_PART_CHANGED;
}

static void closeMsgContainers(mqClient_msg_t *m) {
  if (m->hdrMap_p) _mqClient_container_closeMapStream(&m->hdrMap_p, true, true, false);
  if (m->userPropMap_p) _mqClient_container_closeMapStream(&m->userPropMap_p, true, true, false);
  if (m->attachContainer_p)
    _mqClient_container_closeMapStream(&m->attachContainer_p, true, true, false);
}

// Releases containers, blocks and the record, but does not touch the handle; a caller whose
// message has one must retire it first.
void _mqClient_msg_freeInternal(mqClient_msg_t *m) {
  closeMsgContainers(m);
  // The parts of a received message share the receive buffer: the first
  // block's references go back in one release, another block's one at a
  // time. Only the parts that may hold a block are looked at, and the
  // record is left as it is: it is reset when it is next taken.
  mqClient_datablock_t *first = nullptr;
  int32_t refs = 0;
  // Visits the set bits from the lowest up: 1011 in binary gives parts 0, 1 and 3. If parts 0 and
  // 1 share one block and part 3 has another, the first is released once with a count of 2 and the
  // other separately.
  for (uint32_t bits = m->blockParts; bits; bits &= bits - 1) {
    mqClient_datablock_t *db = m->partBlocks[__builtin_ctz(bits)];
    if (!db) continue;
    if (db == first) {
      refs++;
    } else if (!first) {
      first = db;
      refs = 1;
    } else {
      _MQCLIENT_DB_RELEASE(db);
    }
  }
  if (first) _mqClient_datablock_releaseN(first, refs, __FILE__, __LINE__);
  giveBackMsgRecord(m);
}

void _mqClient_msg_freeWithHandle(mqClient_msg_t *m) {
  // The handle must lead back to this very record. The duplicating functions copy the source's
  // handle along with the rest, and freeing such a copy must not retire the handle of the
  // original.
  if (m->handle != nullptr && _mqClient_msg_lookup(m->handle) == m)
    _mqClient_retireOpaqueHandle(_mqClient_handleValue(m->handle));
  _mqClient_msg_freeInternal(m);
}

mqClient_returnCode_t mqClient_msg_free(mqClient_opaqueMsg *msg_pp) {
  if (!msg_pp) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null reference to msg_p pointer in mqClient_msg_free");
    return MQCLIENT_FAIL;
  }
  mqClient_msg_t *m = _mqClient_msg_lookup(*msg_pp);
  if (!m) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in mqClient_msg_free", *msg_pp);
    return MQCLIENT_FAIL;
  }
  // Retired before the record is given up, since afterwards the record can be taken for another
  // message, which the old handle must not reach. The caller's handle is cleared as well.
  _mqClient_retireOpaqueHandle(_mqClient_handleValue(*msg_pp));
  *msg_pp = nullptr;
  _mqClient_msg_freeInternal(m);
  return MQCLIENT_OK;
}

// The parts that are marked read-only when their block is shared, each with its flag. A part not
// listed yields 0 from roBitOf and gets no mark.
static const struct {
  uint32_t part;
  uint32_t roBit;
} kSharedParts[] = {{_MQCLIENT_PART_ATTACHMENT, _MQCLIENT_MSG_INT_RO_ATTACHMENT},
                    {_MQCLIENT_PART_USER_PROPS, _MQCLIENT_MSG_INT_RO_USER_PROPS},
                    {_MQCLIENT_PART_BINARY_META, _MQCLIENT_MSG_INT_RO_META},
                    {_MQCLIENT_PART_HEADER, _MQCLIENT_MSG_INT_RO_HEADER}};

static uint32_t roBitOf(uint32_t part) {
  for (auto &s : kSharedParts)
    if (s.part == part) return s.roBit;
  return 0;
}

// Makes a copy that shares the source's data blocks instead of copying them. Parts that point at
// memory without a block go on pointing at the same memory in both messages, unlike in
// _mqClient_msg_copyForPublish. The copy also carries the source's handle until the caller
// replaces it.
mqClient_returnCode_t _mqClient_msg_dupInternal(mqClient_msg_t *src, mqClient_msg_t **out_pp) {
  mqClient_msg_t *m = takeMsgRecord();
  if (!m) return MQCLIENT_FAIL;
  // Sealed containers keep their bytes valid for both messages: the next
  // change on either side copies first.
  if (src->attachContainer_p)
    _mqClient_container_closeMapStream(&src->attachContainer_p, false, false, true);
  if (src->hdrMap_p) _mqClient_container_closeMapStream(&src->hdrMap_p, false, false, true);
  if (src->userPropMap_p)
    _mqClient_container_closeMapStream(&src->userPropMap_p, false, false, true);
  const uint32_t bound = m->boundHandle;
  memcpy((void *)m, (const void *)src, sizeof(*m));
  m->boundHandle = bound;
  m->next = nullptr;
  // The containers remain the source's alone; with the pointers left in place both messages would
  // close them.
  m->attachContainer_p = m->hdrMap_p = m->userPropMap_p = nullptr;
  for (uint32_t i = 0; i < _MQCLIENT_MSG_NUM_PARTS; i++) {
    if (!m->partBlocks[i]) continue;
    // The memcpy duplicated the pointer without counting it. Each part takes its own reference,
    // even where two parts share a block, because freeing releases one for each part.
    _mqClient_datablock_addRef(m->partBlocks[i]);
    if (uint32_t bit = roBitOf(i)) {
      // Both sides are marked, since a write through either message would show in the other.
      m->intFlags |= bit;
      src->intFlags |= bit;
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_msg_dup('%p', '%p'), readonly(%d)", (void *)src,
                   (void *)m, (int)i);
    }
  }
  _mqClient_msgPoolInfo_g.msgsDuped++;
  *out_pp = m;
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_msg_dup(mqClient_opaqueMsg opaque, mqClient_opaqueMsg *new_pp) {
  mqClient_msg_t *src = _mqClient_msg_lookup(opaque);
  if (!src) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in mqClient_msg_dup", opaque);
    return MQCLIENT_FAIL;
  }
  if (!new_pp) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null reference to msg_p pointer in mqClient_msg_dup");
    return MQCLIENT_FAIL;
  }
  mqClient_msg_t *m = nullptr;
  if (_mqClient_msg_dupInternal(src, &m) != MQCLIENT_OK) return MQCLIENT_FAIL;
  uint32_t h = _mqClient_bindOpaqueHandle(m->boundHandle, m, _MQCLIENT_HANDLE_MSG);
  if (h == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate pointer for new mqClient_msg in mqClient_msg_alloc");
    // The plain internal free is right here: m->handle is still the source's, and no handle of its
    // own was bound. It also returns the references taken for the copy.
    _mqClient_msg_freeInternal(m);
    return MQCLIENT_FAIL;
  }
  m->boundHandle = h;
  m->handle = _mqClient_handleToOpaque(h);
  *new_pp = m->handle;
  return MQCLIENT_OK;
}

// Like the duplicate, but a part held in memory without a block is copied into a new block, so the
// result does not depend on the caller's buffer staying unchanged.
mqClient_returnCode_t _mqClient_msg_copyForPublish(mqClient_msg_t *src, mqClient_msg_t **out_pp) {
  mqClient_msg_t *m = takeMsgRecord();
  if (!m) {
    *out_pp = nullptr;
    return MQCLIENT_FAIL;
  }
  const uint32_t bound = m->boundHandle;
  memcpy((void *)m, (const void *)src, sizeof(*m));
  m->boundHandle = bound;
  m->next = nullptr;
  m->attachContainer_p = m->hdrMap_p = m->userPropMap_p = nullptr;
  bool failed = false;
  // The loop goes on after a failure, on purpose. The block pointers of every part have already
  // been copied, and the free below releases each of them, so each must first get its reference.
  // Only further copying is skipped.
  for (uint32_t i = 0; i < _MQCLIENT_MSG_NUM_PARTS; i++) {
    if (src->partBlocks[i]) {
      _mqClient_datablock_addRef(src->partBlocks[i]);
      if (i == _MQCLIENT_PART_USER_PROPS || i == _MQCLIENT_PART_BINARY_META ||
          i == _MQCLIENT_PART_HEADER)
        src->intFlags |= roBitOf(i);
    } else if (src->parts[i].buf_p && src->parts[i].size != 0) {
      // Detaches the copy from the caller's memory before anything can fail, so that a failed
      // message is not left pointing at it.
      m->parts[i].buf_p = nullptr;
      m->parts[i].size = 0;
      if (failed ||
          _mqClient_msg_setBufinfo(m, i, src->parts[i].buf_p, src->parts[i].size, 0) !=
              MQCLIENT_OK)
        failed = true;
    }
  }
  _mqClient_msgPoolInfo_g.msgsDuped++;
  if (failed) {
    _mqClient_msg_freeInternal(m);
    *out_pp = nullptr;
    return MQCLIENT_FAIL;
  }
  *out_pp = m;
  return MQCLIENT_OK;
}

// Gives an empty part a new block. A part that already has one is refused, as overwriting the
// pointer would lose its reference.
mqClient_returnCode_t _mqClient_msg_dbAlloc(mqClient_msg_t *m, uint32_t part, uint32_t size) {
  if (part >= _MQCLIENT_MSG_NUM_PARTS) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Invalid bufInfo part in _mqClient_msg_dbAlloc");
    return MQCLIENT_FAIL;
  }
  if (m->partBlocks[part]) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_DBLOCK_ALREADY_EXISTS, MQCLIENT_LOG_WARNING,
                       "bufInfo part already contains data block in _mqClient_msg_dbAlloc");
    return MQCLIENT_FAIL;
  }
  mqClient_datablock_t *db = nullptr;
  if (mqClient_datablock_alloc(&db, size) != MQCLIENT_OK) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate buffer of size %u for buffer index %d in "
                       "_mqClient_msg_dbAlloc",
                       size, (int)part);
    return MQCLIENT_FAIL;
  }
  m->intFlags |= _MQCLIENT_MSG_INT_PART_CHANGED;
  _mqClient_msg_setPartBlock(m, part, db);
  m->parts[part].buf_p = db->data_p;
  // The size is the block's full capacity for now: asking for 100 bytes with the default quanta
  // gives 10240. The caller sets the true length once it has written the data.
  m->parts[part].size = db->capacity;
  return MQCLIENT_OK;
}

// Copies len bytes into the part at offset and sets the part's size to their sum: offset 16 with
// 100 bytes gives 116. The first offset bytes are not written here. A length of zero empties the
// part whatever the offset.
mqClient_returnCode_t _mqClient_msg_setBufinfo(mqClient_msg_t *m, uint32_t part, const void *buf_p,
                                               uint32_t len, uint32_t offset) {
  if (!buf_p && len != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null buf_p pointer with non-zero size in mqClient_msg_setBufinfo");
    return MQCLIENT_FAIL;
  }
  if (part >= _MQCLIENT_MSG_NUM_PARTS) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer in mqClient_msg_setBufinfo");
    return MQCLIENT_FAIL;
  }
  uint64_t need = (uint64_t)offset + len;
  mqClient_datablock_t *db = m->partBlocks[part];
  // Writing in place requires a single reference, since otherwise a duplicate sharing the block
  // would see its data change. The fit test is strict, so a need equal to the capacity takes the
  // slower path.
  if (db && len != 0 && db->refCount.load() == 1 && need < db->capacity) {
    m->parts[part].buf_p = db->data_p;
    // memmove, because the caller's data may lie in this same block and overlap the target.
    memmove(db->data_p + offset, buf_p, len);
    m->parts[part].size = (uint32_t)need;
    return MQCLIENT_OK;
  }
  // From here on the old contents are gone, so a failure below leaves the part empty and not as it
  // was.
  _mqClient_msg_clearPart(m, part);
  if (len == 0) return MQCLIENT_OK;
  // The 64-bit sum catches an offset and length that together pass 32 bits, before the cast could
  // cut them down to a small allocation.
  if (need > 0xFFFFFFFFull || _mqClient_msg_dbAlloc(m, part, (uint32_t)need) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  memcpy(m->parts[part].buf_p + offset, buf_p, len);
  m->parts[part].size = (uint32_t)need;
  return MQCLIENT_OK;
}

mqClient_returnCode_t mqClient_msg_setBufinfo(mqClient_opaqueMsg opaque, uint32_t part,
                                              const void *buf_p, uint32_t size, uint32_t offset) {
  mqClient_msg_t *m = _mqClient_msg_lookup(opaque);
  if (!m) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in mqClient_msg_setBufinfo", opaque);
    return MQCLIENT_FAIL;
  }
  return _mqClient_msg_setBufinfo(m, part, buf_p, size, offset);
}

// Gives access to the part's own memory, with no copy made and no reference added, so the pointer
// must not be used after the part is replaced or the message freed.
mqClient_returnCode_t mqClient_msg_getBufinfoPtr(mqClient_opaqueMsg opaque, uint32_t part,
                                                 void **bufPtr_p, uint32_t *size_p) {
  mqClient_msg_t *m = _mqClient_msg_lookup(opaque);
  if (!m) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in mqClient_msg_getBufinfoPtr", opaque);
    return MQCLIENT_FAIL;
  }
  if (part >= _MQCLIENT_MSG_NUM_PARTS) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Bad bufinfoIndex in mqClient_msg_getBufinfoPtr");
    return MQCLIENT_FAIL;
  }
  if (!bufPtr_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null bufPtr_p pointer in mqClient_msg_getBufinfoPtr");
    return MQCLIENT_FAIL;
  }
  if (!size_p) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null size_p pointer in mqClient_msg_getBufinfoPtr");
    return MQCLIENT_FAIL;
  }
  // An empty part is reported as not found, without setting an error, and both outputs are left
  // untouched.
  if (m->parts[part].size == 0) return MQCLIENT_NOT_FOUND;
  *bufPtr_p = m->parts[part].buf_p;
  *size_p = m->parts[part].size;
  return MQCLIENT_OK;
}

// ---- library life ----

void _mqClient_container_freeLeaked(mqClient_container_t *c);

static int initPoolsHook(void) { return _mqClient_msg_initPools(); }

// Frees one object left behind, chosen by its handle type. Returns 0 when it was freed, and -1 for
// a handle that no longer resolves or a type not dealt with here.
static int freeLeakedHook(uint32_t type, void *opaque) {
  if (type == _MQCLIENT_HANDLE_MSG) {
    // mqClient_msg_free clears the handle it is given, so it works on a local copy.
    mqClient_opaqueMsg h = opaque;
    return mqClient_msg_free(&h) == MQCLIENT_OK ? 0 : -1;
  }
  if (type == _MQCLIENT_HANDLE_CONTAINER) {
    mqClient_container_t *c = _mqClient_container_lookup(opaque);
    if (!c) return -1;
    _mqClient_container_freeLeaked(c);
    return 0;
  }
  return -1;
}

// Library initialisation and clean-up reach the pools through these hooks.
[[maybe_unused]] static const bool hooksInstalled_g = [] {
  _mqClient_msgHooks_g.initPools = initPoolsHook;
  _mqClient_msgHooks_g.drainPools = _mqClient_msg_drainPools;
  _mqClient_msgHooks_g.freeLeaked = freeLeakedHook;
  return true;
}();
