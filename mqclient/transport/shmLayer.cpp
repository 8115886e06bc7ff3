// The "SHM" layer and its FIFO pair (see shmLayer.h for the layout). The
// layer has no descriptor: the context's shared-memory thread polls the
// receiving ring and the wake-up mark, and the peer's posts of this side's
// semaphore are what wakes that thread.
#include "shmLayer.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "impl/mqClientShm.h"

struct _mqClient_fifoRing {
  uint32_t readIdx;
  uint32_t writeIdx;
  uint32_t size;
  uint8_t writerWaiting;
  uint8_t wakeup;
  uint8_t closed;
  uint8_t readerSleeps;
  uint8_t writerSleeps;
  uint8_t reserved;
};
static_assert(offsetof(_mqClient_fifoRing, reserved) == 17, "ring header is 18 bytes");

namespace {

constexpr uint32_t kRingHeader = 18;
constexpr uint32_t kSegmentExtra = 48;

// The peer is another process: every shared field is read and written as
// an atomic, and the order between data and index comes from the fences.
uint32_t load(const uint32_t &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void store(uint32_t &v, uint32_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }
uint8_t load(const uint8_t &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void store(uint8_t &v, uint8_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }
void barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- a segment the peer can take away ----
// The peer may cut its segment short (ftruncate) at any moment; our next
// touch of a page past the new end then raises SIGBUS, which would kill
// the process. So every touch of a segment runs guarded: the thread records
// the mapping it is about to touch and a jump buffer (its own, thread-local),
// and the SIGBUS handler, seeing the faulting address inside a mapping the
// faulting thread guards, jumps back out of the touch; the channel then
// fails as if the peer had closed it. Any other SIGBUS is handed to the
// handler that was there before ours, or kills the process as it would
// have. The touches hold no lock and own nothing a jump could leak.
struct Guard {
  sigjmp_buf jump;
  const char *lo, *hi;
  Guard *outer;
};

// Initial-exec: the handler reads it, and must never make the thread's TLS
// block be allocated.
__attribute__((tls_model("initial-exec"))) thread_local Guard *guard_t = nullptr;
struct sigaction previousBus_g;

void onBus(int sig, siginfo_t *info, void *context) {
  const char *at = static_cast<const char *>(info->si_addr);
  for (Guard *g = guard_t; g != nullptr; g = g->outer)
    if (at >= g->lo && at < g->hi) siglongjmp(g->jump, 1);
  if (previousBus_g.sa_flags & SA_SIGINFO) {
    if (previousBus_g.sa_sigaction != nullptr) previousBus_g.sa_sigaction(sig, info, context);
    return;
  }
  if (previousBus_g.sa_handler != SIG_DFL && previousBus_g.sa_handler != SIG_IGN) {
    previousBus_g.sa_handler(sig);
    return;
  }
  // The default action: the fault comes again as the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGBUS, &dfl, nullptr);
}

void installBusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    // SA_NODEFER: the jump out leaves SIGBUS unblocked without saving and
    // restoring the signal mask around each touch (touch() unblocks it
    // after a jump all the same, should the handler have run with it
    // blocked).
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &previousBus_g);
  });
}

// Runs body, which touches f's segment; false when the segment was cut
// short under it (body then stopped wherever the fault hit). Never inlined:
// the jump returns into this frame, and the caller's values must not live
// in registers that it restores to what they held at the sigsetjmp.
template <class Body>
__attribute__((noinline)) bool touch(const _mqClient_fifo_t *f, Body &&body) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs each atomic access of the segment inside its own
  // runtime, holding its locks: a jump out of a fault there leaves them
  // held, and the process deadlocks later. Under it, a segment already cut
  // short is seen before it is touched (the cut that lands during the
  // touch is still left to the guard).
  struct stat st {};
  if (f->fd >= 0 && fstat(f->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < f->mapSize) return false;
#endif
  Guard g;
  g.lo = static_cast<const char *>(f->addr_p);
  g.hi = g.lo + f->mapSize;
  g.outer = guard_t;
  if (sigsetjmp(g.jump, 0) != 0) {
    guard_t = g.outer;
    // SA_NODEFER is only asked for: whoever runs our handler for us (a
    // runtime that wraps the process's handlers, as ThreadSanitizer's does)
    // may have SIGBUS blocked around it, and the jump out of the handler
    // keeps that mask. A blocked SIGBUS would make the next cut-short touch
    // kill the process, so it is unblocked here, on the fault's path only.
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
    return false;
  }
  guard_t = &g;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  body();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guard_t = g.outer;
  return true;
}

bool isLost(const _mqClient_fifo_t *f) { return __atomic_load_n(&f->lost, __ATOMIC_ACQUIRE) != 0; }

// The segment is gone for this channel: every later call fails at once.
int lostChannel(_mqClient_fifo_t *f) {
  __atomic_store_n(&f->lost, 1, __ATOMIC_RELEASE);
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                     "Shared memory FIFO '%s' was cut short by its peer", f->name);
  return MQCLIENT_FAIL;
}

char *ringData(_mqClient_fifoRing_t *r) { return reinterpret_cast<char *>(r) + kRingHeader; }

uint32_t ringBOffset(uint32_t sizeA) { return (sizeA + 28u) & ~7u; }

_mqClient_fifo_t *rec(_mqClient_transport_t *t) { return static_cast<_mqClient_fifo_t *>(t->data_p); }

void postPeer(_mqClient_fifo_t *f) {
  if (f->peerSem_p != nullptr && load(f->tx_p->readerSleeps)) _mqClient_semPost(f->peerSem_p);
}

void postPeerWriter(_mqClient_fifo_t *f) {
  if (f->peerSem_p != nullptr && load(f->rx_p->writerSleeps)) {
    barrier();
    _mqClient_semPost(f->peerSem_p);
  }
}

void unmap(_mqClient_fifo_t *f) {
  if (f->addr_p != nullptr) {
    _mqClient_destroySharedMemSegment(f->fd, f->name, f->creator, f->addr_p, f->mapSize);
    // A creator that ended cannot remove its segment any more: the side
    // left does, or the name stays behind for good.
    if (!f->creator && _mqClient_shmProcessEnded(_mqClient_shmCreatorPid(f->name))) {
      char osName[128];
      _mqClient_shmPlatformName(osName, sizeof osName, f->name);
      shm_unlink(osName);
    }
  }
  f->fd = -1;
  f->addr_p = nullptr;
  f->tx_p = f->rx_p = nullptr;
  f->mapSize = 0;
}

// The rings of a segment as checked: each size is read from the header
// once, and only the checked value is used from then on (the peer can
// rewrite the header between two reads).
struct Layout {
  uint32_t sizeA, offB, sizeB;
};

// A header read from a segment someone else wrote is checked before any
// index is trusted: both rings must lie inside the mapping.
bool ringsFit(const _mqClient_fifo_t *f, Layout *out) {
  if (f->mapSize < kSegmentExtra) return false;
  auto *a = static_cast<_mqClient_fifoRing_t *>(f->addr_p);
  const uint32_t sizeA = load(a->size);
  if (sizeA < 2 || sizeA > _MQCLIENT_FIFO_MAX_SIZE) return false;
  const uint32_t offB = ringBOffset(sizeA);
  if ((uint64_t)offB + kRingHeader > f->mapSize) return false;
  auto *b = reinterpret_cast<_mqClient_fifoRing_t *>(static_cast<char *>(f->addr_p) + offB);
  const uint32_t sizeB = load(b->size);
  if (sizeB < 2 || (uint64_t)offB + kRingHeader + sizeB > f->mapSize) return false;
  if (load(a->readIdx) >= sizeA || load(a->writeIdx) >= sizeA || load(b->readIdx) >= sizeB ||
      load(b->writeIdx) >= sizeB)
    return false;
  *out = {sizeA, offB, sizeB};
  return true;
}

int openPeerSemaphore(_mqClient_fifo_t *f, const char *peerBaseName) {
  _mqClient_shmSemName(f->peerSemName, sizeof f->peerSemName, peerBaseName);
  if (_mqClient_semInitShared(&f->peerSem_p, 0, f->peerSemName, false) == 0) return 0;
  free(f->peerSem_p);  // the record is handed out even when the open failed
  f->peerSem_p = nullptr;
  return -1;
}

// The peer's semaphore is the peer's to remove; a peer that died cannot,
// and its name would stay behind for good.
void closePeerSemaphore(_mqClient_fifo_t *f) {
  if (f->peerSem_p == nullptr) return;
  bool gone = _mqClient_shmProcessEnded(_mqClient_shmCreatorPid(f->peerSemName));
  _mqClient_semDestroyShared(&f->peerSem_p, f->peerSemName, gone);
}

// Tells the peer this side is done (and wakes it to see that).
void markClosed(_mqClient_fifo_t *f) {
  if (!touch(f, [f] {
        store(f->tx_p->closed, 1);
        barrier();
        postPeer(f);
      }))
    lostChannel(f);
}

// ---- layer operations ----

int shmOpen(_mqClient_transportOwner_t *, _mqClient_transport_t *t, _mqClient_hostAddr_t *) {
  rec(t)->layer_p = t;
  return MQCLIENT_OK;
}

int shmFlush(_mqClient_transport_t *) { return MQCLIENT_OK; }
int shmClose(_mqClient_transport_t *) { return MQCLIENT_OK; }

// Writer side of the sending ring; under the session's send lock.
int shmWriteVector(_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *toWrite_p) {
  _mqClient_fifo_t *f = rec(t);
  _mqClient_fifoRing_t *r = f->tx_p;
  if (r == nullptr) return MQCLIENT_OK;
  if (isLost(f)) return lostChannel(f);
  bool touched = touch(f, [&] {
    const uint32_t size = f->txSize;
    const uint32_t rd = load(r->readIdx);
    uint32_t wr = r->writeIdx;
    if (rd >= size || wr >= size) return;  // a broken ring: the read side fails the channel
    int64_t space = (int64_t)rd - (int64_t)wr - 1;
    if (space < 0) space += size;
    if (space == 0) {
      if (load(r->writerWaiting)) return;
      store(r->writerWaiting, 1);
      barrier();
      postPeer(f);
      return;
    }
    char *data = ringData(r);
    uint32_t copied = 0;
    for (int i = 0; i < count && space > 0 && copied < *toWrite_p; ++i) {
      const char *src = static_cast<const char *>(vec[i].iov_base);
      uint32_t left = (uint32_t)vec[i].iov_len;
      if (left > *toWrite_p - copied) left = *toWrite_p - copied;
      if (left > space) left = (uint32_t)space;
      // At most two copies: up to the end of the data area, then from its start.
      uint32_t first = size - wr < left ? size - wr : left;
      memcpy(data + wr, src, first);
      if (left > first) memcpy(data, src + first, left - first);
      wr = (wr + left) % size;
      copied += left;
      space -= left;
    }
    store(r->writerWaiting, *toWrite_p - copied > 0 ? 1 : 0);
    barrier();
    store(r->writeIdx, wr);
    *toWrite_p -= copied;
    postPeer(f);
  });
  return touched ? MQCLIENT_OK : lostChannel(f);
}

// Reader side of the receiving ring; loop thread.
int shmRead(_mqClient_transport_t *t, char *buf, uint32_t *len_p) {
  _mqClient_fifo_t *f = rec(t);
  _mqClient_fifoRing_t *r = f->rx_p;
  const uint32_t want = *len_p;
  *len_p = 0;
  if (r == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO, "Peer closed shared memory");
    return MQCLIENT_FAIL;
  }
  if (isLost(f)) return lostChannel(f);
  bool closed = false;
  uint32_t n = 0;
  bool touched = touch(f, [&] {
    const uint32_t size = f->rxSize;
    const uint32_t wr = load(r->writeIdx);
    uint32_t rd = r->readIdx;
    if (rd >= size || wr >= size || r->size != size || f->tx_p->size != f->txSize) {
      // Indexes or sizes no ring can have: the peer is broken, and the
      // channel ends as if it had closed.
      closed = true;
      return;
    }
    int64_t avail = (int64_t)wr - (int64_t)rd;
    if (avail < 0) avail += size;
    if (avail == 0) {
      closed = load(r->closed) != 0;
    } else {
      n = avail < want ? (uint32_t)avail : want;
      char *data = ringData(r);
      uint32_t first = size - rd < n ? size - rd : n;
      memcpy(buf, data + rd, first);
      if (n > first) memcpy(buf + first, data, n - first);
      barrier();
      store(r->readIdx, (rd + n) % size);
    }
    // Room came free (or the ring is empty): a waiting writer is told once.
    if (load(r->writerWaiting) && !load(r->wakeup)) {
      store(r->wakeup, 1);
      postPeerWriter(f);
    }
  });
  if (!touched) return lostChannel(f);
  *len_p = n;
  if (closed) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO, "Peer closed shared memory");
    return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

int shmRegister(_mqClient_transportOwner_t *, _mqClient_transport_t *t, uint32_t events) {
  if (!(events & _MQCLIENT_FD_WRITE)) return MQCLIENT_OK;
  _mqClient_fifo_t *f = rec(t);
  if (f->addr_p == nullptr) return MQCLIENT_OK;
  _mqClient_fifoRing_t *r = f->tx_p;
  if (r == nullptr) return MQCLIENT_FAIL;
  if (isLost(f)) return lostChannel(f);
  bool touched = touch(f, [&] {
    if (load(r->writerWaiting) || load(r->wakeup)) return;
    store(r->writerWaiting, 1);
    barrier();
    postPeer(f);
  });
  return touched ? MQCLIENT_OK : lostChannel(f);
}

int shmUnregister(_mqClient_transportOwner_t *, _mqClient_transport_t *, uint32_t events) {
  return (events & _MQCLIENT_FD_READ) ? MQCLIENT_FAIL : MQCLIENT_OK;
}

int shmControl(_mqClient_transport_t *t, uint64_t command, void *arg_p) {
  _mqClient_fifo_t *f = rec(t);
  switch (command) {
    case _MQCLIENT_TRANSPORT_CTL_GET_FD:
      if (arg_p != nullptr) *static_cast<int *>(arg_p) = -1;
      return MQCLIENT_FAIL;
    case _MQCLIENT_TRANSPORT_CTL_FORCE_FAIL:
      if (f->tx_p == nullptr) return MQCLIENT_NOT_READY;
      if (!isLost(f)) markClosed(f);
      return MQCLIENT_OK;
    case _MQCLIENT_TRANSPORT_CTL_PEER_TEXT:
      return MQCLIENT_FAIL;
    default:
      return _mqClient_transport_passControl(t, command, arg_p);  // nothing below: invalid
  }
}

}  // namespace

const _mqClient_transportOps_t _mqClient_shmTransportOps_g = {
    shmOpen, shmFlush, shmClose, shmWriteVector, shmRead, shmRegister, shmUnregister, shmControl, nullptr};

const char *_mqClient_shmText(void) { return "SHM"; }

void _mqClient_fifo_init(_mqClient_fifo_t *f) {
  memset(f, 0, sizeof *f);
  f->fd = -1;
}

int _mqClient_fifo_open(_mqClient_transportOwner_t *owner_p, const char *baseName, uint32_t first, uint32_t second,
                        bool create, _mqClient_fifo_t *f, uint32_t sendSize, uint32_t rcvSize,
                        _mqClient_semaphore_t *ownSem_p, bool sleeps) {
  installBusHandler();
  _mqClient_shmFifoName(f->name, sizeof f->name, baseName, first, second);
  if (sendSize > _MQCLIENT_FIFO_MAX_SIZE) sendSize = _MQCLIENT_FIFO_MAX_SIZE;
  if (rcvSize > _MQCLIENT_FIFO_MAX_SIZE) rcvSize = _MQCLIENT_FIFO_MAX_SIZE;
  if (sendSize < 2) sendSize = 2;
  if (rcvSize < 2) rcvSize = 2;
  uint32_t size = sendSize + rcvSize + kSegmentExtra;
  if (_mqClient_initSharedMemSegment(&f->fd, f->name, create, &f->addr_p, &size) != 0) return MQCLIENT_FAIL;
  f->creator = create;
  f->owner_p = owner_p;
  f->mapSize = size;
  f->lost = 0;
  auto *a = static_cast<_mqClient_fifoRing_t *>(f->addr_p);
  auto ringAt = [f](uint32_t off) {
    return reinterpret_cast<_mqClient_fifoRing_t *>(static_cast<char *>(f->addr_p) + off);
  };
  // The ring sizes this side uses from now on: its own for a segment it
  // made, the checked ones of the header for one it attaches to. The
  // header stays in memory the peer can write, so it is never read again
  // for them.
  bool fit = true;
  bool touched = touch(f, [&] {
    if (create) {
      memset(f->addr_p, 0, kRingHeader);
      store(a->size, sendSize);
      _mqClient_fifoRing_t *b = ringAt(ringBOffset(sendSize));
      memset(b, 0, kRingHeader);
      store(b->size, rcvSize);
      f->tx_p = a;
      f->rx_p = b;
      f->txSize = sendSize;
      f->rxSize = rcvSize;
      return;
    }
    Layout l;
    fit = ringsFit(f, &l);
    if (!fit) return;
    f->rx_p = a;
    f->tx_p = ringAt(l.offB);
    f->rxSize = l.sizeA;
    f->txSize = l.sizeB;
    // The creator sleeps on its semaphore: open it now.
    fit = !load(f->tx_p->readerSleeps) || openPeerSemaphore(f, baseName) == 0;
  });
  if (!touched || !fit) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Error initializing FIFO for bi-direction shared FIFO '%s'", f->name);
    closePeerSemaphore(f);
    unmap(f);
    return MQCLIENT_FAIL;
  }
  f->ownSem_p = ownSem_p;
  touched = touch(f, [&] {
    store(f->rx_p->readerSleeps, sleeps ? 1 : 0);
    store(f->tx_p->writerSleeps, sleeps ? 1 : 0);
  });
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s bi-directional shared memory FIFO '%s', tx size %d ('%p'), rx size %d ('%p')",
               create ? "Created" : "Attached to", f->name, (int)f->txSize, (void *)f->tx_p, (int)f->rxSize,
               (void *)f->rx_p);
  touched = touched && touch(f, [&] {
    store(f->tx_p->wakeup, 1);
    barrier();
  });
  if (!touched) lostChannel(f);  // the channel fails at its first use
  if (sleeps && ownSem_p != nullptr) _mqClient_semPost(ownSem_p);
  return MQCLIENT_OK;
}

int _mqClient_fifo_openPeerSem(_mqClient_transportOwner_t *, _mqClient_fifo_t *f, const char *peerBaseName) {
  if (f->tx_p == nullptr || isLost(f)) return MQCLIENT_FAIL;
  bool sleeps = false;
  if (!touch(f, [&] { sleeps = load(f->tx_p->readerSleeps) != 0; })) return lostChannel(f);
  if (!sleeps) return MQCLIENT_OK;  // the peer polls: nothing to post
  closePeerSemaphore(f);
  return openPeerSemaphore(f, peerBaseName) == 0 ? MQCLIENT_OK : MQCLIENT_FAIL;
}

void _mqClient_fifo_free(_mqClient_transportOwner_t *owner_p, _mqClient_fifo_t *f) {
  if (f->addr_p != nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Freeing bi-directional shared memory FIFO '%s', size %d, for session '%s'",
                 f->name, (int)f->mapSize, _mqClient_transportOwner_name(owner_p));
    if (f->tx_p != nullptr && !isLost(f)) markClosed(f);
    unmap(f);
  }
  closePeerSemaphore(f);
  f->layer_p = nullptr;
}

int _mqClient_fifo_testAndClearWakeup(_mqClient_fifo_t *f) {
  if (f->tx_p == nullptr) return 0;
  if (isLost(f)) return 1;  // the writer learns it at its next write
  int woken = 0;
  if (!touch(f, [&] {
        if (!load(f->tx_p->wakeup)) return;
        store(f->tx_p->wakeup, 0);
        woken = 1;
      })) {
    lostChannel(f);
    return 1;
  }
  return woken;
}

int _mqClient_fifo_wakeSender(_mqClient_fifo_t *f) {
  if (f->tx_p == nullptr) return MQCLIENT_FAIL;
  if (isLost(f)) return lostChannel(f);
  bool post = false;
  if (!touch(f, [&] {
        store(f->tx_p->wakeup, 1);
        barrier();
        post = load(f->tx_p->writerSleeps) != 0;
      }))
    return lostChannel(f);
  if (post && f->ownSem_p != nullptr) _mqClient_semPost(f->ownSem_p);
  return MQCLIENT_OK;
}

bool _mqClient_fifo_rxReady(_mqClient_fifo_t *f) {
  _mqClient_fifoRing_t *r = f->rx_p;
  if (r == nullptr) return false;
  if (isLost(f)) return true;  // the read that follows fails the channel
  bool ready = false;
  if (!touch(f, [&] { ready = load(r->readIdx) != load(r->writeIdx) || load(r->closed) != 0; })) {
    lostChannel(f);
    return true;
  }
  return ready;
}
