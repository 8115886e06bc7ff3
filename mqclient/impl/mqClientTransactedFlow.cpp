// The sub flows of a transacted session: their transacted side, their
// place in its lists, the unbind-pending list of flows destroyed while the
// transaction holds what they consumed, and the dispatcher thread that
// hands their messages to the application.
//
// The dispatcher thread records each message in the transaction as it
// hands it over, so that a commit names what the application was given
// (a commit made from inside a flow's callback names the message in
// hand), and a rollback drops what still waits for it. A message on its
// way carries the flow's handle and the rollback epoch it was queued in:
// the thread checks both under the flow's mutex, so nothing of a flow
// that went, or of a transaction rolled back, reaches the application.
#include <mutex>

#include "mqClientFlow.h"
#include "mqClientHandle.h"
#include "mqClientMessageDispatcher.h"
#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

namespace {

_mqClient_transactedSessionInfo_t *infoOf(_mqClient_transactedSession_t *ts) { return ts->session_p->txInfo_p.load(); }

void freeMsg(void *msg) { _mqClient_msg_dispatchOps()->free(msg); }

// A message event's first word: the flow's handle, and the epoch above it.
void *packFlow(mqClient_opaqueFlow flow, uint32_t epoch) {
  return (void *)((uint64_t)_mqClient_handleValue(flow) | (uint64_t)epoch << 32);
}
uint32_t flowHandleOf(const _mqClient_queueEvent_t *e) { return (uint32_t)(uintptr_t)e->payload[0]; }
uint32_t epochOf(const _mqClient_queueEvent_t *e) { return (uint32_t)((uintptr_t)e->payload[0] >> 32); }

// On the dispatcher thread.
void handOver(const _mqClient_queueEvent_t *e) {
  void *msg = e->payload[1];
  auto *f = static_cast<_mqClient_flow_t *>(
      _mqClient_handleLookup(_mqClient_handleToOpaque(flowHandleOf(e)), _MQCLIENT_HANDLE_FLOW));
  if (f == nullptr) {
    freeMsg(msg);
    return;
  }
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  _mqClient_transactedFlow_t *tf = f->txFlow_p;
  if (tf == nullptr || tf->state.load() != 0 || tf->epoch != epochOf(e)) {
    f->stats.rolledBackDiscards++;
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    freeMsg(msg);
    return;
  }
  tf->consumed.push_back((uint64_t)(uintptr_t)e->payload[2]);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  if (!_mqClient_flow_deliverToCallbacks(f, _mqClient_handleToOpaque(flowHandleOf(e)), static_cast<mqClient_opaqueMsg>(msg)))
    freeMsg(msg);
}

void dispatcherHandler(const _mqClient_queueEvent_t *e, void *) {
  switch (e->type) {
    case _MQCLIENT_QUEUE_EVENT_FLOW_MSG:
      handOver(e);
      break;
    case _MQCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY:
      _mqClient_transactedFlow_destroy(static_cast<_mqClient_transactedFlow_t *>(e->payload[0]));
      break;
    default:
      // A close notice carries nothing: taking it off the queue was all.
      break;
  }
}

void unlink(std::vector<_mqClient_transactedFlow_t *> &list, _mqClient_transactedFlow_t *tf) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == tf) {
      list.erase(it);
      return;
    }
}

bool listed(const std::vector<_mqClient_transactedFlow_t *> &list, const _mqClient_transactedFlow_t *tf) {
  for (auto *x : list)
    if (x == tf) return true;
  return false;
}

}  // namespace

int _mqClient_transactedSession_startDispatcher(_mqClient_transactedSession_t *ts) {
  return _mqClient_messageDispatcher_create(&ts->dispatcher_p, ts->transactedSessionNum, dispatcherHandler, nullptr);
}

void _mqClient_transactedSession_stopDispatcher(_mqClient_transactedSession_t *ts) {
  // Its thread ends after the events queued before the stop element.
  _mqClient_messageDispatcher_destroy(&ts->dispatcher_p);
}

int _mqClient_transactedSession_addSubFlow(_mqClient_transactedSession_t *ts, _mqClient_flow_t *flow) {
  _mqClient_transactedSessionInfo_t *info = infoOf(ts);
  auto *tf = new (std::nothrow) _mqClient_transactedFlow_t;
  if (tf == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate the transacted side of a flow of transacted session %d",
                       (int)ts->transactedSessionNum);
    return -1;
  }
  tf->flow_p = flow;
  tf->ts_p = ts;
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  if (ts->destroyed || ts->state != _MQCLIENT_TXS_OPEN) {
    int32_t state = ts->state;
    _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
    delete tf;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_TRANSACTED_SESSION_ID, MQCLIENT_LOG_WARNING,
                       "Transacted session %d is not open (state %d) on session '%s' in "
                       "mqClient_transactedSession_createFlow",
                       (int)ts->transactedSessionNum, (int)state, ts->session_p->logName);
    return -1;
  }
  ts->subFlows.push_back(tf);
  ts->refCount.fetch_add(1);
  flow->txFlow_p = tf;
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  return 0;
}

void _mqClient_transactedSession_updateFlowStateLocked(_mqClient_transactedFlow_t *tf, int32_t newState) {
  _mqClient_transactedSession_t *ts = tf->ts_p;
  int32_t old = tf->state.load();
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "_mqClient_transactedSession_updateFlowStateLocked is called for txFlow '%p', txSession '%p' (%d -> %d)",
               (void *)tf, (void *)ts, (int)old, (int)newState);
  if (old == 2) return;
  tf->state.store(newState);
  if (newState != 2) return;
  // Being closed while its transaction holds what it consumed: it waits
  // for the end of the transaction, taking nothing more meanwhile.
  unlink(ts->subFlows, tf);
  if (!listed(ts->unbindPending, tf)) ts->unbindPending.insert(ts->unbindPending.begin(), tf);
  _mqClient_flow_clearCallbacks(tf->flow_p);
  _mqClient_transactedSession_flushQueued(ts, tf);
}

void _mqClient_transactedSession_updateFlowState(_mqClient_transactedFlow_t *tf, int32_t newState) {
  _mqClient_transactedSessionInfo_t *info = infoOf(tf->ts_p);
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  _mqClient_transactedSession_updateFlowStateLocked(tf, newState);
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
}

int _mqClient_transactedSession_postFlowEvent(_mqClient_transactedFlow_t *tf) {
  _mqClient_transactedSession_t *ts = tf->ts_p;
  // The context has no dispatcher of its own: a transacted session without
  // one (stopped by the session's destroy) cannot take the event.
  if (ts->dispatcher_p == nullptr) return -1;
  _mqClient_queueEvent_t e{};
  e.type = _MQCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY;
  e.payload[0] = tf;
  return mqClient_queue_enqueue(ts->dispatcher_p->queue_p, &e) == 0 ? 0 : -1;
}

void _mqClient_transactedSession_postCloseNotices(_mqClient_transactedSession_t *ts) {
  if (ts->dispatcher_p == nullptr) return;
  for (size_t i = 0; i < ts->subFlows.size(); ++i) {
    _mqClient_queueEvent_t e{};
    e.type = _MQCLIENT_QUEUE_EVENT_WAKEUP;
    mqClient_queue_enqueue(ts->dispatcher_p->queue_p, &e);
  }
}

void _mqClient_transactedFlow_destroy(_mqClient_transactedFlow_t *tf) {
  _mqClient_transactedSession_t *ts = tf->ts_p;
  _mqClient_flow_t *f = tf->flow_p;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_transactedFlow_destroy for flow '%p', transactedFlow '%p', transactedSession '%p'",
               (void *)f, (void *)tf, (void *)ts);
  _mqClient_transactedSessionInfo_t *info = infoOf(ts);
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  unlink(ts->subFlows, tf);
  unlink(ts->unbindPending, tf);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  f->txFlow_p = nullptr;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  _mqClient_transactedSession_decRefCount(ts, tf);
  delete tf;
}

bool _mqClient_transactedFlow_queueMsg(_mqClient_transactedFlow_t *tf, mqClient_opaqueMsg msg, uint64_t msgId,
                                       uint32_t epoch) {
  _mqClient_transactedSession_t *ts = tf->ts_p;
  _mqClient_flow_t *f = tf->flow_p;
  if (ts->dispatcher_p == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "NULL queue pointer in transacted Flow ('%p', '%p'), on session %s, transactedSessionNum %d",
                 (void *)f, (void *)tf, ts->session_p->logName, (int)ts->transactedSessionNum);
    return false;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Invoking session/flowId '%s'/%d received message (%lld) queue '%p'",
               ts->session_p->logName, (int)f->flowId, (long long)msgId, (void *)ts->dispatcher_p->queue_p);
  _mqClient_queueEvent_t e{};
  e.type = _MQCLIENT_QUEUE_EVENT_FLOW_MSG;
  e.payload[0] = packFlow(f->handle, epoch);
  e.payload[1] = msg;
  e.payload[2] = (void *)(uintptr_t)msgId;
  return mqClient_queue_enqueue(ts->dispatcher_p->queue_p, &e) == 0;
}

void _mqClient_transactedSession_flushQueued(_mqClient_transactedSession_t *ts, _mqClient_transactedFlow_t *tf) {
  if (ts->dispatcher_p == nullptr) return;
  uint32_t flowHandle = tf != nullptr ? _mqClient_handleValue(tf->flow_p->handle) : 0;
  _mqClient_queue_removeIf(
      ts->dispatcher_p->queue_p,
      [](const _mqClient_queueEvent_t *e, void *user) {
        if (e->type != _MQCLIENT_QUEUE_EVENT_FLOW_MSG) return false;
        uint32_t only = *static_cast<uint32_t *>(user);
        if (only != 0 && flowHandleOf(e) != only) return false;
        freeMsg(e->payload[1]);
        return true;
      },
      &flowHandle);
}

bool _mqClient_transactedSession_flowDestroyPending(_mqClient_transactedFlow_t *tf) {
  _mqClient_transactedSession_t *ts = tf->ts_p;
  _mqClient_flow_t *f = tf->flow_p;
  _mqClient_transactedSessionInfo_t *info = infoOf(ts);
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  bool consumed = !tf->consumed.empty();
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  bool open = !ts->destroyed && ts->state != _MQCLIENT_TXS_NEW && ts->state != _MQCLIENT_TXS_CLOSED;
  if (open && consumed && tf->state.load() != 2) {
    // The commit names what it consumed: the flow stays bound, taking
    // nothing more, until the transaction ends.
    if (_mqClient_flow_inState(f, "FlowXfer")) {
      _MQCLIENT_MUTEX_LOCK(&f->mutex);
      f->window = 0;
      _mqClient_flow_sendAcks(f, "flow stop", true);
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    }
    _mqClient_transactedSession_updateFlowStateLocked(tf, 2);
    // The application's handle stops naming it; the end of the
    // transaction destroys it by the new one.
    uint32_t fresh = _mqClient_allocOpaqueHandle(f, _MQCLIENT_HANDLE_FLOW);
    if (fresh != 0) {
      {
        std::lock_guard<std::mutex> g(_mqClient_session_refLock());
        _mqClient_freeOpaqueHandle(_mqClient_handleValue(f->handle));
      }
      _MQCLIENT_MUTEX_LOCK(&f->mutex);
      f->handle = _mqClient_handleToOpaque(fresh);
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    }
    _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
    return true;
  }
  _mqClient_transactedSession_updateFlowStateLocked(tf, 2);
  if (!consumed && ts->expectedSyncUpEvents > 0) ts->expectedSyncUpEvents--;
  if (listed(ts->subFlows, tf))
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "mqClient_flow_destroy: removed flow '%p', transactedFlow '%p' from flowInfo list, transactedSession '%p' ",
                 (void *)f, (void *)tf, (void *)ts);
  if (listed(ts->unbindPending, tf))
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "mqClient_flow_destroy: removed flow '%p', transactedFlow '%p' from unbindPendingFlow list, "
                 "transactedSession '%p' ",
                 (void *)f, (void *)tf, (void *)ts);
  unlink(ts->subFlows, tf);
  unlink(ts->unbindPending, tf);
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  return false;
}

std::vector<mqClient_opaqueFlow> _mqClient_transactedSession_subFlowHandles(const _mqClient_transactedSession_t *ts,
                                                                          bool withPending) {
  std::vector<mqClient_opaqueFlow> out;
  for (auto *tf : ts->subFlows) out.push_back(tf->flow_p->handle);
  if (withPending)
    for (auto *tf : ts->unbindPending) out.push_back(tf->flow_p->handle);
  return out;
}

void _mqClient_transactedSession_cleanupFlows(_mqClient_session_t *s) {
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  if (info == nullptr) return;
  std::vector<_mqClient_flow_t *> flows;
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  auto collect = [&](_mqClient_transactedSession_t *ts) {
    for (auto *tf : ts->subFlows) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_transactedSession_cleanupFlows calling _mqClient_doFlowDestroy for (regular) flow_p %p ",
                   (void *)tf->flow_p);
      flows.push_back(tf->flow_p);
    }
    for (auto *tf : ts->unbindPending) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "_mqClient_transactedSession_cleanupFlows calling _mqClient_doFlowDestroy for (unbindpending) flow_p %p ",
                   (void *)tf->flow_p);
      flows.push_back(tf->flow_p);
    }
  };
  for (auto &e : info->activeSessionList) collect(e.second);
  for (auto *ts : info->unboundSessionList) collect(ts);
  for (auto *ts : info->released) collect(ts);
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
  for (auto *f : flows) _mqClient_doFlowDestroy(f);
  _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
}
