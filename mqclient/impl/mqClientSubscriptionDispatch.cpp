// Delivering a received message to the topic callbacks that match it, and
// the local subscribers of #share and #noexport subscriptions, which the
// dispatch table reaches through one fan-out callback per subscription.
#include <cstdlib>
#include <cstring>

#include "mqClientInt.h"
#include "mqClientLog.h"
#include "mqClientMsg.h"
#include "mqClientSubscription.h"

namespace {

// The dispatch under way on this thread: the fan-out callbacks need the
// session's receive callback and the message operations, which the
// callback signature does not carry.
struct DispatchContext {
  // The callbacks a member without one of its own falls back on. For a flow's dispatch this is an
  // empty target, so such a member has nothing to run there.
  const _mqClient_dispatchTarget_t *target;
  // Kept for the no-export fan-out, which copies and frees messages while handing one to several
  // members.
  const _mqClient_dispatchMsgOps_t *ops;
  _mqClient_subscriptionStorage_t *storage;
};
// Points at a context on the stack of the running dispatch, so it is valid only until that
// dispatch returns. It is null outside one, and dispatchThroughTable saves and restores it so that
// nested dispatches each see their own.
thread_local const DispatchContext *currentDispatch_t = nullptr;

const char *sessionNameOf(const DispatchContext *ctx) {
  return ctx ? _mqClient_subscriptionStorage_sessionName(ctx->storage) : "";
}

// The member list a shared or no-export callback was registered with;
// logged when it is missing.
_mqClient_extendedTopicEntry_t *sharedEntryOf(void *user_p, const DispatchContext *ctx) {
  auto *e = (_mqClient_extendedTopicEntry_t *)user_p;
  if (!e)
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Recieved NULL internal user pointer when expecting a user pointer to callback "
                 "listfor session '%s'",
                 sessionNameOf(ctx));
  return e;
}

// Gives the legacy callback, which returns nothing, the signature deliverToMatches calls. It finds
// the real function through the thread's context and returns 0 because a legacy callback has no
// way to take the message.
int legacyTrampoline(void *opaqueSession, void *msg, void *user_p) {
  const DispatchContext *ctx = currentDispatch_t;
  if (ctx && ctx->target->legacyRx) ctx->target->legacyRx(opaqueSession, msg, user_p);
  return 0;
}

// Hands the message to the session's own callback, preferring the one that can take it over the
// legacy one. *taken_p is only ever set to true here, so it must already be false on entry.
void deliverToSession(_mqClient_subscriptionStorage_t *s, const _mqClient_dispatchTarget_t *target,
                      void *msg, bool *taken_p) {
  if (target->rxMsgCallback) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Invoking session '%s' received message callback '%p', user data '%p'",
                 _mqClient_subscriptionStorage_sessionName(s), (void *)target->rxMsgCallback,
                 target->rxUser_p);
    // A return of 1 means the callback now owns the message; with another value ownership stays
    // where it was.
    if (target->rxMsgCallback(target->opaqueSession, msg, target->rxUser_p) == 1) *taken_p = true;
  } else if (target->legacyRx) {
    target->legacyRx(target->opaqueSession, msg, target->rxUser_p);
  }
}

// Returns 0 with a new handle in *copy_pp, or -1 with *copy_pp left as it was.
int dupByHandle(void *msg, void **copy_pp) {
  mqClient_opaqueMsg copy = nullptr;
  if (mqClient_msg_dup(msg, &copy) != MQCLIENT_OK) return -1;
  *copy_pp = copy;
  return 0;
}
void freeByHandle(void *msg) {
  // mqClient_msg_free takes the address of a handle, so it is given a local one; the pointer held
  // by whoever called this is not changed.
  mqClient_opaqueMsg h = msg;
  mqClient_msg_free(&h);
}
// With these operations a message changes hands only when a callback returns 1, since the modified
// branch of deliverToMatches is never entered.
bool neverModified(void *) { return false; }

}  // namespace

const _mqClient_dispatchMsgOps_t *_mqClient_msg_dispatchOps(void) {
  // Built once and never changed, so the returned pointer stays valid after the call and needs no
  // freeing.
  static const _mqClient_dispatchMsgOps_t ops{dupByHandle, freeByHandle, neverModified};
  return &ops;
}

// Calls the matches in order, giving up a message only when a callback takes or modifies it. If
// none does, msg still belongs to the caller and *taken_p is left alone; otherwise *taken_p
// becomes true and the caller must not touch msg again. A single match needs no copy at all.
void _mqClient_subscriptionStorage_deliverToMatches(const _mqClient_dispatchMsgOps_t *ops,
                                                    void *opaqueSession, void *msg,
                                                    const _mqClient_topicMatch_t *matches,
                                                    uint32_t count, const char *sessionName,
                                                    bool noExport, bool *taken_p, int32_t flowId) {
  // The message the next callback gets: first the caller's msg, and after a callback has taken
  // that one, a copy owned by this function.
  void *current = msg;
  void *dup = nullptr;
  // True while dup holds an unused copy. A callback that leaves the message alone also leaves the
  // copy, so it serves the next callback: with three matches and no taker, one copy is made in
  // all.
  bool dupReady = false;
  bool taken = false;
  for (uint32_t k = 0; k < count; k++) {
    // Once a callback has taken the message it is no longer ours to hand
    // on, so a copy is made before each callback while several remain.
    if (count >= 2 && !dupReady) {
      // The copy has to exist before the callback runs, because afterwards the message may be gone
      // and there would be nothing left to copy from.
      if (ops->dup(current, &dup) != 0) {
        if (noExport)
          MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_RESOURCES, MQCLIENT_LOG_ERROR,
                             "Could not duplicate message for noexport subscription (needed due to "
                             "%u matching callbacks) for session '%s'",
                             count, sessionName);
        else
          MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_RESOURCES, MQCLIENT_LOG_ERROR,
                             "Could not duplicate message (needed due to %u matching callbacks) for "
                             "session '%s'",
                             count, sessionName);
        // Delivery stops for the remaining matches. Should the first copy fail, no callback has
        // run and msg stays with the caller; should a later one fail, current is a copy and is
        // freed below.
        break;
      }
      dupReady = true;
    }
    _mqClient_topicRxCallbackFunc cb = (_mqClient_topicRxCallbackFunc)matches[k].callback_p;
    if (noExport)
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "Invoking session '%s' received noexport message topic callback '%p', user data "
                   "'%p', callback number %u of %u",
                   sessionName, matches[k].callback_p, matches[k].user_p, k + 1, count);
    else if (flowId != -1)
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "Invoking session/flowId '%s'/%d received message topic callback '%p', user data '%p', "
                   "callback number %u of %u",
                   sessionName, (int)flowId, matches[k].callback_p, matches[k].user_p, k + 1, count);
    else
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "Invoking session '%s' received message topic callback '%p', user data '%p', "
                   "callback number %u of %u",
                   sessionName, matches[k].callback_p, matches[k].user_p, k + 1, count);
    bool tookIt = false;
    if (cb(opaqueSession, current, matches[k].user_p) == 1) {
      if (noExport) MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Callback took message");
      tookIt = true;
    } else if (ops->modified && ops->modified(current)) {
      // A changed message must not reach the next callback as if received.
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Callback modified message");
      // The callback did not take the message, so this function still has to release it. From here
      // it counts as taken, which also stops the caller from freeing msg a second time.
      ops->free(current);
      tookIt = true;
    }
    if (tookIt) {
      taken = true;
      // The copy becomes the current message and dupReady is cleared, so another copy is made
      // before the next callback. With two matches where the first takes msg, the second gets copy
      // 1 while copy 2 stands by.
      current = dup;
      dup = nullptr;
      dupReady = false;
    }
  }
  if (count >= 2) {
    // After a taker, current is a copy nobody took, so it is released here. Without a taker it is
    // still the caller's msg and must not be freed.
    if (taken && current) ops->free(current);
    // The spare copy is left over whenever the last callback did not take its message.
    if (dupReady && dup) ops->free(dup);
  }
  if (taken) *taken_p = true;
}

namespace {

// Looks topic up in table with the storage mutex held (taken unless this
// thread is already dispatching, which holds it) and the thread recorded
// as dispatching, hands msg to the matching callbacks with opaque as their
// first argument, and otherwise calls noMatch(match flags), still under
// the mutex. flowId names the flow whose table it is (-1: the session's).
// The number of matches.
template <typename NoMatch>
uint32_t dispatchThroughTable(_mqClient_subscriptionStorage_t *s, _mqClient_topicDispatchTable_t *table,
                              const DispatchContext &ctx, void *opaque, void *msg, const char *topic, size_t topicLen,
                              _mqClient_threadData_t *td, bool *taken_p, int32_t flowId, NoMatch noMatch) {
  // Remembers whether this call took the mutex; a nested dispatch on the same thread did not, and
  // so must not release it at the end.
  bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(s);
  _mqClient_subscriptionStorage_setDispatching(s, true);
  // Counts the dispatches nested on this storage. While it is above 0, removeTopicDispatch parks
  // emptied extended entries on deadExtended_p instead of freeing them.
  s->dispatchDepth++;
  // A callback that dispatches again on this thread (a cache reply, say)
  // must not overwrite the matches its caller is still walking.
  _mqClient_topicMatchArray_t nested{};
  // A nonzero numMatches means an outer dispatch on this thread is still using the per-thread
  // array. The local one is used then, at the cost of freeing it afterwards.
  _mqClient_topicMatchArray_t *match_p = td->topicMatch.numMatches ? &nested : &td->topicMatch;
  _mqClient_subscriptionStorage_lookupTopic(table, match_p, topic, topicLen, false);
  // Copied out because numMatches is reset before the return.
  uint32_t matched = match_p->numMatches;
  if (matched > 0) {
    const DispatchContext *outer = currentDispatch_t;
    // Set only around the callbacks, which is when the fan-out functions read it.
    currentDispatch_t = &ctx;
    _mqClient_subscriptionStorage_deliverToMatches(ctx.ops, opaque, msg, match_p->matches_p, matched,
                                                   _mqClient_subscriptionStorage_sessionName(s), false, taken_p,
                                                   flowId);
    // Puts back the outer dispatch's context, or null, so that fan-out callbacks the outer one has
    // yet to run see their own target again.
    currentDispatch_t = outer;
  } else {
    noMatch(match_p->flags);
  }
  // Marks the array as free for the next dispatch on this thread. If it were left nonzero, each
  // later dispatch would take this one for still running and use a local array.
  match_p->numMatches = 0;
  match_p->flags = 0;
  if (match_p == &nested) _mqClient_topicMatchArray_free(&nested);

  // Only the outermost dispatch clears the flag and frees the parked entries; at an inner level
  // the outer match array could still point at them.
  if (--s->dispatchDepth == 0) {
    _mqClient_subscriptionStorage_setDispatching(s, false);
    // Extended entries unsubscribed from inside a callback were kept
    // because the match array could still name them.
    while (s->deadExtended_p) {
      _mqClient_extendedTopicEntry_t *e = s->deadExtended_p;
      s->deadExtended_p = e->deadNext_p;
      free(e);
    }
  }
  // Done last, since the depth, the dispatching flag and the list of parked entries are all
  // changed under the mutex.
  _mqClient_subscriptionStorage_unlockIfLocked(s, locked);
  return matched;
}

}  // namespace

// Routes a session message by topic. The session callback gets it directly when topic dispatch is
// off or there is no topic. Otherwise the matching topic callbacks get it, and the session
// callback only when nothing matched and the lookup's flags ask for that.
void _mqClient_subscriptionStorage_dispatchTopicMsg(_mqClient_subscriptionStorage_t *s,
                                                    const _mqClient_dispatchTarget_t *target,
                                                    const _mqClient_dispatchMsgOps_t *ops,
                                                    void *msg, const char *topic, size_t topicLen,
                                                    bool *taken_p) {
  *taken_p = false;
  if (target->failureForced) return;
  if (!target->topicDispatch || !topic) {
    deliverToSession(s, target, msg, taken_p);
    return;
  }
  _mqClient_threadData_t *td = _mqClient_getThreadData();
  // Without the per-thread data there is no match array to look up into, so the message stays
  // untaken with the caller.
  if (!td) return;
  // Lives on this stack frame, which is long enough: the thread's pointer to it is reset before
  // dispatchThroughTable returns.
  DispatchContext ctx{target, ops, s};
  dispatchThroughTable(s, &s->sessionTable, ctx, target->opaqueSession, msg, topic, topicLen, td, taken_p, -1,
                       [&](uint32_t flags) {
                         if (flags & _MQCLIENT_TOPICMATCH_DELIVER_TO_SESSION) deliverToSession(s, target, msg, taken_p);
                       });
}

// Routes a flow's message and returns true when a callback took it. *callbackCount_p, which may be
// null, receives the number of topic matches; it stays 0 when the flow's own callback handles the
// message.
bool _mqClient_subscriptionStorage_dispatchFlowMsg(_mqClient_subscriptionStorage_t *s,
                                                   const _mqClient_flowDispatchTarget_t *target,
                                                   const _mqClient_dispatchMsgOps_t *ops, void *msg,
                                                   const char *topic, size_t topicLen, uint64_t msgId,
                                                   uint32_t *callbackCount_p) {
  if (callbackCount_p) *callbackCount_p = 0;
  if (target->opaqueFlow == nullptr) return false;
  const char *sessionName = _mqClient_subscriptionStorage_sessionName(s);
  // Null both when topic dispatch does not apply and when the per-thread data cannot be had;
  // either way the flow's own callback is used below.
  _mqClient_threadData_t *td = target->topicDispatch && topic ? _mqClient_getThreadData() : nullptr;
  if (td != nullptr && target->table != nullptr) {
    bool taken = false;
    // An empty target keeps fan-out callbacks run for a flow from falling back on the session's
    // receive callback.
    _mqClient_dispatchTarget_t none{};
    DispatchContext ctx{&none, ops, s};
    uint32_t matched = dispatchThroughTable(s, target->table, ctx, target->opaqueFlow, msg, topic, topicLen, td, &taken,
                                            (int32_t)target->flowId, [](uint32_t) {});
    if (callbackCount_p) *callbackCount_p = matched;
    // Matching callbacks replace the flow's own callback even if none of them took the message.
    // With no match, control goes on to that callback, after dispatchThroughTable has given back
    // any lock it took.
    if (matched > 0) return taken;
  }
  if (target->rxMsgCallback) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Invoking session/flowId '%s'/%d received message (%lld) callback '%p', user data '%p'",
                 sessionName, (int)target->flowId, (long long)msgId, (void *)target->rxMsgCallback, target->rxUser_p);
    return target->rxMsgCallback(target->opaqueFlow, msg, target->rxUser_p) == 1;
  }
  if (target->legacyRx) target->legacyRx(target->opaqueFlow, msg, target->rxUser_p);
  return false;
}

// Gives the message to one member of a shared subscription and moves the turn on. With members A,
// B and C subscribed in that order, four messages go to A, B, C and A. The member's result is
// passed back, so returning 1 takes the message.
int _mqClient_subscriptionStorage_sharedRxCallback(void *opaqueSession, void *msg, void *user_p) {
  const DispatchContext *ctx = currentDispatch_t;
  _mqClient_extendedTopicEntry_t *e = sharedEntryOf(user_p, ctx);
  if (!e) return 0;
  _mqClient_extendedMember_t *m = e->rrCursor_p;
  if (!m || e->totalCount <= 0) return 0;  // its last subscriber left during this dispatch
  // The turn moves before the callback runs, because the callback may unsubscribe this very
  // member, which frees m.
  e->rrCursor_p = m->next_p;
  if (m->callback_p)
    return ((_mqClient_topicRxCallbackFunc)m->callback_p)(opaqueSession, msg, m->user_p);
  // A member without its own callback uses the session's, which can only be found through the
  // context of a running dispatch.
  if (!ctx) return 0;
  if (ctx->target->rxMsgCallback) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Invoking session '%s' received message callback '%p', user data '%p'",
                 sessionNameOf(ctx), (void *)ctx->target->rxMsgCallback, ctx->target->rxUser_p);
    return ctx->target->rxMsgCallback(opaqueSession, msg, ctx->target->rxUser_p);
  }
  if (ctx->target->legacyRx) ctx->target->legacyRx(opaqueSession, msg, ctx->target->rxUser_p);
  return 0;
}

// Gives the message to each member of a no-export subscription and returns 1 if any of them took
// it. deliverToMatches runs a second time here, nested inside the outer delivery, and makes the
// copies the members need.
int _mqClient_subscriptionStorage_noExportRxCallback(void *opaqueSession, void *msg, void *user_p) {
  const DispatchContext *ctx = currentDispatch_t;
  _mqClient_extendedTopicEntry_t *e = sharedEntryOf(user_p, ctx);
  if (!e) return 0;
  if (!ctx || !e->rrCursor_p || e->totalCount <= 0) return 0;
  // The members are copied first: a member's callback may unsubscribe
  // members (itself included), which unlinks them from the ring.
  uint32_t n = (uint32_t)e->totalCount;
  // Up to 16 members are handled without touching the heap; a 17th makes the array come from
  // malloc.
  _mqClient_topicMatch_t inlineBuf[16];
  _mqClient_topicMatch_t *calls =
      n <= 16 ? inlineBuf : (_mqClient_topicMatch_t *)malloc(sizeof(_mqClient_topicMatch_t) * n);
  if (!calls) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_RESOURCES, MQCLIENT_LOG_ERROR,
                       "Could not duplicate message for noexport subscription (needed due to %u "
                       "matching callbacks) for session '%s'",
                       n, sessionNameOf(ctx));
    return 0;
  }
  // Can end below n: a member without a callback adds nothing when the session has no receive
  // callback either.
  uint32_t count = 0;
  // This function does not advance the cursor, so delivery begins with the member that has been
  // subscribed longest.
  _mqClient_extendedMember_t *m = e->rrCursor_p;
  for (uint32_t k = 0; k < n; k++, m = m->next_p) {
    if (m->callback_p) {
      calls[count++] = {m->callback_p, m->user_p};
    } else if (ctx->target->rxMsgCallback) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "Setting session '%s' received message callback '%p', user data '%p'",
                   sessionNameOf(ctx), (void *)ctx->target->rxMsgCallback, ctx->target->rxUser_p);
      calls[count++] = {(void *)ctx->target->rxMsgCallback, ctx->target->rxUser_p};
    } else if (ctx->target->legacyRx) {
      // The legacy function cannot be stored directly, as its result would be read as a return
      // value it does not have.
      calls[count++] = {(void *)legacyTrampoline, ctx->target->rxUser_p};
    }
  }
  bool taken = false;
  _mqClient_subscriptionStorage_deliverToMatches(ctx->ops, opaqueSession, msg, calls, count,
                                                 sessionNameOf(ctx), true, &taken);
  if (calls != inlineBuf) free(calls);
  // Once a member has taken msg it is gone, and the outer deliverToMatches must learn that to go
  // on with its own copy.
  return taken ? 1 : 0;
}

// ---- #share / #noexport members ----

mqClient_returnCode_t _mqClient_subscriptionStorage_subscribeSharedNoExport(
    _mqClient_subscriptionStorage_t *s, _mqClient_subscription_t *entry, bool wildcard,
    void *callback_p, void *user_p, bool *requestNeeded_p, int32_t *code_p) {
  // Adds a member to the entry for this subscription, creating the entry and its single fan-out
  // callback in the dispatch table when it is the first. *requestNeeded_p tells the caller whether
  // this member is the first of its kind.
  _mqClient_topicDispatchTable_t *table = &s->sessionTable;
  *requestNeeded_p = false;
  *code_p = 0;
  const char *key = _mqClient_subscriptionStorage_extendedKey(entry);
  // The terminating NUL is part of the key, so the lookup, insert and remove calls must all use
  // this same length.
  size_t keyLen = strlen(key) + 1;
  // Only a subscription that is both shared and no-export is marked. Marked and plain members can
  // sit in one ring and are counted apart, because each kind decides on its own whether a request
  // is needed.
  uint8_t mark = entry->shared && entry->noExport ? 1 : 0;
  _mqClient_extendedTopicEntry_t *e = nullptr;
  if (table->extendedTree_p) {
    void *v = raxLookup(table->extendedTree_p, (const unsigned char *)key, keyLen);
    if (v != raxNotFound) e = (_mqClient_extendedTopicEntry_t *)v;
  }
  if (e && e->newest_p) {
    _mqClient_extendedMember_t *m = e->newest_p;
    // The ring has no end marker, so totalCount bounds the walk. A duplicate has the same
    // callback, user pointer and mark; it is answered with OK plus a subcode, and nothing is
    // added.
    for (int32_t k = 0; k < e->totalCount; k++, m = m->next_p)
      if (m->callback_p == callback_p && m->user_p == user_p && m->noExport == mark) {
        *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT;
        return MQCLIENT_OK;
      }
  }
  _mqClient_extendedMember_t *m = (_mqClient_extendedMember_t *)calloc(1, sizeof *m);
  if (!m) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                       "Could not allocate another callback block topic '%s' in "
                       "_mqClient_subscriptionStorage_addCallbackToList",
                       entry->topic);
    return MQCLIENT_FAIL;
  }
  m->callback_p = callback_p;
  m->user_p = user_p;
  m->noExport = mark;
  m->ownCallback = 1;
  if (e && e->newest_p) {
    // Newest joins the ring just after the previous newest, so the turn
    // order of a shared subscription is the order of subscribing.
    m->next_p = e->newest_p->next_p;
    m->prev_p = e->newest_p;
    // The oldest member is reached through newest_p->next_p, so its back link must be set before
    // the next line overwrites that pointer. It also works for a ring of one, where the oldest and
    // the newest are the same node.
    e->newest_p->next_p->prev_p = m;
    e->newest_p->next_p = m;
    e->newest_p = m;
    e->totalCount++;
    if (mark) e->noExportCount++;
    // In the request test that follows, a first marked member joining two plain ones makes
    // noExportCount 1 and asks for a request, while a third plain one makes 3 - 0 = 3 and does
    // not.
    table->callbacksAdded++;
    *requestNeeded_p = mark ? e->noExportCount == 1 : e->totalCount - e->noExportCount == 1;
    return MQCLIENT_OK;
  }
  e = (_mqClient_extendedTopicEntry_t *)calloc(1, sizeof *e);
  if (!e) {
    free(m);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Could not insert into extended topic tree in "
                       "_mqClient_subscriptionStorage_subscribeSharedNoExport");
    return MQCLIENT_FAIL;
  }
  // A ring of one points at itself both ways, which lets the insert and the walks do without null
  // checks.
  m->next_p = m->prev_p = m;
  e->newest_p = e->rrCursor_p = m;
  e->totalCount = 1;
  e->noExportCount = mark;
  if (!table->extendedTree_p) table->extendedTree_p = raxCreate();
  if (!table->extendedTree_p ||
      !raxInsertOrReplace(table->extendedTree_p, (const unsigned char *)key, keyLen, e, nullptr)) {
    free(m);
    free(e);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Could not insert into extended topic tree in "
                       "_mqClient_subscriptionStorage_subscribeSharedNoExport");
    return MQCLIENT_FAIL;
  }
  table->callbacksAdded++;
  // A subscription that is both shared and no-export gets the shared fan-out, so its members take
  // turns.
  void *fanOut = entry->shared ? (void *)_mqClient_subscriptionStorage_sharedRxCallback
                               : (void *)_mqClient_subscriptionStorage_noExportRxCallback;
  // What the table reports is not passed on: the first member of a new entry asks for a request in
  // any case.
  bool tableNeeded = false;
  int32_t tableCode = 0;
  mqClient_returnCode_t rc =
      wildcard ? _mqClient_subscriptionStorage_addWildcardTopicDispatch(
                     table, entry->dispatchTopic_p, strlen(entry->dispatchTopic_p), fanOut, e,
                     &tableNeeded, &tableCode)
               : _mqClient_subscriptionStorage_addExactTopicDispatch(table, entry->dispatchTopic_p,
                                                                     fanOut, e, &tableNeeded,
                                                                     &tableCode);
  if (rc != MQCLIENT_OK) {
    // Undoes the steps above in full, so that no key is left pointing at a freed entry.
    raxRemove(table->extendedTree_p, (const unsigned char *)key, keyLen, nullptr);
    free(m);
    free(e);
    table->callbacksAdded--;
    return MQCLIENT_FAIL;
  }
  *requestNeeded_p = true;
  return MQCLIENT_OK;
}

// Removes a subscription from the session table. A shared or no-export one loses a member first,
// and the fan-out callback leaves the table only with the last member. Other subscriptions go
// straight to the exact or wildcard removal with the caller's own callback and user pointer.
mqClient_returnCode_t _mqClient_subscriptionStorage_removeTopicDispatch(
    _mqClient_subscriptionStorage_t *s, _mqClient_subscription_t *entry, void *callback_p,
    void *user_p, bool *requestNeeded_p, int32_t *code_p, bool wildcard) {
  static const char fn[] = "_mqClient_subscriptionStorage_unsubscribeSharedNoExport";
  _mqClient_topicDispatchTable_t *table = &s->sessionTable;
  *requestNeeded_p = true;
  *code_p = 0;
  void *cb = callback_p;
  void *user = user_p;
  const char *key = _mqClient_subscriptionStorage_extendedKey(entry);
  size_t keyLen = strlen(key) + 1;
  void *v = (entry->shared || entry->noExport) && table->extendedTree_p
                ? raxLookup(table->extendedTree_p, (const unsigned char *)key, keyLen)
                : raxNotFound;
  if (v != raxNotFound) {
    _mqClient_extendedTopicEntry_t *e = (_mqClient_extendedTopicEntry_t *)v;
    if (!e || e->totalCount < 1) {
      raxRemove(table->extendedTree_p, (const unsigned char *)key, keyLen, nullptr);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Expected node to have callback entries in extended list, it did not  %s", fn);
      return MQCLIENT_FAIL;
    }
    if (!e->rrCursor_p) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Expected tree node to have pointer to callback node, it did not %s", fn);
      return MQCLIENT_FAIL;
    }
    uint8_t mark = entry->shared && entry->noExport ? 1 : 0;
    _mqClient_extendedMember_t *m = e->rrCursor_p;
    bool found = false;
    for (int32_t k = 0; k < e->totalCount; k++, m = m->next_p)
      if (m->callback_p == callback_p && m->user_p == user_p && m->noExport == mark) {
        found = true;
        break;
      }
    if (!found) {
      *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND;
      *requestNeeded_p = false;
      return MQCLIENT_OK;
    }
    if (e->totalCount > 1) {
      // newest_p and the cursor are moved off the member before it is freed. The cursor goes to
      // the following member, so the turn order of the others is kept.
      if (e->newest_p == m) e->newest_p = m->prev_p;
      if (e->rrCursor_p == m) e->rrCursor_p = m->next_p;
      m->prev_p->next_p = m->next_p;
      m->next_p->prev_p = m->prev_p;
    }
    free(m);
    e->totalCount--;
    if (mark) e->noExportCount--;
    table->callbacksFreed++;
    // The fan-out stays registered while members remain. A request is needed only when the last
    // member of that kind left: of three members with two marked, removing the plain one leaves 2
    // == 2, so it is.
    if (e->totalCount > 0) {
      *requestNeeded_p = mark ? e->noExportCount == 0 : e->totalCount == e->noExportCount;
      return MQCLIENT_OK;
    }
    if (!raxRemove(table->extendedTree_p, (const unsigned char *)key, keyLen, nullptr)) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Could not delete node from extended tree  %s", fn);
      return MQCLIENT_FAIL;
    }
    if (raxElementCount(table->extendedTree_p) == 0) {
      raxFreeWithCallback(table->extendedTree_p);
      table->extendedTree_p = nullptr;
    }
    // A fan-out call still waiting in the current match array then finds no member and returns 0.
    e->newest_p = e->rrCursor_p = nullptr;
    user = e;  // the fan-out's user pointer, compared by address only
    // Freeing is put off while a dispatch runs; the outermost dispatchThroughTable frees the
    // parked entries as it ends.
    if (s->dispatchDepth > 0) {
      // The match array of the message being dispatched may name it.
      e->deadNext_p = s->deadExtended_p;
      s->deadExtended_p = e;
    } else {
      free(e);
    }
    // The table knows the fan-out and not the member's callback, so the removal below has to name
    // the fan-out.
    cb = entry->shared ? (void *)_mqClient_subscriptionStorage_sharedRxCallback
                       : (void *)_mqClient_subscriptionStorage_noExportRxCallback;
  }
  mqClient_returnCode_t rc;
  const char *topic = entry->dispatchTopic_p;
  if (wildcard) {
    rc = _mqClient_subscriptionStorage_removeWildcardTopicDispatch(table, topic, strlen(topic), cb, user,
                                                                   requestNeeded_p, code_p);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s remove wildCard %s from dispatch, rc = %s",
                 "_mqClient_subscriptionStorage_removeTopicDispatch", topic,
                 _mqClient_returnCodeText(rc));
  } else {
    rc = _mqClient_subscriptionStorage_removeExactTopicDispatch(table, topic, cb, user,
                                                                requestNeeded_p, code_p);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s remove exact %s from dispatch, rc = %s",
                 "_mqClient_subscriptionStorage_removeTopicDispatch", topic,
                 _mqClient_returnCodeText(rc));
  }
  return rc;
}
