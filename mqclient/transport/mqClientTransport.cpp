// Editing a channel's stack of transport layers. A layer record is small
// and lives from the edit that adds it until the stack is replaced or
// freed; the private records it points at belong to the channel.
#include "mqClientTransport.h"

#include <cstdlib>
#include <cstring>

#include "impl/mqClientLog.h"

// Gives an empty string for a missing owner or name, so the result can go straight into a %s.
const char *_mqClient_transportOwner_name(const _mqClient_transportOwner_t *o) {
  return o != nullptr && o->name_p != nullptr ? o->name_p : "";
}

const char *_mqClient_transportOwner_describe(_mqClient_transportOwner_t *o) {
  if (o == nullptr || o->describe == nullptr) return "";
  return o->describe(o);
}

// Replaces the whole stack with one bottom layer. The old records are freed at once, not retired,
// so no flush may still be inside them. ops is copied into the record, while name and data_p are
// kept as pointers and must outlive it.
int _mqClient_channel_setTransport(_mqClient_transport_t **head_pp, const _mqClient_transportOps_t *ops,
                                   mqClient_context_fdCallbackFunc upcall, void *upcallUser_p,
                                   void *data_p, const char *name, int32_t connErrorLogLevel) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_channel_setTransport(transData_p='%p', name='%s'", data_p, name);
  // The old stack goes before the allocation, so a failure below leaves the channel with an empty
  // head slot, not with its former layers.
  _mqClient_channel_freeTransports(*head_pp);
  *head_pp = nullptr;
  auto *t = static_cast<_mqClient_transport_t *>(calloc(1, sizeof(_mqClient_transport_t)));
  if (t == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "_mqClient_channel_setTransport: could not allocate memory for new transport");
    return MQCLIENT_FAIL;
  }
  t->ops = *ops;
  t->upcall = upcall;
  t->upcallUser_p = upcallUser_p;
  t->data_p = data_p;
  t->name = name;
  t->connErrorLogLevel = connErrorLogLevel;
  t->below = nullptr;
  t->aboveLink_pp = head_pp;
  *head_pp = t;
  return MQCLIENT_OK;
}

// Puts a layer on top of the stack. With TCP reporting to the owner, adding compression makes TCP
// report to the compression layer's fdCallback, and compression takes over the owner's upcall.
// When the allocation fails, the stack stays as it was.
int _mqClient_channel_addTransport(_mqClient_transport_t **head_pp, const _mqClient_transportOps_t *ops,
                                   void *data_p, const char *name) {
  _mqClient_transport_t *old = *head_pp;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "_mqClient_channel_addTransport(transport_p='%p:%s', transData_p='%p', name='%s'",
               (void *)old, old ? old->name : "", data_p, name);
  auto *t = static_cast<_mqClient_transport_t *>(calloc(1, sizeof(_mqClient_transport_t)));
  if (t == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "_mqClient_channel_addTransport: could not allocate memory for new transport");
    return MQCLIENT_FAIL;
  }
  t->ops = *ops;
  t->data_p = data_p;
  t->name = name;
  t->below = old;
  t->aboveLink_pp = head_pp;
  // On an empty stack there is no upcall to take over; the zeroed record keeps a null one and its
  // events end there.
  if (old != nullptr) {
    t->upcall = old->upcall;
    t->upcallUser_p = old->upcallUser_p;
    t->connErrorLogLevel = old->connErrorLogLevel;
    old->upcall = ops->fdCallback;
    old->upcallUser_p = t;
    // The old top now hangs in the new record's below field, the slot unlinkTransport rewrites if
    // that layer leaves later.
    old->aboveLink_pp = &t->below;
  }
  *head_pp = t;
  return MQCLIENT_OK;
}

namespace {

// Undoes addTransport for a layer at any height but the lowest, which has nothing beneath it to
// inherit its upcall. The record itself stays allocated; the caller frees or retires it.
int unlinkTransport(_mqClient_transport_t *t) {
  if (t == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "_mqClient_channel_dropTransport: NULL transport");
    return MQCLIENT_FAIL;
  }
  if (t->below == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "_mqClient_channel_dropTransport: cannot drop lowest level transport");
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_channel_dropTransport(transport_p='%p', name='%s'", (void *)t,
               t->name);
  _mqClient_transport_t *b = t->below;
  b->upcall = t->upcall;
  b->upcallUser_p = t->upcallUser_p;
  b->aboveLink_pp = t->aboveLink_pp;
  // Beware: a flush runs outside the send lock and follows the below links
  // (passFlush) while this relinks them; the layer above this one, and this
  // layer kept for a flush still inside it, are read by that flush.
  __atomic_store_n(t->aboveLink_pp, b, __ATOMIC_RELEASE);
  // With below cleared, freeing this record later stops at it and does not run on into the layers
  // still in use.
  __atomic_store_n(&t->below, static_cast<_mqClient_transport_t *>(nullptr), __ATOMIC_RELEASE);
  t->aboveLink_pp = nullptr;
  return MQCLIENT_OK;
}

}  // namespace

int _mqClient_channel_dropTransport(_mqClient_transport_t *t) {
  int rc = unlinkTransport(t);
  if (rc == MQCLIENT_OK) free(t);
  return rc;
}

int _mqClient_transportOwner_leave(_mqClient_transportOwner_t *o, _mqClient_transport_t *t) {
  int rc = unlinkTransport(t);
  if (rc == MQCLIENT_OK) _mqClient_transportOwner_retire(o, t);
  return rc;
}

// Empties the slot that held top, so a flush starting afterwards finds no stack there. A layer
// coming from unlinkTransport has no slot left to empty.
void _mqClient_transportOwner_retire(_mqClient_transportOwner_t *o, _mqClient_transport_t *top) {
  if (top == nullptr) return;
  if (top->aboveLink_pp != nullptr && *top->aboveLink_pp == top) *top->aboveLink_pp = nullptr;
  top->aboveLink_pp = nullptr;
  if (o == nullptr || o->flushers == 0) {
    _mqClient_channel_freeTransports(top);
    return;
  }
  // Only the top record is chained; the layers under it stay reachable through their below links.
  top->retiredNext = o->retired_p;
  o->retired_p = top;
}

int _mqClient_transportOwner_flush(_mqClient_transportOwner_t *o, _mqClient_transport_t *const *head_pp) {
  _mqClient_mutex_t *lock = o->sendLock_p;
  if (lock != nullptr) _MQCLIENT_MUTEX_LOCK(lock);
  _mqClient_transport_t *t = *head_pp;
  // Counted under the same lock that covers reading the head, so a retire cannot see zero flushers
  // while this thread already holds the pointer.
  if (t != nullptr) ++o->flushers;
  if (lock != nullptr) _MQCLIENT_MUTEX_UNLOCK(lock);
  if (t == nullptr) return MQCLIENT_OK;
  int rc = t->ops.flush(t);
  _mqClient_transport_t *gone = nullptr;
  if (lock != nullptr) _MQCLIENT_MUTEX_LOCK(lock);
  // With two flushes inside, the first to leave brings the count to 1 and frees nothing; the
  // second brings it to 0 and takes the whole chain, which it frees after unlocking.
  if (--o->flushers == 0) {
    gone = o->retired_p;
    o->retired_p = nullptr;
  }
  if (lock != nullptr) _MQCLIENT_MUTEX_UNLOCK(lock);
  while (gone != nullptr) {
    // Read first, because the link lies in the record about to be freed.
    _mqClient_transport_t *next = gone->retiredNext;
    _mqClient_channel_freeTransports(gone);
    gone = next;
  }
  return rc;
}

// Frees the layer records from top downwards, but not what their data_p points at. NULL is
// accepted.
void _mqClient_channel_freeTransports(_mqClient_transport_t *top) {
  // Only the first layer's above-link can be cleared: those of the layers
  // below point into the records freed here.
  if (top != nullptr && top->aboveLink_pp != nullptr && *top->aboveLink_pp == top) *top->aboveLink_pp = nullptr;
  while (top != nullptr) {
    _mqClient_transport_t *b = top->below;
    free(top);
    top = b;
  }
}

_mqClient_transport_t *_mqClient_transport_find(_mqClient_transport_t *top, const char *name) {
  for (; top != nullptr; top = top->below)
    if (strcmp(top->name, name) == 0) return top;
  return nullptr;
}

int _mqClient_transport_passFlush(_mqClient_transport_t *t) {
  // Any thread: the link may be rewritten meanwhile (unlinkTransport). Both
  // the old layer below (kept until the flush leaves) and the new one are
  // safe to flush.
  _mqClient_transport_t *below = __atomic_load_n(&t->below, __ATOMIC_ACQUIRE);
  // Nothing below means the lowest layer, or one already unlinked; either way the flush ends with
  // OK.
  return below != nullptr ? below->ops.flush(below) : MQCLIENT_OK;
}

int _mqClient_transport_passClose(_mqClient_transport_t *t) {
  return t->below != nullptr ? t->below->ops.close(t->below) : MQCLIENT_OK;
}

// A command sinks layer by layer until one handles it; the error is set only where no layer is
// left below.
int _mqClient_transport_passControl(_mqClient_transport_t *t, uint64_t command, void *arg_p) {
  if (t->below != nullptr) return t->below->ops.control(t->below, command, arg_p);
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                     "socket '%s': Invalid Transport Control Commmand, %llx", t->name,
                     (unsigned long long)command);
  return MQCLIENT_FAIL;
}

void _mqClient_transport_upcall(_mqClient_transport_t *t, mqClient_opaqueContext context, int fd, uint32_t events) {
  if (t->upcall != nullptr) t->upcall(context, fd, events, t->upcallUser_p);
}
