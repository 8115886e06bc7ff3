// Contexts with and without their own thread: properties, fd callbacks,
// timers, inter-thread commands, destruction and blocking refusal. Waits
// use generous bounds and ordering checks only.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "impl/mqClientShmThread.h"
#include "substrateFixture.h"

namespace {

using namespace std::chrono_literals;

// Something the context thread signals and the test waits for.
struct latch {
  // Guards count. The tests read or reset count without it just where no other thread can be
  // hitting the latch: before the command is sent, or with a context that has no thread.
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  // Notifies with the mutex still held. A waiter can't leave waitFor before the mutex is released,
  // so it can't destroy a latch on its stack while notify_all is running.
  void hit() {
    std::lock_guard<std::mutex> g(m);
    ++count;
    cv.notify_all();
  }
  // Tests the count and not the wake-up, so a hit that came before the wait is not lost and extra
  // hits do no harm. Returns false when the limit passes first.
  bool waitFor(int n, std::chrono::seconds limit = 20s) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return count >= n; });
  }
};

using mqClientContext = mqClientLibrary;

struct propCase {
  const char *name;
  const char *value;
  bool ok;
};

TEST_F(mqClientContext, properties_are_validated) {
  // The limits themselves are accepted and their neighbours refused: 10 and 10000 pass, 9 and
  // 10001 don't. Trailing text as in "50ms" is refused too. Unknown names and a session's property
  // don't fail the creation, so a row marked true shows acceptance, not that the value took
  // effect.
  const propCase cases[] = {
      {"CONTEXT_TIME_RES_MS", "9", false},         {"CONTEXT_TIME_RES_MS", "10001", false},
      {"CONTEXT_TIME_RES_MS", "50ms", false},      {"CONTEXT_TIME_RES_MS", "10", true},
      {"context_time_res_ms", "10000", true},      {"CONTEXT_CMD_WAIT_TIME_MS", "4999", false},
      {"CONTEXT_CMD_WAIT_TIME_MS", "5000", true},  {"CONTEXT_INTER_THREAD_PROTOCOL", "tcp", true},
      {"CONTEXT_INTER_THREAD_PROTOCOL", "UDP", true}, {"CONTEXT_INTER_THREAD_PROTOCOL", "", true},
      {"CONTEXT_INTER_THREAD_PROTOCOL", "sctp", false}, {"CONTEXT_IPC_SHM_SPIN", "-2", false},
      {"CONTEXT_IPC_SHM_SPIN", "-1", true},        {"CONTEXT_MAX_SESSIONS", "whatever", true},
      {"CONTEXT_NOT_A_THING", "1", true},          {"SESSION_HOST", "ignored", true},
  };
  for (const propCase &p : cases) {
    SCOPED_TRACE(std::string(p.name) + "=" + p.value);
    const char *props[] = {p.name, p.value, nullptr};
    mqClient_context_createFuncInfo_t fi = {};
    mqClient_opaqueContext ctx = nullptr;
    mqClient_returnCode_t rc = mqClient_context_create(props, &ctx, &fi, sizeof fi);
    EXPECT_EQ(rc == MQCLIENT_OK, p.ok);
    if (rc == MQCLIENT_OK) {
      EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
      EXPECT_EQ(ctx, nullptr);
    } else {
      EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
      // The error text is matched from this part on, because it begins with something the test
      // doesn't fix. Name and value must appear as they were passed.
      std::string tail = std::string(" configuration property '") + p.name + "' has invalid value '" + p.value + "'";
      EXPECT_NE(lastErrorText().find(tail), std::string::npos) << lastErrorText();
      EXPECT_EQ(ctx, nullptr);
    }
  }
}

TEST_F(mqClientContext, creation_arguments_are_checked) {
  mqClient_context_createFuncInfo_t fi = {};
  mqClient_opaqueContext ctx = nullptr;
  // The size check compares with the 24 bytes of the real structure, three pointers' worth on a
  // 64-bit build.
  EXPECT_EQ(mqClient_context_create(nullptr, &ctx, &fi, 16), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(),
            "Function information data is not correct (received 16, expected 24) in mqClient_context_create");
  EXPECT_EQ(mqClient_context_create(nullptr, nullptr, &fi, sizeof fi), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Null context pointer in mqClient_context_create");
  // Sets the registering function without its counterpart. One without the other is a conflict,
  // since descriptors handed out could not be taken back.
  fi.regFdInfo.regFdFunc_p = [](void *, int, uint32_t, mqClient_context_fdCallbackFunc, void *) {
    return MQCLIENT_OK;
  };
  EXPECT_EQ(mqClient_context_create(nullptr, &ctx, &fi, sizeof fi), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_CONFLICT);
}

TEST_F(mqClientContext, second_destroy_reports_bad_context_pointer) {
  mqClient_opaqueContext ctx = makeContext(true);
  // The first destroy clears ctx, so the copy is needed to present the old handle a second time.
  // It must be recognised as bad without its memory being used.
  mqClient_opaqueContext copy = ctx;
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
  EXPECT_EQ(mqClient_context_destroy(&copy), MQCLIENT_FAIL);
  char want[128];
  snprintf(want, sizeof want, "Bad context pointer '%p' in mqClient_context_destroy", copy);
  EXPECT_EQ(lastErrorText(), want);
}

TEST_F(mqClientContext, threadless_context_polls_no_event_and_waits_ok) {
  mqClient_opaqueContext ctx = makeContext(false);
  // With a wait of 0 an idle context reports NOEVENT; with any time to wait, here 1, an idle round
  // counts as OK. A caller can't tell from OK that something happened.
  EXPECT_EQ(mqClient_context_processEventsWait(ctx, 0), MQCLIENT_NOEVENT);
  EXPECT_EQ(mqClient_context_processEventsWait(ctx, 1), MQCLIENT_OK);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

struct fdProbe {
  latch hits;
  std::atomic<uint32_t> lastEvents{0};
  std::atomic<bool> onOtherThread{false};
  // Taken when the probe is constructed, so the probe must be created on the test's own thread.
  std::thread::id mainThread = std::this_thread::get_id();
};

// Reads until nothing is left. This needs a non-blocking descriptor: on a blocking one the last
// read would hold the thread that runs the callback.
void readAndCount(mqClient_opaqueContext, int fd, uint32_t events, void *user_p) {
  auto *p = static_cast<fdProbe *>(user_p);
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  // Stored before the hit, so that a test returning from waitFor sees the values belonging to that
  // hit.
  p->lastEvents = events;
  p->onOtherThread = std::this_thread::get_id() != p->mainThread;
  p->hits.hit();
}

TEST_F(mqClientContext, fd_callback_runs_on_context_thread) {
  mqClient_opaqueContext ctx = makeContext(true);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  fdProbe probe;
  ASSERT_EQ(mqClient_context_registerForFdEvents(ctx, sv[0], MQCLIENT_FD_EVENT_READ, readAndCount, &probe),
            MQCLIENT_OK);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  ASSERT_TRUE(probe.hits.waitFor(1));
  EXPECT_EQ(probe.lastEvents.load(), MQCLIENT_FD_EVENT_READ);
  // The callback compares thread ids itself, since after it has returned nothing would tell where
  // it ran.
  EXPECT_TRUE(probe.onOtherThread.load());
  // The confirmed unregistration returns after the context thread ran it.
  EXPECT_EQ(mqClient_context_unregisterForFdEvents(ctx, sv[0], MQCLIENT_FD_EVENT_READ), MQCLIENT_OK);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
  // Closed after the context is gone, so that it doesn't watch a number that is closed or already
  // given to another file.
  close(sv[0]);
  close(sv[1]);
}

TEST_F(mqClientContext, descriptor_above_1024_works) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 2100) {
    // Raises the soft limit to 2100, or as far as the hard limit allows.
    rl.rlim_cur = rl.rlim_max < 2100 ? rl.rlim_max : 2100;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Read again because setrlimit may have failed; the decision to skip rests on the limit really
    // in force.
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  // The highest descriptor is one below the limit, so number 2000 needs a limit of at least 2001.
  if (rl.rlim_cur <= 2000) GTEST_SKIP() << "descriptor limit too low: " << rl.rlim_cur;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  // The copy shares the open socket and its non-blocking mode with sv[0], which readAndCount
  // depends on. Number 2000 lies beyond the 1024 descriptors that a select set holds.
  int high = dup2(sv[0], 2000);
  ASSERT_EQ(high, 2000);
  mqClient_opaqueContext ctx = makeContext(false);
  fdProbe probe;
  ASSERT_EQ(mqClient_context_registerForFdEvents(ctx, high, MQCLIENT_FD_EVENT_READ, readAndCount, &probe),
            MQCLIENT_OK);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  // No thread serves this context, so the test drives it, 200 rounds at most. The callback runs
  // inside this call, which is why count can be read without the latch's mutex.
  for (int i = 0; i < 200 && probe.hits.count == 0; ++i) mqClient_context_processEventsWait(ctx, 1);
  EXPECT_EQ(probe.hits.count, 1);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
  close(high);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(mqClientContext, invalid_fd_registrations_are_refused) {
  mqClient_opaqueContext ctx = makeContext(false);
  fdProbe probe;
  // Neither no event at all nor the value 4 is a valid choice. The two calls after the loop pass
  // event 1, so that the descriptor or the missing callback is the one thing wrong with them.
  for (uint32_t ev : {0u, 4u}) {
    EXPECT_EQ(mqClient_context_registerForFdEvents(ctx, 5, ev, readAndCount, &probe), MQCLIENT_FAIL);
    EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  }
  EXPECT_EQ(mqClient_context_registerForFdEvents(ctx, -1, 1, readAndCount, &probe), MQCLIENT_FAIL);
  EXPECT_EQ(mqClient_context_registerForFdEvents(ctx, 5, 1, nullptr, &probe), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_NULL_PTR);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

TEST_F(mqClientContext, external_fd_functions_refuse_internal_processing) {
  // Static, because a lambda passed as a plain function pointer can't capture. It outlives the
  // test, hence the clear before use.
  static std::vector<int> registered;
  registered.clear();
  mqClient_context_createFuncInfo_t fi = {};
  fi.regFdInfo.regFdFunc_p = [](void *, int fd, uint32_t, mqClient_context_fdCallbackFunc, void *) {
    registered.push_back(fd);
    return MQCLIENT_OK;
  };
  fi.regFdInfo.unregFdFunc_p = [](void *, int, uint32_t) { return MQCLIENT_OK; };
  mqClient_opaqueContext ctx = nullptr;
  ASSERT_EQ(mqClient_context_create(nullptr, &ctx, &fi, sizeof fi), MQCLIENT_OK);
  EXPECT_EQ(registered.size(), 1u);  // the command pipe's read side
  // The caller has taken over the watching of descriptors, so the context has no event loop of its
  // own to run and refuses instead of waiting for nothing.
  EXPECT_EQ(mqClient_context_processEventsWait(ctx, 0), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_CONFLICT);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

TEST_F(mqClientContext, timer_fires_on_context_thread) {
  mqClient_opaqueContext ctx = makeContext(true);
  latch fired;
  mqClient_context_timerId_t id = 0;
  ASSERT_EQ(mqClient_context_startTimer(
                ctx, MQCLIENT_CONTEXT_TIMER_REPEAT, 10,
                [](mqClient_opaqueContext, void *u) { static_cast<latch *>(u)->hit(); }, &fired, &id),
            MQCLIENT_OK);
  // Three hits, since one or two would not set a repeating timer clearly apart from a single shot.
  EXPECT_TRUE(fired.waitFor(3));
  // The timer holds a pointer to fired on this stack, so it is stopped, and the context destroyed,
  // before the test returns.
  EXPECT_EQ(mqClient_context_stopTimer(ctx, &id), MQCLIENT_OK);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

// ---- inter-thread commands ----

struct cmdCounter {
  std::atomic<int> runs{0};
  // Starts true and can just be cleared, so a single run on a wrong thread stays visible to the
  // end.
  std::atomic<bool> onContextThread{true};
  _mqClient_context_t *c = nullptr;
};

// The one argument of a command carries the value to return, so countRun finds its counter here.
// It must be set before the first command is sent, and the counter must live until the last one
// has run.
cmdCounter *counter_g;

// Returns its argument as the result, which lets a sender check that the answer it gets is its
// own.
int countRun(void *arg) {
  ++counter_g->runs;
  if (!_mqClient_isContextThread(counter_g->c)) counter_g->onContextThread = false;
  return (int)(intptr_t)arg;
}

// Sends fn as a command. With confirm, the caller waits and gets what fn returned; without it, a
// context with a thread answers 0 once the command is queued. With force, the command is queued
// even where it could have run at once, and then confirm doesn't make the context's own thread
// wait.
int32_t sendGeneric(_mqClient_context_t *c, _mqClient_cmdFunc fn, intptr_t arg, bool confirm, bool force = false) {
  _mqClient_interThreadCmd_t cmd;
  // Clears the whole command, since the lines below fill just the fields this opcode uses.
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_GENERIC_FUNC;
  cmd.confirm = confirm ? 1 : 0;
  cmd.arg.ptr_p = (void *)arg;
  cmd.u.func.func_p = (void *)fn;
  // The size covers the func part of the union alone, not the largest member.
  return _mqClient_sendInterThreadCmd(c, &cmd, sizeof cmd.u.func, force, "test");
}

TEST_F(mqClientContext, confirmed_commands_from_several_threads_each_get_their_result) {
  mqClient_opaqueContext ctx = makeContext(true);
  cmdCounter counter;
  counter.c = _mqClient_contextLookup(ctx);
  counter_g = &counter;
  constexpr int senders = 8, each = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < senders; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // Different for all 200 commands: thread 0 expects 1000 to 1024 and thread 7 expects 8000
        // to 8024. A result handed to the wrong sender can't match by chance.
        intptr_t want = 1000 * (t + 1) + i;
        if (sendGeneric(counter.c, countRun, want, true) != want) ++wrong;
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(counter.runs.load(), senders * each);
  EXPECT_TRUE(counter.onContextThread.load());
  // Each confirmed command must be taken off the count again once its sender has the result. The
  // senders are joined, so the field can be read without the mutex.
  EXPECT_EQ(counter.c->cmdCount, 0u);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

TEST_F(mqClientContext, command_to_threadless_context_runs_in_caller) {
  mqClient_opaqueContext ctx = makeContext(false);
  cmdCounter counter;
  counter.c = _mqClient_contextLookup(ctx);
  counter_g = &counter;
  // There is no thread to hand the command to, so it runs inside this call; a confirmed wait for
  // another thread would not end.
  EXPECT_EQ(sendGeneric(counter.c, countRun, 42, true), 42);
  EXPECT_EQ(counter.runs.load(), 1);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

TEST_F(mqClientContext, unknown_opcode_fails_without_touching_confirmations) {
  mqClient_opaqueContext ctx = makeContext(false);
  _mqClient_context_t *c = _mqClient_contextLookup(ctx);
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = 12;
  // Asks for a confirmation so that the failing path has the chance to disturb the count, which
  // must stay 0.
  cmd.confirm = 1;
  EXPECT_EQ(_mqClient_executeInterThreadCmd(c, &cmd, "test", 16), -1);
  EXPECT_EQ(c->cmdCount, 0u);
  EXPECT_EQ(lastErrorText(), "Unexpected command of 12 (size 16) for context " + std::to_string(c->contextNum));
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

TEST_F(mqClientContext, destroy_runs_every_pending_command_exactly_once) {
  mqClient_opaqueContext ctx = makeContext(true);
  cmdCounter counter;
  counter.c = _mqClient_contextLookup(ctx);
  counter_g = &counter;
  // Nothing waits for these, so an unknown number is still queued when the destroy begins. The
  // destroy has to run the rest: fewer than 100 runs means lost commands, more means some ran
  // twice.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(sendGeneric(counter.c, countRun, 0, false), 0);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
  EXPECT_EQ(counter.runs.load(), 100);
}

// A confirmed command still queued when the context thread stops is run by
// the destroyer, and its sender gets the result.
std::atomic<bool> blockerStarted{false};
// Both flags outlive the test and are therefore reset before use. The blocker sets the first and
// waits for the second.
std::atomic<bool> releaseBlocker{false};
int blockContextThread(void *) {
  blockerStarted = true;
  while (!releaseBlocker) std::this_thread::sleep_for(1ms);
  return 0;
}

TEST_F(mqClientContext, confirmed_command_pending_at_destroy_is_run_once) {
  mqClient_opaqueContext ctx = makeContext(true);
  cmdCounter counter;
  counter.c = _mqClient_contextLookup(ctx);
  counter_g = &counter;
  blockerStarted = false;
  releaseBlocker = false;
  // Unconfirmed, so this call returns while the context's thread stays in the blocker and can't
  // take further commands.
  ASSERT_EQ(sendGeneric(counter.c, blockContextThread, 0, false), 0);
  while (!blockerStarted) std::this_thread::sleep_for(1ms);
  // A value that neither the command's 77 nor a plain 0 or -1 could be mistaken for.
  std::atomic<int32_t> senderRc{-100};
  std::thread sender([&] { senderRc = sendGeneric(counter.c, countRun, 77, true); });
  // The sender's command is queued behind the blocker.
  for (;;) {
    _MQCLIENT_MUTEX_LOCK(&counter.c->mutex);
    // Read under the context's mutex because the sender's thread changes it. A count above 0 is
    // the sign that the sender's command has been entered.
    uint32_t pending = counter.c->cmdCount;
    _MQCLIENT_MUTEX_UNLOCK(&counter.c->mutex);
    if (pending > 0) break;
    std::this_thread::sleep_for(1ms);
  }
  // On a thread of its own, because the destroy has to wait for the context's thread, and that one
  // goes on only after the test sets releaseBlocker.
  std::thread destroyer([&] { EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK); });
  // Gives the destroy time to start and stop the loop before the blocker returns. The checks don't
  // depend on it: whichever side runs the command, it must run once and its result reach the
  // sender.
  std::this_thread::sleep_for(20ms);
  releaseBlocker = true;
  destroyer.join();
  sender.join();
  EXPECT_EQ(senderRc.load(), 77);
  EXPECT_EQ(counter.runs.load(), 1);
}

TEST_F(mqClientContext, forced_queue_from_context_thread_returns_at_once) {
  mqClient_opaqueContext ctx = makeContext(true);
  cmdCounter counter;
  counter.c = _mqClient_contextLookup(ctx);
  counter_g = &counter;
  static std::atomic<int> inlineRc, queuedRc;
  static latch done;
  done.count = 0;
  ASSERT_EQ(sendGeneric(
                counter.c,
                [](void *) {
                  // Sent from the context's own thread without force, so it runs on the spot and
                  // returns 5; queueing it and waiting would block the thread that has to run it.
                  inlineRc = sendGeneric(counter_g->c, countRun, 5, true, false);
                  int before = counter_g->runs;
                  // The force flag puts it in the queue, and despite confirm the call returns 0 at
                  // once instead of the 6 that comes later.
                  queuedRc = sendGeneric(counter_g->c, countRun, 6, true, true);
                  // Queued, not run: the count is unchanged until the next wake-up.
                  if (counter_g->runs != before) queuedRc = -99;
                  done.hit();
                  return 0;
                },
                0, false),
            0);
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(inlineRc.load(), 5);
  EXPECT_EQ(queuedRc.load(), 0);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
  // Counted after the destroy, because the queued command may run as late as then. The two runs
  // are the inline one and the queued one.
  EXPECT_EQ(counter.runs.load(), 2);
}

// ---- blocking waits ----

TEST_F(mqClientContext, blocking_wait_is_refused_on_context_thread) {
  mqClient_opaqueContext ctx = makeContext(true);
  _mqClient_context_t *c = _mqClient_contextLookup(ctx);
  static std::atomic<int> waitRc{0}, canBlock{-1};
  static std::string text;
  static latch done;
  done.count = 0;
  counter_g = nullptr;
  ASSERT_EQ(sendGeneric(
                c,
                [](void *arg) {
                  auto *cc = static_cast<_mqClient_context_t *>(arg);
                  canBlock = _mqClient_canBlockInThisThread(cc);
                  _MQCLIENT_MUTEX_LOCK(&cc->mutex);
                  // Expiry 0 sets no time limit, so the refusal must come before any sleeping;
                  // otherwise the context's thread would hang here with the test.
                  waitRc = _mqClient_condition_wait(&cc->zeroSessionCond, 0, "blockingTest");
                  _MQCLIENT_MUTEX_UNLOCK(&cc->mutex);
                  // Fetched in the thread where the wait failed, before another call can replace
                  // the error. The hit on the latch then makes the string visible to the test.
                  text = mqClient_getLastErrorInfo()->errorStr;
                  done.hit();
                  return 0;
                },
                (intptr_t)c, false),
            0);
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(canBlock.load(), 0);
  EXPECT_EQ(waitRc.load(), -1);
  char want[256];
  // Compared to the letter, including the two spaces before the context number.
  snprintf(want, sizeof want,
           "blockingTest for zeroSessionCondition, context  %u, trying to block for wait for zero "
           "session when it is being called from context or shared memory thread which is not allowed",
           c->contextNum);
  EXPECT_EQ(text, want);
  // Another thread may block, with or without naming the context.
  EXPECT_EQ(_mqClient_canBlockInThisThread(c), 1);
  EXPECT_EQ(_mqClient_canBlockInThisThread(nullptr), 1);
  // Taking the mutex succeeds at once, which shows that the checks above didn't leave it locked.
  EXPECT_EQ(_mqClient_mutexTryLock(&_mqClient_globalInfo_g.globalMutex), 0);
  _MQCLIENT_MUTEX_UNLOCK(&_mqClient_globalInfo_g.globalMutex);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

TEST_F(mqClientContext, destroy_from_own_context_thread_is_refused) {
  mqClient_opaqueContext ctx = makeContext(true);
  _mqClient_context_t *c = _mqClient_contextLookup(ctx);
  static std::atomic<int> innerRc{0};
  static std::string text;
  static latch done;
  done.count = 0;
  static mqClient_opaqueContext handle;
  handle = ctx;
  ASSERT_EQ(sendGeneric(
                c,
                [](void *) {
                  // A local copy, so that whatever the refused destroy does to its pointer leaves
                  // handle and ctx alone.
                  mqClient_opaqueContext h = handle;
                  // A destroy waits for the context's thread to end. Called on that thread it
                  // would wait for itself, so it must fail early and leave the context whole.
                  innerRc = mqClient_context_destroy(&h);
                  text = mqClient_getLastErrorInfo()->errorStr;
                  done.hit();
                  return 0;
                },
                0, false),
            0);
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(innerRc.load(), MQCLIENT_FAIL);
  EXPECT_EQ(text, "mqClient_context_destroy cannot be called from the thread of context " + std::to_string(c->contextNum));
  // Works after the refusal, so the failed attempt didn't mark the context as going away.
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

TEST_F(mqClientContext, failing_a_condition_wakes_every_waiter_with_object_destroyed) {
  _mqClient_mutex_t m;
  ASSERT_EQ(_mqClient_mutexInit(&m), 0);
  _mqClient_condition_t cond;
  ASSERT_EQ(_mqClient_condition_init(_MQCLIENT_COND_QUEUE_NOT_EMPTY, &cond, nullptr, &m, MQCLIENT_LOG_NOTICE), 0);
  std::atomic<int> destroyed{0};
  std::vector<std::thread> ws;
  for (int i = 0; i < 2; ++i)
    ws.emplace_back([&] {
      _MQCLIENT_MUTEX_LOCK(&m);
      // Waits without a limit and without a loop round it: the sole event expected is the failure,
      // which returns -1.
      int rc = _mqClient_condition_wait(&cond, 0, "waiter");
      _MQCLIENT_MUTEX_UNLOCK(&m);
      if (rc == -1 && mqClient_getLastErrorInfo()->subCode == MQCLIENT_SUBCODE_OBJECT_DESTROYED) ++destroyed;
    });
  for (;;) {
    _MQCLIENT_MUTEX_LOCK(&m);
    // A waiter counts itself under the mutex and gives it up inside the wait, so a 2 seen here
    // means that both are really waiting.
    int w = cond.waiters;
    _MQCLIENT_MUTEX_UNLOCK(&m);
    if (w == 2) break;
    std::this_thread::sleep_for(1ms);
  }
  _mqClient_condition_failAllWaiters(&cond, "test");
  // Both must have left the wait before the condition and the mutex are destroyed below.
  for (auto &t : ws) t.join();
  EXPECT_EQ(destroyed.load(), 2);
  _mqClient_condition_destroy(&cond);
  _mqClient_mutexDestroy(&m);
}

TEST_F(mqClientContext, condition_wait_with_past_expiry_times_out_at_once) {
  _mqClient_mutex_t m;
  ASSERT_EQ(_mqClient_mutexInit(&m), 0);
  _mqClient_condition_t cond;
  ASSERT_EQ(_mqClient_condition_init(_MQCLIENT_COND_QUEUE_NOT_EMPTY, &cond, nullptr, &m, MQCLIENT_LOG_NOTICE), 0);
  // A timeout of -1 gives expiry 0, the value that stands for waiting without limit.
  EXPECT_EQ(_mqClient_condition_setTimeout(&cond, -1), 0u);
  _MQCLIENT_MUTEX_LOCK(&m);
  // An expiry is a point in time, and 1 has long passed. The result 1 means timed out, as against
  // 0 for woken and -1 for failed.
  EXPECT_EQ(_mqClient_condition_wait(&cond, 1, "pastWaiter"), 1);
  _MQCLIENT_MUTEX_UNLOCK(&m);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TIMEOUT);
  EXPECT_EQ(lastErrorText(), "pastWaiter for queue 0, timed out waiting for queue not empty");
  _mqClient_condition_destroy(&cond);
  _mqClient_mutexDestroy(&m);
}

// A flush on a running loop waits in slices. The releaser here holds the
// mutex past the end of the waiter's slice, so the release comes while the
// waiter, its slice timed out, is taking the mutex back: the flush must end
// woken then, not sleep on to its limit (a disconnect's flush did, and the
// HTTP destroy went ten seconds late).
TEST_F(mqClientContext, a_release_as_a_flush_slice_times_out_still_wakes_the_flush) {
  mqClient_opaqueContext ctx = makeContext(true);
  static _mqClient_context_t *loop;
  loop = _mqClient_contextLookup(ctx);
  _mqClient_mutex_t m;
  ASSERT_EQ(_mqClient_mutexInit(&m), 0);
  _mqClient_condition_t cond;
  ASSERT_EQ(_mqClient_condition_init(_MQCLIENT_COND_CAN_SEND, &cond, nullptr, &m, MQCLIENT_LOG_NOTICE), 0);
  // The condition's owner runs on the context's loop.
  const _mqClient_conditionOwnerOps_t saved = _mqClient_conditionOwnerOps_g;
  _mqClient_conditionOwnerOps_g.describe = nullptr;
  // Makes the condition appear to belong to something on the context's running loop, which is what
  // turns the wait into slices. The describe function is cleared, so that the null owner isn't
  // looked into.
  _mqClient_conditionOwnerOps_g.context = [](int32_t, void *) -> _mqClient_context * { return loop; };
  // A plain bool is enough, as both threads touch it with m held.
  bool flushed = false;
  int rc = -2;
  std::chrono::steady_clock::duration took{};
  std::thread flusher([&] {
    auto start = std::chrono::steady_clock::now();
    _MQCLIENT_MUTEX_LOCK(&m);
    // Three seconds is the point where a missed release would end, far enough from the one second
    // allowed below to tell the two apart.
    uint64_t expiry = _mqClient_expiryAfterUs(3000000u);
    rc = 0;
    while (!flushed && rc == 0) rc = _mqClient_condition_wait(&cond, expiry, "flusher");
    _MQCLIENT_MUTEX_UNLOCK(&m);
    took = std::chrono::steady_clock::now() - start;
  });
  // The flusher counts itself a waiter under the mutex and lets go of it
  // only inside the wait: once the count shows here it is waiting.
  for (;;) {
    _MQCLIENT_MUTEX_LOCK(&m);
    // Leaves the loop with the mutex still held. That is intended: the waiter can't return from
    // its slice until the unlock after the release.
    if (cond.waiters == 1) break;
    _MQCLIENT_MUTEX_UNLOCK(&m);
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(60ms);  // three slices' worth
  // Set before the release and under the same lock, so that the woken flusher finds it true and
  // ends its loop.
  flushed = true;
  _mqClient_condition_releaseBlockedWaiters(&cond, "releaser");
  _MQCLIENT_MUTEX_UNLOCK(&m);
  flusher.join();
  EXPECT_EQ(rc, 0) << lastErrorText();
  // The mutex is held for about 60 ms, so a woken flush ends soon after; one that missed the
  // release would go on for the full three seconds.
  EXPECT_LT(took, 1s);
  // The table is shared by the whole library, so it is put back for later tests, and after the
  // join because the flusher's wait still uses it.
  _mqClient_conditionOwnerOps_g = saved;
  _mqClient_condition_destroy(&cond);
  _mqClient_mutexDestroy(&m);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

// A plain TEST without the fixture, because it makes the sole initialisation itself and needs the
// matching cleanup to be the last one.
TEST(mqClientCleanup, destroys_contexts_left_behind) {
  ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr), MQCLIENT_OK);
  const char *props[] = {"CONTEXT_CREATE_THREAD", "1", nullptr};
  mqClient_context_createFuncInfo_t fi = {};
  mqClient_opaqueContext a = nullptr, b = nullptr;
  ASSERT_EQ(mqClient_context_create(props, &a, &fi, sizeof fi), MQCLIENT_OK);
  // Created without a thread, unlike a, so that the cleanup meets both kinds. Neither handle may
  // be used after it.
  ASSERT_EQ(mqClient_context_create(nullptr, &b, &fi, sizeof fi), MQCLIENT_OK);
  EXPECT_EQ(mqClient_cleanup(), MQCLIENT_OK);
  EXPECT_EQ(_mqClient_globalInfo_g.contextList_p, nullptr);
}

}  // namespace

namespace {

struct shmProbe {
  // Starts true and is swapped to false by the poll, so the channel reports data once and the read
  // callback isn't called without end.
  std::atomic<bool> pending{true};
  std::atomic<bool> wake{false};
  latch reads, writes;
  std::atomic<bool> onShmThread{false};
  _mqClient_context_t *c = nullptr;
};

using mqClientShmThread = mqClientLibrary;

TEST_F(mqClientShmThread, polls_channels_runs_commands_and_stops_after_last_channel) {
  const char *props[] = {"CONTEXT_CREATE_THREAD", "1", "CONTEXT_IPC_SHM_SPIN", "2", nullptr};
  mqClient_context_createFuncInfo_t fi = {};
  mqClient_opaqueContext ctx = nullptr;
  ASSERT_EQ(mqClient_context_create(props, &ctx, &fi, sizeof fi), MQCLIENT_OK);
  shmProbe probe;
  probe.c = _mqClient_contextLookup(ctx);
  // Lies on this stack and points to probe, so the channel must be removed before the test
  // returns.
  _mqClient_shmChannelLink_t link = {};
  link.user_p = &probe;
  link.callback = [](mqClient_opaqueContext, int fd, uint32_t events, void *u) {
    auto *p = static_cast<shmProbe *>(u);
    // A channel in shared memory has no descriptor, hence the -1; the thread is compared from
    // within the callback.
    p->onShmThread = pthread_equal(p->c->shmThread.threadID.load(), pthread_self()) && fd == -1;
    (events == MQCLIENT_FD_EVENT_READ ? p->reads : p->writes).hit();
  };
  link.hasData = [](void *u) { return static_cast<shmProbe *>(u)->pending.exchange(false); };
  link.testAndClearWakeup = [](void *u) { return static_cast<shmProbe *>(u)->wake.exchange(false); };
  ASSERT_EQ(_mqClient_context_addShmChannel(probe.c, &link), 0) << lastErrorText();
  ASSERT_TRUE(probe.reads.waitFor(1));
  EXPECT_TRUE(probe.onShmThread.load());

  // A confirmed command for the shared-memory thread wakes it through its semaphore.
  static std::atomic<bool> ranThere;
  ranThere = false;
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_GENERIC_FUNC;
  cmd.confirm = 1;
  cmd.arg.ptr_p = probe.c;
  // The plus sign turns the lambda into a plain function pointer, which can then be cast.
  cmd.u.func.func_p = (void *)+[](void *arg) {
    auto *cc = static_cast<_mqClient_context_t *>(arg);
    ranThere = pthread_equal(cc->shmThread.threadID.load(), pthread_self());
    return 9;
  };
  EXPECT_EQ(_mqClient_sendShmThreadCmd(probe.c, &cmd, sizeof cmd.u.func, false, "test"), 9);
  EXPECT_TRUE(ranThere.load());

  // The flag is set before the semaphore is posted. The other way round, the thread could use up
  // the post, find no wake-up and go back to sleep.
  probe.wake = true;
  _mqClient_semPost(probe.c->shmSem_p);
  ASSERT_TRUE(probe.writes.waitFor(1));

  _mqClient_context_delShmChannel(probe.c, &link);
  // The thread may end a little after the removal returns, so its flag is awaited, for about 20
  // seconds at most.
  for (int i = 0; i < 20000 && probe.c->shmThread.created.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(probe.c->shmThread.created.load());
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

}  // namespace

namespace {

// A channel whose poll the test holds, so that it can be removed while
// the thread, told to stop, is still inside that poll.
struct heldPoll {
  // Swapped to false by the first poll, so that later polls pass straight through.
  std::atomic<bool> hold{true};
  latch inside, removed;
  // Relaxed, so that the release orders nothing the thread reads after it:
  // what orders the owner's free after the poll must be the removal's.
  std::atomic<bool> release{false};
  int ring = 1;  // stands for the rings the channel's owner frees
  std::atomic<bool> left{false};
};

TEST_F(mqClientShmThread, a_channel_removed_while_the_thread_stops_outlives_the_threads_last_poll) {
  const char *props[] = {"CONTEXT_CREATE_THREAD", "1", "CONTEXT_IPC_SHM_SPIN", "2", nullptr};
  mqClient_context_createFuncInfo_t fi = {};
  mqClient_opaqueContext ctx = nullptr;
  ASSERT_EQ(mqClient_context_create(props, &ctx, &fi, sizeof fi), MQCLIENT_OK);
  _mqClient_context_t *c = _mqClient_contextLookup(ctx);
  heldPoll h;
  _mqClient_shmChannelLink_t link = {};
  link.user_p = &h;
  link.callback = [](mqClient_opaqueContext, int, uint32_t, void *) {};
  link.hasData = [](void *u) {
    auto *p = static_cast<heldPoll *>(u);
    if (p->hold.exchange(false)) {
      p->inside.hit();
      while (!p->release.load(std::memory_order_relaxed)) std::this_thread::sleep_for(1ms);
    }
    // Reads the ring after the hold is over. If the removal had returned too early, the owner's
    // write of 0 would already be under way or done.
    bool data = p->ring == 0;
    // Set after the last look at the ring, so a removal that sees it true knows the held poll is
    // finished with the owner's memory.
    p->left = true;
    return data;
  };
  ASSERT_EQ(_mqClient_context_addShmChannel(c, &link), 0) << lastErrorText();
  ASSERT_TRUE(h.inside.waitFor(1));

  // The context's destroy stops the thread while a session's destroy still
  // has its channel to remove; the stop waits in the join meanwhile.
  std::thread stopper([&] { _mqClient_contextStopSharedMemThread(c); });
  // The flag drops while the thread is still inside the held poll. From here on the removal can't
  // go by created to decide whether a thread may be polling.
  for (int i = 0; i < 20000 && c->shmThread.created.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(c->shmThread.created.load());
  bool leftFirst = false;
  std::thread remover([&] {
    _mqClient_context_delShmChannel(c, &link);
    // Noted as soon as the removal returns and before the ring is given up; any later, the poll
    // might have ended by itself and hidden an early return.
    leftFirst = h.left.load();
    h.ring = 0;  // the owner frees its rings
    h.removed.hit();
  });
  // The removal must not return while the poll is held: the poll goes on
  // once the removal returned, or after a while (it is not expected to).
  h.removed.waitFor(1, 2s);
  // Let go whether or not the removal has returned; otherwise the thread would stay in its poll
  // and both joins below would hang.
  h.release.store(true, std::memory_order_relaxed);
  remover.join();
  stopper.join();
  EXPECT_TRUE(leftFirst) << "the channel's removal returned while the thread still polled it";
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
}

}  // namespace
