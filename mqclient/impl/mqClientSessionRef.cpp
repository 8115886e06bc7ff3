// Session references: how a call from an application thread keeps the
// session record alive against a destroy that frees it on the context
// thread. The encoding of the count is in mqClientSessionInt.h.
#include <mutex>

#include "mqClientSessionInt.h"

namespace {

// Orders every reference taken against every destroy's claim. Held only
// for a lookup and a count (no other lock is taken under it except the
// handle table's), so it never waits on a session.
std::mutex refLock_g;

// Reference lock held.
bool claimLocked(_mqClient_session_t *s) {
  bool expected = false;
  if (!s->destroying.compare_exchange_strong(expected, true)) return false;
  // The record's own reference: from now on the count is the calls still
  // inside, and the last of them to leave takes the mutex.
  s->refCount.fetch_sub(1);
  uint32_t internal = _mqClient_allocOpaqueHandle(s, _MQCLIENT_HANDLE_SESSION);
  _mqClient_freeOpaqueHandle(_mqClient_handleValue(s->handle));
  s->handle = _mqClient_handleToOpaque(internal);
  // A requester reading the socket holds a reference the destroy waits for.
  _mqClient_session_wakeLead(s);
  return true;
}

}  // namespace

std::mutex &_mqClient_session_refLock() { return refLock_g; }

bool _mqClient_session_takeRefLocked(_mqClient_session_t *s) {
  if (s->destroying.load()) return false;
  // A reference on a child holds its top-level session too: the family goes
  // together, and its destroy waits for every call inside it. The drop
  // gives both back.
  _mqClient_session_t *top = s->parent_p;
  if (top != nullptr && top->destroying.load()) return false;
  s->refCount.fetch_add(1);
  if (top != nullptr) top->refCount.fetch_add(1);
  return true;
}

_mqClient_sessionRef::_mqClient_sessionRef(const void *opaque) : s_(nullptr) {
  std::lock_guard<std::mutex> g(refLock_g);
  _mqClient_session_t *s = _mqClient_sessionLookup(opaque);
  if (s != nullptr && _mqClient_session_takeRefLocked(s)) s_ = s;
}

_mqClient_sessionRef::~_mqClient_sessionRef() {
  if (s_ != nullptr) _mqClient_session_dropRef(s_, "_mqClient_sessionRef");
}

bool _mqClient_session_claimDestroy(_mqClient_session_t *s) {
  std::lock_guard<std::mutex> g(refLock_g);
  return claimLocked(s);
}

_mqClient_session_t *_mqClient_session_claimHandle(const void *opaque, bool *bad_p) {
  std::lock_guard<std::mutex> g(refLock_g);
  _mqClient_session_t *s = _mqClient_sessionLookup(opaque);
  *bad_p = s == nullptr;
  return s != nullptr && claimLocked(s) ? s : nullptr;
}

namespace {

// Shared mutex held; true when a destroy that waited for this reference is
// to be posted.
bool dropOne(_mqClient_session_t *s, const char *caller) {
  if (s->refCount.fetch_sub(1) > 1) return false;
  s->refCount.store(0);
  _mqClient_condition_releaseBlockedWaiters(&s->shared_p->refCond, caller);
  bool post = s->destroyDeferred;
  s->destroyDeferred = false;
  return post;
}

}  // namespace

void _mqClient_session_dropRef(_mqClient_session_t *s, const char *caller) {
  _mqClient_session_t *top = s->parent_p;
  // Not the last reference of a top-level session (the record holds one
  // of its own until the destroy's claim): the count falls without the
  // mutex, as a destroy waits for it to reach zero, which only the last
  // drop below makes it, under the mutex. This thread is out of the record
  // once the count has fallen.
  if (top == nullptr) {
    int32_t n = s->refCount.load();
    while (n > 1)
      if (s->refCount.compare_exchange_weak(n, n - 1)) return;
  }
  // The counts fall under the mutex: a destroy reads them under the same
  // lock before it frees the record, so this thread is out of the record
  // (but for the unlock itself) by the time the destroy can see zero. A
  // destroy put off for this reference waits for its post: the record
  // stays until it runs.
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  bool post = dropOne(s, caller);
  bool postTop = top != nullptr && dropOne(top, caller);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (post) _mqClient_session_postFunc(s, _mqClient_doSessionDestroy, false, "_mqClient_session_doDestroy", true);
  if (postTop) _mqClient_session_postFunc(top, _mqClient_doSessionDestroy, false, "_mqClient_session_doDestroy", true);
}
