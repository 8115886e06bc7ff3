// A requester that waits for its reply reads the session's socket itself
// while no other thread does, instead of sleeping until the context thread
// has read the reply and woken it: one sleep and one wake-up per request
// instead of two of each.
//
// The context thread watches such a socket's read interest through its wait
// set (an epoll set inside its poll): the requester that takes the socket
// sets the socket's interest there to nothing, which the sleeping context
// thread does not notice, reads and parses what arrives on its own thread,
// and puts the interest back when its time is up; bytes that arrived
// meanwhile then wake the context thread as before. While requesters may
// read it the socket's file is blocking, so that a requester waits for its
// reply inside the read, as a plain blocking client does: one system call,
// woken by the socket itself. After its reply it
// leaves the socket parked (interest still nothing) for a short grace, and
// requesters that take replies an earlier wait read keep it there (with
// requests in flight, one thread then reads and sends, as a plain client
// would); a grace timer gives it back when no requester comes. Who reads
// holds the session's gate; the context thread only tries it, and a read
// event that finds it taken is left to the requester.
//
// The requester takes only direct data messages that the receive tap
// consumes or that answer a blocked request; at any other message (control,
// subscription answers, flows, cache answers, keep-alives, messages for the
// received-message callback) it stops before it, and the context thread
// parses from there. A read failure fails the channel as a failed send
// does, through the context thread. Before the connection or its transport
// changes, the context thread closes the gate to requesters and wakes and
// waits for the one inside.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "mqClientCacheSession.h"
#include "mqClientSessionInt.h"

thread_local _mqClient_session_t *_mqClient_leadingSession_t = nullptr;

namespace {

// A connection whose bytes the socket carries as they are, or compressed
// by a layer that keeps no state beyond its own read buffer.
bool plainTcp(const _mqClient_session_t *s) {
  const _mqClient_hostAddr_t &h = s->hosts[s->curHost];
  return h.kind == _MQCLIENT_TRANSPORT_KIND_TCP && !h.tls && !h.web && !h.socks5Proxy && !h.httpProxy &&
         s->parent_p == nullptr && s->firstChild_p == nullptr;
}

bool setInterest(_mqClient_session_t *s, int fd, uint32_t events) {
  int set = s->context_p->eventProc.waitSetFd;
  if (set < 0) return false;
  struct epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev) == 0;
}

// Under the gate: the socket's interest in the loop's set (if a loop asked
// for it) follows whether the socket is out of the context thread's set.
// Edge-triggered: a loop that finds the gate taken leaves the bytes to
// whoever holds it, and is told again only when more arrive.
void loopInterest(_mqClient_session_t *s, bool on) {
  if (s->leadLoopFd < 0 || s->leadLoopSock < 0 || s->leadLoopOn == on) return;
  struct epoll_event ev{};
  ev.events = on ? (EPOLLIN | EPOLLET) : 0;
  ev.data.u64 = reinterpret_cast<uint64_t>(s->handle.load());
  if (epoll_ctl(s->leadLoopFd, EPOLL_CTL_MOD, s->leadLoopSock, &ev) == 0) s->leadLoopOn = on;
}

// Under the gate: the socket is the context thread's again.
void giveBack(_mqClient_session_t *s, int fd) {
  setInterest(s, fd, EPOLLIN);
  loopInterest(s, false);
}

// The channel fails as on a failed send: the context thread applies it,
// with the reason this thread stored.
void failChannel(_mqClient_session_t *s) {
  s->leadOpen.store(false);
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  _mqClient_channel_failLocked(&s->channel, "mqClient_session_readWhileWaiting");
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  // The reason travels with the failure; the requester's own calls start
  // from a clean record.
  mqClient_resetLastErrorInfo();
}

// Context thread: the read step runs on its next pass, socket ready or not.
int resumeRead(void *handle) {
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr || s->channel.state != _MQCLIENT_CHANNEL_STATE_ESTABLISHED) return 0;
  _mqClient_transport_t *tcp = _mqClient_transport_find(s->channel.transport_p, "TCP");
  if (tcp != nullptr) tcp->ops.registerForFdEvents(&s->owner, tcp, _MQCLIENT_FD_RESUMEREAD);
  return 0;
}

// How long a socket stays parked after a requester's reply: about the
// gap between a caller's reply and its next request, far below what a
// reply takes to come.
constexpr long kGraceNs = 200 * 1000;

// While requests keep coming the grace timer's period doubles at each
// setting up to this: setting a short timer costs several µs on a virtual
// machine, and each expiry runs the context thread, often on the
// requester's own CPU, so neither can be paid per request. A socket
// parked after a burst of requests thus goes back within this of its
// latest park, after a lone request within one grace.
constexpr long kGracePeriodMaxNs = 4 * kGraceNs;

// The longest a requester waits for a short hold of the gate (the context
// thread's read step, a park, a loop's read).
constexpr long kShortHoldWaitUs = 500;

// The slice of a requester's waiting read (the socket's receive
// time-out): how soon it looks again at whether it may go on reading, when
// nothing wakes it sooner. A wait with less than two slices left polls
// instead, whose time-out is exact, where the slice's rounds up to the
// clock's tick.
constexpr long kReadSliceUs = 20 * 1000;

// The most reads a loop makes of a parked socket at one report.
constexpr int kLoopReadsMax = 4;

// `nowUs`: the time it is set at, for when it is due.
void armGrace(_mqClient_session_t *s, long ns, uint64_t nowUs) {
  s->leadGracePeriodNs.store(ns, std::memory_order_relaxed);
  s->leadGraceDueUs.store(nowUs + (uint64_t)ns / 1000, std::memory_order_relaxed);
  struct itimerspec t{};
  t.it_value.tv_sec = ns / 1000000000L;
  t.it_value.tv_nsec = ns % 1000000000L;
  timerfd_settime(s->leadGraceFd.load(), 0, &t, nullptr);
}

// The timer again, at twice its last period (at most `capNs`), while
// requesters keep the socket.
void armGraceLonger(_mqClient_session_t *s, long capNs, uint64_t nowUs) {
  armGrace(s, std::min(2 * s->leadGracePeriodNs.load(std::memory_order_relaxed), capNs), nowUs);
}

// Under the gate, with the timer set: moved on when it is due within
// `withinNs` of `nowUs`.
void pushGrace(_mqClient_session_t *s, uint64_t nowUs, long withinNs) {
  if (s->leadGraceDueUs.load(std::memory_order_relaxed) > nowUs + (uint64_t)withinNs / 1000) return;
  armGraceLonger(s, std::max(kGracePeriodMaxNs, s->leadGraceNs.load(std::memory_order_relaxed)), nowUs);
}

// Under the gate: the socket stays out of the wait set after a reply.
// `nowUs` may be a little early (the time read before the wait): the
// grace then ends that much sooner, never later.
// `graceNs`: how long it may stay so unread (a loop's park asks for its
// own). `pushWithinNs`: how close to its end an armed timer is moved on.
void park(_mqClient_session_t *s, uint64_t nowUs, long graceNs = kGraceNs, long pushWithinNs = kGraceNs / 4) {
  s->leadParked = true;
  s->leadParkedUs.store(nowUs, std::memory_order_relaxed);
  s->leadGraceNs.store(graceNs, std::memory_order_relaxed);
  loopInterest(s, true);
  if (!s->leadGraceArmed) {
    s->leadGraceArmed = true;
    armGrace(s, graceNs, nowUs);
    return;
  }
  // While requests keep coming the timer is moved on as its expiry would
  // have set it, so that it does not run the context thread in their
  // midst (an expiry costs the context thread a wake-up, often on the
  // requester's CPU; this, one system call every few hundred µs). The
  // next request's wait moves it within a grace of its end, where the
  // call costs no reply time when the reply is still on its way; a park
  // does only in the last quarter, for requests that come too seldom for
  // that. One that fired meanwhile finds the timer set again.
  pushGrace(s, nowUs, pushWithinNs);
}

// Not under the gate: a parked socket goes back to the context thread at
// once, for a requester that waits for its reply the ordinary way. Whoever
// holds the gate meanwhile looks at that requester's count itself.
void unpark(_mqClient_session_t *s) {
  std::unique_lock<std::mutex> gate(s->leadGate, std::try_to_lock);
  if (!gate.owns_lock() || !s->leadParked) return;
  giveBack(s, s->channel.socket.ref.fd);
  s->leadParked = false;
}

// Whether a park came within the latest park's grace (`nowUs` the time
// now): the socket then stays with the requesters. Read without the gate;
// a park moving the stamp meanwhile only makes it true.
bool parkedLately(_mqClient_session_t *s, long graceNs, uint64_t nowUs) {
  uint64_t parkedUs = s->leadParkedUs.load(std::memory_order_relaxed);
  uint64_t since = nowUs > parkedUs ? nowUs - parkedUs : 0;
  return since * 1000 < (uint64_t)graceNs;
}

// Context thread: the grace timer fired. The socket is the context
// thread's again once a whole grace has passed since the latest park (a
// requester inside now parks or restores it itself when it leaves, and
// finds the timer still armed); until then the timer is set again, for
// longer each time. While requests keep coming the expiry takes no gate,
// so that a requester never waits for it; it is set again outside the
// gate, a system call that must not hold one up either.
void graceExpired(mqClient_opaqueContext, int fd, uint32_t, void *handle) {
  uint64_t n;
  ssize_t r = read(fd, &n, sizeof n);
  (void)r;
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr) return;
  const long graceNs = s->leadGraceNs.load(std::memory_order_relaxed);
  const long capNs = std::max(kGracePeriodMaxNs, graceNs);
  const uint64_t nowUs = _mqClient_getMonotonicTimeInUs();
  if (parkedLately(s, graceNs, nowUs)) {
    armGraceLonger(s, capNs, nowUs);
    return;
  }
  {
    std::unique_lock<std::mutex> gate(s->leadGate, std::try_to_lock);
    if (gate.owns_lock()) {
      // A requester that comes now waits for this short step, as for a read.
      s->leadContextReads.store(true, std::memory_order_relaxed);
      // Parked since the check above (the stamp is then no older than
      // `nowUs`, less the clock read ahead of a wait): the socket stays,
      // and the timer too.
      bool keep = s->leadParked && parkedLately(s, s->leadGraceNs.load(std::memory_order_relaxed), nowUs) &&
                  s->leadElsewhere.load() == 0;
      if (!keep) {
        if (s->leadParked) giveBack(s, s->channel.socket.ref.fd);
        s->leadParked = false;
        s->leadGraceArmed = false;
      }
      s->leadContextReads.store(false, std::memory_order_relaxed);
      if (!keep) return;
    }
  }
  // A requester holds the socket, or parked it just now.
  armGraceLonger(s, capNs, nowUs);
}

// Whether the calling thread may take the socket at all: the context
// thread never does (it is the reader of last resort), nor a thread that
// already reads a session's socket.
bool mayLead(const _mqClient_session_t *s) {
  return s->leadOpen.load(std::memory_order_relaxed) && !_mqClient_isContextThread(s->context_p) &&
         _mqClient_leadingSession_t == nullptr;
}

enum class LeadEnd { Done, TimeUp, HandBack, Failed };

// One read and parse of the socket by a thread other than the context
// thread, with the batch it brought handed on.
int readAsWaiter(_mqClient_session_t *s) {
  _mqClient_channel_t *ch = &s->channel;
  _mqClient_dmfParser_t *p = &ch->parser;
  p->byWaiter = true;
  int rc = _mqClient_channel_readAndParse(ch, p);
  p->byWaiter = false;
  _mqClient_session_endRxBatch(s);
  return rc;
}

enum class SocketWait { Readable, Nothing, Ends };

// Sleeps until the socket has bytes, the context thread wants it back
// (leadWakeFd), or `leftUs` have passed (Nothing, as after a signal). A
// hang-up or an error ends the lead: they are the context thread's to
// read and report.
SocketWait pollSocket(_mqClient_session_t *s, int fd, uint64_t leftUs) {
  struct pollfd fds[2] = {{fd, POLLIN, 0}, {s->leadWakeFd.load(), POLLIN, 0}};
  const uint64_t ms = (leftUs + 999) / 1000;
  int n = poll(fds, 2, ms > 0x7fffffff ? 0x7fffffff : (int)ms);
  if (n < 0 && errno != EINTR) return SocketWait::Ends;
  if (n <= 0) return SocketWait::Nothing;
  if (fds[1].revents != 0) return SocketWait::Ends;
  return fds[0].revents & POLLIN ? SocketWait::Readable : SocketWait::Ends;
}

// Holding the gate with the socket out of the wait set: reads and parses
// until `done` says so, the time is up, a message is the context thread's,
// or the context thread wants the socket back. `more` is set when bytes
// may still wait in the socket or a layer above it. The clock is read only
// before a wait: the first one starts the time-out, and `nowUs` keeps the
// latest reading (0 when there was no wait).
LeadEnd lead(_mqClient_session_t *s, uint32_t timeoutMs, mqClient_session_waitDoneFunc done_p, void *user_p,
             bool &more, uint64_t &nowUs) {
  uint64_t deadlineUs = 0;
  _mqClient_channel_t *ch = &s->channel;
  _mqClient_dmfParser_t *p = &ch->parser;
  int fd = ch->socket.ref.fd;
  // Bytes the context thread left parsed only in part wait in the buffer.
  more = p->bytesInBuf > 0;
  // The caller has checked `done` just before, holding the gate.
  for (bool first = true;; first = false) {
    if (!first && done_p(user_p) != 0) return LeadEnd::Done;
    if (!s->leadOpen.load() || s->destroying.load() || ch->state != _MQCLIENT_CHANNEL_STATE_ESTABLISHED)
      return LeadEnd::HandBack;
    bool mayWait = false;
    if (!more) {
      uint64_t now = _mqClient_getMonotonicTimeInUs();
      nowUs = now;
      if (deadlineUs == 0) deadlineUs = now + (uint64_t)timeoutMs * 1000;
      if (now >= deadlineUs) return LeadEnd::TimeUp;
      // Moved on here rather than at the park after the reply: the
      // reply's flight, when it is not in yet, pays for the system call.
      if (s->leadGraceArmed) pushGrace(s, now, kGraceNs);
      mayWait = s->leadBlocking && deadlineUs - now >= 2 * (uint64_t)kReadSliceUs;
      if (!mayWait) {
        const SocketWait w = pollSocket(s, fd, deadlineUs - now);
        if (w == SocketWait::Ends) return LeadEnd::HandBack;
        if (w == SocketWait::Nothing) continue;
      }
    }
    int rc;
    if (mayWait) {
      // Announced before leadOpen is read again, as a close clears
      // leadOpen before it reads this (both sequentially consistent):
      // either this read does not start, or the close shuts the socket's
      // read side, which ends it.
      s->leadInRead.store(true);
      if (!s->leadOpen.load()) {
        s->leadInRead.store(false);
        return LeadEnd::HandBack;
      }
      _mqClient_readMayWait_t = true;
      rc = readAsWaiter(s);
      _mqClient_readMayWait_t = false;
      s->leadInRead.store(false);
    } else {
      rc = readAsWaiter(s);
    }
    // A close shut the read side under the read (its end of file is no
    // failure of the connection, which the context thread is closing).
    if (rc != 0 && !s->leadOpen.load()) {
      mqClient_resetLastErrorInfo();
      return LeadEnd::HandBack;
    }
    if (rc == _MQCLIENT_DMF_PARSE_YIELD) return LeadEnd::HandBack;
    if (rc != 0) return LeadEnd::Failed;
    more = p->lastReadFilled;
  }
}

}  // namespace

void _mqClient_session_openLead(_mqClient_session_t *s) {
  if (!s->shared_p->props.leaderFollower || !plainTcp(s) || s->channel.transport_p == nullptr) return;
  if (s->leadWakeFd.load() < 0) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    s->leadWakeFd.store(fd);
  }
  if (s->leadGraceFd.load() < 0) {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return;
    if (mqClient_context_registerForFdEvents(s->owner.contextHandle, fd, MQCLIENT_FD_EVENT_READ, graceExpired,
                                             s->handle.load()) != MQCLIENT_OK) {
      close(fd);
      return;
    }
    s->leadGraceFd.store(fd);
  }
  int fd = s->channel.socket.ref.fd;
  if (fd < 0) return;
  if (_mqClient_context_readThroughWaitSet(s->context_p, fd) != 0) return;
  // Requesters wait inside their reads from now on. Without the receive
  // time-out, or with the file left non-blocking, they poll instead.
  const struct timeval slice{0, kReadSliceUs};
  const int flags = fcntl(fd, F_GETFL);
  s->leadBlocking = flags >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0 &&
                    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  s->leadOpen.store(true);
}

void _mqClient_session_wakeLead(_mqClient_session_t *s) {
  int fd = s->leadWakeFd.load();
  if (fd < 0) return;  // never opened
  s->leadOpen.store(false);
  uint64_t one = 1;
  ssize_t w = write(fd, &one, sizeof one);
  (void)w;
}

void _mqClient_session_closeLead(_mqClient_session_t *s) {
  int fd = s->leadWakeFd.load();
  if (fd < 0) return;
  _mqClient_session_wakeLead(s);
  const int sock = s->channel.socket.ref.fd;
  // A requester waiting in its read sees no wake-up descriptor: the
  // connection is going, and its read side shut wakes the read at once.
  if (s->leadInRead.load() && sock >= 0) shutdown(sock, SHUT_RD);
  {
    std::lock_guard<std::mutex> wait(s->leadGate);
    // The socket goes with its interest; the next one starts in the set.
    s->leadParked = false;
    if (s->leadBlocking && sock >= 0) {
      const int flags = fcntl(sock, F_GETFL);
      if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    }
    s->leadBlocking = false;
    if (s->leadLoopFd >= 0 && s->leadLoopSock >= 0)
      epoll_ctl(s->leadLoopFd, EPOLL_CTL_DEL, s->leadLoopSock, nullptr);
    s->leadLoopSock = -1;
    s->leadLoopOn = false;
  }
  uint64_t drained;
  ssize_t r = read(fd, &drained, sizeof drained);
  (void)r;
}

bool _mqClient_readByWaiter(void) { return _mqClient_leadingSession_t != nullptr; }

void _mqClient_session_freeLead(_mqClient_session_t *s) {
  int fd = s->leadWakeFd.exchange(-1);
  if (fd >= 0) close(fd);
  if (s->leadLoopFd >= 0) close(s->leadLoopFd);
  s->leadLoopFd = -1;
  int grace = s->leadGraceFd.exchange(-1);
  if (grace < 0) return;
  // Out of the loop's table before it is closed (a closed descriptor fails
  // the loop's wait); gone with the context if that went first.
  mqClient_context_unregisterForFdEvents(s->owner.contextHandle, grace, MQCLIENT_FD_EVENT_READ);
  mqClient_resetLastErrorInfo();
  close(grace);
}

extern "C" mqClient_returnCode_t mqClient_session_readWhileWaiting(mqClient_opaqueSession session, uint32_t timeoutMs,
                                                                   mqClient_session_waitDoneFunc done_p,
                                                                   void *user_p) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || done_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' or done function in mqClient_session_readWhileWaiting", session);
    return MQCLIENT_FAIL;
  }
  if (!mayLead(s)) return MQCLIENT_WOULD_BLOCK;
  std::unique_lock<std::mutex> gate(s->leadGate, std::try_to_lock);
  // Every hold but a requester's wait is short (the context thread's read
  // step, which may be bringing this reply, a park, a loop's read):
  // waiting for it keeps the socket with the requesters while replies
  // keep coming. Another requester's hold is not waited for here: that
  // reader's caller calls a waiting one on as it leaves.
  if (!gate.owns_lock() && !s->leadByRequester.load()) {
    const uint64_t until = _mqClient_getMonotonicTimeInUs() + kShortHoldWaitUs;
    while (!gate.try_lock() && !s->leadByRequester.load() && _mqClient_getMonotonicTimeInUs() < until)
      std::this_thread::yield();
  }
  if (!gate.owns_lock()) return s->leadByRequester.load() ? MQCLIENT_IN_PROGRESS : MQCLIENT_WOULD_BLOCK;
  if (!s->leadOpen.load()) return MQCLIENT_WOULD_BLOCK;
  // The reader before may have read it: then the socket stays where it is.
  if (done_p(user_p) != 0) return MQCLIENT_OK;
  int fd = s->channel.socket.ref.fd;
  // Not in the wait set yet (the context thread adds it on its next pass):
  // the context thread reads it.
  if (fd < 0 || (!s->leadParked && !setInterest(s, fd, 0))) return MQCLIENT_WOULD_BLOCK;
  s->leadParked = false;
  _mqClient_leadingSession_t = s;
  s->leadByRequester.store(true);
  bool more = false;
  uint64_t nowUs = 0;
  LeadEnd end = lead(s, timeoutMs, done_p, user_p, more, nowUs);
  _mqClient_leadingSession_t = nullptr;
  bool failed = end == LeadEnd::Failed;
  // Bytes that may wait in a layer are not in the socket: the context
  // thread is asked to read on without waiting for it. A message left
  // whole in the buffer only stays there before a hand-back; one cut by
  // the read is completed by bytes still to come, which wake whoever
  // reads next.
  bool resume = !failed && (end == LeadEnd::HandBack || more);
  const bool parks = end == LeadEnd::Done && !resume && s->leadOpen.load() && s->leadElsewhere.load() == 0;
  if (parks) {
    park(s, nowUs != 0 ? nowUs : _mqClient_getMonotonicTimeInUs());
  } else {
    giveBack(s, fd);
  }
  s->leadByRequester.store(false);
  gate.unlock();
  // A requester sent away while this one read counts itself before it
  // tries the gate once more: one that counted too late for the look above
  // finds the socket given back here, or reads it itself.
  if (parks && s->leadElsewhere.load() > 0) unpark(s);
  if (failed) failChannel(s);
  if (resume) _mqClient_session_postFunc(s, resumeRead, false, "mqClient_session_readWhileWaiting", true);
  if (end == LeadEnd::Done) return MQCLIENT_OK;
  return end == LeadEnd::TimeUp ? MQCLIENT_INCOMPLETE : MQCLIENT_WOULD_BLOCK;
}

extern "C" mqClient_returnCode_t mqClient_session_replyTaken(mqClient_opaqueSession session) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_replyTaken", session);
    return MQCLIENT_FAIL;
  }
  if (!mayLead(s)) return MQCLIENT_OK;
  // Without the gate: the stamp only counts while the socket is parked,
  // and a park sets its own.
  const uint64_t nowUs = _mqClient_getMonotonicTimeInUs();
  s->leadParkedUs.store(nowUs, std::memory_order_relaxed);
  // With requests in flight the replies keep coming: a context thread that
  // reads them beside the requesters' sends makes two threads share the
  // socket (its lock, and a hand-over per reply). The requesters take it,
  // as a wait would, and read the next replies in one go when they need
  // them.
  std::unique_lock<std::mutex> gate(s->leadGate, std::try_to_lock);
  if (!gate.owns_lock() || s->leadParked || !s->leadOpen.load() || s->leadElsewhere.load() > 0) return MQCLIENT_OK;
  int fd = s->channel.socket.ref.fd;
  if (fd >= 0 && setInterest(s, fd, 0)) park(s, nowUs);
  return MQCLIENT_OK;
}

extern "C" mqClient_returnCode_t mqClient_session_waitsElsewhere(mqClient_opaqueSession session, int waits) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_waitsElsewhere", session);
    return MQCLIENT_FAIL;
  }
  if (!s->shared_p->props.leaderFollower) return MQCLIENT_OK;
  if (waits == 0) {
    s->leadElsewhere.fetch_sub(1);
    return MQCLIENT_OK;
  }
  s->leadElsewhere.fetch_add(1);
  // A socket parked before the count rose goes back now.
  if (mayLead(s)) unpark(s);
  return MQCLIENT_OK;
}

extern "C" mqClient_returnCode_t mqClient_session_parkForLoop(mqClient_opaqueSession session, int loopSetFd,
                                                              uint64_t loopId, uint32_t graceUs) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || loopSetFd < 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' or loop set in mqClient_session_parkForLoop", session);
    return MQCLIENT_FAIL;
  }
  if (!mayLead(s)) return MQCLIENT_WOULD_BLOCK;
  std::unique_lock<std::mutex> gate(s->leadGate, std::try_to_lock);
  if (!gate.owns_lock() || !s->leadOpen.load()) return MQCLIENT_WOULD_BLOCK;
  _mqClient_channel_t *ch = &s->channel;
  int fd = ch->socket.ref.fd;
  // Bytes the context thread left in its buffer are its to parse on.
  if (fd < 0 || ch->parser.bytesInBuf > 0) return MQCLIENT_WOULD_BLOCK;
  if (s->leadLoopFd < 0 || s->leadLoopId != loopId) {
    // A loop's set of its own: the loop may close its descriptor before
    // this session goes.
    int mine = fcntl(loopSetFd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) return MQCLIENT_WOULD_BLOCK;
    if (s->leadLoopFd >= 0) {
      if (s->leadLoopSock >= 0) epoll_ctl(s->leadLoopFd, EPOLL_CTL_DEL, s->leadLoopSock, nullptr);
      close(s->leadLoopFd);
    }
    s->leadLoopFd = mine;
    s->leadLoopId = loopId;
    s->leadLoopSock = -1;
    s->leadLoopOn = false;
  }
  if (s->leadLoopSock != fd) {
    struct epoll_event ev{};
    ev.data.u64 = reinterpret_cast<uint64_t>(s->handle.load());
    if (epoll_ctl(s->leadLoopFd, EPOLL_CTL_ADD, fd, &ev) != 0) return MQCLIENT_WOULD_BLOCK;
    s->leadLoopSock = fd;
    s->leadLoopOn = false;
  }
  if (!s->leadParked && !setInterest(s, fd, 0)) return MQCLIENT_WOULD_BLOCK;
  const uint64_t now = _mqClient_getMonotonicTimeInUs();
  const long graceNs = (long)std::min<uint64_t>(graceUs, 10 * 1000 * 1000) * 1000;
  s->leadLoopGraceNs = graceNs;
  // A loop parks as its request's reply wait starts, with the reply on its
  // way: the timer is moved on within a grace of its end, as a requester's
  // wait moves it, so that while the loop's requests keep coming it does
  // not fire (each expiry a wake-up of the context thread) between them.
  park(s, now, graceNs, kGraceNs);
  return MQCLIENT_OK;
}

extern "C" mqClient_returnCode_t mqClient_session_readParked(mqClient_opaqueSession session) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_readParked", session);
    return MQCLIENT_FAIL;
  }
  if (!mayLead(s)) return MQCLIENT_OK;
  // Whoever holds the gate reads what came; a socket the context thread
  // has back is its own.
  std::unique_lock<std::mutex> gate(s->leadGate, std::try_to_lock);
  if (!gate.owns_lock() || !s->leadParked || !s->leadOpen.load()) return MQCLIENT_OK;
  _mqClient_channel_t *ch = &s->channel;
  _mqClient_dmfParser_t *p = &ch->parser;
  int fd = ch->socket.ref.fd;
  s->leadParked = false;
  _mqClient_leadingSession_t = s;
  LeadEnd end = LeadEnd::Done;
  // Edge-triggered: read until a read leaves the buffer room, which finds
  // the socket empty. A loop is not made the reader of a stream that keeps
  // every read full: after a few full reads the socket goes back to the
  // context thread, which reads on at once.
  int reads = 0;
  for (bool more = true; more;) {
    if (reads++ == kLoopReadsMax) {
      end = LeadEnd::HandBack;
      break;
    }
    if (!s->leadOpen.load() || s->destroying.load() || ch->state != _MQCLIENT_CHANNEL_STATE_ESTABLISHED) {
      end = LeadEnd::HandBack;
      break;
    }
    int rc = readAsWaiter(s);
    if (rc == _MQCLIENT_DMF_PARSE_YIELD) {
      end = LeadEnd::HandBack;
      break;
    }
    if (rc != 0) {
      end = LeadEnd::Failed;
      break;
    }
    more = p->lastReadFilled;
  }
  _mqClient_leadingSession_t = nullptr;
  const bool failed = end == LeadEnd::Failed;
  const bool resume = end == LeadEnd::HandBack;
  if (end == LeadEnd::Done && s->leadOpen.load()) {
    park(s, _mqClient_getMonotonicTimeInUs(), s->leadLoopGraceNs);
  } else {
    giveBack(s, fd);
  }
  gate.unlock();
  if (failed) failChannel(s);
  if (resume) _mqClient_session_postFunc(s, resumeRead, false, "mqClient_session_readParked", true);
  return MQCLIENT_OK;
}
