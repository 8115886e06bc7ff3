// The shared-memory layer "SHM": a session and a router on one machine
// exchange the DMF byte stream through one segment that holds two byte
// rings, one per direction. Named semaphores wake a side that sleeps.
//
// Segment layout (all fields in the machine's byte order):
//   ring A at offset 0: the creator's sending ring (the attacher reads it);
//   ring B at (size of A + 28) rounded down to a multiple of 8: the
//   creator's receiving ring. The segment is both sizes + 48 bytes.
// Ring header, 18 bytes, then the data area:
//   0 read index, 4 write index, 8 size (u32 each); 12 writer waiting,
//   13 wake-up, 14 closed, 15 reader sleeps, 16 writer sleeps, 17 reserved.
// read == write means empty; one byte always stays free. Each index is
// written by one side only and published after the bytes it covers.
#pragma once

#include <cstdint>

#include "mqClientTransport.h"
#include "impl/mqClientOS.h"

#define _MQCLIENT_FIFO_MAX_SIZE 100000000u
#define _MQCLIENT_FIFO_NAME_SIZE 64

typedef struct _mqClient_fifoRing _mqClient_fifoRing_t;

// One channel's FIFO pair. Loop thread and shared-memory thread; the ring
// indexes are the only state the peer process shares.
typedef struct _mqClient_fifo {
  _mqClient_transportOwner_t *owner_p;
  _mqClient_semaphore_t *peerSem_p;  // the peer's, opened by name; owned (closed, never unlinked)
  _mqClient_semaphore_t *ownSem_p;   // the context's, which the shared-memory thread waits on; not owned
  _mqClient_fifoRing_t *tx_p;        // sending ring
  _mqClient_fifoRing_t *rx_p;        // receiving ring
  int fd;                            // -1: no segment
  void *addr_p;
  uint32_t mapSize;
  // The ring sizes as checked at open: the peer can rewrite the headers,
  // so the data areas are never taken from them again.
  uint32_t txSize, rxSize;
  // Set once a touch of the segment faulted (the peer cut it short): the
  // channel only fails from then on. Any thread.
  uint8_t lost;
  bool creator;
  _mqClient_transport_t *layer_p;
  char name[_MQCLIENT_FIFO_NAME_SIZE];     // segment name
  char peerSemName[_MQCLIENT_FIFO_NAME_SIZE];
} _mqClient_fifo_t;

void _mqClient_fifo_init(_mqClient_fifo_t *f);
// Creates (create) or attaches the segment "<base>_s<first>_<second>_f".
// sleeps: this side waits on ownSem, so the peer posts it.
int _mqClient_fifo_open(_mqClient_transportOwner_t *owner_p, const char *baseName, uint32_t first, uint32_t second,
                        bool create, _mqClient_fifo_t *f, uint32_t sendSize, uint32_t rcvSize,
                        _mqClient_semaphore_t *ownSem_p, bool sleeps);
// The creator's late opening of the attacher's semaphore "<peer base>_s".
int _mqClient_fifo_openPeerSem(_mqClient_transportOwner_t *owner_p, _mqClient_fifo_t *f, const char *peerBaseName);
// Marks the segment closed, wakes the peer, unmaps it (the creator also
// unlinks its name, and so does the attacher once the creator has ended)
// and closes the peer's semaphore. Safe on a freed record.
void _mqClient_fifo_free(_mqClient_transportOwner_t *owner_p, _mqClient_fifo_t *f);
int _mqClient_fifo_testAndClearWakeup(_mqClient_fifo_t *f);
int _mqClient_fifo_wakeSender(_mqClient_fifo_t *f);
// Bytes waiting in the receiving ring, or the closed mark set: a read has
// something to report.
bool _mqClient_fifo_rxReady(_mqClient_fifo_t *f);
const char *_mqClient_shmText(void);

extern const _mqClient_transportOps_t _mqClient_shmTransportOps_g;
