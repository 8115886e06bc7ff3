// A message dispatcher: an event queue with a thread of its own that takes
// the events off it and hands them to a handler, so that slow application
// work runs off the context thread. The context keeps at most one and
// stops it when it is destroyed.
#pragma once

#include "mqClientContextInt.h"
#include "mqClientQueue.h"

// Called on the dispatcher thread for each event but the stop element.
typedef void (*_mqClient_dispatcherHandler)(const _mqClient_queueEvent_t *event_p, void *user_p);

typedef struct _mqClient_messageDispatcher {
  _mqClient_queue_t *queue_p;
  _mqClient_threadInfo_t thread;  // "Message Dispatcher Thread"
  _mqClient_dispatcherHandler handler;
  void *user_p;
} _mqClient_messageDispatcher_t;

// Makes the queue and starts its thread; 0, or -1 with the error set.
int _mqClient_messageDispatcher_create(_mqClient_messageDispatcher_t **d_pp, uint32_t queueNum,
                                       _mqClient_dispatcherHandler handler, void *user_p);
// Stops the thread after the events queued before the stop element, joins
// it, frees the queue (events still in it are flushed) and clears *d_pp;
// nothing to do when *d_pp is null. 0. Any thread but the dispatcher's.
int _mqClient_messageDispatcher_destroy(_mqClient_messageDispatcher_t **d_pp);
