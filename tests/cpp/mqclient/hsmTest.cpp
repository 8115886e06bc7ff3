// The hierarchical state-machine engine with a small machine of its own:
//
//   Top (initial A)
//     A (initial A1): A1, A2, exit point AX (to B, with an action)
//     B: B1, entry point BE (initial reaction to B1)
//     T (terminate)
//     choice C (true: A2, false: T); choice CN (true path without a target)
//
// Every routine appends to a trace, so each case checks which routines ran
// and in which order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impl/mqClientHsm.h"
#include "logCapture.h"
#include "mqClient.h"

namespace {

// Global because the routines are plain functions; SetUp clears it so that no case sees the steps
// of an earlier one.
std::vector<std::string> trace_g;
bool guard_g = true;

// The values index kNames, so both lists must keep the same order. Some also show up as numbers in
// expected traces and log lines, such as 3 for E_CHOICE and 5 for E_EXITPOINT.
enum Ev { E_SIBLING, E_SELF, E_UP, E_CHOICE, E_ENTRY, E_EXITPOINT, E_NONE, E_BADCHOICE, E_UNHANDLED, E_COUNT };
const char *const kNames[] = {"Sibling", "Self", "Up", "Choice", "Entry", "ExitPoint", "None", "BadChoice",
                              "Unhandled"};

// The reactions point to states and the states reach the reactions through their handlers, so the
// states are declared first. Without extern, a const object would have to be initialized here.
extern const _mqClient_fsmState_t Top, A, A1, A2, AX, B, B1, BE, T, C, CN;

// Records the event number as well, which lets a trace show which event a nested entry was made
// with.
void enterA(_mqClient_fsm_t *, int32_t e, void *) { trace_g.push_back("enter A(" + std::to_string(e) + ")"); }
void exitA(_mqClient_fsm_t *, int32_t, void *) { trace_g.push_back("exit A"); }
void enterA1(_mqClient_fsm_t *, int32_t e, void *) { trace_g.push_back("enter A1(" + std::to_string(e) + ")"); }
void exitA1(_mqClient_fsm_t *, int32_t, void *) { trace_g.push_back("exit A1"); }
void enterA2(_mqClient_fsm_t *, int32_t, void *) { trace_g.push_back("enter A2"); }
void exitA2(_mqClient_fsm_t *, int32_t, void *) { trace_g.push_back("exit A2"); }
void enterB(_mqClient_fsm_t *, int32_t, void *) { trace_g.push_back("enter B"); }
void exitB(_mqClient_fsm_t *, int32_t, void *) { trace_g.push_back("exit B"); }
void enterB1(_mqClient_fsm_t *, int32_t, void *) { trace_g.push_back("enter B1"); }
void enterT(_mqClient_fsm_t *, int32_t, void *) { trace_g.push_back("enter T"); }
void act(_mqClient_fsm_t *, int32_t, void *) { trace_g.push_back("act"); }
void actExit(_mqClient_fsm_t *, int32_t, void *) { trace_g.push_back("act exit point"); }
void actUnhandled(_mqClient_fsm_t *, int32_t, void *) { trace_g.push_back("act unhandled"); }
int guard(_mqClient_fsm_t *, int32_t, void *) { return guard_g ? 1 : 0; }

// Each reaction pairs an action with a target. A null action adds nothing to the trace, and a null
// target means the event is consumed without a move.
const _mqClient_fsmReaction_t toA{nullptr, &A}, toA1{nullptr, &A1}, toA2{act, &A2}, selfA1{act, &A1}, toB{act, &B},
    toC{nullptr, &C}, toBE{nullptr, &BE}, toB1{nullptr, &B1}, toAX{nullptr, &AX}, toCN{nullptr, &CN},
    ignored{nullptr, nullptr};

// Initial reactions lead from an outer state to a nested one: from Top to A, then from A to A1,
// which is where a started machine rests.
const _mqClient_fsmReaction_t *initTop(_mqClient_fsm_t *, int32_t, void *) { return &toA; }
const _mqClient_fsmReaction_t *initA(_mqClient_fsm_t *, int32_t, void *) { return &toA1; }
const _mqClient_fsmReaction_t *initBE(_mqClient_fsm_t *, int32_t, void *) { return &toB1; }

// Sees the events that A1 and A2 return null for. Returning &ignored ends the search here, while
// null passes the event further out.
const _mqClient_fsmReaction_t *onA(_mqClient_fsm_t *, int32_t e, void *) {
  if (e == E_UP) return &toB;
  if (e == E_NONE) return &ignored;
  return nullptr;
}
const _mqClient_fsmReaction_t *onA1(_mqClient_fsm_t *, int32_t e, void *) {
  switch (e) {
    case E_SIBLING: return &toA2;
    case E_SELF: return &selfA1;
    case E_ENTRY: return &toBE;
    case E_BADCHOICE: return &toCN;
    default: return nullptr;
  }
}
// E_NONE is not answered here, so from A2 it is A that consumes it.
const _mqClient_fsmReaction_t *onA2(_mqClient_fsm_t *, int32_t e, void *) { return e == E_EXITPOINT ? &toAX : nullptr; }
const _mqClient_fsmReaction_t *onB(_mqClient_fsm_t *, int32_t e, void *) { return e == E_CHOICE ? &toC : nullptr; }

// Supplies the first two fields of a state, with the name made from the identifier so that logs
// and failure messages match the code.
#define NODE(n, ty) #n, (ty)
// The fields are positional: name, type, enter, exit, event handler, initial reaction, guard, true
// path, false path, exit point reaction, event count, event names, parent. Only this outermost
// node carries the event names and has no parent.
const _mqClient_fsmState_t Top{NODE(Top, _MQCLIENT_FSM_MACHINE), nullptr, nullptr, nullptr, initTop, nullptr, {}, {}, {},
                               E_COUNT, kNames, nullptr};
const _mqClient_fsmState_t A{NODE(A, _MQCLIENT_FSM_STATE), enterA, exitA, onA, initA, nullptr, {}, {}, {}, 0, nullptr,
                             &Top};
const _mqClient_fsmState_t A1{NODE(A1, _MQCLIENT_FSM_STATE), enterA1, exitA1, onA1, nullptr, nullptr, {}, {}, {}, 0,
                              nullptr, &A};
const _mqClient_fsmState_t A2{NODE(A2, _MQCLIENT_FSM_STATE), enterA2, exitA2, onA2, nullptr, nullptr, {}, {}, {}, 0,
                              nullptr, &A};
// Its reaction runs once the enclosing A has been left too, so the action is traced after "exit A"
// and before "enter B".
const _mqClient_fsmState_t AX{NODE(AX, _MQCLIENT_FSM_EXIT_POINT), nullptr, nullptr, nullptr, nullptr, nullptr, {}, {},
                              {actExit, &B}, 0, nullptr, &A};
// Has no initial reaction, so a transition aimed at B rests in B itself; B1 is reached only
// through BE.
const _mqClient_fsmState_t B{NODE(B, _MQCLIENT_FSM_STATE), enterB, exitB, onB, nullptr, nullptr, {}, {}, {}, 0, nullptr,
                             &Top};
const _mqClient_fsmState_t B1{NODE(B1, _MQCLIENT_FSM_STATE), enterB1, nullptr, nullptr, nullptr, nullptr, {}, {}, {}, 0,
                              nullptr, &B};
const _mqClient_fsmState_t BE{NODE(BE, _MQCLIENT_FSM_ENTRY_POINT), nullptr, nullptr, nullptr, initBE, nullptr, {}, {},
                              {}, 0, nullptr, &B};
const _mqClient_fsmState_t T{NODE(T, _MQCLIENT_FSM_TERMINATE_STATE), enterT, nullptr, nullptr, nullptr, nullptr, {}, {},
                             {}, 0, nullptr, &Top};
// Lies directly under Top, so taking the true path to A2 from B has to enter A first.
const _mqClient_fsmState_t C{NODE(C, _MQCLIENT_FSM_CHOICE), nullptr, nullptr, nullptr, nullptr, guard, {act, &A2},
                             {nullptr, &T}, {}, 0, nullptr, &Top};
// Only the true path lacks a target, so the failing case depends on guard_g being true, as SetUp
// leaves it.
const _mqClient_fsmState_t CN{NODE(CN, _MQCLIENT_FSM_CHOICE), nullptr, nullptr, nullptr, nullptr, guard,
                              {act, nullptr}, {nullptr, &T}, {}, 0, nullptr, &A};

class HsmTest : public ::testing::Test {
 protected:
  // The trace and the guard are reset before the start, because starting already runs enterA and
  // enterA1 and their entries must be kept.
  void SetUp() override {
    ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_ERROR, nullptr), MQCLIENT_OK);
    trace_g.clear();
    guard_g = true;
    ASSERT_EQ(_mqClient_fsm_init(&fsm_, &Top, "testFsm", this, nullptr), 0);
    // Without a target this reaction only runs its action, so an event that no state handles
    // leaves the current state alone.
    fsm_.unhandled = {actUnhandled, nullptr};
    ASSERT_EQ(_mqClient_fsm_start(&fsm_), 0);
  }
  // Undoes SetUp in reverse, so the machine is destroyed while the library is still initialized.
  void TearDown() override {
    _mqClient_fsm_destroy(&fsm_);
    mqClient_cleanup();
  }
  // Moves the machine from A1 to `to` first, then clears the trace.
  void from(const _mqClient_fsmState_t *to) {
    // A1 needs no event, since the start already rests there. Only A1, A2 and B can be asked for;
    // another state fails the check below.
    if (to == &A2) _mqClient_fsm_handleEvent(&fsm_, E_SIBLING, nullptr);
    if (to == &B) _mqClient_fsm_handleEvent(&fsm_, E_UP, nullptr);
    // A failed ASSERT returns from this helper only, so the calling test goes on after it.
    ASSERT_EQ(fsm_.current, to);
    trace_g.clear();
  }
  _mqClient_fsm_t fsm_;
};

TEST_F(HsmTest, StartEntersOutermostFirstWithTheStartEvent) {
  // No event in Ev has the value -1, so it shows that the enter routines were given the start
  // pseudo-event.
  EXPECT_EQ(trace_g, (std::vector<std::string>{"enter A(-1)", "enter A1(-1)"}));
  EXPECT_EQ(fsm_.current, &A1);
  EXPECT_EQ(fsm_.started, 1);
}

// One row of the table: the state to begin in, the event and guard result to apply, and the
// expected resting state and trace. The start must be a state that from() can reach.
struct TransitionCase {
  const char *name;
  const _mqClient_fsmState_t *start;
  int32_t event;
  bool guard;
  const _mqClient_fsmState_t *rest;
  std::vector<std::string> trace;
};

class HsmTransitionTest : public HsmTest, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(HsmTransitionTest, RunsTheRoutinesInOrderAndRests) {
  const TransitionCase &c = GetParam();
  from(c.start);
  guard_g = c.guard;
  EXPECT_EQ(_mqClient_fsm_handleEvent(&fsm_, c.event, nullptr), 0);
  EXPECT_EQ(trace_g, c.trace);
  EXPECT_EQ(fsm_.current, c.rest) << fsm_.current->name;
}

// In "choice true" B is left, the action runs, and A is entered with event 3 on the way to A2. A's
// initial reaction is not followed, as the target is already inside A, so A1 never appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, HsmTransitionTest,
    ::testing::Values(
        // The common parent's routines do not run.
        TransitionCase{"sibling", &A1, E_SIBLING, true, &A2, {"exit A1", "act", "enter A2"}},
        TransitionCase{"self", &A1, E_SELF, true, &A1, {"exit A1", "act", "enter A1(1)"}},
        // An ancestor's reaction serves the nested state: both are left.
        TransitionCase{"ancestor", &A1, E_UP, true, &B, {"exit A1", "exit A", "act", "enter B"}},
        TransitionCase{"choice true", &B, E_CHOICE, true, &A2, {"exit B", "act", "enter A(3)", "enter A2"}},
        TransitionCase{"choice false", &B, E_CHOICE, false, &T, {"exit B", "enter T"}},
        TransitionCase{"entry point", &A1, E_ENTRY, true, &B1, {"exit A1", "exit A", "enter B", "enter B1"}},
        TransitionCase{"exit point", &A2, E_EXITPOINT, true, &B, {"exit A2", "exit A", "act exit point", "enter B"}},
        // A reaction without a target consumes the event; ancestors are not asked.
        TransitionCase{"internal", &A1, E_NONE, true, &A1, {}},
        TransitionCase{"unhandled", &A1, E_UNHANDLED, true, &A1, {"act unhandled"}}),
    [](const ::testing::TestParamInfo<TransitionCase> &i) {
      // Test names may hold only letters, digits and underscores, so "choice true" becomes
      // "choice_true".
      std::string n = i.param.name;
      for (auto &ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST_F(HsmTest, AChoiceWithoutATargetFailsAndLeavesTheStateAsItWas) {
  EXPECT_EQ(_mqClient_fsm_handleEvent(&fsm_, E_BADCHOICE, nullptr), -1);
  // The current state is still A1 although its exit routine has run, and no enter routine is run
  // again to make up for it.
  EXPECT_EQ(fsm_.current, &A1);
  // The choice sits inside A: only A1 was left before the failure.
  EXPECT_EQ(trace_g, (std::vector<std::string>{"enter A(-1)", "enter A1(-1)", "exit A1"}));
}

TEST_F(HsmTest, ATerminateStateStopsTheMachineAndLaterEventsAreIgnored) {
  from(&B);
  guard_g = false;
  ASSERT_EQ(_mqClient_fsm_handleEvent(&fsm_, E_CHOICE, nullptr), 0);
  EXPECT_EQ(fsm_.started, 0);
  trace_g.clear();
  // Uses an event that would otherwise trace "act unhandled", so an empty trace proves that a
  // stopped machine drops it before the unhandled reaction.
  EXPECT_EQ(_mqClient_fsm_handleEvent(&fsm_, E_UNHANDLED, nullptr), 0);
  EXPECT_TRUE(trace_g.empty());
  EXPECT_EQ(fsm_.current, &T);
}

// Returns 9 for event 7 so that the caller can see the action's own result come back from the
// queue.
int queued(_mqClient_fsm_t *, int32_t e, void *arg) {
  trace_g.push_back("queued " + std::to_string(e) + " " + static_cast<const char *>(arg));
  return e == 7 ? 9 : 0;
}

TEST_F(HsmTest, QueuedActionsRunOnePerCallInOrderWithCopiedArguments) {
  char first[] = "copy";
  char second[] = "pointer";
  // A nonzero size asks for a copy, here 5 bytes with the terminator. Size 0 keeps the pointer, so
  // that buffer must live until the action has run.
  _mqClient_fsm_addAction(&fsm_, queued, 3, first, sizeof first);
  _mqClient_fsm_addAction(&fsm_, queued, 7, second, 0);
  first[0] = 'X';  // the first action took a copy
  second[0] = 'P';  // the second the caller's pointer
  trace_g.clear();
  // The three calls return the first action's 0, the second's 9, and then a distinct code for an
  // empty queue.
  EXPECT_EQ(_mqClient_fsm_processActionQueue(&fsm_), 0);
  EXPECT_EQ(_mqClient_fsm_processActionQueue(&fsm_), 9);
  EXPECT_EQ(_mqClient_fsm_processActionQueue(&fsm_), MQCLIENT_NOT_FOUND);
  EXPECT_EQ(trace_g, (std::vector<std::string>{"queued 3 copy", "queued 7 Pointer"}));
  // Both ends must be null once the queue is empty, or a later add could link to an action that is
  // gone.
  EXPECT_EQ(fsm_.head, nullptr);
  EXPECT_EQ(fsm_.tail, nullptr);
}

TEST_F(HsmTest, FreeingTheQueueRunsNothing) {
  _mqClient_fsm_addAction(&fsm_, queued, 1, (void *)"x", 2);
  trace_g.clear();
  EXPECT_EQ(_mqClient_fsm_freeActionQueue(&fsm_), 0);
  EXPECT_EQ(_mqClient_fsm_processActionQueue(&fsm_), MQCLIENT_NOT_FOUND);
  EXPECT_TRUE(trace_g.empty());
}

TEST_F(HsmTest, EventNamesIncludeThePseudoEventsAndUnknownValues) {
  EXPECT_STREQ(_mqClient_fsm_eventName(&fsm_, E_CHOICE), "Choice");
  EXPECT_STREQ(_mqClient_fsm_eventName(&fsm_, MQCLIENT_FSM_STARTEVENT), "MQCLIENT_FSM_STARTEVENT");
  EXPECT_STREQ(_mqClient_fsm_eventName(&fsm_, MQCLIENT_FSM_TERMINATEEVENT), "MQCLIENT_FSM_TERMINATEEVENT");
  // E_COUNT is 9, one past the last index of kNames, so it is the smallest value that has no name.
  EXPECT_STREQ(_mqClient_fsm_eventName(&fsm_, E_COUNT), "Unknown Event");
}

// Every step of a transition is logged with the instance's name: the log
// is a trace of the machine, routine by routine, pseudo-state by
// pseudo-state.
TEST_F(HsmTest, EachStepIsLoggedWithTheInstanceName) {
  from(&A2);
  // Created after from(), so the steps of the move from A1 to A2 are not captured.
  LogCapture log(MQCLIENT_LOG_INFO);
  ASSERT_EQ(_mqClient_fsm_handleEvent(&fsm_, E_EXITPOINT, nullptr), 0);
  guard_g = true;
  ASSERT_EQ(_mqClient_fsm_handleEvent(&fsm_, E_CHOICE, nullptr), 0);
  // The machine is back in A2 by now. A consumes the event, yet the log names the resting state
  // A2.
  ASSERT_EQ(_mqClient_fsm_handleEvent(&fsm_, E_NONE, nullptr), 0);
  std::vector<std::string> steps;
  std::istringstream in(log.text());
  for (std::string line; std::getline(in, line);) {
    // The prefix is 9 characters long. Cutting through it drops whatever the logger puts in front,
    // and lines without it are skipped.
    size_t at = line.find("testFsm: ");
    if (at != std::string::npos) steps.push_back(line.substr(at + 9));
  }
  // Actions have no line of their own: "act exit point" runs between leaving A and entering B, but
  // nothing is listed there. After the exit point is passed, the source is given as AX instead of
  // A2.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "invoking exit routine for State 'A2' with event 'ExitPoint'(5) from transition away from 'A2'",
                       "Moving to Exit Point 'AX' from 'A2'",
                       "invoking exit routine for State 'A' with event 'ExitPoint'(5) from transition away from 'AX'",
                       "invoke enter routine for State 'B' with event 'ExitPoint'(5) from transition to 'B'",
                       "invoking exit routine for State 'B' with event 'Choice'(3) from transition away from 'B'",
                       "'C' taking true path",
                       "invoke enter routine for State 'A' with event 'Choice'(3) from transition to 'A2'",
                       "invoke enter routine for State 'A2' with event 'Choice'(3) from transition to 'A2'",
                       "State 'A2' unchanged, event 'None'(6)",
                   }));
}

}  // namespace
