// Cache sessions and the life of their requests: creation and destruction
// of a cache session, the request table of the session, building and
// sending request messages, time-outs, completion, and the cancellation
// of requests when the cache session or the messaging session goes away.
// The responses and live data are in mqClientCacheResponse.cpp.
#include "mqClientCacheSession.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "mqClientHandle.h"
#include "mqClientSessionInt.h"

namespace {

_mqClient_cacheSession_t *cacheSessionLookup(const void *opaque) {
  return static_cast<_mqClient_cacheSession_t *>(_mqClient_handleLookup(opaque, _MQCLIENT_HANDLE_CACHE_SESSION));
}

mqClient_opaqueContext contextOf(_mqClient_session_t *s) { return _mqClient_handleToOpaque(s->context_p->handle); }

// Takes the place of the application's callback when the session goes away, and of includeComplete
// too, so a sub-request no longer reaches its parent.
void noopCallback(mqClient_opaqueSession, mqClient_cacheSession_eventInfo_t *, void *) {}

// Runs on the context thread by way of raiseReadyToSend. It finds the session by handle, since the
// session may be gone by the time the command is carried out.
int readyToSendCmd(void *handle) {
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s != nullptr) _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_CAN_SEND, 0, "", nullptr, false);
  return 0;
}

// Cache mutex held. True when a caller refused at the limit is owed
// "Ready to send".
bool freeRecordLocked(_mqClient_cacheState_t *cs, _mqClient_cacheRequest_t *r) {
  // The count falls when the record is freed, not when the request leaves the table, so a request
  // that is being completed still counts against the limit.
  if (cs->outstanding > 0) cs->outstanding--;
  for (mqClient_opaqueMsg m : r->held) mqClient_msg_free(&m);
  r->held.clear();
  if (r->condInit) _mqClient_condition_destroy(&r->cond);
  delete r;
  // The flag is cleared with the first report, so one event is owed however many callers were
  // refused: with a limit of 3, going from 3 to 2 returns true, and from 2 to 1 false.
  if (cs->waitingForLimit && cs->outstanding < cs->limit) {
    cs->waitingForLimit = false;
    return true;
  }
  return false;
}

// Must be called without the cache mutex, because the application's event callback may send the
// next request straight away and that takes the mutex. From another thread the event is posted, so
// that it is raised on the context thread.
void raiseReadyToSend(_mqClient_session_t *s) {
  if (_mqClient_isContextThread(s->context_p))
    _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_CAN_SEND, 0, "", nullptr, false);
  else
    _mqClient_session_postFunc(s, readyToSendCmd, false, "_mqClient_cacheSession_destroyRequestFsm");
}

// Each bucket is a singly linked ring, with the table pointing at the newest entry, whose
// successor is the oldest. Removal needs the predecessor, so the walk starts at the newest entry
// and looks one ahead. In a ring A, B, C with the table at C, removing C makes B point to A and
// moves the table to B; removing A makes C point to B and leaves the table at C.
void unlinkBucket(_mqClient_cacheState_t *cs, _mqClient_cacheRequest_t *r) {
  if (cs->table_p == nullptr) return;
  uint32_t b = _mqClient_cacheSession_bucket(r->topic.c_str());
  _mqClient_cacheRequest_t *last = cs->table_p[b];
  if (last == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Unusual search for cache FSM on hashList, found=%d, searches=%d", 0, 0);
    return;
  }
  _mqClient_cacheRequest_t *prev = last;
  int searches = 0;
  bool found = false;
  do {
    ++searches;
    if (prev->bucketNext_p == r) {
      found = true;
      break;
    }
    prev = prev->bucketNext_p;
  } while (prev != last);
  if (!found || searches > 5)
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Unusual search for cache FSM on hashList, found=%d, searches=%d", found ? 1 : 0,
                 searches);
  if (!found) return;
  // A ring of one points to itself; its bucket has to become null, or the table would keep
  // pointing at a record that is about to be freed.
  if (r->bucketNext_p == r) {
    cs->table_p[b] = nullptr;
  } else {
    prev->bucketNext_p = r->bucketNext_p;
    if (cs->table_p[b] == r) cs->table_p[b] = prev;
  }
  r->bucketNext_p = nullptr;
}

// Head and tail are compared with r, so a second call for a request that is already out, whose
// links are null, leaves the list as it is.
void unlinkList(_mqClient_cacheState_t *cs, _mqClient_cacheRequest_t *r) {
  if (r->prev_p) r->prev_p->next_p = r->next_p;
  else if (cs->head_p == r) cs->head_p = r->next_p;
  if (r->next_p) r->next_p->prev_p = r->prev_p;
  else if (cs->tail_p == r) cs->tail_p = r->prev_p;
  r->prev_p = r->next_p = nullptr;
}

// Compares addresses and does not read r, so the answer does not depend on what the record holds.
bool listed(_mqClient_cacheState_t *cs, _mqClient_cacheRequest_t *r) {
  for (_mqClient_cacheRequest_t *x = cs->head_p; x != nullptr; x = x->next_p)
    if (x == r) return true;
  return false;
}

// The queue owns its messages, so they are freed here. The requests they belonged to stay in the
// table and have to be ended separately.
void dropQueued(_mqClient_cacheState_t *cs) {
  for (mqClient_opaqueMsg m : cs->queued) mqClient_msg_free(&m);
  cs->queued.clear();
}

}  // namespace

// ---- the session's cache state ----

_mqClient_cacheState_t *_mqClient_cacheState_get(_mqClient_session_t *s) {
  // Double-checked creation: the usual call takes no lock, and the acquire here pairs with the
  // release store below, so a thread that sees the pointer also sees the mutex set up. The second
  // load, under the session mutex, keeps two threads from creating two states.
  _mqClient_cacheState_t *cs = s->cache_p.load(std::memory_order_acquire);
  if (cs != nullptr) return cs;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  cs = s->cache_p.load();
  if (cs == nullptr) {
    cs = new (std::nothrow) _mqClient_cacheState_t();
    if (cs != nullptr && _mqClient_mutexInit(&cs->mutex) != 0) {
      delete cs;
      cs = nullptr;
    }
    if (cs != nullptr) s->cache_p.store(cs, std::memory_order_release);
  }
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (cs == nullptr)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate memory for cache state of session '%s'", s->logName);
  return cs;
}

// Takes no mutex and runs no callbacks, so no other thread may be using the cache state any more.
// The pointer is swapped for null first, and functions that test cache_p return early from then
// on.
void _mqClient_cacheState_free(_mqClient_session_t *s) {
  _mqClient_cacheState_t *cs = s->cache_p.exchange(nullptr);
  if (cs == nullptr) return;
  while (cs->head_p != nullptr) {
    _mqClient_cacheRequest_t *r = cs->head_p;
    unlinkList(cs, r);
    freeRecordLocked(cs, r);
  }
  dropQueued(cs);
  delete[] cs->table_p;
  _mqClient_mutexDestroy(&cs->mutex);
  delete cs;
}

// Counts sub-requests and requests still being completed along with the waiting ones, and gives 0
// when the session has no cache state.
uint32_t _mqClient_cacheSession_numRequests(_mqClient_session_t *s) {
  _mqClient_cacheState_t *cs = s->cache_p.load(std::memory_order_acquire);
  if (cs == nullptr) return 0;
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  uint32_t n = cs->outstanding;
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
  return n;
}

// The hash is cut to 16 bits after each byte, so the multiplication stays within 32 bits. The
// final mask acts as a modulo, which needs a table size that is a power of two. For the topic "a"
// (97), 23839 * 403 is 9607117; XOR 97 and cut to 16 bits gives 38828, whose low bits are the
// bucket.
uint32_t _mqClient_cacheSession_bucket(const char *topic) {
  uint32_t h = 23839;
  for (const unsigned char *c = (const unsigned char *)topic; *c != '\0'; ++c) h = ((h * 403u) ^ *c) & 0xFFFFu;
  return h & (_MQCLIENT_CACHE_TABLE_SIZE - 1);
}

// The cache mutex must be held. The topic picks the bucket, and the number is that of the latest
// message built for the request, so an answer to an earlier message finds nothing.
_mqClient_cacheRequest_t *_mqClient_cacheSession_findRequest(_mqClient_cacheState_t *cs, uint32_t requestNum,
                                                             const char *topic) {
  if (cs->table_p == nullptr) return nullptr;
  _mqClient_cacheRequest_t *last = cs->table_p[_mqClient_cacheSession_bucket(topic)];
  if (last == nullptr) return nullptr;
  _mqClient_cacheRequest_t *r = last;
  do {
    r = r->bucketNext_p;
    if (r->requestNum == requestNum && r->topic == topic) return r;
  } while (r != last);
  return nullptr;
}

_mqClient_cacheRequest_t *_mqClient_cacheRequest_new(void) { return new (std::nothrow) _mqClient_cacheRequest_t(); }

// ---- the table ----

int _mqClient_cacheSession_startTimer(_mqClient_session_t *s, _mqClient_cacheRequest_t *r) {
  // An old timer is stopped first, so a request has at most one. The callback gets the bare
  // record, which is why the timer has to be stopped before the record is freed.
  if (r->timerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) mqClient_context_stopTimer(contextOf(s), &r->timerId);
  r->session_p = s;
  return mqClient_context_startTimer(contextOf(s), MQCLIENT_CONTEXT_TIMER_ONE_SHOT, r->timeoutMs,
                                     _mqClient_cacheRequestTimeoutCallback, r, &r->timerId) == MQCLIENT_OK
             ? 0
             : -1;
}

// The cache mutex must be held. On success the request is in its bucket and at the tail of the
// list, is counted and has its timer running. On failure it is in neither and still belongs to the
// caller, who deletes it.
int _mqClient_session_addCacheRequest(_mqClient_session_t *s, _mqClient_cacheRequest_t *r, bool checkDups) {
  _mqClient_cacheState_t *cs = s->cache_p.load();
  if (cs->table_p == nullptr) {
    cs->table_p = new (std::nothrow) _mqClient_cacheRequest_t *[_MQCLIENT_CACHE_TABLE_SIZE]();
    if (cs->table_p == nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                         "Unable to allocate memory for cacheRequest table in _mqClient_session_addCacheRequest");
      return -1;
    }
  }
  uint32_t b = _mqClient_cacheSession_bucket(r->topic.c_str());
  _mqClient_cacheRequest_t *last = cs->table_p[b];
  if (checkDups && last != nullptr) {
    _mqClient_cacheRequest_t *x = last;
    do {
      x = x->bucketNext_p;
      // In a do loop, continue goes to the test at the bottom, so the walk still ends at the
      // newest entry.
      if (x->topic != r->topic) continue;
      // A request whose cache session is gone or being destroyed does not stand in the way of a
      // new one on the same topic.
      _mqClient_cacheSession_t *other = cacheSessionLookup(_mqClient_handleToOpaque(x->cacheSessionHandle));
      if (other == nullptr || other->destroying.load()) continue;
      // Two requests for one topic can run side by side if both let live data flow through. If
      // either of them queues live messages or is fulfilled by one, the second request is refused.
      if (x->liveDataAction == _MQCLIENT_CACHE_LIVEDATA_FLOWTHRU && r->liveDataAction == _MQCLIENT_CACHE_LIVEDATA_FLOWTHRU)
        continue;
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CACHE_ALREADY_IN_PROGRESS, MQCLIENT_LOG_WARNING,
                         "Identical Cache Request already outstanding");
      return -1;
    } while (x != last);
  }
  // A first entry points to itself. Otherwise the new one goes between the newest and the oldest
  // and becomes the newest: a ring A, B with the table at B turns into A, B, C with the table at
  // C.
  if (last == nullptr) {
    r->bucketNext_p = r;
  } else {
    r->bucketNext_p = last->bucketNext_p;
    last->bucketNext_p = r;
  }
  cs->table_p[b] = r;
  r->prev_p = cs->tail_p;
  r->next_p = nullptr;
  if (cs->tail_p) cs->tail_p->next_p = r;
  else cs->head_p = r;
  cs->tail_p = r;
  cs->outstanding++;
  // Without a timer an unanswered request would never end, so the steps above are undone by hand.
  // freeRecordLocked would not do, as it deletes the record that the caller still owns.
  if (_mqClient_cacheSession_startTimer(s, r) != 0) {
    unlinkBucket(cs, r);
    unlinkList(cs, r);
    cs->outstanding--;
    return -1;
  }
  return 0;
}

// Takes the request out of the table and the list and stops its timer, but does not free it: the
// caller goes on to complete it or frees the record. The cache mutex must be held. Sub-requests
// are treated differently: with withSubs they are removed and freed right here, and their
// callbacks are not run.
void _mqClient_session_delCacheRequest(_mqClient_session_t *s, _mqClient_cacheRequest_t *r, bool withSubs) {
  _mqClient_cacheState_t *cs = s->cache_p.load();
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "_mqClient_session_delCacheRequest: topic = %s, includeSpawn=%d, numIncludeRequests=%d, rc=%d, subCode=%d",
               r->topic.c_str(), withSubs ? 1 : 0, (int)r->subRequests, (int)r->rc, (int)r->subCode);
  if (r->timerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) mqClient_context_stopTimer(contextOf(s), &r->timerId);
  unlinkBucket(cs, r);
  if (withSubs && r->subRequests > 0 && cs->table_p != nullptr) {
    uint32_t b = _mqClient_cacheSession_bucket(r->topic.c_str());
    // The ring is searched from the start for each sub-request, because unlinking one changes it.
    // Sub-requests have their parent's topic, so bucket b is the one to look in.
    while (r->subRequests > 0) {
      _mqClient_cacheRequest_t *last = cs->table_p[b], *sub = nullptr;
      if (last != nullptr) {
        _mqClient_cacheRequest_t *x = last;
        do {
          x = x->bucketNext_p;
          if (x->parent_p == r) sub = x;
        } while (sub == nullptr && x != last);
      }
      if (sub == nullptr) {
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Did not find all include list FSM on hashList for %s", r->topic.c_str());
        break;
      }
      if (sub->timerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) mqClient_context_stopTimer(contextOf(s), &sub->timerId);
      unlinkBucket(cs, sub);
      unlinkList(cs, sub);
      freeRecordLocked(cs, sub);
      r->subRequests--;
    }
  }
  unlinkList(cs, r);
}

// ---- request messages ----

mqClient_opaqueMsg _mqClient_session_buildCacheRequest(_mqClient_session_t *s, _mqClient_cacheRequest_t *r,
                                                       uint32_t type, const char *destination, int32_t sessionId) {
  // The cache mutex must not be held, since it is taken below. The caller owns the returned
  // message; null means that a step failed.
  _mqClient_cacheState_t *cs = s->cache_p.load();
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "session '%s' build %s for topic %s to %s", s->logName,
               type == _MQCLIENT_CACHE_MSGTYPE_GETREQUEST ? "_MQCLIENT_CACHE_MSGTYPE_GETREQUEST"
                                                         : "_MQCLIENT_CACHE_MSGTYPE_GETNXTREQUEST",
               r->topic.c_str(), destination);
  mqClient_opaqueMsg m = nullptr;
  if (mqClient_msg_alloc(&m) != MQCLIENT_OK) return nullptr;
  // After the first failure the short circuit skips the later steps, so the clean-up can sit in
  // one place at the end.
  bool ok = true;
  mqClient_destination_t dest{MQCLIENT_TOPIC_DESTINATION, destination};
  ok = ok && mqClient_msg_setDestination(m, &dest, sizeof dest) == MQCLIENT_OK;
  char corr[16];
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  // A new number for each message, next parts included, so that a late or repeated answer to an
  // earlier part no longer matches the request.
  r->requestNum = ++cs->requestCounter;
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
  // Four characters, at most ten digits and the terminator make 15 bytes, so the 16 are enough.
  // The response side skips the four characters and reads the digits back, so a change of the
  // prefix length has to be made there too.
  snprintf(corr, sizeof corr, "#CRQ%u", r->requestNum);
  ok = ok && mqClient_msg_setCorrelationId(m, corr) == MQCLIENT_OK;
  // Held in a local string because the pointer in rt has to stay good until the reply-to is set.
  // An empty replyTo stands for the session's own topic.
  std::string inbox = r->replyTo.empty() ? _mqClient_session_p2pTopic(s) : r->replyTo;
  mqClient_destination_t rt{MQCLIENT_TOPIC_DESTINATION, inbox.c_str()};
  ok = ok && mqClient_msg_setReplyTo(m, &rt, sizeof rt) == MQCLIENT_OK;
  bool first = type == _MQCLIENT_CACHE_MSGTYPE_GETREQUEST || type == _MQCLIENT_CACHE_MSGTYPE_GETSEQREQUEST;
  bool wide = type == _MQCLIENT_CACHE_MSGTYPE_GETSEQREQUEST || type == _MQCLIENT_CACHE_MSGTYPE_GETNXTSEQREQUEST;
  ok = ok && mqClient_msg_setDeliverToOne(m, first ? 1 : 0) == MQCLIENT_OK;
  mqClient_opaqueContainer stream = nullptr;
  ok = ok && mqClient_msg_createBinaryAttachmentStream(m, &stream, 512 + (uint32_t)r->topic.size()) == MQCLIENT_OK;
  // The order of the fields from here on is the message format. The session id goes into next
  // messages alone and flagA into first messages alone, so moving or adding a field changes what
  // the other end reads.
  ok = ok && mqClient_container_addUint32(stream, type, nullptr) == MQCLIENT_OK;
  ok = ok && mqClient_container_addUint32(stream, 1, nullptr) == MQCLIENT_OK;
  ok = ok && mqClient_container_addString(stream, r->topic.c_str(), nullptr) == MQCLIENT_OK;
  ok = ok && mqClient_container_addUint32(stream, r->param32, nullptr) == MQCLIENT_OK;
  if (!first) ok = ok && mqClient_container_addInt32(stream, sessionId, nullptr) == MQCLIENT_OK;
  // Sequence requests carry 64-bit bounds. For the others paramA is the age limit, which setProp
  // keeps within INT32_MAX, and paramB is 0, so the casts to 32 bits lose nothing.
  if (wide) {
    ok = ok && mqClient_container_addInt64(stream, r->paramA, nullptr) == MQCLIENT_OK;
    ok = ok && mqClient_container_addInt64(stream, r->paramB, nullptr) == MQCLIENT_OK;
  } else {
    ok = ok && mqClient_container_addInt32(stream, (int32_t)r->paramA, nullptr) == MQCLIENT_OK;
    ok = ok && mqClient_container_addInt32(stream, (int32_t)r->paramB, nullptr) == MQCLIENT_OK;
  }
  if (first) ok = ok && mqClient_container_addBoolean(stream, r->flagA ? 1 : 0, nullptr) == MQCLIENT_OK;
  ok = ok && mqClient_container_addBoolean(stream, r->flagB ? 1 : 0, nullptr) == MQCLIENT_OK;
  // Whole seconds, rounded down: 2500 ms goes out as 2. The lower limit of 1000 in setProp keeps a
  // configured time-out from becoming 0 here.
  ok = ok && mqClient_container_addUint32(stream, r->timeoutMs / 1000, nullptr) == MQCLIENT_OK;
  if (stream != nullptr && mqClient_container_closeMapStream(&stream) != MQCLIENT_OK) ok = false;
  if (!ok) {
    mqClient_msg_free(&m);
    return nullptr;
  }
  // Written without blocking the context thread; Would block queues it.
  _mqClient_msg_lookup(m)->msgFlags |= _MQCLIENT_MSG_FLAGS_CACHE_REQUEST;
  return m;
}

// Takes over the message in every case: it ends up in the queue or is freed after the attempt. A
// result of 0 means sent or queued. While older messages wait, a new one goes behind them without
// an attempt to send it, which keeps the order.
int _mqClient_cacheSession_sendRequestMsg(_mqClient_session_t *s, mqClient_opaqueMsg msg) {
  _mqClient_cacheState_t *cs = s->cache_p.load();
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  bool behind = !cs->queued.empty();
  if (behind) cs->queued.push_back(msg);
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
  if (behind) return 0;
  mqClient_returnCode_t rc = mqClient_session_sendMsg(s->handle, msg);
  if (rc == MQCLIENT_WOULD_BLOCK) {
    _MQCLIENT_MUTEX_LOCK(&cs->mutex);
    cs->queued.push_back(msg);
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    s->flags |= 2u;
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    return 0;
  }
  mqClient_msg_free(&msg);
  return rc == MQCLIENT_OK ? 0 : -1;
}

// Sends until the queue is empty or sending would block again. The message stays at the front
// during the attempt, so a _mqClient_cacheSession_sendRequestMsg in between finds the queue not
// empty and lines up behind it; after Would block the same message is the first to be tried again.
void _mqClient_cacheSession_sendQueuedRequests(_mqClient_session_t *s) {
  _mqClient_cacheState_t *cs = s->cache_p.load();
  if (cs == nullptr) return;
  for (;;) {
    _MQCLIENT_MUTEX_LOCK(&cs->mutex);
    if (cs->queued.empty()) {
      _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
      return;
    }
    mqClient_opaqueMsg m = cs->queued.front();
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    mqClient_returnCode_t rc = mqClient_session_sendMsg(s->handle, m);
    if (rc == MQCLIENT_WOULD_BLOCK) {
      _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
      s->flags |= 2u;
      _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
      return;
    }
    // A request that could not go out ends by its time-out.
    _MQCLIENT_MUTEX_LOCK(&cs->mutex);
    if (!cs->queued.empty() && cs->queued.front() == m) cs->queued.pop_front();
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    mqClient_msg_free(&m);
  }
}

// ---- completion ----

void _mqClient_cacheSession_destroyRequestFsm(_mqClient_session_t *s, _mqClient_cacheRequest_t *r) {
  _mqClient_cacheState_t *cs = s->cache_p.load();
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  // Whether an event is owed is found out under the mutex, but it is raised after the unlock, as
  // its callback may send a new request.
  bool ready = freeRecordLocked(cs, r);
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
  if (ready) raiseReadyToSend(s);
}

void _mqClient_cacheSession_complete(_mqClient_session_t *s, _mqClient_cacheRequest_t *r) {
  // Expects a request that _mqClient_session_delCacheRequest has taken out already, and the mutex
  // not held, as application callbacks run from here. A request that is not blocking is freed
  // before the return, so the caller must not touch it again.
  _mqClient_cacheState_t *cs = s->cache_p.load();
  // Live messages held for the request follow the cached ones.
  while (!r->held.empty()) {
    mqClient_opaqueMsg m = r->held.front();
    r->held.pop_front();
    mqClient_msg_t *mm = _mqClient_msg_lookup(m);
    // A non-zero result of the delivery means the message was kept. Otherwise, or when the handle
    // no longer resolves, it is freed here.
    if (mm == nullptr || !_mqClient_session_deliverMsg(s, mm)) mqClient_msg_free(&m);
  }
  // Held live messages do not count as data. A parent whose own responses were empty still ends as
  // OK if a sub-request succeeded, because includeComplete raises delivered for it.
  if (r->rc == MQCLIENT_OK && r->delivered == 0) {
    r->rc = MQCLIENT_INCOMPLETE;
    r->subCode = MQCLIENT_SUBCODE_CACHE_NO_DATA;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CACHE_NO_DATA, MQCLIENT_LOG_DEBUG, "No Data in Cache Response");
  }
  r->event.cacheEvent = 0;
  // Points into the record, so the topic is valid during the callback and not after it.
  r->event.topic = r->topic.c_str();
  r->event.rc = r->rc;
  r->event.subCode = r->subCode;
  r->event.cacheRequestId = r->requestId;
  // A blocking request belongs to the thread waiting in sendCacheRequest, which frees it after
  // reading the result, so this path must leave the record alive.
  if (r->blocking) {
    if (r->rc != MQCLIENT_OK) {
      // The waiting thread restores this copy as its own last error. If the last error here is
      // about something else, as it may be after held messages were delivered, its sub code
      // differs and is replaced, together with a text that fits the request.
      r->error = *mqClient_getLastErrorInfo();
      if (r->error.subCode != r->subCode) {
        const char *text = r->subCode == MQCLIENT_SUBCODE_PARAM_NULL_PTR ? "Cache session has been destroyed"
                           : r->subCode == MQCLIENT_SUBCODE_CACHE_REQUEST_CANCELLED
                               ? "Cache request has been cancelled"
                           : r->subCode == MQCLIENT_SUBCODE_CACHE_SUSPECT_DATA
                               ? "Suspect Data received from cache Cluster"
                               : "Cache Request did not complete successfully";
        r->error.subCode = r->subCode;
        r->error.responseCode = 400;
        snprintf(r->error.errorStr, sizeof r->error.errorStr, "%s", text);
      }
    }
    _MQCLIENT_MUTEX_LOCK(&cs->mutex);
    // State and signal are both set under the mutex, so the waiter cannot test the state and fall
    // asleep between the two. After the unlock the waiter may free the record, so r is not used
    // again.
    r->state = _MQCLIENT_CACHE_STATE_BLOCKED_DONE;
    _mqClient_condition_releaseBlockedWaiters(&r->cond, "cache request complete");
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    return;
  }
  _mqClient_cacheSession_t *owner = cacheSessionLookup(_mqClient_handleToOpaque(r->cacheSessionHandle));
  // A sub-request reports to its parent even when the cache session is gone. The application is
  // called just while its cache session exists and is not being destroyed; the PARAM_NULL_PTR sub
  // code is the mark doDestroyCmd leaves on the requests it ends.
  bool call = r->callback != nullptr &&
              (r->parent_p != nullptr || (owner != nullptr && r->subCode != MQCLIENT_SUBCODE_PARAM_NULL_PTR &&
                                          !owner->destroying.load()));
  if (call) r->callback(s->handle, &r->event, r->user_p);
  _mqClient_cacheSession_destroyRequestFsm(s, r);
}

// Runs as the callback of a sub-request: the event is the sub-request's, and parent is the record
// it was spawned for. That pointer stays good because a parent is removed together with its
// sub-requests.
void _mqClient_cacheSession_includeComplete(mqClient_opaqueSession session, mqClient_cacheSession_eventInfo_t *event,
                                            void *parent) {
  _mqClient_session_t *s = _mqClient_sessionLookup(session);
  if (s == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in _mqClient_cacheSession_includeComplete", session);
    return;
  }
  auto *p = static_cast<_mqClient_cacheRequest_t *>(parent);
  _mqClient_cacheState_t *cs = s->cache_p.load();
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  if (p->subRequests > 0) p->subRequests--;
  if (event->rc == MQCLIENT_OK) {
    // Adds 1 for the sub-request, not the number of its messages; that is enough to keep the
    // parent from ending as no data.
    p->delivered++;
  } else if (event->rc != MQCLIENT_INCOMPLETE || event->subCode != MQCLIENT_SUBCODE_CACHE_NO_DATA) {
    // An instance without data is no failure of the whole, so that case is left out above. Of
    // several other failures the last to arrive is reported: a time-out followed by suspect data
    // gives suspect data.
    p->rc = event->rc;
    p->subCode = event->subCode;
  }
  if (p->subRequests > 0) {
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    return;
  }
  if (p->state == _MQCLIENT_CACHE_STATE_WAIT_SUBS) {
    // Its own responses still come.
    p->state = _MQCLIENT_CACHE_STATE_SENT;
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    return;
  }
  _mqClient_session_delCacheRequest(s, p, true);
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
  _mqClient_cacheSession_complete(s, p);
}

void _mqClient_cacheRequestTimeoutCallback(mqClient_opaqueContext, void *user_p) {
  auto *r = static_cast<_mqClient_cacheRequest_t *>(user_p);
  auto *s = static_cast<_mqClient_session_t *>(r->session_p);
  _mqClient_cacheState_t *cs = s->cache_p.load();
  if (cs == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  // The request may have been taken out before the mutex was obtained, so it has to be found in
  // the list before it is changed.
  if (!listed(cs, r)) {
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_cacheRequestTimeoutCallback for invalid cacheRequest on %s",
                 s->logName);
    return;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_cacheRequestTimeoutCallback for cacheRequest on %s", r->topic.c_str());
  // The one-shot timer has fired and its id is spent; clearing it keeps
  // _mqClient_session_delCacheRequest from trying to stop it.
  r->timerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  r->rc = MQCLIENT_INCOMPLETE;
  r->subCode = MQCLIENT_SUBCODE_CACHE_TIMEOUT;
  cs->timeouts++;
  // Sub-requests still open go with their parent and do not report. If r is itself a sub-request,
  // its completion hands the time-out to the parent, which goes on waiting for the others.
  _mqClient_session_delCacheRequest(s, r, true);
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CACHE_TIMEOUT, MQCLIENT_LOG_INFO, "Cache Request Timed out");
  _mqClient_cacheSession_complete(s, r);
}

// ---- cancellation ----

void _mqClient_cacheSession_failAllRequests(_mqClient_session_t *s, mqClient_subCode_t subCode) {
  _mqClient_cacheState_t *cs = s->cache_p.load();
  if (cs == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  dropQueued(cs);
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
  // Copied before the loop because callbacks run during completion may overwrite the last error,
  // and each request is to give the same cause.
  mqClient_errorInfo_t cause = *mqClient_getLastErrorInfo();
  for (;;) {
    _MQCLIENT_MUTEX_LOCK(&cs->mutex);
    // Starts from the head each time, as the mutex was released for the completion and the list
    // may have changed. Busy requests are left to the response being handled, and sub-requests go
    // with their parents.
    _mqClient_cacheRequest_t *r = cs->head_p;
    while (r != nullptr && (r->busy || r->parent_p != nullptr)) r = r->next_p;
    if (r == nullptr) {
      _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
      return;
    }
    _mqClient_session_delCacheRequest(s, r, true);
    r->rc = MQCLIENT_INCOMPLETE;
    r->subCode = subCode;
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    // The session's own failure is the reason the request gives.
    if (cause.subCode == subCode)
      _mqClient_error_restore(&cause);
    else
      _mqClient_error_setSubCode(subCode, "Cache Request did not complete successfully");
    _mqClient_cacheSession_complete(s, r);
  }
}

// With the callbacks replaced, no request in the list reports to the application or to a parent. A
// subRequests of 0 makes each record stand alone: _mqClient_session_delCacheRequest looks for no
// sub-requests, and the cancellation meets them one by one in the list.
void _mqClient_cacheSession_disableCallbacks(_mqClient_session_t *s) {
  _mqClient_cacheState_t *cs = s->cache_p.load();
  if (cs == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  for (_mqClient_cacheRequest_t *r = cs->head_p; r != nullptr; r = r->next_p) {
    r->callback = noopCallback;
    r->subRequests = 0;
  }
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
}

// Ends the requests without running callbacks: waiting threads are woken and the other records are
// freed on the spot. The head of the list is read again on each turn because the mutex is let go
// during a wait.
void _mqClient_cacheSession_cancelForSessionDestroy(_mqClient_session_t *s) {
  _mqClient_cacheState_t *cs = s->cache_p.load();
  if (cs == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  dropQueued(cs);
  uint64_t waitStart = 0;
  uint64_t eventsAtStart = 0;
  while (cs->head_p != nullptr) {
    _mqClient_cacheRequest_t *r = cs->head_p;
    if (r->busy) {
      // The context thread is inside a response for it: wait a little.
      // Half a second with the loop not moving at all means it will not
      // come back to finish; after a second it is given up regardless.
      uint64_t now = _mqClient_getMonotonicTimeInUs();
      // The clock starts at the first look at a busy request and is reset once a request is ended,
      // so the next one gets a full wait of its own.
      if (waitStart == 0) {
        waitStart = now;
        eventsAtStart = s->context_p->fdEventCount.load(std::memory_order_relaxed);
      }
      // Say the event count is 40 at the start: still 40 after more than 500 ms ends the wait,
      // while at 41 it goes on until 1000 ms have passed.
      if (now - waitStart > 500000 && s->context_p->fdEventCount.load(std::memory_order_relaxed) == eventsAtStart) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                     "Detected context-thread not running in thread=%lld waiting for context thread=%lld to finish "
                     "handling a cache event for session '%s'",
                     (long long)pthread_self(), (long long)s->context_p->contextThread.threadID.load(), s->logName);
        // With busy cleared, the next turn takes the normal path below and cancels the request.
        r->busy = false;
        continue;
      }
      if (now - waitStart > 1000000) {
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                     "Timed out in thread=%lld waiting for context thread=%lld to finish cache event for session '%s'",
                     (long long)pthread_self(), (long long)s->context_p->contextThread.threadID.load(), s->logName);
        r->busy = false;
        continue;
      }
      // The context thread needs the mutex to finish with the request, so it is released during
      // the sleep.
      _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
      usleep(1000);
      _MQCLIENT_MUTEX_LOCK(&cs->mutex);
      continue;
    }
    waitStart = 0;
    _mqClient_session_delCacheRequest(s, r, true);
    r->rc = MQCLIENT_INCOMPLETE;
    r->subCode = MQCLIENT_SUBCODE_CACHE_INVALID_SESSION;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CACHE_INVALID_SESSION, MQCLIENT_LOG_DEBUG,
                       "CacheRequest cancelled by mqClient_session_destroy");
    // The waiter owns its record and frees it after waking; freeing it here would take the
    // condition from under it.
    if (r->blocking) {
      r->error = *mqClient_getLastErrorInfo();
      r->state = _MQCLIENT_CACHE_STATE_BLOCKED_DONE;
      _mqClient_condition_releaseBlockedWaiters(&r->cond, "cache request complete");
    } else {
      freeRecordLocked(cs, r);
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
}

// ---- the application's calls ----

namespace {

// Names are compared without regard to case. A value is stored after it has passed its check, and
// an unknown name is an error just like a bad value, so creation fails on a misspelt property.
int setProp(_mqClient_cacheSession_t *c, const char *name, const char *value) {
  long long v = 0;
  auto number = [&](long long lo, long long hi) { return _mqClient_parseLong(value, &v) && v >= lo && v <= hi; };
  bool ok = true;
  if (strcasecmp(name, "CACHESESSION_CACHE_NAME") == 0) {
    ok = value[0] != '\0' && strlen(value) <= _MQCLIENT_DMF_MAX_TOPIC;
    if (ok) c->cacheName = value;
  } else if (strcasecmp(name, "CACHESESSION_MAX_MSGS") == 0) {
    ok = number(0, UINT32_MAX);
    if (ok) c->maxMsgs = (uint32_t)v;
  } else if (strcasecmp(name, "CACHESESSION_MAX_AGE") == 0) {
    ok = number(0, INT32_MAX);
    if (ok) c->maxAge = (int32_t)v;
  } else if (strcasecmp(name, "CACHESESSION_REQUESTREPLY_TIMEOUT_MS") == 0) {
    ok = number(1000, INT32_MAX);
    if (ok) c->timeoutMs = (uint32_t)v;
  } else if (strcasecmp(name, "CACHESESSION_INCLUDE_OTHER_CLUSTERS") == 0) {
    ok = number(0, 1);
    if (ok) c->includeOtherClusters = v != 0;
  } else if (strcasecmp(name, "CACHESESSION_REPLY_TO") == 0) {
    // Empty is allowed here and makes buildCacheRequest use the session's own topic for the
    // answers.
    ok = strlen(value) <= _MQCLIENT_DMF_MAX_TOPIC;
    if (ok) c->replyTo = value;
  } else {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Unknown cache session property '%s' in mqClient_session_createCacheSession", name);
    return -1;
  }
  if (!ok)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Invalid value '%s' of cache session property '%s' in mqClient_session_createCacheSession", value,
                       name);
  return ok ? 0 : -1;
}

// The handle goes first, so that no new lookup can return the record while it is being deleted.
void freeCacheSession(_mqClient_cacheSession_t *c) {
  _mqClient_freeOpaqueHandle(c->handle);
  delete c;
}

// Runs on the context thread, so it does not cut into a response being handled there. The requests
// of this cache session are removed and completed one by one, then the record itself goes; if the
// session no longer resolves, that last step is all that is left.
int doDestroyCmd(void *arg) {
  auto *c = static_cast<_mqClient_cacheSession_t *>(arg);
  _mqClient_session_t *s = _mqClient_sessionLookup(c->session);
  _mqClient_cacheState_t *cs = s != nullptr ? s->cache_p.load() : nullptr;
  while (cs != nullptr) {
    _MQCLIENT_MUTEX_LOCK(&cs->mutex);
    // Starts again at the head after each completion, since the mutex was released in between.
    // Sub-requests are passed over, as they are removed with their parents.
    _mqClient_cacheRequest_t *r = cs->head_p;
    while (r != nullptr && (r->cacheSessionHandle != c->handle || r->parent_p != nullptr)) r = r->next_p;
    if (r == nullptr) {
      _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
      break;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_cacheSession_doDestroy found fsm '%p'", (void *)r);
    _mqClient_session_delCacheRequest(s, r, true);
    r->rc = MQCLIENT_INCOMPLETE;
    // This code keeps _mqClient_cacheSession_complete from calling the application; a thread
    // blocked on the request is woken and gets the error set below.
    r->subCode = MQCLIENT_SUBCODE_PARAM_NULL_PTR;
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    _mqClient_error_setSubCode(MQCLIENT_SUBCODE_PARAM_NULL_PTR, "Cache session has been destroyed");
    _mqClient_cacheSession_complete(s, r);
  }
  freeCacheSession(c);
  return 0;
}

// Lies on the stack of sendCacheRequest, so that call has to wait until startRequestCmd has
// returned; the command is sent with confirm set. destination points into the cache session's
// cacheName and is not a copy.
struct startArg {
  _mqClient_session_t *s;
  _mqClient_cacheRequest_t *r;
  const char *destination;
};

// Context thread: enters the request and sends its first message.
int startRequestCmd(void *arg) {
  auto *a = static_cast<startArg *>(arg);
  _mqClient_session_t *s = a->s;
  _mqClient_cacheRequest_t *r = a->r;
  _mqClient_cacheState_t *cs = s->cache_p.load();
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  // Sub-requests raise the same count without this check, so it can go past the limit and the test
  // has to be >= and not ==.
  if (cs->outstanding >= cs->limit) {
    // Makes freeRecordLocked report when there is room again, so an application that got Would
    // block is told when to try once more.
    cs->waitingForLimit = true;
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OK, MQCLIENT_LOG_DEBUG,
                       "mqClient_cacheSession_sendCacheRequest: %u cache requests outstanding on session '%s'",
                       (unsigned)cs->limit, s->logName);
    delete r;
    return MQCLIENT_WOULD_BLOCK;
  }
  if (_mqClient_session_addCacheRequest(s, r, true) != 0) {
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    delete r;
    return MQCLIENT_FAIL;
  }
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
  mqClient_opaqueMsg m = _mqClient_session_buildCacheRequest(s, r, r->requestType, a->destination, 0);
  if (m == nullptr || _mqClient_cacheSession_sendRequestMsg(s, m) != 0) {
    // Set aside because the removal below may overwrite the last error, and the caller is to see
    // why the send failed.
    mqClient_errorInfo_t why = *mqClient_getLastErrorInfo();
    _MQCLIENT_MUTEX_LOCK(&cs->mutex);
    _mqClient_session_delCacheRequest(s, r, true);
    _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
    _mqClient_cacheSession_destroyRequestFsm(s, r);
    _mqClient_error_restore(&why);
    return MQCLIENT_FAIL;
  }
  return MQCLIENT_IN_PROGRESS;
}

// Both public calls end up here with their message type. The checks and the filling of the record
// happen on the caller's thread, the entry into the table and the first message in startRequestCmd
// on the context thread.
mqClient_returnCode_t sendCacheRequest(mqClient_opaqueCacheSession cacheSession, const char *topic,
                                       uint64_t cacheRequestId, mqClient_cacheSession_eventCallbackFunc callback_p,
                                       void *user_p, uint32_t flags, uint32_t type, int64_t a, int64_t b,
                                       const char *fn) {
  _mqClient_cacheSession_t *c = cacheSessionLookup(cacheSession);
  if (c == nullptr || c->destroying.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Bad cache session pointer '%p' in %s",
                       cacheSession, fn);
    return MQCLIENT_FAIL;
  }
  if (topic == nullptr || topic[0] == '\0') {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Null or empty topic in %s", fn);
    return MQCLIENT_FAIL;
  }
  if (strlen(topic) > _MQCLIENT_DMF_MAX_TOPIC) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Topic of %u bytes is longer than %d in %s", (unsigned)strlen(topic), _MQCLIENT_DMF_MAX_TOPIC,
                       fn);
    return MQCLIENT_FAIL;
  }
  bool blocking = (flags & MQCLIENT_CACHEREQUEST_FLAGS_BLOCKING) != 0;
  if (!blocking && callback_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Null callback for a non-blocking %s",
                       fn);
    return MQCLIENT_FAIL;
  }
  _mqClient_sessionRef ref(c->session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || s->destroying.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Bad session pointer '%p' in %s",
                       c->session, fn);
    return MQCLIENT_FAIL;
  }
  // The context thread is the one that handles the response and the time-out, so a wait there
  // would hold up the very thing it waits for.
  if (blocking && _mqClient_isContextThread(s->context_p)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, MQCLIENT_LOG_WARNING,
                       "%s cannot block in the context thread of session '%s'", fn, s->logName);
    return MQCLIENT_FAIL;
  }
  _mqClient_cacheState_t *cs = _mqClient_cacheState_get(s);
  _mqClient_cacheRequest_t *r = cs != nullptr ? _mqClient_cacheRequest_new() : nullptr;
  if (r == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate memory for cacheRequest in mqClient_cacheSession_sendCacheRequest");
    return MQCLIENT_FAIL;
  }
  r->topic = topic;
  r->replyTo = c->replyTo;
  r->param32 = c->maxMsgs;
  r->requestType = type;
  // Sequence bounds come with the call. For the other type the age limit of the cache session is
  // used, and a and b are ignored.
  if (type == _MQCLIENT_CACHE_MSGTYPE_GETSEQREQUEST) {
    r->paramA = a;
    r->paramB = b;
  } else {
    r->paramA = c->maxAge;
    r->paramB = 0;
  }
  r->flagA = c->includeOtherClusters;
  r->flagB = false;
  r->timeoutMs = c->timeoutMs;
  // Fulfil is tested first, so it wins when both bits are set; with neither, live messages flow
  // through.
  r->liveDataAction = (flags & MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_FULFILL) ? _MQCLIENT_CACHE_LIVEDATA_FULFILL
                      : (flags & MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_QUEUE) ? _MQCLIENT_CACHE_LIVEDATA_QUEUE
                                                                            : _MQCLIENT_CACHE_LIVEDATA_FLOWTHRU;
  r->callback = callback_p;
  r->user_p = user_p;
  r->cacheSessionHandle = c->handle;
  r->requestId = cacheRequestId;
  r->blocking = blocking;
  r->session_p = s;
  if (blocking) {
    // The condition is tied to the cache mutex, the one under which the completion sets the state.
    if (_mqClient_condition_init(_MQCLIENT_COND_CACHE_REQUEST_REPLY, &r->cond, s, &cs->mutex, MQCLIENT_LOG_NOTICE) !=
        0) {
      delete r;
      return MQCLIENT_FAIL;
    }
    r->condInit = true;
    _mqClient_condition_setTimeout(&r->cond, -1);
  }
  startArg arg{s, r, c->cacheName.c_str()};
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_CACHESESSION_FUNC;
  cmd.confirm = 1;
  cmd.arg.ptr_p = &arg;
  cmd.u.func.func_p = (void *)startRequestCmd;
  int rc = _mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.func, false, fn);
  // A request that is not blocking may have been completed and freed already, and a refused one
  // was deleted by startRequestCmd, so r must not be read on this path.
  if (rc != MQCLIENT_IN_PROGRESS || !blocking) return (mqClient_returnCode_t)rc;
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  // The state is tested under the mutex before each wait: an answer that came before the lock was
  // taken means no wait at all, and a wake-up without a completion goes round again.
  while (r->state != _MQCLIENT_CACHE_STATE_BLOCKED_DONE)
    if (_mqClient_condition_wait(&r->cond, _mqClient_condition_calcAbsExpTime(&r->cond), fn) < 0 &&
        r->state != _MQCLIENT_CACHE_STATE_BLOCKED_DONE) {
      // Nothing completes it any more: left to the session's teardown.
      _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
      return MQCLIENT_FAIL;
    }
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);
  // Result and error are copied out first, because the next call frees the record.
  mqClient_returnCode_t out = r->rc;
  mqClient_errorInfo_t err = r->error;
  _mqClient_cacheSession_destroyRequestFsm(s, r);
  if (out != MQCLIENT_OK) _mqClient_error_restore(&err);
  return out;
}

}  // namespace

// Fills the record privately and registers its handle last, so a failure before that needs no more
// than a delete, and the caller's reference stays null.
extern "C" mqClient_returnCode_t mqClient_session_createCacheSession(mqClient_propertyArray props,
                                                                     mqClient_opaqueSession session,
                                                                     mqClient_opaqueCacheSession *cacheSession_p) {
  if (cacheSession_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null cache session reference in mqClient_session_createCacheSession");
    return MQCLIENT_FAIL;
  }
  *cacheSession_p = nullptr;
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || s->destroying.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_createCacheSession", session);
    return MQCLIENT_FAIL;
  }
  auto *c = new (std::nothrow) _mqClient_cacheSession_t();
  if (c == nullptr || _mqClient_cacheState_get(s) == nullptr) {
    delete c;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate memory for cache session in mqClient_session_createCacheSession");
    return MQCLIENT_FAIL;
  }
  for (uint32_t i = 0; props != nullptr && props[i] != nullptr; i += 2) {
    const char *value = props[i + 1] != nullptr ? props[i + 1] : "";
    // Properties with another prefix are skipped without complaint; 13 is the length of the
    // prefix. With the prefix, an unknown name fails in setProp.
    if (strncasecmp(props[i], "CACHESESSION_", 13) != 0) continue;
    if (setProp(c, props[i], value) != 0) {
      delete c;
      return MQCLIENT_FAIL;
    }
  }
  if (c->cacheName.empty()) {
    delete c;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "No CACHESESSION_CACHE_NAME in mqClient_session_createCacheSession");
    return MQCLIENT_FAIL;
  }
  c->session = session;
  c->handle = _mqClient_allocOpaqueHandle(c, _MQCLIENT_HANDLE_CACHE_SESSION);
  if (c->handle == 0) {
    delete c;
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Cache session '%p' for cache '%s' created on session '%s'",
               _mqClient_handleToOpaque(c->handle), c->cacheName.c_str(), s->logName);
  *cacheSession_p = _mqClient_handleToOpaque(c->handle);
  return MQCLIENT_OK;
}

// Marks the cache session here and leaves the cancelling of its requests to doDestroyCmd on the
// context thread. When called from that thread itself, the requests are still there when this
// returns.
extern "C" mqClient_returnCode_t mqClient_cacheSession_destroy(mqClient_opaqueCacheSession *cacheSession_p) {
  if (!_mqClient_isInitialized()) {
    MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "mqClient_initialize not called before mqClient_cacheSession_destroy");
    return MQCLIENT_FAIL;
  }
  if (cacheSession_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null cache session reference in mqClient_cacheSession_destroy");
    return MQCLIENT_FAIL;
  }
  _mqClient_cacheSession_t *c = cacheSessionLookup(*cacheSession_p);
  if (c == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad cache session pointer '%p' in mqClient_cacheSession_destroy", *cacheSession_p);
    return MQCLIENT_FAIL;
  }
  // The exchange lets exactly one caller go on. Another that comes while the handle still resolves
  // gets OK and leaves the freeing to the first.
  if (c->destroying.exchange(true)) return MQCLIENT_OK;
  *cacheSession_p = nullptr;
  _mqClient_sessionRef ref(c->session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || s->destroying.load()) {
    // The session's destroy cancelled the requests already.
    freeCacheSession(c);
    return MQCLIENT_OK;
  }
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_CACHESESSION_FUNC;
  cmd.confirm = 1;
  cmd.arg.ptr_p = c;
  cmd.u.func.func_p = (void *)doDestroyCmd;
  // Queued even from the context thread: a destroy from inside a cache
  // callback must not free requests under the response that called back.
  // The command owns the record and finds its session by handle.
  int rc = _mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.func, true, "mqClient_cacheSession_destroy");
  return rc == 0 ? MQCLIENT_OK : MQCLIENT_FAIL;
}

extern "C" mqClient_returnCode_t mqClient_cacheSession_sendCacheRequest(
    mqClient_opaqueCacheSession cacheSession, const char *topic, uint64_t cacheRequestId,
    mqClient_cacheSession_eventCallbackFunc callback_p, void *user_p, uint32_t flags) {
  return sendCacheRequest(cacheSession, topic, cacheRequestId, callback_p, user_p, flags,
                          _MQCLIENT_CACHE_MSGTYPE_GETREQUEST, 0, 0, "mqClient_cacheSession_sendCacheRequest");
}

// Both bounds are sent as 64-bit fields, and again in each request for a next part, since
// buildCacheRequest treats the next sequence type as wide too.
extern "C" mqClient_returnCode_t mqClient_cacheSession_sendCacheRequestSequence(
    mqClient_opaqueCacheSession cacheSession, const char *topic, uint64_t cacheRequestId,
    mqClient_cacheSession_eventCallbackFunc callback_p, void *user_p, uint32_t flags, int64_t startSeq,
    int64_t endSeq) {
  return sendCacheRequest(cacheSession, topic, cacheRequestId, callback_p, user_p, flags,
                          _MQCLIENT_CACHE_MSGTYPE_GETSEQREQUEST, startSeq, endSeq,
                          "mqClient_cacheSession_sendCacheRequestSequence");
}

// Reads the marks that cachedDataCallback set: 0 for a live message or a handle that does not
// resolve, 1 for a cached message, 2 for one from a suspect response. Holding a live message for a
// request does not mark it, so that gives 0 as well.
extern "C" int32_t mqClient_msg_isCacheMsg(mqClient_opaqueMsg msg) {
  mqClient_msg_t *m = _mqClient_msg_lookup(msg);
  if (m == nullptr || !(m->msgFlags & _MQCLIENT_MSG_FLAGS_FROM_CACHE)) return 0;
  return (m->msgFlags & _MQCLIENT_MSG_FLAGS_CACHE_SUSPECT) ? 2 : 1;
}
