// The WebSocket layer "WebSocket": carries the channel's DMF byte stream in
// binary WebSocket frames over the layer below (TCP, a proxy, TLS). It
// sends the upgrade request once the connection below is up, checks the
// answer, and only then passes the WRITE event that tells the layers above
// the connection exists; on an accepted connection it waits for the
// upgrade request instead, checks it and answers 101 first. After that every write becomes one frame (masked
// when asked), and reads hand up the payload of binary and continuation
// frames; a close frame from the peer ends the connection.
//
// The fd callback, read, open and close run on the context thread;
// writeVector runs on the sending thread under the session's send lock.
// Both touch the transmit buffer, so the layer's mutex guards it; it is
// taken after the session mutex and never held while events go up.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "mqClientTransport.h"

// The subprotocol both ends name in Sec-WebSocket-Protocol.
#define _MQCLIENT_WS_SUBPROTOCOL "dmf.velvona.local"

enum _mqClient_wsState : int32_t {
  _MQCLIENT_WS_CLOSED = 0,
  _MQCLIENT_WS_TRANSPORT_OPEN = 1,  // the layer below is connecting
  _MQCLIENT_WS_UPGRADE_SENT = 7,    // waiting for the 101 answer
  _MQCLIENT_WS_AWAIT_UPGRADE = 6,   // server: waiting for the upgrade request
  _MQCLIENT_WS_OPEN = 3,            // frames both ways
  _MQCLIENT_WS_FAILED = 8,          // a read failed; only close is left
};

// Checks passed by the upgrade answer's headers.
enum : uint32_t {
  _MQCLIENT_WS_FLAG_UPGRADE = 1,
  _MQCLIENT_WS_FLAG_ACCEPT = 2,
  _MQCLIENT_WS_FLAG_KEY = 4,
  _MQCLIENT_WS_FLAG_PROTOCOL = 8,
};

#define _MQCLIENT_WS_BUFFER_SIZE 16384u

// One record per channel. rx holds bytes read from below from rxStart to
// rxEnd: the upgrade answer's head while it is awaited, then frame headers
// and payload; payloadLeft counts the bytes of the current frame not yet
// handed up, unmasked with rxKey from position rxKeyPos. tx holds what must
// go out before anything else: the upgrade request, a frame header written
// only in part, or a masked payload (txWritten of txLen bytes are out);
// contentRemaining counts the payload bytes of the frame being sent.
typedef struct _mqClient_webSocket {
  _mqClient_transportOwner_t *owner_p;
  const char *connName;
  // Written on the context thread, read by senders too.
  std::atomic<int32_t> state;
  // settings, from the session at init
  bool mask;            // SESSION_HTTP_WS_MASK
  int32_t httpMinor;    // SESSION_HTTP_VERSION
  std::string extraHeaders;  // SESSION_HTTP_EXTRA_HEADER_CONTENT
  int32_t maxContentLen;     // SESSION_HTTP_MAX_CONTENT_LEN (set after init)
  uint32_t rollingLimit;
  // The accepted end of a connection: it waits for the upgrade request,
  // answers 101 and never masks (set before open).
  bool server;
  // per connection
  std::string path, host, key;
  uint32_t wsFlags;
  char rx[_MQCLIENT_WS_BUFFER_SIZE];
  uint32_t rxStart, rxEnd;
  uint64_t payloadLeft;
  uint8_t rxKey[4];
  uint32_t rxKeyPos;
  bool rxMasked;
  bool lastFrameFinal;
  bool peerClosed;
  // Level of the connection's failures: INFO once it has started.
  int32_t errLevel;
  char tx[_MQCLIENT_WS_BUFFER_SIZE];
  uint32_t txWritten, txLen;
  uint64_t contentRemaining;
  uint8_t txKey[4];
  uint32_t txKeyPos;
  _mqClient_mutex_t mutex;
  bool initialised;
} _mqClient_webSocket_t;

int _mqClient_webSocket_init(_mqClient_webSocket_t *w, _mqClient_transportOwner_t *owner_p, const char *connName,
                             bool mask, int32_t httpMinor, const char *extraHeaders);
void _mqClient_webSocket_free(_mqClient_webSocket_t *w);
// Chooses the role of the next open: the accepted end of a connection
// (server) or the one that connected.
void _mqClient_webSocket_setServer(_mqClient_webSocket_t *w, bool server);
// The Sec-WebSocket-Accept value of a key.
std::string _mqClient_webSocket_acceptValue(const std::string &key);

extern const _mqClient_transportOps_t _mqClient_webSocketTransportOps_g;  // "WebSocket"
