// Event queues (see mqClientQueue.h). Nodes come from a process-wide
// free list (a pool stack) and go back to it.
#include "mqClientQueue.h"

#include <cstdlib>
#include <cstring>

#include "mqClientInt.h"

// Keeps each event queue as a linked first-in, first-out list guarded by its own mutex and
// condition. Enqueue asks the plug-in, copies the event into a node and wakes waiters; dequeue
// sleeps until there is a head, copies it out and recycles the node. The head, tail and size of a
// live queue change together under the mutex. Destroy drains the list and fails the waiters before
// it releases the condition, mutex and queue.
void (*_mqClient_queue_freeMsg_g)(void *msg_p) = nullptr;

namespace {

// The node comes back with stale or uninitialised contents, so the caller must fill in next_p and
// event. Null means the pool was empty and malloc failed too.
_mqClient_queueNode_t *takeNode() {
  void *n = _mqClient_poolStack_pop(&_mqClient_globalInfo_g.freeQueueEltList);
  if (n == nullptr) n = malloc(sizeof(_mqClient_queueNode_t));
  return static_cast<_mqClient_queueNode_t *>(n);
}

void returnNode(_mqClient_queueNode_t *n) { _mqClient_poolStack_push(&_mqClient_globalInfo_g.freeQueueEltList, n); }

// Put in place by _mqClient_queue_stubPlugIn; its answer makes each later enqueue drop the event
// and still return 0.
int32_t refuseAll(const _mqClient_queueEvent_t *, void *) { return MQCLIENT_QUEUE_PLUGIN_NO_ENQUEUE; }

}  // namespace

const char *_mqClient_queueEventName(uint32_t type) {
  switch (type) {
    case _MQCLIENT_QUEUE_EVENT_WAKEUP: return "_MQCLIENT_QUEUE_EVENT_WAKEUP";
    case _MQCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY: return "_MQCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY";
    case _MQCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK: return "_MQCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK";
    case _MQCLIENT_QUEUE_EVENT_SHUTDOWN: return "_MQCLIENT_QUEUE_EVENT_SHUTDOWN";
    default: return "Unknown";
  }
}

int _mqClient_queue_create(_mqClient_queue_t **queue_pp, uint32_t queueNum, bool dispatcher,
                           _mqClient_queuePlugIn plugIn, void *plugInUser_p) {
  auto *q = static_cast<_mqClient_queue_t *>(calloc(1, sizeof(_mqClient_queue_t)));
  if (q == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL, "Could not allocate memory for queue %u",
                       queueNum);
    return -1;
  }
  // The mutex goes first because the condition is initialised with its address.
  if (_mqClient_mutexInit(&q->mutex) != 0 ||
      _mqClient_condition_init(dispatcher ? _MQCLIENT_COND_DISPATCHER_QUEUE_NOT_EMPTY : _MQCLIENT_COND_QUEUE_NOT_EMPTY,
                               &q->cond, q, &q->mutex, MQCLIENT_LOG_NOTICE) != 0) {
    free(q);
    return -1;
  }
  q->queueNum = queueNum;
  q->plugIn = plugIn;
  q->plugInUser_p = plugInUser_p;
  *queue_pp = q;
  return 0;
}

int mqClient_queue_enqueue(_mqClient_queue_t *q, const _mqClient_queueEvent_t *event_p) {
  if (q == nullptr || event_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Null reference in mqClient_queue_enqueue");
    return -1;
  }
  _MQCLIENT_MUTEX_LOCK(&q->mutex);
  // Runs under the queue mutex, so a slow plug-in holds up consumers too. A refusal returns 0, so
  // 0 means no error, not that the event was stored.
  if (q->plugIn != nullptr && q->plugIn(event_p, q->plugInUser_p) == MQCLIENT_QUEUE_PLUGIN_NO_ENQUEUE) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "mqClient_queue_enqueue: the Queue PlugIn returns MQCLIENT_QUEUE_PLUGIN_NO_ENQUEUE, queue (%d)",
                 (int)q->queueNum);
    _MQCLIENT_MUTEX_UNLOCK(&q->mutex);
    return 0;
  }
  _mqClient_queueNode_t *n = takeNode();
  if (n == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "_mqClient_queue_enqueue: could not allocate memory for a queue event");
    _MQCLIENT_MUTEX_UNLOCK(&q->mutex);
    return -1;
  }
  n->next_p = nullptr;
  n->event = *event_p;
  if (q->tail_p) q->tail_p->next_p = n; else q->head_p = n;
  q->tail_p = n;
  ++q->size;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_queue_enqueue: enqueue an event, queue %d", (int)q->queueNum);
  _mqClient_condition_releaseBlockedWaiters(&q->cond, "_mqClient_queue_enqueue");
  _MQCLIENT_MUTEX_UNLOCK(&q->mutex);
  return 0;
}

int _mqClient_queue_dequeue(_mqClient_queue_t *q, _mqClient_queueEvent_t *event_p, uint64_t absExpiryUs) {
  _MQCLIENT_MUTEX_LOCK(&q->mutex);
  // Tests again after each wake-up, since another consumer may have taken the event before this
  // thread got the mutex back.
  while (q->head_p == nullptr) {
    int rc = _mqClient_condition_wait(&q->cond, absExpiryUs, "_mqClient_queue_dequeue");
    if (rc != 0) {
      _MQCLIENT_MUTEX_UNLOCK(&q->mutex);
      return rc == 1 ? 1 : -1;
    }
  }
  _mqClient_queueNode_t *n = q->head_p;
  q->head_p = n->next_p;
  // Without this reset the next enqueue would link its node behind a recycled one and leave head_p
  // null.
  if (q->head_p == nullptr) q->tail_p = nullptr;
  --q->size;
  *event_p = n->event;
  _MQCLIENT_MUTEX_UNLOCK(&q->mutex);
  returnNode(n);
  return 0;
}

int _mqClient_queue_flush(_mqClient_queue_t *q) {
  if (q == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Null queue reference in mqClient_queue_flush");
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_queue_flush: queenNum %d, size %d", (int)q->queueNum, (int)q->size);
  _MQCLIENT_MUTEX_LOCK(&q->mutex);
  _mqClient_queueNode_t *n = q->head_p;
  q->head_p = q->tail_p = nullptr;
  q->size = 0;
  while (n != nullptr) {
    // The link is read before returnNode, because the pool reuses the node's first word.
    _mqClient_queueNode_t *next = n->next_p;
    uint8_t t = n->event.type;
    // Only the two message types have payload[1] released through the hook; other types are just
    // logged by name.
    if (t == _MQCLIENT_QUEUE_EVENT_MSG || t == _MQCLIENT_QUEUE_EVENT_FLOW_MSG) {
      if (n->event.payload[1] != nullptr && _mqClient_queue_freeMsg_g != nullptr)
        _mqClient_queue_freeMsg_g(n->event.payload[1]);
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_queue_flush: flushed '%s' from queue", _mqClient_queueEventName(t));
    }
    returnNode(n);
    n = next;
  }
  _MQCLIENT_MUTEX_UNLOCK(&q->mutex);
  return 0;
}

uint32_t _mqClient_queue_removeIf(_mqClient_queue_t *q, bool (*take)(const _mqClient_queueEvent_t *event_p, void *user_p),
                                  void *user_p) {
  uint32_t taken = 0;
  _MQCLIENT_MUTEX_LOCK(&q->mutex);
  // link addresses the pointer that leads to the current node, so removing the head needs no
  // special case. With A, B, C queued and only B taken, A's next_p is rewritten to lead to C, last
  // ends as C, and size drops from 3 to 2.
  _mqClient_queueNode_t **link = &q->head_p;
  _mqClient_queueNode_t *last = nullptr;
  while (*link != nullptr) {
    _mqClient_queueNode_t *n = *link;
    if (!take(&n->event, user_p)) {
      last = n;
      link = &n->next_p;
      continue;
    }
    *link = n->next_p;
    --q->size;
    ++taken;
    returnNode(n);
  }
  // The last node kept, or null if none was, which agrees with an empty head_p.
  q->tail_p = last;
  _MQCLIENT_MUTEX_UNLOCK(&q->mutex);
  return taken;
}

void _mqClient_queue_failWaiters(_mqClient_queue_t *q) {
  if (q == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null queue reference in _mqClient_queue_failWaiters");
    return;
  }
  _mqClient_condition_failAllWaiters(&q->cond, "_mqClient_queue_destroy");
}

// Events already queued stay and can still be dequeued; plugInUser_p keeps its value, which
// refuseAll ignores.
int _mqClient_queue_stubPlugIn(_mqClient_queue_t *q) {
  if (q == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null queue reference in _mqClient_queue_stubPlugIn");
    return -1;
  }
  _MQCLIENT_MUTEX_LOCK(&q->mutex);
  q->plugIn = refuseAll;
  _MQCLIENT_MUTEX_UNLOCK(&q->mutex);
  return 0;
}

int mqClient_queue_destroy(_mqClient_queue_t **queue_pp) {
  if (queue_pp == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null queue reference in mqClient_queue_destroy");
    return -1;
  }
  _mqClient_queue_t *q = *queue_pp;
  // Destroy nulls the caller's pointer, so a second call through the same variable ends here.
  if (q == nullptr) return 0;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_queue_destroy: queue (%d) with pointer '%p' is destroyed.",
               (int)q->queueNum, (void *)q);
  // Has to precede the teardown below: flushing locks the mutex and releases the messages still
  // queued.
  _mqClient_queue_flush(q);
  _mqClient_queue_failWaiters(q);
  _mqClient_condition_destroy(&q->cond);
  _mqClient_mutexDestroy(&q->mutex);
  free(q);
  *queue_pp = nullptr;
  return 0;
}
