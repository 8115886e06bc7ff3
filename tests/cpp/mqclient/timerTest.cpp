// Context timers on a fake clock: expiry ticks, ordering, repeats, stop
// semantics, table growth and clock jumps. The clock only moves when the
// test moves it, so nothing here depends on the machine's speed.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "substrateFixture.h"

namespace {

// Runs context timers against a clock held in a plain variable, in microseconds. A test starts
// timers with a tag each, moves the clock, and calls pass() to process what is due; the callback
// appends the tags to a shared list, whose order and length are then checked. The context has no
// thread of its own, so timers fire only inside pass(). The clock must be in place before the
// context is created, because expiry ticks count from the context's start.
uint64_t fakeNowUs = 0;
uint64_t fakeClock() { return fakeNowUs; }

class mqClientTimers : public mqClientLibrary {
 protected:
  // The 50 ms resolution given here is the length of one tick in all the arithmetic below.
  void SetUp() override {
    mqClientLibrary::SetUp();
    fakeNowUs = 1000000000000ull;
    _mqClient_timer_setClock(fakeClock);
    ctx_ = makeContext(false, "50");
    c_ = _mqClient_contextLookup(ctx_);
    ASSERT_NE(c_, nullptr);
  }
  // Undoes SetUp in reverse: the context goes while the fake clock is still installed and the
  // library still initialised.
  void TearDown() override {
    EXPECT_EQ(mqClient_context_destroy(&ctx_), MQCLIENT_OK);
    _mqClient_timer_setClock(nullptr);
    mqClientLibrary::TearDown();
  }
  void advanceMs(uint64_t ms) { fakeNowUs += ms * 1000; }
  // The interval repeats the context's 50 ms resolution. Both values are fresh on each call, so
  // nothing written to them carries over to the next pass.
  void pass() {
    uint32_t interval = 50, counter = 0;
    _mqClient_processTimers(c_, &interval, &counter);
  }
  // The timer keeps a pointer to its tag and reads it only on firing. push_back on a deque leaves
  // references to existing elements valid, which a vector would not.
  uint32_t start(uint32_t mode, uint32_t ms, int tag) {
    mqClient_context_timerId_t id = 0;
    tags_.push_back(tag);
    EXPECT_EQ(mqClient_context_startTimer(ctx_, mode, ms, record, &tags_.back(), &id), MQCLIENT_OK)
        << lastErrorText();
    return id;
  }
  static void record(mqClient_opaqueContext, void *user_p) { fired_.push_back(*static_cast<int *>(user_p)); }
  // The low 24 bits of a timer id are the index of its slot in the table; the bits above tell
  // apart successive users of that slot.
  uint32_t expiryOf(uint32_t id) { return c_->timers.entries_p[id & 0xFFFFFF].expiryTick; }

  mqClient_opaqueContext ctx_ = nullptr;
  _mqClient_context_t *c_ = nullptr;
  std::deque<int> tags_;  // stable addresses for user pointers
  // Static because the callback has no fixture object to reach. It therefore outlives each test,
  // and a test that looks at it must clear it first.
  static std::vector<int> fired_;
};
std::vector<int> mqClientTimers::fired_;

TEST_F(mqClientTimers, duration_rounds_up_and_a_started_tick_counts_whole) {
  fired_.clear();
  // 120 ms / 50 ms is 2.4, rounded up to 3 ticks.
  uint32_t atBase = start(0, 120, 1);
  EXPECT_EQ(expiryOf(atBase), 3u);
  advanceMs(10);
  // 10 ms into the first tick, that tick counts as 1 already, so the expiry is 1 + 3 = 4.
  uint32_t midTick = start(0, 120, 2);
  EXPECT_EQ(expiryOf(midTick), 4u);
  advanceMs(140);  // 150 ms: tick 3
  pass();
  EXPECT_EQ(fired_, std::vector<int>({1}));
  advanceMs(50);
  pass();
  EXPECT_EQ(fired_, std::vector<int>({1, 2}));
}

// Ties: a timer joining the last expiry tick goes behind it; one joining an
// earlier tick goes in front of the timers already due then.
TEST_F(mqClientTimers, fire_in_expiry_order_with_tie_placement) {
  fired_.clear();
  start(0, 150, 3);
  start(0, 50, 1);
  start(0, 100, 2);
  start(0, 50, 11);   // same tick as tag 1: goes in front of it
  start(0, 150, 33);  // same tick as the tail: goes behind it
  start(0, 0, 0);     // zero duration fires at the next pass
  // 500 ms is tick 10, well past the last expiry at tick 3, so a single pass must drain the list
  // in order.
  advanceMs(500);
  pass();
  EXPECT_EQ(fired_, std::vector<int>({0, 11, 1, 2, 3, 33}));
}

TEST_F(mqClientTimers, late_repeat_timer_fires_once_per_missed_period) {
  fired_.clear();
  mqClient_context_timerId_t id = start(1, 50, 7);
  // Four periods of 50 ms pass unprocessed, and the one pass makes up for all four.
  advanceMs(200);
  pass();
  EXPECT_EQ(fired_.size(), 4u);
  advanceMs(50);
  pass();
  EXPECT_EQ(fired_.size(), 5u);
  EXPECT_EQ(mqClient_context_stopTimer(ctx_, &id), MQCLIENT_OK);
  advanceMs(500);
  pass();
  EXPECT_EQ(fired_.size(), 5u);
}

TEST_F(mqClientTimers, second_stop_fails_with_bad_timer_id) {
  mqClient_context_timerId_t id = start(0, 100, 1);
  EXPECT_EQ(mqClient_context_stopTimer(ctx_, &id), MQCLIENT_OK);
  EXPECT_EQ(id, MQCLIENT_CONTEXT_TIMER_ID_INVALID);
  // The first stop overwrote the id with the invalid value. Its index bits lie far beyond 15, the
  // last slot of the initial table of 16.
  EXPECT_EQ(mqClient_context_stopTimer(ctx_, &id), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(lastErrorText(), "Bad timer id ffffffff (max index 15) in mqClient_context_stopTimer for context " +
                                 std::to_string(c_->contextNum));
}

TEST_F(mqClientTimers, stopping_a_reused_slot_leaves_the_newer_timer_running) {
  fired_.clear();
  mqClient_context_timerId_t old = start(0, 100, 1);
  // Stopping overwrites the id it is given, so the stop works on a copy and old keeps the stale
  // value.
  mqClient_context_timerId_t copy = old;
  EXPECT_EQ(mqClient_context_stopTimer(ctx_, &copy), MQCLIENT_OK);
  // The free list is first-in first-out: the stopped slot comes back last.
  std::vector<uint32_t> ids;
  // Fifteen slots were never used and are handed out first; the sixteenth start gets the stopped
  // slot, without the table having to grow.
  for (int i = 0; i < 16; ++i) ids.push_back(start(0, 100, 100 + i));
  EXPECT_EQ(ids.back() & 0xFFFFFF, old & 0xFFFFFF);
  EXPECT_NE(ids.back(), old);
  // A stale id for a reused slot is accepted without effect: all 16 timers still fire below.
  EXPECT_EQ(mqClient_context_stopTimer(ctx_, &old), MQCLIENT_OK);
  advanceMs(100);
  pass();
  EXPECT_EQ(fired_.size(), 16u);
}

TEST_F(mqClientTimers, seventeenth_active_timer_grows_table_to_32) {
  for (int i = 0; i < 16; ++i) start(0, 1000, i);
  EXPECT_EQ(c_->timers.capacity, 16u);
  start(0, 1000, 16);
  EXPECT_EQ(c_->timers.capacity, 32u);
}

TEST_F(mqClientTimers, clock_jump_beyond_a_minute_rebases_without_firing) {
  fired_.clear();
  start(0, 100, 1);
  advanceMs(61000);
  pass();
  EXPECT_TRUE(fired_.empty());
  // The overdue timer was not lost: after the rebase it waits its full 100 ms again.
  advanceMs(100);
  pass();
  EXPECT_EQ(fired_, std::vector<int>({1}));
}

struct badStart {
  uint32_t mode, ms;
  bool nullCallback, nullId;
  const char *text;  // with "%u" for the context number
};

TEST_F(mqClientTimers, invalid_starts_are_refused_with_their_texts) {
  const badStart cases[] = {
      {0, 10, true, false, "Null callback pointer in mqClient_context_startTimer for context %u"},
      {0, 10, false, true, "Null timer id pointer in mqClient_context_startTimer for context %u"},
      {2, 10, false, false, "Bad timer mode of 2 in mqClient_context_startTimer for context %u"},
      {1, 0, false, false, "the repeat timer has 0 duration in mqClient_context_startTimer for context %u"},
  };
  for (const badStart &b : cases) {
    mqClient_context_timerId_t id = 5;
    // A local tag is enough here, since a refused start never calls back.
    int tag = 0;
    EXPECT_EQ(mqClient_context_startTimer(ctx_, b.mode, b.ms, b.nullCallback ? nullptr : record, &tag,
                                          b.nullId ? nullptr : &id),
              MQCLIENT_FAIL);
    char want[256];
    snprintf(want, sizeof want, b.text, c_->contextNum);
    EXPECT_EQ(lastErrorText(), want);
  }
  mqClient_context_timerId_t id = 0;
  EXPECT_EQ(mqClient_context_startTimer(nullptr, 0, 1, record, nullptr, &id), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Bad context pointer '(nil)' in mqClient_context_startTimer");
}

TEST_F(mqClientTimers, callback_may_start_a_zero_timer_that_fires_in_the_same_pass) {
  fired_.clear();
  mqClient_context_timerId_t id = 0;
  ASSERT_EQ(mqClient_context_startTimer(
                ctx_, 0, 50,
                [](mqClient_opaqueContext ctx, void *) {
                  fired_.push_back(1);
                  mqClient_context_timerId_t inner = 0;
                  // Static, because record reads it after this callback has returned.
                  static int two = 2;
                  mqClient_context_startTimer(ctx, 0, 0, record, &two, &inner);
                },
                nullptr, &id),
            MQCLIENT_OK);
  advanceMs(50);
  pass();
  EXPECT_EQ(fired_, std::vector<int>({1, 2}));
}

}  // namespace
