// Commands for a context's shared-memory thread.
#pragma once

#include "mqClientContextInt.h"

int32_t _mqClient_sendShmThreadCmd(_mqClient_context_t *c, _mqClient_interThreadCmd_t *cmd, uint64_t size,
                                   bool forceQueue, const char *caller);
int _mqClient_readShmThreadCmds(_mqClient_context_t *c, const char *caller);

// Adds a channel; the first one starts the shared-memory thread (and its
// semaphore). Any thread but the shared-memory thread.
int _mqClient_context_addShmChannel(_mqClient_context_t *c, _mqClient_shmChannelLink_t *link);
// Removes a channel; after the last one the context thread stops the
// shared-memory thread.
void _mqClient_context_delShmChannel(_mqClient_context_t *c, _mqClient_shmChannelLink_t *link);
// Takes the context's shared-memory number and, when the thread sleeps
// between rounds, creates the semaphore it sleeps on. Any thread.
int _mqClient_context_prepareShm(_mqClient_context_t *c);
int _mqClient_contextStopSharedMemThread(void *context_p);
void *_mqClient_contextSharedMemThread(void *context_p);
