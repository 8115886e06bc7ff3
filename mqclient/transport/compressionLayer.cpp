// Raw deflate (no zlib or gzip wrapper) in both directions, one deflate and
// one inflate stream per connection. The layer passes bytes through until
// it is told to start, so that a TLS handshake and login stay readable.
//
// Output that the layer below cannot take at once stays queued here
// (txData) in its compressed form: a write is never retried with different
// compressed bytes, and while the queue holds bytes the layer accepts no
// new plain text, so the queue holds the output of at most one write.
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "impl/mqClientMsg.h"
#include "mqClientTransport.h"

namespace {

constexpr int kDeflateWindowBits = -13;
constexpr int kInflateWindowBits = -15;
constexpr int kMemLevel = 6;
constexpr int kStrategy = Z_DEFAULT_STRATEGY;
constexpr uint32_t kSyncFlushOver = 512;

_mqClient_compression_t *rec(_mqClient_transport_t *t) {
  return static_cast<_mqClient_compression_t *>(t->data_p);
}

const char *sname(_mqClient_compression_t *z) { return _mqClient_transportOwner_name(z->owner_p); }

void releaseWaiters(_mqClient_compression_t *z, const char *caller) {
  _mqClient_condition_releaseBlockedWaiters(&z->flushCondition, caller);
}

// The layer fails for good with `rc`, the calling thread's last error
// being why. Mutex held.
void failLocked(_mqClient_compression_t *z, int rc) {
  if (!z->failureKept) {
    z->failure = *mqClient_getLastErrorInfo();
    z->failureKept = true;
  }
  z->result = rc;
}

// The sticky result, with the failure's reason as the calling thread's
// last error: a thread that finds the layer failed by another one reports
// what failed it. Mutex held.
int stickyLocked(_mqClient_compression_t *z) {
  if (z->failureKept) _mqClient_error_restore(&z->failure);
  return z->result;
}

int initZipStream(_mqClient_compression_t *z) {
  int level = z->owner_p != nullptr ? z->owner_p->compressionLevel : 5;
  if (level < 1 || level > 9) level = 5;
  auto *in = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
  if (in == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Failed initializing ingress decompression stream for conn '%s' on session '%s', error: out of memory",
                 z->connName, sname(z));
    return -1;
  }
  int rc = inflateInit2(in, kInflateWindowBits);
  if (rc != Z_OK) {
    char t[80];
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Failed initializing ingress decompression stream for conn '%s' on session '%s', error: %s",
                 z->connName, sname(z), _mqClient_zip_errorText(rc, t, sizeof t));
    free(in);
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Initializing egress compression stream for level %d ", level);
  auto *out = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
  if (out == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Failed initializing egress compression stream for conn '%s' on session '%s', error: out of memory",
                 z->connName, sname(z));
    inflateEnd(in);
    free(in);
    return -1;
  }
  rc = deflateInit2(out, level, Z_DEFLATED, kDeflateWindowBits, kMemLevel, kStrategy);
  if (rc != Z_OK) {
    char t[80];
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Failed initializing egress compression stream for session '%s' conn '%s', error: %s",
                 sname(z), z->connName, _mqClient_zip_errorText(rc, t, sizeof t));
    inflateEnd(in);
    free(in);
    free(out);
    return -1;
  }
  z->inflateStream_p = in;
  z->deflateStream_p = out;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "Compression streams initialized for conn '%s' on session '%s', compressionLevel=%d windowBits(deflate=%d inflate=%d), memLevel=%d, strategy=%d",
               z->connName, sname(z), level, kDeflateWindowBits, kInflateWindowBits, kMemLevel, kStrategy);
  return 0;
}

// Releases count written bytes from the head of the queue.
void freeTxData(_mqClient_compression_t *z, uint32_t count) {
  _mqClient_zipTxData_t &q = z->txData;
  if (count > q.total) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Trying to free %u bytes from txData with only %u bytes.", count, q.total);
    count = q.total;
  }
  q.total -= count;
  while (count > 0 && q.head != nullptr) {
    uint32_t end = q.head == q.tail ? q.tailUsed : q.head->capacity;
    uint32_t left = end - q.headOffset;
    if (count < left) {
      q.headOffset += count;
      count = 0;
      break;
    }
    count -= left;
    mqClient_datablock_t *done = q.head;
    q.head = done->next;
    done->next = nullptr;
    if (q.tail == done) q.tail = nullptr;
    q.headOffset = 0;
    _MQCLIENT_DB_RELEASE(done);
  }
  if (q.total == 0) {
    while (q.head != nullptr) {
      mqClient_datablock_t *b = q.head;
      q.head = b->next;
      b->next = nullptr;
      _MQCLIENT_DB_RELEASE(b);
    }
    q.tail = nullptr;
    q.headOffset = 0;
    q.tailUsed = 0;
  }
}

// Writes queued output below until the queue is empty or the layer below
// takes no more. Returns the last writeVector result.
int writeTxData(_mqClient_transport_t *t) {
  _mqClient_compression_t *z = rec(t);
  int rc = MQCLIENT_OK;
  while (z->txData.total > 0) {
    struct iovec vec[10];
    int n = 0;
    uint32_t sum = 0;
    for (mqClient_datablock_t *b = z->txData.head; b != nullptr && n < 10; b = b->next) {
      uint32_t from = b == z->txData.head ? z->txData.headOffset : 0;
      uint32_t to = b == z->txData.tail ? z->txData.tailUsed : b->capacity;
      if (to <= from) continue;
      vec[n].iov_base = b->data_p + from;
      vec[n].iov_len = to - from;
      sum += to - from;
      ++n;
    }
    uint32_t left = sum;
    rc = t->below->ops.writeVector(t->below, vec, n, &left);
    if (rc != MQCLIENT_OK) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer write_txData: next layer write error: %d", rc);
      failLocked(z, rc);
      break;
    }
    freeTxData(z, sum - left);
    if (left > 0) {
      if (z->txData.total > 0) t->below->ops.registerForFdEvents(z->owner_p, t->below, _MQCLIENT_FD_WRITE);
      break;
    }
  }
  return rc;
}

// Whether vector `i` of `count` ends with a sync flush: the last one, so
// that each write is complete on the wire, and any long one.
bool flushesAfter(const struct iovec *vec, int i, int count) {
  return i == count - 1 || vec[i].iov_len > kSyncFlushOver;
}

// One input into the tail of txData, blocks added as the output needs them.
// `vectorNo` (from 1) names the input in a failure's log line.
int deflateInto(_mqClient_compression_t *z, const void *in, size_t len, int mode, uint32_t &sizeHint,
                uint64_t &produced, int vectorNo, int count) {
  auto *zs = static_cast<z_stream *>(z->deflateStream_p);
  _mqClient_zipTxData_t &q = z->txData;
  zs->next_in = static_cast<Bytef *>(const_cast<void *>(in));
  zs->avail_in = (uInt)len;
  for (;;) {
    if (q.tail == nullptr || q.tailUsed >= q.tail->capacity) {
      mqClient_datablock_t *b = nullptr;
      uint32_t want = sizeHint < 64 ? 64 : sizeHint;
      if (mqClient_datablock_alloc(&b, want) != MQCLIENT_OK || b == nullptr) {
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                     "Could not allocate data block for compression, size requested = %u, vector %u of %u for session '%s'",
                     want, (unsigned)vectorNo, (unsigned)count, sname(z));
        return MQCLIENT_FAIL;
      }
      b->next = nullptr;
      if (q.tail != nullptr)
        q.tail->next = b;
      else
        q.head = b;
      q.tail = b;
      q.tailUsed = 0;
    }
    uint32_t room = q.tail->capacity - q.tailUsed;
    zs->next_out = reinterpret_cast<Bytef *>(q.tail->data_p + q.tailUsed);
    zs->avail_out = room;
    uInt inBefore = zs->avail_in;
    int zrc = deflate(zs, mode);
    if (zrc != Z_OK && zrc != Z_BUF_ERROR) {
      char t[80];
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Error in egress compression stream for conn '%s' on session '%s', error: %s, %s",
                   z->connName, sname(z), _mqClient_zip_errorText(zrc, t, sizeof t),
                   _mqClient_transportOwner_describe(z->owner_p));
      return MQCLIENT_FAIL;
    }
    uint32_t made = room - zs->avail_out;
    q.total += made;
    q.tailUsed += made;
    produced += made;
    uint32_t consumed = inBefore - zs->avail_in;
    sizeHint = sizeHint > consumed ? sizeHint - consumed : 0;
    if (zs->avail_out != 0) return MQCLIENT_OK;  // output space left: this input is done
  }
}

// The vectors of one write, in order, each deflated without a flush unless
// flushesAfter says so. The short vectors before a flushing one (a
// message's header parts) are gathered with it into one input when they
// fit kGatherBytes: deflate's output does not depend on how its input is
// split between calls without a flush, so the bytes are the same, for one
// call instead of one per vector.
constexpr size_t kGatherBytes = 2048;

int compress(_mqClient_compression_t *z, uint32_t sizeHint, struct iovec *vec, int count) {
  uint64_t produced = 0;
  unsigned char gathered[kGatherBytes];
  for (int i = 0; i < count;) {
    int last = i;
    size_t runBytes = vec[i].iov_len;
    while (!flushesAfter(vec, last, count)) runBytes += vec[++last].iov_len;
    if (last > i && runBytes <= kGatherBytes) {
      size_t at = 0;
      for (int k = i; k <= last; ++k) {
        if (vec[k].iov_len > 0) memcpy(gathered + at, vec[k].iov_base, vec[k].iov_len);
        at += vec[k].iov_len;
      }
      int rc = deflateInto(z, gathered, runBytes, Z_SYNC_FLUSH, sizeHint, produced, last + 1, count);
      if (rc != MQCLIENT_OK) return rc;
    } else {
      // Too long to gather: the run vector by vector, only its last one
      // flushing.
      for (int k = i; k <= last; ++k) {
        int rc = deflateInto(z, vec[k].iov_base, vec[k].iov_len, k == last ? Z_SYNC_FLUSH : Z_NO_FLUSH, sizeHint,
                             produced, k + 1, count);
        if (rc != MQCLIENT_OK) return rc;
      }
    }
    i = last + 1;
  }
  if (z->owner_p != nullptr) z->owner_p->compressedBytesSent += produced;
  return MQCLIENT_OK;
}

int zipOpen(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, _mqClient_hostAddr_t *host_p) {
  _mqClient_compression_t *z = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Compressing layer open() called.");
  z->owner_p = owner_p;
  _MQCLIENT_MUTEX_LOCK(&z->mutex);
  z->started = 0;
  z->result = 0;
  z->failureKept = false;
  freeTxData(z, z->txData.total);
  z->rxData.length = z->rxData.offset = 0;
  _mqClient_zip_destroy(z);
  int rc = initZipStream(z);
  if (rc != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer open: initZipStream failed.");
    failLocked(z, rc);
  }
  _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
  if (rc != 0) return rc;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer open: initZipStream success.");
  return t->below->ops.open(owner_p, t->below, host_p);
}

int zipWriteVector(_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *toWrite_p) {
  _mqClient_compression_t *z = rec(t);
  _MQCLIENT_MUTEX_LOCK(&z->mutex);
  if (!z->started) {
    _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
    return t->below->ops.writeVector(t->below, vec, count, toWrite_p);
  }
  if (z->result != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer write: socket died already.");
    int r = stickyLocked(z);
    _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
    return r;
  }
  if (z->txData.total != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer write: buffer not empty, backpressuring.");
    _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
    return MQCLIENT_OK;
  }
  int rc = compress(z, *toWrite_p, vec, count);
  if (rc != MQCLIENT_OK) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Compressing layer write: zlib error: %d", rc);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_DEBUG,
                       "Compression failed on session '%s'", sname(z));
    failLocked(z, rc);
    releaseWaiters(z, "_mqClient_compression_writeVector");
    _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
    return rc;
  }
  *toWrite_p = 0;
  rc = writeTxData(t);
  if (z->txData.total == 0 || z->result != 0) releaseWaiters(z, "_mqClient_compression_writeVector");
  _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
  return rc;
}

int zipRead(_mqClient_transport_t *t, char *buf, uint32_t *len_p) {
  _mqClient_compression_t *z = rec(t);
  if (z->result != 0) {
    // Failed by another thread's read or write: its reason is this one's.
    _MQCLIENT_MUTEX_LOCK(&z->mutex);
    int r = stickyLocked(z);
    _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
    return r;
  }
  if (!z->started) return t->below->ops.read(t->below, buf, len_p);
  _mqClient_zipRxData_t &rx = z->rxData;
  auto *zs = static_cast<z_stream *>(z->inflateStream_p);
  if (rx.length == 0) {
    uint32_t got = rx.capacity;
    int rc = t->below->ops.read(t->below, rx.bytes, &got);
    if (rc != MQCLIENT_OK) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer read: next layer read error: %d", rc);
      _MQCLIENT_MUTEX_LOCK(&z->mutex);
      failLocked(z, rc);
      releaseWaiters(z, "_mqClient_compression_read");
      _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
      return rc;
    }
    rx.length = got;
    rx.offset = 0;
  }
  if (zs->avail_in == 0) {
    zs->next_in = reinterpret_cast<Bytef *>(rx.bytes + rx.offset);
    zs->avail_in = rx.length - rx.offset;
  }
  uInt inBefore = zs->avail_in;
  uint32_t want = *len_p;
  zs->next_out = reinterpret_cast<Bytef *>(buf);
  zs->avail_out = want;
  int zrc = want > 0 && inBefore > 0 ? inflate(zs, Z_SYNC_FLUSH) : Z_BUF_ERROR;
  if (zrc != Z_OK && zrc != Z_BUF_ERROR) {
    char text[80];
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                       "Error in ingress decompression stream for conn '%s' on session '%s', error: %s, %s",
                       z->connName, sname(z), _mqClient_zip_errorText(zrc, text, sizeof text),
                       _mqClient_transportOwner_describe(z->owner_p));
    _MQCLIENT_MUTEX_LOCK(&z->mutex);
    failLocked(z, MQCLIENT_FAIL);
    _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
    return MQCLIENT_FAIL;
  }
  *len_p = want - zs->avail_out;
  uint32_t consumed = inBefore - zs->avail_in;
  rx.offset += consumed;
  if (z->owner_p != nullptr) z->owner_p->compressedBytesReceived += consumed;
  if (want > 0 && zs->avail_out == 0 && (zs->avail_in > 0 || rx.offset < rx.length)) {
    // The caller's buffer is full: what is left is read without waiting
    // for the socket.
    if (!_mqClient_readByWaiter())
      t->below->ops.registerForFdEvents(z->owner_p, t->below, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
    return MQCLIENT_OK;
  }
  if (zs->avail_out == 0 && want > 0) {
    // Filled exactly; the stream may still hold output. Ask once more.
    if (!_mqClient_readByWaiter())
      t->below->ops.registerForFdEvents(z->owner_p, t->below, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
  }
  if (zs->avail_in == 0) {
    rx.length = rx.offset = 0;
    zs->next_in = nullptr;
  }
  return MQCLIENT_OK;
}

int zipFlush(_mqClient_transport_t *t) {
  _mqClient_compression_t *z = rec(t);
  _MQCLIENT_MUTEX_LOCK(&z->mutex);
  if (z->result != 0) {
    int r = stickyLocked(z);
    _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
    return r;
  }
  if (!z->started || z->txData.total == 0) {
    _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
    return _mqClient_transport_passFlush(t);
  }
  int waitRc = 0;
  uint64_t expiry = _mqClient_condition_calcAbsExpTime(&z->flushCondition);
  while (z->result == 0 && z->txData.total != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer flushing %u bytes from txData.", z->txData.total);
    waitRc = _mqClient_condition_wait(&z->flushCondition, expiry, "_mqClient_compression_flush");
    if (waitRc != 0) {
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Compressing layer could not flush buffered data, error '%s', for session '%s'",
                   mqClient_getLastErrorInfo()->errorStr, sname(z));
      break;
    }
  }
  int result = z->result != 0 ? stickyLocked(z) : 0;
  _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
  if (result != 0) return result;
  int below = _mqClient_transport_passFlush(t);
  return waitRc != 0 ? waitRc : below;
}

int zipClose(_mqClient_transport_t *t) {
  _mqClient_compression_t *z = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Compressing layer close() called.");
  _MQCLIENT_MUTEX_LOCK(&z->mutex);
  z->result = MQCLIENT_NOT_READY;
  if (z->txData.total != 0)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer cleanup discarding %u bytes of outgoing data", z->txData.total);
  freeTxData(z, z->txData.total);
  if (z->rxData.length != 0)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer cleanup discarding %u bytes of incoming data (read offset %u)",
                 z->rxData.length, z->rxData.offset);
  z->rxData.length = z->rxData.offset = 0;
  z->started = 0;
  if (z->inflateStream_p != nullptr || z->deflateStream_p != nullptr) {
    _mqClient_zip_destroy(z);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Compression streams destroyed for conn '%s' on session '%s'", z->connName,
                 sname(z));
  }
  releaseWaiters(z, "_mqClient_compression_close");
  _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
  return _mqClient_transport_passClose(t);
}

int zipRegister(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, uint32_t events) {
  return t->below->ops.registerForFdEvents(owner_p, t->below, events);
}

int zipUnregister(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, uint32_t events) {
  _mqClient_compression_t *z = rec(t);
  _MQCLIENT_MUTEX_LOCK(&z->mutex);
  bool swallow = (events & _MQCLIENT_FD_WRITE) && z->txData.total != 0 && z->result == 0;
  _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
  if (swallow) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer unregister: have data to flush, swallowing unregister.");
    return MQCLIENT_OK;
  }
  return t->below->ops.unregisterForFdEvents(owner_p, t->below, events);
}

int zipControl(_mqClient_transport_t *t, uint64_t command, void *arg_p) {
  if (command == _MQCLIENT_TRANSPORT_CTL_START_COMPRESSION) {
    rec(t)->started = 1;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Compressing layer recieved START command.");
    return MQCLIENT_OK;
  }
  return _mqClient_transport_passControl(t, command, arg_p);
}

void zipFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p) {
  auto *t = static_cast<_mqClient_transport_t *>(user_p);
  _mqClient_compression_t *z = rec(t);
  if (z->started && (events & _MQCLIENT_FD_WRITE) && !(events & _MQCLIENT_FD_ERROR)) {
    _MQCLIENT_MUTEX_LOCK(&z->mutex);
    if (z->result == 0 && z->txData.total != 0) {
      int rc = writeTxData(t);
      if (rc != MQCLIENT_OK) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer FdCallback got error while writing buffered data: %d", rc);
        releaseWaiters(z, "compression_FdCallback socket error");
        events = _MQCLIENT_FD_ERROR;
      } else if (z->txData.total == 0) {
        releaseWaiters(z, "compression_FdCallback txData fully flushed");
      }
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Compressing layer can't write buffered data, socket already dead or all flushed: %d",
                   z->result.load());
      releaseWaiters(z, "compression_FdCallback past socket error or done");
    }
    _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
  }
  _mqClient_transport_upcall(t, context, fd, events);
}

}  // namespace

const char *_mqClient_zip_errorText(int zrc, char *buf, size_t size) {
  const char *f;
  switch (zrc) {
    case 1: f = "stream end (%d)"; break;
    case 2: f = "need dictionary (%d)"; break;
    case -1: f = "file error (%d)"; break;
    case -2: f = "stream error (%d)"; break;
    case -3: f = "data error (%d)"; break;
    case -4: f = "insufficient memory (%d)"; break;
    case -5: f = "buffer error (%d)"; break;
    case -6: f = "incompatible version (%d)"; break;
    default: f = "unexpected (%d)"; break;
  }
  snprintf(buf, size, f, zrc);
  return buf;
}

void _mqClient_zip_destroy(_mqClient_compression_t *z) {
  if (z->inflateStream_p != nullptr) {
    inflateEnd(static_cast<z_stream *>(z->inflateStream_p));
    free(z->inflateStream_p);
    z->inflateStream_p = nullptr;
  }
  if (z->deflateStream_p != nullptr) {
    deflateEnd(static_cast<z_stream *>(z->deflateStream_p));
    free(z->deflateStream_p);
    z->deflateStream_p = nullptr;
  }
}

int _mqClient_compression_init(_mqClient_compression_t *z, _mqClient_transportOwner_t *owner_p,
                               const char *connName, uint32_t rxCapacity) {
  memset(static_cast<void *>(z), 0, sizeof *z);  // plain fields and a lock-free atomic: all zero
  z->owner_p = owner_p;
  z->connName = connName;
  if (rxCapacity < 32768) rxCapacity = 32768;
  z->rxData.bytes = static_cast<char *>(malloc(rxCapacity));
  if (z->rxData.bytes == nullptr) return -1;
  z->rxData.capacity = rxCapacity;
  if (_mqClient_mutexInit(&z->mutex) != 0) {
    free(z->rxData.bytes);
    z->rxData.bytes = nullptr;
    return -1;
  }
  // The owner of this condition is the transport owner, which is the
  // session record itself on a session channel.
  _mqClient_condition_init(_MQCLIENT_COND_COMPRESS_FLUSH, &z->flushCondition, owner_p, &z->mutex,
                           MQCLIENT_LOG_NOTICE);
  // A flush must never hold its caller forever: a peer that stops reading
  // would otherwise hang the destroy or disconnect that asked for it.
  z->flushCondition.timeoutMs = 10000;
  z->initialised = true;
  return 0;
}

void _mqClient_compression_free(_mqClient_compression_t *z) {
  if (!z->initialised) return;
  _MQCLIENT_MUTEX_LOCK(&z->mutex);
  freeTxData(z, z->txData.total);
  _mqClient_zip_destroy(z);
  _MQCLIENT_MUTEX_UNLOCK(&z->mutex);
  _mqClient_condition_failAllWaiters(&z->flushCondition, "_mqClient_compression_free");
  _mqClient_condition_destroy(&z->flushCondition);
  _mqClient_mutexDestroy(&z->mutex);
  free(z->rxData.bytes);
  z->rxData.bytes = nullptr;
  z->initialised = false;
}

const _mqClient_transportOps_t _mqClient_compressionTransportOps_g = {
    zipOpen, zipFlush, zipClose, zipWriteVector, zipRead, zipRegister, zipUnregister, zipControl, zipFdCallback};
