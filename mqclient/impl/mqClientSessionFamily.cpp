// Multipoint families: a top-level session whose host property names
// several lists, or a listening list, gets one child session per list, and
// a listening child gets one more child per connection it accepts. The
// children share the top-level session's shared record (its mutex, request
// slots and property values) and are never on the context's session list:
// the top-level session connects, disconnects and destroys them. Their
// session events reach the application through the top-level session,
// folded so that it hears of the first child up and of the last one down.
// Context thread, except where a function says otherwise.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mqClientSessionInt.h"

namespace {

const char *eventName(int32_t e) { return _mqClient_sessionEventText((mqClient_sessionEvent_t)e); }

// The stats of a child that goes are kept by its parent.
void addStats(_mqClient_sessionStats_t &to, const _mqClient_sessionStats_t &from) {
  to.directMsgsSent += from.directMsgsSent.load();
  to.directBytesSent += from.directBytesSent.load();
  to.directMsgsRecv += from.directMsgsRecv.load();
  to.directBytesRecv += from.directBytesRecv.load();
  to.ctlMsgsSent += from.ctlMsgsSent.load();
  to.ctlBytesSent += from.ctlBytesSent.load();
  to.wouldBlock += from.wouldBlock.load();
  to.notReady += from.notReady.load();
  to.refusedNotEstablished += from.refusedNotEstablished.load();
  to.waitsForRoom += from.waitsForRoom.load();
  to.rxDiscarded += from.rxDiscarded.load();
  to.lateCacheResponses += from.lateCacheResponses.load();
  to.connectAttempts += from.connectAttempts.load();
  to.routeDiscards += from.routeDiscards.load();
  to.publishBlocked += from.publishBlocked.load();
}

void releaseWaiters(_mqClient_session_t *top) {
  top->stateChanged = true;
  top->upReleased = true;
  _mqClient_condition_releaseBlockedWaiters(&top->shared_p->connectCond, "_mqClient_updateSessionState");
}

}  // namespace

int _mqClient_session_createChildren(_mqClient_session_t *top) {
  if (top->pendingLists_p == nullptr) return MQCLIENT_OK;
  int rc = MQCLIENT_OK;
  int n = 0;
  for (_mqClient_hostList_t &l : *top->pendingLists_p) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Creating child session %d, isListenProto = %d", ++n, l.listening ? 1 : 0);
    _mqClient_session_t *child = nullptr;
    rc = _mqClient_session_createInternal(nullptr, top->context_p, top->owner.contextHandle, nullptr, top, &l,
                                          "mqClient_session_create", false, &child);
    if (rc != MQCLIENT_OK) break;
  }
  _mqClient_session_freePendingLists(top);
  return rc;
}

void _mqClient_session_linkChild(_mqClient_session_t *parent, _mqClient_session_t *child) {
  _MQCLIENT_MUTEX_LOCK(&parent->shared_p->mutex);
  child->nextChild_p = parent->firstChild_p;
  parent->firstChild_p = child;
  _MQCLIENT_MUTEX_UNLOCK(&parent->shared_p->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Automatically created session '%s'", child->logName);
}

void _mqClient_session_unlinkChild(_mqClient_session_t *child) {
  _mqClient_session_t *parent = child->parent_p;
  if (parent == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&parent->shared_p->mutex);
  for (_mqClient_session_t **pp = &parent->firstChild_p; *pp != nullptr; pp = &(*pp)->nextChild_p)
    if (*pp == child) {
      *pp = child->nextChild_p;
      break;
    }
  child->nextChild_p = nullptr;
  // What peers subscribed to through this child goes with it.
  if (parent->subs.storageReady)
    _mqClient_subscriptionStorage_removeAllForSession(&parent->subs, child, parent->firstChild_p == nullptr,
                                                      parent->handle);
  addStats(parent->stats, child->stats);
  _MQCLIENT_MUTEX_UNLOCK(&parent->shared_p->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Session '%s' no longer child of session '%s'", child->logName, parent->logName);
}

void _mqClient_destroyChildSessions(_mqClient_session_t *top) {
  for (;;) {
    _MQCLIENT_MUTEX_LOCK(&top->shared_p->mutex);
    _mqClient_session_t *k = top->firstChild_p;
    _MQCLIENT_MUTEX_UNLOCK(&top->shared_p->mutex);
    if (k == nullptr) return;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Session '%s' being destroyed due to destruction of parent session '%s'",
                 k->logName, top->logName);
    // An accepted child may have its own destroy queued already; this one
    // runs first, and the queued one then finds no session.
    _mqClient_session_claimDestroy(k);
    _mqClient_doSessionDestroy(k->handle.load());
  }
}

void _mqClient_delayedSessionDestroy(_mqClient_session_t *s) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_delayedSessionDestroy called, session '%s'", s->logName);
  // Claimed first: its handle, which the application may have seen in a
  // receive callback, stops working now.
  if (!_mqClient_session_claimDestroy(s)) return;
  _mqClient_session_postFunc(s, _mqClient_doSessionDestroy, false, "_mqClient_delayedSessionDestroy", true);
}

int _mqClient_sendOnSessionOrChildren(_mqClient_session_t *s, _mqClient_channel_t *ch, uint32_t total,
                                      struct iovec *vec, int count, uint32_t flags) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  if (s->firstChild_p == nullptr) {
    int rc = _mqClient_doSend(ch, total, vec, count, flags, nullptr);
    if (rc == MQCLIENT_OK) {
      s->stats.ctlMsgsSent++;
      s->stats.ctlBytesSent += total;
    }
    _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
    return rc;
  }
  // A blocking send waits on a child's send condition, which lets the
  // shared mutex go: the list is walked again from its head after each
  // send, skipping the children done.
  std::vector<_mqClient_session_t *> done;
  bool taken = false;
  for (;;) {
    _mqClient_session_t *k = s->firstChild_p;
    while (k != nullptr && (std::find(done.begin(), done.end(), k) != done.end() || k->numHosts == 0 ||
                            k->hosts[k->curHost < 0 ? 0 : k->curHost].kind == _MQCLIENT_TRANSPORT_KIND_LISTEN))
      k = k->nextChild_p;
    if (k == nullptr) break;
    done.push_back(k);
    std::vector<iovec> copy(vec, vec + count);  // each child writes the whole vector
    if (_mqClient_doSend(&k->channel, total, copy.data(), count, flags, nullptr) == MQCLIENT_OK) {
      k->stats.ctlMsgsSent++;
      k->stats.ctlBytesSent += total;
      taken = true;
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  return taken ? MQCLIENT_OK : MQCLIENT_NOT_READY;
}

void _mqClient_session_countConnected(_mqClient_session_t *child) {
  _mqClient_session_t *top = child->parent_p;
  if (top == nullptr || child->countedConnected) return;
  child->countedConnected = true;
  top->childrenConnected.fetch_add(1);
}

void _mqClient_session_resetChildCounts(_mqClient_session_t *top) {
  top->childrenConnected = 0;
  top->childrenEstablished = 0;
}

void _mqClient_session_takeFamilyLimits(_mqClient_session_t *top, const _mqClient_session_t *child) {
  _mqClient_dmfSession_t &t = top->dmf;
  const _mqClient_dmfSession_t &c = child->dmf;
  bool first = !top->familyLimitsSet;
  top->familyLimitsSet = true;
  t.maxDirectMsgSize = first ? c.maxDirectMsgSize : std::min(t.maxDirectMsgSize, c.maxDirectMsgSize);
  t.maxGuaranteedMsgSize = first ? c.maxGuaranteedMsgSize : std::min(t.maxGuaranteedMsgSize, c.maxGuaranteedMsgSize);
}

int _mqClient_session_familyEvent(_mqClient_session_t *child, mqClient_sessionEvent_t event, uint32_t responseCode,
                                  const char *info, void *correlation, bool queued) {
  _mqClient_session_t *top = child->parent_p;
  _mqClient_sessionShared_t *sh = top->shared_p;
  bool send = true;
  mqClient_sessionEvent_t out = event;
  switch (event) {
    case MQCLIENT_SESSION_EVENT_UP_NOTICE:
    case MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE: {
      send = false;
      if (child->countedEstablished) break;
      child->countedEstablished = true;
      int32_t was = top->childrenEstablished.fetch_add(1);
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Session event %s, established count %d for session '%s'", eventName(event),
                   was + 1, child->logName);
      if (was != 0) break;
      _MQCLIENT_MUTEX_LOCK(&sh->mutex);
      out = top->state.load() == _MQCLIENT_SESSION_STATE_RECONNECTING ? MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE
                                                                      : MQCLIENT_SESSION_EVENT_UP_NOTICE;
      _mqClient_session_takeFamilyLimits(top, child);
      top->state = _MQCLIENT_SESSION_STATE_ESTABLISHED;
      top->establishedTick = top->context_p->timers.tickTime.load();
      releaseWaiters(top);
      _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
      send = true;
      break;
    }
    case MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE:
    case MQCLIENT_SESSION_EVENT_DOWN_ERROR:
    case MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR: {
      send = false;
      bool lastUp = false;
      if (child->countedEstablished) {
        child->countedEstablished = false;
        lastUp = top->childrenEstablished.fetch_sub(1) == 1;
      }
      bool lastTrying = false;
      if (event != MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE && child->countedConnected) {
        child->countedConnected = false;
        lastTrying = top->childrenConnected.fetch_sub(1) == 1 && top->childrenEstablished.load() == 0;
      }
      _MQCLIENT_MUTEX_LOCK(&sh->mutex);
      int32_t state = top->state.load();
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Handle session event %s, session state '%s', parent state '%s' for session '%s'",
                   eventName(event), _mqClient_sessionStateText(child->state.load()), _mqClient_sessionStateText(state),
                   child->logName);
      if ((lastUp || lastTrying) && state != _MQCLIENT_SESSION_STATE_DISCONNECTING &&
          state != _MQCLIENT_SESSION_STATE_IDLE) {
        send = true;
        if (state == _MQCLIENT_SESSION_STATE_ESTABLISHED && top->reconnectRetries != 0) {
          top->state = _MQCLIENT_SESSION_STATE_RECONNECTING;
          out = MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE;
        } else {
          // A parent still connecting fails too: a connect that waits for
          // it must not wait for children that are all gone.
          top->state = _MQCLIENT_SESSION_STATE_FAILED;
          sh->sharedError = *mqClient_getLastErrorInfo();
          out = MQCLIENT_SESSION_EVENT_DOWN_ERROR;
          releaseWaiters(top);
        }
      }
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Session event %s, established count %d, sendToParent (%d:%s) for session '%s'",
                   eventName(event), (int)top->childrenEstablished.load(), send ? 1 : 0, send ? eventName(out) : "",
                   child->logName);
      _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
      break;
    }
    default:
      break;
  }
  if (!send) return MQCLIENT_OK;
  if (top->eventCallback == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Null event callback pointer for session '%s'", top->logName);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "Invoking multipoint session '%s' event callback '%p' for event %s (%d), response code %u, info '%s', user data '%p'",
               top->logName, (void *)top->eventCallback, eventName(out), (int)out, responseCode, info ? info : "",
               top->eventUser_p);
  // While the child's parser runs the callback waits in the command pipe:
  // it may tear the family down.
  return _mqClient_session_deliverEvent(top, out, responseCode, info, correlation, queued || child->inRx);
}
