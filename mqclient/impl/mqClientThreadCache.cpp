// The registry of thread caches and the pool counts summed over it (see
// mqClientThreadCache.h).
#include "mqClientThreadCache.h"

#include <mutex>
#include <new>

constinit thread_local _mqClient_threadCache_t *_mqClient_ownCache_t = nullptr;
std::atomic<int64_t> _mqClient_poolCountBase_g[_MQCLIENT_COUNT_IDS];

namespace {

std::mutex registryLock_g;
_mqClient_threadCache_t *registry_g = nullptr;  // under registryLock_g

// What the shares of c make of count id.
int64_t ofShares(uint32_t id, const _mqClient_threadCache_t *c) {
  int64_t v = 0;
  for (uint32_t k = 0; k < _MQCLIENT_SHARE_IDS; k++)
    v += _mqClient_poolCountOfShare[id][k] * c->shares[k].load(std::memory_order_relaxed);
  return v;
}

// Set once the thread's cache has gone at its end: what the thread's
// other destructors still free goes to the pool directly.
constinit thread_local bool cacheGone_t = false;

// Gives the thread's cache up when the thread ends. Only constructed (and
// so only destroyed) in threads that made a cache.
struct cacheOwner {
  ~cacheOwner() {
    _mqClient_threadCache_t *c = _mqClient_ownCache_t;
    _mqClient_ownCache_t = nullptr;
    cacheGone_t = true;
    if (!c) return;
    {
      std::lock_guard<std::mutex> g(registryLock_g);
      _mqClient_msg_giveBackCache(c);
      for (uint32_t id = 0; id < _MQCLIENT_COUNT_IDS; id++)
        _mqClient_poolCountBase_g[id].fetch_add(ofShares(id, c), std::memory_order_relaxed);
      if (c->prev_p)
        c->prev_p->next_p = c->next_p;
      else
        registry_g = c->next_p;
      if (c->next_p) c->next_p->prev_p = c->prev_p;
    }
    delete c;
  }
};
thread_local cacheOwner owner_t;

}  // namespace

_mqClient_threadCache_t *_mqClient_threadCache_make(void) {
  if (cacheGone_t) return nullptr;
  auto *c = new (std::nothrow) _mqClient_threadCache_t{};
  if (!c) return nullptr;
  (void)&owner_t;  // registers the thread's end
  {
    std::lock_guard<std::mutex> g(registryLock_g);
    c->next_p = registry_g;
    if (registry_g) registry_g->prev_p = c;
    registry_g = c;
  }
  _mqClient_ownCache_t = c;
  return c;
}

int64_t _mqClient_poolCount_sum(uint32_t id) {
  std::lock_guard<std::mutex> g(registryLock_g);
  int64_t v = _mqClient_poolCountBase_g[id].load(std::memory_order_relaxed);
  for (_mqClient_threadCache_t *c = registry_g; c; c = c->next_p) v += ofShares(id, c);
  return v;
}

void _mqClient_poolCount_set(uint32_t id, int64_t v) {
  std::lock_guard<std::mutex> g(registryLock_g);
  for (_mqClient_threadCache_t *c = registry_g; c; c = c->next_p) v -= ofShares(id, c);
  _mqClient_poolCountBase_g[id].store(v, std::memory_order_relaxed);
}

void _mqClient_threadCache_forEach(void (*fn)(_mqClient_threadCache_t *c, void *arg), void *arg) {
  std::lock_guard<std::mutex> g(registryLock_g);
  for (_mqClient_threadCache_t *c = registry_g; c; c = c->next_p) fn(c, arg);
}
