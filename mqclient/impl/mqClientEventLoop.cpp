// The context event loop: a flat table of fd callbacks, one poll() wait per
// pass, then the callbacks of ready fds, then due timers. poll() takes any
// descriptor number, so there is no 1024-descriptor ceiling.
#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "mqClientContextInt.h"

namespace {

// Table size at creation; _mqClient_registerFdInternal doubles it when full, so 16 becomes 32,
// then 64.
constexpr uint32_t initialEntries = 16;
// Compared with timerCheckCounter, which counts ready entries handled: at 50, a busy loop looks at
// its timers once the counter reaches 51.
constexpr uint32_t initialCheckInterval = 50;

// fdFlags bits beyond read (1) and write (2): the read interest is watched
// through the wait set, and the descriptor is in it.
constexpr uint8_t kViaWaitSet = 4;
constexpr uint8_t kInWaitSet = 8;

// ---- index lists through the table; index -1 is the list head ----

bool badIndex(_mqClient_listArrayElts_t &l, int64_t i) {
  // With numElts 16, the values -1 and 0 to 15 pass, while 16 or -2 is logged and reported as bad.
  // The sign is tested before the cast, which would turn a negative index into a huge one.
  if (i == -1 || (i >= 0 && (uint64_t)i < l.numElts)) return false;
  MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
               "Context %u, %s: Invalid index %u in list '%p' with %u elts; firstNode '%p'; "
               "firstIndex %u; lastIndex %u; sizeofElt %u",
               l.contextNum, l.name, (unsigned)i, (void *)&l, l.numElts, (void *)l.base_p,
               (unsigned)l.first, (unsigned)l.last, (unsigned)sizeof(_mqClient_callbackInfo_t));
  return true;
}

// Returns a reference, so callers can assign through it. Since -1 resolves to the list's own first
// (and last in prevOf), insertion and removal need no separate case for the ends or for an empty
// list.
int64_t &nextOf(_mqClient_listArrayElts_t &l, int64_t i) {
  return (i == -1 || badIndex(l, i)) ? l.first : l.base_p[i].listNext;
}
int64_t &prevOf(_mqClient_listArrayElts_t &l, int64_t i) {
  return (i == -1 || badIndex(l, i)) ? l.last : l.base_p[i].listPrev;
}

void listInit(_mqClient_listArrayElts_t &l, _mqClient_callbackInfo_t *base, uint32_t n,
              uint32_t contextNum, const char *name) {
  l.first = l.last = -1;
  l.base_p = base;
  l.numElts = n;
  l.contextNum = contextNum;
  l.name = name;
}

// Called after the table has grown. The links are indexes, not pointers, so first, last and the
// nodes stay valid and just the base and the size change. A table of 4 GiB or more is refused and
// the list keeps its old base.
bool listSetBase(_mqClient_listArrayElts_t &l, _mqClient_callbackInfo_t *base, uint32_t n) {
  if ((uint64_t)n * sizeof(_mqClient_callbackInfo_t) >= (1ull << 32)) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Context %u; %s: Invalid numElts %u in list '%p' with sizeofElt %u; firstNode '%p'",
                 l.contextNum, l.name, n, (void *)&l, (unsigned)sizeof(_mqClient_callbackInfo_t),
                 (void *)l.base_p);
    return false;
  }
  l.base_p = base;
  l.numElts = n;
  return true;
}

// prev and next must be neighbours, with -1 for an end. Hooking 5 into an empty list passes -1
// twice, so first and last both become 5. Hooking 7 at the tail then passes 5 and -1, so node 5's
// listNext and last become 7.
void listInsertBetween(_mqClient_listArrayElts_t &l, int64_t i, int64_t prev, int64_t next) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Context %u %s _mqClient_listArrayElts_hook: Insert index %u between %u, %u",
               l.contextNum, l.name, (unsigned)i, (unsigned)prev, (unsigned)next);
  if (badIndex(l, i)) return;
  l.base_p[i].listPrev = prev;
  l.base_p[i].listNext = next;
  nextOf(l, prev) = i;
  prevOf(l, next) = i;
}

void listHookTail(_mqClient_listArrayElts_t &l, int64_t i) { listInsertBetween(l, i, l.last, -1); }
void listHookHead(_mqClient_listArrayElts_t &l, int64_t i) { listInsertBetween(l, i, -1, l.first); }

// The node must be in this list. One that is in no list has -1 in both links and looks like a sole
// member, so unhooking it would reset first and last and lose the real members. Callers therefore
// test the status before they call.
void listUnhook(_mqClient_listArrayElts_t &l, int64_t i) {
  if (badIndex(l, i) || i == -1) return;
  int64_t prev = l.base_p[i].listPrev, next = l.base_p[i].listNext;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Context %u %s _mqClient_listArrayElts_unhook: Remove index %u between %u, %u",
               l.contextNum, l.name, (unsigned)i, (unsigned)prev, (unsigned)next);
  // From a list 3, 5, 7, removing 5 sets node 3's listNext to 7 and node 7's listPrev to 3.
  nextOf(l, prev) = next;
  prevOf(l, next) = prev;
  l.base_p[i].listNext = l.base_p[i].listPrev = -1;
}

// Entry `to` now holds the node that was at index `from`; its neighbours
// still name `from` and are repointed.
void listFixRelocated(_mqClient_listArrayElts_t &l, int64_t from, int64_t to) {
  int64_t prev = l.base_p[to].listPrev, next = l.base_p[to].listNext;
  if ((prev != -1 && (prev < 0 || (uint64_t)prev >= l.numElts)) ||
      (next != -1 && (next < 0 || (uint64_t)next >= l.numElts))) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Context %u, %s: Cannot fixup node '%p' (index %u).  It does not appear to be in "
                 "the list; prev: %d; next: %d; list has %u elts",
                 l.contextNum, l.name, (void *)&l.base_p[to], (unsigned)to, (int)prev, (int)next,
                 l.numElts);
    return;
  }
  int64_t &pn = nextOf(l, prev);
  int64_t &np = prevOf(l, next);
  // Both neighbours must still name the old index before either is changed, so a node that is not
  // in this list cannot damage it. For a node moved from 9 to 4 with prev 2 and next -1, node 2's
  // listNext and the list's last must both be 9, and both become 4.
  if (pn != from || np != from) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Context %u, %s: Cannot fixup node '%p' (index %u).  It does not appear to be in "
                 "the list; prevNode->next: %d; nextNode->prev: %d; list has %u elts",
                 l.contextNum, l.name, (void *)&l.base_p[to], (unsigned)to, (int)pn, (int)np,
                 l.numElts);
    return;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Context %u, %s: _mqClient_listArrayElts_fixRelocatedNode(list '%p', index %u);  "
               "node: '%p'; prev->next: %d; next->prev: %d",
               l.contextNum, l.name, (void *)&l, (unsigned)to, (void *)&l.base_p[to], (int)pn, (int)np);
  pn = to;
  np = to;
}

// ---- fd interest flags ----

bool ensureFdFlags(_mqClient_eventProcState_t &s, int fd) {
  if ((uint32_t)fd < s.fdFlagsSize) return true;
  uint32_t n = s.fdFlagsSize ? s.fdFlagsSize : 64;
  while (n <= (uint32_t)fd) n *= 2;
  auto *grown = static_cast<uint8_t *>(realloc(s.fdFlags_p, n));
  if (grown == nullptr) return false;
  // New bytes start as zero, which pollOnce reads as no interest.
  memset(grown + s.fdFlagsSize, 0, n - s.fdFlagsSize);
  s.fdFlags_p = grown;
  s.fdFlagsSize = n;
  return true;
}

// The read interest of fd is no longer watched: it leaves the wait set.
void endWaitSetMark(_mqClient_eventProcState_t &s, int fd) {
  if ((s.fdFlags_p[fd] & kInWaitSet) && s.waitSetFd >= 0) epoll_ctl(s.waitSetFd, EPOLL_CTL_DEL, fd, nullptr);
  // Both marks go, so if the descriptor number is registered again its reads are watched directly
  // by poll() until _mqClient_context_readThroughWaitSet is called for it once more.
  s.fdFlags_p[fd] &= (uint8_t)~(kViaWaitSet | kInWaitSet);
}

void setFlag(_mqClient_eventProcState_t &s, int fd, uint8_t bit, bool on) {
  if (fd < 0) return;
  // A descriptor beyond the array has no flags to clear, so the array is not grown for it.
  if (!on && (uint32_t)fd >= s.fdFlagsSize) return;
  if (!ensureFdFlags(s, fd)) return;
  if (on) {
    s.fdFlags_p[fd] |= bit;
    return;
  }
  s.fdFlags_p[fd] &= (uint8_t)~bit;
  // Dropping the read interest also ends the wait set membership; dropping the write interest
  // leaves it alone.
  if (bit & 1) endWaitSetMark(s, fd);
}

// The width is the highest fd in the table plus one, and at least 1, so fds 4 and 9 give 10.
// Entries still waiting for collection count too, which costs pollOnce a few extra flag bytes to
// look at but adds no descriptor to the wait.
void recomputeWidth(_mqClient_eventProcState_t &s) {
  int32_t w = 0;
  for (uint32_t i = 0; i < s.used; ++i)
    if (s.table_p[i].fd + 1 > w) w = s.table_p[i].fd + 1;
  s.width = w > 0 ? w : 1;
}

// Starts at 1 because entry 0 belongs to the command pipe, which callers cannot reach by fd. The
// in-use test matters when a descriptor number is registered again during a scan: the old entry
// may still await collection with the same fd, and must not be found.
int64_t findEntry(_mqClient_eventProcState_t &s, int fd) {
  for (uint32_t i = 1; i < s.used; ++i)
    if (s.table_p[i].fd == fd && (s.table_p[i].status & _MQCLIENT_CB_IN_USE)) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_callbackInfo_find(): found index %lu (fd=%u)",
                   (unsigned long)i, (unsigned)fd);
      return i;
    }
  return -1;
}

// Removes entry i by moving the last used entry into it. Returns whether
// the freed fd was the highest.
bool freeCallbackEntry(_mqClient_eventProcState_t &s, uint32_t i) {
  uint32_t last = s.used - 1;
  if (s.used == 0 || i > last) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Tried to free unused callback index %u (fd=%u); highest index %u (fd=%u)",
                 i, i < s.capacity ? (unsigned)s.table_p[i].fd : 0u, last,
                 s.used ? (unsigned)s.table_p[last].fd : 0u);
    return false;
  }
  int freedFd = s.table_p[i].fd;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "replacing callback index %u (fd=%u) with %u (fd=%u)", i,
               (unsigned)freedFd, last, (unsigned)s.table_p[last].fd);
  if (i != last) {
    // The slot is overwritten together with its links, so entry i must already be out of both
    // lists. The entry moved in may itself be in one: status 0 means the gc list, the must-read
    // bit means the other, and its neighbours have to learn the new index.
    s.table_p[i] = s.table_p[last];
    uint32_t st = s.table_p[i].status;
    if (st == 0)
      listFixRelocated(s.gcList, last, i);
    else if (st & _MQCLIENT_CB_MUST_READ)
      listFixRelocated(s.mustReadList, last, i);
    // If the entry being scanned is the one that moves, the scan pointer follows it.
    if (s.curCallbackInfo_p == &s.table_p[last]) s.curCallbackInfo_p = &s.table_p[i];
  }
  memset(&s.table_p[last], 0, sizeof s.table_p[last]);
  s.table_p[last].fd = -1;
  s.table_p[last].listNext = s.table_p[last].listPrev = -1;
  --s.used;
  // Freeing fd 9 with width 10 returns true, and the caller then runs recomputeWidth.
  return freedFd + 1 == s.width;
}

// Drops unused entries from the end, where nothing has to be moved. Entry 0 stays in use once set,
// so the loop stops there at the latest. Returns whether a dropped fd had set the width.
bool freeTrailing(_mqClient_eventProcState_t &s) {
  bool widthAffected = false;
  while (s.used > 0 && !(s.table_p[s.used - 1].status & _MQCLIENT_CB_IN_USE)) {
    uint32_t i = s.used - 1;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Free trailing unused element %u", i);
    listUnhook(s.gcList, i);
    if (s.table_p[i].fd + 1 == s.width) widthAffected = true;
    memset(&s.table_p[i], 0, sizeof s.table_p[i]);
    s.table_p[i].fd = -1;
    s.table_p[i].listNext = s.table_p[i].listPrev = -1;
    --s.used;
  }
  return widthAffected;
}

// Trailing entries go first, so the last entry is in use whenever one is moved into a gap. With 0
// and 2 in use and 1 and 3 unused, 3 is dropped, then 2 moves into slot 1 and used becomes 2. The
// fd flags are not touched here, because a new registration may already own the same descriptor
// number.
void collect(_mqClient_eventProcState_t &s) {
  bool recompute = freeTrailing(s);
  while (s.gcList.first != -1) {
    int64_t i = s.gcList.first;
    listUnhook(s.gcList, i);
    recompute |= freeCallbackEntry(s, (uint32_t)i);
    recompute |= freeTrailing(s);
  }
  if (recompute) recomputeWidth(s);
}

int invokeFdCallback(_mqClient_context_t *c, uint32_t i, uint32_t ready) {
  _mqClient_callbackInfo_t &e = c->eventProc.table_p[i];
  // An event the entry no longer wants is dropped, for instance when an earlier callback in the
  // pass withdrew it: ready 3 with interest 1 delivers 1.
  uint32_t events = e.events & ready;
  if (events == 0) return 0;
  // Counted here so that a busy loop still gets to its timers; mqClient_context_processEventsWait
  // compares the counter with the interval after the callbacks.
  ++c->eventProc.timerCheckCounter;
  c->fdEventCount.fetch_add(1, std::memory_order_relaxed);
  if (!(e.status & _MQCLIENT_CB_IN_USE)) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Context %u fd callback for fd %d is no longer valid",
                 c->contextNum, e.fd);
    return 0;
  }
  if (e.callback == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Null callback pointer for fd %d in context %u in "
                       "mqClient_context_processEventsWait",
                       e.fd, c->contextNum);
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Invoking context %u fd callback '%p', fd %d, events %u, user data '%p'",
               c->contextNum, (void *)e.callback, e.fd, events, e.userData);
  // Copies: the callback may move or free this entry.
  mqClient_context_fdCallbackFunc cb = e.callback;
  int fd = e.fd;
  void *user = e.userData;
  cb(_mqClient_handleToOpaque(c->handle), fd, events, user);
  return 0;
}

// Waits in poll() for at most timeoutMs. Returns the number of ready
// events (read and write counted apart, as with descriptor sets) with
// s.ready_p[fd] holding them, or -1 with errno set.
int pollOnce(_mqClient_eventProcState_t &s, int timeoutMs) {
  uint32_t width = (uint32_t)(s.width > 0 ? s.width : 0);
  // Descriptors past the flag array have no interest recorded, and reading their flags would run
  // off its end.
  if (width > s.fdFlagsSize) width = s.fdFlagsSize;
  // The array must hold the descriptors with an interest plus one slot for the wait set. With
  // reads on 5 and 7 that is 3, even if the wait set then replaces some of them.
  uint32_t n = 1;  // room for the wait set
  for (uint32_t fd = 0; fd < width; ++fd)
    if (s.fdFlags_p[fd] & 3) ++n;
  if (n > s.pollCap) {
    auto *p = static_cast<struct pollfd *>(realloc(s.pollFds_p, n * sizeof(struct pollfd)));
    if (p == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    s.pollFds_p = p;
    s.pollCap = n;
  }
  if (width > s.readyCap) {
    auto *r = static_cast<uint8_t *>(realloc(s.ready_p, width));
    if (r == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    s.ready_p = r;
    s.readyCap = width;
  }
  // The whole buffer is cleared, not just width bytes, because the scan reads it up to readyCap
  // and would take old bits above a shrunken width as new events. It happens before poll(), so a
  // timeout or an interrupted wait leaves no readiness behind.
  if (s.ready_p != nullptr) memset(s.ready_p, 0, s.readyCap);
  uint32_t k = 0;
  bool waitSet = false;
  for (uint32_t fd = 0; fd < width; ++fd) {
    uint8_t f = s.fdFlags_p[fd] & 3;
    if (f == 0) continue;
    // Membership is made up here, on the first pass that finds a read interest with the mark, so
    // marking and registering may come in either order.
    if ((f & 1) && (s.fdFlags_p[fd] & kViaWaitSet)) {
      if (!(s.fdFlags_p[fd] & kInWaitSet)) {
        struct epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = (int)fd;
        // EEXIST means the descriptor is in the set already, which is as good as adding it. If
        // epoll refuses it for another reason the mark is removed, and the code below puts the
        // read in the poll array.
        if (epoll_ctl(s.waitSetFd, EPOLL_CTL_ADD, (int)fd, &ev) == 0 || errno == EEXIST)
          s.fdFlags_p[fd] |= kInWaitSet;
        else
          s.fdFlags_p[fd] &= (uint8_t)~kViaWaitSet;  // watched directly, as any other
      }
      if (s.fdFlags_p[fd] & kInWaitSet) {
        waitSet = true;
        // The set reports the read, so just a write interest is left for poll(). A descriptor with
        // flags 1 gets no slot of its own, while one with flags 3 gets a slot with POLLOUT.
        f &= (uint8_t)~1;
        if (f == 0) continue;
      }
    }
    s.pollFds_p[k].fd = (int)fd;
    s.pollFds_p[k].events = (short)(((f & 1) ? POLLIN : 0) | ((f & 2) ? POLLOUT : 0));
    s.pollFds_p[k].revents = 0;
    ++k;
  }
  // Slots below this index are single descriptors; the wait set, if used, sits at exactly this
  // index.
  uint32_t direct = k;
  if (waitSet) {
    s.pollFds_p[k].fd = s.waitSetFd;
    s.pollFds_p[k].events = POLLIN;
    s.pollFds_p[k].revents = 0;
    ++k;
  }
  int rc = poll(s.pollFds_p, k, timeoutMs);
  if (rc <= 0) return rc;
  int count = 0;
  if (waitSet && s.pollFds_p[direct].revents != 0) {
    struct epoll_event evs[16];
    // Does not block, as poll() has already reported the set. At most 16 descriptors are taken;
    // the set is level-triggered, so further ones are still ready on the next pass.
    int got = epoll_wait(s.waitSetFd, evs, 16, 0);
    for (int j = 0; j < got; ++j) {
      int fd = evs[j].data.fd;
      // The set may report a descriptor whose read interest is gone or that lies above the width;
      // such reports are not counted, and neither is a read already noted.
      if (fd < 0 || (uint32_t)fd >= width || !(s.fdFlags_p[fd] & 1) || (s.ready_p[fd] & 1)) continue;
      s.ready_p[fd] |= 1;
      ++count;
    }
  }
  for (uint32_t j = 0; j < direct; ++j) {
    short re = s.pollFds_p[j].revents;
    if (re == 0) continue;
    if (re & POLLNVAL) {
      // A closed descriptor is still registered: the pass fails as a
      // descriptor-set wait would.
      errno = EBADF;
      return -1;
    }
    int fd = s.pollFds_p[j].fd;
    // The full flags are read again, not the reduced set that went into the slot. A hang-up seen
    // through a write slot therefore counts as a read too, even when the read is watched by the
    // wait set.
    uint8_t f = s.fdFlags_p[fd];
    uint8_t bits = 0;
    // Hang-up and error make a descriptor both readable and writable, so
    // the callback's read or write sees the failure.
    if ((f & 1) && (re & (POLLIN | POLLHUP | POLLERR | POLLPRI))) bits |= 1;
    if ((f & 2) && (re & (POLLOUT | POLLHUP | POLLERR))) bits |= 2;
    bits &= (uint8_t)~s.ready_p[fd];  // the wait set may have told the read already
    s.ready_p[fd] |= bits;
    // Counts new bits: a descriptor that is newly readable and writable adds 2. The scan adds up
    // the same bits to know when it has seen them all, so the two must agree.
    count += (bits & 1) + ((bits >> 1) & 1);
  }
  return count;
}

}  // namespace

// Overwrites the state without freeing anything, so it must not be used on one that still holds
// buffers or descriptors. After the memset, descriptors and list ends are set to -1, since 0 is a
// valid value for both.
void _mqClient_initEventProcState(_mqClient_eventProcState_t *s) {
  memset(s, 0, sizeof *s);
  s->timerCheckInterval = initialCheckInterval;
  s->readFd = s->writeFd = -1;
  s->waitSetFd = -1;
  s->width = 1;
  s->mustReadList.first = s->mustReadList.last = -1;
  s->gcList.first = s->gcList.last = -1;
}

int _mqClient_createEventProcInfo(_mqClient_context_t *c) {
  _mqClient_eventProcState_t &s = c->eventProc;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "_mqClient_createEventProcInfo is called in context %u, regFdFunc_p=%p, unregFdFunc_p=%p",
               c->contextNum, (void *)c->fdFuncInfo.regFdFunc_p, (void *)c->fdFuncInfo.unregFdFunc_p);
  s.table_p = static_cast<_mqClient_callbackInfo_t *>(calloc(initialEntries, sizeof(_mqClient_callbackInfo_t)));
  if (s.table_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for fd event processing, array size = %d for context %u",
                       (int)initialEntries, c->contextNum);
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Allocated %d context fd events", (int)initialEntries);
  s.capacity = initialEntries;
  for (uint32_t i = 0; i < s.capacity; ++i) {
    s.table_p[i].fd = -1;
    s.table_p[i].listNext = s.table_p[i].listPrev = -1;
  }
  listInit(s.mustReadList, s.table_p, s.capacity, c->contextNum, "Must Read FD List");
  listInit(s.gcList, s.table_p, s.capacity, c->contextNum, "GC Callback List");
  // Runs before either registration below, as both of them use readFd.
  if (_mqClient_createInterThreadCmdPipe(c, true) != 0) return -1;
  // With an external event loop the pipe is registered there and used stays 0. The table then has
  // no pipe entry, and mqClient_context_processEventsWait refuses such a context.
  if (c->fdFuncInfo.regFdFunc_p != nullptr) {
    return c->fdFuncInfo.regFdFunc_p(c->fdFuncInfo.user_p, s.readFd, MQCLIENT_FD_EVENT_READ,
                                     _mqClient_InterThreadCmdPipe_cb,
                                     (void *)"_mqClient_InterThreadCmdPipe_cb") == MQCLIENT_OK
               ? 0
               : -1;
  }
  // The pipe takes slot 0 and keeps it: lookups by fd start at 1, and removals move the last entry
  // into the freed slot, so this one is neither found nor displaced.
  _mqClient_callbackInfo_t &e = s.table_p[0];
  e.fd = s.readFd;
  e.events = MQCLIENT_FD_EVENT_READ;
  e.callback = _mqClient_InterThreadCmdPipe_cb;
  e.userData = (void *)"_mqClient_InterThreadCmdPipe_cb";
  e.status = _MQCLIENT_CB_IN_USE;
  s.used = 1;
  s.width = s.readFd + 1;
  if (s.fdFlags_p) memset(s.fdFlags_p, 0, s.fdFlagsSize);
  setFlag(s, s.readFd, 1, true);
  return 0;
}

void _mqClient_setPipeReadFd(_mqClient_context_t *c, int fd) {
  _mqClient_eventProcState_t &s = c->eventProc;
  // used is 0 before creation and when an external loop watches the pipe; in both cases there is
  // no entry 0 to update.
  if (s.table_p == nullptr || s.used == 0) return;
  _mqClient_callbackInfo_t &e = s.table_p[0];
  e.fd = fd;
  e.events = MQCLIENT_FD_EVENT_READ;
  e.callback = _mqClient_InterThreadCmdPipe_cb;
  e.userData = (void *)"_mqClient_InterThreadCmdPipe_cb";
  e.status = _MQCLIENT_CB_IN_USE;
  setFlag(s, fd, 1, true);
  if (fd + 1 > s.width) s.width = fd + 1;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Register events %u, fd %d in context %u", 1u, fd, c->contextNum);
}

// Frees the table, the buffers, both pipe ends and the wait set, but leaves descriptors registered
// by callers open. Pointers and descriptors are reset afterwards, so a second call finds nothing
// to free or close.
int _mqClient_destroyEventProcInfo(_mqClient_context_t *c) {
  _mqClient_eventProcState_t &s = c->eventProc;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "_mqClient_destroyEventProcInfo is called in context %u, sessionCount=%d, "
               "regFdFunc_p=%p, unregFdFunc_p=%p",
               c->contextNum, (int)c->sessionCount, (void *)c->fdFuncInfo.regFdFunc_p,
               (void *)c->fdFuncInfo.unregFdFunc_p);
  s.mustReadList.first = s.mustReadList.last = -1;
  s.gcList.first = s.gcList.last = -1;
  free(s.table_p);
  s.table_p = nullptr;
  s.capacity = s.used = 0;
  free(s.fdFlags_p);
  s.fdFlags_p = nullptr;
  s.fdFlagsSize = 0;
  free(s.pollFds_p);
  s.pollFds_p = nullptr;
  s.pollCap = 0;
  free(s.ready_p);
  s.ready_p = nullptr;
  s.readyCap = 0;
  if (s.readFd >= 0) close(s.readFd);
  if (s.writeFd >= 0) close(s.writeFd);
  s.readFd = s.writeFd = -1;
  if (s.waitSetFd >= 0) close(s.waitSetFd);
  s.waitSetFd = -1;
  return 0;
}

int _mqClient_logTooManyFds(_mqClient_context_t *c, int fd) {
  // poll() has no descriptor ceiling; only a negative number is refused.
  if (fd >= 0) return 0;
  // c may be null here; the context number is then logged as 4294967295.
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_RESOURCES, MQCLIENT_LOG_ERROR,
                     "Too many FDs opened for events for context %u, fd# = %d",
                     c ? c->contextNum : (uint32_t)-1, fd);
  return -1;
}

void _mqClient_registerFdInternal(_mqClient_context_t *c, int fd, uint32_t events,
                                  mqClient_context_fdCallbackFunc cb, void *user_p) {
  _mqClient_eventProcState_t &s = c->eventProc;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_callbackInfo_findOrAllocate(): fd=%u", (unsigned)fd);
  // Grown before the table is touched, so the setFlag calls below cannot fail for lack of memory
  // and leave an entry that poll() does not watch.
  if (!ensureFdFlags(s, fd)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for %u additional fd event processing entries in context %u",
                       (unsigned)fd, c->contextNum);
    return;
  }
  int64_t idx = findEntry(s, fd);
  if (idx < 0) {
    if (s.used == s.capacity) {
      uint32_t newCap = s.capacity * 2;
      auto *grown = static_cast<_mqClient_callbackInfo_t *>(
          realloc(s.table_p, (size_t)newCap * sizeof(_mqClient_callbackInfo_t)));
      if (grown == nullptr) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                           "Could not allocate memory for %u additional fd event processing entries in context %u",
                           s.capacity, c->contextNum);
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_RESOURCES, MQCLIENT_LOG_WARNING,
                           "Context %u event array (size %d) full when register requested for fd %d",
                           c->contextNum, (int)s.capacity, fd);
        return;
      }
      // The added half gets the same empty state as a new table: zeroed, with fd and links at -1.
      memset(grown + s.capacity, 0, (size_t)(newCap - s.capacity) * sizeof(_mqClient_callbackInfo_t));
      for (uint32_t i = s.capacity; i < newCap; ++i) {
        grown[i].fd = -1;
        grown[i].listNext = grown[i].listPrev = -1;
      }
      if (s.curCallbackInfo_p != nullptr) {
        size_t at = (size_t)(s.curCallbackInfo_p - s.table_p);
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Context %u relocating curCallbackInfo_p at index %lu; entries used %u",
                     c->contextNum, (unsigned long)at, s.used);
        s.curCallbackInfo_p = grown + at;
      }
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Context %u fd callback array grown from %u entries to %u entries",
                   c->contextNum, s.capacity, newCap);
      s.table_p = grown;
      uint32_t oldCap = s.capacity;
      s.capacity = newCap;
      // Both lists hold their own copy of the base and the size. Without this they would write to
      // the old block and reject the new indexes.
      if (!listSetBase(s.mustReadList, grown, newCap) || !listSetBase(s.gcList, grown, newCap))
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                     "Failed updating list after Context %u fd callback array grown from %u entries to %u entries: rc %d",
                     c->contextNum, oldCap, newCap, -1);
    }
    if (s.used > s.capacity) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Context %u event array (size %u) has %u entries in use when register requested for fd %d",
                         c->contextNum, s.capacity, s.used, fd);
      return;
    }
    idx = s.used++;
    _mqClient_callbackInfo_t &e = s.table_p[idx];
    e.fd = fd;
    e.events = 0;
    e.status = _MQCLIENT_CB_IN_USE;
    e.listNext = e.listPrev = -1;
    if (fd + 1 > s.width) s.width = fd + 1;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_callbackInfo_allocate(): allocated index %lx (fd=%u)",
                 (unsigned long)idx, (unsigned)fd);
  }
  // Taken after any growth, since realloc may have moved the table. For a descriptor that is
  // already registered, the events are merged with the old ones, while callback and user data are
  // replaced.
  _mqClient_callbackInfo_t &e = s.table_p[idx];
  // This value is a request, not an event bit, and is turned into a plain read below. The entry
  // also joins the must-read list, so the next pass calls it for reading even if poll() reports
  // nothing. The status bit keeps it from being hooked twice.
  if (events == _MQCLIENT_FD_EVENT_MUST_READ) {
    if (!(e.status & _MQCLIENT_CB_MUST_READ)) {
      e.status |= _MQCLIENT_CB_MUST_READ;
      listHookTail(s.mustReadList, idx);
    }
    events = MQCLIENT_FD_EVENT_READ;
  }
  e.callback = cb;
  e.userData = user_p;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Register events %u, fd %d events now %u, status %u in context %u",
               events, fd, e.events | (events & 3), e.status, c->contextNum);
  if ((events & 1) && !(e.events & 1)) {
    e.events |= 1;
    setFlag(s, fd, 1, true);
  }
  if ((events & 2) && !(e.events & 2)) {
    e.events |= 2;
    setFlag(s, fd, 2, true);
  }
}

void _mqClient_unregisterFdInternal(_mqClient_context_t *c, int fd, uint32_t events,
                                    mqClient_context_fdCallbackFunc cb, void *user_p) {
  _mqClient_eventProcState_t &s = c->eventProc;
  int64_t idx = findEntry(s, fd);
  if (idx < 0) return;
  _mqClient_callbackInfo_t &e = s.table_p[idx];
  // Withdrawing 1 from an interest of 3 leaves 2 and the entry stays; withdrawing 2 after that
  // leaves 0 and the entry is released below. A non-null callback or user pointer replaces the one
  // used for the events that remain.
  e.events &= ~events;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Unregister events %u, fd %d events now %u in context %u", events,
               fd, e.events, c->contextNum);
  if (cb != nullptr) e.callback = cb;
  if (user_p != nullptr) e.userData = user_p;
  if (events & 1) setFlag(s, fd, 1, false);
  if (events & 2) setFlag(s, fd, 2, false);
  // Both lists link through the same listNext and listPrev, so the entry has to leave this one
  // before it can be hooked into the gc list.
  if ((events & 1) && (e.status & _MQCLIENT_CB_MUST_READ)) {
    listUnhook(s.mustReadList, idx);
    e.status &= ~_MQCLIENT_CB_MUST_READ;
  }
  if (e.events != 0) return;
  // Zero is also the mark of a gc list member, which freeTrailing and freeCallbackEntry rely on.
  e.status = 0;
  // Freeing moves the last entry into the gap. With the scan at 5, freeing slot 2 at once would
  // bring entry 9 to a place already passed, and it would miss its turn. The entry being scanned
  // may be freed directly, because the scan looks at its own slot again.
  if (s.curCallbackInfo_p != nullptr && s.curCallbackInfo_p != &e) {
    // A scan is running: the entry stays until the pass collects it.
    listHookHead(s.gcList, idx);
    return;
  }
  if (freeCallbackEntry(s, (uint32_t)idx)) recomputeWidth(s);
}

// Narrows the interest but keeps the entry in the table, even with no events left, so its slot and
// callback remain for a later registration. The search skips the pipe in slot 0.
void _mqClient_removeFdEvents(_mqClient_context_t *c, int fd, uint32_t events) {
  _mqClient_eventProcState_t &s = c->eventProc;
  for (uint32_t i = 1; i < s.used; ++i) {
    _mqClient_callbackInfo_t &e = s.table_p[i];
    if (e.fd != fd || !(e.status & _MQCLIENT_CB_IN_USE)) continue;
    if ((e.events & events) == 0) return;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Removing events 0x%x from fd %d's events of 0x%x in context %u",
                 events, fd, e.events, c->contextNum);
    e.events &= ~events;
    if ((events & 1) && (uint32_t)fd < s.fdFlagsSize) endWaitSetMark(s, fd);
    return;
  }
}

// Copies the entry's interest into the flags that pollOnce reads, setting or clearing both bits.
// An index past the used entries is ignored.
void _mqClient_updateFdSets(_mqClient_context_t *c, uint32_t index) {
  _mqClient_eventProcState_t &s = c->eventProc;
  if (index >= s.used) return;
  _mqClient_callbackInfo_t &e = s.table_p[index];
  setFlag(s, e.fd, 1, (e.events & 1) != 0);
  setFlag(s, e.fd, 2, (e.events & 2) != 0);
}

// Asks for the reads of fd to be watched through the epoll set, which is created on first use.
// This just marks the descriptor; pollOnce adds it once there is a read interest. On -1 no mark is
// set, so reads stay with poll().
int _mqClient_context_readThroughWaitSet(_mqClient_context_t *c, int fd) {
  _mqClient_eventProcState_t &s = c->eventProc;
  if (fd < 0 || !ensureFdFlags(s, fd)) return -1;
  if (s.waitSetFd < 0) {
    s.waitSetFd = epoll_create1(EPOLL_CLOEXEC);
    if (s.waitSetFd < 0) {
      _mqClient_logOsError(errno, "Could not create the wait set of a context, error = %s");
      return -1;
    }
  }
  s.fdFlags_p[fd] |= kViaWaitSet;
  return 0;
}

// Takes fd out of the set at once. While the read interest lasts, kInWaitSet stays set, so
// pollOnce does not add the descriptor back.
void _mqClient_context_leaveWaitSet(_mqClient_context_t *c, int fd) {
  if (c == nullptr || fd < 0 || c->eventProc.waitSetFd < 0) return;
  // Harmless when fd is not in the set; the flags are the loop's to clear.
  epoll_ctl(c->eventProc.waitSetFd, EPOLL_CTL_DEL, fd, nullptr);
}

extern "C" mqClient_returnCode_t mqClient_context_processEventsWait(mqClient_opaqueContext context,
                                                                    mqClient_bool_t wait) {
  _mqClient_context_t *c = _mqClient_contextLookup(context);
  if (c == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad context pointer '%p' in mqClient_context_processEventsWait", context);
    return MQCLIENT_FAIL;
  }
  // An external loop calls the callbacks itself, so a pass here would have no pipe entry to watch.
  if (c->fdFuncInfo.regFdFunc_p != nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                       "mqClient_context_processEvents cannot be called as an external FD event "
                       "registration function has been configured for context %d",
                       (int)c->contextNum);
    return MQCLIENT_FAIL;
  }
  // If no context thread is recorded yet, the caller becomes it.
  if (c->contextThread.threadID.load() == 0) {
    _mqClient_getThreadData();
    c->contextThread.threadID.store(pthread_self());
  }
  _mqClient_eventProcState_t &s = c->eventProc;
  int timeoutMs = wait ? (int)c->timeResMs : 0;
  int count = pollOnce(s, timeoutMs);
  if (count < 0) {
    // An interrupted wait is treated as a pass without events, so must-read entries and timers are
    // still served.
    if (errno == EINTR) {
      count = 0;
    } else {
      // Saved before further calls can overwrite errno.
      int e = errno;
      char text[256];
      _mqClient_osErrorText(e, text, sizeof text);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_WARNING,
                         "Could not process events for context %u, error = %s", c->contextNum, text);
      return MQCLIENT_FAIL;
    }
  }
  // May move entries, so it runs before the scan takes an index. Readiness is stored by descriptor
  // number and is not affected by a move.
  collect(s);
  // With nothing to deliver, the timers are checked on this pass whatever the counter says.
  // Passing wait as false turns the result into MQCLIENT_NOEVENT, so a polling caller can tell an
  // idle pass from one that did work.
  if (count == 0 && s.mustReadList.first == -1) {
    if (s.busy) {
      s.busy = false;
      s.timerCheckInterval = initialCheckInterval;
    }
    if (_mqClient_processTimers(c, &s.timerCheckInterval, &s.timerCheckCounter) != 0)
      return MQCLIENT_FAIL;
    return wait ? MQCLIENT_OK : MQCLIENT_NOEVENT;
  }
  // Going from idle to busy, like the way back above, restarts the check interval at 50, so a
  // value adjusted under one load does not carry over to the other.
  if (!s.busy) {
    s.busy = true;
    s.timerCheckInterval = initialCheckInterval;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Scanning callbackInfo setFds = %d", count);
  int result = 0;
  if (count > 0) {
    int seen = 0;
    // used is read afresh on each turn, as callbacks may add or free entries. The scan ends early
    // once the bits seen reach count, so 2 ready events in a large table need not cost a full
    // walk.
    for (uint32_t i = 0; i < s.used && seen < count;) {
      // A non-null pointer tells _mqClient_unregisterFdInternal that a scan is running and which
      // entry may be freed at once.
      s.curCallbackInfo_p = &s.table_p[i];
      int fd = s.table_p[i].fd;
      uint32_t ready = (fd >= 0 && (uint32_t)fd < s.readyCap) ? s.ready_p[fd] : 0;
      // Each fd's readiness is consumed once, even if its entry moves.
      if (fd >= 0 && (uint32_t)fd < s.readyCap) s.ready_p[fd] = 0;
      // Counted before the in-use test, so the events of an entry unregistered earlier in this
      // pass still bring the scan to its end.
      seen += (int)((ready & 1) + ((ready >> 1) & 1));
      if (!(s.table_p[i].status & _MQCLIENT_CB_IN_USE)) {
        ++i;
        continue;
      }
      // The forced read is merged into this call and the entry leaves the list, so the loop after
      // the scan does not call it a second time for the same request.
      if (s.table_p[i].status & _MQCLIENT_CB_MUST_READ) {
        listUnhook(s.mustReadList, i);
        s.table_p[i].status &= ~_MQCLIENT_CB_MUST_READ;
        ready |= MQCLIENT_FD_EVENT_READ;
      }
      result = invokeFdCallback(c, i, ready);
      if (result != 0) break;
      // The callback freed its own entry and the last one moved in: visit
      // this slot again.
      if (i < s.used && s.table_p[i].fd != fd) continue;
      ++i;
    }
  }
  // Must be cleared before collect(), and before a failure is returned, or later unregistrations
  // would go on being deferred as if a scan were running.
  s.curCallbackInfo_p = nullptr;
  collect(s);
  if (result != 0) return (mqClient_returnCode_t)result;
  // Serves entries the scan did not reach. The entry is unhooked before its callback runs, so the
  // callback may ask for another read; that goes to the tail and is served in this same loop. The
  // index is not used after the call, since the entry may have been freed.
  while (s.mustReadList.first != -1) {
    int64_t i = s.mustReadList.first;
    listUnhook(s.mustReadList, i);
    s.table_p[i].status &= ~_MQCLIENT_CB_MUST_READ;
    result = invokeFdCallback(c, (uint32_t)i, MQCLIENT_FD_EVENT_READ);
    if (result != 0) return (mqClient_returnCode_t)result;
  }
  // On a busy pass timers wait until the counter exceeds the interval, so a stream of events does
  // not pay for a timer check on every pass.
  if (s.timerCheckCounter > s.timerCheckInterval &&
      _mqClient_processTimers(c, &s.timerCheckInterval, &s.timerCheckCounter) != 0)
    return MQCLIENT_FAIL;
  return MQCLIENT_OK;
}
