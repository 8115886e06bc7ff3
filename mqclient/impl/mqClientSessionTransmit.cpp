// Every byte a session sends leaves through _mqClient_doSend: one gather
// write of an encoded message to the top transport layer. What the layer
// does not take is copied into the channel's transmit buffer, a chain of
// data blocks that the context thread flushes on write events; while
// anything is buffered, later messages are appended behind it, so bytes
// leave in the order they were accepted.
//
// The caller holds the session mutex throughout.
#include <cstring>

#include <atomic>

#include "mqClientSessionInt.h"

// A test seam: buffering transmit data finds no data block while set.
std::atomic<bool> _mqClient_txBufferAllocFails_g{false};

// The session mutex is released around the post.
void _mqClient_channel_failLocked(_mqClient_channel_t *ch, const char *caller) {
  // Called with the mutex held and returns with it held, but it is free in between, so other
  // threads may have changed the session or the channel by then. Callers must not rely on state
  // they read before the call.
  _mqClient_session_t *s = ch->session_p;
  // The error is copied first because the calls below may overwrite it. The copy serves twice: as
  // the failure kept on the channel and as the last error the caller sees on return.
  mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
  // Kept before the state is seen: the context thread may find the
  // channel failed on its next pass, before the post arrives.
  if (!ch->failureKept) {
    // Only the first failure is kept. A later one, often a mere consequence of the first, still
    // fails the channel but does not replace the recorded cause.
    ch->failure = saved;
    ch->failureKept = true;
  }
  ch->state = _MQCLIENT_CHANNEL_STATE_FAILED;
  ch->combineOpen.store(false, std::memory_order_relaxed);
  // Only an established session changes state here. One that is still connecting or already going
  // down keeps its state.
  if (s->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED) s->state = _MQCLIENT_SESSION_STATE_ESTABLISHED_COMM_FAILURE;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  _mqClient_session_postFail(s, caller);
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  _mqClient_error_restore(&saved);
}

// Makes the kept failure the last error again, or leaves the last error alone when none was kept.
// It takes the mutex itself, unlike the function above, which is entered with it held.
void _mqClient_channel_restoreFailure(_mqClient_channel_t *ch) {
  _MQCLIENT_MUTEX_LOCK(&ch->session_p->shared_p->mutex);
  if (ch->failureKept) _mqClient_error_restore(&ch->failure);
  _MQCLIENT_MUTEX_UNLOCK(&ch->session_p->shared_p->mutex);
}

namespace {

void failChannel(_mqClient_channel_t *ch) { _mqClient_channel_failLocked(ch, "_mqClient_doSend"); }

// Copies the message to the end of the chain, leaving out the first skip bytes, which the
// transport has already taken. With vectors of 30 and 70 bytes and a skip of 40, the first is
// passed over, 10 bytes of the second are dropped and 60 are copied. The subtraction is unsigned,
// so skip must not exceed total, and total must be the sum of the vector lengths.
int addToBufferedTxData(_mqClient_channel_t *ch, uint32_t total, uint32_t skip, struct iovec *vec, int count) {
  _mqClient_session_t *s = ch->session_p;
  uint32_t remaining = total - skip;
  uint32_t copied = 0;
  for (int i = 0; i < count; ++i) {
    const char *src = static_cast<const char *>(vec[i].iov_base);
    uint32_t len = (uint32_t)vec[i].iov_len;
    // This entry was written in full. An empty entry also leaves here, as its length of 0 never
    // exceeds skip.
    if (skip >= len) {
      skip -= len;
      continue;
    }
    src += skip;
    len -= skip;
    skip = 0;
    while (len > 0) {
      // A new block is linked only once the tail is full. The flush depends on this: it takes each
      // block before the tail as filled to its capacity, and tailFill describes the tail alone.
      if (ch->tail_p == nullptr || ch->tailFill >= ch->tail_p->capacity) {
        mqClient_datablock_t *b = nullptr;
        // The size asked for is everything still to be copied, not just this vector entry, so that
        // one block can take the rest of the message where its capacity allows. A smaller block
        // also works, as the loop then comes back for another.
        if (_mqClient_txBufferAllocFails_g.load() || mqClient_datablock_alloc(&b, remaining - copied) != MQCLIENT_OK ||
            b == nullptr) {
          MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                             "_mqClient_addToBufferedTxData unable to allocate %u bytes to buffer transmit data on session '%s', session disconnected",
                             remaining - copied, s->logName);
          // Part of this message may be on the wire already: the
          // connection must not carry anything after it.
          mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
          _mqClient_session_forceFailureLocked(s, nullptr);
          // failChannel records the last error as the channel's failure, so the out-of-memory
          // error has to be back in place before it runs.
          _mqClient_error_restore(&saved);
          failChannel(ch);
          return MQCLIENT_FAIL;
        }
        b->next = nullptr;
        if (ch->tail_p != nullptr) ch->tail_p->next = b; else ch->head_p = b;
        ch->tail_p = b;
        ch->tailFill = 0;
      }
      // A piece may straddle two blocks. With a capacity of 100, a tailFill of 90 and 25 bytes to
      // copy, 10 go into this block and the next turn of the loop puts 15 into a new one.
      uint32_t room = ch->tail_p->capacity - ch->tailFill;
      uint32_t n = len < room ? len : room;
      memcpy(ch->tail_p->data_p + ch->tailFill, src, n);
      ch->tailFill += n;
      src += n;
      len -= n;
      copied += n;
    }
  }
  if (copied != remaining) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "_mqClient_addToBufferedTxData found byte count mismatch; remaining count %u, bytesToSkip %u vectorCount %u for session '%s'",
                       remaining - copied, skip, (unsigned)count, s->logName);
    for (int i = 0; i < count; ++i)
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "vector[%d].len = %lx", i, (unsigned long)vec[i].iov_len);
    return MQCLIENT_FAIL;
  }
  ch->bufferedBytes += copied;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Message copied (%u bytes, %u bytes now buffered) to %s transmit buffer on session '%s'",
               copied, ch->bufferedBytes, ch->name, s->logName);
  return MQCLIENT_OK;
}

// Writes the next sequence number into the encoded message itself, so it must run before the bytes
// are copied or written. A null slot marks a message without a number and leaves the counter
// alone.
void stamp(_mqClient_session_t *s, char *seqNumSlot) {
  if (seqNumSlot == nullptr) return;
  _mqClient_put64(seqNumSlot, s->sendSeq++);
}

// The limit is strict: with a bufferSize of 1000 and 600 bytes buffered, 399 more are allowed and
// 400 are not. The sum is made in 64 bits so that it cannot wrap round and pass the test.
bool appendAllowed(_mqClient_channel_t *ch, uint32_t len) {
  const _mqClient_sessionProps_t &p = ch->session_p->shared_p->props;
  if ((uint64_t)ch->bufferedBytes + len < (uint64_t)p.bufferSize) return true;
  // With both properties set and a result of 0 for this thread, the limit is waived and the buffer
  // may grow past bufferSize.
  return p.alwaysBufferInContext && p.sendBlocking && _mqClient_canBlockInThisThread(ch->session_p->context_p) == 0;
}

// A write failure: the channel is failed and the context thread told.
int writeFailed(_mqClient_channel_t *ch, uint32_t flags) {
  _mqClient_session_t *s = ch->session_p;
  mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
  MQCLIENT_LOG(_mqClient_channel_errorLogLevel(ch),
               "Could not write message to %s transport '%s', error '%s', when trying to send in _mqClient_doSend for session '%s', %s",
               ch->name, ch->transport_p ? ch->transport_p->name : "", e->errorStr, s->logName,
               _mqClient_getSessionDescription(s));
  mqClient_errorInfo_t saved = *e;
  failChannel(ch);
  // The two results steer the send loop: not-ready makes it treat the session as not established,
  // so the flags decide between waiting and refusing, while a plain failure ends the send at once.
  if (saved.subCode == MQCLIENT_SUBCODE_COMMUNICATION_ERROR && !(flags & _MQCLIENT_DOSEND_NOT_ESTABLISHED_OK))
    return MQCLIENT_NOT_READY;
  return MQCLIENT_FAIL;
}

}  // namespace

bool _mqClient_hasBufferedTx(const _mqClient_channel_t *ch) { return ch->bufferedBytes != 0; }

// Drops whatever is still buffered without sending it, and resets the chain for the next append.
// It does not wake senders waiting for room; that is left to the caller.
void _mqClient_freeTxBuffer(_mqClient_channel_t *ch) {
  while (ch->head_p != nullptr) {
    mqClient_datablock_t *b = ch->head_p;
    ch->head_p = b->next;
    b->next = nullptr;
    _MQCLIENT_DB_RELEASE(b);
  }
  ch->tail_p = nullptr;
  ch->headOffset = ch->tailFill = 0;
  ch->bufferedBytes = 0;
}

int _mqClient_doSend(_mqClient_channel_t *ch, uint32_t total, struct iovec *vec, int count, uint32_t flags,
                     char *seqNumSlot) {
  // What senders handed over was accepted before this message.
  if (ch->combineCount.load(std::memory_order_relaxed) != 0) _mqClient_combineWrite(ch, false);
  return _mqClient_doSendOne(ch, total, vec, count, flags, seqNumSlot);
}

// Each turn of the loop reads the session state afresh, because waiting lets other threads change
// it. OK means the message was written or buffered, not that all of it has reached the transport.
// Called directly, it skips the combined messages that _mqClient_doSend writes first.
int _mqClient_doSendOne(_mqClient_channel_t *ch, uint32_t total, struct iovec *vec, int count, uint32_t flags,
                        char *seqNumSlot) {
  _mqClient_session_t *s = ch->session_p;
  _mqClient_sessionShared_t *sh = s->shared_p;
  for (;;) {
    bool established = s->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED;
    if (established || (flags & _MQCLIENT_DOSEND_NOT_ESTABLISHED_OK)) {
      bool append = false;
      // The size limit matters only while something is buffered. With an empty buffer, a message
      // of any size goes straight to the transport, and its remainder is buffered whole. With a
      // bufferSize of 1000, a message of 5000 bytes of which 1200 are taken leaves 3800 buffered,
      // and ordinary sends find no room until that drains.
      if (ch->bufferedBytes != 0) {
        // These messages join the buffer whatever its size, so they neither wait nor get a
        // would-block result.
        if (flags & _MQCLIENT_DOSEND_APPEND_IF_BUFFERED) {
          append = true;
        } else if (flags & _MQCLIENT_DOSEND_BLOCKING) {
          bool lost = false;
          // A message of bufferSize bytes or more never fits behind others under the limit, so it
          // waits for the buffer to empty and is then written directly. The flush below wakes
          // waiters once the buffer is empty, not when part of it becomes free.
          while (ch->bufferedBytes != 0 && !appendAllowed(ch, total)) {
            s->stats.waitsForRoom++;
            // The expiry is worked out anew for each wait, so a sender that is woken and still
            // finds no room gets a full period again.
            uint64_t expiry = _mqClient_condition_calcAbsExpTime(&ch->sendCond);
            int w = _mqClient_condition_wait(&ch->sendCond, expiry, "_mqClient_doSend");
            if (w != 0) {
              // The wait was refused rather than timed out, which says nothing about the peer, so
              // the channel is not failed.
              if (mqClient_getLastErrorInfo()->subCode == MQCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT) return w;
              // Waiters woken by a destroy or a teardown find the session
              // going already.
              if (s->state.load() != _MQCLIENT_SESSION_STATE_ESTABLISHED &&
                  !(flags & _MQCLIENT_DOSEND_NOT_ESTABLISHED_OK))
                return MQCLIENT_FAIL;
              // A peer that takes nothing for that long is as good as gone.
              return writeFailed(ch, flags);
            }
            if (s->state.load() != _MQCLIENT_SESSION_STATE_ESTABLISHED &&
                !(flags & _MQCLIENT_DOSEND_NOT_ESTABLISHED_OK)) {
              lost = true;
              break;
            }
          }
          // The session went down during the wait. Starting over lets the connect flags decide
          // what becomes of the message, which has not been stamped yet.
          if (lost) continue;
          append = ch->bufferedBytes != 0;
        } else if (appendAllowed(ch, total)) {
          append = true;
        } else {
          MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Could not accept another due to %s buffered data in _mqClient_doSend for session '%s'",
                       ch->name, s->logName);
          // Nothing has been stamped, copied or written at this point, so the caller can offer the
          // same message again without using up a sequence number.
          if (flags & _MQCLIENT_DOSEND_READY_TO_SEND) s->flags |= 1u;
          s->stats.wouldBlock++;
          return MQCLIENT_WOULD_BLOCK;
        }
      }
      if (append) {
        stamp(s, seqNumSlot);
        // Skip is 0 because none of this message has been written. Write events were requested
        // when the first remainder was buffered, so an append does not register again.
        return addToBufferedTxData(ch, total, 0, vec, count);
      }
      stamp(s, seqNumSlot);
      _mqClient_transport_t *t = ch->transport_p;
      if (t == nullptr) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                           "Session '%s' connection %s (state = %s) does not have a valid channel for write vector in %s",
                           s->logName, ch->name, _mqClient_channelStateText(ch->state), "_mqClient_doSend");
        return writeFailed(ch, flags);
      }
      // A session can still count as established while its channel is unusable. Such a message
      // goes on to the not-established handling below, unless its flags allow sending without an
      // established session, in which case it fails here.
      if (ch->state == _MQCLIENT_CHANNEL_STATE_IDLE || ch->state == _MQCLIENT_CHANNEL_STATE_FAILED ||
          ch->state == _MQCLIENT_CHANNEL_STATE_DISCONNECTING) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO,
                           "Session '%s' connection %s (state = %s) does not have a valid channel for write vector in %s",
                           s->logName, ch->name, _mqClient_channelStateText(ch->state), "_mqClient_doSend");
        if (!(flags & _MQCLIENT_DOSEND_NOT_ESTABLISHED_OK)) {
          established = false;
        } else {
          return MQCLIENT_FAIL;
        }
      } else {
        if (s->curHost >= 0 && (uint32_t)s->curHost < s->numHosts && s->hosts[s->curHost].web)
          MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sending message (%d bytes) through HTTP on %s of session '%s'", (int)total,
                       ch->name, s->logName);
        else
          MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sending message (%d bytes) on %s of session '%s'", (int)total, ch->name,
                       s->logName);
        // Goes in as the full length and comes back as the number of bytes not taken. If 180 of
        // 500 are left, 320 were written, and that is the skip passed on below.
        uint32_t left = total;
        if (t->ops.writeVector(t, vec, count, &left) != MQCLIENT_OK) {
          int rc = writeFailed(ch, flags);
          if (rc != MQCLIENT_NOT_READY) return rc;
          established = false;
        } else {
          if (left == 0) return MQCLIENT_OK;
          MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Saving remainder of message (%d bytes) on session '%s'", (int)left,
                       s->logName);
          s->stats.wouldBlock++;
          int rc = addToBufferedTxData(ch, total, total - left, vec, count);
          // The write event is what gets the remainder flushed. If it cannot be registered, the
          // tail of a half-written message would stay in the buffer, so the channel is failed.
          if (rc == MQCLIENT_OK && t->ops.registerForFdEvents(&s->owner, t, _MQCLIENT_FD_WRITE) != MQCLIENT_OK) {
            failChannel(ch);
            return MQCLIENT_FAIL;
          }
          return rc;
        }
      }
    }
    // Not established. A child never waits: the connect condition is its
    // family's, which is up while any child is, so the wait would return
    // at once, again and again, with the family's mutex held. A routed
    // send takes the refusal and goes on to the other children.
    if (flags & _MQCLIENT_DOSEND_OK_IF_NOT_ESTABLISHED) return MQCLIENT_OK;
    if (!(flags & _MQCLIENT_DOSEND_WAIT_FOR_CONNECT) || s->parent_p != nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, MQCLIENT_LOG_DEBUG,
                         "Unable to send on session '%s' while it is not established", s->logName);
      s->stats.refusedNotEstablished++;
      return MQCLIENT_NOT_READY;
    }
    // Nor does a session on a listening entry: its peer may never come.
    if (!sh->props.blockWhileConnecting || _mqClient_session_onListenEntry(s)) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, MQCLIENT_LOG_DEBUG,
                         "Non-blocking session '%s' may not wait to be established", s->logName);
      return MQCLIENT_NOT_READY;
    }
    // Being woken does not prove that the session is up; the loop checks that at its top. A
    // timeout or a refused wait is returned as it is.
    uint64_t expiry = _mqClient_condition_calcAbsExpTime(&sh->connectCond);
    int w = _mqClient_condition_wait(&sh->connectCond, expiry, "_mqClient_doSend");
    if (w != 0) return w;
  }
}

// A refusal is counted twice on purpose: the send itself raises wouldBlock, which covers all
// senders, and this wrapper raises publishBlocked for its own callers. The mutex must be held, as
// for _mqClient_doSend.
int _mqClient_doSendCountBlocked(_mqClient_channel_t *ch, uint32_t total, struct iovec *vec, int count, uint32_t flags,
                                 char *seqNumSlot) {
  int rc = _mqClient_doSend(ch, total, vec, count, flags, seqNumSlot);
  if (rc == MQCLIENT_WOULD_BLOCK) ch->session_p->stats.publishBlocked++;
  return rc;
}

int _mqClient_sendControlMsg(_mqClient_channel_t *ch, const char *buf, uint32_t len) {
  _mqClient_session_t *s = ch->session_p;
  struct iovec v = {const_cast<char *>(buf), len};
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  // These flags let control messages go out before the session is established, as a handshake
  // needs, and queue behind buffered data regardless of the limit. The null slot means they use no
  // sequence number.
  int rc = _mqClient_doSend(ch, len, &v, 1, _MQCLIENT_DOSEND_NOT_ESTABLISHED_OK | _MQCLIENT_DOSEND_APPEND_IF_BUFFERED,
                            nullptr);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (rc == MQCLIENT_OK) {
    // A message that was only buffered counts as sent, as the send returns OK for it too.
    s->stats.ctlMsgsSent++;
    s->stats.ctlBytesSent += len;
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Could not write %d bytes to %s transport '%s' for session '%s', %s", (int)len,
                 ch->name, ch->transport_p ? ch->transport_p->name : "", s->logName, _mqClient_getSessionDescription(s));
  }
  return rc;
}

// The assured-delivery control messages that guaranteed delivery builds
// (binds, unbinds, acknowledgements, transaction control), with the
// caller's transmit flags.
int _mqClient_sendAdAssuredCtrl(_mqClient_channel_t *ch, const char *buf, uint32_t len, uint32_t flags) {
  _mqClient_session_t *s = ch->session_p;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "sendAdAssuredCtrl on %s, doSendFlags=%x, size=%d", _mqClient_session_topLayerName(s),
               flags, (int)len);
  struct iovec v = {const_cast<char *>(buf), len};
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  // Unlike _mqClient_sendControlMsg, the flags are the caller's, so this can wait, return
  // would-block or be refused as not ready, and the caller has to handle each.
  int rc = _mqClient_doSend(ch, len, &v, 1, flags, nullptr);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (rc == MQCLIENT_OK) {
    s->stats.ctlMsgsSent++;
    s->stats.ctlBytesSent += len;
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "Could not write Assured Ctrl message, error '%s', to transport '%s' for session '%s', session state = %s",
                 mqClient_getLastErrorInfo()->errorStr, _mqClient_session_topLayerName(s), s->logName,
                 _mqClient_sessionStateText(s->state.load()));
  }
  return rc;
}

// Writes the buffer out in rounds until it is empty or the transport takes no more. OK does not
// mean empty: data may remain for the next write event. A transport failure is only reported
// through the result; the channel is not failed here and the buffer is left as it is.
int _mqClient_sendBufferedDataNonBlocking(_mqClient_session_t *s, _mqClient_channel_t *ch) {
  _mqClient_transport_t *t = ch->transport_p;
  // Nothing is waiting to go out, so write events are switched off, and senders still waiting are
  // woken to look again.
  if (ch->bufferedBytes == 0) {
    int rc = t != nullptr ? t->ops.unregisterForFdEvents(&s->owner, t, _MQCLIENT_FD_WRITE) : MQCLIENT_OK;
    _mqClient_condition_releaseBlockedWaiters(&ch->sendCond, "_mqClient_sendBufferedDataNonBlocking");
    return rc;
  }
  for (;;) {
    struct iovec vec[10];
    int n = 0;
    uint32_t sum = 0;
    for (mqClient_datablock_t *b = ch->head_p; b != nullptr && n < 10; b = b->next) {
      // Only the ends of the chain are partial: the head starts at headOffset and the tail stops
      // at tailFill, and a lone block is both. Three blocks of 100 with a headOffset of 30 and a
      // tailFill of 20 give 70, 100 and 20 bytes, 190 in all.
      uint32_t from = b == ch->head_p ? ch->headOffset : 0;
      uint32_t to = b == ch->tail_p ? ch->tailFill : b->capacity;
      if (to <= from) continue;
      vec[n].iov_base = b->data_p + from;
      vec[n].iov_len = to - from;
      sum += to - from;
      ++n;
    }
    if (n == 0) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "_mqClient_sendBufferedDataNonBlocking found no buffered data with byte count of %u for session '%s'",
                   ch->bufferedBytes, s->logName);
      // The count says there is data but the chain holds none. Clearing both brings them back into
      // line; otherwise senders would wait for a buffer that can never drain.
      _mqClient_freeTxBuffer(ch);
      break;
    }
    uint32_t left = sum;
    if (t == nullptr || t->ops.writeVector(t, vec, n, &left) != MQCLIENT_OK) {
      // Waiters are woken on failure too, so that they need not sit out their full wait.
      _mqClient_condition_releaseBlockedWaiters(&ch->sendCond, "_mqClient_sendBufferedDataNonBlocking");
      return MQCLIENT_FAIL;
    }
    uint32_t written = sum - left;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Wrote %u of %u buffered bytes, doMore = '%u', for session '%s'", written,
                 ch->bufferedBytes, (unsigned)(left == 0 && n == 10), s->logName);
    ch->bufferedBytes -= written;
    // Takes the written bytes off the front. If 130 of the 190 bytes above were taken, the first
    // block's 70 release it, and the other 60 become the headOffset of the second. A block used up
    // exactly is released, not kept with nothing in it.
    while (written > 0 && ch->head_p != nullptr) {
      uint32_t end = ch->head_p == ch->tail_p ? ch->tailFill : ch->head_p->capacity;
      uint32_t avail = end - ch->headOffset;
      if (written < avail) {
        ch->headOffset += written;
        written = 0;
        break;
      }
      written -= avail;
      mqClient_datablock_t *done = ch->head_p;
      ch->head_p = done->next;
      done->next = nullptr;
      // The tail itself is being released. Clearing it makes the next append allocate a block
      // instead of copying into one that has been given back.
      if (ch->tail_p == done) {
        ch->tail_p = nullptr;
        ch->tailFill = 0;
      }
      ch->headOffset = 0;
      _MQCLIENT_DB_RELEASE(done);
    }
    ch->keepAliveCount = 0;
    // A partial write means the transport is full, so the rest waits for the next write event,
    // which stays registered. Another round follows only when everything offered was taken and
    // more is buffered, as with a chain of over ten blocks.
    if (left != 0 || ch->bufferedBytes == 0) break;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Unfinished txBuffer and socket still writable: vectorCount=%d, head_p '%p', tail_p '%p', cur_p '%p,  for session '%s'",
                 n, (void *)ch->head_p, (void *)ch->tail_p, (void *)(ch->head_p != nullptr ? ch->head_p->next : nullptr),
                 s->logName);
  }
  if (ch->bufferedBytes == 0) {
    _mqClient_freeTxBuffer(ch);
    // Write events stop before the waiters are woken. A woken sender finds the buffer empty,
    // writes directly, and registers again if it leaves a remainder.
    if (t != nullptr) t->ops.unregisterForFdEvents(&s->owner, t, _MQCLIENT_FD_WRITE);
    _mqClient_condition_releaseBlockedWaiters(&ch->sendCond, "_mqClient_sendBufferedDataNonBlocking");
  }
  return MQCLIENT_OK;
}
