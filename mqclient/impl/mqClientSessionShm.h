// A session's shared-memory channel: the FIFO pair it creates before it
// logs in over TCP (or, on an accepted connection, attaches to when its
// peer's login names it), the hand-over to the "SHM" layer once the login
// is answered, and its release when the connection ends.
#pragma once

#include <atomic>
#include <cstdint>

#include "mqClientContextInt.h"
#include "transport/shmLayer.h"

struct _mqClient_session;
struct _mqClient_channel;

typedef struct _mqClient_sessionShm {
  _mqClient_fifo_t fifo;
  _mqClient_shmChannelLink_t link;
  bool linked;  // in the context's shared-memory channel list
  uint32_t fifoId;
  char baseName[_MQCLIENT_FIFO_NAME_SIZE];
  // An event is on its way to the context thread; the shared-memory thread
  // posts no second one until that thread took it.
  std::atomic<bool> readPending, writePending;
} _mqClient_sessionShm_t;

// Loop thread. Creates the FIFO pair for a shared-memory host entry (the
// connection still starts on TCP) and fills the login's shared-memory
// identity. 0 or -1.
int _mqClient_session_openShm(struct _mqClient_session *s);
// Loop thread, from the login response in state LOGIN on a shared-memory
// entry: checks the router chose shared memory, opens its semaphore and
// posts the switch. 0, or -1 with the error stored.
int _mqClient_session_startShmSwitch(struct _mqClient_session *s, struct _mqClient_channel *ch);
// Loop thread, from the login of an accepted connection's peer that names
// its FIFO pair: attaches to it when the peer may share memory with this
// session, and makes the login answer name this side. false: the peer
// stays on TCP (why is logged) and the answer says so.
bool _mqClient_session_acceptShm(struct _mqClient_session *s, struct _mqClient_channel *ch);
// Loop thread, once the answer of an attached peer's login is out: the
// TCP stack stops and the switch is posted. 0 or -1.
int _mqClient_session_startAcceptedShmSwitch(struct _mqClient_session *s, struct _mqClient_channel *ch);
// Loop thread. Takes the channel off the shared-memory thread and frees
// the FIFO pair and its names; does nothing when there is none.
void _mqClient_releaseShmChannel(struct _mqClient_session *s);
