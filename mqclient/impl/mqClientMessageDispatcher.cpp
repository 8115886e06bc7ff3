// The message dispatcher's queue, thread and teardown.
#include "mqClientMessageDispatcher.h"

#include <cstdlib>

#include "mqClientLog.h"

namespace {

void *dispatcherThread(void *arg_p) {
  auto *d = static_cast<_mqClient_messageDispatcher_t *>(arg_p);
  // Ends at the stop element, so that every event queued before it is
  // handled; the running flag only tells the thread's owner it is stopping.
  for (;;) {
    _mqClient_queueEvent_t e{};
    int rc = _mqClient_queue_dequeue(d->queue_p, &e, 0);
    if (rc < 0 || e.type == _MQCLIENT_QUEUE_EVENT_SHUTDOWN) break;
    if (rc != 0) continue;
    if (d->handler != nullptr)
      d->handler(&e, d->user_p);
    else if (e.type == _MQCLIENT_QUEUE_EVENT_MSG && _mqClient_queue_freeMsg_g != nullptr && e.payload[1] != nullptr)
      _mqClient_queue_freeMsg_g(e.payload[1]);  // a message event owns its message
  }
  return nullptr;
}

}  // namespace

int _mqClient_messageDispatcher_create(_mqClient_messageDispatcher_t **d_pp, uint32_t queueNum,
                                       _mqClient_dispatcherHandler handler, void *user_p) {
  auto *d = static_cast<_mqClient_messageDispatcher_t *>(calloc(1, sizeof(_mqClient_messageDispatcher_t)));
  if (d == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for message dispatcher %u", queueNum);
    return -1;
  }
  d->thread.name = "Message Dispatcher Thread";
  d->handler = handler;
  d->user_p = user_p;
  if (_mqClient_queue_create(&d->queue_p, queueNum, true, nullptr, nullptr) != 0) {
    free(d);
    return -1;
  }
  if (_mqClient_startThread(&d->thread, dispatcherThread, d) != 0) {
    mqClient_queue_destroy(&d->queue_p);
    free(d);
    return -1;
  }
  *d_pp = d;
  return 0;
}

int _mqClient_messageDispatcher_destroy(_mqClient_messageDispatcher_t **d_pp) {
  _mqClient_messageDispatcher_t *d = d_pp != nullptr ? *d_pp : nullptr;
  if (d != nullptr) {
    d->thread.running.store(false);
    _mqClient_queueEvent_t stop{};
    stop.type = _MQCLIENT_QUEUE_EVENT_SHUTDOWN;
    if (mqClient_queue_enqueue(d->queue_p, &stop) != 0)
      _mqClient_queue_failWaiters(d->queue_p);  // no room for the stop element: wake the thread another way
    _mqClient_stopThread(&d->thread);
    mqClient_queue_destroy(&d->queue_p);
    free(d);
    *d_pp = nullptr;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_messageDispatcher_destroy done");
  return 0;
}
