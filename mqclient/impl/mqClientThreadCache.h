// A thread's cache of free message records and its shares of the pool
// counts.
//
// A receiving thread that hands every message on takes a record for each
// one, and the consumer frees each one again; with the pool's lock and a
// locked add for each count on both sides, that bookkeeping cost twice as
// much as parsing the message. So a thread keeps up to two magazines' worth
// of free records of its own, which it alone takes from and gives to, and
// trades a magazine (an array of _MQCLIENT_MAGAZINE_SIZE records) with the
// message pool when it runs empty or full.
//
// Each thread moves three shares: the records it took and gave back, and
// the handles it armed less those it retired. A count reads as its base
// plus a fixed combination of every registered thread's shares (records in
// use: taken less given; free records: given less taken), so a message
// moves one share on each side. The registry's lock is held for the sum: a
// read is for tests, the clean-up's wait and the pools' own checks, never
// for the message path. A thread that ends adds what its shares make of
// each count into the bases and gives its magazines back to the pool; the
// pool's drain at the last clean-up takes the magazines of the threads
// still alive (clean-up runs when no other thread is inside the library,
// so the owners are not using them).
//
// Lock order: the registry's lock, then the message pool's.
#pragma once

#include <atomic>
#include <cstdint>

enum _mqClient_poolShareId : uint32_t {
  _MQCLIENT_SHARE_MSGS_TAKEN = 0,
  _MQCLIENT_SHARE_MSGS_GIVEN,
  _MQCLIENT_SHARE_HANDLES,
  _MQCLIENT_SHARE_IDS
};

enum _mqClient_poolCountId : uint32_t {
  _MQCLIENT_COUNT_MSGS_ALLOCATED = 0,
  _MQCLIENT_COUNT_MSGS_FREED,
  _MQCLIENT_COUNT_MSGS_IN_USE,
  _MQCLIENT_COUNT_FREE_MSGS,
  _MQCLIENT_COUNT_HANDLES_IN_USE,
  _MQCLIENT_COUNT_IDS
};

// What one unit of each share adds to each count.
inline constexpr int8_t _mqClient_poolCountOfShare[_MQCLIENT_COUNT_IDS][_MQCLIENT_SHARE_IDS] = {
    {1, 0, 0}, {0, 1, 0}, {1, -1, 0}, {-1, 1, 0}, {0, 0, 1}};

#define _MQCLIENT_MAGAZINE_SIZE 64u

struct mqClient_msg;

typedef struct _mqClient_msgMagazine {
  struct _mqClient_msgMagazine *next_p;  // in the pool's lists
  uint32_t count;
  struct mqClient_msg *recs[_MQCLIENT_MAGAZINE_SIZE];
} _mqClient_msgMagazine_t;

typedef struct _mqClient_threadCache {
  struct _mqClient_threadCache *prev_p, *next_p;  // the registry's, under its lock
  std::atomic<int64_t> shares[_MQCLIENT_SHARE_IDS];
  // Owner thread only (and the drain, see above): free records, the last
  // given on top.
  uint32_t msgCount;
  struct mqClient_msg *msgs[2 * _MQCLIENT_MAGAZINE_SIZE];
} _mqClient_threadCache_t;

// The calling thread's cache, or NULL.
extern constinit thread_local _mqClient_threadCache_t *_mqClient_ownCache_t;
_mqClient_threadCache_t *_mqClient_threadCache_make(void);

// The calling thread's cache, made and registered on first use; NULL while
// the thread ends (once its cache has gone) or when no memory could be had.
inline _mqClient_threadCache_t *_mqClient_threadCache_get(void) {
  _mqClient_threadCache_t *c = _mqClient_ownCache_t;
  return c ? c : _mqClient_threadCache_make();
}

extern std::atomic<int64_t> _mqClient_poolCountBase_g[_MQCLIENT_COUNT_IDS];

// Moves share id by `by`: the thread's own when it has a cache, else what
// it makes of each count goes into the bases.
inline void _mqClient_poolShare_add(_mqClient_threadCache_t *c, uint32_t id, int64_t by) {
  if (c) {
    std::atomic<int64_t> &s = c->shares[id];
    s.store(s.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    return;
  }
  for (uint32_t k = 0; k < _MQCLIENT_COUNT_IDS; k++)
    if (int8_t f = _mqClient_poolCountOfShare[k][id])
      _mqClient_poolCountBase_g[k].fetch_add(f * by, std::memory_order_relaxed);
}

// Moves a count's base alone (records that come from or go to the heap).
inline void _mqClient_poolCount_addBase(uint32_t id, int64_t by) {
  _mqClient_poolCountBase_g[id].fetch_add(by, std::memory_order_relaxed);
}

// Base plus what every registered thread's shares make of it; takes the
// registry's lock.
int64_t _mqClient_poolCount_sum(uint32_t id);
// Makes the sum read v; takes the registry's lock.
void _mqClient_poolCount_set(uint32_t id, int64_t v);

// A pool count as a field of the pool it counts, read and reset through
// the registry.
template <typename T, uint32_t Id>
struct _mqClient_poolCount {
  T load() const { return (T)_mqClient_poolCount_sum(Id); }
  void store(T v) { _mqClient_poolCount_set(Id, (int64_t)v); }
};

// Calls fn for every registered cache under the registry's lock.
void _mqClient_threadCache_forEach(void (*fn)(_mqClient_threadCache_t *c, void *arg), void *arg);

// The message pool's part of a thread's end: its records go back to the
// pool (called under the registry's lock; mqClientMsg.cpp).
void _mqClient_msg_giveBackCache(_mqClient_threadCache_t *c);
