// Subscription storage: stored subscriptions, their life cycle, topic
// validation and subscription entries. The topic dispatch tables are in
// mqClientSubscriptionTable.cpp; their encoding is described in
// mqClientSubscription.h.
#include "mqClientSubscription.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mqClientInt.h"
#include "mqClientLog.h"

// Each session's subscriptions are held twice over: in a radix tree keyed by topic for lookup, and
// in a doubly linked list that keeps the order of arrival. createEntry builds an entry and splits
// its topic prefixes, addSubscription stores a heap copy of it, and response records awaiting an
// answer hang on the stored copy until deleteEntry detaches them. Storage starts with earlyInit,
// then init, and ends with freeHashTable. Finding, adding and deleting take no lock themselves;
// freeHashTable holds the storage mutex around its deletions. The session is reached through this
// table of hooks, which starts out empty, so each hook is tested before it is called.
_mqClient_subscriptionSessionOps_t _mqClient_subscriptionSessionOps_g = {};

// Gives an empty string where there is no storage, hook or name, because the result goes straight
// into "%s" of log messages.
const char *_mqClient_subscriptionStorage_sessionName(const _mqClient_subscriptionStorage_t *s) {
  if (!s || !_mqClient_subscriptionSessionOps_g.name) return "";
  const char *n = _mqClient_subscriptionSessionOps_g.name(s->session_p);
  return n ? n : "";
}

// Read by any thread without the mutex, written only by the dispatching
// thread with it held: atomics keep the unlocked reads well defined. Only
// the dispatching thread can ever see its own id here.
bool _mqClient_subscriptionStorage_isDispatchingThread(const _mqClient_subscriptionStorage_t *s) {
  // The flag is read first, with acquire, to pair with the release store in setDispatching:
  // whoever sees it set also sees the thread id written before it. While another thread
  // dispatches, the ids differ and the result is false.
  return __atomic_load_n(&s->dispatching, __ATOMIC_ACQUIRE) &&
         pthread_equal(__atomic_load_n(&s->dispatchingThread, __ATOMIC_RELAXED), pthread_self());
}

// The id has to be stored before the flag, otherwise a reader could see the flag set beside an old
// id. Switching off leaves the id in place, which does no harm as it is not looked at while the
// flag is clear.
void _mqClient_subscriptionStorage_setDispatching(_mqClient_subscriptionStorage_t *s, bool on) {
  if (on) __atomic_store_n(&s->dispatchingThread, pthread_self(), __ATOMIC_RELAXED);
  __atomic_store_n(&s->dispatching, on, __ATOMIC_RELEASE);
}

// Returns whether the mutex was taken here. A thread in a message callback already holds it, so it
// gets false and goes on without locking. Hand the result to unlockIfLocked, so that a callback
// does not release the lock its dispatcher still needs.
bool _mqClient_subscriptionStorage_lockUnlessDispatching(_mqClient_subscriptionStorage_t *s) {
  if (_mqClient_subscriptionStorage_isDispatchingThread(s)) return false;
  _MQCLIENT_MUTEX_LOCK(&s->mutex);
  return true;
}

void _mqClient_subscriptionStorage_unlockIfLocked(_mqClient_subscriptionStorage_t *s, bool locked) {
  if (locked) _MQCLIENT_MUTEX_UNLOCK(&s->mutex);
}

// Moves each record to the front of the target list and points it at its new subscription. The
// order is reversed on the way: A, B moved onto X gives B, A, X. The source ends up empty, so its
// entry can go away without leaving records that point to it.
static void moveResponses(_mqClient_subscription_t *from, _mqClient_subscription_t *to) {
  while (from->responseList_p) {
    _mqClient_subscriptionResponse_t *r = from->responseList_p;
    from->responseList_p = r->nextOfSubscription_p;
    r->nextOfSubscription_p = to->responseList_p;
    to->responseList_p = r;
    r->subscription_p = to;
    to->responseCount++;
  }
  from->responseCount = 0;
}

_mqClient_subscription_t *_mqClient_subscriptionStorage_findSubscription(
    _mqClient_subscriptionStorage_t *s, const char *topic) {
  if (!s->hashTable_p) return nullptr;
  // The key includes the terminating zero, as topicLen does on insertion: "a/b" is looked up with
  // 4 bytes. Both sides must keep counting alike or nothing would be found.
  void *v = raxLookup(s->hashTable_p, _mqClient_raxKey(topic), strlen(topic) + 1);
  return v == raxNotFound ? nullptr : (_mqClient_subscription_t *)v;
}

// Stores a copy and leaves the entry itself with the caller. If the topic is already stored, no
// second copy is made: the entry's response records join the stored subscription, and the flags of
// that subscription stay as they were. On failure the records remain on the entry and the list and
// count are unchanged.
mqClient_returnCode_t _mqClient_subscriptionStorage_addSubscription(_mqClient_subscriptionStorage_t *s,
                                                                    _mqClient_subscription_t *entry,
                                                                    const char *funcName) {
  _mqClient_subscription_t *existing = _mqClient_subscriptionStorage_findSubscription(s, entry->topic);
  if (existing) {
    moveResponses(entry, existing);
    return MQCLIENT_OK;
  }
  // The topic is the tail of the structure, so only the bytes in use are allocated and copied.
  // topicLen already counts the terminator.
  size_t bytes = offsetof(_mqClient_subscription_t, topic) + entry->topicLen;
  _mqClient_subscription_t *copy = (_mqClient_subscription_t *)malloc(bytes);
  if (!copy) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "%s could not allocate %u bytes for subscription hash table entry for "
                       "session '%s'",
                       funcName, (unsigned)bytes, _mqClient_subscriptionStorage_sessionName(s));
    return MQCLIENT_FAIL;
  }
  memcpy(copy, entry, bytes);
  // The byte copy also brought over the entry's links and response list. They are cleared so that
  // the records have one owner until moveResponses hands them over below.
  copy->prev_p = copy->next_p = nullptr;
  copy->responseList_p = nullptr;
  copy->responseCount = 0;
  copy->keep = 1;
  copy->stored = 1;
  // These two pointers still point into the caller's entry after the copy, so they are rebased.
  // For "#share/g/a" the dispatch topic starts at offset 9 in both.
  copy->wholeTopic_p = copy->topic;
  copy->dispatchTopic_p = copy->topic + (entry->dispatchTopic_p - entry->topic);
  if (!s->hashTable_p) s->hashTable_p = raxCreate();
  if (!s->hashTable_p ||
      !raxInsertOrReplace(s->hashTable_p, _mqClient_raxKey(copy->topic), copy->topicLen, copy, nullptr)) {
    free(copy);
    // Drops a tree that was created just for this insertion, keeping to the rule that deleteEntry
    // also follows: no subscriptions, no tree.
    if (s->hashTable_p && raxElementCount(s->hashTable_p) == 0) {
      raxFreeWithCallback(s->hashTable_p);
      s->hashTable_p = nullptr;
    }
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                       "Rax OOM while inserting subscription %s into hashTable_p.", entry->topic);
    return MQCLIENT_FAIL;
  }
  // Set on the caller's entry only when a new copy was stored. For a topic that was already there
  // it keeps its earlier value, 0 after createEntry.
  entry->stored = 1;
  // Appended at the tail after the tree insertion succeeded, so a failed insertion needs no
  // unlinking.
  copy->prev_p = s->subListTail_p;
  if (s->subListTail_p)
    s->subListTail_p->next_p = copy;
  else
    s->subListHead_p = copy;
  s->subListTail_p = copy;
  s->subscriptionCount++;
  // Comes last, when nothing can fail any more; moved earlier, the records could end up on a copy
  // that is then freed.
  moveResponses(entry, copy);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, new subscription count is %u for session '%s'", funcName,
               s->subscriptionCount, _mqClient_subscriptionStorage_sessionName(s));
  return MQCLIENT_OK;
}

// Detaches the response records, moves cursors off the entry, unlinks it from the list, removes it
// from the tree and frees it, in that order. The records themselves live on, with no subscription.
// The pointer must be one that addSubscription stored, and the caller must not use it afterwards.
void _mqClient_subscriptionStorage_deleteEntry(_mqClient_subscriptionStorage_t *s,
                                               _mqClient_subscription_t *stored,
                                               const char *funcName) {
  const char *name = _mqClient_subscriptionStorage_sessionName(s);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "%s, _mqClient_subscriptionStorage_deleteEntry((%p)->topic '%s') for session '%s'",
               funcName, (void *)stored, stored->topic, name);
  while (stored->responseList_p) {
    _mqClient_subscriptionResponse_t *r = stored->responseList_p;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "%s, removing subscription pointer ('%s') from response slot correlationTag=%d",
                 funcName, stored->topic, (int)r->correlationTag);
    stored->responseList_p = r->nextOfSubscription_p;
    r->nextOfSubscription_p = nullptr;
    r->subscription_p = nullptr;
    // Guarded so that a count lower than the list's length stops at 0 and does not wrap. Any count
    // left over after the loop means the list was shorter, which is logged and reset.
    if (stored->responseCount) stored->responseCount--;
  }
  if (stored->responseCount) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "%s, did not find %u response entries for subscription being removed for session "
                 "'%s'",
                 funcName, stored->responseCount, name);
    stored->responseCount = 0;
  }
  // The count starts at 1 in init, so with one stored subscription it is 2 and may go down to 1. A
  // value below 2 here means the count and the list disagree, and it is put back to the base of 1.
  if (s->subscriptionCount < 2) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "%s, subscription count had unexpected value of %u when removing subscription for "
                 "session '%s'",
                 funcName, s->subscriptionCount, name);
    s->subscriptionCount = 1;
  } else {
    s->subscriptionCount--;
  }
  // Cursors pointing at this entry step on to its successor, or to null at the end of the list.
  // This must precede the unlinking, which clears next_p; a cursor left behind would point to
  // freed memory.
  if (s->reapplyCursor_p == stored) s->reapplyCursor_p = stored->next_p;
  if (_mqClient_subscriptionSessionOps_g.moveChildCursors)
    _mqClient_subscriptionSessionOps_g.moveChildCursors(s->session_p, stored, stored->next_p);
  if (stored->prev_p)
    stored->prev_p->next_p = stored->next_p;
  else
    s->subListHead_p = stored->next_p;
  if (stored->next_p)
    stored->next_p->prev_p = stored->prev_p;
  else
    s->subListTail_p = stored->prev_p;
  stored->prev_p = stored->next_p = nullptr;
  // The key is read from the entry's own topic, so the removal from the tree has to come before
  // the free.
  if (!s->hashTable_p ||
      !raxRemove(s->hashTable_p, _mqClient_raxKey(stored->topic), stored->topicLen, nullptr)) {
    // Off the list already, so nothing walks into it again; not freed, as
    // whatever the tree holds under that topic is not known to be it.
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "%s could not delete '%s' from subscription hash table entry for session '%s'",
                       funcName, stored->topic, name);
    return;
  }
  if (raxElementCount(s->hashTable_p) == 0) {
    raxFreeWithCallback(s->hashTable_p);
    s->hashTable_p = nullptr;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, _mqClient_subscriptionStorage_deleteEntry hashed entry removed",
               funcName);
  free(stored);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, new subscription count is %u  for session '%s'", funcName,
               s->subscriptionCount, name);
}

// First of two steps: clears everything, prepares both dispatch tables and creates the mutex.
// Since it overwrites the storage without looking at it, it must not be run on storage that still
// owns memory.
mqClient_returnCode_t _mqClient_subscriptionStorage_earlyInit(_mqClient_subscriptionStorage_t *s,
                                                              void *session_p) {
  memset(s, 0, sizeof *s);
  s->session_p = session_p;
  s->responseTimerId = -1;
  _mqClient_topicDispatchTable_init(&s->sessionTable, false);
  _mqClient_topicDispatchTable_init(&s->srcTopicRouting, true);
  if (_mqClient_mutexInit(&s->mutex) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                       "Could not initialize mutex in _mqClient_subscriptionStorage_earlyInit for "
                       "session '%s'",
                       _mqClient_subscriptionStorage_sessionName(s));
    return MQCLIENT_FAIL;
  }
  // Set only once the mutex exists. freeHashTable returns at once while it is 0, and so does not
  // lock a mutex that was not created.
  s->storageReady = 1;
  return MQCLIENT_OK;
}

// Second step, needing the mutex from earlyInit because the condition is tied to it. The time-out
// is also turned into ticks: 10000 ms with ticks of 3000 ms rounds up to 4 and becomes 5 with the
// spare tick. A time-out or tick length of 0 gives 0 ticks.
mqClient_returnCode_t _mqClient_subscriptionStorage_init(_mqClient_subscriptionStorage_t *s,
                                                         bool reapplyOn, uint32_t subConfirmTimeoutMs,
                                                         uint32_t tickMs,
                                                         _mqClient_subscription_t *reapplyFirst_p) {
  if (_mqClient_condition_init(_MQCLIENT_COND_SUBSCRIBE_WINDOW, &s->cond, s->session_p, &s->mutex,
                               MQCLIENT_LOG_NOTICE) != 0) {
    // Takes back what earlyInit created, so after this failure the storage has no mutex and
    // earlyInit has to run again before it can be used.
    _mqClient_mutexDestroy(&s->mutex);
    s->storageReady = 0;
    return MQCLIENT_FAIL;
  }
  s->subscriptionStorageState = _MQCLIENT_SUBSTORE_NOT_READY;
  s->p2pReapplyTag = 0;
  s->reapplyCursor_p = reapplyFirst_p;
  s->reappliedCount = 0;
  // One is the base value with nothing stored: the first subscription makes it 2, and deleteEntry
  // relies on this.
  s->subscriptionCount = 1;
  s->nextCorrelationTag = 1;
  s->awaitingCount = 0;
  if (!reapplyOn)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Subscription re-apply is disabled for session '%s'",
                 _mqClient_subscriptionStorage_sessionName(s));
  // Zero stays zero; otherwise one tick more than the rounded-up time-out,
  // so that a record never expires early between two ticks.
  s->timeoutTicks = subConfirmTimeoutMs == 0 || tickMs == 0
                        ? 0
                        : (subConfirmTimeoutMs + tickMs - 1) / tickMs + 1;
  _mqClient_condition_setTimeout(&s->cond, (int32_t)subConfirmTimeoutMs);
  return MQCLIENT_OK;
}

// Only the session's dispatch table is freed. The stored subscriptions in the tree and list stay,
// as do the response records.
void _mqClient_subscriptionStorage_cleanupConnection(_mqClient_subscriptionStorage_t *s,
                                                     bool reapplyOn) {
  if (reapplyOn) return;
  // Without re-application the local dispatch state goes with the
  // connection, as the router forgets the subscriptions.
  _MQCLIENT_MUTEX_LOCK(&s->mutex);
  _mqClient_subscriptionStorage_freeDispatchTable(&s->sessionTable);
  _MQCLIENT_MUTEX_UNLOCK(&s->mutex);
}

// Follows next_p, the chain of all records in a list, and not the chain of one subscription. The
// successor is read before the record is freed.
static void freeResponseList(_mqClient_subscriptionResponse_t *r) {
  while (r) {
    _mqClient_subscriptionResponse_t *next = r->next_p;
    free(r);
    r = next;
  }
}

// Ends the storage and destroys its mutex, so no other thread may still use it or wait on it. It
// locks without the check that freeFlowDispatch makes, so it is to be called from outside message
// callbacks. A second call returns at once, because the ready flag is cleared at the end.
void _mqClient_subscriptionStorage_freeHashTable(_mqClient_subscriptionStorage_t *s) {
  if (!s->storageReady) return;
  _MQCLIENT_MUTEX_LOCK(&s->mutex);
  if (_mqClient_subscriptionSessionOps_g.stopResponseTimer)
    _mqClient_subscriptionSessionOps_g.stopResponseTimer(s->session_p);
  // Ends because deleteEntry takes the head off the list on every path, even when the tree does
  // not know the topic.
  while (s->subListHead_p)
    _mqClient_subscriptionStorage_deleteEntry(s, s->subListHead_p,
                                              "_mqClient_subscriptionStorage_freeHashTable");
  if (s->hashTable_p) {
    raxFreeWithCallback(s->hashTable_p);
    s->hashTable_p = nullptr;
  }
  // Has to follow the deletion of the subscriptions: deleteEntry writes to the records hanging on
  // each entry, and these may be the same records that are freed here.
  freeResponseList(s->responseListHead_p);
  freeResponseList(s->awaitingResponseBeforeP2PSent_p);
  s->responseListHead_p = s->responseListTail_p = s->awaitingResponseBeforeP2PSent_p = nullptr;
  s->awaitingCount = 0;
  _mqClient_subscriptionStorage_freeDispatchTable(&s->sessionTable);
  while (s->deadExtended_p) {
    _mqClient_extendedTopicEntry_t *e = s->deadExtended_p;
    s->deadExtended_p = e->deadNext_p;
    free(e);
  }
  // Storage that got only as far as earlyInit has no condition yet, so there is nothing to
  // destroy.
  if (s->cond.initialised) _mqClient_condition_destroy(&s->cond);
  // POSIX leaves destroying a locked mutex undefined, so it is released first.
  _MQCLIENT_MUTEX_UNLOCK(&s->mutex);
  _mqClient_mutexDestroy(&s->mutex);
  s->storageReady = 0;
  _mqClient_subscriptionStorage_freeDispatchTable(&s->srcTopicRouting);
}

void _mqClient_subscriptionStorage_freeFlowDispatch(_mqClient_subscriptionStorage_t *s,
                                                    _mqClient_topicDispatchTable_t *flowTable) {
  // A flow may be destroyed from inside a message callback, whose thread
  // holds the mutex already.
  bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(s);
  _mqClient_subscriptionStorage_freeDispatchTable(flowTable);
  _mqClient_subscriptionStorage_unlockIfLocked(s, locked);
}

// Does not remove anything; it builds the key for an endpoint. The name "orders" gives "Q:orders"
// for type 2 and "TE:orders" for type 3. Other types fail and leave the key buffer untouched. A
// name too long for the buffer is cut.
mqClient_returnCode_t _mqClient_subscriptionStorage_removeEndpoint(const char *name, int32_t type,
                                                                   const char *funcName, char *key,
                                                                   size_t keySize) {
  if (type == 2) {
    snprintf(key, keySize, "Q:%s", name);
  } else if (type == 3) {
    snprintf(key, keySize, "TE:%s", name);
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "%s: Bad Endpoint Type (%d) in _mqClient_subscriptionStorage_removeEndpoint",
                 funcName, (int)type);
    return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

mqClient_returnCode_t _mqClient_validateTopic(const char *topic, size_t len, const char *funcName,
                                              bool *wildcard_p) {
  *wildcard_p = false;
  // Must come before the look at the last character, which for length 0 would read in front of the
  // topic.
  if (len == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX, MQCLIENT_LOG_WARNING,
                       "Topic '%s' is empty in %s", topic, funcName);
    return MQCLIENT_FAIL;
  }
  if (len > _MQCLIENT_MAX_TOPIC_LEN) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TOPIC_TOO_LARGE, MQCLIENT_LOG_WARNING,
                       "Topic '%s' is too long (max length %d) in %s", topic,
                       _MQCLIENT_MAX_TOPIC_LEN, funcName);
    return MQCLIENT_FAIL;
  }
  if (topic[len - 1] == '>') *wildcard_p = true;
  for (size_t k = 0; k < len; k++) {
    char c = topic[k];
    if (c == '*' && (k == len - 1 || topic[k + 1] == '/')) {
      *wildcard_p = true;
    } else if (c == '/' && (k == 0 || k == len - 1 || topic[k - 1] == '/')) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX, MQCLIENT_LOG_WARNING,
                         "Topic '%s' contains an empty level at index %u in %s", topic, (unsigned)k,
                         funcName);
      return MQCLIENT_FAIL;
    } else if (c == '\0') {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX, MQCLIENT_LOG_WARNING,
                         "Topic '%s' contains invalid character %d at index %u in %s", topic, 0,
                         (unsigned)k, funcName);
      return MQCLIENT_FAIL;
    }
  }
  return MQCLIENT_OK;
}

// Splits the prefixes without copying: both pointers lead into the entry's own topic buffer, so
// whoever copies the entry must rebase them. For "#noexport/#share/g/a/b" both flags are set and
// the dispatch topic is "a/b". The order is fixed, so in "#share/g/#noexport/x" only the share
// prefix is recognised and "#noexport/x" is the dispatch topic.
void _mqClient_subscriptionStorage_parseTopicPrefixes(_mqClient_subscription_t *entry) {
  const char *p = entry->topic;
  entry->wholeTopic_p = entry->topic;
  entry->noExport = 0;
  entry->shared = 0;
  if (strncmp(p, "#noexport/", 10) == 0) {
    entry->noExport = 1;
    p += 10;
    if (*p == '\0') entry->noExport = 0;
  }
  if (strncmp(p, "#share/", 7) == 0) {
    // Searches for the slash that ends the group name; what follows it is the topic that messages
    // are matched against.
    const char *slash = strchr(p + 7, '/');
    if (slash) {
      entry->shared = 1;
      p = slash + 1;
    }
    // "#share/<group>" alone is an ordinary topic and is matched whole.
  }
  entry->dispatchTopic_p = p;
}

// Skips the 10 characters of "#noexport/" when a share prefix follows, so "#noexport/#share/g/a"
// and "#share/g/a" give the same key. A topic with only the no-export prefix keeps it. The result
// points into the entry and lasts no longer than it does.
const char *_mqClient_subscriptionStorage_extendedKey(const _mqClient_subscription_t *entry) {
  if (entry->shared && entry->noExport) return entry->topic + 10;
  return entry->topic;
}

// Fills the caller's entry, whose topic buffer must hold topicLen bytes, or allocates one when
// entry is null. In that case pass out_pp, the only way to receive the allocation, which the
// caller then has to free. topicLen includes the terminator.
mqClient_returnCode_t _mqClient_subscriptionStorage_createEntry(_mqClient_subscriptionStorage_t *s,
                                                                const char *topic, size_t topicLen,
                                                                uint32_t flags,
                                                                _mqClient_subscription_t *entry,
                                                                _mqClient_subscription_t **out_pp,
                                                                const char *funcName) {
  // Zero has to be refused here, because the copy below uses topicLen - 1 and would wrap to a huge
  // size.
  if (topicLen == 0 || topicLen > _MQCLIENT_TOPIC_BUF_SIZE) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TOPIC_TOO_LARGE, MQCLIENT_LOG_WARNING,
                       "Topic '%s' is too long (max length %d) in %s", topic,
                       _MQCLIENT_MAX_TOPIC_LEN, funcName);
    return MQCLIENT_FAIL;
  }
  if (!entry) {
    entry = (_mqClient_subscription_t *)malloc(offsetof(_mqClient_subscription_t, topic) + topicLen);
    if (!entry) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                         "%s could not allocate %u bytes for subscription hash table entry for "
                         "session '%s'",
                         funcName, (unsigned)(topicLen + 335),
                         _mqClient_subscriptionStorage_sessionName(s));
      return MQCLIENT_FAIL;
    }
    entry->keep = 1;
  } else {
    entry->keep = 0;  // the caller sets it from SESSION_REAPPLY_SUBSCRIPTIONS
  }
  // The terminator is written here and not copied, so the stored topic ends exactly at topicLen,
  // which is the length the tree key uses.
  memcpy(entry->topic, topic, topicLen - 1);
  entry->topic[topicLen - 1] = '\0';
  entry->topicLen = (uint16_t)topicLen;
  // Keeps bits 1 to 4 of the caller's flags and turns the wait-for-confirm option into a request
  // for a confirmation. Other bits are dropped.
  entry->flags = (flags & 0x1Eu) |
                 ((flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) ? MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION : 0u);
  entry->responseList_p = nullptr;
  entry->responseCount = 0;
  entry->stored = 0;
  entry->prev_p = entry->next_p = nullptr;
  // Needs the finished, terminated topic, as it scans it as a string and stores pointers into it.
  _mqClient_subscriptionStorage_parseTopicPrefixes(entry);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Created subscription entry '%p', sub: %s, flags: 0x%x",
               (void *)entry, entry->topic, entry->flags);
  if (out_pp) *out_pp = entry;
  return MQCLIENT_OK;
}
