// The fd callback table and one pass of the event loop, driven by hand on
// a thread-less context so that every pass is deterministic.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "substrateFixture.h"

namespace {

// A connected socket pair: tests register sv[0] and write to sv[1]. Both ends are non-blocking, so
// a callback that reads until nothing is left gets an error instead of hanging. A pair local to a
// test closes when the body ends, before TearDown destroys the context, so no pass may run after
// that point.
struct pairFd {
  int sv[2] = {-1, -1};
  pairFd() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv); }
  ~pairFd() {
    for (int fd : sv)
      if (fd >= 0) close(fd);
  }
  // One byte is enough to make sv[0] readable; the cast and negation only quiet the unused-result
  // warning.
  void poke() { (void)!write(sv[1], "x", 1); }
};

// Holds both views of one context: ctx is the handle for public calls, c the internal structure
// whose table the tests inspect. The fixture passes itself as user_p, which is how the plain
// callback functions reach calls and unregisterTarget.
struct loopFixture : mqClientLibrary {
  void SetUp() override {
    mqClientLibrary::SetUp();
    ctx = makeContext(false);
    c = _mqClient_contextLookup(ctx);
    ASSERT_NE(c, nullptr);
    calls.clear();
  }
  // The context has to go before the base class shuts the library down.
  void TearDown() override {
    EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
    mqClientLibrary::TearDown();
  }
  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void reg(int fd, uint32_t events, mqClient_context_fdCallbackFunc cb = record) {
    ASSERT_EQ(mqClient_context_registerForFdEvents(ctx, fd, events, cb, this), MQCLIENT_OK);
  }
  // Logs first, then drains the descriptor, so that it does not count as readable again on the
  // next pass.
  static void record(mqClient_opaqueContext, int fd, uint32_t events, void *user_p) {
    auto *self = static_cast<loopFixture *>(user_p);
    self->calls.push_back({fd, events});
    char buf[16];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }
  struct call {
    int fd;
    uint32_t events;
    bool operator==(const call &o) const { return fd == o.fd && events == o.events; }
  };
  mqClient_opaqueContext ctx = nullptr;
  _mqClient_context_t *c = nullptr;
  std::vector<call> calls;
  // The descriptor unregisterOther removes; it is looked up when the callback runs, so a test may
  // set it after registering.
  int unregisterTarget = -1;
};

using mqClientEventLoop = loopFixture;

TEST_F(mqClientEventLoop, must_read_registration_gets_one_read_without_data) {
  pairFd p;
  // Read plus must-read is the socket layer's own registration.
  _mqClient_registerFdInternal(c, p.sv[0], _MQCLIENT_FD_EVENT_MUST_READ, record, this);
  // Nothing has been written yet, so only the must-read flag can cause this call. The callback
  // sees plain READ, without that flag.
  EXPECT_EQ(mqClient_context_processEventsWait(ctx, 0), MQCLIENT_OK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].events, MQCLIENT_FD_EVENT_READ);
  // Afterwards it is an ordinary read registration.
  EXPECT_EQ(mqClient_context_processEventsWait(ctx, 0), MQCLIENT_NOEVENT);
  p.poke();
  EXPECT_EQ(mqClient_context_processEventsWait(ctx, 0), MQCLIENT_OK);
  EXPECT_EQ(calls.size(), 2u);
}

// One entry is in the table before the test adds its own, so a single descriptor makes used 2 and
// sits at index 1. Its READ and WRITE registrations combine there to 3 instead of taking two
// slots.
TEST_F(mqClientEventLoop, same_fd_twice_merges_events_and_width_follows_highest) {
  pairFd a, b;
  reg(a.sv[0], MQCLIENT_FD_EVENT_READ);
  reg(a.sv[0], MQCLIENT_FD_EVENT_WRITE);
  EXPECT_EQ(c->eventProc.used, 2u);
  EXPECT_EQ(c->eventProc.table_p[1].events, 3u);
  reg(b.sv[0], MQCLIENT_FD_EVENT_READ);
  // The kernel picks the descriptor numbers, so the test sorts them. Width is the highest plus
  // one: with 9 and 11 it is 12, and removing 11 brings it to 10, unless the context's own readFd
  // is higher than 9.
  int hi = std::max(a.sv[0], b.sv[0]), lo = std::min(a.sv[0], b.sv[0]);
  EXPECT_EQ(c->eventProc.width, hi + 1);
  ASSERT_EQ(mqClient_context_unregisterForFdEvents(ctx, hi, 3), MQCLIENT_OK);
  EXPECT_EQ(c->eventProc.width, std::max(lo, c->eventProc.readFd) + 1);
}

// Fifteen registrations plus the entry already present fill all 16 slots without growth; the next
// makes 17 and doubles the table. Poking the first and last pair shows that entries from before
// and after the growth are both served.
TEST_F(mqClientEventLoop, sixteenth_registration_grows_table_to_32) {
  std::vector<pairFd> pairs(16);
  for (int i = 0; i < 15; ++i) reg(pairs[i].sv[0], MQCLIENT_FD_EVENT_READ);
  EXPECT_EQ(c->eventProc.capacity, 16u);
  reg(pairs[15].sv[0], MQCLIENT_FD_EVENT_READ);
  EXPECT_EQ(c->eventProc.capacity, 32u);
  EXPECT_EQ(c->eventProc.used, 17u);
  pairs[15].poke();
  pairs[0].poke();
  EXPECT_EQ(mqClient_context_processEventsWait(ctx, 0), MQCLIENT_OK);
  EXPECT_EQ(calls.size(), 2u);
}

void unregisterSelf(mqClient_opaqueContext ctx, int fd, uint32_t events, void *user_p) {
  auto *self = static_cast<loopFixture *>(user_p);
  self->calls.push_back({fd, events});
  mqClient_context_unregisterForFdEvents(ctx, fd, MQCLIENT_FD_EVENT_READ);
}

// a must be registered first. It sits in slot 1 and b in slot 2; when a removes itself, b moves
// down to slot 1 and used drops from 3 to 2, so the pass has to look at slot 1 again or b would be
// missed.
TEST_F(mqClientEventLoop, callback_unregistering_itself_lets_moved_entry_run_same_pass) {
  pairFd a, b;
  reg(a.sv[0], MQCLIENT_FD_EVENT_READ, unregisterSelf);
  reg(b.sv[0], MQCLIENT_FD_EVENT_READ);
  a.poke();
  b.poke();
  EXPECT_EQ(mqClient_context_processEventsWait(ctx, 0), MQCLIENT_OK);
  // b's entry moved into a's slot and was still visited in this pass.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fd, a.sv[0]);
  EXPECT_EQ(calls[1].fd, b.sv[0]);
  EXPECT_EQ(c->eventProc.used, 2u);
}

void unregisterOther(mqClient_opaqueContext ctx, int fd, uint32_t events, void *user_p) {
  auto *self = static_cast<loopFixture *>(user_p);
  self->calls.push_back({fd, events});
  char buf[8];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  mqClient_context_unregisterForFdEvents(ctx, self->unregisterTarget, MQCLIENT_FD_EVENT_READ);
}

// Both descriptors are readable when the pass starts, but a's callback runs first and removes b
// before its turn. The used count goes from 3 back to 2, and a first index of -1 means no entry is
// left waiting for collection.
TEST_F(mqClientEventLoop, entry_unregistered_by_another_callback_is_skipped_then_collected) {
  pairFd a, b;
  reg(a.sv[0], MQCLIENT_FD_EVENT_READ, unregisterOther);
  reg(b.sv[0], MQCLIENT_FD_EVENT_READ);
  unregisterTarget = b.sv[0];
  a.poke();
  b.poke();
  EXPECT_EQ(mqClient_context_processEventsWait(ctx, 0), MQCLIENT_OK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fd, a.sv[0]);
  EXPECT_EQ(c->eventProc.used, 2u);  // collected before the pass ended
  EXPECT_EQ(c->eventProc.gcList.first, -1);
}

TEST_F(mqClientEventLoop, busy_context_still_runs_timers) {
  pairFd a;
  // Static so that the timer lambda can use it without a capture, which it needs to convert to a
  // plain function pointer. It is reset below because a static outlives one run of the test.
  static int fired;
  fired = 0;
  mqClient_context_timerId_t id;
  ASSERT_EQ(mqClient_context_startTimer(ctx, 1, 10, [](mqClient_opaqueContext, void *) { ++fired; }, nullptr, &id),
            MQCLIENT_OK);
  // Keep every pass busy: the fd stays readable, its callback never drains it.
  (void)!write(a.sv[1], "xxxxxxxx", 8);
  ASSERT_EQ(mqClient_context_registerForFdEvents(
                ctx, a.sv[0], 1, [](mqClient_opaqueContext, int, uint32_t, void *) {}, this),
            MQCLIENT_OK);
  // The loop ends at the first firing; the 20 seconds only bound a failing run.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fired == 0 && std::chrono::steady_clock::now() < until) mqClient_context_processEventsWait(ctx, 1);
  EXPECT_GT(fired, 0);
}

TEST_F(mqClientEventLoop, closed_registered_descriptor_fails_the_pass) {
  // Raw descriptors instead of pairFd, whose destructor would close the same numbers a second
  // time.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  reg(sv[0], MQCLIENT_FD_EVENT_READ);
  close(sv[0]);
  close(sv[1]);
  EXPECT_EQ(mqClient_context_processEventsWait(ctx, 0), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_OS_ERROR);
  EXPECT_NE(lastErrorText().find("Could not process events for context"), std::string::npos);
  // Takes the dead descriptor out of the table before TearDown destroys the context.
  _mqClient_unregisterFdInternal(c, sv[0], 3, nullptr, nullptr);
}

TEST_F(mqClientEventLoop, queued_commands_run_in_posting_order) {
  // Another thread owns the loop; this one posts 100 commands at once.
  static std::vector<int> order;
  order.clear();
  std::atomic<bool> stop{false};
  // The wait that follows holds back posting until a pass on this thread has set threadID, so the
  // commands really come from a thread that does not own the loop.
  std::thread loop([&] {
    while (!stop) mqClient_context_processEventsWait(ctx, 1);
  });
  while (c->contextThread.threadID.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (intptr_t i = 0; i < 100; ++i) {
    _mqClient_interThreadCmd_t cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.opcode = _MQCLIENT_EVENTPROC_GENERIC_FUNC;
    // The index itself travels in the pointer, so no storage has to outlive the loop iteration.
    cmd.arg.ptr_p = (void *)i;
    // Only the last command asks for confirmation. As commands run in order, its completion covers
    // the 99 before it, and stop can be set right after the loop.
    cmd.confirm = i == 99;
    // The unary plus turns the captureless lambda into a function pointer, which can then be cast
    // to void*.
    cmd.u.func.func_p = (void *)+[](void *arg) {
      order.push_back((int)(intptr_t)arg);
      return 0;
    };
    ASSERT_EQ(_mqClient_sendInterThreadCmd(c, &cmd, sizeof cmd.u.func, false, "orderTest"), 0);
  }
  stop = true;
  // Joining first means order is read only after the thread that filled it has ended, so it needs
  // no lock.
  loop.join();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// Does its own library set-up because it needs a context with its own thread and a TCP command
// pipe, whereas the fixture's context has no thread.
TEST(mqClientCmdPipe, broken_tcp_pipe_is_recreated_and_registrations_survive) {
  ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr), MQCLIENT_OK);
  const char *props[] = {"CONTEXT_CREATE_THREAD", "1", "CONTEXT_INTER_THREAD_PROTOCOL", "TCP",
                         "CONTEXT_TIME_RES_MS", "10", nullptr};
  mqClient_context_createFuncInfo_t fi = {};
  mqClient_opaqueContext ctx = nullptr;
  ASSERT_EQ(mqClient_context_create(props, &ctx, &fi, sizeof fi), MQCLIENT_OK);
  _mqClient_context_t *c = _mqClient_contextLookup(ctx);
  pairFd p;
  // Atomic because the callback increments it on the context's thread while this one polls it.
  static std::atomic<int> reads;
  reads = 0;
  ASSERT_EQ(mqClient_context_registerForFdEvents(
                ctx, p.sv[0], 1,
                [](mqClient_opaqueContext, int fd, uint32_t, void *) {
                  char b[8];
                  while (read(fd, b, sizeof b) > 0) {
                  }
                  ++reads;
                },
                nullptr),
            MQCLIENT_OK);
  // The context's thread may replace the pipe, so reading writeFd and shutting it down happen
  // under one hold of the mutex.
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  int oldWrite = c->eventProc.writeFd;
  shutdown(oldWrite, SHUT_WR);  // the read side now sees end of stream
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  bool replaced = false;
  for (int i = 0; i < 20000 && !replaced; ++i) {
    _MQCLIENT_MUTEX_LOCK(&c->mutex);
    // A negative readFd counts as well: the old pipe is then gone even if writeFd still shows its
    // old number. The lock is released between polls so that the context's thread can get on with
    // the replacement.
    replaced = c->eventProc.writeFd != oldWrite || c->eventProc.readFd < 0;
    _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
    if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(replaced);
  // The registration was made before the pipe broke, so a callback now shows that it survived. One
  // byte, drained in one go, should give exactly one read.
  p.poke();
  for (int i = 0; i < 20000 && reads == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(mqClient_context_unregisterForFdEvents(ctx, p.sv[0], 1), MQCLIENT_OK);
  EXPECT_EQ(mqClient_context_destroy(&ctx), MQCLIENT_OK);
  EXPECT_EQ(mqClient_cleanup(), MQCLIENT_OK);
}

}  // namespace
