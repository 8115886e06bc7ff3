// Context timers, counted in ticks of the context's time resolution and
// fired by the context's event loop. Ids are index | generation << 24, so
// a stale id of a reused slot is recognised.
#include <cstdlib>
#include <cstring>

#include "mqClientContextInt.h"

namespace {

// Timers are intervals, so they count on the monotonic clock: a step of the
// time of day neither fires them early nor holds them back. Tests set their
// own clock.
uint64_t (*clock_g)(void) = _mqClient_getMonotonicTimeInUs;

// A jump beyond this re-bases instead of firing everything due in between.
// The monotonic clock jumps only when the loop stood still that long (a
// stopped process, a callback that held the loop); a test clock may jump
// either way.
constexpr int64_t rebaseUs = 60000000;
// Keeps every index within the low 24 bits of a timer id; the highest slot is 0xFFFFFD.
constexpr uint32_t maxTimers = 0xFFFFFEu;

// Takes entry i out of the active list, patching head or tail when it stood at an end. The entry
// must be in that list and the timer mutex held. Its id stays, since _mqClient_processTimers reads
// it afterwards.
void unlinkActive(_mqClient_timerState_t &ts, uint32_t i) {
  _mqClient_timerEntry_t &e = ts.entries_p[i];
  if (e.prev != _MQCLIENT_TIMER_NONE)
    ts.entries_p[e.prev].next = e.next;
  else
    ts.activeHead = e.next;
  if (e.next != _MQCLIENT_TIMER_NONE)
    ts.entries_p[e.next].prev = e.prev;
  else
    ts.activeTail = e.prev;
  e.next = e.prev = _MQCLIENT_TIMER_NONE;
}

// Puts slot i at the tail of the free list while popFree takes from the head, so a slot just given
// up is the last to be reused. Clearing the id is what lets a later stop see that the timer has
// gone.
void appendFree(_mqClient_timerState_t &ts, uint32_t i) {
  _mqClient_timerEntry_t &e = ts.entries_p[i];
  e.id = _MQCLIENT_TIMER_ID_NONE;
  e.next = _MQCLIENT_TIMER_NONE;
  e.prev = ts.freeTail;
  if (ts.freeTail != _MQCLIENT_TIMER_NONE)
    ts.entries_p[ts.freeTail].next = i;
  else
    ts.freeHead = i;
  ts.freeTail = i;
}

// The free list must not be empty, as freeHead is used as an index unchecked;
// mqClient_context_startTimer grows the table first.
uint32_t popFree(_mqClient_timerState_t &ts) {
  uint32_t i = ts.freeHead;
  _mqClient_timerEntry_t &e = ts.entries_p[i];
  ts.freeHead = e.next;
  if (ts.freeHead != _MQCLIENT_TIMER_NONE)
    ts.entries_p[ts.freeHead].prev = _MQCLIENT_TIMER_NONE;
  else
    ts.freeTail = _MQCLIENT_TIMER_NONE;
  e.next = e.prev = _MQCLIENT_TIMER_NONE;
  return i;
}

// Inserts entry i in expiry order. A timer due at the same tick as the
// tail fires after it; one due at an earlier, shared tick goes in front of
// the entries already due then. Timer mutex held.
int insertEntry(_mqClient_context_t *c, uint32_t i, const char *caller) {
  _mqClient_timerState_t &ts = c->timers;
  _mqClient_timerEntry_t &e = ts.entries_p[i];
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "%s: timer id %x, mode %s, duration %u ticks, expiring at tick time %u (current "
               "tick time %u) in context %u",
               caller, e.id, e.mode ? "repeat" : "one-shot", e.durationTicks, e.expiryTick,
               ts.tickTime.load(), c->contextNum);
  if (ts.activeHead == _MQCLIENT_TIMER_NONE) {
    e.next = e.prev = _MQCLIENT_TIMER_NONE;
    ts.activeHead = ts.activeTail = i;
    return 0;
  }
  // Handles the usual case of the latest expiry without a walk. With ticks 5, 8, 8, 12 in the
  // list, a new 12 goes to the end here, whereas a new 8 is placed by the loop below, ahead of
  // both eights.
  if (e.expiryTick >= ts.entries_p[ts.activeTail].expiryTick) {
    e.prev = ts.activeTail;
    e.next = _MQCLIENT_TIMER_NONE;
    ts.entries_p[ts.activeTail].next = i;
    ts.activeTail = i;
    return 0;
  }
  uint32_t steps = 0;
  // The tail is known to expire later than e, so a sound list always yields a place. The bounds on
  // j and steps stop the walk if the links are broken or form a ring.
  for (uint32_t j = ts.activeHead; j != _MQCLIENT_TIMER_NONE && j < ts.capacity && steps <= ts.capacity;
       j = ts.entries_p[j].next, ++steps) {
    if (ts.entries_p[j].expiryTick >= e.expiryTick) {
      e.next = j;
      e.prev = ts.entries_p[j].prev;
      if (e.prev != _MQCLIENT_TIMER_NONE)
        ts.entries_p[e.prev].next = i;
      else
        ts.activeHead = i;
      ts.entries_p[j].prev = i;
      return 0;
    }
  }
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                     "Internal corruption in context timer list for context %u", c->contextNum);
  // Gives the slot back so that it is not lost, which also clears its id; the entry must not be
  // used as a timer after -1.
  appendFree(ts, i);
  return -1;
}

// Grows the table when the free list is empty. Timer mutex held.
int growTable(_mqClient_context_t *c) {
  _mqClient_timerState_t &ts = c->timers;
  uint32_t old = ts.capacity;
  // Sizes run 16, 32, 64 and so on. Doubling stops at 8388608, which is more than half of
  // maxTimers, so the next step goes to maxTimers itself; from there cap equals old and growth is
  // refused.
  uint32_t cap = old == 0 ? 16 : (old > maxTimers / 2 ? maxTimers : old * 2);
  if (cap == old) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_RESOURCES, MQCLIENT_LOG_WARNING,
                       "mqClient_context_startTimer ran out of timers for context %u, %u (maximum) "
                       "timers already allocated",
                       c->contextNum, old);
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Context %u is allocating %u more timers, new timer count is %u",
               c->contextNum, cap - old, cap);
  // May move the table, so a reference to an entry taken earlier is no longer valid. The lists
  // survive because they link by index. The result goes to a local first: on failure the old table
  // is still owned and usable.
  auto *grown = static_cast<_mqClient_timerEntry_t *>(
      realloc(ts.entries_p, (size_t)cap * sizeof(_mqClient_timerEntry_t)));
  if (grown == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "mqClient_context_startTimer ran out of timers for context %u, %u timers "
                       "already allocated, could not allocate %u more",
                       c->contextNum, old, cap - old);
    return -1;
  }
  ts.entries_p = grown;
  ts.capacity = cap;
  // New slots join the free list in index order, so after growing from 16 to 32 the next timer
  // gets slot 16. The table pointer must be stored before this, as appendFree reaches entries
  // through it.
  for (uint32_t i = old; i < cap; ++i) {
    memset(&grown[i], 0, sizeof grown[i]);
    grown[i].next = grown[i].prev = _MQCLIENT_TIMER_NONE;
    appendFree(ts, i);
  }
  return 0;
}

}  // namespace

// A null clock restores the monotonic one. Base times already taken from the former clock are
// kept, so a difference of more than rebaseUs makes the next reading re-base.
void _mqClient_timer_setClock(uint64_t (*clock)(void)) {
  clock_g = clock != nullptr ? clock : _mqClient_getMonotonicTimeInUs;
}

// Stands in for a disabled callback; a null pointer would instead be logged as an error on expiry.
void _mqClient_timer_noopCallback(mqClient_opaqueContext context, void *user_p) {}

// Sets the empty state: no table and both lists empty, so the first timer started makes growTable
// allocate. It must run before _mqClient_timerState_open, whose base time and mutex it would
// overwrite.
void _mqClient_timerState_init(_mqClient_timerState_t *ts) {
  ts->tickTime = 0;
  ts->generation = 0;
  ts->activeHead = ts->activeTail = _MQCLIENT_TIMER_NONE;
  ts->freeHead = ts->freeTail = _MQCLIENT_TIMER_NONE;
  ts->entries_p = nullptr;
  _mqClient_mutex_t fresh = _MQCLIENT_MUTEX_STATIC_INIT;
  ts->mutex = fresh;
  ts->capacity = 0;
  ts->baseTimeUs = 0;
  ts->runningTimerId = _MQCLIENT_TIMER_ID_NONE;
}

int _mqClient_timerState_open(_mqClient_timerState_t *ts) {
  // Ticks are counted from here, so the first pass measures the time since opening.
  ts->baseTimeUs = clock_g();
  return _mqClient_mutexInit(&ts->mutex);
}

// Pending timers are dropped without their callbacks being called. The mutex goes too, so no other
// thread may still be using these timers.
void _mqClient_timerState_destroy(_mqClient_timerState_t *ts) {
  free(ts->entries_p);
  ts->entries_p = nullptr;
  ts->capacity = 0;
  _mqClient_mutexDestroy(&ts->mutex);
}

// Timers stay armed and keep expiring, but do nothing. A callback that _mqClient_processTimers has
// already copied out still runs, and a timer started later brings its own callback.
void _mqClient_timers_disableCallbacks(_mqClient_context_t *c) {
  _mqClient_timerState_t &ts = c->timers;
  if (ts.capacity == 0) return;
  _MQCLIENT_MUTEX_LOCK(&ts.mutex);
  for (uint32_t i = 0; i < ts.capacity; ++i) ts.entries_p[i].callback = _mqClient_timer_noopCallback;
  _MQCLIENT_MUTEX_UNLOCK(&ts.mutex);
}

extern "C" mqClient_returnCode_t mqClient_context_startTimer(
    mqClient_opaqueContext context, uint32_t mode, uint32_t durationMs,
    mqClient_context_timerCallbackFunc callback, void *user_p, mqClient_context_timerId_t *timerId_p) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_context_startTimer called for timerId %p",
               (void *)timerId_p);
  _mqClient_context_t *c = _mqClient_contextLookup(context);
  if (c == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad context pointer '%p' in mqClient_context_startTimer", context);
    return MQCLIENT_FAIL;
  }
  if (callback == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null callback pointer in mqClient_context_startTimer for context %u",
                       c->contextNum);
    return MQCLIENT_FAIL;
  }
  if (timerId_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null timer id pointer in mqClient_context_startTimer for context %u",
                       c->contextNum);
    return MQCLIENT_FAIL;
  }
  if (mode > 1) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Bad timer mode of %d in mqClient_context_startTimer for context %u",
                       (int)mode, c->contextNum);
    return MQCLIENT_FAIL;
  }
  // A repeat timer of zero ticks would be due again at the same tick each time it was re-armed,
  // and the expiry loop would never end.
  if (mode == 1 && durationMs == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "the repeat timer has 0 duration in mqClient_context_startTimer for context %u",
                       c->contextNum);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "mqClient_context_startTimer called for context %u, timer mode = %d, duration = %u ms",
               c->contextNum, (int)mode, durationMs);
  _mqClient_timerState_t &ts = c->timers;
  _MQCLIENT_MUTEX_LOCK(&ts.mutex);
  // Growing comes before any reference into the table is taken, because the table may move.
  if (ts.freeHead == _MQCLIENT_TIMER_NONE && growTable(c) != 0) {
    *timerId_p = _MQCLIENT_TIMER_ID_NONE;
    _MQCLIENT_MUTEX_UNLOCK(&ts.mutex);
    return MQCLIENT_FAIL;
  }
  uint32_t i = popFree(ts);
  _mqClient_timerEntry_t &e = ts.entries_p[i];
  // Slot 5 with generation 3 gives id 0x03000005. The caller's variable is filled while the mutex
  // is held, so the id is in place before the timer can expire.
  e.id = i | (ts.generation & 0xFFu) << 24;
  *timerId_p = e.id;
  // One counter serves all slots of the context and wraps from 255 to 0.
  ts.generation = (ts.generation + 1) & 0xFFu;
  e.callback = callback;
  e.user_p = user_p;
  e.mode = mode;
  const uint32_t tick = c->timeResMs;
  if (durationMs == 0) {
    e.durationTicks = 0;
    // Due at once, but fired only by a pass that finds at least one whole tick gone, or by the
    // pass already under way when a callback starts it.
    e.expiryTick = ts.tickTime;
  } else {
    // Rounds up to whole ticks: 25 ms at a resolution of 10 ms makes 3. The sum is done in 64 bits
    // so that a duration near the 32-bit limit does not wrap.
    e.durationTicks = (uint32_t)(((uint64_t)durationMs + tick - 1) / tick);
    uint64_t now = clock_g();
    // tickTime lags behind the clock until the next pass, so the time since the base is added to
    // the expiry. For 25 ms at 10 ms ticks, started 12.3 ms after the base, elapsedMs rounds up to
    // 13 and the expiry is tickTime + 1 + 3 + 1, 50 ms after the base and 37.7 ms after the start.
    int64_t elapsed = (int64_t)(now - ts.baseTimeUs);
    uint64_t elapsedMs = 0;
    if (elapsed > rebaseUs || elapsed < -rebaseUs)
      ts.baseTimeUs = now;
    else if (elapsed > 0)
      elapsedMs = ((uint64_t)elapsed + 999) / 1000;
    // The part of a tick already gone counts as a whole tick, so a timer
    // never fires before its duration has passed.
    e.expiryTick = ts.tickTime + (uint32_t)(elapsedMs / tick) + e.durationTicks +
                   (elapsedMs % tick != 0 ? 1u : 0u);
  }
  int rc = insertEntry(c, i, "mqClient_context_startTimer");
  if (rc != 0) *timerId_p = _MQCLIENT_TIMER_ID_NONE;
  _MQCLIENT_MUTEX_UNLOCK(&ts.mutex);
  return rc == 0 ? MQCLIENT_OK : MQCLIENT_FAIL;
}

// Stopping a timer that has expired or whose slot has been reused succeeds without touching
// anything. The call does not wait for a callback in progress on another thread.
extern "C" mqClient_returnCode_t mqClient_context_stopTimer(mqClient_opaqueContext context,
                                                            mqClient_context_timerId_t *timerId_p) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_context_stopTimer called for timerId %p",
               (void *)timerId_p);
  _mqClient_context_t *c = _mqClient_contextLookup(context);
  if (c == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad context pointer '%p' in mqClient_context_stopTimer", context);
    return MQCLIENT_FAIL;
  }
  if (timerId_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null timer id pointer in mqClient_context_stopTimer for context %u",
                       c->contextNum);
    return MQCLIENT_FAIL;
  }
  // The caller's id is cleared before the checks below, so it is gone even when they fail.
  uint32_t id = *timerId_p;
  *timerId_p = _MQCLIENT_TIMER_ID_NONE;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_context_stopTimer called for context %u, timer id %x",
               c->contextNum, id);
  _mqClient_timerState_t &ts = c->timers;
  _MQCLIENT_MUTEX_LOCK(&ts.mutex);
  uint32_t index = id & 0xFFFFFFu;
  if (index >= ts.capacity) {
    // Copied because another thread may grow the table once the mutex is released.
    uint32_t cap = ts.capacity;
    _MQCLIENT_MUTEX_UNLOCK(&ts.mutex);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Bad timer id %x (max index %u) in mqClient_context_stopTimer for context %u",
                       id, cap - 1, c->contextNum);
    return MQCLIENT_FAIL;
  }
  _mqClient_timerEntry_t &e = ts.entries_p[index];
  // A free slot means the timer fired or was stopped. A different id means the slot now belongs to
  // a newer timer, which must be left alone.
  if (e.id == _MQCLIENT_TIMER_ID_NONE) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_context_stopTimer, timer id %x already expired in context %u",
                 id, c->contextNum);
  } else if (e.id != id) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "mqClient_context_stopTimer, timer id %x already re-allocated in context %u", id,
                 c->contextNum);
  } else {
    unlinkActive(ts, index);
    appendFree(ts, index);
  }
  _MQCLIENT_MUTEX_UNLOCK(&ts.mutex);
  return MQCLIENT_OK;
}

int _mqClient_processTimers(_mqClient_context_t *c, uint32_t *interval_p, uint32_t *counter_p) {
  // Without an internal thread, the first thread to run a pass is recorded as the context's. The
  // created flag stays unset, so _mqClient_stopThread will not try to join it.
  if (c->contextThread.threadID.load() == 0) {
    _mqClient_getThreadData();
    c->contextThread.threadID.store(pthread_self());
  }
  _mqClient_timerState_t &ts = c->timers;
  const uint32_t tick = c->timeResMs;
  uint64_t now = clock_g();
  // The signed difference lets a clock behind the base show as negative. A re-base leaves
  // elapsedMs at 0, so nothing fires in this pass and timers keep the ticks they had left.
  int64_t elapsed = (int64_t)(now - ts.baseTimeUs);
  uint64_t elapsedMs = 0;
  if (elapsed > rebaseUs || elapsed < -rebaseUs)
    ts.baseTimeUs = now;
  else if (elapsed > 0)
    elapsedMs = (uint64_t)elapsed / 1000;
  // Rounds down, where starting a timer rounds up, so neither side can make one fire early.
  uint32_t ticks = (uint32_t)(elapsedMs / tick);
  uint32_t r = (uint32_t)(elapsedMs % tick);
  // Adapt how many fd callbacks a busy loop runs between timer checks.
  if (ticks == 0) {
    *interval_p += tick - r;
    // The base stays where it was, so parts of a tick add up over passes. With 4 ms of a 10 ms
    // tick gone, the interval has grown by 6.
    return 0;
  }
  if (ticks == 1) {
    // A pass 3 ms late at 10 ms ticks cuts an interval of 10 to 7; several ticks at once divide it
    // instead. It does not fall below 1 here.
    if (r != 0) *interval_p = *interval_p > r ? *interval_p - r : 1;
  } else {
    *interval_p = *interval_p <= ticks ? 1 : *interval_p / ticks;
  }
  *counter_p = 0;
  _MQCLIENT_MUTEX_LOCK(&ts.mutex);
  // Moves on by whole ticks only: after 27 ms at 10 ms ticks the base advances 20 ms and the other
  // 7 count towards the next pass.
  ts.baseTimeUs += (uint64_t)ticks * tick * 1000u;
  ts.tickTime += ticks;
  mqClient_opaqueContext handle = _mqClient_handleToOpaque(c->handle);
  // The list is in expiry order, so the first entry not yet due ends the pass. The head is read
  // afresh each time because callbacks may start and stop timers or move the table.
  while (ts.activeHead != _MQCLIENT_TIMER_NONE &&
         ts.entries_p[ts.activeHead].expiryTick <= ts.tickTime) {
    uint32_t i = ts.activeHead;
    _mqClient_timerEntry_t &e = ts.entries_p[i];
    unlinkActive(ts, i);
    // Copied out while the mutex is held, since the entry may be freed, reused or moved before the
    // callback returns.
    uint32_t id = e.id;
    mqClient_context_timerCallbackFunc cb = e.callback;
    void *user = e.user_p;
    if (e.mode == MQCLIENT_CONTEXT_TIMER_REPEAT) {
      // Aligned to the first expiry: a late repeat timer fires once per
      // missed period within this pass.
      e.expiryTick += e.durationTicks;
      // Re-armed before the callback so that the callback can stop its own timer. With a period of
      // 3 ticks, first due at 3, and tickTime now 10, it fires for 3, 6 and 9 and stays queued for
      // 12.
      insertEntry(c, i, "_mqClient_processTimers");
    } else {
      // Freed before the callback, so stopping the timer from inside it finds the id gone and
      // succeeds.
      appendFree(ts, i);
    }
    ts.runningTimerId = id;
    if (cb != nullptr) {
      // Released so that the callback can itself start or stop timers, and so that other threads
      // doing so need not wait for it to finish.
      _MQCLIENT_MUTEX_UNLOCK(&ts.mutex);
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "Invoking context %u timer expiry callback '%p' for timer id %x, user data '%p'",
                   c->contextNum, (void *)cb, id, user);
      cb(handle, user);
      _MQCLIENT_MUTEX_LOCK(&ts.mutex);
    } else {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Null callback for timer id %x in context %u when trying to expire timer",
                         id, c->contextNum);
    }
    ts.runningTimerId = _MQCLIENT_TIMER_ID_NONE;
  }
  _MQCLIENT_MUTEX_UNLOCK(&ts.mutex);
  return 0;
}
