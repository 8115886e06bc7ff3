// The shared-memory thread's command channel: the same records as the
// command pipe, appended to a list of their own and signalled through the
// context's semaphore instead of a pipe byte.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "mqClientContextInt.h"
#include "mqClientShm.h"
#include "mqClientShmThread.h"

namespace {

bool onShmThread(const _mqClient_context_t *c) {
  pthread_t t = c->shmThread.threadID.load();
  return t != 0 && pthread_equal(t, pthread_self());
}

// Whether a shared-memory thread may still touch a listed channel. Taken
// under the mutex the thread's exit releases, so that a false answer
// orders everything the thread did before.
bool shmPolling(_mqClient_context_t *c) {
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  bool polling = c->shmPollers > 0;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  return polling;
}

}  // namespace

int _mqClient_readShmThreadCmds(_mqClient_context_t *c, const char *caller) {
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  _mqClient_interThreadCmd_t *list = c->shmCmdHead_p;
  c->shmCmdHead_p = c->shmCmdTail_p = nullptr;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  _mqClient_runInterThreadCmdList(c, list, caller);
  return 0;
}

int32_t _mqClient_sendShmThreadCmd(_mqClient_context_t *c, _mqClient_interThreadCmd_t *cmd, uint64_t size,
                                   bool forceQueue, const char *caller) {
  bool mine = onShmThread(c);
  if (c->shmThread.threadID.load() == 0 || (!forceQueue && mine)) {
    cmd->confirm = 0;
    return _mqClient_executeInterThreadCmd(c, cmd, caller, size);
  }
  if (mine) cmd->confirm = 0;
  _mqClient_interThreadCmd_t *node = _mqClient_takeInterThreadCmdNode();
  if (node == nullptr) return -1;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sending opcode %s (%u), size %d, %s, to context %u shared memory thread from %s",
               _mqClient_eventProcOpcodeName(cmd->opcode), cmd->opcode, (int)size,
               cmd->confirm ? "confirmed" : "not confirmed", c->contextNum, caller);
  _mqClient_cmdResult_t result;
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  _mqClient_queueInterThreadCmd(c, node, cmd, size, &result, &c->shmCmdHead_p, &c->shmCmdTail_p);
  if (c->shmSemMode && c->shmSem_p != nullptr) _mqClient_semPost(c->shmSem_p);
  return _mqClient_awaitInterThreadCmd(c, cmd, &c->shmThread, _mqClient_readShmThreadCmds, false,
                                       &result, caller);
}

namespace {

// The thread's private copy of the channel list, refreshed when the marker
// moves, so that callbacks run without the context mutex.
struct channelSnapshot {
  _mqClient_shmChannelLink_t **links = nullptr;
  uint32_t count = 0, cap = 0, marker = ~0u;
  void refresh(_mqClient_context_t *c) {
    _MQCLIENT_MUTEX_LOCK(&c->mutex);
    if (c->shmChanCount > cap) {
      auto *grown = static_cast<_mqClient_shmChannelLink_t **>(realloc(links, c->shmChanCount * sizeof *links));
      if (grown != nullptr) {
        links = grown;
        cap = c->shmChanCount;
      }
    }
    count = 0;
    for (_mqClient_shmChannelLink_t *l = c->shmChanList_p; l != nullptr && count < cap; l = l->next_p)
      links[count++] = l;
    marker = c->shmChanMarker.load();
    _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  }
  ~channelSnapshot() { free(links); }
};

}  // namespace

void *_mqClient_contextSharedMemThread(void *context_p) {
  const _mqClient_threadHooks_t hooks = _mqClient_globalInfo_g.hooks;
  if (hooks.threadStart) hooks.threadStart(hooks.threadStartArg_p);
  auto *c = static_cast<_mqClient_context_t *>(context_p);
  if (c == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "NULL context pointer in internal context shared memory thread");
    return nullptr;
  }
  c->shmThread.threadID.store(pthread_self());
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Entering internal context shared memory thread %08llx for context %u",
               _mqClient_threadIdNumber(), c->contextNum);
  _mqClient_setThreadAffinity(&c->shmThread, c->shmThreadAffinity);
  mqClient_opaqueContext handle = _mqClient_handleToOpaque(c->handle);
  channelSnapshot snap;
  const int32_t spin = c->shmSpin;
  while (c->shmThread.running.load()) {
    int32_t left = spin;  // rounds still allowed after this one
    for (;;) {
      _mqClient_readShmThreadCmds(c, "_mqClient_contextSharedMemThread");
      if (snap.marker != c->shmChanMarker.load()) snap.refresh(c);
      c->shmSeenMarker.store(snap.marker);
      bool readEvent = false, writeEvent = false;
      for (uint32_t i = 0; i < snap.count; ++i) {
        // A callback may have removed a channel further on.
        if (snap.marker != c->shmChanMarker.load()) break;
        _mqClient_shmChannelLink_t *l = snap.links[i];
        if (l->hasData && l->hasData(l->user_p)) {
          l->callback(handle, -1, MQCLIENT_FD_EVENT_READ, l->user_p);
          readEvent = true;
        }
        if (snap.marker != c->shmChanMarker.load()) break;  // the list changed under us
        if (l->testAndClearWakeup && l->testAndClearWakeup(l->user_p)) {
          l->callback(handle, -1, MQCLIENT_FD_EVENT_WRITE, l->user_p);
          writeEvent = true;
        }
      }
      if (!c->shmThread.running.load()) break;
      if (spin < 0) continue;  // never sleeps
      if (writeEvent) break;
      if (readEvent)
        left = spin;
      else if (left-- <= 0)
        break;
    }
    if (!c->shmThread.running.load() || spin < 0) continue;
    if (c->shmSem_p != nullptr && _mqClient_semWait(c->shmSem_p) != 0) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                   "Could not wait on semaphore in internal session shared memory thread %08llx for context %u",
                   _mqClient_threadIdNumber(), c->contextNum);
      break;
    }
  }
  // The last touch of any channel is behind this unlock: a remover that
  // finds no poller left may free the rings at once.
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  --c->shmPollers;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Exiting internal session shared memory thread %08llx for context %u",
               _mqClient_threadIdNumber(), c->contextNum);
  if (hooks.threadEnd) hooks.threadEnd(hooks.threadEndArg_p);
  return nullptr;
}

int _mqClient_context_addShmChannel(_mqClient_context_t *c, _mqClient_shmChannelLink_t *link) {
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  link->next_p = c->shmChanList_p;
  c->shmChanList_p = link;
  ++c->shmChanCount;
  c->shmChanMarker.fetch_add(1);
  bool start = !c->shmThread.created.load();
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  if (!start) {
    if (c->shmSemMode && c->shmSem_p) _mqClient_semPost(c->shmSem_p);
    return 0;
  }
  if (_mqClient_context_prepareShm(c) != 0) {
    _mqClient_context_delShmChannel(c, link);
    return -1;
  }
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  ++c->shmPollers;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  if (_mqClient_startThread(&c->shmThread, _mqClient_contextSharedMemThread, c) == 0) return 0;
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  --c->shmPollers;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  return -1;
}

int _mqClient_context_prepareShm(_mqClient_context_t *c) {
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  if (c->semNum == 0) c->semNum = _mqClient_shmNextSeqNum();
  int rc = 0;
  if (c->shmSemMode && c->shmSem_p == nullptr) {
    char name[64];
    _mqClient_shmBaseName(name, sizeof name, c->contextNum, c->semNum, 's');
    if (_mqClient_semInitShared(&c->shmSem_p, 0, name, true) != 0) {
      free(c->shmSem_p);
      c->shmSem_p = nullptr;
      rc = -1;
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  return rc;
}

int _mqClient_contextStopSharedMemThread(void *context_p) {
  auto *c = static_cast<_mqClient_context_t *>(context_p);
  if (!c->shmThread.created.load()) return 0;
  c->shmThread.running.store(false);
  if (c->shmSem_p) _mqClient_semPost(c->shmSem_p);
  return _mqClient_stopThread(&c->shmThread);
}

void _mqClient_context_delShmChannel(_mqClient_context_t *c, _mqClient_shmChannelLink_t *link) {
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  for (_mqClient_shmChannelLink_t **pp = &c->shmChanList_p; *pp != nullptr; pp = &(*pp)->next_p)
    if (*pp == link) {
      *pp = link->next_p;
      --c->shmChanCount;
      break;
    }
  link->next_p = nullptr;
  const uint32_t marker = c->shmChanMarker.fetch_add(1) + 1;
  bool last = c->shmChanCount == 0;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  // The thread may be polling the removed channel in this very round: its
  // owner frees the rings once the thread polls a list without it, or has
  // left its loop. A thread told to stop still finishes its round, so
  // being told is not enough: it is waited for too, and its exit (or a
  // semaphore post if it sleeps) ends the wait.
  if (!onShmThread(c)) {
    for (int ms = 1; shmPolling(c) && (int32_t)(c->shmSeenMarker.load() - marker) < 0; ++ms) {
      if (c->shmSem_p != nullptr) _mqClient_semPost(c->shmSem_p);
      usleep(1000);
      if (ms % 1000 == 0)
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                     "Timed out in thread=%08llx waiting for shared memory thread=%llu to advance, seq num=%d, new seq num=%d, thread running=%d, for session '%s'",
                     _mqClient_threadIdNumber(), (unsigned long long)c->shmThread.threadID.load(),
                     (int)c->shmSeenMarker.load(), (int)marker, (int)c->shmThread.running.load(), "");
    }
  }
  if (!last) return;
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_CONTEXT_FUNC;
  cmd.arg.ptr_p = c;
  cmd.u.func.func_p = (void *)_mqClient_contextStopSharedMemThread;
  _mqClient_sendInterThreadCmd(c, &cmd, sizeof cmd.u.func, false, "_mqClient_contextSharedMemDelChan");
}
