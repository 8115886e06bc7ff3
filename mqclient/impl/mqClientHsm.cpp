// The hierarchical state-machine engine: static node trees driven by one
// interpreter loop (see mqClientHsm.h).
#include "mqClientHsm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mqClientInt.h"
#include "mqClientLog.h"

namespace {

// Turns events into exit, action and entry calls on a tree of constant nodes, holding the
// instance's mutex from the handler search until the new state is stored. Start and handleEvent
// pick the first reaction and hand it to the transition loop, which hops from node to node and
// reports the resting node through a pointer; the caller then stores it in fsm->current. Work
// queued by addAction waits until processActionQueue runs it with the mutex released. Init must
// come first, then start, since events are ignored while started is 0.
const char *nodeName(const _mqClient_fsmState_t *n) { return n != nullptr ? n->name : "NULL"; }

// A transition may pass through or reject the other node types, but it never ends in one.
bool isStateLike(const _mqClient_fsmState_t *n) {
  return n->type == _MQCLIENT_FSM_STATE || n->type == _MQCLIENT_FSM_TERMINATE_STATE;
}

// The lowest common ancestor of source and target, and the number of
// state-type nodes from the target up to it; NULL when there is none.
const _mqClient_fsmState_t *commonAncestor(const _mqClient_fsmState_t *source, const _mqClient_fsmState_t *target,
                                           int32_t *count_p) {
  // The search may begin at the source itself, so moving from a state to its own child leaves that
  // state active. An entry point is never active, so its search begins at the parent.
  const _mqClient_fsmState_t *c = source->type == _MQCLIENT_FSM_ENTRY_POINT ? source->parent : source;
  for (; c != nullptr; c = c->parent) {
    int32_t count = isStateLike(target) ? 1 : 0;
    // Begins at the target's parent, so a transition from a state to itself climbs one level and
    // runs that state's exit and entry again. With A1 in state A and B1 in state B, both under
    // machine M, going from A1 to B1 fails for A1 and A, then finds M with a count of 2, for B1
    // and B.
    for (const _mqClient_fsmState_t *t = target->parent; t != nullptr; t = t->parent) {
      // Counted before the test, so an ancestor that is itself a state is included.
      if (isStateLike(t)) ++count;
      if (t == c) {
        *count_p = count;
        return c;
      }
    }
  }
  return nullptr;
}

void notAState(_mqClient_fsm_t *fsm, const _mqClient_fsmState_t *node, int32_t event) {
  MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s: destination '%s'[type=%d] is not a state for event '%s'(%d) from state '%s'",
               fsm->name, node->name, (int)node->type, _mqClient_fsm_eventName(fsm, event), (int)event,
               nodeName(fsm->current));
}

// The caller must hold the mutex. Pending actions are dropped without being run; copied arguments
// share the record's block and go with it, while arguments queued by pointer are left alone.
void freeQueue(_mqClient_fsm_t *fsm) {
  _mqClient_fsmAction_t *a = fsm->head;
  fsm->head = fsm->tail = nullptr;
  while (a != nullptr) {
    _mqClient_fsmAction_t *next = a->next;
    free(a);
    a = next;
  }
}

}  // namespace

// The two reserved events are negative and have no slot in the name table, so they are matched
// before the range check.
const char *_mqClient_fsm_eventName(const _mqClient_fsm_t *fsm, int32_t event) {
  if (event == MQCLIENT_FSM_STARTEVENT) return "MQCLIENT_FSM_STARTEVENT";
  if (event == MQCLIENT_FSM_TERMINATEEVENT) return "MQCLIENT_FSM_TERMINATEEVENT";
  const _mqClient_fsmState_t *d = fsm->definition;
  if (d != nullptr && event >= 0 && event < d->numEvents && d->eventNames != nullptr) return d->eventNames[event];
  return "Unknown Event";
}

int _mqClient_fsm_init(_mqClient_fsm_t *fsm, const _mqClient_fsmState_t *definition, const char *name, void *owner_p,
                       void *condOwner_p) {
  // Zeroing also leaves the unhandled reaction without action or target, so an unmatched event
  // changes nothing until the owner fills it in.
  memset(fsm, 0, sizeof *fsm);
  fsm->definition = definition;
  snprintf(fsm->name, sizeof fsm->name, "%s", name != nullptr ? name : "");
  fsm->current = definition;
  fsm->owner_p = owner_p;
  if (_mqClient_mutexInit(&fsm->mutex) != 0) return -1;
  if (_mqClient_condition_init(_MQCLIENT_COND_FLOW_FSM, &fsm->cond, condOwner_p, &fsm->mutex, MQCLIENT_LOG_NOTICE) !=
      0) {
    // Undone here, so a caller that gets -1 must not call _mqClient_fsm_destroy.
    _mqClient_mutexDestroy(&fsm->mutex);
    return -1;
  }
  return 0;
}

int _mqClient_fsm_start(_mqClient_fsm_t *fsm) {
  _MQCLIENT_MUTEX_LOCK(&fsm->mutex);
  const _mqClient_fsmState_t *d = fsm->definition;
  const _mqClient_fsmReaction_t *r = d->initial != nullptr ? d->initial(fsm, MQCLIENT_FSM_STARTEVENT, nullptr) : nullptr;
  int rc = -1;
  if (r != nullptr && r->target != nullptr) {
    // Set before the transition, because a path ending in a terminate state clears it; setting it
    // afterwards would mark a finished machine as running.
    fsm->started = 1;
    const _mqClient_fsmState_t *cur = d;
    rc = _mqClient_fsm_transition(fsm, MQCLIENT_FSM_STARTEVENT, nullptr, r, &cur);
    if (rc == 0)
      fsm->current = cur;
    else
      fsm->started = 0;
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s: State-machine '%s' has no initial transition", fsm->name, d->name);
  }
  _MQCLIENT_MUTEX_UNLOCK(&fsm->mutex);
  return rc;
}

// Returns 0 for an event that was handled, unmatched or ignored because the machine is not
// running. A failed transition gives -1, keeps fsm->current and wakes no waiter. Handlers and
// routines run with the mutex held and still see the old fsm->current.
int _mqClient_fsm_handleEvent(_mqClient_fsm_t *fsm, int32_t event, void *arg_p) {
  _MQCLIENT_MUTEX_LOCK(&fsm->mutex);
  if (!fsm->started) {
    _MQCLIENT_MUTEX_UNLOCK(&fsm->mutex);
    return 0;
  }
  const _mqClient_fsmReaction_t *r = nullptr;
  // The innermost state that returns a reaction wins; NULL passes the event outwards. Whichever
  // state answers, the transition starts from fsm->current, so exits are worked out from the
  // innermost state.
  for (const _mqClient_fsmState_t *n = fsm->current; n != nullptr && r == nullptr; n = n->parent) {
    if (n->type != _MQCLIENT_FSM_STATE || n->handler == nullptr) continue;
    r = n->handler(fsm, event, arg_p);
  }
  if (r == nullptr) {
    r = &fsm->unhandled;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s: State '%s', event '%s'(%d) - using unHandledEvent handler", fsm->name,
                 nodeName(fsm->current), _mqClient_fsm_eventName(fsm, event), (int)event);
  }
  if (r->target != nullptr) {
    const _mqClient_fsmState_t *cur = fsm->current;
    if (_mqClient_fsm_transition(fsm, event, arg_p, r, &cur) != 0) {
      _MQCLIENT_MUTEX_UNLOCK(&fsm->mutex);
      return -1;
    }
    fsm->current = cur;
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s: State '%s' unchanged, event '%s'(%d)", fsm->name, nodeName(fsm->current),
                 _mqClient_fsm_eventName(fsm, event), (int)event);
    if (r->action != nullptr) r->action(fsm, event, arg_p);
  }
  // Comes after fsm->current is updated, so a woken waiter finds the new state.
  _mqClient_condition_releaseBlockedWaiters(&fsm->cond, _mqClient_fsm_eventName(fsm, event));
  _MQCLIENT_MUTEX_UNLOCK(&fsm->mutex);
  return 0;
}

// Collects nodes from the target upwards and calls them in reverse, because an outer state must be
// entered before those inside it. The ancestor is left out, since it was never exited.
void _mqClient_fsm_enterStates(_mqClient_fsm_t *fsm, int32_t event, void *arg_p, const _mqClient_fsmState_t *ancestor,
                               const _mqClient_fsmState_t *target, int32_t count) {
  const _mqClient_fsmState_t *path[64];
  int32_t n = 0;
  // Keeps path within its 64 slots. A count of 0, as for a choice directly under the machine,
  // enters nothing.
  int32_t room = count < 64 ? count : 64;
  for (const _mqClient_fsmState_t *t = target; t != nullptr && t != ancestor && n < room; t = t->parent)
    if (isStateLike(t) && t->entry != nullptr) path[n++] = t;
  for (int32_t i = n - 1; i >= 0; --i) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s: invoke enter routine for State '%s' with event '%s'(%d) from transition to '%s'",
                 fsm->name, path[i]->name, _mqClient_fsm_eventName(fsm, event), (int)event, target->name);
    path[i]->entry(fsm, event, arg_p);
  }
}

// Needs the mutex held. Each pass carries out one reaction, and its target is the next pass's
// source: going to a choice inside state B enters B, and the second pass leaves B again if the
// chosen target lies outside it. On -1 *current_pp keeps its value, but routines already called
// are not undone.
int _mqClient_fsm_transition(_mqClient_fsm_t *fsm, int32_t event, void *arg_p, const _mqClient_fsmReaction_t *r,
                             const _mqClient_fsmState_t **current_pp) {
  const _mqClient_fsmState_t *source = *current_pp;
  for (;;) {
    const _mqClient_fsmState_t *target = r->target;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "%s: calculating lowest common ancestor between fsm node source '%s' and fsm node destination '%s'",
                 fsm->name, nodeName(source), nodeName(target));
    int32_t count = 0;
    const _mqClient_fsmState_t *ancestor = target != nullptr ? commonAncestor(source, target, &count) : nullptr;
    // A root node has no parent, so naming it as target also ends here.
    if (ancestor == nullptr) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s: Failed to find common ancestor between fsm nodes '%s' and '%s'", fsm->name,
                   nodeName(source), nodeName(target));
      return -1;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s: Found common ancestor '%s' between fsm nodes '%s' and '%s'", fsm->name,
                 ancestor->name, source->name, target->name);
    // Exits run from the inside out. A source that is a choice or an entry or exit point has none
    // to call, but the states around it are still checked.
    for (const _mqClient_fsmState_t *n = source; n != nullptr && n != ancestor; n = n->parent) {
      if (n->type != _MQCLIENT_FSM_STATE || n->exit == nullptr) continue;
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "%s: invoking exit routine for State '%s' with event '%s'(%d) from transition away from '%s'",
                   fsm->name, n->name, _mqClient_fsm_eventName(fsm, event), (int)event, source->name);
      n->exit(fsm, event, arg_p);
    }
    if (r->action != nullptr) r->action(fsm, event, arg_p);
    _mqClient_fsm_enterStates(fsm, event, arg_p, ancestor, target, count);

    const _mqClient_fsmReaction_t *next = nullptr;
    switch (target->type) {
      case _MQCLIENT_FSM_STATE:
        if (target->initial == nullptr) {
          *current_pp = target;
          return 0;
        }
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s: Invoking State '%s' onInitial routine", fsm->name, target->name);
        // The state has already been entered, so a reaction leading to one of its children does
        // not exit it.
        next = target->initial(fsm, event, arg_p);
        if (next == nullptr) {
          *current_pp = target;
          return 0;
        }
        break;
      case _MQCLIENT_FSM_TERMINATE_STATE:
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s: Moving to Terminate State '%s' from '%s'", fsm->name, target->name,
                     source->name);
        // From here on handleEvent ignores every event until the machine is started again.
        fsm->started = 0;
        *current_pp = target;
        return 0;
      case _MQCLIENT_FSM_CHOICE: {
        // A choice without a condition takes the false path.
        bool yes = target->condition != nullptr && target->condition(fsm, event, arg_p) != 0;
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, yes ? "%s: '%s' taking true path" : "%s: '%s' taking false path", fsm->name,
                     target->name);
        next = yes ? &target->truePath : &target->falsePath;
        break;
      }
      case _MQCLIENT_FSM_ENTRY_POINT:
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s: Moving to Entry Point '%s' from '%s'", fsm->name, target->name,
                     source->name);
        if (target->initial == nullptr) {
          MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s: Entry Point '%s' missing onInitial routine", fsm->name, target->name);
          return -1;
        }
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s: Invoking Entry Point '%s' onInitial routine", fsm->name, target->name);
        next = target->initial(fsm, event, arg_p);
        // An entry point cannot hold the machine, so NULL is an error here, while for a state it
        // means staying there.
        if (next == nullptr) {
          notAState(fsm, target, event);
          return -1;
        }
        break;
      case _MQCLIENT_FSM_EXIT_POINT:
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s: Moving to Exit Point '%s' from '%s'", fsm->name, target->name,
                     source->name);
        if (target->outgoing.target == nullptr) {
          MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s: Exit Point '%s' missing destination", fsm->name, target->name);
          return -1;
        }
        next = &target->outgoing;
        break;
      case _MQCLIENT_FSM_MACHINE:
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s: State-machine '%s' is not a valid destination", fsm->name, target->name);
        return -1;
      default:
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s: unknown destination type '%d' for node '%s'", fsm->name,
                     (int)target->type, target->name);
        return -1;
    }
    source = target;
    r = next;
    // With a target, the action waits for the next pass, where it runs between exits and entries.
    // Without one, a state's initial reaction just runs its action and the machine stays put; a
    // choice or entry point fails.
    if (r->target != nullptr) continue;
    if (!isStateLike(source)) {
      notAState(fsm, source, event);
      return -1;
    }
    if (r->action != nullptr) r->action(fsm, event, arg_p);
    *current_pp = source;
    return 0;
  }
}

// Call with the mutex held, as it is inside a transition, because the list is changed here. When
// memory runs out the action is logged and dropped, and the caller gets no sign of it.
void _mqClient_fsm_addAction(_mqClient_fsm_t *fsm, _mqClient_fsmQueuedFunc action, int32_t event, void *arg_p,
                             int32_t argSize) {
  size_t extra = argSize > 0 ? (size_t)argSize : 0;
  auto *a = static_cast<_mqClient_fsmAction_t *>(malloc(sizeof(_mqClient_fsmAction_t) + extra));
  if (a == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "%s: Out of memory to add action to post event queue, action_p=%p, event='%s'(%d), actionInfo_p=%p, "
                 "actionInfoSize=%d",
                 fsm->name, (void *)action, _mqClient_fsm_eventName(fsm, event), (int)event, arg_p, (int)argSize);
    return;
  }
  a->action = action;
  a->event = event;
  a->next = nullptr;
  if (extra > 0) {
    // The copy lies right behind the record in one block, so a single free releases both; the
    // action must not keep this pointer after it returns.
    a->arg_p = a + 1;
    memcpy(a->arg_p, arg_p, extra);
  } else {
    // Only the pointer is stored, so what it points to must live until the action has run.
    a->arg_p = arg_p;
  }
  if (fsm->tail != nullptr)
    fsm->tail->next = a;
  else
    fsm->head = a;
  fsm->tail = a;
}

// Runs the oldest action only, so emptying the queue takes repeated calls.
int _mqClient_fsm_processActionQueue(_mqClient_fsm_t *fsm) {
  _MQCLIENT_MUTEX_LOCK(&fsm->mutex);
  _mqClient_fsmAction_t *a = fsm->head;
  if (a == nullptr) {
    _MQCLIENT_MUTEX_UNLOCK(&fsm->mutex);
    return MQCLIENT_NOT_FOUND;
  }
  fsm->head = a->next;
  // Settled before the action runs, so waiters are released even if that action queues more work.
  bool drained = fsm->head == nullptr;
  if (drained) fsm->tail = nullptr;
  // Released before the call, so the action can use _mqClient_fsm_handleEvent, which takes this
  // mutex itself.
  _MQCLIENT_MUTEX_UNLOCK(&fsm->mutex);
  int rc = a->action(fsm, a->event, a->arg_p);
  if (drained) _mqClient_condition_releaseWithLock(&fsm->cond, "_mqClient_fsm_processActionQueue");
  free(a);
  return rc;
}

int _mqClient_fsm_freeActionQueue(_mqClient_fsm_t *fsm) {
  _MQCLIENT_MUTEX_LOCK(&fsm->mutex);
  freeQueue(fsm);
  _MQCLIENT_MUTEX_UNLOCK(&fsm->mutex);
  return 0;
}

// A machine that is still running or not terminated is only logged, and teardown goes ahead. No
// other thread may be using the instance by then.
void _mqClient_fsm_destroy(_mqClient_fsm_t *fsm) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_fsm_destroy: '%s'", fsm->name);
  _MQCLIENT_MUTEX_LOCK(&fsm->mutex);
  if (fsm->started) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_fsm_destroy: '%s' still started", fsm->name);
    if (fsm->current != nullptr)
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_fsm_destroy: '%s', has current state '%s'", fsm->name,
                   fsm->current->name);
  } else if (fsm->current != nullptr && fsm->current->type != _MQCLIENT_FSM_TERMINATE_STATE) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_fsm_destroy: '%s', has current state '%s' which is not terminated state",
                 fsm->name, fsm->current->name);
  }
  freeQueue(fsm);
  _MQCLIENT_MUTEX_UNLOCK(&fsm->mutex);
  // The condition was set up on this mutex, so it goes first.
  _mqClient_condition_destroy(&fsm->cond);
  _mqClient_mutexDestroy(&fsm->mutex);
}
