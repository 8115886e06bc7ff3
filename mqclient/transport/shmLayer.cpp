// The "SHM" layer and its FIFO pair (see shmLayer.h for the layout). The
// layer has no descriptor: the context's shared-memory thread polls the
// receiving ring and the wake-up mark, and the peer's posts of this side's
// semaphore are what wakes that thread.
#include "shmLayer.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A header read from a segment someone else wrote is checked before any
// index is trusted: both rings must lie inside the mapping.
bool ringsFit(const _mqClient_fifo_t *f) {
  if (f->mapSize < kSegmentExtra) return false;
  auto *a = static_cast<_mqClient_fifoRing_t *>(f->addr_p);
  uint32_t sizeA = load(a->size);
  if (sizeA < 2 || sizeA > _MQCLIENT_FIFO_MAX_SIZE) return false;
  uint64_t offB = ringBOffset(sizeA);
  if (offB + kRingHeader > f->mapSize) return false;
  auto *b = reinterpret_cast<_mqClient_fifoRing_t *>(static_cast<char *>(f->addr_p) + offB);
  uint32_t sizeB = load(b->size);
  if (sizeB < 2 || offB + kRingHeader + sizeB > f->mapSize) return false;
  return load(a->readIdx) < sizeA && load(a->writeIdx) < sizeA && load(b->readIdx) < sizeB &&
         load(b->writeIdx) < sizeB;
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
  const uint32_t size = f->txSize;
  const uint32_t rd = load(r->readIdx);
  uint32_t wr = r->writeIdx;
  if (rd >= size || wr >= size) return MQCLIENT_OK;  // a broken ring: the read side fails the channel
  int64_t space = (int64_t)rd - (int64_t)wr - 1;
  if (space < 0) space += size;
  if (space == 0) {
    if (load(r->writerWaiting)) return MQCLIENT_OK;
    store(r->writerWaiting, 1);
    barrier();
    postPeer(f);
    return MQCLIENT_OK;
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
  *toWrite_p -= copied;
  store(r->writerWaiting, *toWrite_p > 0 ? 1 : 0);
  barrier();
  store(r->writeIdx, wr);
  postPeer(f);
  return MQCLIENT_OK;
}

// Reader side of the receiving ring; loop thread.
int shmRead(_mqClient_transport_t *t, char *buf, uint32_t *len_p) {
  _mqClient_fifo_t *f = rec(t);
  _mqClient_fifoRing_t *r = f->rx_p;
  if (r == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO, "Peer closed shared memory");
    *len_p = 0;
    return MQCLIENT_FAIL;
  }
  const uint32_t size = f->rxSize;
  const uint32_t wr = load(r->writeIdx);
  uint32_t rd = r->readIdx;
  if (rd >= size || wr >= size || r->size != size || f->tx_p->size != f->txSize) {
    // Indexes or sizes no ring can have: the peer is broken, and the
    // channel ends as if it had closed.
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO, "Peer closed shared memory");
    *len_p = 0;
    return MQCLIENT_FAIL;
  }
  int64_t avail = (int64_t)wr - (int64_t)rd;
  if (avail < 0) avail += size;
  int rc = MQCLIENT_OK;
  uint32_t n = 0;
  if (avail == 0) {
    if (load(r->closed)) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO, "Peer closed shared memory");
      rc = MQCLIENT_FAIL;
    }
  } else {
    n = avail < *len_p ? (uint32_t)avail : *len_p;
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
  *len_p = n;
  return rc;
}

int shmRegister(_mqClient_transportOwner_t *, _mqClient_transport_t *t, uint32_t events) {
  if (!(events & _MQCLIENT_FD_WRITE)) return MQCLIENT_OK;
  _mqClient_fifo_t *f = rec(t);
  if (f->addr_p == nullptr) return MQCLIENT_OK;
  _mqClient_fifoRing_t *r = f->tx_p;
  if (r == nullptr) return MQCLIENT_FAIL;
  if (load(r->writerWaiting) || load(r->wakeup)) return MQCLIENT_OK;
  store(r->writerWaiting, 1);
  barrier();
  postPeer(f);
  return MQCLIENT_OK;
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
      store(f->tx_p->closed, 1);
      barrier();
      postPeer(f);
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
  auto *a = static_cast<_mqClient_fifoRing_t *>(f->addr_p);
  if (create) {
    memset(f->addr_p, 0, kRingHeader);
    store(a->size, sendSize);
    auto *b = reinterpret_cast<_mqClient_fifoRing_t *>(static_cast<char *>(f->addr_p) + ringBOffset(sendSize));
    memset(b, 0, kRingHeader);
    store(b->size, rcvSize);
    f->tx_p = a;
    f->rx_p = b;
  } else {
    bool fit = ringsFit(f);
    if (fit) {
      f->rx_p = a;
      f->tx_p = reinterpret_cast<_mqClient_fifoRing_t *>(static_cast<char *>(f->addr_p) + ringBOffset(a->size));
    }
    // The creator sleeps on its semaphore: open it now.
    if (!fit || (load(f->tx_p->readerSleeps) && openPeerSemaphore(f, baseName) != 0)) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Error initializing FIFO for bi-direction shared FIFO '%s'", f->name);
      unmap(f);
      return MQCLIENT_FAIL;
    }
  }
  f->ownSem_p = ownSem_p;
  f->txSize = f->tx_p->size;
  f->rxSize = f->rx_p->size;
  store(f->rx_p->readerSleeps, sleeps ? 1 : 0);
  store(f->tx_p->writerSleeps, sleeps ? 1 : 0);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s bi-directional shared memory FIFO '%s', tx size %d ('%p'), rx size %d ('%p')",
               create ? "Created" : "Attached to", f->name, (int)f->tx_p->size, (void *)f->tx_p, (int)f->rx_p->size,
               (void *)f->rx_p);
  store(f->tx_p->wakeup, 1);
  barrier();
  if (sleeps && ownSem_p != nullptr) _mqClient_semPost(ownSem_p);
  return MQCLIENT_OK;
}

int _mqClient_fifo_openPeerSem(_mqClient_transportOwner_t *, _mqClient_fifo_t *f, const char *peerBaseName) {
  if (f->tx_p == nullptr) return MQCLIENT_FAIL;
  if (!load(f->tx_p->readerSleeps)) return MQCLIENT_OK;  // the peer polls: nothing to post
  closePeerSemaphore(f);
  return openPeerSemaphore(f, peerBaseName) == 0 ? MQCLIENT_OK : MQCLIENT_FAIL;
}

void _mqClient_fifo_free(_mqClient_transportOwner_t *owner_p, _mqClient_fifo_t *f) {
  if (f->addr_p != nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Freeing bi-directional shared memory FIFO '%s', size %d, for session '%s'",
                 f->name, (int)f->mapSize, _mqClient_transportOwner_name(owner_p));
    if (f->tx_p != nullptr) {
      store(f->tx_p->closed, 1);
      barrier();
      postPeer(f);
    }
    unmap(f);
  }
  closePeerSemaphore(f);
  f->layer_p = nullptr;
}

int _mqClient_fifo_testAndClearWakeup(_mqClient_fifo_t *f) {
  if (f->tx_p == nullptr || !load(f->tx_p->wakeup)) return 0;
  store(f->tx_p->wakeup, 0);
  return 1;
}

int _mqClient_fifo_wakeSender(_mqClient_fifo_t *f) {
  if (f->tx_p == nullptr) return MQCLIENT_FAIL;
  store(f->tx_p->wakeup, 1);
  barrier();
  if (f->ownSem_p != nullptr && load(f->tx_p->writerSleeps)) _mqClient_semPost(f->ownSem_p);
  return MQCLIENT_OK;
}

bool _mqClient_fifo_rxReady(_mqClient_fifo_t *f) {
  _mqClient_fifoRing_t *r = f->rx_p;
  if (r == nullptr) return false;
  return load(r->readIdx) != load(r->writeIdx) || load(r->closed) != 0;
}
