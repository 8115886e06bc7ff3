// The inter-thread command pipe: other threads append a command record to
// the context's pending list and write one wake-up byte into a loopback
// socket pair whose read side sits in the context's event loop. The
// context thread drains the bytes, detaches the whole list and runs it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mqClientContextInt.h"

// Hooks that the SESSION_FAIL, SESSION_EVENTCALLBACK and FLOWDESTROY_FUNC commands call into. Each
// one is tested before use, so while a hook is null its command does no work and still yields 0.
_mqClient_cmdHandlers_t _mqClient_cmdHandlers_g;

namespace {

// Indexed directly by opcode, so the order here must follow the numeric opcode values. A new
// opcode needs its name at the matching position.
const char *const opcodeNames[] = {
    "WAKEUP",        "SESSION_FUNC",          "CONTEXT_FUNC",       "FD_EVENT_REG",
    "FD_EVENT_UNREG", "SESSION_FAIL",         "SESSION_EVENTCALLBACK", "FLOW_FUNC",
    "CACHESESSION_FUNC", "TRANSACTEDSESSION_FUNC", "FLOWDESTROY_FUNC", "GENERIC_FUNC"};

// Reuses a pooled record before asking malloc for one. The content is stale or uninitialised until
// the queueing step copies a whole command over it; null means that memory ran out.
_mqClient_interThreadCmd_t *takeNode() {
  void *n = _mqClient_poolStack_pop(&_mqClient_globalInfo_g.freeCmdList);
  if (n == nullptr) n = malloc(sizeof(_mqClient_interThreadCmd_t));
  return static_cast<_mqClient_interThreadCmd_t *>(n);
}

// Records go back to the process-wide pool, not to free(). Senders take and return them both with
// and without the context mutex held, so that mutex does not guard the pool.
void returnNode(_mqClient_interThreadCmd_t *n) {
  _mqClient_poolStack_push(&_mqClient_globalInfo_g.freeCmdList, n);
}

// Reads the flags first so that adding O_NONBLOCK keeps the ones already set.
bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Common failure exit of pipe creation. Negative descriptors are skipped, so it works after only
// one socket was made, and the context's copies are reset so that nothing later uses a closed
// number.
void closeBoth(_mqClient_context_t *c, int &rd, int &wr) {
  if (rd >= 0) close(rd);
  if (wr >= 0) close(wr);
  rd = wr = -1;
  c->eventProc.readFd = c->eventProc.writeFd = -1;
}

int makeSocket(_mqClient_context_t *c, const char *role, int type, int proto) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, proto);
  if (fd < 0) {
    char fmt[256];
    // The doubled percent sign survives this pass as a plain %s, which leaves a slot for the error
    // text in the format handed to the logger below.
    snprintf(fmt, sizeof fmt,
             "Could not create %s socket for internal CMD pipe, type %d, protocol %d, error = %%s",
             role, type, proto);
    _mqClient_logOsError(errno, fmt);
    return -1;
  }
  // Linux has no per-socket no-SIGPIPE option: writes use MSG_NOSIGNAL.
  if (!setNonBlocking(fd)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                       "Could not set inter-thread %s fd %d to be non-blocking in context %u", role, fd,
                       c->contextNum);
    close(fd);
    return -1;
  }
  return fd;
}

// The TCP variant: accept the write side's connection on the listening
// read socket, then wait for the connect to complete; 10 s per round.
bool tcpHandshake(_mqClient_context_t *c, int &rd, int wr) {
  bool accepted = false;
  for (;;) {
    // The same loop serves both phases: it first waits for the listener to become readable, then
    // for the connecting socket to become writable.
    struct pollfd p;
    p.fd = accepted ? wr : rd;
    p.events = accepted ? POLLOUT : POLLIN;
    p.revents = 0;
    int rc = poll(&p, 1, 10000);
    if (rc < 0) {
      // An interrupted poll starts over with a fresh 10 s, so signals can stretch the total wait.
      if (errno == EINTR) continue;
      char text[256];
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                         "Could not select during inter-thread connection setup in context %u, error = %s",
                         c->contextNum, _mqClient_osErrorText(errno, text, sizeof text));
      return false;
    }
    if (rc == 0) {
      MQCLIENT_LOG_APP(MQCLIENT_LOG_ERROR, "Timeout waiting for inter-thread fd connection in context %u",
                       c->contextNum);
      return false;
    }
    // An error flag alone ends the setup. If readiness is reported along with it, the accept or
    // the SO_ERROR query below finds out what happened.
    if ((p.revents & (POLLERR | POLLNVAL)) && !(p.revents & (POLLIN | POLLOUT))) {
      MQCLIENT_LOG_APP(MQCLIENT_LOG_ERROR, "Error waiting for inter-thread fd connection in context %u",
                       c->contextNum);
      return false;
    }
    if (!accepted) {
      int a = accept4(rd, nullptr, nullptr, SOCK_CLOEXEC);
      if (a < 0) {
        _mqClient_logOsError(errno, "Could not accept for inter-thread connection, error = %s");
        return false;
      }
      // The listener has done its job after one connection. Because rd is a reference, the caller
      // now holds the accepted socket, and its cleanup closes that one and not the old number.
      close(rd);
      rd = a;
      // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it is set
      // again.
      setNonBlocking(rd);
      accepted = true;
      continue;
    }
    // Writable only means that the connect has finished, not that it succeeded; SO_ERROR holds the
    // actual outcome, with 0 for success.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(wr, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      MQCLIENT_LOG_APP(MQCLIENT_LOG_ERROR, "Error waiting for inter-thread fd connection in context %u",
                       c->contextNum);
      return false;
    }
    return true;
  }
}

}  // namespace

// Accepts any value: with twelve names, opcode 11 gives GENERIC_FUNC and 12 gives UNKNOWN. Log
// calls can therefore pass an opcode before it has been checked.
const char *_mqClient_eventProcOpcodeName(uint32_t opcode) {
  return opcode < sizeof opcodeNames / sizeof opcodeNames[0] ? opcodeNames[opcode] : "UNKNOWN";
}

// Builds the loopback pair and stores both descriptors in the context only once everything has
// worked; on failure both are -1 and the result is -1. It does not register the read side with an
// event loop, which is left to the caller, as the repair path shows. The flag first affects only
// the log wording.
int _mqClient_createInterThreadCmdPipe(_mqClient_context_t *c, bool first) {
  bool tcp = c->interThreadProtocol == _MQCLIENT_ITP_TCP;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%sreating inter-thread CMD pipe, %s protocol, in context %u",
               first ? "C" : "Re-c", tcp ? "TCP" : "UDP", c->contextNum);
  int type = tcp ? SOCK_STREAM : SOCK_DGRAM;
  int proto = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  int rd = makeSocket(c, "read", type, proto);
  // Skipped when the read socket failed, so wr is -1 and the shared cleanup has nothing to close
  // for it.
  int wr = rd >= 0 ? makeSocket(c, "write", type, proto) : -1;
  if (rd < 0 || wr < 0) {
    closeBoth(c, rd, wr);
    return -1;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port. The getsockname call below then writes the chosen
  // port into addr, which is the address that the write socket connects to.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(rd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    _mqClient_logOsError(errno, "Could not bind to read inter-thread fd, error = %s");
    closeBoth(c, rd, wr);
    return -1;
  }
  if (getsockname(rd, (struct sockaddr *)&addr, &len) != 0) {
    _mqClient_logOsError(errno, "Could not get socket name for read inter-thread fd, error = %s");
    closeBoth(c, rd, wr);
    return -1;
  }
  if (!tcp) {
    // Connecting a datagram socket exchanges no packets. It fixes the destination, so that a plain
    // send() without an address reaches the read socket.
    if (connect(wr, (struct sockaddr *)&addr, sizeof addr) != 0) {
      _mqClient_logOsError(errno, "Could not connect write inter-thread fd, error = %s");
      closeBoth(c, rd, wr);
      return -1;
    }
  } else {
    int one = 1;
    // Without this, Nagle's algorithm could hold back a one-byte wake-up while an earlier one is
    // still unacknowledged.
    setsockopt(wr, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The write socket is non-blocking, so EINPROGRESS is a normal answer here and the handshake
    // below waits for the end of the connect.
    if (listen(rd, 1) != 0 ||
        (connect(wr, (struct sockaddr *)&addr, sizeof addr) != 0 && errno != EINPROGRESS)) {
      _mqClient_logOsError(errno, "Could not connect write inter-thread fd, error = %s");
      closeBoth(c, rd, wr);
      return -1;
    }
    if (!tcpHandshake(c, rd, wr)) {
      closeBoth(c, rd, wr);
      return -1;
    }
  }
  c->eventProc.readFd = rd;
  c->eventProc.writeFd = wr;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "%sreated inter-thread CMD pipe, %s protocol, read fd %d, write fd %d, read port %d in context %u",
               first ? "C" : "Re-c", tcp ? "TCP" : "UDP", rd, wr, (int)ntohs(addr.sin_port),
               c->contextNum);
  return 0;
}

// Runs the command at once when there is no context thread or when called on it without
// forceQueue; otherwise it queues a copy and wakes the thread. An unconfirmed command returns 0 as
// soon as it is queued, while a confirmed one blocks for its result. The caller must not hold the
// context mutex. The record passed in is modified: confirm, rc_p and errorInfo_p may change.
int32_t _mqClient_sendInterThreadCmd(_mqClient_context_t *c, _mqClient_interThreadCmd_t *cmd,
                                     uint64_t size, bool forceQueue, const char *caller) {
  bool onContextThread = _mqClient_isContextThread(c);
  if (c->contextThread.threadID.load() == 0 || (!forceQueue && onContextThread)) {
    // Nothing was added to cmdCount for a command run in place, so confirm is cleared to keep
    // execution from counting it down. The result goes straight back as the return value.
    cmd->confirm = 0;
    return _mqClient_executeInterThreadCmd(c, cmd, caller, size);
  }
  if (forceQueue && onContextThread) cmd->confirm = 0;  // never wait for ourselves
  // Taken before the mutex is locked, so a failed allocation returns with nothing queued and
  // nothing to undo.
  _mqClient_interThreadCmd_t *node = _mqClient_takeInterThreadCmdNode();
  if (node == nullptr) return -1;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sending opcode %s (%u), size %d, %s, to context %u thread from %s",
               _mqClient_eventProcOpcodeName(cmd->opcode), cmd->opcode, (int)size,
               cmd->confirm ? "confirmed" : "not confirmed", c->contextNum, caller);
  // A confirmed node points into this stack variable, so this function must not return before the
  // command has been run or taken off the list.
  _mqClient_cmdResult_t result;
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  if (c->contextThread.threadID.load() == 0) {
    // The context thread ended after the look above, and the context's
    // destroy may have run its list already: nobody would run a command
    // queued now, so it runs here, as it would have at the start.
    _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
    returnNode(node);
    cmd->confirm = 0;
    return _mqClient_executeInterThreadCmd(c, cmd, caller, size);
  }
  // Queueing and the wake-up byte share one hold of the mutex. The reader drains and detaches
  // under the same mutex, so it cannot see the command halfway between the two steps.
  _mqClient_queueInterThreadCmd(c, node, cmd, size, &result, &c->cmdHead_p, &c->cmdTail_p);
  char byte = 0;
  ssize_t n;
  do {
    n = send(c->eventProc.writeFd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n != 1 && !(n < 0 && errno == EAGAIN)) {
    // The pipe is broken: run the command here instead.
    if (n < 0) {
      char text[256];
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_WARNING,
                         "Could not write opcode %s (%u) to event fd %d, error = %s",
                         _mqClient_eventProcOpcodeName(cmd->opcode), cmd->opcode, c->eventProc.writeFd,
                         _mqClient_osErrorText(errno, text, sizeof text));
    } else {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Could not write opcode %s (%u), size %u, wrote %d, to event fd %d fpr context %u",
                         _mqClient_eventProcOpcodeName(cmd->opcode), cmd->opcode, (unsigned)size,
                         (int)n, c->eventProc.writeFd, c->contextNum);
    }
    // The mutex has been held since queueing, so the node is still on the list. The search keeps
    // the predecessor because links run forward only, and the tail moves back if the node was
    // last.
    _mqClient_interThreadCmd_t *prev = nullptr;
    for (_mqClient_interThreadCmd_t *p = c->cmdHead_p; p != nullptr; prev = p, p = p->next_p) {
      if (p != node) continue;
      if (prev) prev->next_p = p->next_p; else c->cmdHead_p = p->next_p;
      if (c->cmdTail_p == p) c->cmdTail_p = prev;
      break;
    }
    returnNode(node);
    // Takes back the increment made while queueing, since the direct run below no longer counts as
    // confirmed.
    if (cmd->confirm) --c->cmdCount;
    _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
    cmd->confirm = 0;
    cmd->rc_p = nullptr;
    cmd->errorInfo_p = nullptr;
    return _mqClient_executeInterThreadCmd(c, cmd, caller, size);
  }
  // A full socket buffer (EAGAIN) already holds wake-up bytes: the loop
  // will wake and find this command on the list.
  return _mqClient_awaitInterThreadCmd(c, cmd, &c->contextThread, _mqClient_readInterThreadCmds,
                                       true, &result, caller);
}

// Adds the out-of-resources error to the plain allocation, so a caller that gets null only has to
// return its failure code.
_mqClient_interThreadCmd_t *_mqClient_takeInterThreadCmdNode(void) {
  _mqClient_interThreadCmd_t *node = takeNode();
  if (node == nullptr)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_RESOURCES, MQCLIENT_LOG_ERROR,
                       "Unable to allocate size of %u memory", (unsigned)sizeof *node);
  return node;
}

// Requires the context mutex, because it changes the list and cmdCount. The list ends are passed
// in by address, so the same steps can serve another list, but the count is the context's own. The
// command is copied, so an unconfirmed sender may drop its record afterwards.
void _mqClient_queueInterThreadCmd(_mqClient_context_t *c, _mqClient_interThreadCmd_t *node,
                                   _mqClient_interThreadCmd_t *cmd, uint64_t size,
                                   _mqClient_cmdResult_t *result,
                                   _mqClient_interThreadCmd_t **head_pp,
                                   _mqClient_interThreadCmd_t **tail_pp) {
  // Starts out as failed with an empty error, so a result that was never filled in does not read
  // as success.
  result->rc = -1;
  memset(&result->error, 0, sizeof result->error);
  if (cmd->confirm) {
    // Set before the copy below, so that the queued node carries the pointers to the sender's
    // result.
    cmd->rc_p = &result->rc;
    cmd->errorInfo_p = &result->error;
    ++c->cmdCount;
  } else {
    cmd->rc_p = nullptr;
    cmd->errorInfo_p = nullptr;
  }
  memcpy(node, cmd, sizeof *node);
  node->next_p = nullptr;
  // The list runner hands this value on as the size argument when it executes the node.
  node->size = size;
  if (*tail_pp != nullptr)
    (*tail_pp)->next_p = node;
  else
    *head_pp = node;
  *tail_pp = node;
}

// Entered with the context mutex held and leaves with it released on each path. The wait ends when
// execution signals cmdCond; if the thread has gone, this sender drains the list itself through
// readCmds, which fills in its own result if the command was still pending.
int32_t _mqClient_awaitInterThreadCmd(_mqClient_context_t *c, const _mqClient_interThreadCmd_t *cmd,
                                      _mqClient_threadInfo_t *thread,
                                      int (*readCmds)(_mqClient_context_t *, const char *),
                                      bool forgetGoneThread, _mqClient_cmdResult_t *result,
                                      const char *caller) {
  if (!cmd->confirm) {
    _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
    return 0;
  }
  // Counted until we are done with the context, so that its destruction
  // never frees it under a sender that is still looking at it.
  ++c->confirmedSenders;
  uint64_t expiry = _mqClient_condition_calcAbsExpTime(&c->cmdCond);
  for (;;) {
    int w = _mqClient_condition_wait(&c->cmdCond, expiry, caller);
    if (w == 0 && thread->threadID.load() != 0) break;
    bool alive = thread->created.load() && thread->running.load();
    // A timeout alone is no failure: while the thread lives and the context is not being
    // destroyed, the wait begins again with a new expiry, so a slow command can block for many
    // periods.
    if (w != 0 && alive && !c->destroying) {
      expiry = _mqClient_condition_calcAbsExpTime(&c->cmdCond);
      continue;
    }
    // The thread is gone: run what is pending, this command too.
    _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
    // With the ID at 0, later sends run their commands directly and no longer queue them for a
    // thread that has ended.
    if (forgetGoneThread && !thread->created.load()) thread->threadID.store(0);
    // The reader passed by the send function locks the context mutex itself, which is why it was
    // released above. It is taken again only to update confirmedSenders.
    readCmds(c, caller);
    _MQCLIENT_MUTEX_LOCK(&c->mutex);
    break;
  }
  --c->confirmedSenders;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  // Execution stored its last error in the result. Restoring it here lets the sender look up the
  // reason as if it had made the call itself.
  if (result->rc != 0) _mqClient_error_restore(&result->error);
  return result->rc;
}

// Event-loop entry for the read side. The opaque handle is resolved first, so an event for an
// unknown context is logged and dropped. user_p is the caller name used in logging, given at
// registration.
void _mqClient_InterThreadCmdPipe_cb(mqClient_opaqueContext context, int fd, uint32_t events,
                                     void *user_p) {
  _mqClient_context_t *c = _mqClient_contextLookup(context);
  if (c == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad context pointer '%p' in mqClient_context_processEventsWait", context);
    return;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Context %u woke up on inter-thread event, fd %d", c->contextNum, fd);
  _mqClient_readInterThreadCmds(c, static_cast<const char *>(user_p));
}

// Context mutex held. Replaces a broken pipe; -1 when that failed.
static int repairPipe(_mqClient_context_t *c) {
  int oldRd = c->eventProc.readFd;
  // The old descriptor must leave the event loop before it is closed, because the sockets created
  // next may get the same number. If the application's unregister function fails, the old pipe
  // stays in place.
  if (c->fdFuncInfo.unregFdFunc_p != nullptr) {
    if (c->fdFuncInfo.unregFdFunc_p(c->fdFuncInfo.user_p, oldRd, MQCLIENT_FD_EVENT_READ) != MQCLIENT_OK)
      return -1;
  } else if (oldRd >= 0 && (uint32_t)oldRd < c->eventProc.fdFlagsSize) {
    // Clears only bit 0, the read interest: a flag value of 3 becomes 2.
    c->eventProc.fdFlags_p[oldRd] &= (uint8_t)~1u;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Unregister events %u, fd %d  in context %u", 1u, oldRd, c->contextNum);
  }
  if (oldRd >= 0) close(oldRd);
  if (c->eventProc.writeFd >= 0) close(c->eventProc.writeFd);
  c->eventProc.readFd = c->eventProc.writeFd = -1;
  if (_mqClient_createInterThreadCmdPipe(c, false) != 0) return -1;
  if (c->fdFuncInfo.regFdFunc_p != nullptr)
    return c->fdFuncInfo.regFdFunc_p(c->fdFuncInfo.user_p, c->eventProc.readFd, MQCLIENT_FD_EVENT_READ,
                                     _mqClient_InterThreadCmdPipe_cb,
                                     (void *)"_mqClient_InterThreadCmdPipe_cb") == MQCLIENT_OK
               ? 0
               : -1;
  // Without application fd functions the new read side goes to the context's own loop instead.
  _mqClient_setPipeReadFd(c, c->eventProc.readFd);
  return 0;
}

// Drains the wake-up bytes and detaches the list under the mutex, then runs the commands after
// unlocking, since execution takes the mutex itself. Call it without the mutex held. One wake-up
// may serve many commands, and a wake-up that finds an empty list does nothing.
int _mqClient_readInterThreadCmds(_mqClient_context_t *c, const char *caller) {
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  if (c->eventProc.readFd >= 0) {
    // The bytes carry no information and are thrown away. Over TCP one read can swallow many
    // wake-ups, while over UDP each read takes a single datagram.
    char scratch[sizeof(_mqClient_interThreadCmd_t)];
    for (;;) {
      ssize_t n = recv(c->eventProc.readFd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n == 0) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO,
                           "Peer closed socket (receive from), fd %d, cannot read", c->eventProc.readFd);
      } else {
        char text[256];
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                           "Could not receive from socket %d, error = %s", c->eventProc.readFd,
                           _mqClient_osErrorText(errno, text, sizeof text));
      }
      // Saved for the log message, because the repair overwrites readFd.
      int brokenFd = c->eventProc.readFd;
      if (repairPipe(c) != 0) {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Read failed from pipe fd %d due to '%s'", brokenFd,
                     mqClient_getLastErrorInfo()->errorStr);
        // The list has not been detached at this point, so its commands stay pending for a later
        // read.
        _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
        return -1;
      }
      // Wake-up bytes lost with the old pipe do not matter: the commands are on the list, which is
      // run next.
      break;
    }
  }
  // Taking the whole list at once means that commands queued while these run, including by the
  // commands themselves, wait for the next wake-up.
  _mqClient_interThreadCmd_t *list = c->cmdHead_p;
  c->cmdHead_p = c->cmdTail_p = nullptr;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  _mqClient_runInterThreadCmdList(c, list, caller);
  return 0;
}

// Runs a detached list in the order it was queued. Return codes are dropped here, since a
// confirmed command delivers its own through rc_p.
void _mqClient_runInterThreadCmdList(_mqClient_context_t *c, _mqClient_interThreadCmd_t *list,
                                     const char *caller) {
  while (list != nullptr) {
    // Read before the node is returned, because another sender may take it from the pool at once
    // and overwrite its link.
    _mqClient_interThreadCmd_t *next = list->next_p;
    _mqClient_executeInterThreadCmd(c, list, caller, list->size);
    returnNode(list);
    list = next;
  }
}

// Runs one command on the calling thread, which is the context thread or a sender that stands in
// for it. The context mutex must not be held, as the fd cases and the confirmation lock it. A
// target handle that no longer resolves is logged and counts as success, with rc 0.
int32_t _mqClient_executeInterThreadCmd(_mqClient_context_t *c, _mqClient_interThreadCmd_t *cmd,
                                        const char *caller, uint64_t size) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Processing command %s (%u) size %u from %s",
               _mqClient_eventProcOpcodeName(cmd->opcode), cmd->opcode, (unsigned)size, caller);
  if (cmd->opcode > _MQCLIENT_EVENTPROC_GENERIC_FUNC) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Unexpected command of %u (size %u) for context %d", cmd->opcode,
                       (unsigned)size, (int)c->contextNum);
    if (size != 0) {
      const unsigned char *b = reinterpret_cast<const unsigned char *>(cmd);
      size_t limit = sizeof *cmd;
      // Dumps rows of eight bytes until size is covered: size 20 gives rows at offsets 0, 8 and
      // 16.
      for (uint64_t k = 0; k == 0 || 8 * k < size; ++k) {
        // Stops at the end of the record, whatever size claims.
        if (8 * k + 8 > limit) break;
        const unsigned char *g = b + 8 * k;
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                     "Bytes in command buffer: %02x %02x %02x %02x %02x %02x %02x %02x", g[0], g[1],
                     g[2], g[3], g[4], g[5], g[6], g[7]);
      }
    }
    return -1;
  }
  int32_t rc = 0;
  // Meaningful only for opcodes that fill u.func. The session failure and event cases use u.event
  // and ignore it.
  auto func = reinterpret_cast<_mqClient_cmdFunc>(cmd->u.func.func_p);
  switch (cmd->opcode) {
    case _MQCLIENT_EVENTPROC_WAKEUP:
      break;
    case _MQCLIENT_EVENTPROC_SESSION_FUNC: {
      // The session may have been destroyed while the command was queued, so its handle is checked
      // now. The function still receives the handle, not the looked-up object.
      void *s = _mqClient_handleLookup(cmd->arg.ptr_p, _MQCLIENT_HANDLE_SESSION);
      if (s == nullptr)
        MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                     "_mqClient_executeInterThreadCmd(_MQCLIENT_EVENTPROC_SESSION_FUNC) for invalid session pointer '%p'",
                     cmd->arg.ptr_p);
      else if (func)
        rc = func(cmd->arg.ptr_p);
      break;
    }
    // These three pass the argument on without a handle check, so whoever queued the command must
    // keep it valid until it has run.
    case _MQCLIENT_EVENTPROC_CONTEXT_FUNC:
    case _MQCLIENT_EVENTPROC_CACHESESSION_FUNC:
    case _MQCLIENT_EVENTPROC_GENERIC_FUNC:
      if (func) rc = func(cmd->arg.ptr_p);
      break;
    case _MQCLIENT_EVENTPROC_FD_EVENT_REG: {
      auto cb = reinterpret_cast<mqClient_context_fdCallbackFunc>(cmd->u.func.func_p);
      // Application fd functions are called without the mutex; the context's own table is changed
      // only while holding it.
      if (c->fdFuncInfo.regFdFunc_p != nullptr) {
        rc = c->fdFuncInfo.regFdFunc_p(c->fdFuncInfo.user_p, cmd->arg.fdArg.fd, cmd->arg.fdArg.events,
                                       cb, cmd->u.func.user_p);
      } else {
        _MQCLIENT_MUTEX_LOCK(&c->mutex);
        _mqClient_registerFdInternal(c, cmd->arg.fdArg.fd, cmd->arg.fdArg.events, cb, cmd->u.func.user_p);
        _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
      }
      break;
    }
    case _MQCLIENT_EVENTPROC_FD_EVENT_UNREG: {
      auto cb = reinterpret_cast<mqClient_context_fdCallbackFunc>(cmd->u.func.func_p);
      if (c->fdFuncInfo.unregFdFunc_p != nullptr) {
        rc = c->fdFuncInfo.unregFdFunc_p(c->fdFuncInfo.user_p, cmd->arg.fdArg.fd, cmd->arg.fdArg.events);
      } else {
        _MQCLIENT_MUTEX_LOCK(&c->mutex);
        _mqClient_unregisterFdInternal(c, cmd->arg.fdArg.fd, cmd->arg.fdArg.events, cb, cmd->u.func.user_p);
        _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
      }
      break;
    }
    case _MQCLIENT_EVENTPROC_SESSION_FAIL: {
      // Brings back the error recorded when the command was built, so the handler sees the
      // original cause.
      _mqClient_error_restore(&cmd->u.event.savedErrorInfo);
      void *s = _mqClient_handleLookup(cmd->arg.ptr_p, _MQCLIENT_HANDLE_SESSION);
      if (s == nullptr)
        MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                     "_mqClient_executeInterThreadCmd(_MQCLIENT_EVENTPROC_SESSION_FAIL) for invalid session pointer '%p'",
                     cmd->arg.ptr_p);
      else if (_mqClient_cmdHandlers_g.sessionFail)
        rc = _mqClient_cmdHandlers_g.sessionFail(s);
      break;
    }
    case _MQCLIENT_EVENTPROC_SESSION_EVENTCALLBACK: {
      _mqClient_error_restore(&cmd->u.event.savedErrorInfo);
      void *s = _mqClient_handleLookup(cmd->arg.ptr_p, _MQCLIENT_HANDLE_SESSION);
      if (s == nullptr)
        MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                     "_mqClient_executeInterThreadCmd(_MQCLIENT_EVENTPROC_SESSION_EVENTCALLBACK) for invalid session pointer '%p'",
                     cmd->arg.ptr_p);
      else if (_mqClient_cmdHandlers_g.invokeSessionCallback)
        _mqClient_cmdHandlers_g.invokeSessionCallback(s, cmd->u.event.callback_p, &cmd->u.event.eventInfo,
                                                      cmd->u.event.callbackUser_p);
      // The command owns the info string except for acknowledgement events, so it is freed here
      // even when the session has gone or no handler is set.
      if (cmd->u.event.eventInfo.sessionEvent != MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT)
        free(const_cast<char *>(cmd->u.event.eventInfo.info_p));
      cmd->u.event.eventInfo.info_p = nullptr;
      break;
    }
    case _MQCLIENT_EVENTPROC_FLOW_FUNC: {
      void *f = _mqClient_handleLookup(cmd->arg.ptr_p, _MQCLIENT_HANDLE_FLOW);
      if (f == nullptr)
        MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                     "_mqClient_executeInterThreadCmd(_MQCLIENT_EVENTPROC_FLOW_FUNC) for invalid flow pointer '%p'",
                     cmd->arg.ptr_p);
      else if (func)
        rc = func(cmd->arg.ptr_p);
      break;
    }
    case _MQCLIENT_EVENTPROC_TRANSACTEDSESSION_FUNC: {
      void *t = _mqClient_handleLookup(cmd->arg.ptr_p, _MQCLIENT_HANDLE_TRANSACTED_SESSION);
      if (t == nullptr)
        MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                     "_mqClient_executeInterThreadCmd(_MQCLIENT_EVENTPROC_TRANSACTEDSESSION_FUNC) for invalid transacted session pointer '%p'",
                     cmd->arg.ptr_p);
      else if (func)
        rc = func(t);
      break;
    }
    case _MQCLIENT_EVENTPROC_FLOWDESTROY_FUNC:
      if (_mqClient_cmdHandlers_g.flowDestroy) rc = _mqClient_cmdHandlers_g.flowDestroy(cmd->arg.ptr_p);
      break;
  }
  // The result and error are written before the count drops, because the released sender reads
  // them from its stack and then returns, which ends the life of both targets.
  if (cmd->confirm) {
    if (cmd->rc_p) *cmd->rc_p = rc;
    if (rc != 0 && cmd->errorInfo_p) *cmd->errorInfo_p = *mqClient_getLastErrorInfo();
    _MQCLIENT_MUTEX_LOCK(&c->mutex);
    if (c->cmdCount == 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Command count zero for context %d", (int)c->contextNum);
    } else {
      --c->cmdCount;
    }
    // All confirmed senders share the count. With two outstanding, the first completion takes it
    // from 2 to 1 and wakes nobody; the second reaches 0 and releases the waiters.
    if (c->cmdCount == 0) _mqClient_condition_releaseBlockedWaiters(&c->cmdCond, "_mqClient_executeInterThreadCmd");
    _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  }
  return rc;
}

// Used at teardown: takes the read side out of the application's loop, then executes what is still
// queued instead of dropping it, so that confirmed senders get their answers and event strings are
// freed.
int _mqClient_freeInterThreadCmdPipeResource(_mqClient_context_t *c) {
  if (c->eventProc.readFd >= 0 && c->fdFuncInfo.unregFdFunc_p != nullptr)
    c->fdFuncInfo.unregFdFunc_p(c->fdFuncInfo.user_p, c->eventProc.readFd, MQCLIENT_FD_EVENT_READ);
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  _mqClient_interThreadCmd_t *list = c->cmdHead_p;
  c->cmdHead_p = c->cmdTail_p = nullptr;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  while (list != nullptr) {
    _mqClient_interThreadCmd_t *next = list->next_p;
    _mqClient_executeInterThreadCmd(c, list, "_mqClient_freeInterThreadCmdPipeResource", list->size);
    returnNode(list);
    list = next;
  }
  return 0;
}

// Drops pending register and unregister commands for one descriptor. It takes no lock although it
// edits the list and cmdCount, so the caller must hold the context mutex.
void _mqClient_purgeFdFromCmdList(_mqClient_context_t *c, int fd) {
  _mqClient_interThreadCmd_t *prev = nullptr, *p = c->cmdHead_p;
  while (p != nullptr) {
    _mqClient_interThreadCmd_t *next = p->next_p;
    // The opcode decides first, because other commands use arg for a pointer and not for a
    // descriptor.
    bool fdCmd = p->opcode == _MQCLIENT_EVENTPROC_FD_EVENT_REG || p->opcode == _MQCLIENT_EVENTPROC_FD_EVENT_UNREG;
    if (fdCmd && p->arg.fdArg.fd == fd) {
      if (prev) prev->next_p = next; else c->cmdHead_p = next;
      // A confirmed sender of a purged command must still be released.
      if (p->confirm) {
        // A purged command reports success to its sender.
        if (p->rc_p) *p->rc_p = 0;
        if (c->cmdCount > 0 && --c->cmdCount == 0)
          _mqClient_condition_releaseBlockedWaiters(&c->cmdCond, "_mqClient_purgeFdFromCmdList");
      }
      returnNode(p);
    } else {
      // Advances only past nodes that stay, so several matches in a row are unlinked correctly.
      prev = p;
    }
    p = next;
  }
  // The last node kept, or null when none is left, which matches the empty head.
  c->cmdTail_p = prev;
}
