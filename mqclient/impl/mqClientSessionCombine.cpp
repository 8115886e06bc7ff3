// Senders that come while another sender writes do not wait for the
// session mutex: each hands its encoded message over (a copy of its bytes)
// and returns, and the sender at work writes what was handed over before it
// lets the mutex go, all of it in one write. Threads sharing a session
// then neither sleep on the mutex nor wake each other to take turns at it,
// and the connection's layers (the compressor's flush, the system call)
// are passed once per batch instead of once per message.
//
// A message counts as sent once handed over, as one copied into the
// transmit buffer does; if the write of the batch fails, the connection
// fails, as it would for a message of its own. Only direct messages without
// a sequence number to stamp are handed over, only while the connection is
// up with nothing waiting in the transmit buffer (a full socket keeps
// senders to the ordinary, flow-controlled way), and at most kHandedOverMax
// bytes at once. Every write of the channel (_mqClient_doSend) writes what
// was handed over first, so a thread's later message of any kind never
// overtakes one it handed over.
#include <cstring>

#include "mqClientSessionInt.h"

namespace {

constexpr std::size_t kHandedOverMax = 64 * 1024;

}  // namespace

bool _mqClient_combineHandOver(_mqClient_channel_t *ch, const struct iovec *vec, int count, uint32_t total,
                               bool *writer) {
  std::lock_guard<std::mutex> lk(ch->combineMu);
  if (!ch->combineWriter) {
    ch->combineWriter = true;
    *writer = true;
    return false;
  }
  if (!ch->combineOpen.load(std::memory_order_relaxed) || ch->combineBytes.size() + total > kHandedOverMax ||
      ch->state != _MQCLIENT_CHANNEL_STATE_ESTABLISHED ||
      ch->session_p->state.load() != _MQCLIENT_SESSION_STATE_ESTABLISHED)
    return false;
  for (int i = 0; i < count; ++i) {
    const char *p = static_cast<const char *>(vec[i].iov_base);
    ch->combineBytes.insert(ch->combineBytes.end(), p, p + vec[i].iov_len);
  }
  ch->combineCount.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void _mqClient_combineWrite(_mqClient_channel_t *ch, bool done) {
  _mqClient_session_t *s = ch->session_p;
  std::vector<char> batch;
  for (;;) {
    uint32_t n;
    {
      std::lock_guard<std::mutex> lk(ch->combineMu);
      if (ch->combineBytes.empty()) {
        if (done) ch->combineWriter = false;
        // The buffer goes back for the next batch.
        if (batch.capacity() > ch->combineBytes.capacity()) {
          batch.clear();
          ch->combineBytes.swap(batch);
        }
        return;
      }
      batch.clear();
      batch.swap(ch->combineBytes);
      n = ch->combineCount.exchange(0, std::memory_order_relaxed);
    }
    struct iovec v = {batch.data(), batch.size()};
    // Never refused for a full transmit buffer: these count as sent.
    int rc = _mqClient_doSendOne(ch, (uint32_t)batch.size(), &v, 1,
                                 _MQCLIENT_DOSEND_READY_TO_SEND | _MQCLIENT_DOSEND_APPEND_IF_BUFFERED, nullptr);
    if (rc != MQCLIENT_OK) {
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%u messages handed over by senders of session '%s' lost: '%s'", n,
                   s->logName, mqClient_getLastErrorInfo()->errorStr);
    }
  }
}

void _mqClient_combineUpdateOpen(_mqClient_channel_t *ch) {
  _mqClient_session_t *s = ch->session_p;
  const bool open = s->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED &&
                    ch->state == _MQCLIENT_CHANNEL_STATE_ESTABLISHED && ch->bufferedBytes == 0 &&
                    !s->routing.active && !s->accepted && s->parent_p == nullptr && s->firstChild_p == nullptr;
  ch->combineOpen.store(open, std::memory_order_relaxed);
}

void _mqClient_combineDrop(_mqClient_channel_t *ch) {
  std::lock_guard<std::mutex> lk(ch->combineMu);
  ch->combineOpen.store(false, std::memory_order_relaxed);
  const uint32_t n = ch->combineCount.exchange(0, std::memory_order_relaxed);
  if (n != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%u messages handed over by senders of session '%s' dropped with its connection",
                 n, ch->session_p->logName);
  }
  ch->combineBytes.clear();
}
