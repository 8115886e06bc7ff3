// The TLS transport layer: runs the handshake over the connected socket of
// the layer below, encrypts what the layers above write, decrypts what
// they read, and turns OpenSSL's want-read and want-write into fd-event
// registrations on the layer below. How the context and connection are
// configured (trust, certificates, ciphers) is impl/mqClientSSL's.
//
// The fd callback, read and the handshake run on the context thread;
// writeVector runs on the sending thread under the session's send lock.
// An OpenSSL connection must never be used by two threads at once, so the
// layer's own mutex guards every call on it; it is taken after the session
// mutex and before the context mutex, and never held while events are
// passed up.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>

#include "impl/mqClientSSL.h"
#include "mqClientTransport.h"

// Layer states; the names are what log lines show.
enum _mqClient_sslState : int32_t {
  _MQCLIENT_SSL_TRANSPORT_OPEN = 0,  // the layer below is connecting
  _MQCLIENT_SSL_CONNECT = 1,         // handshake under way
  _MQCLIENT_SSL_DOWNGRADE = 2,       // close-notify exchange before plain text
  _MQCLIENT_SSL_ESTABLISHED = 3,
  _MQCLIENT_SSL_CLOSED = 4,  // before open, after close, after a downgrade
  _MQCLIENT_SSL_CMDPIPE_OPEN_RD = 5,
  _MQCLIENT_SSL_CMDPIPE_OPEN_WR = 6,
  _MQCLIENT_SSL_FAILED = 7,  // a read failed fatally
};

#define _MQCLIENT_SSL_CONTROL_TAG 0x53534C00u

// One record per connection, owned by the channel and given to the layer
// as its private data. writeWantRead and readWantWrite couple the two
// directions: a write that needs input keeps READ registered below even if
// the layer above drops it, and a read that needs output keeps WRITE.
typedef struct _mqClient_sslLayer {
  SSL *ssl_p;
  int32_t state;
  uint8_t isClient;
  uint8_t readWantWrite;
  uint8_t writeWantRead;
  // Set when this handshake step stored a reason (a certificate verdict or
  // an OpenSSL error); the step's own generic text then only goes to the log.
  uint8_t errorStored;
  uint8_t verdictStored;  // a certificate verdict was stored
  uint32_t upperEvents;   // events the layer above registered through us
  _mqClient_transportOwner_t *owner_p;
  _mqClient_transport_t *transport_p;  // this layer's record
  const char *connectionName;          // "SSL-client" or "SSL-Server"
  int32_t errorLogLevel;
  int32_t txBufferSize;
  int32_t pendingWriteLength;  // a want-write chunk to offer again, 0: none
  char *txBuffer_p;
  char *pskIdentity_p;
  const _mqClient_sslConfig_t *config_p;
  // Server form: the listener's context, built once when it listens and
  // shared by every connection it accepts (one reference owned here);
  // NULL: each open builds its own.
  SSL_CTX *serverCtx_p;
  const _mqClient_hostAddr_t *host_p;  // the entry being connected
  std::atomic<uint64_t> readCalls;     // read() calls
  std::atomic<uint64_t> records;       // successful SSL_read() calls
  _mqClient_mutex_t mutex;             // guards ssl_p and the fields above it
  bool mutexReady;
} _mqClient_sslLayer_t;

// Prepares the record before the layer is added to a stack. config_p must
// outlive the layer.
void _mqClient_sslLayer_init(_mqClient_sslLayer_t *l, const _mqClient_sslConfig_t *config_p);
// Frees whatever a layer that was never closed still holds.
void _mqClient_sslLayer_free(_mqClient_sslLayer_t *l);
// A listener's layer record builds the server context its accepted
// connections share, once (later calls keep it). 0, or -1 when it could
// not be built (the connections then build their own, and report why).
int _mqClient_sslLayer_prepareServerContext(_mqClient_sslLayer_t *listener);
// An accepted connection's layer takes a reference on the listener's
// shared context (NULL: none) in place of any it held.
void _mqClient_sslLayer_shareServerContext(_mqClient_sslLayer_t *l, const _mqClient_sslLayer_t *listener);
const char *_mqClient_ssl_stateName(int32_t state);
// Installed on every connection: handshake progress, alerts and the first
// queued OpenSSL error of a failed step.
void _mqClient_ssl_info_callback(const SSL *ssl, int where, int ret);

extern const _mqClient_transportOps_t _mqClient_sslClientTransportOps_g;  // "SSL-client"
extern const _mqClient_transportOps_t _mqClient_sslServerTransportOps_g;  // "SSL-Server"
