// Event queues carry dispatcher events from the context thread to a
// consumer; an optional plug-in may refuse events on enqueue.
#pragma once

#include <cstdint>

#include "mqClientCondition.h"

enum _mqClient_queueEventType : uint8_t {
  _MQCLIENT_QUEUE_EVENT_WAKEUP = 0,
  _MQCLIENT_QUEUE_EVENT_MSG = 1,
  _MQCLIENT_QUEUE_EVENT_FLOW_MSG = 2,
  _MQCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY = 3,
  _MQCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK = 4,
  _MQCLIENT_QUEUE_EVENT_SHUTDOWN = 5,
};

typedef struct _mqClient_queueEvent {
  uint8_t type;
  void *payload[3];  // message events: owner, message
} _mqClient_queueEvent_t;

#define MQCLIENT_QUEUE_PLUGIN_NO_ENQUEUE 1
typedef int32_t (*_mqClient_queuePlugIn)(const _mqClient_queueEvent_t *event_p, void *user_p);

typedef struct _mqClient_queueNode {
  struct _mqClient_queueNode *next_p;  // first word: free-list link
  _mqClient_queueEvent_t event;
} _mqClient_queueNode_t;

typedef struct _mqClient_queue {
  _mqClient_queueNode_t *head_p, *tail_p;
  _mqClient_mutex_t mutex;
  _mqClient_condition_t cond;
  uint32_t queueNum;
  uint32_t size;
  _mqClient_queuePlugIn plugIn;
  void *plugInUser_p;
} _mqClient_queue_t;

// Message events own their message; flushing frees it through this.
extern void (*_mqClient_queue_freeMsg_g)(void *msg_p);

int _mqClient_queue_create(_mqClient_queue_t **queue_pp, uint32_t queueNum, bool dispatcher,
                           _mqClient_queuePlugIn plugIn, void *plugInUser_p);
int mqClient_queue_enqueue(_mqClient_queue_t *q, const _mqClient_queueEvent_t *event_p);
// Takes the head event, waiting up to absExpiryUs (a monotonic time, see
// _mqClient_expiryAfterUs; 0: forever). 0 taken, 1 timed out, -1 failed
// (the queue is being destroyed).
int _mqClient_queue_dequeue(_mqClient_queue_t *q, _mqClient_queueEvent_t *event_p, uint64_t absExpiryUs);
int _mqClient_queue_flush(_mqClient_queue_t *q);
// Takes out every event take() says yes to (it then owns what the event
// carries), in order; the others stay as they were. The number taken.
uint32_t _mqClient_queue_removeIf(_mqClient_queue_t *q, bool (*take)(const _mqClient_queueEvent_t *event_p, void *user_p),
                                  void *user_p);
void _mqClient_queue_failWaiters(_mqClient_queue_t *q);
int _mqClient_queue_stubPlugIn(_mqClient_queue_t *q);
int mqClient_queue_destroy(_mqClient_queue_t **queue_pp);
const char *_mqClient_queueEventName(uint32_t type);
