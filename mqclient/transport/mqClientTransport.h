// The stack of transport layers under one channel of a session. Each layer
// offers the same nine operations, keeps its own private record and knows
// the layer below it; the channel owner calls only the top layer. Events
// travel the other way: the lowest layer registers its descriptor with the
// context, and every fd event climbs through the layers' upcalls until it
// reaches the channel owner's fd callback.
//
// All operations except writeVector and flush run on the context thread.
// writeVector runs on the sending thread under the session mutex (the
// owner's send lock), so the context thread edits the stack under that
// lock too; a flush waits without it, so a stack replaced meanwhile is
// retired, not freed, until the last flush leaves. A layer that also
// touches its state from the context thread (compression) has its own
// mutex.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "impl/mqClientCondition.h"
#include "mqClientContext.h"
#include "impl/mqClientSocket.h"

struct _mqClient_context;
struct _mqClient_transport;

// Event bits of registrations and upcalls.
#define _MQCLIENT_FD_READ 1u
#define _MQCLIENT_FD_WRITE 2u
#define _MQCLIENT_FD_RESUMEREAD 4u
#define _MQCLIENT_FD_ERROR 8u

// Control commands: an ASCII tag in the upper bytes, a number in the low one.
#define _MQCLIENT_TRANSPORT_CTL_GET_FD 0x534F434B00000001ull
#define _MQCLIENT_TRANSPORT_CTL_GET_SOCKNAME 0x534F434B00000002ull
#define _MQCLIENT_TRANSPORT_CTL_NOSWEEP 0x534F434B00000003ull
#define _MQCLIENT_TRANSPORT_CTL_NONBLOCKING 0x534F434B00000004ull
#define _MQCLIENT_TRANSPORT_CTL_FORCE_FAIL 0x534F434B00000005ull
#define _MQCLIENT_TRANSPORT_CTL_PEER_TEXT 0x534F434B00000006ull
#define _MQCLIENT_TRANSPORT_CTL_SSL_DOWNGRADE 0x53534C0000000001ull
#define _MQCLIENT_TRANSPORT_CTL_START_COMPRESSION 0x434F4D0000000001ull

// What a layer needs of the session it serves. The session record starts
// with this, so a layer can hand it to code that expects the session.
typedef struct _mqClient_transportOwner {
  struct _mqClient_context *context_p;  // NULL: no context (tests drive the layer)
  mqClient_opaqueContext contextHandle;
  const char *name_p;                   // session log name
  int32_t sndBufSize;                   // SESSION_SOCKET_SEND_BUF_SIZE, 0 = system's
  int32_t rcvBufSize;                   // SESSION_SOCKET_RCV_BUF_SIZE, 0 = system's
  const _mqClient_hostAddr_t *bind_p;   // SESSION_BIND_IP, NULL when not set
  bool asyncDns;                        // SESSION_ASYNC_DNS: names resolved through c-ares
  int32_t compressionLevel;             // SESSION_COMPRESSION_LEVEL
  std::atomic<uint64_t> compressedBytesSent;
  std::atomic<uint64_t> compressedBytesReceived;
  // The session description for failure texts; NULL gives "".
  const char *(*describe)(struct _mqClient_transportOwner *owner_p);
  // The lock a sender holds from reading the channel's top layer until its
  // writeVector returns (the session mutex); a layer that leaves the stack
  // on the context thread relinks under it. NULL: no concurrent senders.
  _mqClient_mutex_t *sendLock_p;
  // Flushes inside the stack, and the records that left it meanwhile,
  // chained through retiredNext (send lock).
  uint32_t flushers;
  struct _mqClient_transport *retired_p;
} _mqClient_transportOwner_t;

const char *_mqClient_transportOwner_name(const _mqClient_transportOwner_t *o);
const char *_mqClient_transportOwner_describe(_mqClient_transportOwner_t *o);

typedef int (*_mqClient_transportOpenFunc)(_mqClient_transportOwner_t *owner_p,
                                           struct _mqClient_transport *t, _mqClient_hostAddr_t *host_p);
typedef int (*_mqClient_transportFlushFunc)(struct _mqClient_transport *t);
typedef int (*_mqClient_transportCloseFunc)(struct _mqClient_transport *t);
// OK with *toWrite_p lowered by the bytes taken (all, some or none).
typedef int (*_mqClient_transportWriteVectorFunc)(struct _mqClient_transport *t, struct iovec *vec,
                                                  int count, uint32_t *toWrite_p);
// OK with *len_p the bytes read (0: nothing now); FAIL on error or peer close.
typedef int (*_mqClient_transportReadFunc)(struct _mqClient_transport *t, char *buf, uint32_t *len_p);
typedef int (*_mqClient_transportEventsFunc)(_mqClient_transportOwner_t *owner_p,
                                             struct _mqClient_transport *t, uint32_t events);
typedef int (*_mqClient_transportControlFunc)(struct _mqClient_transport *t, uint64_t command, void *arg_p);

typedef struct _mqClient_transportOps {
  _mqClient_transportOpenFunc open;
  _mqClient_transportFlushFunc flush;
  _mqClient_transportCloseFunc close;
  _mqClient_transportWriteVectorFunc writeVector;
  _mqClient_transportReadFunc read;
  _mqClient_transportEventsFunc registerForFdEvents;
  _mqClient_transportEventsFunc unregisterForFdEvents;
  _mqClient_transportControlFunc control;
  mqClient_context_fdCallbackFunc fdCallback;
} _mqClient_transportOps_t;

// One layer. aboveLink_pp is the slot that holds the pointer to this layer:
// the channel's head slot for the top layer, else the `below` field of the
// layer above (which is why `below` comes first).
typedef struct _mqClient_transport {
  struct _mqClient_transport *below;
  struct _mqClient_transport **aboveLink_pp;
  _mqClient_transportOps_t ops;
  mqClient_context_fdCallbackFunc upcall;
  void *upcallUser_p;
  void *data_p;  // the layer's own record; not owned
  const char *name;
  int32_t connErrorLogLevel;
  struct _mqClient_transport *retiredNext;  // owner's retired chain
} _mqClient_transport_t;

// ---- stack editing ----
int _mqClient_channel_setTransport(_mqClient_transport_t **head_pp, const _mqClient_transportOps_t *ops,
                                   mqClient_context_fdCallbackFunc upcall, void *upcallUser_p,
                                   void *data_p, const char *name, int32_t connErrorLogLevel);
int _mqClient_channel_addTransport(_mqClient_transport_t **head_pp, const _mqClient_transportOps_t *ops,
                                   void *data_p, const char *name);
int _mqClient_channel_dropTransport(_mqClient_transport_t *t);
void _mqClient_channel_freeTransports(_mqClient_transport_t *top);
// Send lock held. The stack under top (or the one layer t, which leaves
// its stack as dropTransport does) goes: freed now, or retired until the
// last flush that may be inside it returns.
void _mqClient_transportOwner_retire(_mqClient_transportOwner_t *o, _mqClient_transport_t *top);
int _mqClient_transportOwner_leave(_mqClient_transportOwner_t *o, _mqClient_transport_t *t);
// Any thread but the context thread; takes the send lock. Flushes the
// stack at *head_pp, holding no lock while the layers wait.
int _mqClient_transportOwner_flush(_mqClient_transportOwner_t *o, _mqClient_transport_t *const *head_pp);
// Finds the layer of a name in the stack below top (top included).
_mqClient_transport_t *_mqClient_transport_find(_mqClient_transport_t *top, const char *name);

// True on a requester's thread that reads its session's socket in the
// context thread's place (mqClient_session_readWhileWaiting): a layer's
// "read again" wish is then that reader's, who reads again when a read
// filled its buffer; nothing is registered with the context for it.
bool _mqClient_readByWaiter(void);

// Shared helpers for layers that only forward an operation.
int _mqClient_transport_passFlush(_mqClient_transport_t *t);
int _mqClient_transport_passClose(_mqClient_transport_t *t);
int _mqClient_transport_passControl(_mqClient_transport_t *t, uint64_t command, void *arg_p);
// Passes an fd event up to the layer above (or the channel owner).
void _mqClient_transport_upcall(_mqClient_transport_t *t, mqClient_opaqueContext context, int fd, uint32_t events);

// ---- TCP socket layer ----
struct _mqClient_resolver;
typedef struct _mqClient_socket {
  _mqClient_socketRef_t ref;  // first: the socket calls read it
  // 0 idle, or connecting after the system resolver; 1 resolving through
  // c-ares, or connecting after it; 2 and 3 connected on those two roads.
  int32_t state;
  uint32_t registeredEvents;
  bool listening;
  bool noDelay;
  bool registerable;
  _mqClient_transportOwner_t *owner_p;
  _mqClient_hostAddr_t host;   // copy of the entry being connected
  char *hostText_p;            // owned copy of the entry text
  _mqClient_addrList_t addrs;  // resolved addresses
  uint32_t addrIndex;
  struct _mqClient_resolver *resolver_p;  // the c-ares lookup of this open, while it exists
} _mqClient_socket_t;

// The answer of control command _MQCLIENT_TRANSPORT_CTL_GET_SOCKNAME.
typedef struct _mqClient_sockName {
  uint32_t valid;
  struct sockaddr_storage addr;
} _mqClient_sockName_t;

void _mqClient_socket_init(_mqClient_socket_t *s, bool noDelay);
// A TCP layer whose socket is connected and registerable.
bool _mqClient_socket_connected(const _mqClient_transport_t *t);
// Two TCP layers exchange their sockets; each then registers its new
// socket with its own callback and events (_mqClient_socket_reRegister,
// after the caller has let go of the context's lock).
void _mqClient_socket_swapFds(_mqClient_transport_t *a, _mqClient_transport_t *b);
int _mqClient_socket_reRegister(_mqClient_transport_t *t);
extern const _mqClient_transportOps_t _mqClient_tcpTransportOps_g;
// Connects over the record's addresses from its current index on: OK once
// a connect is under way (its WRITE event registered), FAIL when none is.
int _mqClient_socket_connectNext(_mqClient_transport_t *t);

// The TCP layer's lookup through c-ares (tcpResolver.cpp). start: OK with
// the lookup under way (the answer connects the layer, a failure comes up
// as an ERROR event from the context's command pipe); FAIL, with the error
// set, when no c-ares channel could be made. release: the layer closes;
// the channel is destroyed on the context thread.
int _mqClient_resolver_start(_mqClient_transport_t *t, const char *name, int family);
void _mqClient_resolver_release(_mqClient_socket_t *s);
// Test hook: the name servers ("host:port,...") of the channels made from
// now on; NULL or "" for the system's.
void _mqClient_resolver_setServers(const char *csv);
// The listening form "LISTEN" and the server form of an accepted
// connection, whose fd the owner puts into the record before open.
extern const _mqClient_transportOps_t _mqClient_lsocketTransportOps_g;
extern const _mqClient_transportOps_t _mqClient_tcpServerTransportOps_g;

// ---- compression layer ----
struct mqClient_datablock;
typedef struct _mqClient_zipTxData {
  uint32_t total;
  uint32_t tailUsed;
  uint32_t headOffset;
  struct mqClient_datablock *head;
  struct mqClient_datablock *tail;
} _mqClient_zipTxData_t;

typedef struct _mqClient_zipRxData {
  uint32_t length;
  uint32_t offset;
  char *bytes;
  uint32_t capacity;
} _mqClient_zipRxData_t;

typedef struct _mqClient_compression {
  _mqClient_transportOwner_t *owner_p;
  const char *connName;  // channel name for log lines
  _mqClient_zipRxData_t rxData;
  _mqClient_zipTxData_t txData;
  void *inflateStream_p;  // z_stream
  void *deflateStream_p;  // z_stream
  std::atomic<int32_t> result;  // sticky failure, 3 once closed; read without the mutex
  // Why it failed: the last error of the thread that met the failure first
  // (a requester's read, a sender), given to every thread that meets the
  // sticky result after it (the context thread's next read). Mutex.
  mqClient_errorInfo_t failure;
  bool failureKept;
  uint8_t started;
  _mqClient_mutex_t mutex;
  _mqClient_condition_t flushCondition;
  bool initialised;
} _mqClient_compression_t;

// rxCapacity: SESSION_RX_DECOMPRESS_BUFFER_SIZE. 0 or -1.
int _mqClient_compression_init(_mqClient_compression_t *z, _mqClient_transportOwner_t *owner_p,
                               const char *connName, uint32_t rxCapacity);
void _mqClient_compression_free(_mqClient_compression_t *z);
void _mqClient_zip_destroy(_mqClient_compression_t *z);
const char *_mqClient_zip_errorText(int zrc, char *buf, size_t size);
extern const _mqClient_transportOps_t _mqClient_compressionTransportOps_g;
