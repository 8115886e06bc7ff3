// The hierarchical state-machine engine. A machine is static data: a tree
// of nodes (states, terminate states, choices, entry and exit points) under
// one state-machine node. The engine finds the reaction of the current state
// or of an enclosing one, leaves the states below the lowest common
// ancestor of source and target, runs the reaction's action, enters the
// states down to the target and follows choices, entry and exit points and
// initial reactions until it rests in a state. Work that must run after the
// event has been handled is queued on the instance and run by its owner.
//
// Every step is logged at INFO (the ancestor search at DEBUG) with the
// instance's name, so the log is a trace of the machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mqClientCondition.h"
#include "mqClientOS.h"

#define MQCLIENT_FSM_STARTEVENT (-1)
#define MQCLIENT_FSM_TERMINATEEVENT (-2)
// Room for the longest node name of the flow machine and its NUL.
#define _MQCLIENT_FSM_NAME_SIZE 40

enum _mqClient_fsmNodeType : int32_t {
  _MQCLIENT_FSM_STATE = 0,
  _MQCLIENT_FSM_TERMINATE_STATE = 1,
  _MQCLIENT_FSM_CHOICE = 2,
  _MQCLIENT_FSM_ENTRY_POINT = 3,
  _MQCLIENT_FSM_EXIT_POINT = 4,
  _MQCLIENT_FSM_MACHINE = 5,
};

struct _mqClient_fsm;
struct _mqClient_fsmState;

typedef void (*_mqClient_fsmActionFunc)(struct _mqClient_fsm *fsm, int32_t event, void *arg_p);

typedef struct _mqClient_fsmReaction {
  _mqClient_fsmActionFunc action;
  const struct _mqClient_fsmState *target;
} _mqClient_fsmReaction_t;

// Handlers and initial routines return a static reaction, or NULL.
typedef const _mqClient_fsmReaction_t *(*_mqClient_fsmHandlerFunc)(struct _mqClient_fsm *fsm, int32_t event,
                                                                    void *arg_p);
typedef int (*_mqClient_fsmConditionFunc)(struct _mqClient_fsm *fsm, int32_t event, void *arg_p);

// One node of the static tree. The slots hold what the node's type needs:
//   state, terminate state: entry, exit, handler, initial
//   choice: condition; truePath and falsePath
//   entry point: initial
//   exit point: outgoing (action and target)
//   state machine: numEvents, eventNames, initial
typedef struct _mqClient_fsmState {
  char name[_MQCLIENT_FSM_NAME_SIZE];
  int32_t type;
  _mqClient_fsmActionFunc entry;
  _mqClient_fsmActionFunc exit;
  _mqClient_fsmHandlerFunc handler;
  _mqClient_fsmHandlerFunc initial;
  _mqClient_fsmConditionFunc condition;
  _mqClient_fsmReaction_t truePath;
  _mqClient_fsmReaction_t falsePath;
  _mqClient_fsmReaction_t outgoing;
  int32_t numEvents;
  const char *const *eventNames;
  const struct _mqClient_fsmState *parent;
} _mqClient_fsmState_t;

// Queued actions return what _mqClient_fsm_processActionQueue hands back.
typedef int (*_mqClient_fsmQueuedFunc)(struct _mqClient_fsm *fsm, int32_t event, void *arg_p);

typedef struct _mqClient_fsmAction {
  _mqClient_fsmQueuedFunc action;
  int32_t event;
  void *arg_p;
  struct _mqClient_fsmAction *next;
} _mqClient_fsmAction_t;

typedef struct _mqClient_fsm {
  const _mqClient_fsmState_t *definition;  // type 5
  char name[_MQCLIENT_FSM_NAME_SIZE];
  const _mqClient_fsmState_t *current;
  int32_t started;
  _mqClient_mutex_t mutex;
  _mqClient_condition_t cond;
  _mqClient_fsmAction_t *head;
  _mqClient_fsmAction_t *tail;
  _mqClient_fsmReaction_t unhandled;
  void *owner_p;  // the record the machine drives
} _mqClient_fsm_t;

// Fills an instance: mutex, condition (kind 4, owned by condOwner_p), empty
// queue, not started, resting in the state-machine node. 0 or -1.
int _mqClient_fsm_init(_mqClient_fsm_t *fsm, const _mqClient_fsmState_t *definition, const char *name,
                       void *owner_p, void *condOwner_p);
// Starts the machine through the state-machine node's initial routine
// with MQCLIENT_FSM_STARTEVENT; 0 or -1.
int _mqClient_fsm_start(_mqClient_fsm_t *fsm);

int _mqClient_fsm_handleEvent(_mqClient_fsm_t *fsm, int32_t event, void *arg_p);
int _mqClient_fsm_transition(_mqClient_fsm_t *fsm, int32_t event, void *arg_p, const _mqClient_fsmReaction_t *r,
                             const _mqClient_fsmState_t **current_pp);
void _mqClient_fsm_enterStates(_mqClient_fsm_t *fsm, int32_t event, void *arg_p, const _mqClient_fsmState_t *ancestor,
                               const _mqClient_fsmState_t *target, int32_t count);
// Routines running inside a transition queue work here (no lock taken).
// argSize > 0 copies the argument next to the record.
void _mqClient_fsm_addAction(_mqClient_fsm_t *fsm, _mqClient_fsmQueuedFunc action, int32_t event, void *arg_p,
                             int32_t argSize);
// The result of the action it ran, or 5 (Not found) on an empty queue.
int _mqClient_fsm_processActionQueue(_mqClient_fsm_t *fsm);
int _mqClient_fsm_freeActionQueue(_mqClient_fsm_t *fsm);
// Releases what _mqClient_fsm_init made (the record itself is the owner's).
void _mqClient_fsm_destroy(_mqClient_fsm_t *fsm);

const char *_mqClient_fsm_eventName(const _mqClient_fsm_t *fsm, int32_t event);
