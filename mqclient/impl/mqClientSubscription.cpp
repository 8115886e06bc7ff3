// Subscription storage: stored subscriptions, topic dispatch tables with
// exact and wildcard matching, topic validation and subscription entries.
// The encoding of the tables is described in mqClientSubscription.h.
#include "mqClientSubscription.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mqClientInt.h"
#include "mqClientLog.h"

_mqClient_subscriptionSessionOps_t _mqClient_subscriptionSessionOps_g = {};

const char *_mqClient_subscriptionStorage_sessionName(const _mqClient_subscriptionStorage_t *s) {
  if (!s || !_mqClient_subscriptionSessionOps_g.name) return "";
  const char *n = _mqClient_subscriptionSessionOps_g.name(s->session_p);
  return n ? n : "";
}

static inline const unsigned char *raxKey(const char *s) { return (const unsigned char *)s; }

// ---- locking ----

// Read by any thread without the mutex, written only by the dispatching
// thread with it held: atomics keep the unlocked reads well defined. Only
// the dispatching thread can ever see its own id here.
bool _mqClient_subscriptionStorage_isDispatchingThread(const _mqClient_subscriptionStorage_t *s) {
  return __atomic_load_n(&s->dispatching, __ATOMIC_ACQUIRE) &&
         pthread_equal(__atomic_load_n(&s->dispatchingThread, __ATOMIC_RELAXED), pthread_self());
}

void _mqClient_subscriptionStorage_setDispatching(_mqClient_subscriptionStorage_t *s, bool on) {
  if (on) __atomic_store_n(&s->dispatchingThread, pthread_self(), __ATOMIC_RELAXED);
  __atomic_store_n(&s->dispatching, on, __ATOMIC_RELEASE);
}

bool _mqClient_subscriptionStorage_lockUnlessDispatching(_mqClient_subscriptionStorage_t *s) {
  if (_mqClient_subscriptionStorage_isDispatchingThread(s)) return false;
  _MQCLIENT_MUTEX_LOCK(&s->mutex);
  return true;
}

void _mqClient_subscriptionStorage_unlockIfLocked(_mqClient_subscriptionStorage_t *s, bool locked) {
  if (locked) _MQCLIENT_MUTEX_UNLOCK(&s->mutex);
}

// ---- match array ----

mqClient_returnCode_t _mqClient_topicMatchArray_grow(_mqClient_topicMatchArray_t *match_p) {
  if (match_p->numMatches > match_p->capacity) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Number of topic matches %d exceeds current limit of %d",
                       (int)match_p->numMatches, (int)match_p->capacity);
    return MQCLIENT_FAIL;
  }
  uint32_t newCap = match_p->capacity ? match_p->capacity * 2 : _MQCLIENT_TOPIC_MATCH_INITIAL;
  void *grown = realloc(match_p->matches_p, sizeof(_mqClient_topicMatch_t) * newCap);
  if (!grown) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory to change topic match array size from %d to %d "
                       "entries",
                       (int)match_p->capacity, (int)newCap);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Changed topic match array size from %d to %d entries",
               (int)match_p->capacity, (int)newCap);
  match_p->matches_p = (_mqClient_topicMatch_t *)grown;
  match_p->capacity = newCap;
  return MQCLIENT_OK;
}

void _mqClient_topicMatchArray_free(_mqClient_topicMatchArray_t *match_p) {
  free(match_p->matches_p);
  match_p->matches_p = nullptr;
  match_p->capacity = 0;
  match_p->numMatches = 0;
  match_p->flags = 0;
}

static mqClient_returnCode_t matchAppend(_mqClient_topicMatchArray_t *match_p, void *cb, void *user) {
  if (match_p->numMatches >= match_p->capacity &&
      _mqClient_topicMatchArray_grow(match_p) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  match_p->matches_p[match_p->numMatches].callback_p = cb;
  match_p->matches_p[match_p->numMatches].user_p = user;
  match_p->numMatches++;
  return MQCLIENT_OK;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_collectCallbacks(
    _mqClient_topicDispatchTable_t *table, _mqClient_topicMatchArray_t *match_p,
    _mqClient_topicCallback_t *list_p) {
  for (_mqClient_topicCallback_t *n = list_p; n; n = n->next_p) {
    if (!n->callback_p) {
      match_p->flags |= _MQCLIENT_TOPICMATCH_DELIVER_TO_SESSION;
      continue;
    }
    if (matchAppend(match_p, n->callback_p, n->user_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_collectPeerSessions(
    _mqClient_topicDispatchTable_t *table, _mqClient_topicMatchArray_t *match_p,
    _mqClient_topicCallback_t *list_p) {
  const _mqClient_subscriptionSessionOps_t &ops = _mqClient_subscriptionSessionOps_g;
  for (_mqClient_topicCallback_t *n = list_p; n; n = n->next_p) {
    void *peer = n->callback_p;
    if (!peer) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Null session pointer found in source routing callback list");
      continue;
    }
    if (ops.peerEstablished && !ops.peerEstablished(peer)) continue;
    uintptr_t flags = (uintptr_t)n->user_p;
    if (flags & _MQCLIENT_PEER_FLAG_EXCLUSION) match_p->flags |= _MQCLIENT_TOPICMATCH_EXCLUSION;
    bool merged = false;
    for (uint32_t k = 0; k < match_p->numMatches; k++) {
      if (match_p->matches_p[k].callback_p == peer) {
        match_p->matches_p[k].user_p = (void *)((uintptr_t)match_p->matches_p[k].user_p | flags);
        merged = true;
        break;
      }
    }
    if (!merged && matchAppend(match_p, peer, (void *)flags) != MQCLIENT_OK) return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

// ---- dispatch tables ----

void _mqClient_topicDispatchTable_init(_mqClient_topicDispatchTable_t *table, bool routing) {
  memset(table, 0, sizeof *table);
  table->routing = routing ? 1 : 0;
  table->collect = routing ? _mqClient_subscriptionStorage_collectPeerSessions
                           : _mqClient_subscriptionStorage_collectCallbacks;
}

static bool isFanOut(void *cb) {
  return cb == (void *)_mqClient_subscriptionStorage_sharedRxCallback ||
         cb == (void *)_mqClient_subscriptionStorage_noExportRxCallback;
}

// Inserts {cb, user} at its ascending place in *head_pp.
static mqClient_returnCode_t addCallbackToList(_mqClient_topicDispatchTable_t *table,
                                               _mqClient_topicCallback_t **head_pp,
                                               const char *topic, void *cb, void *user,
                                               int32_t *code_p) {
  _mqClient_topicCallback_t **link = head_pp;
  for (_mqClient_topicCallback_t *cur = *link; cur; link = &cur->next_p, cur = *link) {
    if (cur->callback_p == cb) {
      if (cur->user_p == user) {
        *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT;
        return MQCLIENT_OK;
      }
      if (table->routing) {
        *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_ATTRIBUTES_CONFLICT;
        return MQCLIENT_FAIL;
      }
    }
    if ((uintptr_t)cur->callback_p > (uintptr_t)cb) break;
  }
  _mqClient_topicCallback_t *node = (_mqClient_topicCallback_t *)malloc(sizeof *node);
  if (!node) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                       "Could not allocate another callback block topic '%s' in "
                       "_mqClient_subscriptionStorage_addCallbackToList",
                       topic);
    return MQCLIENT_FAIL;
  }
  node->callback_p = cb;
  node->user_p = user;
  node->ownCallback = isFanOut(cb) ? 0 : 1;
  node->next_p = *link;
  *link = node;
  table->callbacksAdded++;
  return MQCLIENT_OK;
}

// Unlinks and frees the node of cb (and user, unless a routing table).
static bool removeCallbackFromList(_mqClient_topicDispatchTable_t *table,
                                   _mqClient_topicCallback_t **head_pp, void *cb, void *user) {
  _mqClient_topicCallback_t **link = head_pp;
  for (_mqClient_topicCallback_t *cur = *link; cur; link = &cur->next_p, cur = *link) {
    if (cur->callback_p == cb && (table->routing || cur->user_p == user)) {
      *link = cur->next_p;
      free(cur);
      table->callbacksFreed++;
      return true;
    }
    if ((uintptr_t)cur->callback_p > (uintptr_t)cb) break;
  }
  return false;
}

static uint32_t freeCallbackList(_mqClient_topicCallback_t *n) {
  uint32_t count = 0;
  while (n) {
    _mqClient_topicCallback_t *next = n->next_p;
    free(n);
    n = next;
    count++;
  }
  return count;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_addExactTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, void *callback_p, void *user_p,
    bool *requestNeeded_p, int32_t *code_p) {
  *code_p = 0;
  size_t keyLen = strlen(topic) + 1;
  _mqClient_topicCallback_t *head = nullptr;
  if (table->exactDispatch_p) {
    void *v = raxLookup(table->exactDispatch_p, raxKey(topic), keyLen);
    if (v != raxNotFound) head = (_mqClient_topicCallback_t *)v;
  }
  *requestNeeded_p = head == nullptr;
  _mqClient_topicCallback_t *oldHead = head;
  mqClient_returnCode_t rc = addCallbackToList(table, &head, topic, callback_p, user_p, code_p);
  if (rc != MQCLIENT_OK || *code_p != 0) return rc;
  if (head != oldHead) {
    if (!table->exactDispatch_p) table->exactDispatch_p = raxCreate();
    if (!table->exactDispatch_p ||
        (!raxInsertOrReplace(table->exactDispatch_p, raxKey(topic), keyLen, head, nullptr) &&
         errno == ENOMEM)) {
      // Only a new topic can fail here (a known one has its value slot);
      // take the node back so the table is as it was.
      removeCallbackFromList(table, &head, callback_p, user_p);
      table->callbacksAdded--;
      table->callbacksFreed--;
      if (table->exactDispatch_p && raxElementCount(table->exactDispatch_p) == 0) {
        raxFreeWithCallback(table->exactDispatch_p);
        table->exactDispatch_p = nullptr;
      }
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Could not insert into topic tree in "
                         "_mqClient_subscriptionStorage_addExactTopicDispatch");
      return MQCLIENT_FAIL;
    }
  }
  return MQCLIENT_OK;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_removeExactTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, void *callback_p, void *user_p,
    bool *requestNeeded_p, int32_t *code_p) {
  *requestNeeded_p = false;
  *code_p = 0;
  size_t keyLen = strlen(topic) + 1;
  void *v = table->exactDispatch_p ? raxLookup(table->exactDispatch_p, raxKey(topic), keyLen)
                                   : raxNotFound;
  if (v == raxNotFound) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Exact topic '%s' not found in tree in "
                 "_mqClient_subscriptionStorage_removeExactTopicDispatch",
                 topic);
    *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND;
    return MQCLIENT_OK;
  }
  _mqClient_topicCallback_t *head = (_mqClient_topicCallback_t *)v;
  _mqClient_topicCallback_t *oldHead = head;
  if (!removeCallbackFromList(table, &head, callback_p, user_p)) {
    *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND;
    return MQCLIENT_OK;
  }
  if (!head) {
    raxRemove(table->exactDispatch_p, raxKey(topic), keyLen, nullptr);
    if (raxElementCount(table->exactDispatch_p) == 0) {
      raxFreeWithCallback(table->exactDispatch_p);
      table->exactDispatch_p = nullptr;
    }
    *requestNeeded_p = true;
  } else if (head != oldHead) {
    // The key exists with a value slot, so replacing cannot allocate.
    if (!raxInsertOrReplace(table->exactDispatch_p, raxKey(topic), keyLen, head, nullptr) &&
        errno == ENOMEM) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Could not insert into topic tree in "
                         "_mqClient_subscriptionStorage_addExactTopicDispatch");
      return MQCLIENT_FAIL;
    }
  }
  return MQCLIENT_OK;
}

// One step of a wildcard subscription's path: the descriptor and how its
// parent reaches it, with the level text inside the topic.
enum { kViaRoot = 0, kViaLevel = 1, kViaPrefix = 2, kViaStar = 3 };
struct WildcardStep {
  _mqClient_topicTreeDesc_t *desc;
  int via;
  size_t textStart;
  size_t textLen;
};

static void freeTopicDesc(_mqClient_topicDispatchTable_t *table, _mqClient_topicTreeDesc_t *d,
                          const char *topicText);

static void freeTopicDescTree(_mqClient_topicDispatchTable_t *table, rax *tree, bool prefix) {
  raxCursor it;
  raxIteratorInit(&it, tree);
  raxSeek(&it, "^", nullptr, 0);
  while (raxIteratorNext(&it)) {
    if (!it.data) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                   prefix ? "NULL tree data for wildcard substring %s" : "NULL tree data for topic %s",
                   (const char *)it.key);
      continue;
    }
    freeTopicDesc(table, (_mqClient_topicTreeDesc_t *)it.data, (const char *)it.key);
  }
  raxIteratorRelease(&it);
  raxFreeWithCallback(tree);
}

// Frees a descriptor with everything below it (not the root record).
static void freeTopicDescContents(_mqClient_topicDispatchTable_t *table,
                                  _mqClient_topicTreeDesc_t *d) {
  table->callbacksFreed += freeCallbackList(d->endList_p);
  table->callbacksFreed += freeCallbackList(d->gtList_p);
  if (d->starTreeDesc_p) freeTopicDesc(table, d->starTreeDesc_p, "*");
  if (d->levelTree_p) freeTopicDescTree(table, d->levelTree_p, false);
  if (d->prefixTree_p) freeTopicDescTree(table, d->prefixTree_p, true);
  d->endList_p = d->gtList_p = nullptr;
  d->starTreeDesc_p = nullptr;
  d->levelTree_p = d->prefixTree_p = nullptr;
}

static void freeTopicDesc(_mqClient_topicDispatchTable_t *table, _mqClient_topicTreeDesc_t *d,
                          const char *topicText) {
  freeTopicDescContents(table, d);
  free(d);
  table->descsFreed++;
}

// Key of a level text: the bytes with a NUL after them.
static size_t levelKey(char *buf, const char *text, size_t len) {
  memcpy(buf, text, len);
  buf[len] = '\0';
  return len + 1;
}

// Lowers the usage count of every descriptor on the path, deepest first,
// freeing and unlinking those no subscription uses any more. The root is
// lowered too (it counts the wildcard subscriptions) but never freed.
static mqClient_returnCode_t releaseWildcardPath(_mqClient_topicDispatchTable_t *table,
                                                 const char *topic, WildcardStep *path,
                                                 int depth) {
  mqClient_returnCode_t rc = MQCLIENT_OK;
  char key[_MQCLIENT_TOPIC_BUF_SIZE + 1];
  for (int d = depth; d >= 1; d--) {
    _mqClient_topicTreeDesc_t *desc = path[d].desc;
    _mqClient_topicTreeDesc_t *parent = path[d - 1].desc;
    if (desc->usageCount == 0) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Bad usage count of %d for topic %s at level %d during remove",
                   (int)desc->usageCount, topic, d);
    } else if (--desc->usageCount != 0) {
      continue;
    }
    size_t klen = levelKey(key, topic + path[d].textStart, path[d].textLen);
    switch (path[d].via) {
      case kViaLevel:
        if (!parent->levelTree_p || !raxRemove(parent->levelTree_p, raxKey(key), klen, nullptr)) {
          MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                       "Tree delete did not work for topic '%s' at level %d during remove", topic, d);
        } else if (raxElementCount(parent->levelTree_p) == 0) {
          raxFreeWithCallback(parent->levelTree_p);
          parent->levelTree_p = nullptr;
        }
        break;
      case kViaPrefix:
        if (!parent->prefixTree_p || !raxRemove(parent->prefixTree_p, raxKey(key), klen, nullptr)) {
          MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                       "Tree prefix delete did not work for topic '%s' at level %d during remove",
                       topic, d);
        } else if (raxElementCount(parent->prefixTree_p) == 0) {
          raxFreeWithCallback(parent->prefixTree_p);
          parent->prefixTree_p = nullptr;
        }
        break;
      case kViaStar:
        parent->starTreeDesc_p = nullptr;
        break;
      default:
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Bad transition type of %d for topic %s at level %d during remove",
                     path[d].via, topic, d);
        rc = MQCLIENT_FAIL;
        continue;
    }
    freeTopicDesc(table, desc, topic);
  }
  if (table->root.usageCount) table->root.usageCount--;
  return rc;
}

// Walks a wildcard subscription from the root. With create, missing
// descriptors are made and every count on the path is raised (the path is
// recorded either way). *target_pp: the list the subscription's callbacks
// live in; NULL when (without create) a descriptor is missing.
static mqClient_returnCode_t walkWildcardPath(_mqClient_topicDispatchTable_t *table,
                                              const char *topic, size_t len, bool create,
                                              WildcardStep *path, int *depth_p,
                                              _mqClient_topicCallback_t ***target_pp) {
  static const char fn[] = "_mqClient_subscriptionStorage_addWildcardTopicDispatch";
  char key[_MQCLIENT_TOPIC_BUF_SIZE + 1];
  int depth = 0;
  path[0] = {&table->root, kViaRoot, 0, 0};
  if (create) table->root.usageCount++;
  *target_pp = nullptr;
  *depth_p = 0;
  _mqClient_topicTreeDesc_t *cur = &table->root;
  size_t levelStart = 0;
  for (size_t i = 0; i <= len; i++) {
    if (i < len && topic[i] == '>' && i == len - 1 && i == levelStart) {
      *target_pp = &cur->gtList_p;
      return MQCLIENT_OK;
    }
    if (i < len && topic[i] != '/') continue;
    size_t llen = i - levelStart;
    bool star = llen > 0 && topic[i - 1] == '*';
    size_t textLen = star ? llen - 1 : llen;
    int via = star ? (textLen ? kViaPrefix : kViaStar) : kViaLevel;
    _mqClient_topicTreeDesc_t *next = nullptr;
    if (via == kViaStar) {
      next = cur->starTreeDesc_p;
      if (next == (_mqClient_topicTreeDesc_t *)raxNotFound) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                           "raxNotFound was stored in a starTreeDesc_p, this should never happen. ");
        return MQCLIENT_FAIL;
      }
    } else {
      rax *tree = via == kViaLevel ? cur->levelTree_p : cur->prefixTree_p;
      size_t klen = levelKey(key, topic + levelStart, textLen);
      if (tree) {
        void *v = raxLookup(tree, raxKey(key), klen);
        if (v != raxNotFound && !v) {
          MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                             "There was a NULL tree descriptor retrieved in %s. Absolutely should "
                             "not happen.",
                             fn);
          return MQCLIENT_FAIL;
        }
        if (v != raxNotFound) next = (_mqClient_topicTreeDesc_t *)v;
      }
    }
    if (!next) {
      if (!create) return MQCLIENT_OK;
      next = (_mqClient_topicTreeDesc_t *)calloc(1, sizeof *next);
      if (!next) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                           "Could not allocate another tree descriptor in %s", fn);
        return MQCLIENT_FAIL;
      }
      if (via == kViaStar) {
        cur->starTreeDesc_p = next;
      } else {
        rax **tree_pp = via == kViaLevel ? &cur->levelTree_p : &cur->prefixTree_p;
        size_t klen = levelKey(key, topic + levelStart, textLen);
        if (!*tree_pp) *tree_pp = raxCreate();
        if (!*tree_pp || !raxInsertOrReplace(*tree_pp, raxKey(key), klen, next, nullptr)) {
          free(next);
          if (*tree_pp && raxElementCount(*tree_pp) == 0) {
            raxFreeWithCallback(*tree_pp);
            *tree_pp = nullptr;
          }
          MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                             "OOM during rax insert in %s", fn);
          return MQCLIENT_FAIL;
        }
      }
      table->descsAdded++;
    }
    if (create) next->usageCount++;
    path[++depth] = {next, via, levelStart, textLen};
    *depth_p = depth;
    cur = next;
    levelStart = i + 1;
  }
  *target_pp = &cur->endList_p;
  return MQCLIENT_OK;
}

// Levels in a topic of at most 250 characters, plus the root.
#define _MQCLIENT_WILDCARD_MAX_PATH (_MQCLIENT_MAX_TOPIC_LEN / 2 + 3)

mqClient_returnCode_t _mqClient_subscriptionStorage_addWildcardTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, size_t topicLen, void *callback_p,
    void *user_p, bool *requestNeeded_p, int32_t *code_p) {
  *code_p = 0;
  *requestNeeded_p = false;
  if (topicLen > _MQCLIENT_MAX_TOPIC_LEN) topicLen = _MQCLIENT_MAX_TOPIC_LEN;
  WildcardStep path[_MQCLIENT_WILDCARD_MAX_PATH];
  int depth = 0;
  _mqClient_topicCallback_t **target = nullptr;
  mqClient_returnCode_t rc = walkWildcardPath(table, topic, topicLen, true, path, &depth, &target);
  if (rc == MQCLIENT_OK) {
    *requestNeeded_p = *target == nullptr;
    rc = addCallbackToList(table, target, topic, callback_p, user_p, code_p);
    // Counts stand for stored callbacks: a duplicate or refused add gives
    // back the counts the walk raised.
    if (rc == MQCLIENT_OK && *code_p == 0) return MQCLIENT_OK;
    *requestNeeded_p = false;
  }
  releaseWildcardPath(table, topic, path, depth);
  return rc;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_removeWildcardTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, size_t topicLen, void *callback_p,
    void *user_p, bool *requestNeeded_p, int32_t *code_p) {
  *requestNeeded_p = false;
  *code_p = 0;
  if (topicLen > _MQCLIENT_MAX_TOPIC_LEN) topicLen = _MQCLIENT_MAX_TOPIC_LEN;
  WildcardStep path[_MQCLIENT_WILDCARD_MAX_PATH];
  int depth = 0;
  _mqClient_topicCallback_t **target = nullptr;
  if (walkWildcardPath(table, topic, topicLen, false, path, &depth, &target) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  if (!target) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Wildcard topic '%s' not found in tree during remove", topic);
    *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND;
    return MQCLIENT_OK;
  }
  if (!removeCallbackFromList(table, target, callback_p, user_p)) {
    *code_p = MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Wildcard topic '%s' callback ('%p', user pointer '%p') not found in tree during "
                 "remove",
                 topic, callback_p, user_p);
    return MQCLIENT_OK;
  }
  *requestNeeded_p = *target == nullptr;
  return releaseWildcardPath(table, topic, path, depth);
}

// A set of descriptors reached by the levels so far.
struct DescSet {
  _mqClient_topicTreeDesc_t *items[_MQCLIENT_WILDCARD_MAX_STATES];
  uint32_t count = 0;
};

static bool descSetAdd(DescSet &set, _mqClient_topicTreeDesc_t *d, const char *topic, size_t len) {
  if (set.count == _MQCLIENT_WILDCARD_MAX_STATES) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Too many states for topic '%.*s' in "
                       "_mqClient_subscriptionStorage_lookupWildcardTopic",
                       (int)len, topic);
    return false;
  }
  set.items[set.count++] = d;
  return true;
}

static _mqClient_topicTreeDesc_t *treeChild(rax *tree, const char *key, size_t klen) {
  if (!tree) return nullptr;
  void *v = raxLookup(tree, raxKey(key), klen);
  return v == raxNotFound ? nullptr : (_mqClient_topicTreeDesc_t *)v;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_lookupWildcardTopic(
    _mqClient_topicDispatchTable_t *table, _mqClient_topicMatchArray_t *match_p, const char *topic,
    size_t topicLen) {
  DescSet sets[2];
  DescSet *cur = &sets[0], *next = &sets[1];
  cur->items[cur->count++] = &table->root;
  char level[_MQCLIENT_TOPIC_BUF_SIZE + 1];
  size_t llen = 0;
  bool tooLong = false;  // no subscription level can be that long
  // A peer's root ">" must not pull in another client's P2P inbox traffic.
  bool skipRootGt = table->routing && topicLen >= 5 && memcmp(topic, "#P2P/", 5) == 0;
  auto collect = [&](_mqClient_topicTreeDesc_t *d, _mqClient_topicCallback_t *list) {
    if (!list || (skipRootGt && d == &table->root && list == d->gtList_p)) return MQCLIENT_OK;
    return table->collect(table, match_p, list);
  };
  for (size_t i = 0; i < topicLen; i++) {
    char c = topic[i];
    if (c != '/') {
      if (llen < _MQCLIENT_MAX_TOPIC_LEN)
        level[llen++] = c;
      else
        tooLong = true;
      if (tooLong) continue;
      level[llen] = '\0';
      for (uint32_t k = 0; k < cur->count; k++) {
        _mqClient_topicTreeDesc_t *hit = treeChild(cur->items[k]->prefixTree_p, level, llen + 1);
        if (hit && !descSetAdd(*next, hit, topic, topicLen)) return MQCLIENT_FAIL;
      }
      continue;
    }
    level[llen] = '\0';
    for (uint32_t k = 0; k < cur->count; k++) {
      _mqClient_topicTreeDesc_t *d = cur->items[k];
      _mqClient_topicTreeDesc_t *child = tooLong ? nullptr : treeChild(d->levelTree_p, level, llen + 1);
      if (child && !descSetAdd(*next, child, topic, topicLen)) return MQCLIENT_FAIL;
      if (collect(d, d->gtList_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
      if (d->starTreeDesc_p && !descSetAdd(*next, d->starTreeDesc_p, topic, topicLen))
        return MQCLIENT_FAIL;
    }
    DescSet *t = cur;
    cur = next;
    next = t;
    next->count = 0;
    llen = 0;
    tooLong = false;
    if (cur->count == 0) return MQCLIENT_OK;
  }
  level[llen] = '\0';
  for (uint32_t k = 0; k < cur->count; k++) {
    _mqClient_topicTreeDesc_t *d = cur->items[k];
    _mqClient_topicTreeDesc_t *child = tooLong ? nullptr : treeChild(d->levelTree_p, level, llen + 1);
    if (child && collect(child, child->endList_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
    if (collect(d, d->gtList_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
    if (d->starTreeDesc_p && collect(d->starTreeDesc_p, d->starTreeDesc_p->endList_p) != MQCLIENT_OK)
      return MQCLIENT_FAIL;
  }
  for (uint32_t k = 0; k < next->count; k++)
    if (collect(next->items[k], next->items[k]->endList_p) != MQCLIENT_OK) return MQCLIENT_FAIL;
  return MQCLIENT_OK;
}

// Deliver-to-one and exclusion in the routing table: excluded peers drop
// out; with deliver-to-one every peer that asked for all such messages
// stays and exactly one other is added last, the lowest priority byte
// first, then the one chosen longest ago.
static void selectPeers(_mqClient_topicDispatchTable_t *table, _mqClient_topicMatchArray_t *match_p,
                        bool deliverToOne) {
  const _mqClient_subscriptionSessionOps_t &ops = _mqClient_subscriptionSessionOps_g;
  table->selectionCounter++;
  uint32_t out = 0;
  bool haveBest = false;
  _mqClient_topicMatch_t best{};
  uint8_t bestPrio = 0;
  uint64_t bestLast = 0;
  for (uint32_t k = 0; k < match_p->numMatches; k++) {
    _mqClient_topicMatch_t e = match_p->matches_p[k];
    uintptr_t flags = (uintptr_t)e.user_p;
    if (flags & _MQCLIENT_PEER_FLAG_EXCLUSION) continue;
    if (!deliverToOne || (flags & _MQCLIENT_PEER_FLAG_RECEIVE_ALL_DTO)) {
      match_p->matches_p[out++] = e;
      continue;
    }
    uint8_t prio = ops.peerPriority ? ops.peerPriority(e.callback_p) : 1;
    uint64_t *lastp = ops.peerLastSelected ? ops.peerLastSelected(e.callback_p) : nullptr;
    uint64_t last = lastp ? *lastp : 0;
    if (!haveBest || prio < bestPrio || (prio == bestPrio && last < bestLast)) {
      haveBest = true;
      best = e;
      bestPrio = prio;
      bestLast = last;
    }
  }
  if (haveBest) {
    match_p->matches_p[out++] = best;
    uint64_t *lastp = ops.peerLastSelected ? ops.peerLastSelected(best.callback_p) : nullptr;
    if (lastp) *lastp = table->selectionCounter;
  }
  match_p->numMatches = out;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_lookupTopic(_mqClient_topicDispatchTable_t *table,
                                                                _mqClient_topicMatchArray_t *match_p,
                                                                const char *topic, size_t topicLen,
                                                                bool deliverToOne) {
  match_p->numMatches = 0;
  match_p->flags = 0;
  if (topicLen && topic[topicLen - 1] == '\0') topicLen--;
  if (table->exactDispatch_p && topicLen <= _MQCLIENT_MAX_TOPIC_LEN) {
    char key[_MQCLIENT_TOPIC_BUF_SIZE + 1];
    size_t klen = levelKey(key, topic, topicLen);
    void *v = raxLookup(table->exactDispatch_p, raxKey(key), klen);
    if (v != raxNotFound && v &&
        table->collect(table, match_p, (_mqClient_topicCallback_t *)v) != MQCLIENT_OK)
      return MQCLIENT_FAIL;
  }
  if (table->root.usageCount != 0 &&
      _mqClient_subscriptionStorage_lookupWildcardTopic(table, match_p, topic, topicLen) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  if (table->routing && (deliverToOne || (match_p->flags & _MQCLIENT_TOPICMATCH_EXCLUSION)))
    selectPeers(table, match_p, deliverToOne);
  return MQCLIENT_OK;
}

static void freeExtendedEntry(_mqClient_extendedTopicEntry_t *e, _mqClient_topicDispatchTable_t *table) {
  _mqClient_extendedMember_t *m = e->newest_p;
  for (int32_t k = 0; m && k < e->totalCount; k++) {
    _mqClient_extendedMember_t *next = m->next_p;
    free(m);
    if (table) table->callbacksFreed++;
    m = next;
    if (m == e->newest_p) break;
  }
  free(e);
}

void _mqClient_subscriptionStorage_freeDispatchTable(_mqClient_topicDispatchTable_t *table) {
  if (table->extendedTree_p) {
    raxCursor it;
    raxIteratorInit(&it, table->extendedTree_p);
    raxSeek(&it, "^", nullptr, 0);
    while (raxIteratorNext(&it))
      if (it.data) freeExtendedEntry((_mqClient_extendedTopicEntry_t *)it.data, table);
    raxIteratorRelease(&it);
    raxFreeWithCallback(table->extendedTree_p);
    table->extendedTree_p = nullptr;
  }
  if (table->exactDispatch_p) {
    raxCursor it;
    raxIteratorInit(&it, table->exactDispatch_p);
    raxSeek(&it, "^", nullptr, 0);
    while (raxIteratorNext(&it))
      table->callbacksFreed += freeCallbackList((_mqClient_topicCallback_t *)it.data);
    raxIteratorRelease(&it);
    raxFreeWithCallback(table->exactDispatch_p);
    table->exactDispatch_p = nullptr;
  }
  freeTopicDescContents(table, &table->root);
  table->root.usageCount = 0;
}

// ---- stored subscriptions ----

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
  void *v = raxLookup(s->hashTable_p, raxKey(topic), strlen(topic) + 1);
  return v == raxNotFound ? nullptr : (_mqClient_subscription_t *)v;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_addSubscription(_mqClient_subscriptionStorage_t *s,
                                                                    _mqClient_subscription_t *entry,
                                                                    const char *funcName) {
  _mqClient_subscription_t *existing = _mqClient_subscriptionStorage_findSubscription(s, entry->topic);
  if (existing) {
    moveResponses(entry, existing);
    return MQCLIENT_OK;
  }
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
  copy->prev_p = copy->next_p = nullptr;
  copy->responseList_p = nullptr;
  copy->responseCount = 0;
  copy->keep = 1;
  copy->stored = 1;
  copy->wholeTopic_p = copy->topic;
  copy->dispatchTopic_p = copy->topic + (entry->dispatchTopic_p - entry->topic);
  if (!s->hashTable_p) s->hashTable_p = raxCreate();
  if (!s->hashTable_p ||
      !raxInsertOrReplace(s->hashTable_p, raxKey(copy->topic), copy->topicLen, copy, nullptr)) {
    free(copy);
    if (s->hashTable_p && raxElementCount(s->hashTable_p) == 0) {
      raxFreeWithCallback(s->hashTable_p);
      s->hashTable_p = nullptr;
    }
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                       "Rax OOM while inserting subscription %s into hashTable_p.", entry->topic);
    return MQCLIENT_FAIL;
  }
  entry->stored = 1;
  copy->prev_p = s->subListTail_p;
  if (s->subListTail_p)
    s->subListTail_p->next_p = copy;
  else
    s->subListHead_p = copy;
  s->subListTail_p = copy;
  s->subscriptionCount++;
  moveResponses(entry, copy);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, new subscription count is %u for session '%s'", funcName,
               s->subscriptionCount, _mqClient_subscriptionStorage_sessionName(s));
  return MQCLIENT_OK;
}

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
    if (stored->responseCount) stored->responseCount--;
  }
  if (stored->responseCount) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "%s, did not find %u response entries for subscription being removed for session "
                 "'%s'",
                 funcName, stored->responseCount, name);
    stored->responseCount = 0;
  }
  if (s->subscriptionCount < 2) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "%s, subscription count had unexpected value of %u when removing subscription for "
                 "session '%s'",
                 funcName, s->subscriptionCount, name);
    s->subscriptionCount = 1;
  } else {
    s->subscriptionCount--;
  }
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
  if (!s->hashTable_p ||
      !raxRemove(s->hashTable_p, raxKey(stored->topic), stored->topicLen, nullptr)) {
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

// ---- life cycle ----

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
  s->storageReady = 1;
  return MQCLIENT_OK;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_init(_mqClient_subscriptionStorage_t *s,
                                                         bool reapplyOn, uint32_t subConfirmTimeoutMs,
                                                         uint32_t tickMs,
                                                         _mqClient_subscription_t *reapplyFirst_p) {
  if (_mqClient_condition_init(_MQCLIENT_COND_SUBSCRIBE_WINDOW, &s->cond, s->session_p, &s->mutex,
                               MQCLIENT_LOG_NOTICE) != 0) {
    _mqClient_mutexDestroy(&s->mutex);
    s->storageReady = 0;
    return MQCLIENT_FAIL;
  }
  s->subscriptionStorageState = _MQCLIENT_SUBSTORE_NOT_READY;
  s->p2pReapplyTag = 0;
  s->reapplyCursor_p = reapplyFirst_p;
  s->reappliedCount = 0;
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

void _mqClient_subscriptionStorage_cleanupConnection(_mqClient_subscriptionStorage_t *s,
                                                     bool reapplyOn) {
  if (reapplyOn) return;
  // Without re-application the local dispatch state goes with the
  // connection, as the router forgets the subscriptions.
  _MQCLIENT_MUTEX_LOCK(&s->mutex);
  _mqClient_subscriptionStorage_freeDispatchTable(&s->sessionTable);
  _MQCLIENT_MUTEX_UNLOCK(&s->mutex);
}

static void freeResponseList(_mqClient_subscriptionResponse_t *r) {
  while (r) {
    _mqClient_subscriptionResponse_t *next = r->next_p;
    free(r);
    r = next;
  }
}

void _mqClient_subscriptionStorage_freeHashTable(_mqClient_subscriptionStorage_t *s) {
  if (!s->storageReady) return;
  _MQCLIENT_MUTEX_LOCK(&s->mutex);
  while (s->subListHead_p)
    _mqClient_subscriptionStorage_deleteEntry(s, s->subListHead_p,
                                              "_mqClient_subscriptionStorage_freeHashTable");
  if (s->hashTable_p) {
    raxFreeWithCallback(s->hashTable_p);
    s->hashTable_p = nullptr;
  }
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
  if (s->cond.initialised) _mqClient_condition_destroy(&s->cond);
  _MQCLIENT_MUTEX_UNLOCK(&s->mutex);
  _mqClient_mutexDestroy(&s->mutex);
  s->storageReady = 0;
  _mqClient_subscriptionStorage_freeDispatchTable(&s->srcTopicRouting);
}

void _mqClient_subscriptionStorage_freeFlowDispatch(_mqClient_subscriptionStorage_t *s,
                                                    _mqClient_topicDispatchTable_t *flowTable) {
  _MQCLIENT_MUTEX_LOCK(&s->mutex);
  _mqClient_subscriptionStorage_freeDispatchTable(flowTable);
  _MQCLIENT_MUTEX_UNLOCK(&s->mutex);
}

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

// ---- topics and entries ----

mqClient_returnCode_t _mqClient_validateTopic(const char *topic, size_t len, const char *funcName,
                                              bool *wildcard_p) {
  *wildcard_p = false;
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
    const char *slash = strchr(p + 7, '/');
    if (slash) {
      entry->shared = 1;
      p = slash + 1;
    }
    // "#share/<group>" alone is an ordinary topic and is matched whole.
  }
  entry->dispatchTopic_p = p;
}

const char *_mqClient_subscriptionStorage_extendedKey(const _mqClient_subscription_t *entry) {
  if (entry->shared && entry->noExport) return entry->topic + 10;
  return entry->topic;
}

mqClient_returnCode_t _mqClient_subscriptionStorage_createEntry(_mqClient_subscriptionStorage_t *s,
                                                                const char *topic, size_t topicLen,
                                                                uint32_t flags,
                                                                _mqClient_subscription_t *entry,
                                                                _mqClient_subscription_t **out_pp,
                                                                const char *funcName) {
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
  memcpy(entry->topic, topic, topicLen - 1);
  entry->topic[topicLen - 1] = '\0';
  entry->topicLen = (uint16_t)topicLen;
  entry->flags = (flags & 0x1Eu) |
                 ((flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) ? MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION : 0u);
  entry->responseList_p = nullptr;
  entry->responseCount = 0;
  entry->stored = 0;
  entry->prev_p = entry->next_p = nullptr;
  _mqClient_subscriptionStorage_parseTopicPrefixes(entry);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Created subscription entry '%p', sub: %s, flags: 0x%x",
               (void *)entry, entry->topic, entry->flags);
  if (out_pp) *out_pp = entry;
  return MQCLIENT_OK;
}
