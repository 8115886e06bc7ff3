// References on a transacted session. An application call takes one for
// as long as it runs (with one on the messaging session, in the same step
// under the session reference lock), each sub flow holds one until its
// transacted side is destroyed, and the record holds its own until its
// destroy. Whoever drops the last frees the record, always on the context
// thread: its timers, its publisher and its dispatcher thread are the
// context thread's to stop.
#include <cstring>
#include <mutex>

#include "mqClientHandle.h"
#include "mqClientMessageDispatcher.h"
#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

namespace {

bool onDispatcherThread(const _mqClient_transactedSession_t *ts) {
  return ts->dispatcher_p != nullptr && pthread_equal(pthread_self(), ts->dispatcher_p->thread.threadID.load());
}

int releaseCmd(void *ts_p) {
  auto *ts = static_cast<_mqClient_transactedSession_t *>(ts_p);
  // Run where it was posted from, the context having no thread left (its
  // destroy is under way): the dispatcher cannot free the record, which
  // joins it. The record is on the released list, which the session's
  // destroy empties.
  if (onDispatcherThread(ts)) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_transactedSession_releaseResource left to the session's destroy.");
    return 0;
  }
  _mqClient_transactedSession_releaseResource(ts);
  return 0;
}

// The last reference went on another thread: the context thread frees the
// record (found again by its handle, which the session's destroy frees
// with the record should it come first). An application thread waits for
// it, so that a destroy that was the last to leave returns with the
// record gone; the dispatcher thread does not (the free joins it).
void postRelease(_mqClient_transactedSession_t *ts) {
  _mqClient_session_t *s = ts->session_p;
  if (_mqClient_isContextThread(s->context_p)) {
    _mqClient_transactedSession_releaseResource(ts);
    return;
  }
  bool dispatcher = onDispatcherThread(ts);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_transactedSession_releaseResource delaying.");
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_TRANSACTEDSESSION_FUNC;
  cmd.confirm = dispatcher ? 0 : 1;
  cmd.arg.ptr_p = _mqClient_handleToOpaque(ts->handle);
  cmd.u.func.func_p = (void *)releaseCmd;
  _mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.func, true, "mqClient_transactedSession_releaseResource");
}

}  // namespace

_mqClient_txSessionRef::_mqClient_txSessionRef(const void *opaque, bool claim) {
  std::lock_guard<std::mutex> g(_mqClient_session_refLock());
  auto *ts = static_cast<_mqClient_transactedSession_t *>(
      _mqClient_handleLookup(opaque, _MQCLIENT_HANDLE_TRANSACTED_SESSION));
  found_ = ts != nullptr && !ts->destroying;
  if (!found_ || !_mqClient_session_takeRefLocked(ts->session_p)) return;
  ts->refCount.fetch_add(1);
  ts->calls.fetch_add(1);
  if (claim) ts->destroying = true;
  ts_ = ts;
}

_mqClient_txSessionRef::~_mqClient_txSessionRef() {
  if (ts_ == nullptr) return;
  _mqClient_session_t *s = ts_->session_p;
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  // A destroy waits until it is the only call left.
  if (ts_->calls.fetch_sub(1) <= 2)
    _mqClient_condition_releaseBlockedWaiters(&ts_->refCond, "_mqClient_transactedSession_decRefCount");
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  _mqClient_transactedSession_decRefCount(ts_, nullptr);
  _mqClient_session_dropRef(s, "_mqClient_txSessionRef");
}

void _mqClient_transactedSession_decRefCount(_mqClient_transactedSession_t *ts, _mqClient_transactedFlow_t *txFlow_p) {
  int32_t left = ts->refCount.fetch_sub(1) - 1;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "_mqClient_transactedSession_decRefCount %d, transactedFlow '%p', flow '%p', transactedSession '%p' (%d)",
               (int)left, (void *)txFlow_p, txFlow_p != nullptr ? (void *)txFlow_p->flow_p : nullptr, (void *)ts,
               (int)ts->transactedSessionNum);
  if (left == 0) postRelease(ts);
}

void _mqClient_transactedSession_releaseResource(_mqClient_transactedSession_t *ts) {
  _mqClient_session_t *s = ts->session_p;
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_transactedSession_releaseResource called, session '%s', transactedSessionNum %d",
               s->logName, (int)ts->transactedSessionNum);
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  for (auto it = info->released.begin(); it != info->released.end(); ++it)
    if (*it == ts) {
      info->released.erase(it);
      break;
    }
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  // A message still being handed over finishes before the record goes.
  _mqClient_transactedSession_stopDispatcher(ts);
  {
    // No call is between its handle lookup and its reference any more.
    std::lock_guard<std::mutex> g(_mqClient_session_refLock());
    _mqClient_freeOpaqueHandle(ts->handle);
  }
  _mqClient_transactedSession_freeRecord(ts);
  // The record's own synchronisation (its two conditions; the lock is the
  // session's) is gone with it.
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Destroyed mutex in _mqClient_transactedSession_releaseResource.");
}

void _mqClient_transactedSession_freeRecord(_mqClient_transactedSession_t *ts) {
  if (_mqClient_pubFlow_t *f = ts->pubFlow_p) {
    _mqClient_pubFlow_destroy(f);
    _mqClient_pubFlow_free(f);
  }
  _mqClient_condition_destroy(&ts->replyCond);
  _mqClient_condition_destroy(&ts->refCond);
  delete ts;
}
