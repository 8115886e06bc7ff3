// The lowest layer of a client channel: one non-blocking TCP socket,
// connected over the resolved addresses of the host entry in turn. The
// completion of a connect is the first WRITE event; while the layer waits
// for it, events pass through socketFdCallback so that a refused address
// can be replaced by the next one before anything above notices.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "impl/mqClientContextInt.h"
#include "mqClientTransport.h"

namespace {

// Opens, connects and closes one socket and tells the context's loop which events it wants.
// socketOpen resolves the host, then connectNext starts a connect and registers WRITE;
// socketFdCallback judges the result, moves to the next address or passes the event up. The
// record's state links these steps: 0 connecting, 1 the same after an asynchronous lookup, 2 and 3
// their connected forms. registeredEvents decides who receives events, so it is updated before a
// registration is posted. releaseSocket undoes a single attempt, while socketClose also drops the
// lookup, the address list and the host text.
_mqClient_socket_t *rec(_mqClient_transport_t *t) { return static_cast<_mqClient_socket_t *>(t->data_p); }

const char *ownerName(_mqClient_socket_t *s) { return _mqClient_transportOwner_name(s->owner_p); }

// Declared early because postRegistration hands out its address, while its body needs connectNext
// and, through that, postRegistration.
void socketFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p);

// Posts the registration of the socket's current events. While WRITE is
// wanted the events come to this layer (a connect may still be pending);
// otherwise they skip it and go straight to the layer above.
// queued: behind every command already waiting, also on the context
// thread (where commands otherwise run at once).
int postRegistration(_mqClient_transport_t *t, uint8_t opcode, uint32_t events, const char *label,
                     bool queued = false) {
  _mqClient_socket_t *s = rec(t);
  _mqClient_context_t *c = s->owner_p != nullptr ? s->owner_p->context_p : nullptr;
  // Without a context there is no loop to tell, and this counts as success. The caller's
  // registeredEvents then still changes, but no event will come from it.
  if (c == nullptr) return MQCLIENT_OK;
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = opcode;
  cmd.arg.fdArg.fd = s->ref.fd;
  cmd.arg.fdArg.events = events;
  // The receiver is chosen from registeredEvents and not from the events argument, so the caller
  // must update that field first. After WRITE is dropped, even the unregister command names the
  // upper callback. The pointers are copied into the command now; a later change of t->upcall
  // needs a new registration.
  if (s->registeredEvents & _MQCLIENT_FD_WRITE) {
    cmd.u.func.func_p = (void *)socketFdCallback;
    cmd.u.func.user_p = t;
  } else {
    cmd.u.func.func_p = (void *)t->upcall;
    cmd.u.func.user_p = t->upcallUser_p;
  }
  return _mqClient_sendInterThreadCmd(c, &cmd, sizeof cmd.u.func, queued, label) == 0 ? MQCLIENT_OK
                                                                                       : MQCLIENT_FAIL;
}

// Adds events to those already wanted. WRITE makes the commands name socketFdCallback; READ alone
// makes them name the upper layer's callback.
int registerEvents(_mqClient_transportOwner_t *, _mqClient_transport_t *t, uint32_t events) {
  _mqClient_socket_t *s = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "_mqClient_socket_registerForFdEvents, fd %d%s, events %u, callback '%p', user data '%p' for session '%s'",
               s->ref.fd, s->registerable ? "" : " (not registerable)", events, (void *)t->upcall,
               t->upcallUser_p, ownerName(s));
  // Success without effect: the request is not remembered, so events asked for before a socket
  // exists must be asked for again later.
  if (!s->registerable || s->ref.fd < 0) return MQCLIENT_OK;
  _mqClient_context_t *c = s->owner_p != nullptr ? s->owner_p->context_p : nullptr;
  // Checked only when the application has not installed its own registration function, and before
  // registeredEvents changes, so a refusal leaves the record as it was.
  if (c != nullptr && c->fdFuncInfo.regFdFunc_p == nullptr && _mqClient_logTooManyFds(c, s->ref.fd) != 0)
    return MQCLIENT_FAIL;
  // Only the two lasting events are kept. RESUMEREAD is a one-time request and must not come back
  // when reRegister replays this field.
  s->registeredEvents |= events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  // RESUMEREAD alone is the "read again next pass" request of the loop.
  uint32_t post = (events & _MQCLIENT_FD_RESUMEREAD) ? _MQCLIENT_FD_EVENT_MUST_READ
                                                     : (events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE));
  if (post == 0) return MQCLIENT_OK;
  return postRegistration(t, _MQCLIENT_EVENTPROC_FD_EVENT_REG, post, "_mqClient_context_registerForFdEvents");
}

// Takes events away, both from the record and from the loop. The socket stays open and other
// registered events remain.
int unregisterEvents(_mqClient_transportOwner_t *, _mqClient_transport_t *t, uint32_t events) {
  _mqClient_socket_t *s = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_socket_unregisterForFdEvents, fd %d, events %u for session '%s'",
               s->ref.fd, events, ownerName(s));
  if (s->ref.fd < 0) return MQCLIENT_OK;
  events &= _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE;
  _mqClient_context_t *c = s->owner_p != nullptr ? s->owner_p->context_p : nullptr;
  // On the context thread the events stop at once, so a callback already
  // selected in this pass cannot see them again.
  if (c != nullptr && c->fdFuncInfo.unregFdFunc_p == nullptr && _mqClient_isContextThread(c))
    _mqClient_removeFdEvents(c, s->ref.fd, events);
  // Cleared before posting, since postRegistration looks at what is left: once WRITE is gone, the
  // command carries the upper layer's callback.
  s->registeredEvents &= ~events;
  return postRegistration(t, _MQCLIENT_EVENTPROC_FD_EVENT_UNREG, events, "_mqClient_socket_unregisterForFdEvents");
}

// Ends one connect attempt or the whole connection. The state and the address list stay, so
// connectNext can go on with the next address. A second call finds fd -1 and returns early.
void releaseSocket(_mqClient_socket_t *s) {
  s->registerable = false;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_socket_release : fd = %d", s->ref.fd);
  if (s->ref.fd < 0) return;
  _mqClient_context_t *c = s->owner_p != nullptr ? s->owner_p->context_p : nullptr;
  shutdown(s->ref.fd, SHUT_RDWR);
  _mqClient_context_leaveWaitSet(c, s->ref.fd);
  if (c == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "session or context null in _mqClient_socket_close.");
  } else {
    _MQCLIENT_MUTEX_LOCK(&c->mutex);
    // Commands still queued for this descriptor must go before close: the system may give the same
    // number to the next socket, and an old command would then act on that one.
    _mqClient_purgeFdFromCmdList(c, s->ref.fd);
    _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
    // The registration goes with the descriptor, before its number can be
    // handed out again: a closed descriptor left in the loop's set fails
    // the loop's wait, and a closer that did not unregister first (an HTTP
    // connection reopening its socket) would leave it there.
    if (_mqClient_isContextThread(c) && c->fdFuncInfo.unregFdFunc_p == nullptr)
      _mqClient_unregisterFdInternal(c, s->ref.fd, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE, nullptr, nullptr);
  }
  close(s->ref.fd);
  // Cleared together with the events, so a new attempt does not inherit WRITE or READ from the
  // closed socket.
  s->ref.fd = -1;
  s->registeredEvents = 0;
}

// Tries the addresses from the current index on.
int connectNext(_mqClient_transport_t *t) {
  // Needs addrs filled and addrIndex set. MQCLIENT_OK means a connect was started and WRITE is
  // registered, not that the peer has answered. On success the index stays on the address in use,
  // so a later refusal can step past it; on failure it equals the count.
  _mqClient_socket_t *s = rec(t);
  std::string hostName(s->host.host_p ? s->host.host_p : "", s->host.host_p ? s->host.hostLen : 0);
  for (; s->addrIndex < s->addrs.count; ++s->addrIndex) {
    // A copy, so that a failed attempt leaves s->host untouched; the address goes into the record
    // only once the attempt is under way.
    _mqClient_hostAddr_t peer = s->host;
    peer.addr = s->addrs.addrs_p[s->addrIndex];
    *_mqClient_sockAddr_portPtr(&peer.addr) = htons((uint16_t)s->host.port);
    char ip[128];
    _mqClient_sockAddrStorage_getIpAddrAsString(&peer.addr, ip, sizeof ip);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Attempting socket connect for host['%s'] host Port['%d'] with ipAddr '%s' family['%s'] ip_port['%d'] attempt %d of %d",
                 hostName.c_str(), s->host.port, ip, peer.addr.ss_family == AF_INET6 ? "IPv6" : "IPv4",
                 s->host.port, (int)s->addrIndex + 1, (int)s->addrs.count);
    const _mqClient_hostAddr_t *bind_p = s->owner_p != nullptr ? s->owner_p->bind_p : nullptr;
    int fd = _mqClient_createSocket(_MQCLIENT_TRANSPORT_KIND_TCP, peer.addr.ss_family, bind_p, false);
    // No descriptor exists yet, so there is nothing to release before the next address.
    if (fd < 0) continue;
    s->ref.fd = fd;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s', fd %d allocated for connect to '%s'", ownerName(s), fd, ip);
    bool ok = true;
    // Options are set before the connect because TCP negotiates window scaling in its handshake,
    // and a receive buffer set later could not influence that. The first option to fail skips the
    // rest, including the connect. A buffer size of 0 leaves the system's value in place.
    if (s->noDelay && _mqClient_setTcpNoDelay(fd) != 0) ok = false;
    if (ok && s->owner_p != nullptr && s->owner_p->sndBufSize != 0 &&
        _mqClient_setSendBufSize(fd, s->owner_p->sndBufSize) != 0)
      ok = false;
    if (ok && s->owner_p != nullptr && s->owner_p->rcvBufSize != 0 &&
        _mqClient_setRcvBufSize(fd, s->owner_p->rcvBufSize) != 0)
      ok = false;
    // Must be set before registerEvents is called below, which otherwise reports success without
    // posting anything; the WRITE event that completes the connect would then never arrive.
    s->registerable = true;
    if (ok) {
      // 0 is an immediate connect and 2 one still in progress; other results count as a failed
      // address. The immediate case also leaves the state alone and waits for WRITE, so both take
      // the same path through socketFdCallback.
      int rc = _mqClient_connectSocket(fd, &peer);
      if (rc == 0)
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Connect succeeded immediately on a non-blocking socket when EINPROGRESS expected");
      else if (rc != 2)
        ok = false;
    }
    if (ok) {
      char local[128] = "";
      _mqClient_getSockNameAsIpPortString(fd, &peer, local, sizeof local);
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Local connection address '%s' for fd %d, session '%s'", local, fd,
                   ownerName(s));
      if (registerEvents(s->owner_p, t, _MQCLIENT_FD_WRITE) == MQCLIENT_OK) {
        // Records the address really used, which the peer text and the address handed back by
        // socketOpen are taken from.
        s->host.addr = peer.addr;
        return MQCLIENT_OK;
      }
    }
    // Every failed step after the socket was created lands here, so its descriptor is closed
    // before the next one is made.
    releaseSocket(s);
  }
  return MQCLIENT_FAIL;
}

// Receives events while WRITE is registered. It settles the outcome of a pending connect, then
// forwards what is left; an event without WRITE passes unchanged.
void socketFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p) {
  auto *t = static_cast<_mqClient_transport_t *>(user_p);
  _mqClient_socket_t *s = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "socketFdCallback on fd=%d, events=%d, transport_p=%p, name='%s'", fd,
               (int)events, (void *)t, t->name);
  if (events & _MQCLIENT_FD_WRITE) {
    // A WRITE event without a descriptor cannot mean a completed connect, so the layer above gets
    // an error in its place.
    if (s->ref.fd < 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE, "Invalid file descriptor");
      events = (events & ~_MQCLIENT_FD_WRITE) | _MQCLIENT_FD_ERROR;
    } else if (s->state != 2 && s->state != 3) {
      // Writability alone does not prove success, because a refused connect makes the socket
      // writable too; the result has to be asked for. States 2 and 3 have passed this check
      // already, or came from an accepted socket.
      if (_mqClient_getConnectResult(s->ref.fd) != 0) {
        // With three addresses and the first refused, 0 + 1 < 3 holds: the index becomes 1 and
        // connectNext tries the second and, if need be, the third. When the last one is refused,
        // the error goes up.
        if (s->addrIndex + 1 < s->addrs.count) {
          if (unregisterEvents(s->owner_p, t, _MQCLIENT_FD_WRITE) == MQCLIENT_OK) {
            releaseSocket(s);
            // A connect after c-ares stays marked as one: its close must
            // still destroy the channel.
            if (s->state != 1) s->state = 0;
            ++s->addrIndex;
            // Returning here hides the refusal: a new connect is pending and its own WRITE event
            // will come back to this callback.
            if (connectNext(t) == MQCLIENT_OK) return;
          } else {
            MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Socket connect for host['%s'] failed to unregister FD[%d] for events[%d]",
                         s->hostText_p ? s->hostText_p : "", fd, (int)_MQCLIENT_FD_WRITE);
          }
        }
        // WRITE is replaced and not merely joined by ERROR, so the layer above cannot take the
        // event for a finished connect. READ|WRITE, for example, becomes READ|ERROR.
        events = (events & ~_MQCLIENT_FD_WRITE) | _MQCLIENT_FD_ERROR;
      } else {
        // Keeps the trace of an asynchronous lookup: 1 becomes 3 and 0 becomes 2. Both count as
        // connected.
        s->state = s->state == 1 ? 3 : 2;
      }
    }
  }
  _mqClient_transport_upcall(t, context, fd, events);
}

// Success means different things on the two paths: with asynchronous DNS only the lookup has been
// started, otherwise a connect is under way. host_p receives the address on the second path alone.
int socketOpen(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, _mqClient_hostAddr_t *host_p) {
  _mqClient_socket_t *s = rec(t);
  // c-ares needs the context's loop to watch its sockets.
  bool async = owner_p != nullptr && owner_p->asyncDns && owner_p->context_p != nullptr;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_socket_open '%s': session = '%p', useAsyncDNS='%d'", t->name,
               (void *)owner_p, async ? 1 : 0);
  s->ref.readErrorLogLevel = t->connErrorLogLevel;
  s->ref.layerName = t->name;
  s->owner_p = owner_p;
  _mqClient_resolver_release(s);  // a lookup of an earlier open that was never closed
  s->state = 0;
  s->registeredEvents = 0;
  s->addrIndex = 0;
  // The list and the text of an earlier open are freed here, because the record may be opened
  // again.
  _mqClient_addrList_free(&s->addrs);
  free(s->hostText_p);
  // A plain structure copy: the host name in it still points to the caller's memory, and
  // connectNext reads it again on later attempts, so it must outlive them. The entry text gets a
  // copy of its own.
  s->host = *host_p;
  s->hostText_p = strdup(host_p->entryText_p ? host_p->entryText_p : "");
  // Taken by length, so the name ends at hostLen and not at a terminator.
  std::string hostName(host_p->host_p ? host_p->host_p : "", host_p->host_p ? host_p->hostLen : 0);
  if (async) {
    int family = AF_UNSPEC;
    std::string name = _mqClient_lookupName(hostName.c_str(), &family);
    // Set before the lookup starts. connectNext does not touch it, so the WRITE event that ends
    // the connect still finds 1 and turns it into 3.
    s->state = 1;
    return _mqClient_resolver_start(t, name.c_str(), family);
  }
  if (_mqClient_getAddrInfo(hostName.c_str(), &s->addrs) != 0) return MQCLIENT_FAIL;
  // A lookup can succeed and yield nothing; without this test connectNext would fail with no error
  // set for the caller.
  if (s->addrs.count == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_WARNING,
                       "Failed to get addresses to conenct to host['%s'] port['%d']", hostName.c_str(), host_p->port);
    return MQCLIENT_FAIL;
  }
  if (connectNext(t) != MQCLIENT_OK) return MQCLIENT_FAIL;
  // Gives the caller the address of the first attempt that got under way. If that one is refused
  // later, the move to another address changes s->host but not host_p.
  _mqClient_copyHostAddr(host_p, &s->host.addr);
  return MQCLIENT_OK;
}

// This layer keeps no output of its own, so there is nothing to push out.
int socketFlush(_mqClient_transport_t *) { return MQCLIENT_OK; }

// The socket goes first, while owner_p still leads to the context whose queue and wait set must
// forget it. The state is cleared last, after the log has shown it. Freed pointers are reset, so
// the record can be opened again.
int socketClose(_mqClient_transport_t *t) {
  _mqClient_socket_t *s = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_socket_close '%s': fd = %d", t->name, s->ref.fd);
  releaseSocket(s);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_socket_close '%s':, state=%d, session_p='%p' , context_p='%p'", t->name,
               s->state, (void *)s->owner_p, s->owner_p ? (void *)s->owner_p->context_p : nullptr);
  _mqClient_resolver_release(s);
  free(s->hostText_p);
  s->hostText_p = nullptr;
  _mqClient_addrList_free(&s->addrs);
  s->state = 0;
  return MQCLIENT_OK;
}

int socketWriteVector(_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *toWrite_p) {
  return _mqClient_writeVector(&rec(t)->ref, vec, count, toWrite_p);
}

int socketRead(_mqClient_transport_t *t, char *buf, uint32_t *len_p) {
  return _mqClient_readSocket(&rec(t)->ref, buf, len_p);
}

// The type behind arg_p depends on the command: an int for the descriptor and the blocking mode, a
// socket name record, a u32 for the forced failure, or a text buffer of at least 64 bytes.
int socketControl(_mqClient_transport_t *t, uint64_t command, void *arg_p) {
  _mqClient_socket_t *s = rec(t);
  switch (command) {
    case _MQCLIENT_TRANSPORT_CTL_GET_FD:
      *static_cast<int *>(arg_p) = s->ref.fd;
      // The descriptor is stored even on failure, so the caller reads -1 then.
      return s->ref.fd == -1 ? MQCLIENT_FAIL : MQCLIENT_OK;
    case _MQCLIENT_TRANSPORT_CTL_GET_SOCKNAME: {
      auto *name_p = static_cast<_mqClient_sockName_t *>(arg_p);
      socklen_t len = sizeof name_p->addr;
      if (getsockname(s->ref.fd, reinterpret_cast<sockaddr *>(&name_p->addr), &len) != 0) {
        _mqClient_logOsError(errno, "Could not get socket name for fd, error = %s");
        return MQCLIENT_FAIL;
      }
      name_p->valid = 1;
      return MQCLIENT_OK;
    }
    case _MQCLIENT_TRANSPORT_CTL_NONBLOCKING:
      return _mqClient_setNonBlocking(s->ref.fd, *static_cast<int *>(arg_p) != 0) == 0 ? MQCLIENT_OK
                                                                                        : MQCLIENT_FAIL;
    case _MQCLIENT_TRANSPORT_CTL_FORCE_FAIL: {
      if (s->ref.fd == -1) return MQCLIENT_NOT_READY;
      uint32_t drain = arg_p != nullptr ? *static_cast<uint32_t *>(arg_p) : 0;
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "socket '%s', fd=%d, FORCEFAIL '%u'", t->name, s->ref.fd, drain);
      // Both forms keep the descriptor open and registered. A nonzero value shuts both directions
      // and discards input already received; zero or a null argument ends only the sending side,
      // so the peer sees the end of the stream while its data can still be read.
      if (drain != 0) {
        shutdown(s->ref.fd, SHUT_RDWR);
        char scratch[1024];
        // MSG_DONTWAIT keeps the loop from blocking: it stops at the end of the stream (0) or when
        // nothing is left or an error occurs (-1).
        while (recv(s->ref.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
        }
      } else {
        shutdown(s->ref.fd, SHUT_WR);
      }
      return MQCLIENT_OK;
    }
    case _MQCLIENT_TRANSPORT_CTL_PEER_TEXT: {
      char ip[128];
      _mqClient_sockAddrStorage_getIpAddrAsString(&s->host.addr, ip, sizeof ip);
      snprintf(static_cast<char *>(arg_p), 64, s->host.addr.ss_family == AF_INET6 ? "%s [%s]" : "%s %s",
               s->listening ? "listen" : "IP", ip);
      return MQCLIENT_OK;
    }
    case _MQCLIENT_TRANSPORT_CTL_NOSWEEP:
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                         "Setting TPF_NOSWEEP socket option is not supported on this platform.");
      return MQCLIENT_FAIL;
    default:
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                         "socket '%s': Invalid Transport Control Commmand, %llx", t->name,
                         (unsigned long long)command);
      return MQCLIENT_FAIL;
  }
}

// The listening form: a socket bound to the entry's address that listens.
// Readiness to read means a peer waits to be accepted; the layer above
// (the session) accepts it.
int lsocketOpen(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, _mqClient_hostAddr_t *host_p) {
  _mqClient_socket_t *s = rec(t);
  s->ref.readErrorLogLevel = t->connErrorLogLevel;
  s->ref.layerName = t->name;
  s->owner_p = owner_p;
  s->state = 0;
  s->registeredEvents = 0;
  // Stays false until listen has succeeded, so a failed open does not describe itself as
  // listening.
  s->listening = false;
  std::string hostName(host_p->host_p ? host_p->host_p : "", host_p->host_p ? host_p->hostLen : 0);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_lsocket_open: hostname_p '%s', port '%d'", hostName.c_str(), host_p->port);
  free(s->hostText_p);
  s->host = *host_p;
  s->hostText_p = strdup(host_p->entryText_p ? host_p->entryText_p : "");
  _mqClient_addrList_free(&s->addrs);
  // The wildcard is not a name to look up. The address already in host_p becomes a list of one,
  // and the loop below serves both cases.
  if (hostName == "*") {
    s->addrs.addrs_p = static_cast<sockaddr_storage *>(calloc(1, sizeof(sockaddr_storage)));
    if (s->addrs.addrs_p == nullptr) return MQCLIENT_FAIL;
    s->addrs.addrs_p[0] = host_p->addr;
    s->addrs.count = 1;
  } else if (_mqClient_getAddrInfo(hostName.c_str(), &s->addrs) != 0) {
    return MQCLIENT_FAIL;
  }
  int fd = -1;
  // Stops at the first address that yields a bound socket. The increment still runs after that
  // success, so the index ends one past the address used: 1 if the first one worked. That is why
  // the address is saved inside the loop.
  for (s->addrIndex = 0; s->addrIndex < s->addrs.count && fd < 0; ++s->addrIndex) {
    _mqClient_hostAddr_t bind = s->host;
    bind.addr = s->addrs.addrs_p[s->addrIndex];
    *_mqClient_sockAddr_portPtr(&bind.addr) = htons((uint16_t)host_p->port);
    char ip[128];
    _mqClient_sockAddrStorage_getIpAddrAsString(&bind.addr, ip, sizeof ip);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Creating listen socket for host = '%s' of '%s', for ip '%s' attempt %d of %d",
                 hostName.c_str(), s->hostText_p, ip, (int)s->addrIndex + 1, (int)s->addrs.count);
    fd = _mqClient_createSocket(_MQCLIENT_TRANSPORT_KIND_LISTEN, bind.addr.ss_family, &bind, true);
    if (fd >= 0) s->host.addr = bind.addr;
  }
  if (fd < 0) return MQCLIENT_FAIL;
  if (_mqClient_listenSocket(fd) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR, "Session '%s', could not listen on fd %d",
                       ownerName(s), fd);
    // A plain close is enough: the descriptor is not in the record yet and no events were
    // registered for it.
    close(fd);
    return MQCLIENT_FAIL;
  }
  // Stored after listen has succeeded. No events are registered here; the caller has to ask for
  // READ, and as WRITE is not set, those events go directly to the upper callback.
  s->ref.fd = fd;
  s->listening = true;
  s->registerable = true;
  _mqClient_copyHostAddr(host_p, &s->host.addr);
  return MQCLIENT_OK;
}

// The server form: the socket of an accepted connection, already in the
// record. Its first WRITE event stands for a completed connect, so the
// layers above start the same way on both sides.
int serverOpen(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, _mqClient_hostAddr_t *host_p) {
  _mqClient_socket_t *s = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_socketServer_open '%s': session '%s'", t->name,
               _mqClient_transportOwner_name(owner_p));
  s->ref.readErrorLogLevel = t->connErrorLogLevel;
  s->ref.layerName = t->name;
  s->owner_p = owner_p;
  s->registeredEvents = 0;
  s->listening = false;
  free(s->hostText_p);
  s->host = *host_p;
  s->hostText_p = strdup(host_p->entryText_p ? host_p->entryText_p : "");
  // The accepted descriptor must be in the record before this open, since init leaves -1 there and
  // that fails below. On failure it stays there, for socketClose to release.
  int fd = s->ref.fd;
  if (fd < 0 || _mqClient_setNonBlocking(fd, true) != 0 || (s->noDelay && _mqClient_setTcpNoDelay(fd) != 0) ||
      (owner_p != nullptr && owner_p->sndBufSize != 0 && _mqClient_setSendBufSize(fd, owner_p->sndBufSize) != 0) ||
      (owner_p != nullptr && owner_p->rcvBufSize != 0 && _mqClient_setRcvBufSize(fd, owner_p->rcvBufSize) != 0))
    return MQCLIENT_FAIL;
  // Needed before the registration at the end, which does nothing for a socket that is not
  // registerable.
  s->registerable = true;
  char local[128] = "", peer[128] = "";
  _mqClient_getSockNameAsIpPortString(fd, &s->host, local, sizeof local);
  _mqClient_sockAddrStorage_getIpAddrAsString(&s->host.addr, peer, sizeof peer);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Local connection address '%s', peer '%s' for fd %d, session '%s'", local, peer, fd,
               ownerName(s));
  // Set to connected before WRITE is registered, so socketFdCallback skips the connect check and
  // passes the first WRITE event straight up.
  s->state = 2;
  return registerEvents(owner_p, t, _MQCLIENT_FD_WRITE);
}

}  // namespace

// Lets code outside this file continue with the address list already in the record, for which
// connectNext itself is not visible.
int _mqClient_socket_connectNext(_mqClient_transport_t *t) { return connectNext(t); }

bool _mqClient_socket_connected(const _mqClient_transport_t *t) {
  // The read function identifies the layer, as the three tables below share it; for a different
  // layer data_p would be another type and must not be cast.
  if (t == nullptr || t->ops.read != socketRead) return false;
  const _mqClient_socket_t *s = static_cast<const _mqClient_socket_t *>(t->data_p);
  // The state alone is not enough: releaseSocket leaves it at 2 or 3 but clears registerable and
  // the descriptor. A listening socket stays in state 0 and is not reported as connected.
  return (s->state == 2 || s->state == 3) && s->registerable && s->ref.fd >= 0;
}

// Only the descriptors change places; state, wanted events and callbacks stay with their records.
// Registrations made earlier still name the old record, so _mqClient_socket_reRegister has to
// follow for both.
void _mqClient_socket_swapFds(_mqClient_transport_t *a, _mqClient_transport_t *b) {
  std::swap(rec(a)->ref.fd, rec(b)->ref.fd);
}

// Binds the descriptor now in this record to the record's own callback and events. It posts
// directly instead of calling unregisterEvents, which would clear registeredEvents before they
// could be replayed.
int _mqClient_socket_reRegister(_mqClient_transport_t *t) {
  _mqClient_socket_t *s = rec(t);
  if (s->ref.fd < 0) return MQCLIENT_OK;
  // In order behind registrations posted for this fd before it moved, so
  // that none of them hands it back to the record it came from.
  int rc = postRegistration(t, _MQCLIENT_EVENTPROC_FD_EVENT_UNREG, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE,
                            "_mqClient_socket_unregisterForFdEvents", true);
  // With READ wanted, for example, both events are removed first and READ is then registered anew.
  // If the removal could not be posted, no registration follows and the failure is returned.
  uint32_t events = s->registeredEvents & (_MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  if (rc == MQCLIENT_OK && events != 0)
    rc = postRegistration(t, _MQCLIENT_EVENTPROC_FD_EVENT_REG, events, "_mqClient_context_registerForFdEvents", true);
  return rc;
}

// For a fresh record only: the memset overwrites pointers without freeing them. The descriptor
// must be set to -1 afterwards, because 0 is a valid one. noDelay survives later opens, which do
// not reset it.
void _mqClient_socket_init(_mqClient_socket_t *s, bool noDelay) {
  memset(s, 0, sizeof *s);
  s->ref.fd = -1;
  s->ref.readErrorLogLevel = MQCLIENT_LOG_NOTICE;
  s->ref.layerName = "TCP";
  s->noDelay = noDelay;
}

// The three tables differ only in their open function. Closing, reading, writing and event
// handling work on the same record, so the way it was opened shows only in its state and flags.
const _mqClient_transportOps_t _mqClient_tcpTransportOps_g = {
    socketOpen, socketFlush, socketClose, socketWriteVector, socketRead,
    registerEvents, unregisterEvents, socketControl, socketFdCallback};

const _mqClient_transportOps_t _mqClient_lsocketTransportOps_g = {
    lsocketOpen, socketFlush, socketClose, socketWriteVector, socketRead,
    registerEvents, unregisterEvents, socketControl, socketFdCallback};

const _mqClient_transportOps_t _mqClient_tcpServerTransportOps_g = {
    serverOpen, socketFlush, socketClose, socketWriteVector, socketRead,
    registerEvents, unregisterEvents, socketControl, socketFdCallback};
