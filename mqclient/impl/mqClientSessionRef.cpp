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
  uint32_t internal = _mqClient_allocOpaqueHandle(s, _MQCLIENT_HANDLE_SESSION);
  _mqClient_freeOpaqueHandle(_mqClient_handleValue(s->handle));
  s->handle = _mqClient_handleToOpaque(internal);
  return true;
}

}  // namespace

std::mutex &_mqClient_session_refLock() { return refLock_g; }

bool _mqClient_session_takeRefLocked(_mqClient_session_t *s) {
  if (s->destroying.load()) return false;
  s->shared_p->refCount.fetch_add(1);
  return true;
}

_mqClient_sessionRef::_mqClient_sessionRef(const void *opaque) : s_(nullptr) {
  std::lock_guard<std::mutex> g(refLock_g);
  _mqClient_session_t *s = _mqClient_sessionLookup(opaque);
  if (s == nullptr || s->destroying.load()) return;
  s->shared_p->refCount.fetch_add(1);
  s_ = s;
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

void _mqClient_session_dropRef(_mqClient_session_t *s, const char *caller) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  // The count falls under the mutex: a destroy reads it under the same
  // lock before it frees the record, so this thread is out of the record
  // (but for the unlock itself) by the time the destroy can see zero.
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  bool post = false;
  if (sh->refCount.fetch_sub(1) <= 1) {
    sh->refCount.store(0);
    _mqClient_condition_releaseBlockedWaiters(&sh->refCond, caller);
    post = s->destroyDeferred;
    s->destroyDeferred = false;
  }
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  // A destroy put off for this reference waits for this post: the record
  // stays until it runs.
  if (post) _mqClient_session_postFunc(s, _mqClient_doSessionDestroy, false, caller, true);
}
