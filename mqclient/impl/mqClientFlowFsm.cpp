// FLOW_FSM, the machine of a consumer flow: binding, re-binding after a
// session loss, reconnecting after the router unbinds the flow, unbinding
// and terminating, its timers and the flow events it raises.
//
// Entry and exit routines and reaction actions run inside a transition,
// with the machine's mutex held; what calls out (writes to the router,
// application callbacks) is queued and run by the deliverer afterwards.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "mqClientDmfAdCtl.h"
#include "mqClientFlow.h"
#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

namespace {

// The machine's owner_p has to be the flow itself: entry and exit routines, actions and guards get
// their flow through this cast, which checks nothing.
_mqClient_flow_t *F(_mqClient_fsm_t *fsm) { return static_cast<_mqClient_flow_t *>(fsm->owner_p); }
const char *sname(_mqClient_flow_t *f) { return f->session_p->logName; }

// The event data may be null, as the timer callbacks deliver their events with nullptr, and so may
// its msg_p. Users of the result test both before reading the response.
const _mqClient_flowEventData_t *D(void *arg) { return static_cast<const _mqClient_flowEventData_t *>(arg); }

// ---- queued work ----

struct RaiseArg {
  // The text is held in the struct rather than by pointer, so a queued event does not refer back
  // to the router message it was built from.
  int32_t event;
  uint32_t code;
  char info[256];
};

// Runs from the action queue, outside the transition, so the application's callback is entered
// without the machine's mutex. After an ACTIVE event the last error is set back to OK, once the
// callback has returned.
int qRaise(_mqClient_fsm_t *fsm, int32_t, void *arg) {
  auto *a = static_cast<RaiseArg *>(arg);
  _mqClient_flow_raiseEvent(F(fsm), a->event, a->code, a->info);
  if (a->event == MQCLIENT_FLOW_EVENT_ACTIVE) _mqClient_error_setSubCode(MQCLIENT_SUBCODE_OK, "OK");
  return 0;
}

// Builds the argument on the stack and hands it over with its size. A text longer than 255
// characters is cut to fit info with its terminator, and a null text becomes an empty one.
void queueRaise(_mqClient_fsm_t *fsm, int32_t event, uint32_t code, const char *info) {
  RaiseArg a{event, code, {0}};
  snprintf(a.info, sizeof a.info, "%s", info != nullptr ? info : "");
  _mqClient_fsm_addAction(fsm, qRaise, event, &a, (int32_t)sizeof a);
}

// With the event's response when it carries one, else code 0 and the text.
void queueRaiseResp(_mqClient_fsm_t *fsm, int32_t event, void *arg, const char *noResponse) {
  const _mqClient_flowEventData_t *d = D(arg);
  if (d != nullptr && d->msg_p != nullptr)
    queueRaise(fsm, event, d->responseCode, d->msg_p->responseText);
  else
    queueRaise(fsm, event, 0, noResponse);
}

struct SendBindArg {
  // How the send may behave, chosen by the entry routine: the synchronous and asynchronous bind
  // states share qSendBind and differ in these flags.
  uint32_t flags;
};

// Builds the bind request from the flow's state at the time the action runs, not when it was
// queued. First binds, re-binds after a session loss and reconnects all come through this
// function, so whatever a later bind must repeat has to be kept on the flow.
int qSendBind(_mqClient_fsm_t *fsm, int32_t, void *arg) {
  _mqClient_flow_t *f = F(fsm);
  _mqClient_session_t *s = f->session_p;
  _mqClient_dmfFlowBind_t b;
  // The tag is kept to 24 bits: after 0xFFFFFF the counter's next value, 0x1000000, is sent as 0.
  // The flow stores the same tag as the request, so the two agree, and each resend takes a new
  // one.
  b.correlationTag = f->correlationTag = s->nextCorrelationTag++ & 0xFFFFFFu;
  b.queue = f->queue;
  b.endpointName = f->endpointName;
  if (f->topic_p != nullptr) b.subscriptionTopic = f->topic_p;
  b.windowSize = f->window;
  b.durable = f->durable;
  b.flowName = f->flowName;
  // Carries the last message ID received into the new bind, so a flow that binds again reports how
  // far it had got.
  b.lastMsgIdRx = f->lastMsgIdRx;
  b.optFlag31 = f->browser;
  b.optActiveFlow = f->activeFlowIndication;
  if (f->selector_p != nullptr) b.selector = f->selector_p;
  b.hasEndpointErrorId = f->hasEndpointErrorId;
  b.endpointErrorId = f->endpointErrorId;
  b.hasPartitionGroupId = f->hasPartitionGroupId;
  b.partitionGroupId = f->partitionGroupId;
  b.replayKind = f->replayKind;
  b.replayValue = f->replayValue;
  memcpy(b.replayMsgId, f->replayMsgId, sizeof b.replayMsgId);
  // boundOnce is set by FlowBoundEntry, so this is false on binds up to the first success and true
  // on each bind after it.
  b.replayUsed = f->boundOnce;
  if (f->txFlow_p != nullptr && !f->txFlow_p->ts_p->destroyed) {
    // The flow holds a reference on its transacted session; both change on
    // the context thread.
    b.transacted = true;
    b.transactedSessionId = f->txFlow_p->ts_p->transactedSessionId;
  }
  // A request that does not go out is covered by the bind timer: the
  // actions queued behind it still run, and the flow's creator is not told
  // of a failure while the flow goes on binding.
  uint32_t room = 600 + (f->selector_p != nullptr ? (uint32_t)strlen(f->selector_p) : 0);
  // The selector has no fixed bound in this function, so the buffer is sized from it: a selector
  // of 1500 bytes gives 600 + 1500 = 2100. The builder takes room as the capacity, and the send
  // then uses it as the length of the message.
  char *buf = static_cast<char *>(malloc(room));
  if (buf == nullptr) return 0;
  if (_mqClient_dmf_buildFlowBind(buf, &room, &s->dmf, &b) == 0)
    _mqClient_flow_sendCtrl(f, buf, room, static_cast<SendBindArg *>(arg)->flags);
  free(buf);
  return 0;
}

// Takes the flow ID as a parameter because it need not be the flow's own: an unexpected bind
// response is undone under the ID that response carried. A null eeid means the request carries no
// endpoint error ID. Returns -1 when the message cannot be built, else the result of the send.
int sendUnbindFor(_mqClient_flow_t *f, uint32_t flowId, const uint64_t *eeid) {
  char buf[600];
  uint32_t len = sizeof buf;
  if (_mqClient_dmf_buildFlowUnbind(buf, &len, &f->session_p->dmf, flowId, eeid) != 0) return -1;
  return _mqClient_flow_sendCtrl(f, buf, len, _MQCLIENT_DOSEND_APPEND_IF_BUFFERED);
}

int qUnbindUnexpected(_mqClient_fsm_t *fsm, int32_t, void *arg) {
  _mqClient_flow_t *f = F(fsm);
  uint32_t id = *static_cast<uint32_t *>(arg);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_flow_rxMsg for session/flowId '%s'/%d : Bind response unexpected with flowId %d",
               sname(f), (int)f->flowId, (int)id);
  // Uses the ID from the response, not f->flowId, which may belong to a bind that is in use and
  // must stay. The result is dropped, as no state of this machine waits for an answer to this
  // request.
  sendUnbindFor(f, id, nullptr);
  return 0;
}

struct UnbindArg {
  bool hasEeid;
  uint64_t eeid;
};

// Reads flowId when it runs, so it must be queued ahead of anything that sets the ID to -1. A
// failed send is logged and 0 is returned, which lets the actions queued behind it run.
int qSendUnbind(_mqClient_fsm_t *fsm, int32_t, void *arg) {
  _mqClient_flow_t *f = F(fsm);
  auto *a = static_cast<UnbindArg *>(arg);
  if (sendUnbindFor(f, (uint32_t)f->flowId, a->hasEeid ? &a->eeid : nullptr) != 0)
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "mqClient_flow_destroy for session/flowId '%s'/%d could not send unbind request",
                 sname(f), (int)f->flowId);
  return 0;
}

// Takes the flow out of the ID map and marks it as having no ID. The locks are taken in the order
// idMutex, then the flow's mutex; code that needs both must keep to that order. Acknowledgement
// timing stops first, since it belongs to the bind that is ending.
void dropFlowId(_mqClient_fsm_t *fsm, int32_t event) {
  _mqClient_flow_t *f = F(fsm);
  _mqClient_flowInfo_t *fi = f->session_p->flowInfo_p;
  _MQCLIENT_MUTEX_LOCK(&fi->idMutex);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  _mqClient_flow_stopAckTimer(f);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  auto it = fi->byId.find(f->flowId);
  // The entry is erased when it still points to this flow. FlowBoundEntry may have given the same
  // ID to another flow since then, and that entry must survive.
  if (it != fi->byId.end() && it->second == f) fi->byId.erase(it);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "FlowInactive, event '%s'(%d) removing flow_p '%p', flowId = %d",
               _mqClient_fsm_eventName(fsm, event), (int)event, (void *)f, (int)f->flowId);
  f->flowId = -1;
  _MQCLIENT_MUTEX_UNLOCK(&fi->idMutex);
}

int qDropFlowId(_mqClient_fsm_t *fsm, int32_t event, void *) {
  dropFlowId(fsm, event);
  return 0;
}

int qResetAckState(_mqClient_fsm_t *fsm, int32_t, void *) {
  _mqClient_flow_resetAckState(F(fsm));
  return 0;
}

struct AcksArg {
  char reason[32];
  bool final;
};

// The sender is called with the flow's mutex held. The window it reports is the one on the flow
// when the action runs, which is why xferStopStart changes the window before it queues this.
int qSendAcks(_mqClient_fsm_t *fsm, int32_t, void *arg) {
  _mqClient_flow_t *f = F(fsm);
  auto *a = static_cast<AcksArg *>(arg);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  _mqClient_flow_sendAcks(f, a->reason, a->final);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  return 0;
}

void queueSendAcks(_mqClient_fsm_t *fsm, int32_t event, const char *reason, bool final) {
  AcksArg a{{0}, final};
  // The reason is copied into the argument, cut to 31 characters if longer.
  snprintf(a.reason, sizeof a.reason, "%s", reason);
  _mqClient_fsm_addAction(fsm, qSendAcks, event, &a, (int32_t)sizeof a);
}

// Runs later, from the posted command, when the flow may be gone. It therefore gets a handle and
// looks the flow up again; a handle that no longer resolves makes the command a no-op that returns
// 0. ctpStartCmd follows the same rule.
int ctpStopCmd(void *handle) {
  auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(handle, _MQCLIENT_HANDLE_FLOW));
  return f != nullptr ? _mqClient_ctpFlow_stop(f) : 0;
}
int ctpStartCmd(void *handle) {
  auto *f = static_cast<_mqClient_flow_t *>(_mqClient_handleLookup(handle, _MQCLIENT_HANDLE_FLOW));
  return f != nullptr ? _mqClient_ctpFlow_start(f) : 0;
}

// Hands a flow function to the session's context through its command queue. The command carries
// the flow's handle and not its address, so that a flow destroyed before the command runs is
// noticed by the lookup in fn.
int postFlowFunc(_mqClient_flow_t *f, _mqClient_cmdFunc fn, const char *caller) {
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_FLOW_FUNC;
  cmd.arg.ptr_p = f->handle;
  cmd.u.func.func_p = (void *)fn;
  return _mqClient_sendInterThreadCmd(f->session_p->context_p, &cmd, sizeof cmd.u.func, true, caller);
}

int qCtpStop(_mqClient_fsm_t *fsm, int32_t, void *) { return postFlowFunc(F(fsm), ctpStopCmd, "mqClient_flow_stop"); }
int qCtpStart(_mqClient_fsm_t *fsm, int32_t, void *) {
  return postFlowFunc(F(fsm), ctpStartCmd, "mqClient_flow_start");
}

// ---- timers ----

void bindTimerCb(mqClient_opaqueContext, void *user_p) {
  auto *f = static_cast<_mqClient_flow_t *>(user_p);
  f->bindTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_INFO, "mqClient_flow bind for session '%s' timed out",
                     sname(f));
  // A blocking creator reads it under the machine's mutex.
  _MQCLIENT_MUTEX_LOCK(&f->fsm.mutex);
  // Written before the event is delivered: aRecordSyncFailure overwrites a result of 0 only, so
  // the blocking creator finds 3 for a timeout and -1 for the other failures. The mutex is
  // released before the delivery, whose transition runs under that same mutex.
  f->syncBindResult = 3;
  _MQCLIENT_MUTEX_UNLOCK(&f->fsm.mutex);
  _mqClient_flow_deliverEvent(f, FlowBindTimeout, nullptr);
}

void unbindTimerCb(mqClient_opaqueContext, void *user_p) {
  auto *f = static_cast<_mqClient_flow_t *>(user_p);
  f->bindTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_INFO, "mqClient_flow unbind for session '%s' timed out",
                     sname(f));
  _mqClient_flow_deliverEvent(f, FlowUnbindTimeout, nullptr);
  // With the retry setting the event sends another unbind and the machine stays started. Otherwise
  // it ends in FlowTerminated; once the machine is no longer started, the flow is destroyed under
  // the list mutex, and f must not be used after that.
  if (!f->fsm.started) {
    _mqClient_flowInfo_t *fi = f->session_p->flowInfo_p;
    _MQCLIENT_MUTEX_LOCK(&fi->listMutex);
    _mqClient_doFlowDestroy(f);
    _MQCLIENT_MUTEX_UNLOCK(&fi->listMutex);
  }
}

void reconnectTimerCb(mqClient_opaqueContext, void *user_p) {
  auto *f = static_cast<_mqClient_flow_t *>(user_p);
  f->reconnectTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_INFO, "mqClient_flow bind for session '%s' timed out",
                     sname(f));
  _mqClient_flow_deliverEvent(f, FlowReconnectTimerTimeout, nullptr);
}

// Stops a timer still recorded under this ID before starting the new one, so one ID field stands
// for at most one running timer. Bind and unbind share bindTimerId, which works because the flow
// waits for one or the other. Returns false when the timer did not start.
bool startTimer(_mqClient_flow_t *f, uint32_t ms, mqClient_context_timerCallbackFunc cb,
                mqClient_context_timerId_t *id_p) {
  _mqClient_flow_stopTimer(f, id_p);
  return mqClient_context_startTimer(f->session_p->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT, ms, cb, f,
                                     id_p) == MQCLIENT_OK;
}

// ---- entry and exit routines ----

void bindSentEntry(_mqClient_fsm_t *fsm, int32_t event, uint32_t flags, const char *text) {
  _mqClient_flow_t *f = F(fsm);
  if (!startTimer(f, f->bindTimeoutMs, bindTimerCb, &f->bindTimerId)) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, text, sname(f));
    return;
  }
  SendBindArg a{flags};
  _mqClient_fsm_addAction(fsm, qSendBind, event, &a, (int32_t)sizeof a);
}

// Entry of both FlowBindSent and FlowReconnectBindSent, so a change to how it sends affects first
// binds and reconnects.
void FlowBindSentEntry(_mqClient_fsm_t *fsm, int32_t e, void *) {
  bindSentEntry(fsm, e, _MQCLIENT_DOSEND_READY_TO_SEND, "FlowBindSentEntry for session '%s' could not start bind timer");
}
// A creator is waiting for this bind, so the send is asked to wait for the connection and to block
// rather than give up.
void FlowBindSentSyncEntry(_mqClient_fsm_t *fsm, int32_t e, void *) {
  bindSentEntry(fsm, e, _MQCLIENT_DOSEND_WAIT_FOR_CONNECT | _MQCLIENT_DOSEND_BLOCKING,
                "FlowBindSentSyncEntry for session '%s' could not start bind timer");
}
void stopBindTimer(_mqClient_fsm_t *fsm, int32_t, void *) { _mqClient_flow_stopTimer(F(fsm), &F(fsm)->bindTimerId); }
// A flow leaving FlowUnbound starts afresh, with a full set of retries and no partition group from
// an earlier bind. FlowBindPending does not clear the group, so a re-bind after a session loss
// still names the one it had.
void FlowUnboundExit(_mqClient_fsm_t *fsm, int32_t, void *) {
  F(fsm)->bindAttempts = 0;
  F(fsm)->hasPartitionGroupId = false;
}
// Timeouts counted before a session loss do not use up retries of the next session. It serves as
// the exit of FlowBindPending and as the entry of FlowReconnectBindPending.
void clearBindAttempts(_mqClient_fsm_t *fsm, int32_t, void *) { F(fsm)->bindAttempts = 0; }
// Limits how long a blocking creator waits for the session. When the session comes up,
// FlowBindSentSync starts the timer anew, so the two waits add up: with a timeout of 10000 ms and
// a session up after 9000, the creator may wait 19000 in all.
void FlowBindPendingSyncEntry(_mqClient_fsm_t *fsm, int32_t, void *) {
  _mqClient_flow_t *f = F(fsm);
  if (!startTimer(f, f->bindTimeoutMs, bindTimerCb, &f->bindTimerId))
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "FlowBindPendingSyncEntry for session '%s' could not start bind timer", sname(f));
}

// Records what the router's bind response says, before the choice under FlowBound picks the active
// or inactive state. It runs for the first bind and for each later one, so fields that a response
// may leave out are either set to a default or kept on purpose.
void FlowBoundEntry(_mqClient_fsm_t *fsm, int32_t, void *arg) {
  _mqClient_flow_t *f = F(fsm);
  const _mqClient_flowEventData_t *d = D(arg);
  if (d == nullptr || d->msg_p == nullptr) return;
  const _mqClient_dmfParser_t *p = d->msg_p;
  _mqClient_session_t *s = f->session_p;
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  _MQCLIENT_MUTEX_LOCK(&fi->idMutex);
  f->flowId = (int32_t)p->flowId;
  _mqClient_flow_t *old = nullptr;
  // An ID already in the map is a leftover, because the router has just assigned it to this flow.
  // The old entry is removed and logged, and the newest bind wins.
  auto it = fi->byId.find(f->flowId);
  if (it != fi->byId.end()) {
    old = it->second;
    fi->byId.erase(it);
  }
  bool inserted = true;
  // Inserting into the map can throw when memory runs out. The exception is caught so that it does
  // not leave with idMutex still locked; the failure is kept in a flag and logged after the
  // unlock.
  try {
    fi->byId[f->flowId] = f;
  } catch (...) {
    inserted = false;
  }
  _MQCLIENT_MUTEX_UNLOCK(&fi->idMutex);
  if (old != nullptr)
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "FlowId %d already present in hash: %p when trying to insert %p", (int)f->flowId,
                 (void *)old, (void *)f);
  if (!inserted)
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Out of memory storing flow_p '%p' flowId = %d", (void *)f, (int)f->flowId);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Storing flow_p '%p' flowId = %d", (void *)f, (int)f->flowId);
  _mqClient_formatCut(f->flowName, sizeof f->flowName, "%s", p->flowName);
  f->hasPartitionGroupId = (p->rxFlags & _MQCLIENT_RX_FLAG_PARTITION_GROUP) != 0;
  if (f->hasPartitionGroupId) f->partitionGroupId = p->partitionGroupId;
  // A flow created without an endpoint name takes the one the router reports. Since qSendBind
  // sends endpointName, later binds then ask for that same endpoint. A name already set is left
  // alone.
  if (f->endpointName[0] == '\0') _mqClient_formatCut(f->endpointName, sizeof f->endpointName, "%s", p->topicEndpointName);
  f->boundOnce = true;
  if (s->dmf.capabilities[_MQCLIENT_CAP_MESSAGE_REPLAY] && (p->rxFlags & _MQCLIENT_RX_FLAG_ENDPOINT_ERROR_ID)) {
    f->hasEndpointErrorId = true;
    f->endpointErrorId = p->endpointErrorId;
  }
  f->flowId = (int32_t)p->flowId;
  f->param21 = (p->rxFlags & _MQCLIENT_RX_FLAG_SECOND_FLOW_ID) ? p->secondFlowId : 15;
  // Without this flag the limit from an earlier bind stays in force, unlike the fields set further
  // down, which fall back to defaults.
  if (p->rxFlags & _MQCLIENT_RX_FLAG_MAX_DELIVERED_UNACKED) {
    f->maxDeliveredUnackedMsgs = p->maxDeliveredUnackedMsgs;
    if (f->maxDeliveredUnackedMsgs < f->windowSize) {
      // If the router stops delivering before the window is full, a threshold based on the window
      // might not be reached and the flow would stall. With a window of 255, a limit of 50 and 60
      // percent, the threshold becomes 50 * 60 / 100 = 30. Multiplying first keeps the integer
      // division from yielding 0.
      f->AckThreshold = f->maxDeliveredUnackedMsgs * f->ackThresholdPct / 100;
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                   "AD WindowSize (%d) is greater than router MaxDeliveredUnackedMessagesPerFlow (%d), set AckThreshold "
                   "to %d , flowId %d,  session %s",
                   (int)f->windowSize, (int)f->maxDeliveredUnackedMsgs, (int)f->AckThreshold, (int)f->flowId, sname(f));
    }
  }
  // These fields are reset on each bind when the response leaves them out, so a value from an
  // earlier bind does not linger: the access type falls back to 1 and the spooler ID to 0.
  f->endpointBehaviour = (p->rxFlags & _MQCLIENT_RX_FLAG_ENDPOINT_BEHAVIOUR) != 0;
  f->accessType = (p->rxFlags & _MQCLIENT_RX_FLAG_ACCESS_TYPE) ? p->accessType : 1;
  f->hasSpoolerId = (p->rxFlags & _MQCLIENT_RX_FLAG_SPOOLER_ID) != 0;
  f->spoolerUniqueId = f->hasSpoolerId ? p->spoolerUniqueId : 0;
}

// Entered after a bind and also when an inactive flow becomes active, so everything in it must
// bear being repeated. In forwarding mode 2 the cut-through side starts over by synchronizing. The
// acknowledgements are queued and go out after the transition.
void FlowXferEntry(_mqClient_fsm_t *fsm, int32_t event, void *) {
  _mqClient_flow_t *f = F(fsm);
  if (f->forwardingMode == 2) {
    _mqClient_ctpFlow_startSynchronize(f);
    f->ctp.ctpState = CTP_SYNCHRONIZING;
  }
  queueSendAcks(fsm, event, "bind response", true);
  if (f->txFlow_p != nullptr && !f->txFlow_p->ts_p->destroyed)
    _mqClient_transactedSession_postFlowSyncUp(f->txFlow_p->ts_p);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "flowId %d (flow_p '%p') established, lastMsgIdRx = %lld, window = %d, unacked window = %d, "
               "maxDeliveredUnackedMsgs = %d,  session %s",
               (int)f->flowId, (void *)f, (long long)f->lastMsgIdRx, (int)f->window, (int)f->unackedWindow,
               (int)f->maxDeliveredUnackedMsgs, sname(f));
}

// Counts an exit from cut-through delivery when the flow had actually reached CTP_XFER; leaving
// while it is still synchronizing does not count. Both the flow's and the session's counters go
// up.
void FlowXferExit(_mqClient_fsm_t *fsm, int32_t, void *) {
  _mqClient_flow_t *f = F(fsm);
  if (f->forwardingMode == 2 && f->ctp.ctpState == CTP_XFER) {
    f->stats.ctpExits++;
    f->session_p->flowInfo_p->ctpExits++;
  }
}

// Pairs with the decrement in FlowUnbindExit. The count belongs to the outer state, so that an
// unbind sent again by FlowUnbindSent is still one pending unbind.
void FlowUnbindEntry(_mqClient_fsm_t *fsm, int32_t, void *) { F(fsm)->session_p->flowInfo_p->pendingUnbinds++; }

// Per thread, because it tells whether the current thread holds the list mutex, not whether some
// thread does. It is set through _mqClient_flow_setListMutexHeld.
thread_local bool listMutexHeld_t = false;
// The flow list whose unbind waiters an exit action left to wake: the wake
// takes the list mutex, which is taken before a state machine's own mutex
// everywhere else, so it waits until the event has been handled.
thread_local _mqClient_flowInfo_t *unbindWakePending_t = nullptr;

// Ends the unbind whatever the reason: a response, a lost session or a timeout without retry. The
// count and the ID map change under idMutex before the waiters are woken, so a woken thread sees
// the flow as gone.
void FlowUnbindExit(_mqClient_fsm_t *fsm, int32_t, void *) {
  _mqClient_flow_t *f = F(fsm);
  _mqClient_flowInfo_t *fi = f->session_p->flowInfo_p;
  _MQCLIENT_MUTEX_LOCK(&fi->idMutex);
  fi->pendingUnbinds--;
  auto it = fi->byId.find(f->flowId);
  if (it != fi->byId.end() && it->second == f) fi->byId.erase(it);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Removing flow_p '%p', flowId = %d", (void *)f, (int)f->flowId);
  f->flowId = -1;
  _MQCLIENT_MUTEX_UNLOCK(&fi->idMutex);
  // With the list mutex already held by this thread, the waiters can be released at once.
  // Otherwise the wake is left to _mqClient_flow_deliverEventNoDrain, which makes it once the
  // event has been handled.
  if (listMutexHeld_t)
    _mqClient_condition_releaseBlockedWaiters(&fi->destroyCond, "FlowUnbindExit");
  else
    unbindWakePending_t = fi;
}

void FlowUnbindSentEntry(_mqClient_fsm_t *fsm, int32_t event, void *) {
  _mqClient_flow_t *f = F(fsm);
  // Unlike a bind, the unbind is still queued when its timer fails to start; the response or the
  // loss of the session can then still end the state.
  if (!startTimer(f, f->bindTimeoutMs, unbindTimerCb, &f->bindTimerId))
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "mqClient_session_createFlow for session '%s' could not start unbind timer",
                 sname(f));
  UnbindArg a{false, 0};
  _mqClient_fsm_addAction(fsm, qSendUnbind, event, &a, (int32_t)sizeof a);
}

// Runs before each resend too, as the timeout choice leads back to FlowUnbindSent: the old timer
// is stopped and the entry routine starts another.
void FlowUnbindSentExit(_mqClient_fsm_t *fsm, int32_t, void *) {
  _mqClient_flow_t *f = F(fsm);
  _mqClient_flow_stopTimer(f, &f->bindTimerId);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  f->hasPartitionGroupId = false;
  _mqClient_flow_stopAckTimer(f);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// Entered when the router has unbound the flow and reconnecting is enabled. It renews the bind
// retries, drops the partition group and decides whether a transaction in progress may still
// commit, then queues the RECONNECTING event ahead of the new bind.
void FlowReconnectEntry(_mqClient_fsm_t *fsm, int32_t, void *arg) {
  _mqClient_flow_t *f = F(fsm);
  f->bindAttempts = 0;
  f->hasPartitionGroupId = false;
  _mqClient_transactedFlow_t *tf = f->txFlow_p;
  bool consumed = false;
  if (tf != nullptr) {
    // The consumed list is looked at under the flow's mutex, and only the answer is kept. A true
    // answer implies tf is not null, which the replay branch relies on.
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    consumed = !tf->consumed.empty();
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  }
  if (!consumed) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Not marking flow rollback only because it's not transacted, or had no traffic.");
  } else if (mqClient_getLastErrorInfo()->subCode == MQCLIENT_SUBCODE_REPLAY_STARTED) {
    // The endpoint is replayed from elsewhere: what the transaction
    // consumed may come again out of order, so it cannot commit.
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Marking flow rollback only due to replay");
    tf->rollbackOnly = true;
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Not marking flow rollback only because it's not a replay.");
  }
  queueRaiseResp(fsm, MQCLIENT_FLOW_EVENT_RECONNECTING, arg, "");
}

// Each reconnect attempt gets its own full set of bind retries, so bindAttempts restarts at 0.
// reconnectAttempts is left as it is, since it counts the attempts themselves.
void FlowReconnectTimerWaitEntry(_mqClient_fsm_t *fsm, int32_t, void *) {
  _mqClient_flow_t *f = F(fsm);
  f->bindAttempts = 0;
  if (!startTimer(f, f->reconnectRetryIntervalMs, reconnectTimerCb, &f->reconnectTimerId))
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "FlowReconnectTimerWaitEntry for session '%s' could not start bind timer", sname(f));
}
void FlowReconnectTimerWaitExit(_mqClient_fsm_t *fsm, int32_t, void *) {
  _mqClient_flow_stopTimer(F(fsm), &F(fsm)->reconnectTimerId);
}

void FlowTerminatedEntry(_mqClient_fsm_t *fsm, int32_t, void *) {
  MQCLIENT_LOG_APP(MQCLIENT_LOG_DEBUG, "Flow '%p' terminated for session '%s'", (void *)F(fsm), sname(F(fsm)));
}

// ---- reaction actions ----

void aUnbindUnexpected(_mqClient_fsm_t *fsm, int32_t event, void *arg) {
  const _mqClient_flowEventData_t *d = D(arg);
  if (d == nullptr || d->msg_p == nullptr) return;
  uint32_t id = d->msg_p->flowId;
  _mqClient_fsm_addAction(fsm, qUnbindUnexpected, event, &id, (int32_t)sizeof id);
}
void aRaiseUp(_mqClient_fsm_t *fsm, int32_t, void *arg) { queueRaiseResp(fsm, MQCLIENT_FLOW_EVENT_UP_NOTICE, arg, ""); }
void aRaiseBindFailed(_mqClient_fsm_t *fsm, int32_t, void *arg) {
  queueRaiseResp(fsm, MQCLIENT_FLOW_EVENT_BIND_FAILED_ERROR, arg, "");
}
void aRaiseBindTimeout(_mqClient_fsm_t *fsm, int32_t, void *) {
  queueRaise(fsm, MQCLIENT_FLOW_EVENT_BIND_FAILED_ERROR, 0, "Flow Bind timeout");
}
void aIncBindAttempts(_mqClient_fsm_t *fsm, int32_t, void *) { F(fsm)->bindAttempts++; }
void aIncReconnectAttempts(_mqClient_fsm_t *fsm, int32_t, void *) { F(fsm)->reconnectAttempts++; }

// Leaves the outcome on the flow for a blocking creator. A result already set, such as the 3 from
// bindTimerCb, is kept. The error is copied because the last error can be overwritten before the
// creator reads it. The application event is raised for a refusal by the router, not for a timeout
// or a lost session.
void aRecordSyncFailure(_mqClient_fsm_t *fsm, int32_t event, void *arg) {
  _mqClient_flow_t *f = F(fsm);
  if (f->syncBindResult == 0) f->syncBindResult = -1;
  f->syncBindError = *mqClient_getLastErrorInfo();
  if (event == FlowBindFailed) queueRaiseResp(fsm, MQCLIENT_FLOW_EVENT_BIND_FAILED_ERROR, arg, "");
}

void aQueueDropFlowId(_mqClient_fsm_t *fsm, int32_t event, void *) {
  _mqClient_fsm_addAction(fsm, qDropFlowId, event, nullptr, 0);
}

// Drops the ID inside the transition rather than through the queue, so it is already -1 when the
// SESSION_DOWN callback runs.
void aDropNowRaiseSessionDown(_mqClient_fsm_t *fsm, int32_t event, void *) {
  dropFlowId(fsm, event);
  queueRaise(fsm, MQCLIENT_FLOW_EVENT_SESSION_DOWN, 0, "Session for Flow disconnected");
}

void aRaiseInactiveResp(_mqClient_fsm_t *fsm, int32_t, void *arg) {
  queueRaiseResp(fsm, MQCLIENT_FLOW_EVENT_INACTIVE, arg, "");
}
void aRaiseActive(_mqClient_fsm_t *fsm, int32_t, void *) { queueRaise(fsm, MQCLIENT_FLOW_EVENT_ACTIVE, 0, "OK"); }

// The order of the queued actions matters. The unbind reads flowId and must come before the drop
// that clears it, and the drop must come before the bind that a reconnect queues later; otherwise
// it could remove the ID of the new bind.
void aHandleRouterUnbind(_mqClient_fsm_t *fsm, int32_t event, void *arg) {
  _mqClient_flow_t *f = F(fsm);
  const _mqClient_flowEventData_t *d = D(arg);
  if (d != nullptr && d->msg_p != nullptr && (d->msg_p->rxFlags & _MQCLIENT_RX_FLAG_ENDPOINT_ERROR_ID)) {
    f->hasEndpointErrorId = true;
    f->endpointErrorId = d->msg_p->endpointErrorId;
    if (f->session_p->dmf.capabilities[_MQCLIENT_CAP_MESSAGE_REPLAY]) {
      // Sent where the router supports message replay: the answer returns the endpoint error ID
      // that came with the unbind. The ID is also kept on the flow, so the next bind carries it.
      UnbindArg a{true, f->endpointErrorId};
      _mqClient_fsm_addAction(fsm, qSendUnbind, event, &a, (int32_t)sizeof a);
    }
  }
  mqClient_subCode_t sc = mqClient_getLastErrorInfo()->subCode;
  // After these three causes the flow may bind again and carry on, so its acknowledgement state is
  // kept. For other causes, a started replay among them, that state no longer fits what the router
  // will send and is reset.
  if (sc != MQCLIENT_SUBCODE_UNEXPECTED_UNBIND && sc != MQCLIENT_SUBCODE_QUEUE_SHUTDOWN &&
      sc != MQCLIENT_SUBCODE_TE_SHUTDOWN)
    _mqClient_fsm_addAction(fsm, qResetAckState, event, nullptr, 0);
  _mqClient_fsm_addAction(fsm, qDropFlowId, event, nullptr, 0);
}

// Stop and start are internal reactions: the state is not left, so its entry and exit routines do
// not run. Stopping offers a window of 0 and starting restores the configured windowSize. As
// qSendBind sends f->window, a flow stopped before a session loss binds again with 0.
void xferStopStart(_mqClient_fsm_t *fsm, int32_t event, bool stop) {
  _mqClient_flow_t *f = F(fsm);
  // The acknowledgements that follow carry the window to the router.
  f->window = stop ? 0 : f->windowSize;
  if (f->forwardingMode == 2) _mqClient_fsm_addAction(fsm, stop ? qCtpStop : qCtpStart, event, nullptr, 0);
  queueSendAcks(fsm, event, stop ? "flow stop" : "flow start", true);
}
void aXferStop(_mqClient_fsm_t *fsm, int32_t e, void *) { xferStopStart(fsm, e, true); }
void aXferStart(_mqClient_fsm_t *fsm, int32_t e, void *) { xferStopStart(fsm, e, false); }
void aSendAcksDestroy(_mqClient_fsm_t *fsm, int32_t e, void *) { queueSendAcks(fsm, e, "flow destroy", false); }

void aRaiseFlowDown(_mqClient_fsm_t *fsm, int32_t, void *arg) {
  queueRaiseResp(fsm, MQCLIENT_FLOW_EVENT_DOWN_ERROR, arg, "Flow Failed (reason unknown)");
}
// INACTIVE is queued before SESSION_DOWN, so an application that follows active flow indications
// sees the flow go inactive before it hears of the lost session.
void aRaiseInactiveAndSessionDown(_mqClient_fsm_t *fsm, int32_t, void *) {
  queueRaise(fsm, MQCLIENT_FLOW_EVENT_INACTIVE, 0, "Session for Flow disconnected");
  queueRaise(fsm, MQCLIENT_FLOW_EVENT_SESSION_DOWN, 0, "Session for Flow disconnected");
}
void aRaiseSessionDown(_mqClient_fsm_t *fsm, int32_t, void *) {
  queueRaise(fsm, MQCLIENT_FLOW_EVENT_SESSION_DOWN, 0, "Session for Flow disconnected");
}
void aRaiseReconnected(_mqClient_fsm_t *fsm, int32_t, void *arg) {
  queueRaiseResp(fsm, MQCLIENT_FLOW_EVENT_RECONNECTED, arg, "");
}
// Without an answer the router's view of the flow is unknown, so the whole channel is failed. The
// call is queued, because it reaches far beyond this machine and the transition holds the
// machine's mutex. The lambda captures nothing and so converts to a plain function pointer.
void aUnbindLost(_mqClient_fsm_t *fsm, int32_t, void *) {
  _mqClient_flow_t *f = F(fsm);
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_UNBIND_RESPONSE_LOST, MQCLIENT_LOG_INFO,
                     "unbind reponse not received on session '%s', session disconnected", sname(f));
  _mqClient_fsm_addAction(
      fsm,
      [](_mqClient_fsm_t *m, int32_t, void *) -> int {
        _mqClient_handleChannelFailure(F(m)->session_p);
        return 0;
      },
      0, nullptr, 0);
}

// ---- guards ----

bool subCodeIn(std::initializer_list<mqClient_subCode_t> codes) {
  mqClient_subCode_t sc = mqClient_getLastErrorInfo()->subCode;
  for (auto c : codes)
    if (c == sc) return true;
  return false;
}

int gSessionUp(_mqClient_fsm_t *fsm, int32_t, void *) {
  return F(fsm)->session_p->flowInfo_p->state == _MQCLIENT_FLOWINFO_UP;
}

// Evaluated when the session comes up, as the capabilities belong to the session's router. The
// first failed check decides the text. The error is set here so that aRecordSyncFailure, which
// runs next for a synchronous flow, copies this reason.
int gCapabilities(_mqClient_fsm_t *fsm, int32_t, void *) {
  _mqClient_flow_t *f = F(fsm);
  const uint8_t *cap = f->session_p->dmf.capabilities;
  const char *fail = nullptr;
  if (!cap[_MQCLIENT_CAP_SUB_FLOW_GUARANTEED])
    fail = "Flow Create is not supported by router for this client";
  else if (f->browser && !cap[_MQCLIENT_CAP_BROWSER])
    fail = "Browser Flow Create is not supported by router for this client";
  else if (f->forwardingMode == 2 && !cap[_MQCLIENT_CAP_CUT_THROUGH])
    fail = "Cut-Through Forwarding Mode is not supported by router for this client";
  else if (f->replayKind != 0 && !cap[_MQCLIENT_CAP_MESSAGE_REPLAY])
    fail = "Message Replay is not supported by router for this client";
  else if (f->selector_p != nullptr && strlen(f->selector_p) >= 1024 && !cap[_MQCLIENT_CAP_LONG_SELECTORS])
    fail = "Selector Invalid: exceeds 1023 bytes";
  if (fail == nullptr) return 1;
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION, MQCLIENT_LOG_WARNING, "%s", fail);
  return 0;
}

// The timeout is counted before this test. With maxBindRetries 3 the counts 1, 2 and 3 each allow
// another bind and the fourth timeout gives up, so four binds are sent in all. With 0, the first
// timeout ends it.
int gBindRetriesLeft(_mqClient_fsm_t *fsm, int32_t, void *) { return F(fsm)->bindAttempts <= F(fsm)->maxBindRetries; }
int gWantsActiveInd(_mqClient_fsm_t *fsm, int32_t, void *) { return F(fsm)->activeFlowIndication; }
int gBindSaysActive(_mqClient_fsm_t *, int32_t, void *arg) {
  const _mqClient_flowEventData_t *d = D(arg);
  return d != nullptr && d->msg_p != nullptr && (d->msg_p->rxFlags & _MQCLIENT_RX_FLAG_ACTIVE_FLOW) != 0;
}
// Any other cause of an unbind brings the flow down, even when reconnecting is enabled.
int gReconnectableUnbind(_mqClient_fsm_t *, int32_t, void *) {
  return subCodeIn({MQCLIENT_SUBCODE_UNEXPECTED_UNBIND, MQCLIENT_SUBCODE_QUEUE_SHUTDOWN, MQCLIENT_SUBCODE_TE_SHUTDOWN,
                    MQCLIENT_SUBCODE_REPLAY_STARTED});
}
int gReconnectEnabled(_mqClient_fsm_t *fsm, int32_t, void *) { return F(fsm)->reconnectTries != 0; }
// A negative reconnectTries means no limit; 0 has already been turned away by gReconnectEnabled.
// The failure is counted first: with reconnectTries 3 a count of 3 still passes and a count of 4
// gives up.
int gReconnectAttemptsLeft(_mqClient_fsm_t *fsm, int32_t, void *) {
  _mqClient_flow_t *f = F(fsm);
  return f->reconnectTries < 1 || f->reconnectAttempts <= (uint32_t)f->reconnectTries;
}
// These refusals can pass with time, so the flow waits and tries again. Any other refusal ends the
// reconnect at once, even with attempts left.
int gReconnectBindRetryable(_mqClient_fsm_t *, int32_t, void *) {
  return subCodeIn(
      {MQCLIENT_SUBCODE_QUEUE_SHUTDOWN, MQCLIENT_SUBCODE_TE_SHUTDOWN, MQCLIENT_SUBCODE_SERVICE_UNAVAILABLE});
}
int gUnbindRetry(_mqClient_fsm_t *fsm, int32_t, void *) {
  return F(fsm)->session_p->shared_p->props.unbindFailAction == 0;  // UNBIND_FAIL_ACTION_RETRY
}

// ---- the tree ----

extern const _mqClient_fsmState_t FlowUnbound, FlowBindSent, FlowBindSentSync, FlowBindPending, FlowBindPendingSync,
    FlowBound, FlowXfer, FlowXferInactive, FlowUnbind, FlowUnbindSent, FlowReconnect, FlowReconnectBindSent,
    FlowReconnectBindPending, FlowReconnectTimerWait, FlowTerminated, UnboundConnect, UnboundConnectSync,
    onBindTimeout, bindPendingOnSessionUp, bindPendingSyncOnSessionUp, onReconnectableUnbind, onReconnectEnabled,
    onFlowBindOk, onWantActiveInd, onSessionDown, onUnbindResp, onFlowUnbindTimeout, FlowUnbindTimeoutExitPoint,
    onReconnectBindTimeout, onReconnectBindFailedAttempts, onReconnectBindFailedResp, FlowReconnectBindOk,
    FlowReconnectBindFailedExitPoint;

typedef _mqClient_fsmReaction_t R;
// Marks an event as handled with nothing to do. That differs from a handler returning nullptr,
// which means the state has no reaction of its own.
const R kIgnored{nullptr, nullptr};
// Defines a transition without an action. Transitions that have one are written out below as an
// action and a target; a null target makes the reaction internal, so the state is kept.
#define TO(n) \
  const R to_##n { nullptr, &n }
TO(UnboundConnect);
TO(UnboundConnectSync);
TO(FlowTerminated);
TO(FlowBindPending);
TO(bindPendingOnSessionUp);
TO(bindPendingSyncOnSessionUp);
TO(FlowUnbind);
TO(FlowReconnectBindPending);
TO(FlowReconnectBindOk);
TO(FlowReconnectBindSent);
TO(onFlowBindOk);
TO(onFlowUnbindTimeout);
const R rUnbindUnexpected{aUnbindUnexpected, nullptr};
const R rBindSentTimeout{aIncBindAttempts, &onBindTimeout};
const R rBindOkUp{aRaiseUp, &FlowBound};
const R rBindFailed{aRaiseBindFailed, &FlowUnbound};
const R rSyncFailure{aRecordSyncFailure, &FlowUnbound};
const R rXferSessionDown{aQueueDropFlowId, &onSessionDown};
const R rXferInactive{aRaiseInactiveResp, &FlowXferInactive};
const R rXferUnbind{aHandleRouterUnbind, &onUnbindResp};
const R rXferStop{aXferStop, nullptr};
const R rXferStart{aXferStart, nullptr};
// The acknowledgements are queued by the action and the unbind by the entry of FlowUnbindSent, so
// the router hears what was consumed before the flow is unbound.
const R rXferClose{aSendAcksDestroy, &FlowUnbind};
const R rInactiveSessionDown{aDropNowRaiseSessionDown, &FlowBindPending};
const R rInactiveActive{aRaiseActive, &FlowXfer};
const R rInactiveUnbind{aHandleRouterUnbind, &onReconnectableUnbind};
const R rReconnectTimeout{aIncBindAttempts, &onReconnectBindTimeout};
const R rReconnectFailed{aIncReconnectAttempts, &onReconnectBindFailedAttempts};
const R rTimerWaitDone{nullptr, &FlowReconnectBindSent};

// A late answer to a bind already given up is told apart by its outcome: a success must be undone
// at the router, while a failure needs nothing.
const R *hUnbound(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case FlowConnect: return &to_UnboundConnect;
    case FlowConnectSync: return &to_UnboundConnectSync;
    case SessionUp: case SessionDown: case FlowBindFailed: case FlowStop: case FlowStart: return &kIgnored;
    case FlowBindOk: return &rUnbindUnexpected;
    case FlowClose: return &to_FlowTerminated;
    default: return nullptr;
  }
}
const R *hBindSent(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case SessionDown: return &to_FlowBindPending;
    case FlowBindTimeout: return &rBindSentTimeout;
    case FlowBindOk: return &rBindOkUp;
    case FlowBindFailed: return &rBindFailed;
    case FlowStop: case FlowStart: return &kIgnored;
    case FlowClose: return &to_FlowTerminated;
    default: return nullptr;
  }
}
// No retry in this state: a timeout, a refusal or a lost session each end the bind, so the waiting
// creator gets its answer instead of the flow going on in the background.
const R *hBindSentSync(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case SessionDown: case FlowBindTimeout: case FlowBindFailed: return &rSyncFailure;
    case FlowBindOk: return &rBindOkUp;
    case FlowClose: return &to_FlowTerminated;
    default: return nullptr;
  }
}
const R *hBindPending(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case SessionUp: return &to_bindPendingOnSessionUp;
    case SessionDown: case FlowStop: case FlowStart: return &kIgnored;
    case FlowClose: return &to_FlowTerminated;
    default: return nullptr;
  }
}
const R *hBindPendingSync(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case SessionUp: return &to_bindPendingSyncOnSessionUp;
    case SessionDown: return &kIgnored;
    case FlowBindTimeout: return &rSyncFailure;
    case FlowClose: return &to_FlowTerminated;
    default: return nullptr;
  }
}
// Covers what FlowXfer, FlowXferInactive and FlowUnbind have in common. A child that returns
// nullptr leaves the event to this handler, so a second bind response is undone in all three.
const R *hBound(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case FlowBindOk: return &rUnbindUnexpected;
    case FlowBindFailed: case FlowActiveIndication: return &kIgnored;
    default: return nullptr;
  }
}
const R *hXfer(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case SessionDown: return &rXferSessionDown;
    case FlowInActiveIndication: return &rXferInactive;
    case FlowUnbindRespRx: return &rXferUnbind;
    case FlowStop: return &rXferStop;
    case FlowStart: return &rXferStart;
    case FlowClose: return &rXferClose;
    default: return nullptr;
  }
}
// Closing goes straight to FlowUnbind, without the acknowledgements that hXfer sends first. A lost
// session and a router unbind lead where they do from FlowXfer, but without an INACTIVE event, as
// the flow is inactive already.
const R *hXferInactive(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case SessionDown: return &rInactiveSessionDown;
    case FlowActiveIndication: return &rInactiveActive;
    case FlowUnbindRespRx: return &rInactiveUnbind;
    case FlowStop: return &rXferStop;
    case FlowStart: return &rXferStart;
    case FlowClose: return &to_FlowUnbind;
    default: return nullptr;
  }
}
// FlowClose is handled once for the three reconnecting states, whose own handlers leave it at
// nullptr.
const R *hReconnect(_mqClient_fsm_t *, int32_t e, void *) { return e == FlowClose ? &to_FlowTerminated : nullptr; }
const R *hReconnectBindSent(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case SessionDown: return &to_FlowReconnectBindPending;
    case FlowBindTimeout: return &rReconnectTimeout;
    case FlowBindOk: return &to_FlowReconnectBindOk;
    case FlowBindFailed: return &rReconnectFailed;
    case FlowStop: case FlowStart: return &kIgnored;
    default: return nullptr;
  }
}
const R *hReconnectBindPending(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case SessionUp: return &to_FlowReconnectBindSent;
    case SessionDown: case FlowStop: case FlowStart: return &kIgnored;
    default: return nullptr;
  }
}
const R *hReconnectTimerWait(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case SessionDown: return &to_FlowReconnectBindPending;
    case FlowStop: case FlowStart: return &kIgnored;
    case FlowReconnectTimerTimeout: return &rTimerWaitDone;
    default: return nullptr;
  }
}
// With the session down no answer can come, so that ends the unbind just as the response does.
const R *hUnbind(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case SessionUp: return &kIgnored;
    case SessionDown: case FlowUnbindRespRx: return &to_FlowTerminated;
    default: return nullptr;
  }
}
const R *hUnbindSent(_mqClient_fsm_t *, int32_t e, void *) {
  return e == FlowUnbindTimeout ? &to_onFlowUnbindTimeout : nullptr;
}

const R *iTop(_mqClient_fsm_t *, int32_t, void *) {
  static const R r{nullptr, &FlowUnbound};
  return &r;
}
// Chosen after FlowBoundEntry has run, so the choice and the states below it find the new flow ID
// and the other bind results already stored.
const R *iBound(_mqClient_fsm_t *, int32_t, void *) { return &to_onFlowBindOk; }
const R *iUnbind(_mqClient_fsm_t *, int32_t, void *) {
  static const R r{nullptr, &FlowUnbindSent};
  return &r;
}
const R *iReconnect(_mqClient_fsm_t *, int32_t, void *) { return &to_FlowReconnectBindSent; }

// Indexed by event number, so the order must follow the event enumeration. The assertion below
// catches a wrong count but not two names swapped.
const char *const kEventNames[] = {"FlowConnect",      "FlowConnectSync",    "SessionUp",
                                   "SessionDown",      "FlowBindTimeout",    "FlowBindOk",
                                   "FlowBindFailed",   "FlowActiveIndication", "FlowInActiveIndication",
                                   "FlowUnbindRespRx", "FlowUnbindTimeout",  "FlowStop",
                                   "FlowStart",        "FlowClose",          "FlowReconnectTimerTimeout"};
static_assert(sizeof kEventNames / sizeof kEventNames[0] == _MQCLIENT_FLOW_FSM_NUM_EVENTS);

// The state's own name becomes its text through #n. _mqClient_flow_inState compares that text, so
// renaming a state also changes what its callers must pass.
#define ST(n, entry, exit, handler, initial, parent) \
  const _mqClient_fsmState_t n {                     \
    #n, _MQCLIENT_FSM_STATE, entry, exit, handler, initial, nullptr, {}, {}, {}, 0, nullptr, &parent \
  }
// A choice is passed through and not stayed in: cond picks the first action and target when it is
// nonzero, else the second pair. A target may be another choice, which lets tests be chained.
#define CH(n, cond, tAct, tTarget, fAct, fTarget, parent)                                                  \
  const _mqClient_fsmState_t n {                                                                           \
    #n, _MQCLIENT_FSM_CHOICE, nullptr, nullptr, nullptr, nullptr, cond, {tAct, tTarget}, {fAct, fTarget}, {}, 0, \
        nullptr, &parent                                                                                   \
  }
// An exit point gives the ways out of a composite state one shared action, so several failing
// paths in FlowReconnect raise the same event without repeating it.
#define XP(n, act, target, parent)                                                                          \
  const _mqClient_fsmState_t n {                                                                            \
    #n, _MQCLIENT_FSM_EXIT_POINT, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}, {act, target}, 0, nullptr, \
        &parent                                                                                             \
  }

}  // namespace

const _mqClient_fsmState_t FLOW_FSM{"FLOW_FSM", _MQCLIENT_FSM_MACHINE, nullptr, nullptr, nullptr, iTop, nullptr,
                                    {}, {}, {}, _MQCLIENT_FLOW_FSM_NUM_EVENTS, kEventNames, nullptr};

namespace {

ST(FlowUnbound, nullptr, FlowUnboundExit, hUnbound, nullptr, FLOW_FSM);
ST(FlowBindSent, FlowBindSentEntry, stopBindTimer, hBindSent, nullptr, FLOW_FSM);
ST(FlowBindSentSync, FlowBindSentSyncEntry, stopBindTimer, hBindSentSync, nullptr, FLOW_FSM);
ST(FlowBindPending, nullptr, clearBindAttempts, hBindPending, nullptr, FLOW_FSM);
ST(FlowBindPendingSync, FlowBindPendingSyncEntry, nullptr, hBindPendingSync, nullptr, FLOW_FSM);
ST(FlowBound, FlowBoundEntry, nullptr, hBound, iBound, FLOW_FSM);
ST(FlowXfer, FlowXferEntry, FlowXferExit, hXfer, nullptr, FlowBound);
ST(FlowXferInactive, nullptr, nullptr, hXferInactive, nullptr, FlowBound);
ST(FlowUnbind, FlowUnbindEntry, FlowUnbindExit, hUnbind, iUnbind, FlowBound);
ST(FlowUnbindSent, FlowUnbindSentEntry, FlowUnbindSentExit, hUnbindSent, nullptr, FlowUnbind);
ST(FlowReconnect, FlowReconnectEntry, nullptr, hReconnect, iReconnect, FLOW_FSM);
ST(FlowReconnectBindSent, FlowBindSentEntry, stopBindTimer, hReconnectBindSent, nullptr, FlowReconnect);
ST(FlowReconnectBindPending, clearBindAttempts, nullptr, hReconnectBindPending, nullptr, FlowReconnect);
ST(FlowReconnectTimerWait, FlowReconnectTimerWaitEntry, FlowReconnectTimerWaitExit, hReconnectTimerWait, nullptr,
   FlowReconnect);
const _mqClient_fsmState_t FlowTerminated{"FlowTerminated", _MQCLIENT_FSM_TERMINATE_STATE, FlowTerminatedEntry,
                                          nullptr, nullptr, nullptr, nullptr, {}, {}, {}, 0, nullptr, &FLOW_FSM};

CH(UnboundConnect, gSessionUp, nullptr, &FlowBindSent, nullptr, &FlowBindPending, FLOW_FSM);
CH(UnboundConnectSync, gSessionUp, nullptr, &FlowBindSentSync, nullptr, &FlowBindPendingSync, FLOW_FSM);
CH(onBindTimeout, gBindRetriesLeft, nullptr, &FlowBindSent, aRaiseBindTimeout, &FlowUnbound, FLOW_FSM);
CH(bindPendingOnSessionUp, gCapabilities, nullptr, &FlowBindSent, aRaiseBindTimeout, &FlowUnbound, FLOW_FSM);
CH(bindPendingSyncOnSessionUp, gCapabilities, nullptr, &FlowBindSentSync, aRecordSyncFailure, &FlowUnbound, FLOW_FSM);
// First of two tests after a router unbind: the cause must allow a reconnect, then reconnecting
// must be enabled. Failing either one raises the down event and returns the flow to FlowUnbound.
CH(onReconnectableUnbind, gReconnectableUnbind, nullptr, &onReconnectEnabled, aRaiseFlowDown, &FlowUnbound, FLOW_FSM);
CH(onReconnectEnabled, gReconnectEnabled, nullptr, &FlowReconnect, aRaiseFlowDown, &FlowUnbound, FLOW_FSM);
CH(onFlowBindOk, gWantsActiveInd, nullptr, &onWantActiveInd, nullptr, &FlowXfer, FlowBound);
CH(onWantActiveInd, gBindSaysActive, aRaiseActive, &FlowXfer, nullptr, &FlowXferInactive, FlowBound);
// Both outcomes lead to FlowBindPending; the choice only decides which events the application
// gets. onUnbindResp works the same way, adding INACTIVE for flows that asked for active
// indications.
CH(onSessionDown, gWantsActiveInd, aRaiseInactiveAndSessionDown, &FlowBindPending, aRaiseSessionDown, &FlowBindPending,
   FlowBound);
CH(onUnbindResp, gWantsActiveInd, aRaiseInactiveResp, &onReconnectableUnbind, nullptr, &onReconnectableUnbind,
   FlowBound);
// A retry goes back to FlowUnbindSent within FlowUnbind, which sends again with a new timer and
// has no limit on the number of tries. Without retry the exit point fails the channel.
CH(onFlowUnbindTimeout, gUnbindRetry, nullptr, &FlowUnbindSent, nullptr, &FlowUnbindTimeoutExitPoint, FlowUnbind);
XP(FlowUnbindTimeoutExitPoint, aUnbindLost, &FlowTerminated, FlowUnbind);
CH(onReconnectBindTimeout, gBindRetriesLeft, nullptr, &FlowReconnectBindSent, nullptr,
   &FlowReconnectBindFailedExitPoint, FlowReconnect);
// Called after the failure was counted. The number of attempts is tested first and the reason for
// the refusal second; both must pass before the flow waits for its reconnect timer.
CH(onReconnectBindFailedAttempts, gReconnectAttemptsLeft, nullptr, &onReconnectBindFailedResp, nullptr,
   &FlowReconnectBindFailedExitPoint, FlowReconnect);
CH(onReconnectBindFailedResp, gReconnectBindRetryable, nullptr, &FlowReconnectTimerWait, nullptr,
   &FlowReconnectBindFailedExitPoint, FlowReconnect);
XP(FlowReconnectBindOk, aRaiseReconnected, &FlowBound, FlowReconnect);
XP(FlowReconnectBindFailedExitPoint, aRaiseFlowDown, &FlowUnbound, FlowReconnect);

const char *const kFlowEventNames[] = {"Flow up",
                                       "Flow down",
                                       "Flow bind failed",
                                       "Message rejected on flow",
                                       "Flow unbound due to session down",
                                       "Flow Active",
                                       "Flow Inactive",
                                       "Flow Reconnecting",
                                       "Flow Reconnected"};

}  // namespace

// ---- the rest of the machine's interface ----

const char *_mqClient_flow_eventText(int32_t event) {
  if (event >= 0 && event <= 8) return kFlowEventNames[event];
  static thread_local char buf[32];
  snprintf(buf, sizeof buf, "Unknown (%d)", (int)event);
  return buf;
}

// The event info is a local, so the application must copy what it wants to keep beyond the
// callback. A null info reaches it as an empty string. A flow without a callback gets an error
// logged and the event is lost.
void _mqClient_flow_raiseEvent(_mqClient_flow_t *f, int32_t event, uint32_t responseCode, const char *info) {
  mqClient_flow_eventInfo_t ei{event, responseCode, info != nullptr ? info : ""};
  if (f->eventCallback == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Null flow event callback pointer for session/flowId '%s'/%d", sname(f), (int)f->flowId);
    return;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Invoking flow event callback '%p' for event %s, response code %u, info '%s', user data '%p' on "
               "session/flowId '%s'/%d",
               (void *)f->eventCallback, _mqClient_flow_eventText(event), (unsigned)responseCode, ei.info_p,
               f->eventUser_p, sname(f), (int)f->flowId);
  f->eventCallback(f->handle, &ei, f->eventUser_p);
}

// For callers that must not run the queued work yet, for instance because of a lock they hold;
// they have to drain later. If the event cannot be handled, what it had queued is thrown away and
// -1 is returned.
int _mqClient_flow_deliverEventNoDrain(_mqClient_flow_t *f, int32_t event, void *data_p) {
  // Deliveries may nest on one thread. The outer one's pending wake is set aside and put back by
  // the exchange below, so each delivery makes exactly the wake that its own event left.
  _mqClient_flowInfo_t *outer = std::exchange(unbindWakePending_t, nullptr);
  int rc = _mqClient_fsm_handleEvent(&f->fsm, event, data_p);
  if (_mqClient_flowInfo_t *wake = std::exchange(unbindWakePending_t, outer))
    _mqClient_condition_releaseWithLock(&wake->destroyCond, "FlowUnbindExit");
  if (rc != 0) {
    _mqClient_fsm_freeActionQueue(&f->fsm);
    return -1;
  }
  return 0;
}

// Runs queued actions until the queue is empty, which is reported as MQCLIENT_NOT_FOUND. After a
// -1 the remaining actions are discarded; any other nonzero result leaves them queued and still
// counts as success.
int _mqClient_flow_drain(_mqClient_flow_t *f) {
  for (;;) {
    int rc = _mqClient_fsm_processActionQueue(&f->fsm);
    if (rc == MQCLIENT_NOT_FOUND) return 0;
    if (rc == -1) {
      _mqClient_fsm_freeActionQueue(&f->fsm);
      return -1;
    }
    if (rc != 0) return 0;  // the rest waits for the next drain
  }
}

// The usual way to feed the machine: the transition first, then the work it queued. As that work
// may call the application, the caller must not hold locks that a callback could need.
int _mqClient_flow_deliverEvent(_mqClient_flow_t *f, int32_t event, void *data_p) {
  if (_mqClient_flow_deliverEventNoDrain(f, event, data_p) != 0) return -1;
  return _mqClient_flow_drain(f);
}

const _mqClient_fsmState_t *_mqClient_flow_getState(const _mqClient_flow_t *f) { return f->fsm.current; }

bool _mqClient_flow_inState(const _mqClient_flow_t *f, const char *name) {
  return f->fsm.current != nullptr && strcmp(f->fsm.current->name, name) == 0;
}

// True for an inactive flow as well: both states mean that the flow is bound and not being
// unbound.
bool _mqClient_flow_isInXferState(const _mqClient_flow_t *f) {
  return f->fsm.current == &FlowXfer || f->fsm.current == &FlowXferInactive;
}

// May be called whether or not a timer runs: an invalid ID is left alone, and a stopped one is
// made invalid, so exit routines can call it without checking.
void _mqClient_flow_stopTimer(_mqClient_flow_t *f, mqClient_context_timerId_t *id_p) {
  if (*id_p == MQCLIENT_CONTEXT_TIMER_ID_INVALID) return;
  mqClient_context_stopTimer(f->session_p->owner.contextHandle, id_p);
  *id_p = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
}

// The session-down and session-up fan-outs deliver with the flow-list
// mutex held; FlowUnbind's exit then wakes the disconnect wait without
// taking it again.
void _mqClient_flow_setListMutexHeld(bool held) { listMutexHeld_t = held; }
