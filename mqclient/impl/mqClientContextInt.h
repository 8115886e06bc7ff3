// The context record and the state of its event loop, timers, command pipe
// and internal threads.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "mqClientCondition.h"
#include "mqClientContext.h"
#include "mqClientInt.h"

// ---- internal threads ----
typedef struct _mqClient_threadInfo {
  std::atomic<bool> created;
  std::atomic<bool> running;
  std::atomic<pthread_t> threadID;  // 0 when none; owner of a thread-less context too
  pthread_t toJoin;
  const char *name;
} _mqClient_threadInfo_t;

typedef void *(*_mqClient_threadFunc)(void *arg_p);
int _mqClient_startThread(_mqClient_threadInfo_t *t, _mqClient_threadFunc fn, void *arg_p);
int _mqClient_stopThread(_mqClient_threadInfo_t *t);
int _mqClient_setThreadAffinity(_mqClient_threadInfo_t *t, uint64_t affinity);
void *_mqClient_contextThread(void *contextHandle_p);

// ---- timers ----
#define _MQCLIENT_TIMER_NONE 0xFFFFFFu
#define _MQCLIENT_TIMER_ID_NONE 0xFFFFFFFFu

typedef struct _mqClient_timerEntry {
  uint32_t expiryTick;
  uint32_t mode;
  uint32_t durationTicks;
  mqClient_context_timerCallbackFunc callback;
  void *user_p;
  uint32_t next, prev;
  uint32_t id;
} _mqClient_timerEntry_t;

// Two lists threaded through one entry array by index: the active list,
// ordered by expiry tick (ties in insertion order), and the free list,
// first-in first-out so a slot is reused as late as possible. The array
// grows by doubling and never shrinks. Guarded by mutex, except tickTime:
// advanced under the mutex, but read by any thread that dates a deadline.
typedef struct _mqClient_timerState {
  std::atomic<uint32_t> tickTime;
  uint32_t generation;  // bits 0-7
  uint32_t activeHead, activeTail;
  uint32_t freeHead, freeTail;
  _mqClient_timerEntry_t *entries_p;
  _mqClient_mutex_t mutex;
  uint32_t capacity;
  uint64_t baseTimeUs;
  uint32_t runningTimerId;
} _mqClient_timerState_t;

void _mqClient_timerState_init(_mqClient_timerState_t *ts);
int _mqClient_timerState_open(_mqClient_timerState_t *ts);
void _mqClient_timerState_destroy(_mqClient_timerState_t *ts);
struct _mqClient_context;
void _mqClient_timers_disableCallbacks(struct _mqClient_context *c);
inline void _mqClient_timer_disarmAll(struct _mqClient_context *c) { _mqClient_timers_disableCallbacks(c); }
int _mqClient_processTimers(struct _mqClient_context *c, uint32_t *interval_p, uint32_t *counter_p);
void _mqClient_timer_noopCallback(mqClient_opaqueContext context, void *user_p);
// Test hook: the clock the timers read (NULL restores the monotonic one).
void _mqClient_timer_setClock(uint64_t (*clock)(void));

// ---- fd callback table ----
enum : uint32_t { _MQCLIENT_CB_IN_USE = 1, _MQCLIENT_CB_MUST_READ = 2 };
#define _MQCLIENT_FD_EVENT_MUST_READ 5u  // read plus a read callback next pass

typedef struct _mqClient_callbackInfo {
  int32_t fd;
  uint32_t events;
  mqClient_context_fdCallbackFunc callback;
  void *userData;
  uint32_t status;
  int64_t listNext, listPrev;
} _mqClient_callbackInfo_t;

// A list threaded through the fd table by index, so that the table can be
// reallocated and entries moved; index -1 is the head itself.
typedef struct _mqClient_listArrayElts {
  int64_t first, last;
  _mqClient_callbackInfo_t *base_p;
  uint32_t numElts;
  uint32_t contextNum;
  const char *name;
} _mqClient_listArrayElts_t;

typedef struct _mqClient_eventProcState {
  _mqClient_callbackInfo_t *table_p;
  uint32_t capacity;
  uint32_t used;
  // Interest flags per fd (bit 0 read, bit 1 write) standing in for the
  // descriptor sets; sized on demand, so any descriptor number works.
  uint8_t *fdFlags_p;
  uint32_t fdFlagsSize;
  int32_t width;  // highest registered fd + 1
  _mqClient_listArrayElts_t mustReadList;
  _mqClient_listArrayElts_t gcList;
  _mqClient_callbackInfo_t *curCallbackInfo_p;
  uint32_t timerCheckCounter;
  uint32_t timerCheckInterval;
  bool busy;
  int readFd, writeFd;
  // poll() scratch, reused between passes.
  struct pollfd *pollFds_p;
  uint32_t pollCap;
  uint8_t *ready_p;
  uint32_t readyCap;
  // The wait set (epoll) through which the loop watches the sockets whose
  // waiting requesters may read them themselves: a requester takes a
  // socket's read interest out of the set without waking the loop, and
  // puts it back when it is done. -1 until first needed; made on the
  // context thread before any requester can see it.
  int waitSetFd;
} _mqClient_eventProcState_t;

void _mqClient_initEventProcState(_mqClient_eventProcState_t *s);
int _mqClient_createEventProcInfo(struct _mqClient_context *c);
int _mqClient_destroyEventProcInfo(struct _mqClient_context *c);
void _mqClient_registerFdInternal(struct _mqClient_context *c, int fd, uint32_t events,
                                  mqClient_context_fdCallbackFunc cb, void *user_p);
void _mqClient_unregisterFdInternal(struct _mqClient_context *c, int fd, uint32_t events,
                                    mqClient_context_fdCallbackFunc cb, void *user_p);
void _mqClient_removeFdEvents(struct _mqClient_context *c, int fd, uint32_t events);
// From now on the loop watches fd's read interest through its wait set
// (context thread). The mark ends when the read interest is unregistered
// or removed. Fails when the wait set cannot be made.
int _mqClient_context_readThroughWaitSet(struct _mqClient_context *c, int fd);
// Takes fd out of the wait set before it is closed (any thread), so that
// a copy of the descriptor held elsewhere leaves nothing behind.
void _mqClient_context_leaveWaitSet(struct _mqClient_context *c, int fd);
void _mqClient_updateFdSets(struct _mqClient_context *c, uint32_t index);
int _mqClient_logTooManyFds(struct _mqClient_context *c, int fd);
void _mqClient_setPipeReadFd(struct _mqClient_context *c, int fd);

// ---- inter-thread commands ----
enum _mqClient_eventProcOpcode : uint8_t {
  _MQCLIENT_EVENTPROC_WAKEUP = 0,
  _MQCLIENT_EVENTPROC_SESSION_FUNC = 1,
  _MQCLIENT_EVENTPROC_CONTEXT_FUNC = 2,
  _MQCLIENT_EVENTPROC_FD_EVENT_REG = 3,
  _MQCLIENT_EVENTPROC_FD_EVENT_UNREG = 4,
  _MQCLIENT_EVENTPROC_SESSION_FAIL = 5,
  _MQCLIENT_EVENTPROC_SESSION_EVENTCALLBACK = 6,
  _MQCLIENT_EVENTPROC_FLOW_FUNC = 7,
  _MQCLIENT_EVENTPROC_CACHESESSION_FUNC = 8,
  _MQCLIENT_EVENTPROC_TRANSACTEDSESSION_FUNC = 9,
  _MQCLIENT_EVENTPROC_FLOWDESTROY_FUNC = 10,
  _MQCLIENT_EVENTPROC_GENERIC_FUNC = 11,
};

typedef int (*_mqClient_cmdFunc)(void *arg_p);

// Senders fill a zeroed record on their stack; the pipe copies it into a
// pooled node. All variants share one size, that of the largest.
typedef struct _mqClient_interThreadCmd {
  struct _mqClient_interThreadCmd *next_p;  // first word: free-list link
  uint64_t size;
  uint8_t opcode;
  uint8_t confirm;
  int32_t *rc_p;
  mqClient_errorInfo_t *errorInfo_p;
  union {
    void *ptr_p;
    uint64_t raw;
    struct {
      int32_t fd;
      uint32_t events;
    } fdArg;
  } arg;
  union {
    struct {
      void *func_p;
      void *user_p;
    } func;
    struct {
      mqClient_errorInfo_t savedErrorInfo;
      mqClient_sessionEventInfo_t eventInfo;
      void *callbackUser_p;
      mqClient_sessionEventCallback callback_p;
    } event;
  } u;
} _mqClient_interThreadCmd_t;

const char *_mqClient_eventProcOpcodeName(uint32_t opcode);
int _mqClient_createInterThreadCmdPipe(struct _mqClient_context *c, bool first);
int32_t _mqClient_sendInterThreadCmd(struct _mqClient_context *c, _mqClient_interThreadCmd_t *cmd,
                                     uint64_t size, bool forceQueue, const char *caller);
void _mqClient_InterThreadCmdPipe_cb(mqClient_opaqueContext context, int fd, uint32_t events,
                                     void *user_p);
int _mqClient_readInterThreadCmds(struct _mqClient_context *c, const char *caller);
int32_t _mqClient_executeInterThreadCmd(struct _mqClient_context *c, _mqClient_interThreadCmd_t *cmd,
                                        const char *caller, uint64_t size);
int _mqClient_freeInterThreadCmdPipeResource(struct _mqClient_context *c);

// Shared by the two command channels (the pipe to the context thread and
// the shared-memory thread's list): how a sender queues a command and waits
// for it, and how the receiving thread runs what it detached.

// Where a confirmed command's result lands: on the sender's stack, filled
// in by the thread that runs the command.
typedef struct _mqClient_cmdResult {
  int32_t rc;
  mqClient_errorInfo_t error;
} _mqClient_cmdResult_t;
// Runs a list detached from a channel, in order, and gives its records
// back to the free list. No lock held.
void _mqClient_runInterThreadCmdList(struct _mqClient_context *c, _mqClient_interThreadCmd_t *list,
                                     const char *caller);
// A record from the free list (or the heap); NULL with the error set.
_mqClient_interThreadCmd_t *_mqClient_takeInterThreadCmdNode(void);
// Context mutex held. Copies cmd into node and appends it to the list at
// *head_pp / *tail_pp; a confirmed command is counted and its result will
// land in *result.
void _mqClient_queueInterThreadCmd(struct _mqClient_context *c, _mqClient_interThreadCmd_t *node,
                                   _mqClient_interThreadCmd_t *cmd, uint64_t size,
                                   _mqClient_cmdResult_t *result,
                                   _mqClient_interThreadCmd_t **head_pp,
                                   _mqClient_interThreadCmd_t **tail_pp);
// Context mutex held, released on return. An unconfirmed command is done
// (0). A confirmed one waits for thread to run it; when the thread is gone,
// what is pending runs here through readCmds (forgetGoneThread also clears
// the id of a thread that was never created, so later sends run inline).
// The command's result, its error restored when it failed.
int32_t _mqClient_awaitInterThreadCmd(struct _mqClient_context *c,
                                      const _mqClient_interThreadCmd_t *cmd,
                                      _mqClient_threadInfo_t *thread,
                                      int (*readCmds)(struct _mqClient_context *, const char *),
                                      bool forgetGoneThread, _mqClient_cmdResult_t *result,
                                      const char *caller);
void _mqClient_purgeFdFromCmdList(struct _mqClient_context *c, int fd);

// Handlers the session code supplies for commands that reach sessions,
// flows and transacted sessions; NULL ones make those commands no-ops.
typedef struct _mqClient_cmdHandlers {
  int (*sessionFail)(void *session_p);
  void (*invokeSessionCallback)(void *session_p, mqClient_sessionEventCallback cb,
                                mqClient_sessionEventInfo_t *info_p, void *user_p);
  int (*flowDestroy)(void *flow_p);
} _mqClient_cmdHandlers_t;
extern _mqClient_cmdHandlers_t _mqClient_cmdHandlers_g;

// ---- the context ----
enum _mqClient_interThreadProtocol : uint8_t {
  _MQCLIENT_ITP_DEFAULT = 0,
  _MQCLIENT_ITP_UDP = 1,
  _MQCLIENT_ITP_TCP = 2,
};

// Seam for sessions: a session lives on its context's list and counts in
// liveSessions until fully destroyed; destroy waits for liveSessions == 0.
typedef struct _mqClient_sessionLink {
  struct _mqClient_sessionLink *next_p, *prev_p;
  void *session_p;
  // Context destruction, for each session on the list: claim under the
  // context mutex (the session is alive while it is listed), false when a
  // destroy of its own was first (and it may be freed at any moment after
  // the mutex is released); then destroy, outside that mutex, only for a
  // claimed session, which stays alive until that destroy runs.
  bool (*claim)(void *session_p);
  void (*destroy)(void *session_p);
} _mqClient_sessionLink_t;

// Seam for shared-memory channels: the shared-memory thread polls every
// registered channel. hasData tells whether the receive FIFO holds data or
// signals a change; testAndClearWakeup whether the peer asked for a write
// wake-up. Both run on the shared-memory thread.
typedef struct _mqClient_shmChannelLink {
  struct _mqClient_shmChannelLink *next_p;
  mqClient_context_fdCallbackFunc callback;
  void *user_p;
  bool (*hasData)(void *user_p);
  bool (*testAndClearWakeup)(void *user_p);
} _mqClient_shmChannelLink_t;

typedef struct _mqClient_context {
  struct _mqClient_context *next_p, *prev_p;
  uint32_t contextNum;
  mqClient_context_createRegisterFdFuncInfo_t fdFuncInfo;
  bool createThread;
  int32_t shmSpin;
  uint32_t timeResMs;
  uint32_t cmdWaitTimeMs;
  uint64_t threadAffinity;
  uint64_t shmThreadAffinity;
  uint8_t interThreadProtocol;
  uint32_t sessionCount;
  _mqClient_sessionLink_t *sessionList_p;
  _mqClient_mutex_t mutex;
  _mqClient_condition_t cmdCond;
  _mqClient_eventProcState_t eventProc;
  // Grows by one for every fd callback the loop invokes; read by other
  // threads to tell whether the loop is moving at all.
  std::atomic<uint64_t> fdEventCount;
  _mqClient_timerState_t timers;
  _mqClient_threadInfo_t contextThread;
  _mqClient_threadInfo_t shmThread;
  _mqClient_semaphore_t *shmSem_p;
  bool shmSemMode;
  uint32_t semNum;
  uint32_t handle;
  uint32_t liveSessions;
  _mqClient_condition_t zeroSessionCond;
  bool destroying;
  // Pending commands (context mutex) and outstanding confirmations.
  _mqClient_interThreadCmd_t *cmdHead_p, *cmdTail_p;
  uint32_t cmdCount;
  uint32_t confirmedSenders;  // senders inside a confirmed send (context mutex)
  _mqClient_interThreadCmd_t *shmCmdHead_p, *shmCmdTail_p;
  bool mutexCreated;
  // Shared-memory channels (context mutex); the marker changes with the list.
  _mqClient_shmChannelLink_t *shmChanList_p;
  uint32_t shmChanCount;
  std::atomic<uint32_t> shmChanMarker;
  // The optional message dispatcher (mqClientMessageDispatcher.h), stopped
  // by the context's destroy after its sessions.
  struct _mqClient_messageDispatcher *dispatcher_p;
  // Set by the destroy before it stops the loop: from then on nothing
  // writes out what sessions buffer, and their flushes stop waiting.
  std::atomic<bool> loopStopping;
  // The marker of the list the shared-memory thread polls now; a remover
  // waits for it before the channel's rings go away.
  std::atomic<uint32_t> shmSeenMarker;
  // Shared-memory threads that may still touch a listed channel (context
  // mutex): counted before one starts, uncounted by the thread itself once
  // it polls no more. A remover that finds none needs no wait.
  uint32_t shmPollers;
} _mqClient_context_t;

inline _mqClient_context_t *_mqClient_contextLookup(const void *opaque) {
  return static_cast<_mqClient_context_t *>(_mqClient_handleLookup(opaque, _MQCLIENT_HANDLE_CONTEXT));
}

inline bool _mqClient_isContextThread(const _mqClient_context_t *c) {
  pthread_t t = c->contextThread.threadID.load();
  return t != 0 && pthread_equal(t, pthread_self());
}

// Adds or removes a session on the context's list (context mutex taken).
void _mqClient_context_addSession(_mqClient_context_t *c, _mqClient_sessionLink_t *link);
void _mqClient_context_removeSession(_mqClient_context_t *c, _mqClient_sessionLink_t *link);
// A session's creation begins (the global mutex held, the context found
// not being destroyed): the live count rises, and destroy waits for it.
void _mqClient_context_sessionComing(_mqClient_context_t *c);
// A session is fully gone, or its creation failed: the live count drops,
// destroy may finish.
void _mqClient_context_sessionGone(_mqClient_context_t *c);
