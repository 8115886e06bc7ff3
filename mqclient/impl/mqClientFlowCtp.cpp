// Cut-through flows: each message arrives twice, directly from the
// publisher and from the router's spool; the flow hands it to the
// application once, in order per publisher, and acknowledges the
// guaranteed copies. A flow-level state and one small machine per
// publisher align the two streams, buffering up to 20 direct messages of a
// publisher until the guaranteed stream catches up. Context thread only;
// the flow mutex guards only the acknowledgement bookkeeping.
#include <new>

#include "mqClientFlow.h"
#include "mqClientSessionInt.h"

// A test seam: how long the flow waits, synchronised on every publisher,
// before it takes direct messages as they come.
std::atomic<uint32_t> _mqClient_ctp_syncWaitMs_g{_MQCLIENT_CTP_SYNC_WAIT_MS};

namespace {

const char *sname(_mqClient_flow_t *f) { return f->session_p->logName; }

// Passes a local copy of the handle, since the free call takes it by address and the field itself
// lies inside the message being freed. The message must not be touched afterwards.
void freeMsg(mqClient_msg_t *m) {
  mqClient_opaqueMsg h = m->handle;
  mqClient_msg_free(&h);
}

void stopTimer(_mqClient_flow_t *f, mqClient_context_timerId_t *id_p) { _mqClient_flow_stopTimer(f, id_p); }

// Frees the buffered messages of a publisher; how many there were.
uint32_t emptyBuffer(_mqClient_ctpPublisher_t *r) {
  uint32_t n = 0;
  while (r->count > 0) {
    freeMsg(r->buffer[r->readIndex].msg_p);
    r->buffer[r->readIndex].msg_p = nullptr;
    r->readIndex = (uint16_t)((r->readIndex + 1) % _MQCLIENT_CTP_BUFFER_SLOTS);
    r->count--;
    ++n;
  }
  // The two indexes are equal both when the ring is empty and when all 20 slots are used, so count
  // is what tells the cases apart; restarting at 0 is merely a tidy empty state.
  r->readIndex = r->writeIndex = 0;
  return n;
}

void perPubTimerCb(mqClient_opaqueContext, void *user_p);

// Replaces any running timer of this publisher with a new one-shot wait of 2000 ms. The timer
// carries the raw record pointer, so it has to be stopped before the record is deleted. False
// means no timer is running.
bool startPerPubTimer(_mqClient_ctpPublisher_t *r) {
  _mqClient_flow_t *f = r->flow_p;
  stopTimer(f, &r->timerId);
  return mqClient_context_startTimer(f->session_p->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT,
                                     _MQCLIENT_CTPP_SYNC_WAIT_MS, perPubTimerCb, r, &r->timerId) == MQCLIENT_OK;
}

// Ends the wait of a publisher whose guaranteed message came first and for which no fresh direct
// message followed. If the flow is already in CTP_XFER, the publisher joins it, counted both as
// known and as synchronised so that the two counts stay equal. In other flow states the wait is
// started again.
void perPubTimerCb(mqClient_opaqueContext, void *user_p) {
  auto *r = static_cast<_mqClient_ctpPublisher_t *>(user_p);
  _mqClient_flow_t *f = r->flow_p;
  // The one-shot timer has fired, so its id is dropped before anything could try to stop it.
  r->timerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  if (f->ctp.ctpState == CTP_XFER) {
    f->ctp.numKnownPublishers++;
    f->ctp.numSyncPublishers++;
    r->ctppState = CTPP_XFER;
  } else if (!startPerPubTimer(r)) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "_mqClient_perPubSyncTimeoutCallback for session '%s' could not start synchronization wait timer",
                 sname(f));
  }
}

// Completes the flow-level synchronisation. It sets CTP_XFER without looking at the current state,
// so every path that leaves CTP_SYNC_TIME_WAIT early must stop this timer.
void syncWaitTimerCb(mqClient_opaqueContext, void *user_p) {
  auto *f = static_cast<_mqClient_flow_t *>(user_p);
  f->ctp.ctpState = CTP_XFER;
  f->ctp.syncTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  _mqClient_flow_sendAcks(f, "ctp flow synchronized", true);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// Delivers one direct message, either just received or taken from the buffer. It returns 0 for a
// dropped duplicate too, so the caller decides by *kept_p, not by the result, whether the message
// is still its own to free.
int deliverDirect(_mqClient_ctpPublisher_t *r, mqClient_msg_t *m, uint64_t id, int32_t publisherId, bool *kept_p) {
  _mqClient_flow_t *f = r->flow_p;
  *kept_p = false;
  if (publisherId != -1) {
    // Ids of one publisher must grow: with lastMsgIdRx at 7, id 7 is a duplicate and 8 is new.
    // Messages without a publisher id (-1) skip this test, as they have no sequence of their own
    // to compare with.
    if (r->lastMsgIdRx >= id) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Discarding duplicate msgId %llu, on publisher %d, lastMsgIdRx %llu",
                   (unsigned long long)id, (int)publisherId, (unsigned long long)r->lastMsgIdRx);
      _MQCLIENT_MUTEX_LOCK(&f->mutex);
      _mqClient_flow_onDuplicateLocked(f, id, publisherId);
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      return 0;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Updating last msgIdRx to %llu, on publisher %d, from %llu", (unsigned long long)id,
                 (int)publisherId, (unsigned long long)r->lastMsgIdRx);
    // This is what later lets the guaranteed copy of the same id be acknowledged instead of
    // delivered again.
    r->lastMsgIdRx = id;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Received direct message %lld from publisherId %d for delivery", (long long)id,
               (int)publisherId);
  m->msgFlags &= ~_MQCLIENT_MSG_FLAGS_REDELIVERED;
  // The 0 marks a direct message, which leaves the flow's lastMsgIdRx alone: that field follows
  // the router's numbering, not the publisher's. The flow mutex must not be held here, since the
  // callee takes it.
  return _mqClient_flow_recordAndDeliver(f, m, id, publisherId, 0, kept_p);
}

// A guaranteed copy whose direct copy was delivered already: acknowledged,
// not delivered (flow mutex taken here).
void ackWithoutDelivery(_mqClient_flow_t *f, _mqClient_dmfParser_t *p, int32_t publisherId, bool countDuplicate) {
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // The flow's position still moves on to the router's id of this copy, because the next
  // guaranteed message is checked against it through its adPrevMsgId.
  f->lastMsgIdRx = p->rxMsg_p->adMsgId;
  // During synchronisation the copy is booked as a duplicate. In CTPP_XFER a guaranteed copy
  // following its direct one is the normal case and has its own counter.
  if (countDuplicate) {
    _mqClient_flow_onDuplicateLocked(f, p->publisherMsgId, publisherId);
  } else {
    f->stats.ctpAckedWithoutDelivery++;
    if (_mqClient_flow_findInOldUnackedList(&f->ack, p->publisherMsgId, publisherId, f->browser) == 0)
      _mqClient_flow_sendSingleAck(f, p->publisherMsgId, publisherId);
  }
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

}  // namespace

// Runs one message through its publisher's machine, then updates the flow's state from the
// publisher counts. The blocks are consecutive tests, not a switch: a first guaranteed message
// moves the publisher to CTPP_SYNC_TIME_WAIT and is then handled by the block for that state, and
// a first direct one is likewise buffered or delivered further down. p->taken is set when the
// message was buffered or kept by the application; otherwise it stays with the parser. Returns 0,
// or -1 on failure.
int _mqClient_flow_ctpDispatch(_mqClient_flow_t *f, _mqClient_dmfParser_t *p) {
  mqClient_msg_t *m = p->rxMsg_p;
  _mqClient_ctpState_t &c = f->ctp;
  bool guaranteed = (m->msgFlags & _MQCLIENT_MSG_FLAGS_ASSURED) != 0;
  // Messages without a publisher id all share the record stored under -1.
  int32_t pubId = (p->rxFlags & _MQCLIENT_RX_FLAG_PUBLISHER_ID) ? (int32_t)p->publisherId : -1;
  if (m->msgFlags & _MQCLIENT_MSG_FLAGS_DISCARD_INDICATION) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Received DI while CTP state = %d, restart synchronize", (int)c.ctpState);
    _mqClient_ctpFlow_startSynchronize(f);
    return 0;
  }
  // Only direct messages are dropped while stopped; guaranteed ones still go through the
  // publisher's machine.
  if (!guaranteed && c.ctpState == CTP_STOPPED) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Discarding direct message received while stopped publisherId %d AD msgId %llu",
                 (int)pubId, (unsigned long long)m->adMsgId);
    f->stats.ctpDirectDiscards++;
    return 0;
  }
  _mqClient_ctpPublisher_t *r = nullptr;
  auto it = c.perPublisherFsm_ja.find(pubId);
  if (it != c.perPublisherFsm_ja.end()) {
    r = it->second;
  } else {
    // The value-initialised record starts with lastMsgIdRx 0 and an empty ring, so ids from 1 up
    // count as new and an id of 0 as already seen.
    r = new (std::nothrow) _mqClient_ctpPublisher_t{};
    if (r == nullptr) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Could not allocate memory for per-publisher FSM in _mqClient_flow_perPublisherDispatch");
      return -1;
    }
    r->ctppState = CTPP_UNKNOWN;
    r->timerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
    r->flow_p = f;
    r->publisherId = pubId;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "New per-publisher FSM for publisherId %d", (int)pubId);
    try {
      c.perPublisherFsm_ja.emplace(pubId, r);
    } catch (const std::bad_alloc &) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                   "Could not insert into per-publisher FSM list in _mqClient_flow_perPublisherDispatch. errno: %d", ENOMEM);
      // The map did not take the record, so it is freed here.
      delete r;
      return -1;
    }
  }
  uint64_t id = p->publisherMsgId;
  // Both ids must be present before a guaranteed message can be matched with a buffered direct
  // one.
  bool bothIds = (p->rxFlags & _MQCLIENT_RX_FLAG_PUBLISHER_ID) && (p->rxFlags & _MQCLIENT_RX_FLAG_PUBLISHER_MSG_ID);
  int32_t from = r->ctppState;
  // Set once a block has dealt with the message. A block may change ctppState, and without this
  // flag a later block could handle the same message a second time under the new state.
  bool done = false;
  if (r->ctppState == CTPP_UNKNOWN && guaranteed) {
    r->ctppState = CTPP_SYNC_TIME_WAIT;
    if (!startPerPubTimer(r)) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "_mqClient_flow_perPublisherDispatch for session '%s' could not start synchronization wait timer",
                   sname(f));
      return -1;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "Received GD message first on per-publisher FSM for publisherId %d, changing to CTPP_SYNC_TIME_WAIT",
                 (int)pubId);
  }
  if ((r->ctppState == CTPP_UNKNOWN || r->ctppState == CTPP_SYNC_TIME_WAIT) && !guaranteed) {
    if (r->lastMsgIdRx >= id) {
      f->stats.duplicates++;
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "Discarding duplicate direct message on per-publisher FSM for publisherId %d, in state CTPP_SYNC_TIME_WAIT",
                   (int)pubId);
      done = true;
    } else {
      // The publisher becomes known with its first fresh direct message but is not yet
      // synchronised. This makes the two counts differ, which the flow-level step at the end
      // reacts to.
      c.numKnownPublishers++;
      stopTimer(f, &r->timerId);
      // A flow already in CTP_XFER takes a new publisher without alignment, and the message is
      // delivered by the CTPP_XFER block below. Otherwise the publisher goes to CTPP_SYNCHRONIZING
      // and the message is buffered.
      if (c.ctpState == CTP_XFER) {
        r->ctppState = CTPP_XFER;
        MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                     from == CTPP_UNKNOWN
                         ? "Received direct in CTP_XFER/CTPP_UNKNOWN: publisherId %d, transition to CTPP_XFER, "
                           "numKnownPublishers/numSyncPublishers = (%d/%d)"
                         : "Received direct in CTP_XFER/CTPP_SYNC_TIME_WAIT: publisherId %d transition to CTPP_XFER, "
                           "numKnownPublishers/numSyncPublishers = (%d/%d)",
                     (int)pubId, (int)c.numKnownPublishers, (int)c.numSyncPublishers);
      } else {
        r->ctppState = CTPP_SYNCHRONIZING;
        MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                     "Received direct ctpState=%d, ctppState=%d: publisherId %d, transition to CTPP_SYNCHRONIZING, "
                     "numKnownPublishers/numSyncPublishers = (%d/%d)",
                     (int)c.ctpState, (int)from, (int)pubId, (int)c.numKnownPublishers, (int)c.numSyncPublishers);
      }
    }
  }
  if (!done && (r->ctppState == CTPP_SYNC_TIME_WAIT || r->ctppState == CTPP_SYNCHRONIZING) && guaranteed) {
    uint64_t prev = p->adPrevMsgId, adId = m->adMsgId;
    bool skip = false;
    // True when the message is the next one in the router's sequence. With adPrevMsgId 40 and
    // adMsgId 43, a flow position of 40 passes, 38 shows a gap and 43 a message already received.
    // Only in the first case may the publisher's own id be compared and advanced; the others go
    // unchanged to _mqClient_flow_dispatchGdMsg.
    if (f->lastMsgIdRx >= prev && f->lastMsgIdRx < adId && pubId != -1) {
      if (r->lastMsgIdRx >= id) {
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Discarding duplicate msgId %llu, on publisher %d, lastMsgIdRx %llu",
                     (unsigned long long)id, (int)pubId, (unsigned long long)r->lastMsgIdRx);
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Discarded duplicate: set lastMsgIdRx to spoolerMsgId: %llu",
                     (unsigned long long)adId);
        ackWithoutDelivery(f, p, pubId, true);
        skip = true;
      } else {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Updating last msgIdRx to %llu, on publisher %d, from %llu",
                     (unsigned long long)id, (int)pubId, (unsigned long long)r->lastMsgIdRx);
        r->lastMsgIdRx = id;
      }
    }
    if (!skip) {
      bool delivered = false;
      if (_mqClient_flow_dispatchGdMsg(f, p, pubId, &delivered) != 0) return -1;
      // The streams meet when the guaranteed message just delivered is also the oldest buffered
      // direct one. With 5, 6 and 7 buffered, guaranteed 3 and 4 are simply delivered; at 5 the
      // buffered copy of 5 is freed, 6 and 7 are delivered from the buffer, and direct message 8
      // goes straight through. The guaranteed copies of 6 and 7 are then only acknowledged.
      if (delivered && r->count > 0 && bothIds && r->buffer[r->readIndex].msgId == id) {
        r->ctppState = CTPP_XFER;
        c.numSyncPublishers++;
        MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                     "ctpState=%d, publisherId %d synchronized, transition to CTPP_XFER, "
                     "numKnownPublishers/numSyncPublishers = (%d/%d)",
                     (int)c.ctpState, (int)pubId, (int)c.numKnownPublishers, (int)c.numSyncPublishers);
        freeMsg(r->buffer[r->readIndex].msg_p);
        r->buffer[r->readIndex].msg_p = nullptr;
        r->readIndex = (uint16_t)((r->readIndex + 1) % _MQCLIENT_CTP_BUFFER_SLOTS);
        r->count--;
        while (r->count > 0) {
          auto &slot = r->buffer[r->readIndex];
          mqClient_msg_t *bm = slot.msg_p;
          uint64_t bid = slot.msgId;
          // The slot is cleared and the ring advanced before the delivery, so if that fails the
          // ring holds just the messages not yet tried and emptyBuffer can still free them.
          slot.msg_p = nullptr;
          r->readIndex = (uint16_t)((r->readIndex + 1) % _MQCLIENT_CTP_BUFFER_SLOTS);
          r->count--;
          bool kept = false;
          int rc = deliverDirect(r, bm, bid, pubId, &kept);
          if (!kept) freeMsg(bm);
          if (rc != 0) return -1;
        }
        r->readIndex = r->writeIndex = 0;
      }
    }
    done = true;
  }
  if (!done && r->ctppState == CTPP_SYNCHRONIZING && !guaranteed) {
    if (r->lastMsgIdRx < id) {
      // A full ring gives up its oldest message to make room. With 5 to 24 buffered, 25 pushes out
      // 5, and the guaranteed stream then has to reach 6 before the two meet. The dropped message
      // is not lost: lastMsgIdRx was not advanced for it, so its guaranteed copy still counts as
      // new.
      if (r->count == _MQCLIENT_CTP_BUFFER_SLOTS) {
        freeMsg(r->buffer[r->readIndex].msg_p);
        r->buffer[r->readIndex].msg_p = nullptr;
        r->readIndex = (uint16_t)((r->readIndex + 1) % _MQCLIENT_CTP_BUFFER_SLOTS);
        r->count--;
        f->stats.ctpOverflows++;
      }
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Direct Message %lld from publisher %d saved in CTP synchronize list at %d",
                   (long long)id, (int)pubId, (int)r->writeIndex);
      r->buffer[r->writeIndex] = {id, m};
      // The ring owns the message from here on, so the parser must not free it.
      p->taken = 1;
      r->writeIndex = (uint16_t)((r->writeIndex + 1) % _MQCLIENT_CTP_BUFFER_SLOTS);
      r->count++;
      // Drops redelivered messages from the head once something newer is buffered. If 5 and 6 are
      // both marked redelivered, the arrival of 6 removes 5, and the arrival of 7 removes 6. The
      // message just stored is exempt, which also means the loop cannot empty the ring.
      while (r->count > 0 && (r->buffer[r->readIndex].msg_p->msgFlags & _MQCLIENT_MSG_FLAGS_REDELIVERED) &&
             r->buffer[r->readIndex].msg_p != m) {
        freeMsg(r->buffer[r->readIndex].msg_p);
        r->buffer[r->readIndex].msg_p = nullptr;
        r->readIndex = (uint16_t)((r->readIndex + 1) % _MQCLIENT_CTP_BUFFER_SLOTS);
        r->count--;
        f->stats.ctpDirectDiscards++;
      }
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "Discarding duplicate or redelivered direct message on per-publisher FSM for publisherId %d, in state "
                   "CTPP_SYNCHRONIZING",
                   (int)pubId);
      f->stats.duplicates++;
    }
    done = true;
  }
  if (!done && r->ctppState == CTPP_XFER) {
    if (!guaranteed) {
      bool kept = false;
      if (deliverDirect(r, m, id, pubId, &kept) != 0) return -1;
      if (kept) p->taken = 1;
    } else if (id <= r->lastMsgIdRx) {
      // The usual case in this state: the direct copy was delivered earlier, so the guaranteed one
      // just needs its acknowledgement.
      ackWithoutDelivery(f, p, pubId, false);
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Received Guaranteed Message %lld from publisher %d while already in CTP XFER state",
                   (long long)id, (int)pubId);
    } else {
      // The guaranteed stream has overtaken the direct one, for example guaranteed 10 while
      // lastMsgIdRx is 9. The publisher leaves both counts, which keeps them equal, and waits
      // again for a direct message. The guaranteed message is delivered below; a late direct 10 is
      // then a duplicate, while a direct 11 brings the publisher back.
      r->ctppState = CTPP_SYNC_TIME_WAIT;
      c.numKnownPublishers--;
      c.numSyncPublishers--;
      f->stats.ctpLosses++;
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "Received Guaranteed before direct ctpState=%d, publisherId %d, transition to CTPP_SYNC_TIME_WAIT, "
                   "numKnownPublishers/numSyncPublishers = (%d/%d)",
                   (int)c.ctpState, (int)pubId, (int)c.numKnownPublishers, (int)c.numSyncPublishers);
      if (!startPerPubTimer(r)) {
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "_mqClient_flow_perPublisherDispatch for session '%s' could not start synchronization wait timer",
                     sname(f));
        return -1;
      }
      bool delivered = false;
      if (_mqClient_flow_dispatchGdMsg(f, p, pubId, &delivered) != 0) return -1;
      if (delivered) r->lastMsgIdRx = id;
    }
  }
  // The flow's own state.
  if (c.ctpState == CTP_SYNC_TIME_WAIT && c.numKnownPublishers != c.numSyncPublishers) {
    c.ctpState = CTP_SYNCHRONIZING;
    f->stats.ctpRestarts++;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "Lost Synchronization in CTP_SYNC_TIME_WAIT, transition to CTP_SYNCHRONIZING "
                 "numKnownPublishers/numSyncPublishers = (%d/%d)",
                 (int)c.numKnownPublishers, (int)c.numSyncPublishers);
    // Left running, this timer would move the flow to CTP_XFER although a publisher is still being
    // aligned.
    stopTimer(f, &c.syncTimerId);
  } else if (c.ctpState == CTP_XFER && c.numKnownPublishers != c.numSyncPublishers) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "New publisherId %d seen during CTP_XFER state", (int)pubId);
    // A publisher that joined during CTP_XFER was not aligned through the buffer, so the counts
    // are made equal here.
    c.numSyncPublishers = c.numKnownPublishers;
  } else if (c.ctpState == CTP_SYNCHRONIZING && c.numKnownPublishers != 0 &&
             c.numKnownPublishers == c.numSyncPublishers) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "Synchronized CTP state on all publishers, transition to CTP_SYNC_TIME_WAIT, "
                 "numKnownPublishers/numSyncPublishers = (%d/%d)",
                 (int)c.numKnownPublishers, (int)c.numSyncPublishers);
    // Reached only with at least one known publisher; otherwise the initial counts of 0 and 0
    // would pass as synchronised. The flow then has to stay in step for the whole wait before
    // CTP_XFER.
    c.ctpState = CTP_SYNC_TIME_WAIT;
    f->stats.ctpSyncTimeWaits++;
    stopTimer(f, &c.syncTimerId);
    if (mqClient_context_startTimer(f->session_p->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT,
                                    _mqClient_ctp_syncWaitMs_g.load(), syncWaitTimerCb, f, &c.syncTimerId) != MQCLIENT_OK) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "_mqClient_flow_dispatchToCutThroughFlow for session '%s' could not start synchronization wait timer",
                   sname(f));
      return -1;
    }
  }
  return 0;
}

// Starts the alignment over for every publisher. The records and their lastMsgIdRx survive, so
// guaranteed copies of messages already delivered directly are still recognised. Buffered messages
// can be thrown away because they never advanced lastMsgIdRx: their guaranteed copies will be
// delivered instead.
void _mqClient_ctpFlow_startSynchronize(_mqClient_flow_t *f) {
  _mqClient_ctpState_t &c = f->ctp;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "CTP Flow synchronization start, current state = %d", (int)c.ctpState);
  stopTimer(f, &c.syncTimerId);
  c.numKnownPublishers = c.numSyncPublishers = 0;
  // A restart is counted only when another state is left, not when the flow was still
  // synchronising.
  if (c.ctpState != CTP_SYNCHRONIZING) f->stats.ctpRestarts++;
  c.ctpState = CTP_SYNCHRONIZING;
  for (auto &kv : c.perPublisherFsm_ja) {
    _mqClient_ctpPublisher_t *r = kv.second;
    // Both counts were reset to 0, so each publisher has to return to the state in which it is
    // counted in neither.
    r->ctppState = CTPP_UNKNOWN;
    stopTimer(f, &r->timerId);
    f->stats.ctpDirectDiscards += emptyBuffer(r);
  }
}

// Releases the per-publisher records with their timers and buffered messages. The flow's own timer
// goes first, as it carries the flow pointer.
void _mqClient_ctpFlow_freePublishers(_mqClient_flow_t *f) {
  _mqClient_ctpState_t &c = f->ctp;
  stopTimer(f, &c.syncTimerId);
  for (auto it = c.perPublisherFsm_ja.begin(); it != c.perPublisherFsm_ja.end();) {
    _mqClient_ctpPublisher_t *r = it->second;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Found entry in cutThroughFSM.perPublisherFsm_ja List: publisherId: %u, lastMsgIdRx = %lld",
                 (unsigned)r->publisherId, (long long)r->lastMsgIdRx);
    it = c.perPublisherFsm_ja.erase(it);
    // The timer holds a pointer to this record, so it is stopped before the delete below.
    stopTimer(f, &r->timerId);
    f->session_p->flowInfo_p->ctpDiscards += emptyBuffer(r);
    delete r;
  }
  if (!c.perPublisherFsm_ja.empty())
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Found a non-empty per-publisher FSM list after iteration, this should never happen.");
}

// Handles a discard indication that came with a message outside the cut-through path, by
// restarting the session's cut-through flow if there is one. The mutex covers just the reading of
// the pointer and is released before the restart.
void _mqClient_ctpFlow_onDiscardIndication(_mqClient_session_t *s) {
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  _MQCLIENT_MUTEX_LOCK(&fi->idMutex);
  _mqClient_flow_t *f = fi->cutThroughFlow;
  _MQCLIENT_MUTEX_UNLOCK(&fi->idMutex);
  if (f == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Received DI in CTP FSM when there is no cut-through flow");
    return;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "Received Discard Indication on non-cutThrough direct message ctpState=%d, startSynchronize(), "
               "numKnownPublishers/numSyncPublishers = (%d/%d)",
               (int)f->ctp.ctpState, (int)f->ctp.numKnownPublishers, (int)f->ctp.numSyncPublishers);
  _mqClient_ctpFlow_startSynchronize(f);
}

// Stops direct delivery from CTP_XFER or CTP_SYNC_TIME_WAIT. A flow that is still synchronising
// keeps its state, so it goes on buffering direct messages. The publishers' states are left as
// they are.
int _mqClient_ctpFlow_stop(_mqClient_flow_t *f) {
  _mqClient_ctpState_t &c = f->ctp;
  if (c.ctpState == CTP_XFER) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_ctpFlow_stop: leave XFER");
    c.ctpState = CTP_STOPPED;
  } else if (c.ctpState == CTP_SYNC_TIME_WAIT) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_ctpFlow_stop: leave SYNC_TIME_WAIT");
    // Otherwise the timer would fire later and put the stopped flow into CTP_XFER.
    stopTimer(f, &c.syncTimerId);
    c.ctpState = CTP_STOPPED;
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_ctpFlow_stop: remain in %d", (int)c.ctpState);
  }
  return 0;
}

// Direct messages were dropped while the flow was stopped, so delivery cannot just resume: the
// streams are aligned again from the beginning. In any other state the call changes nothing and
// still returns 0.
int _mqClient_ctpFlow_start(_mqClient_flow_t *f) {
  _mqClient_ctpState_t &c = f->ctp;
  if (c.ctpState == CTP_STOPPED) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_ctpFlow_start: enter synchronization");
    _mqClient_ctpFlow_startSynchronize(f);
    c.ctpState = CTP_SYNCHRONIZING;
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_ctpFlow_start: leave ctpState = %d", (int)c.ctpState);
  }
  return 0;
}
