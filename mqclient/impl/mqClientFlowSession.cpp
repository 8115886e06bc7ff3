// The session's side of consumer flows: the bookkeeping every session
// carries from creation to destruction, the fan-out of session up, down,
// disconnect, reset and destruction to the flows, the router's
// assured-delivery control messages for flows (answered even when they
// name flows this client does not have, and never fatal to the
// connection), flow creation and flow destruction.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mqClientDmfAdCtl.h"
#include "mqClientFlow.h"
#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

namespace {

// The parser's text is counted, not terminated. It is cut at 255 bytes so that text and terminator
// fit the 256-byte buffer that out must be: a 300-byte text leaves 255 bytes and the terminator in
// out[255].
void copyText(_mqClient_dmfParser_t *p, char *out) {
  uint32_t n = p->responseTextLen < 255 ? p->responseTextLen : 255;
  memcpy(out, p->responseText, n);
  out[n] = '\0';
}

// Works from a bare flow id because its callers have no flow record to go with it. eeid is null
// when there is no endpoint error id to send back. len goes in as the capacity of buf and is then
// used as the length to send. Returns -1 if the message cannot be built, otherwise the result of
// the send.
int sendUnbind(_mqClient_session_t *s, uint32_t flowId, const uint64_t *eeid) {
  char buf[600];
  uint32_t len = sizeof buf;
  if (_mqClient_dmf_buildFlowUnbind(buf, &len, &s->dmf, flowId, eeid) != 0) return -1;
  return _mqClient_sendAdAssuredCtrl(&s->channel, buf, len, _MQCLIENT_DOSEND_APPEND_IF_BUFFERED);
}

// indication is 1 for a flow in FlowXfer, 0 for a known flow in another state, and -1 for a flow
// id that is not in the table. The result of the send is not passed on, so a failed answer does
// not stop the caller from handling the message.
void sendFlowChangeAnswer(_mqClient_session_t *s, uint32_t flowId, int32_t indication) {
  char buf[600];
  uint32_t len = sizeof buf;
  if (_mqClient_dmf_buildFlowUnbindById(buf, &len, &s->dmf, flowId, indication) == 0)
    _mqClient_sendAdAssuredCtrl(&s->channel, buf, len, _MQCLIENT_DOSEND_APPEND_IF_BUFFERED);
}

// Delivers a bind, unbind or flow-change event to a found flow and destroys
// it when that terminated it.
void deliverControl(_mqClient_session_t *s, _mqClient_flow_t *f, int32_t event, _mqClient_dmfParser_t *p) {
  f->stats.ctlMsgsRx++;
  f->stats.ctlBytesRx += p->msgLen;
  // The event data sits on this stack frame and points into the parser's message, so neither may
  // be kept beyond this call.
  _mqClient_flowEventData_t d{p, p->responseCode};
  _mqClient_flow_deliverEvent(f, event, &d);
  if (_mqClient_flow_inState(f, "FlowTerminated")) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_flow_rxMsg for %d calls _mqClient_doFlowDestroy for flow_p %p",
                 (int)p->adMsgType, (void *)f);
    // The list mutex is taken only now, not around the delivery: actions of the event may reach
    // code that takes it itself, such as the session-down fan-out. The destroy needs it because it
    // unlinks the flow from the in-use list.
    _MQCLIENT_MUTEX_LOCK(&s->flowInfo_p->listMutex);
    _mqClient_doFlowDestroy(f);
    _MQCLIENT_MUTEX_UNLOCK(&s->flowInfo_p->listMutex);
  }
}

// The caller holds the list mutex. Bind responses are matched by correlation tag because the flow
// learns its id from that very response. A terminated flow is passed over, so a late response for
// it counts as not found.
_mqClient_flow_t *findByTag(_mqClient_flowInfo_t *fi, uint32_t tag) {
  for (_mqClient_flow_t *f = fi->inUse; f != nullptr; f = f->next)
    if (f->correlationTag == tag && !_mqClient_flow_inState(f, "FlowTerminated")) return f;
  return nullptr;
}

// Takes the flow's mutex itself for the ack timer, which is guarded by it; the bind and reconnect
// timers are stopped before that, outside the mutex.
void stopAllTimers(_mqClient_flow_t *f) {
  _mqClient_flow_stopTimer(f, &f->bindTimerId);
  _mqClient_flow_stopTimer(f, &f->reconnectTimerId);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  _mqClient_flow_stopAckTimer(f);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// The last step of a flow's life, reached only from _mqClient_deallocateFlows. Timers, publishers
// and handle have to be gone by then, since the mutex and the record itself disappear here.
void freeRecord(_mqClient_flow_t *f) {
  // The session's storage is gone by now: nothing else reads the table.
  _mqClient_subscriptionStorage_freeDispatchTable(&f->dispatchTable);
  _mqClient_fsm_destroy(&f->fsm);
  _mqClient_flow_freeHistory(&f->ack);
  _mqClient_mutexDestroy(&f->mutex);
  free(f->selector_p);
  free(f->topic_p);
  delete f;
}

// These replace the application's callbacks instead of null, so code that calls through the
// pointers needs no extra test and the application hears nothing more.
int noopRx(mqClient_opaqueFlow, mqClient_opaqueMsg, void *) { return 0; }
void noopEvent(mqClient_opaqueFlow, const mqClient_flow_eventInfo_t *, void *) {}

// A flow's handle goes under the session reference lock, which an
// application call holds from its lookup until it has its reference.
void freeHandle(_mqClient_flow_t *f) {
  // A flow can come here more than once: an unbinding flow gives up its handle in
  // _mqClient_internal_flow_destroy and passes here again in _mqClient_doFlowDestroy or
  // _mqClient_deallocateFlows. The null handle makes the later calls do nothing.
  if (f->handle == nullptr) return;
  {
    // Nothing else is taken under the reference lock: the context's mutex
    // is held while it is taken.
    std::lock_guard<std::mutex> g(_mqClient_session_refLock());
    _mqClient_freeOpaqueHandle(_mqClient_handleValue(f->handle));
  }
  // A separate hold after the reference lock is released, so that the two locks do not nest.
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  f->handle = nullptr;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// The destroy the application asked for, on the context thread: a sub
// flow whose transaction holds what it consumed waits for the end of the
// transaction (its transacted session destroys it then).
int appFlowDestroyCmd(void *flowHandle) {
  // The command carries the handle and not the pointer. A flow whose handle was freed between the
  // posting and this point is not found, and the destroy counts as done.
  auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(flowHandle, _MQCLIENT_HANDLE_FLOW));
  if (f == nullptr) return 0;
  if (f->txFlow_p != nullptr && _mqClient_transactedSession_flowDestroyPending(f->txFlow_p)) return 0;
  return _mqClient_internal_flow_destroy(flowHandle);
}

}  // namespace

int _mqClient_flow_sendCtrl(_mqClient_flow_t *f, const char *buf, uint32_t len, uint32_t flags) {
  return _mqClient_sendAdAssuredCtrl(&f->session_p->channel, buf, len, flags);
}

// numFlows counts records, not live flows: _mqClient_doFlowDestroy moves a flow to the free list
// without lowering the count, and only _mqClient_deallocateFlows takes it down. The answer
// therefore stays true after the last flow has been destroyed.
bool _mqClient_session_hasFlows(_mqClient_session_t *s) {
  return s->flowInfo_p != nullptr && s->flowInfo_p->numFlows != 0;
}

// All or nothing: each failure undoes the earlier steps in reverse order, and s->flowInfo_p is set
// only at the end, so the session does not see a half-built record.
int _mqClient_flowInfo_init(_mqClient_session_t *s) {
  auto *fi = new (std::nothrow) _mqClient_flowInfo_t;
  if (fi == nullptr) return -1;
  if (_mqClient_mutexInit(&fi->listMutex) != 0) {
    delete fi;
    return -1;
  }
  if (_mqClient_mutexInit(&fi->idMutex) != 0) {
    _mqClient_mutexDestroy(&fi->listMutex);
    delete fi;
    return -1;
  }
  // The condition is tied to listMutex, the mutex that _mqClient_flow_waitUnbindsOnDisconnect
  // holds when it tests the pending unbinds and waits.
  if (_mqClient_condition_init(_MQCLIENT_COND_FLOW_DESTROY, &fi->destroyCond, s, &fi->listMutex, MQCLIENT_LOG_NOTICE) !=
      0) {
    _mqClient_mutexDestroy(&fi->idMutex);
    _mqClient_mutexDestroy(&fi->listMutex);
    delete fi;
    return -1;
  }
  fi->destroyCond.timeoutMs = 20000;
  s->flowInfo_p = fi;
  return 0;
}

// Sub flows, those with a txFlow_p, are left out here; they get their SessionUp from
// _mqClient_flow_transactedSessionUp.
void _mqClient_flow_sessionUp(_mqClient_session_t *s) {
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  if (fi == nullptr) return;
  // Delivered under the flow-list mutex, drained after it: a queued write
  // that fails the connection runs the session-down fan-out, which takes
  // that mutex itself.
  std::vector<_mqClient_flow_t *> delivered;
  _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
  // The state turns to up only if the router offers guaranteed sub flows, but the flows get the
  // event in either case.
  if (s->dmf.capabilities[_MQCLIENT_CAP_SUB_FLOW_GUARANTEED]) fi->state = _MQCLIENT_FLOWINFO_UP;
  // Raised after the lock and lowered before the unlock, so that the flag is set only while this
  // thread really holds the mutex.
  _mqClient_flow_setListMutexHeld(true);
  for (_mqClient_flow_t *f = fi->inUse; f != nullptr; f = f->next)
    if (f->txFlow_p == nullptr && _mqClient_flow_deliverEventNoDrain(f, SessionUp, nullptr) == 0) delivered.push_back(f);
  _mqClient_flow_setListMutexHeld(false);
  _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
  // Draining one flow can destroy another that is still in this vector. Its pointer can be read
  // all the same, because destroyed records stay on the free list until _mqClient_deallocateFlows;
  // the destroyed flag then keeps its actions from running.
  for (_mqClient_flow_t *f : delivered)
    if (!f->destroyed) _mqClient_flow_drain(f);
}

// The counterpart of _mqClient_flow_sessionUp for the sub flows of a transacted session, with the
// same split: deliver under the list mutex, drain after it. It leaves fi->state alone.
void _mqClient_flow_transactedSessionUp(_mqClient_session_t *s, const std::vector<mqClient_opaqueFlow> &flows) {
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  if (fi == nullptr || flows.empty()) return;
  std::vector<_mqClient_flow_t *> delivered;
  _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
  _mqClient_flow_setListMutexHeld(true);
  for (mqClient_opaqueFlow h : flows) {
    // The flows come as handles, so one destroyed since the list was made is simply not found.
    auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(h, _MQCLIENT_HANDLE_FLOW));
    // A flow already in a transfer state is bound and must not be told again that the session came
    // up.
    if (f == nullptr || f->txFlow_p == nullptr || f->destroyed || _mqClient_flow_isInXferState(f)) continue;
    if (_mqClient_flow_deliverEventNoDrain(f, SessionUp, nullptr) == 0) delivered.push_back(f);
  }
  _mqClient_flow_setListMutexHeld(false);
  _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
  for (_mqClient_flow_t *f : delivered)
    if (!f->destroyed) _mqClient_flow_drain(f);
}

// Flows that the event terminates are destroyed on the spot. The others are remembered and drained
// once the list mutex is free, because their queued actions may need that mutex.
void _mqClient_flow_sessionDown(_mqClient_session_t *s) {
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  if (fi == nullptr || fi->numFlows == 0) return;
  std::vector<_mqClient_flow_t *> remembered;
  _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
  fi->state = _MQCLIENT_FLOWINFO_DOWN;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Flow session down for session'%s'", s->logName);
  _mqClient_flow_setListMutexHeld(true);
  for (_mqClient_flow_t *f = fi->inUse, *next = nullptr; f != nullptr; f = next) {
    // Read before the delivery, since _mqClient_doFlowDestroy reuses f->next to link the record
    // into the free list. Following it afterwards would continue the walk among destroyed flows.
    next = f->next;
    _mqClient_flow_deliverEventNoDrain(f, SessionDown, nullptr);
    if (_mqClient_flow_inState(f, "FlowTerminated")) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_flow_sessionDown calling _mqClient_doFlowDestroy on flow_p %p",
                   (void *)f);
      // A terminated flow is not among those drained below, so the actions still queued for it are
      // dropped here.
      _mqClient_fsm_freeActionQueue(&f->fsm);
      _mqClient_doFlowDestroy(f);
    } else {
      remembered.push_back(f);
    }
  }
  _mqClient_flow_setListMutexHeld(false);
  _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
  // New flows are linked at the head of the list, so walking the vector backwards drains the
  // oldest flow first.
  for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) _mqClient_flow_drain(*it);
}

// Sends the acknowledgements still owed before the session goes. It walks the id table and not the
// in-use list, so flows that have no router id, and hence nothing to acknowledge, are not visited.
void _mqClient_flow_sessionDisconnect(_mqClient_session_t *s) {
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  if (fi == nullptr) return;
  fi->state = _MQCLIENT_FLOWINFO_DOWN;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Flow session disconnect for session '%s', inuse=%p ", s->logName, (void *)fi->inUse);
  _MQCLIENT_MUTEX_LOCK(&fi->idMutex);
  for (auto &kv : fi->byId) {
    _mqClient_flow_t *f = kv.second;
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    // Either count is reason enough to send: messages received but not acknowledged to the router,
    // or application acknowledgements not yet passed on.
    if (f->ack.numUnAcked != 0 || f->ack.pendingAppAcks != 0) _mqClient_flow_sendAcks(f, "session disconnect", false);
    if (f->ackTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Flow '%p' session disconect ackTimerId = %u, for session/flowId '%s'/%d",
                   (void *)f, (unsigned)f->ackTimerId, s->logName, (int)f->flowId);
      // What the timer was waiting to send has just gone out, so it must not fire later during the
      // disconnect.
      _mqClient_flow_stopAckTimer(f);
    }
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  }
  _MQCLIENT_MUTEX_UNLOCK(&fi->idMutex);
}

void _mqClient_flow_waitUnbindsOnDisconnect(_mqClient_session_t *s) {
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  if (fi == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
  // Set under the list mutex before the first test. The loop runs only while this state lasts, so
  // a session-down fan-out that sets it to down also ends the wait, as no more unbind responses
  // can be expected then.
  fi->state = _MQCLIENT_FLOWINFO_DISCONNECTING;
  while (fi->pendingUnbinds.load() != 0 && fi->state == _MQCLIENT_FLOWINFO_DISCONNECTING) {
    // The expiry is computed anew on each pass, so the 20 seconds bound one wait and not the whole
    // loop: a wake-up after 15 seconds with an unbind still pending starts another 20. A wait that
    // fails or times out gives up.
    uint64_t expiry = _mqClient_condition_setTimeout(&fi->destroyCond, 20000);
    if (_mqClient_condition_wait(&fi->destroyCond, expiry, "mqClient_session_disconnect") != 0) break;
  }
  _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
}

// Makes the flows forget what they received, without changing the state of their machines or
// unlinking them. Only flows in use are touched; those on the free list have already lost their
// history.
void _mqClient_flow_reset(_mqClient_session_t *s) {
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  if (fi == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_flow_reset called for session '%s'", s->logName);
  for (_mqClient_flow_t *f = fi->inUse; f != nullptr; f = f->next) {
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    _mqClient_flow_resetUnackedMsgLists(f);
    // The window opens fully again because the messages that had used it up were forgotten one
    // line above. With the setting -1 it goes back to -1, just as the property sets both fields.
    f->unackedWindow = f->maxUnacked;
    f->lastMsgIdRx = 0;
    f->partitionGroupId = 0;
    f->hasPartitionGroupId = false;
    f->hasEndpointErrorId = false;
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  }
  _mqClient_flow_t *ctp = fi->cutThroughFlow;
  if (ctp != nullptr) {
    // For the cut-through flow, what is known of each publisher goes first and synchronizing
    // starts again from nothing.
    _mqClient_ctpFlow_freePublishers(ctp);
    _mqClient_ctpFlow_startSynchronize(ctp);
    ctp->lastMsgIdRx = 0;
  }
  _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
}

void _mqClient_flow_clearCallbacks(_mqClient_flow_t *f) {
  // A sub flow's dispatcher thread reads them under the mutex.
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // A null receive callback stays null and a set one stays non-null. _mqClient_doFlowDestroy later
  // tells from this whether messages may be waiting in the dispatcher, even if
  // mqClient_flow_destroy has cleared the callbacks before it.
  if (f->rxMsgCallback != nullptr) f->rxMsgCallback = noopRx;
  f->eventCallback = noopEvent;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// Silences the application's callbacks only: the flows stay linked and their machines go on
// running.
void _mqClient_flow_disableCallbacks(_mqClient_session_t *s) {
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  if (fi == nullptr || fi->numFlows == 0) return;
  _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
  for (_mqClient_flow_t *f = fi->inUse; f != nullptr; f = f->next) _mqClient_flow_clearCallbacks(f);
  _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
}

int _mqClient_doFlowDestroy(_mqClient_flow_t *f) {
  // A destroy can be reached again from inside one: an action of the
  // flow's last transition that fails the connection runs the session-down
  // fan-out, which destroys the terminated flow first.
  if (f->destroyed) return 0;
  // Set before any step that can run actions, because the FlowClose below may lead back into this
  // function for the same flow. The callers in these functions hold the list mutex, which the
  // unlinking further down relies on.
  f->destroyed = true;
  _mqClient_session_t *s = f->session_p;
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_doFlowDestroy called for flow (id=%d, ptr=%p, txFlow=%p), session '%s'",
               (int)f->flowId, (void *)f, (void *)f->txFlow_p, s->logName);
  // The handle goes first, so that no new lookup reaches the flow while it is being taken apart.
  freeHandle(f);
  // Read before the callbacks are replaced; it decides at the end whether the transacted side has
  // to wait for queued messages.
  bool hadRx = f->rxMsgCallback != nullptr;
  _mqClient_flow_clearCallbacks(f);
  // What waits in the dispatcher for a sub flow is dropped there: its
  // handle no longer names it.
  if (f->fsm.started) {
    _mqClient_flow_deliverEvent(f, FlowClose, nullptr);
  }
  stopAllTimers(f);
  // The history is freed under the mutex because other paths, such as the acknowledgements at
  // disconnect, use it under the same lock. freeRecord frees it once more at the very end, so a
  // repeated call has to stay harmless.
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  _mqClient_flow_freeHistory(&f->ack);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  _mqClient_ctpFlow_freePublishers(f);
  // The cut-through slot and the id table belong to idMutex, not to the list mutex the caller
  // holds.
  _MQCLIENT_MUTEX_LOCK(&fi->idMutex);
  if (fi->cutThroughFlow == f) fi->cutThroughFlow = nullptr;
  auto it = fi->byId.find(f->flowId);
  // The entry is erased only if it is this flow's own. A flow that was never bound has no entry,
  // and whatever is found under its flowId value may belong to another flow.
  if (it != fi->byId.end() && it->second == f) fi->byId.erase(it);
  _MQCLIENT_MUTEX_UNLOCK(&fi->idMutex);
  // pp points at the link that leads to the current flow, so the head of the list and a flow in
  // the middle are unlinked by the same assignment. A flow that is not linked leaves the list
  // unchanged.
  for (_mqClient_flow_t **pp = &fi->inUse; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == f) {
      *pp = f->next;
      break;
    }
  // Comes while the list mutex is held, which fixes the lock order: flow list first, subscription
  // storage second.
  _mqClient_subscriptionStorage_freeFlowDispatch(&s->subs, &f->dispatchTable);
  // Only a non-durable endpoint lives and dies with its flow; what is kept for a durable one
  // stays. The removal tells a queue (2) from a topic endpoint (3), as chosen by FLOW_BIND_ENTITY,
  // and nothing here reads the key it fills.
  if (!f->durable) {
    // What the session keeps of a temporary endpoint goes with its flow.
    char key[260];
    _mqClient_subscriptionStorage_removeEndpoint(f->endpointName, f->queue ? 2 : 3, "_mqClient_flow_destroy", key,
                                                 sizeof key);
  }
  // The record is parked, not freed. Callers still read it after this returns, for example for its
  // destroyed flag, and _mqClient_deallocateFlows frees it with the session. From here on, next is
  // a free-list link.
  f->next = fi->freeList;
  fi->freeList = f;
  // A sub flow's transacted side goes after the messages queued for it,
  // on the dispatcher thread; at once when there is nothing to wait for.
  if (_mqClient_transactedFlow_t *tf = f->txFlow_p) {
    // Without a receive callback nothing was queued for the dispatcher, and if the event cannot be
    // posted nobody would do the work later; in both cases the transacted side is destroyed here
    // and now.
    if (!hadRx || _mqClient_transactedSession_postFlowEvent(tf) != 0) _mqClient_transactedFlow_destroy(tf);
  }
  return 0;
}

// Closes a flow through its machine. There are three ways out: a machine that is not running has
// nothing to close and the flow is destroyed at once; one that ends in FlowTerminated is destroyed
// right after the event; one that has to wait for the router stays linked and loses only its
// handle. It takes the list mutex itself, so callers must not hold it.
int _mqClient_internal_flow_destroy(void *flowHandle) {
  auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(flowHandle, _MQCLIENT_HANDLE_FLOW));
  if (f == nullptr) return 0;
  _mqClient_flowInfo_t *fi = f->session_p->flowInfo_p;
  if (!f->fsm.started) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_internal_flow_destroy calling _mqClient_doFlowDestroy for flow_p %p (not started)",
                 (void *)f);
    _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
    _mqClient_doFlowDestroy(f);
    _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
    return 0;
  }
  // rc is the result of this delivery and is what the caller gets, whether the flow is gone
  // already or still unbinding.
  int rc = _mqClient_flow_deliverEvent(f, FlowClose, nullptr);
  if (_mqClient_flow_inState(f, "FlowTerminated")) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_internal_flow_destroy calling _mqClient_doFlowDestroy for flow_p %p (terminated)",
                 (void *)f);
    _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
    _mqClient_doFlowDestroy(f);
    _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
  } else {
    // Unbinding: the unbind response or a session loss terminates it.
    freeHandle(f);
  }
  return rc;
}

extern "C" mqClient_returnCode_t mqClient_flow_destroy(mqClient_opaqueFlow *flow_p) {
  if (flow_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Null Flow reference in mqClient_flow_destroy");
    return MQCLIENT_FAIL;
  }
  // The flow and its session stay while this call holds the session's
  // reference, taken with the lookup (the session's destroy frees both).
  std::unique_lock<std::mutex> g(_mqClient_session_refLock());
  auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(*flow_p, _MQCLIENT_HANDLE_FLOW));
  if (f == nullptr) {
    // The lock is released before the error is recorded and logged, so that nothing else is taken
    // under it.
    g.unlock();
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Bad Flow pointer '%p' in mqClient_flow_destroy",
                       *flow_p);
    return MQCLIENT_FAIL;
  }
  _mqClient_session_t *s = f->session_p;
  bool expected = false;
  // The flag goes from false to true once, and whoever makes that change owns the destroy. If two
  // threads pass the same handle, the second gets a failure. _mqClient_destroyFlows claims flows
  // by the same flag, so a flow is not closed from both sides.
  if (!f->destroying.compare_exchange_strong(expected, true)) {
    g.unlock();
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Flow pointer '%p' already in mqClient_flow_destroy", *flow_p);
    return MQCLIENT_FAIL;
  }
  // Fails when the session no longer gives out references. The application's handle is cleared and
  // the call reports success, since the flow will go with its session.
  if (!_mqClient_session_takeRefLocked(s)) {
    // Its session's destroy, under way, takes it.
    g.unlock();
    *flow_p = nullptr;
    return MQCLIENT_OK;
  }
  g.unlock();
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_flow_destroy called for session/flowId '%s'/%d", s->logName, (int)f->flowId);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Flow '%p' destroy has bindTimerId = %x, for session/flowId '%s'/%d", (void *)f,
               (unsigned)f->bindTimerId, s->logName, (int)f->flowId);
  // From a topic callback of this session the destroy runs once the
  // dispatch is over: the dispatch holds the subscription storage, which a
  // destroy takes only after the flow list. The flow hears nothing more.
  bool inDispatch =
      _mqClient_isContextThread(s->context_p) && _mqClient_subscriptionStorage_isDispatchingThread(&s->subs);
  if (inDispatch) _mqClient_flow_clearCallbacks(f);
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_FLOW_FUNC;
  // The handle is copied into the command before the application's variable is cleared below.
  cmd.arg.ptr_p = *flow_p;
  cmd.u.func.func_p = (void *)appFlowDestroyCmd;
  cmd.confirm = 1;  // gone when the call returns (but from the dispatch, queued)
  *flow_p = nullptr;
  // The size is that of the func member, the only part of the union in use. inDispatch asks for
  // the command to be queued for later instead of being run in place.
  int rc = _mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.func, inDispatch,
                                        "_mqClient_internal_flow_destroy");
  // Dropped last: once the reference is gone the session may be freed, so neither s nor f may be
  // used after this line.
  _mqClient_session_dropRef(s, "mqClient_flow_destroy");
  return (mqClient_returnCode_t)rc;
}

// Claims and closes the flows that nobody else is destroying. A flow that is still unbinding
// afterwards remains in the in-use list, where _mqClient_deallocateFlows finds it.
void _mqClient_destroyFlows(_mqClient_session_t *s) {
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  if (fi == nullptr || fi->numFlows == 0) return;
  _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
  // The session goes right after this, on this thread: each flow is closed
  // here rather than through a posted command that would find it gone.
  for (_mqClient_flow_t *f = fi->inUse, *next = nullptr; f != nullptr; f = next) {
    // Saved first, because a destroyed flow's next already leads into the free list.
    next = f->next;
    bool expected = false;
    // A set flag means that a destroy of this flow was already begun elsewhere; doing it twice is
    // avoided by leaving it alone.
    if (!f->destroying.compare_exchange_strong(expected, true)) continue;
    if (f->handle != nullptr) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_destroyFlows calling mqClient_flow_destroy for flow_p %p (has opaque)",
                   (void *)f);
      mqClient_opaqueFlow h = f->handle;
      // _mqClient_internal_flow_destroy takes the list mutex itself and delivers an event, so the
      // mutex is released around the call. The flow without a handle below is destroyed directly,
      // with the mutex kept.
      _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
      _mqClient_internal_flow_destroy(h);
      _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_destroyFlows calling _mqClient_doFlowDestroy for flow_p %p (has no opaque)",
                   (void *)f);
      _mqClient_doFlowDestroy(f);
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
}

// Frees the records themselves, so it has to run after _mqClient_destroyFlows and when no other
// thread can still reach a flow. The session is without flow bookkeeping afterwards.
void _mqClient_deallocateFlows(_mqClient_session_t *s) {
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  if (fi == nullptr) return;
  if (fi->numFlows != 0) {
    _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
    // The free list holds flows that went through _mqClient_doFlowDestroy. Those left in the
    // in-use list did not, or were still unbinding, so timers, publishers and handle are released
    // here for both; for the former these steps find little or nothing left.
    for (_mqClient_flow_t **list : {&fi->freeList, &fi->inUse}) {
      while (*list != nullptr) {
        _mqClient_flow_t *f = *list;
        *list = f->next;
        stopAllTimers(f);
        _mqClient_ctpFlow_freePublishers(f);
        freeHandle(f);
        freeRecord(f);
        fi->numFlows--;
      }
    }
    // Each record created raised the count by one, so a remainder means that a record was in
    // neither list. It is only logged and the teardown goes on.
    if (fi->numFlows != 0)
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "_mqClient_deallocateFlows(): numFlows=%d, not equal to zero after destroying all flows",
                   (int)fi->numFlows.load());
    _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
  }
  // The condition is destroyed before listMutex, on which it depends.
  _mqClient_condition_destroy(&fi->destroyCond);
  _mqClient_mutexDestroy(&fi->idMutex);
  _mqClient_mutexDestroy(&fi->listMutex);
  delete fi;
  // The null pointer is what the other functions test to see that the session has no flow
  // bookkeeping.
  s->flowInfo_p = nullptr;
}

// Returns 0 on each path, so a message that fits nothing is logged or ignored and the connection
// carries on. Bind responses find their flow by correlation tag, unbind responses and flow changes
// by flow id.
int mqClient_flow_rxMsg(_mqClient_session_t *s, _mqClient_dmfParser_t *p) {
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  const char *desc = _mqClient_getSessionDescription(s);
  // The flags tell which optional fields the message really carried; flow id and tag mean
  // something only when their flag is set.
  bool response = (p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE) != 0;
  bool hasFlowId = (p->rxFlags & _MQCLIENT_RX_FLAG_FLOW_ID) != 0;
  bool hasTag = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
  char text[256];
  switch (p->adMsgType) {
    case 0: case 3: case 7: case 8: case 9: case 11:
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "mqClient_flow_rxMsg for session '%s': unexpected Ad Msg %d, %s", s->logName,
                   (int)p->adMsgType, desc);
      return 0;
    case 4: {
      if (!response) {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "mqClient_flow_rxMsg for session '%s': unexpected Bind Msg %d, %s", s->logName,
                     (int)p->adMsgType, desc);
        return 0;
      }
      // The router is not ready yet. The flow is not told of a failure, so its bind stays pending
      // instead of being given up.
      if (p->responseCode == 507) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "507 AD NOT READY received for session '%s'", s->logName);
        return 0;
      }
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_flow_rxMsg for session '%s': Bind response, correlation tag %d, resp code %d ",
                   s->logName, (int)p->correlationTag, (int)p->responseCode);
      copyText(p, text);
      // Kept for a success as well as a failure, and before the flow hears of the response.
      _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_CONTROL, (int32_t)p->responseCode, text, -1);
      if (p->responseCode == 200) {
        if (!hasFlowId) return 0;
        if (!hasTag) {
          MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "mqClient_flow_rxMsg for session '%s': correlation tag missing, %s", s->logName,
                       desc);
          return 0;
        }
        // Held only for the search. deliverControl takes the same mutex when the flow has to be
        // destroyed, so it must be free again by then.
        _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
        _mqClient_flow_t *f = findByTag(fi, p->correlationTag);
        _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
        if (f != nullptr) {
          deliverControl(s, f, FlowBindOk, p);
        } else {
          MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_flow_rxMsg for session '%s': Bind response unexpected, flow not found",
                       s->logName);
          // The router has bound a flow that nobody here owns, for instance one that was destroyed
          // while its bind was under way. The unbind gives it back; otherwise it would stay bound
          // at the router.
          sendUnbind(s, p->flowId, nullptr);
        }
        return 0;
      }
      // A refused bind left nothing bound at the router, so without a tag or a matching flow there
      // is nothing to undo and the message is dropped.
      if (!hasTag) return 0;
      _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
      _mqClient_flow_t *f = findByTag(fi, p->correlationTag);
      _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
      if (f != nullptr) deliverControl(s, f, FlowBindFailed, p);
      return 0;
    }
    case 5: {
      if (!response) {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "mqClient_flow_rxMsg for session '%s': unexpected Unbind Msg (not a response), %s",
                     s->logName, desc);
        return 0;
      }
      if (!hasFlowId) {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "mqClient_flow_rxMsg for session '%s': no FlowId in Unbind Msg response, %s",
                     s->logName, desc);
        return 0;
      }
      copyText(p, text);
      // A code other than 200 is only logged. The flow still gets FlowUnbindRespRx below, so a
      // refused unbind does not leave it waiting for an answer.
      if (p->responseCode != 200)
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_flow_rxMsg for session '%s': Unexpected Unbind Msg response (%d:%s), %s",
                     s->logName, (int)p->responseCode, text, desc);
      _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_FLOW, (int32_t)p->responseCode, text, -1);
      _MQCLIENT_MUTEX_LOCK(&fi->idMutex);
      auto it = fi->byId.find((int32_t)p->flowId);
      _mqClient_flow_t *f = it != fi->byId.end() ? it->second : nullptr;
      _MQCLIENT_MUTEX_UNLOCK(&fi->idMutex);
      if (f != nullptr) {
        deliverControl(s, f, FlowUnbindRespRx, p);
        return 0;
      }
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_flow_rxMsg for session '%s': FlowId %d in Unbind Msg response not found",
                   s->logName, (int)p->flowId);
      // An unbind response for an unknown flow that carries an endpoint error id is answered with
      // an unbind naming that same id, but only when the router has the replay capability.
      if (s->dmf.capabilities[_MQCLIENT_CAP_MESSAGE_REPLAY] && (p->rxFlags & _MQCLIENT_RX_FLAG_ENDPOINT_ERROR_ID))
        sendUnbind(s, p->flowId, &p->endpointErrorId);
      return 0;
    }
    case 6:
      if (!response) {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                     "mqClient_flow_rxMsg for session '%s': unexpected Unsubscribe Msg (not a response), %s", s->logName,
                     desc);
        return 0;
      }
      // No flow is involved here: the outcome goes to the application as a session event carrying
      // the code and text. A failure is also stored as the router's response before the event is
      // raised.
      copyText(p, text);
      if (p->responseCode == 200) {
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_flow_RxMsg for session '%s': Unsubscribe succeeded [%d:%s]", s->logName,
                     (int)p->responseCode, text);
        _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_OK, p->responseCode, text, nullptr, false);
      } else {
        _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_CONTROL, (int32_t)p->responseCode, text, -1);
        _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_ERROR, p->responseCode, text, nullptr, false);
      }
      return 0;
    case 12: {
      _MQCLIENT_MUTEX_LOCK(&fi->idMutex);
      auto it = fi->byId.find((int32_t)p->flowId);
      // The table entry counts only if the message carried a flow id; without one the flow is
      // treated as not found and the answer is -1.
      _mqClient_flow_t *f = hasFlowId && it != fi->byId.end() ? it->second : nullptr;
      _MQCLIENT_MUTEX_UNLOCK(&fi->idMutex);
      if (f == nullptr) {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "mqClient_flow_rxMsg for session '%s': FlowId %d in Flow Change Update Msg not found, %s",
                     s->logName, (int)p->flowId, desc);
        sendFlowChangeAnswer(s, p->flowId, -1);
        return 0;
      }
      // Answered before the event is delivered, so that the answer reports the state in which the
      // message found the flow. The event may change that state or even destroy the flow.
      sendFlowChangeAnswer(s, p->flowId, _mqClient_flow_inState(f, "FlowXfer") ? 1 : 0);
      deliverControl(s, f, (p->rxFlags & _MQCLIENT_RX_FLAG_ACTIVE_FLOW) ? FlowActiveIndication : FlowInActiveIndication,
                     p);
      return 0;
    }
    default:
      return 0;
  }
}

// ---- creation ----

namespace {

typedef _mqClient_flow_t F_t;

// The numeric FLOW_* properties: range and field.
struct IntRule {
  const char *name;
  // Both bounds are inclusive: for FLOW_WINDOW_SIZE, 1 and 255 are accepted, 0 and 256 are
  // refused.
  long long lo, hi;
  // Called only after the range check, which is why the narrowing casts in the table lose nothing.
  // A new row needs bounds that fit the type of its field.
  void (*set)(F_t *f, long long v);
};
// A property that is not given leaves the flow's initial value. FLOW_WINDOW_SIZE and
// FLOW_MAX_UNACKED_MESSAGES set two fields each, the configured limit and the running window, so
// that a new flow starts with its window fully open.
constexpr IntRule kIntRules[] = {
    {"FLOW_BIND_ENTITY_DURABLE", 0, 1, [](F_t *f, long long v) { f->durable = v != 0; }},
    {"FLOW_WINDOW_SIZE", 1, 255, [](F_t *f, long long v) { f->windowSize = f->window = (uint32_t)v; }},
    {"FLOW_ACK_TIMER_MS", 20, 1500, [](F_t *f, long long v) { f->ackTimerMs = (uint32_t)v; }},
    {"FLOW_ACK_THRESHOLD", 1, 75, [](F_t *f, long long v) { f->ackThresholdPct = (uint32_t)v; }},
    {"FLOW_MAX_UNACKED_MESSAGES", -1, 0x7FFFFFFF,
     [](F_t *f, long long v) { f->maxUnacked = f->unackedWindow = (int32_t)v; }},
    {"FLOW_BIND_TIMEOUT_MS", 50, 0x7FFFFFFF, [](F_t *f, long long v) { f->bindTimeoutMs = (uint32_t)v; }},
    {"FLOW_MAX_BIND_RETRIES", 0, 0xFFFFFFFFll, [](F_t *f, long long v) { f->maxBindRetries = (uint32_t)v; }},
    {"FLOW_RECONNECT_TRIES", -1, 0x7FFFFFFF, [](F_t *f, long long v) { f->reconnectTries = (int32_t)v; }},
    {"FLOW_RECONNECT_RETRY_INTERVAL_MS", 50, 0x7FFFFFFF,
     [](F_t *f, long long v) { f->reconnectRetryIntervalMs = (uint32_t)v; }},
    {"FLOW_ACTIVE_FLOW_IND", 0, 1, [](F_t *f, long long v) { f->activeFlowIndication = v != 0; }},
    {"FLOW_BROWSER", 0, 1, [](F_t *f, long long v) { f->browser = v != 0; }},
    {"FLOW_BIND_BLOCKING", 0, 1, [](F_t *f, long long v) { f->bindBlocking = v != 0; }},
};

// "BEGINNING", "DATE:<seconds since the epoch>" or "RGMID:<32 hex digits>".
bool parseReplayStart(F_t *f, const char *value) {
  // replayKind tells which form was given: 1 a date, 2 the beginning, 3 a message id. It is 0 when
  // no start location was asked for, which is what creation tests before it demands replay from
  // the router.
  if (strcasecmp(value, "BEGINNING") == 0) {
    f->replayKind = 2;
    return true;
  }
  if (strncasecmp(value, "DATE:", 5) == 0) {
    long long v = 0;
    // A negative number is refused because the cast to an unsigned value would turn it into a date
    // far in the future.
    if (!_mqClient_parseLong(value + 5, &v) || v < 0) return false;
    f->replayKind = 1;
    f->replayValue = (uint64_t)v;
    return true;
  }
  // The length must be exactly 32 digits, two for each of the 16 bytes, so the reads in the loop
  // stay inside the string.
  if (strncasecmp(value, "RGMID:", 6) == 0 && strlen(value + 6) == 32) {
    for (int i = 0; i < 16; ++i) {
      unsigned byte = 0;
      // The scan alone is too lenient: it would take "+f" as 15, since a sign is allowed in a
      // hexadecimal number. Hence both characters are checked as well. For digits beginning
      // "0a1b", the first two bytes become 10 and 27.
      if (sscanf(value + 6 + 2 * i, "%2x", &byte) != 1 || !isxdigit((unsigned char)value[6 + 2 * i]) ||
          !isxdigit((unsigned char)value[7 + 2 * i]))
        return false;
      f->replayMsgId[i] = (uint8_t)byte;
    }
    f->replayKind = 3;
    return true;
  }
  return false;
}

// The FLOW_* properties of two named values: which one was given.
struct ChoiceRule {
  const char *name;
  // The value must equal one of these two, ignoring case; set is then told whether it was the
  // second.
  const char *first, *second;
  void (*set)(F_t *f, bool second);
};
// CUT_THROUGH, for example, is the second name and gives forwardingMode 2, the value by which
// creation knows that it must claim the session's one cut-through slot.
constexpr ChoiceRule kChoiceRules[] = {
    {"FLOW_BIND_ENTITY", "QUEUE", "TOPIC_ENDPOINT", [](F_t *f, bool te) { f->queue = !te; }},
    {"FLOW_ACKMODE", "AUTO", "CLIENT", [](F_t *f, bool client) { f->clientAck = client; }},
    {"FLOW_FORWARDING_MODE", "STORE_AND_FORWARD", "CUT_THROUGH",
     [](F_t *f, bool ct) { f->forwardingMode = ct ? 2 : 1; }},
};

void setText(char **field_pp, const char *value) {
  // A property given twice replaces the earlier copy, so the last one counts. An empty value
  // leaves the field null, the same as not giving the property.
  free(*field_pp);
  *field_pp = value[0] != '\0' ? strdup(value) : nullptr;
}

// One pair; NULL, or the text of its failure.
const char *applyProp(F_t *f, const char *name, const char *value, bool *named_p) {
  // The text returned is a format string. This one takes the value and then the property name, the
  // others take the name only, and the creator picks its arguments accordingly.
  constexpr const char *kInvalid = "Invalid value '%s' for flow property '%s'";
  if (strcasecmp(name, "FLOW_BIND_NAME") == 0) {
    // Longer names are refused here rather than being cut silently by the copy below.
    if (strlen(value) > 250) return kInvalid;
    snprintf(f->endpointName, sizeof f->endpointName, "%s", value);
    *named_p = value[0] != '\0';
    return nullptr;
  }
  if (strcasecmp(name, "FLOW_TOPIC") == 0) {
    setText(&f->topic_p, value);
    return nullptr;
  }
  if (strcasecmp(name, "FLOW_SELECTOR") == 0) {
    setText(&f->selector_p, value);
    return nullptr;
  }
  if (strcasecmp(name, "FLOW_REPLAY_START_LOCATION") == 0) return parseReplayStart(f, value) ? nullptr : kInvalid;
  for (const IntRule &r : kIntRules) {
    if (strcasecmp(name, r.name) != 0) continue;
    long long v = 0;
    if (!_mqClient_parseLong(value, &v) || v < r.lo || v > r.hi) return kInvalid;
    r.set(f, v);
    return nullptr;
  }
  for (const ChoiceRule &r : kChoiceRules) {
    if (strcasecmp(name, r.name) != 0) continue;
    // Checked against both names first, so that a misspelt value is refused and not taken for the
    // first choice.
    if (strcasecmp(value, r.first) != 0 && strcasecmp(value, r.second) != 0) return kInvalid;
    r.set(f, strcasecmp(value, r.second) == 0);
    return nullptr;
  }
  // A name in neither table fails the whole creation, so a misspelt property does not go
  // unnoticed.
  return "Unknown flow property '%s'";
}

// Fills the flow from the FLOW_* pairs; NULL, or the text of the failure
// with the property it names.
const char *applyProps(F_t *f, mqClient_propertyArray props, const char **badName_pp) {
  bool named = false;
  // The array holds name and value in turn and ends at a null name. A null value is read as an
  // empty one. A null array has no pairs and so fails below for want of FLOW_BIND_NAME.
  for (const char *const *p = props; p != nullptr && p[0] != nullptr; p += 2) {
    *badName_pp = p[0];
    const char *fail = applyProp(f, p[0], p[1] != nullptr ? p[1] : "", &named);
    if (fail != nullptr) return fail;
  }
  if (!named) {
    *badName_pp = "FLOW_BIND_NAME";
    return "Flow property '%s' is required";
  }
  return nullptr;
}

// A flow that creation gives up before it was linked.
void discardUnlinked(_mqClient_flow_t *f) {
  // Frees only what the properties allocated. Mutex, handle, machine and cut-through slot have to
  // be released by the caller first if they were set up.
  free(f->selector_p);
  free(f->topic_p);
  delete f;
}

// On the context thread: links the flow, starts its machine and binds.
int startFlowCmd(void *handle) {
  auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(handle, _MQCLIENT_HANDLE_FLOW));
  if (f == nullptr) return 0;
  // The machine has to run before it can take the connect event. The result of that event travels
  // back through the command and becomes the result of the creation.
  if (_mqClient_fsm_start(&f->fsm) != 0) return -1;
  return _mqClient_flow_deliverEvent(f, f->bindBlocking ? FlowConnectSync : FlowConnect, nullptr);
}

// A blocking creator waits for its flow's machine to settle the bind: bound
// (Ok), or back in FlowUnbound or stopped (Fail with what the machine kept
// of the failure). The machine wakes its waiters after every event; the
// bind timer bounds the wait, and so does a limit of its own.
mqClient_returnCode_t waitForBind(_mqClient_flow_t *f) {
  _mqClient_fsm_t *fsm = &f->fsm;
  // Twice the bind timeout plus one second, in microseconds: a bindTimeoutMs of 10000 gives 2 *
  // 10000 * 1000 + 1000000 = 21000000, so 21 seconds.
  uint64_t expiry = _mqClient_expiryAfterUs(2 * (uint64_t)f->bindTimeoutMs * 1000 + 1000000);
  // State and result are tested under the machine's mutex, the one the wait uses, so a wake-up
  // between the test and the wait is not lost.
  _MQCLIENT_MUTEX_LOCK(&fsm->mutex);
  mqClient_returnCode_t rc = MQCLIENT_FAIL;
  bool timedOut = false;
  for (;;) {
    if (_mqClient_flow_isInXferState(f)) {
      rc = MQCLIENT_OK;
      break;
    }
    if (!fsm->started || _mqClient_flow_inState(f, "FlowUnbound") || f->syncBindResult != 0) break;
    int w = _mqClient_condition_wait(&fsm->cond, expiry, "mqClient_session_createFlow");
    if (w != 0) {
      // A wait result of 1 is the timeout. Another non-zero result also ends the loop, and the
      // error text below then decides what is reported.
      timedOut = w == 1;
      break;
    }
  }
  // Copied while the mutex is held, since the machine writes it on the context thread.
  mqClient_errorInfo_t err = f->syncBindError;
  _MQCLIENT_MUTEX_UNLOCK(&fsm->mutex);
  if (rc == MQCLIENT_OK) return rc;
  // A failure that left no text is reported as a timeout as well, so the application does not get
  // an empty error.
  if (timedOut || err.errorStr[0] == '\0')
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_INFO, "mqClient_flow bind for session '%s' timed out",
                       f->session_p->logName);
  else
    _mqClient_error_restore(&err);
  return MQCLIENT_FAIL;
}

// Delivers FlowStop or FlowStart on the context thread.
int stopCmd(void *handle) {
  auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(handle, _MQCLIENT_HANDLE_FLOW));
  return f != nullptr ? _mqClient_flow_deliverEvent(f, FlowStop, nullptr) : 0;
}
int startCmd(void *handle) {
  auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(handle, _MQCLIENT_HANDLE_FLOW));
  return f != nullptr ? _mqClient_flow_deliverEvent(f, FlowStart, nullptr) : 0;
}

mqClient_returnCode_t postStopStart(mqClient_opaqueFlow flow, _mqClient_cmdFunc fn, const char *caller) {
  // The session stays while the command is posted (its destroy frees the flow).
  std::unique_lock<std::mutex> g(_mqClient_session_refLock());
  auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(flow, _MQCLIENT_HANDLE_FLOW));
  // A flow that is already being destroyed is treated like a bad handle.
  _mqClient_session_t *s = f != nullptr && !f->destroying.load() ? f->session_p : nullptr;
  if (s == nullptr || !_mqClient_session_takeRefLocked(s)) {
    g.unlock();
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Bad Flow pointer '%p' in %s", flow,
                       caller);
    return MQCLIENT_FAIL;
  }
  g.unlock();
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_FLOW_FUNC;
  cmd.arg.ptr_p = flow;
  cmd.u.func.func_p = (void *)fn;
  cmd.confirm = 1;  // the flow has stopped or started when the call returns
  int rc = _mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.func, false, caller);
  _mqClient_session_dropRef(s, caller);
  // Each non-zero result of the command becomes a plain failure here, whereas creation and destroy
  // pass the command's result on.
  return rc == 0 ? MQCLIENT_OK : MQCLIENT_FAIL;
}

}  // namespace

extern "C" mqClient_returnCode_t mqClient_session_createFlow(mqClient_propertyArray props,
                                                             mqClient_opaqueSession session,
                                                             mqClient_opaqueFlow *flow_p,
                                                             const mqClient_flowFuncInfo_t *funcInfo_p) {
  // Null stands for no transacted session: the flow belongs to the session alone.
  return _mqClient_session_createFlowFor(props, session, flow_p, funcInfo_p, nullptr);
}

// Refusals come first, while the flow is private and can simply be discarded. From the claim of
// the cut-through slot on, a failure has to undo shared state. After the flow is listed it is
// started on the context thread, and a blocking caller then waits for the bind.
mqClient_returnCode_t _mqClient_session_createFlowFor(mqClient_propertyArray props, mqClient_opaqueSession session,
                                                      mqClient_opaqueFlow *flow_p,
                                                      const mqClient_flowFuncInfo_t *funcInfo_p,
                                                      _mqClient_transactedSession_t *ts_p) {
  if (flow_p == nullptr || funcInfo_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null flow or callback information pointer in mqClient_session_createFlow");
    return MQCLIENT_FAIL;
  }
  *flow_p = nullptr;
  // Holds a reference for the length of the call, so the session stays while the flow is being
  // built and started.
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || s->destroying.load() || s->flowInfo_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_createFlow", session);
    return MQCLIENT_FAIL;
  }
  auto *f = new (std::nothrow) _mqClient_flow_t;
  if (f == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for new flow in mqClient_session_createFlow");
    return MQCLIENT_FAIL;
  }
  f->session_p = s;
  _mqClient_topicDispatchTable_init(&f->dispatchTable, false);
  // The empty slots are marked as acknowledged by the application and to the router, so that none
  // of them looks like a message still owed an acknowledgement.
  for (auto &e : f->ack.ring) e = {0, -1, 0, _MQCLIENT_UNACKED_APP_ACKED | _MQCLIENT_UNACKED_ACK_SENT, 0};
  f->ack.msgRxIndex = (uint32_t)(f->ack.sdkMsgId % _MQCLIENT_FLOW_RING_SIZE);
  const char *badName = "";
  const char *fail = applyProps(f, props, &badName);
  if (fail != nullptr) {
    const char *value = "";
    // Compares pointers, not text: applyProps left badName pointing at the very array entry that
    // failed, and its neighbour is the value to report.
    for (const char *const *p = props; p != nullptr && p[0] != nullptr; p += 2)
      if (p[0] == badName) value = p[1] != nullptr ? p[1] : "";
    if (strstr(fail, "Invalid value") != nullptr)
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING, fail, value, badName);
    else
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING, fail, badName);
    discardUnlinked(f);
    return MQCLIENT_FAIL;
  }
  // The bind is settled by events handled on the context thread. Waiting for them on that same
  // thread would block the work being waited for.
  if (f->bindBlocking && _mqClient_isContextThread(s->context_p)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, MQCLIENT_LOG_WARNING,
                       "A blocking mqClient_session_createFlow cannot run in the context thread of session '%s'",
                       s->logName);
    discardUnlinked(f);
    return MQCLIENT_FAIL;
  }
  // Checked only for an established session, whose router capabilities are known. Otherwise the
  // creation goes ahead without this test.
  if (f->replayKind != 0 && s->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED &&
      !s->dmf.capabilities[_MQCLIENT_CAP_MESSAGE_REPLAY]) {
    // The bind would go out at once: the router must be able to replay.
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION, MQCLIENT_LOG_WARNING,
                       "Message Replay is not supported by router for this client");
    discardUnlinked(f);
    return MQCLIENT_FAIL;
  }
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  if (f->forwardingMode == 2) {
    // Test and claim happen in one hold, so two creators cannot both get the slot. The claim must
    // be given back on each later failure.
    _MQCLIENT_MUTEX_LOCK(&fi->idMutex);
    bool taken = fi->cutThroughFlow != nullptr;
    if (!taken) fi->cutThroughFlow = f;
    _MQCLIENT_MUTEX_UNLOCK(&fi->idMutex);
    if (taken) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION, MQCLIENT_LOG_WARNING,
                         "A session has at most one cut-through flow");
      discardUnlinked(f);
      return MQCLIENT_FAIL;
    }
  }
  f->rxMsgCallback = funcInfo_p->rxMsgCallback;
  f->rxUser_p = funcInfo_p->rxUser_p;
  f->eventCallback = funcInfo_p->eventCallback;
  f->eventUser_p = funcInfo_p->eventUser_p;
  // Has to follow the properties, which set the window size and the percentage.
  _mqClient_flow_recomputeThreshold(f);
  char name[_MQCLIENT_FSM_NAME_SIZE];
  _mqClient_formatCut(name, sizeof name, "flow(%s)", f->endpointName);
  _mqClient_mutexInit(&f->mutex);
  uint32_t h = _mqClient_allocOpaqueHandle(f, _MQCLIENT_HANDLE_FLOW);
  // Set before the transacted session lists the flow: its destroy, on the
  // context thread, reads the handles of the flows it lists.
  if (h != 0) f->handle = _mqClient_handleToOpaque(h);
  // False also when there is no handle; the failure path then knows that there is no machine to
  // destroy.
  bool machine = h != 0 && _mqClient_fsm_init(&f->fsm, &FLOW_FSM, name, f, s) == 0;
  // Listed in the transacted session and in the flow list in one hold of
  // the list mutex: a transacted session's destroy on the context thread
  // frees a listed flow that has not started under that mutex, so from the
  // listing on this thread reads the flow only through what it copied.
  _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
  // The transacted session is asked only when everything else has succeeded, so a failure does not
  // leave the flow in its list.
  if (!machine || (ts_p != nullptr && _mqClient_transactedSession_addSubFlow(ts_p, f) != 0)) {
    _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
    if (machine) _mqClient_fsm_destroy(&f->fsm);
    if (h != 0) _mqClient_freeOpaqueHandle(h);
    // Gives back the cut-through slot if this flow had claimed it; a slot held by another flow is
    // left as it is.
    _MQCLIENT_MUTEX_LOCK(&fi->idMutex);
    if (fi->cutThroughFlow == f) fi->cutThroughFlow = nullptr;
    _MQCLIENT_MUTEX_UNLOCK(&fi->idMutex);
    _mqClient_mutexDestroy(&f->mutex);
    discardUnlinked(f);
    return MQCLIENT_FAIL;
  }
  // From here the session owns the record, and a failure can no longer discard it directly.
  f->next = fi->inUse;
  fi->inUse = f;
  fi->numFlows++;
  const mqClient_opaqueFlow handle = f->handle;
  const bool bindBlocking = f->bindBlocking;
  _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
  *flow_p = handle;
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_FLOW_FUNC;
  cmd.arg.ptr_p = handle;
  cmd.u.func.func_p = (void *)startFlowCmd;
  // The call returns only after startFlowCmd has run, so its result is known here.
  cmd.confirm = 1;
  mqClient_returnCode_t rc = (mqClient_returnCode_t)_mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.func,
                                                                                 false, "mqClient_session_createFlow");
  if (rc != MQCLIENT_OK || !bindBlocking) return rc;
  if (waitForBind(f) == MQCLIENT_OK) return MQCLIENT_OK;
  // A flow whose bind failed goes: the application gets no handle.
  mqClient_errorInfo_t err = *mqClient_getLastErrorInfo();
  // The destroy clears the application's handle and may overwrite the last error, which is why the
  // bind's error was saved before it and is put back after it.
  mqClient_flow_destroy(flow_p);
  _mqClient_error_restore(&err);
  return MQCLIENT_FAIL;
}

// Returns once the flow has handled the stop, so a failure of that event reaches the caller.
extern "C" mqClient_returnCode_t mqClient_flow_stop(mqClient_opaqueFlow flow) {
  return postStopStart(flow, stopCmd, "mqClient_flow_stop");
}

extern "C" mqClient_returnCode_t mqClient_flow_start(mqClient_opaqueFlow flow) {
  return postStopStart(flow, startCmd, "mqClient_flow_start");
}
