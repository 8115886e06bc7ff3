// The HTTP layer "HTTP": carries the channel's DMF byte stream in HTTP
// POSTs to the router's transport session, over two connections. The
// transmit connection is the stack below this layer (TCP, a proxy, TLS):
// it creates the transport session and posts every write as the body of
// one POST, waiting for the router's acknowledgement before the next. The
// receive connection is a second stack this layer builds and owns: it
// posts a data token, and the router answers it either with one response
// per batch of DMF bytes (long polling) or with one chunked response that
// stays open (streaming). Only once the transport session exists and the
// receive side runs does the layer pass up the WRITE event that tells the
// session its connection is up. Idle connections may trade their sockets
// (with each other, or with another session's transmit connection to the
// same router), since the router ties each request to its transport
// session by the id inside it; and a disconnect ends the transport
// session and waits for the router's answer.
//
// Fd callbacks, read, open and close run on the context thread;
// writeVector runs on the sending thread under the session's send lock.
// The layer's mutex guards the transmit side; it is taken after the
// session mutex and never held while events go up.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "mqClientTransport.h"
#include "proxyLayer.h"
#include "tlsLayer.h"

// Web transport protocol codes, in the default order of trying.
enum : int32_t {
  _MQCLIENT_WEB_NONE = 0,
  _MQCLIENT_WEB_WS_BINARY = 1,
  _MQCLIENT_WEB_HTTP_BINARY_STREAMING = 2,
  _MQCLIENT_WEB_HTTP_BINARY = 3,
};

// "NULL", "WS_BINARY", "HTTP_BINARY_STREAMING", "HTTP_BINARY"; else "UNKNOWN".
const char *_mqClient_http_protocolName(int32_t code);

// A session's web protocols to try, in order, and where it is in the list.
// The position only moves forward, also across reconnections.
typedef struct _mqClient_webProtocols {
  int32_t list[3];
  uint32_t count;
  uint32_t pos;
} _mqClient_webProtocols_t;

inline int32_t _mqClient_webProtocols_current(const _mqClient_webProtocols_t *w) {
  return w->pos < w->count ? w->list[w->pos] : _MQCLIENT_WEB_NONE;
}

#define _MQCLIENT_HTTP_BUFFER_SIZE 16384u

// Connection states.
enum : int32_t {
  _MQCLIENT_HTTP_NEW = 0,
  _MQCLIENT_HTTP_CREATE_SENT = 1,
  _MQCLIENT_HTTP_DESTROY_SENT = 2,
  _MQCLIENT_HTTP_READY = 3,
  _MQCLIENT_HTTP_DATA_SENT = 4,
  _MQCLIENT_HTTP_TOKEN_SENT = 5,
};

// One of the two connections: its state, what it must still write and the
// parse position in what it read.
typedef struct _mqClient_httpConn {
  const char *name;
  // Written by the context thread and (READY to DATA_SENT) by senders.
  std::atomic<int32_t> state;
  bool reopening;  // the transport is being closed and opened again
  // transmit
  char tx[_MQCLIENT_HTTP_BUFFER_SIZE];
  uint32_t txWritten, txLen;
  uint32_t contentRemaining;  // body bytes of the POST being sent
  // receive
  char rx[_MQCLIENT_HTTP_BUFFER_SIZE];
  uint32_t rxStart, rxEnd;
  uint32_t parseState, subState;
  uint32_t contentLength;  // bytes of the body or chunk not yet consumed
  bool contentLengthSeen, chunked, firstChunk, lastChunk;
  uint32_t dmfHeaderSize, dmfMessageRemaining;
  bool unbounded;   // a streaming response's message has no length
  bool inData;      // parse state 3 delivers a data message's payload
  bool responseSeen;
  uint32_t responseCode;
  std::string responseText;
  // Requests left before this connection trades its socket (0: never).
  int32_t switchCountdown;
  bool delayedDestroy;  // the destroy goes once the connection is ready
} _mqClient_httpConn_t;

typedef struct _mqClient_http {
  _mqClient_transportOwner_t *owner_p;
  _mqClient_transport_t *self;  // this layer while open, else NULL
  int32_t protocol;             // HTTP_BINARY or HTTP_BINARY_STREAMING
  // settings, from the session at init
  int32_t httpMinor;           // SESSION_HTTP_VERSION
  std::string extraHeaders;    // SESSION_HTTP_EXTRA_HEADER_CONTENT
  int32_t maxContentLen;       // SESSION_HTTP_MAX_CONTENT_LEN
  int32_t switchChannels;      // SESSION_HTTP_SWITCH_CHANNELS
  uint32_t rollingLimit;
  // transport session
  std::string host, path, routerTag;
  uint64_t transportSessionId;
  // Set under the mutex; read by the context thread and senders.
  std::atomic<bool> destroyUnderway, destroyDone;
  // Signalled (mutex) when the router answered the destroy or the
  // transport session ended otherwise; its limit is
  // SESSION_HTTP_DESTROY_TIMEOUT_MS.
  _mqClient_condition_t destroyCond;
  bool up;         // the session was told the connection is up
  std::atomic<bool> wantWrite;  // the session waits for a WRITE event (set by senders)
  bool streamStarted;
  _mqClient_httpConn_t txConn, rxConn;
  // the receive connection's stack and its layers' records
  _mqClient_hostAddr_t hostEntry;
  _mqClient_transport_t *rxTop;
  _mqClient_socket_t rxSocket;
  _mqClient_proxy_t rxProxy;
  _mqClient_sslLayer_t rxSsl;
  uint8_t rxShape;  // which layers the receive stack was built with
  _mqClient_mutex_t mutex;
  bool initialised;
} _mqClient_http_t;

typedef struct _mqClient_httpSettings {
  int32_t httpMinor;          // SESSION_HTTP_VERSION
  const char *extraHeaders;   // SESSION_HTTP_EXTRA_HEADER_CONTENT, NULL: none
  int32_t maxContentLen;      // SESSION_HTTP_MAX_CONTENT_LEN
  int32_t switchChannels;     // SESSION_HTTP_SWITCH_CHANNELS
  int32_t destroyTimeoutMs;   // SESSION_HTTP_DESTROY_TIMEOUT_MS
} _mqClient_httpSettings_t;

int _mqClient_http_init(_mqClient_http_t *h, _mqClient_transportOwner_t *owner_p, const _mqClient_sslConfig_t *ssl_p,
                        bool noDelay, const _mqClient_httpSettings_t *settings);
// Sets the protocol and the two connection names before the layer opens.
void _mqClient_http_setProtocol(_mqClient_http_t *h, int32_t protocol, bool tls);
void _mqClient_http_free(_mqClient_http_t *h);

// Ends the router's transport session before the connection goes: sends
// the destroy now, or once the transmit connection is ready again, and
// waits until the router has answered it, the transport session ended
// otherwise, or SESSION_HTTP_DESTROY_TIMEOUT_MS passed. Not on the context
// thread (it reads the answer); takes the owner's send lock. OK also when
// there was nothing to destroy; FAIL with the last error when the wait
// ended without the answer.
int _mqClient_http_stopConnection(_mqClient_http_t *h);

// Channel switching (SESSION_HTTP_SWITCH_CHANNELS). Connection c of h and
// connection oc of o (o may be h) exchange their sockets when both are
// idle: connected plain TCP directly under this layer, nothing held or
// outstanding, oc ready, o's transport session alive. Caller holds
// h->mutex, and for another session o's send lock and o->mutex. True when
// the sockets moved; *a_pp and *b_pp are then their TCP layers, to be
// registered again (_mqClient_socket_reRegister) once the context lock is
// released.
bool _mqClient_http_swapSockets(_mqClient_http_t *h, _mqClient_httpConn_t *c, _mqClient_http_t *o,
                                _mqClient_httpConn_t *oc, _mqClient_transport_t **a_pp, _mqClient_transport_t **b_pp);
// The session side of a switch (a session's transmit connection of the
// same context and host first, in list order after this one; with
// ownPartner then the other connection of h). Caller holds h->mutex.
void _mqClient_session_switchHttpChannels(_mqClient_transportOwner_t *owner_p, _mqClient_http_t *h,
                                          _mqClient_httpConn_t *c, bool ownPartner);

// The status line of a response: OK with *code_p when it is well formed and
// its code is 200 (or 101 where allowed); else FAIL with the last error set,
// a malformed line at the connection's error level. Shared by the HTTP and
// WebSocket layers.
int _mqClient_http_statusLine(_mqClient_transportOwner_t *owner_p, const char *connName, const std::string &line,
                              bool allow101, unsigned long *code_p, std::string *reason_p,
                              mqClient_logLevel_t errLevel);

// The Host header's text (host and port of the entry, without its path)
// and the path of a web entry ("/" when it has none); "hostname" and "/"
// without an entry.
void _mqClient_http_hostAndPath(const _mqClient_hostAddr_t *e, std::string *host_p, std::string *path_p);

// The length of the next POST body or frame for a write of n bytes under
// SESSION_HTTP_MAX_CONTENT_LEN: 0 no limit, above 0 that limit, -1 a limit
// growing by one with each body (from *rolling_p), -m a random one of 1..m.
uint32_t _mqClient_http_bodyLimit(int32_t maxContentLen, uint32_t *rolling_p, uint32_t n);

// The value of a header line after its name (compared without case) and
// leading blanks, or NULL when the line has another name.
const char *_mqClient_http_headerValue(const std::string &line, const char *name);

extern const _mqClient_transportOps_t _mqClient_httpTransportOps_g;  // "HTTP"
