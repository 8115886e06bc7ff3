// A session's shared-memory channel. A session on a shared-memory host
// entry creates its FIFO pair and names it in the login, which still
// travels over TCP; a router (or a listening session of ours) that attached
// answers with its own name, and the channel then drops TCP for the "SHM"
// layer. A listening session is that other side: it attaches to the pair
// its peer's login names and answers with its own name, and its accepted
// channel makes the same move once the answer is out. The context's
// shared-memory thread watches the rings and hands every event to the
// context thread, which owns the session.
#include <unistd.h>

#include <cstring>

#include "mqClientSessionInt.h"
#include "mqClientShm.h"
#include "mqClientShmThread.h"

namespace {

constexpr uint32_t kMaxShmChannels = 100;
constexpr uint32_t kDefaultSendSize = 90000;
constexpr uint32_t kDefaultRcvSize = 150000;

_mqClient_sessionShm_t &shmOf(_mqClient_session_t *s) { return s->channel.shm; }

bool onShm(_mqClient_session_t *s) {
  _mqClient_transport_t *t = s->channel.transport_p;
  return shmOf(s).linked && t != nullptr && t->ops.read == _mqClient_shmTransportOps_g.read;
}

// ---- context thread: the events the shared-memory thread saw ----

// Reads until the ring is empty; a ring that keeps filling gets another
// turn behind the commands already queued, so other sessions are served.
int shmReadCmd(void *handle) {
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr) return 0;
  _mqClient_sessionShm_t &m = shmOf(s);
  m.readPending.store(false);
  for (int i = 0; i < 64; ++i) {
    if (!onShm(s) || !_mqClient_fifo_rxReady(&m.fifo)) return 0;
    _mqClient_sessionFdCallback(s->owner.contextHandle, -1, _MQCLIENT_FD_READ, handle);
  }
  if (onShm(s) && _mqClient_fifo_rxReady(&m.fifo) && !m.readPending.exchange(true))
    _mqClient_session_postFunc(s, shmReadCmd, false, "_mqClient_shmReadEvent", true);
  return 0;
}

int shmWriteCmd(void *handle) {
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr) return 0;
  shmOf(s).writePending.store(false);
  if (onShm(s)) _mqClient_sessionFdCallback(s->owner.contextHandle, -1, _MQCLIENT_FD_WRITE, handle);
  return 0;
}

// ---- shared-memory thread: the channel link ----
// The session outlives these calls: it leaves the thread's list, and waits
// until the thread polls a list without it, before its rings go.

bool linkHasData(void *user_p) {
  auto *s = static_cast<_mqClient_session_t *>(user_p);
  _mqClient_sessionShm_t &m = shmOf(s);
  return !m.readPending.load() && _mqClient_fifo_rxReady(&m.fifo);
}

bool linkWakeup(void *user_p) {
  return _mqClient_fifo_testAndClearWakeup(&shmOf(static_cast<_mqClient_session_t *>(user_p)).fifo) != 0;
}

void linkEvent(mqClient_opaqueContext, int, uint32_t events, void *user_p) {
  auto *s = static_cast<_mqClient_session_t *>(user_p);
  _mqClient_sessionShm_t &m = shmOf(s);
  if ((events & _MQCLIENT_FD_READ) && !m.readPending.exchange(true))
    _mqClient_session_postFunc(s, shmReadCmd, false, "_mqClient_shmReadEvent", true);
  if ((events & _MQCLIENT_FD_WRITE) && !m.writePending.exchange(true))
    _mqClient_session_postFunc(s, shmWriteCmd, false, "_mqClient_pubDataFdCallback", true);
}

int failSwitch(_mqClient_session_t *s) {
  _mqClient_handleChannelFailure(s);
  return 0;
}

// Posted by the login response: the parser that read it is done with the
// TCP stack by now.
int finalizeChangeTransport(void *handle) {
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr) return 0;
  _mqClient_channel_t *ch = &s->channel;
  _mqClient_sessionShm_t &m = shmOf(s);
  // Torn down meanwhile (disconnect, failure): nothing to switch.
  if (ch->state != _MQCLIENT_CHANNEL_STATE_SWITCHING_TRANSPORTS || m.fifo.addr_p == nullptr) return 0;
  int fd = -1;
  _mqClient_transport_t *tcp = ch->transport_p;
  if (tcp != nullptr && tcp->ops.control(tcp, _MQCLIENT_TRANSPORT_CTL_GET_FD, &fd) == MQCLIENT_OK)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Activating transport %s for session '%s', closing fd %d", _mqClient_shmText(),
                 s->logName, fd);
  else
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Activating transport %s for session '%s', closing unknown fd", _mqClient_shmText(),
                 s->logName);
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  if (tcp != nullptr) tcp->ops.close(tcp);
  _mqClient_transportOwner_retire(&s->owner, tcp);
  ch->transport_p = nullptr;
  int rc = _mqClient_channel_setTransport(&ch->transport_p, &_mqClient_shmTransportOps_g, _mqClient_sessionFdCallback,
                                          s->handle, &m.fifo, _mqClient_shmText(), 5);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (rc != MQCLIENT_OK) return failSwitch(s);
  ch->transport_p->ops.open(&s->owner, ch->transport_p, &s->hosts[s->curHost]);
  _mqClient_context_t *c = s->context_p;
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  uint32_t count = c->shmChanCount;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  if (count >= kMaxShmChannels) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_RESOURCES, MQCLIENT_LOG_WARNING,
                       "Session '%s' cannot open shared memory channel due to context %u limit of %u being reached",
                       s->logName, c->contextNum, kMaxShmChannels);
    return failSwitch(s);
  }
  m.link = {};
  m.link.callback = linkEvent;
  m.link.user_p = s;
  m.link.hasData = linkHasData;
  m.link.testAndClearWakeup = linkWakeup;
  m.readPending.store(false);
  m.writePending.store(false);
  if (_mqClient_context_addShmChannel(c, &m.link) != 0) return failSwitch(s);
  m.linked = true;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Added shared memory channel for session '%s' to context %u, new channel count is %u",
               s->logName, c->contextNum, count + 1);
  // Bytes the router wrote before the thread knew the channel are read now.
  if (_mqClient_fifo_rxReady(&m.fifo) && !m.readPending.exchange(true))
    _mqClient_session_postFunc(s, shmReadCmd, false, "_mqClient_shmReadEvent", true);
  if (s->accepted)
    _mqClient_session_peerLoginComplete(s, ch, 1);
  else
    _mqClient_session_loginComplete(s, ch, 1);
  return 0;
}

// The TCP stack reads no more: its last message (the login, or its
// answer) is the last one it carries. The switch itself waits for the
// parser that read it to be done with that stack; step names the command
// in what the context thread logs of it.
int switchWhenParsed(_mqClient_session_t *s, _mqClient_channel_t *ch, const char *step) {
  ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  ch->state = _MQCLIENT_CHANNEL_STATE_SWITCHING_TRANSPORTS;
  if (_mqClient_session_postFunc(s, finalizeChangeTransport, false, step, true) != 0)
    return -1;
  return 0;
}

// Why a peer that asks for shared memory is not given it, or nullptr. The
// peer names the segment, so the name must be one our sessions make (it
// becomes a path), and the peer must be this user: the rings of this
// user's sessions are open to any process of the user, and a peer of
// another user that knows the login could otherwise make this session
// attach to a segment of another session of the user and read its traffic.
const char *shmRefusal(_mqClient_session_t *s, _mqClient_channel_t *ch) {
  if (!_mqClient_shmIsBaseName(s->dmf.peerShmBaseName.c_str())) return "its login names no shared memory of ours";
  int fd = -1;
  uid_t uid = 0;
  _mqClient_transport_t *t = ch->transport_p;
  int rc = t == nullptr || t->ops.control(t, _MQCLIENT_TRANSPORT_CTL_GET_FD, &fd) != MQCLIENT_OK
               ? -1
               : _mqClient_localPeerUid(fd, &uid);
  if (rc == -2) return "its connection is closing";
  if (rc != 0) return "its connection does not come from this machine";
  if (uid != geteuid()) return "its connection belongs to another user";
  return nullptr;
}

}  // namespace

int _mqClient_session_openShm(_mqClient_session_t *s) {
  _mqClient_releaseShmChannel(s);
  _mqClient_sessionShm_t &m = shmOf(s);
  _mqClient_context_t *c = s->context_p;
  if (_mqClient_context_prepareShm(c) != 0) return -1;
  _mqClient_fifo_init(&m.fifo);
  m.fifoId = _mqClient_shmNextSeqNum();
  _mqClient_shmBaseName(m.baseName, sizeof m.baseName, c->contextNum, c->semNum, 0);
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  uint32_t send = p.socketSendBufSize > 0 ? (uint32_t)p.socketSendBufSize : kDefaultSendSize;
  uint32_t rcv = p.socketRcvBufSize > 0 ? (uint32_t)p.socketRcvBufSize : kDefaultRcvSize;
  if (_mqClient_fifo_open(&s->owner, m.baseName, s->sessionNum, m.fifoId, true, &m.fifo, send, rcv, c->shmSem_p,
                          c->shmSemMode) != MQCLIENT_OK)
    return -1;
  s->dmf.shmBaseName = m.baseName;
  s->dmf.shmSessionNum = s->sessionNum;
  s->dmf.shmSeqNum = m.fifoId;
  s->dmf.peerTransport = 0;
  return 0;
}

int _mqClient_session_startShmSwitch(_mqClient_session_t *s, _mqClient_channel_t *ch) {
  _mqClient_sessionShm_t &m = shmOf(s);
  if (s->dmf.peerTransport != _MQCLIENT_TRANSPORT_SHM) {
    int32_t peer = s->dmf.peerTransport == 0 ? _MQCLIENT_TRANSPORT_TCP : s->dmf.peerTransport;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                       "Transport mismatch, requested %s, peer returned %s for session '%s', %s", _mqClient_shmText(),
                       _mqClient_transportProtocolText(peer), s->logName, _mqClient_getSessionDescription(s));
    return -1;
  }
  if (_mqClient_fifo_openPeerSem(&s->owner, &m.fifo, s->dmf.peerShmBaseName.c_str()) != MQCLIENT_OK) return -1;
  return switchWhenParsed(s, ch, "_mqClient_prepareToSwitchTransports");
}

bool _mqClient_session_acceptShm(_mqClient_session_t *s, _mqClient_channel_t *ch) {
  _mqClient_releaseShmChannel(s);
  const _mqClient_dmfSession_t &d = s->dmf;
  _mqClient_sessionShm_t &m = shmOf(s);
  _mqClient_context_t *c = s->context_p;
  _mqClient_fifo_init(&m.fifo);
  const char *why = shmRefusal(s, ch);
  if (why == nullptr &&
      (_mqClient_context_prepareShm(c) != 0 ||
       _mqClient_fifo_open(&s->owner, d.peerShmBaseName.c_str(), d.peerShmSession, d.peerShmSeq, false, &m.fifo, 0,
                           0, c->shmSem_p, c->shmSemMode) != MQCLIENT_OK))
    why = mqClient_getLastErrorInfo()->errorStr;
  if (why != nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Session '%s' does not share memory with peer '%s': %s; it stays on TCP",
                 s->logName, d.peerClientName.c_str(), why);
    return false;
  }
  // The answer names this side: the peer opens the semaphore of this
  // context's shared-memory thread by it.
  m.fifoId = _mqClient_shmNextSeqNum();
  _mqClient_shmBaseName(m.baseName, sizeof m.baseName, c->contextNum, c->semNum, 0);
  s->dmf.shmBaseName = m.baseName;
  s->dmf.shmSessionNum = s->sessionNum;
  s->dmf.shmSeqNum = m.fifoId;
  s->dmf.host.transport = _MQCLIENT_TRANSPORT_SHM;
  return true;
}

int _mqClient_session_startAcceptedShmSwitch(_mqClient_session_t *s, _mqClient_channel_t *ch) {
  return switchWhenParsed(s, ch, "_mqClient_handleSubscriptionOrControlRequest");
}

void _mqClient_releaseShmChannel(_mqClient_session_t *s) {
  _mqClient_sessionShm_t &m = shmOf(s);
  if (m.linked) {
    m.linked = false;
    _mqClient_context_delShmChannel(s->context_p, &m.link);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Removed shared memory channel for session '%s' from context %u, new channel count is %u",
                 s->logName, s->context_p->contextNum, s->context_p->shmChanCount);
  }
  if (m.fifo.addr_p != nullptr || m.fifo.peerSem_p != nullptr) _mqClient_fifo_free(&s->owner, &m.fifo);
}
