// Helpers shared by the HTTP layer's sources: httpLayer.cpp (the
// operations and the transport-session messages), httpParse.cpp (reading
// the responses), httpEvents.cpp (the connections' events) and
// httpSwitch.cpp (channel switching and the destroy wait).
#pragma once

#include <cstdint>

#include "httpLayer.h"

namespace mqClientHttp {

inline _mqClient_http_t *rec(_mqClient_transport_t *t) { return static_cast<_mqClient_http_t *>(t->data_p); }
inline const char *ownerName(const _mqClient_http_t *h) { return _mqClient_transportOwner_name(h->owner_p); }
inline const char *ownerDesc(const _mqClient_http_t *h) { return _mqClient_transportOwner_describe(h->owner_p); }

// Transport-session message types.
enum : uint8_t {
  kCreate = 0,
  kCreated = 1,
  kDestroy = 2,
  kDestroyed = 3,
  kData = 4,
  kToken = 5,  // router to client: the acknowledgement of a data POST
  kStreamToken = 6,
};

const uint32_t kDmfHeader = 12;

inline bool held(const _mqClient_httpConn_t *c) { return c->txWritten < c->txLen; }

inline _mqClient_transport_t *below(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  return c == &h->txConn ? (h->self != nullptr ? h->self->below : nullptr) : h->rxTop;
}

// The level of both connections' failures (malformed answers, failed reads
// and writes): the layer's own, INFO once the connection has started.
inline mqClient_logLevel_t connLevel(const _mqClient_http_t *h) {
  return h->self != nullptr ? (mqClient_logLevel_t)h->self->connErrorLogLevel : MQCLIENT_LOG_NOTICE;
}

// httpLayer.cpp: the transport-session messages.
// dataAbove: the session, not this layer, holds the bytes that wait.
void askForWrite(_mqClient_http_t *h, _mqClient_httpConn_t *c, bool dataAbove = false);
int noChannel(_mqClient_http_t *h, _mqClient_httpConn_t *c, const char *fn);
int writeHeld(_mqClient_http_t *h, _mqClient_httpConn_t *c);
int sendTemplate(_mqClient_http_t *h, _mqClient_httpConn_t *c, uint8_t type);
int sendToken(_mqClient_http_t *h);
int sendDestroy(_mqClient_http_t *h);

// httpSwitch.cpp: the request countdown of channel switching.
void reloadCountdown(const _mqClient_http_t *h, _mqClient_httpConn_t *c);
void countRequest(_mqClient_http_t *h, _mqClient_httpConn_t *c, bool ownPartner);

// httpParse.cpp: reading.

// What a parse step gives.
enum Step { kNeedMore, kProgress, kComplete, kCallerFull };
int parseHeld(_mqClient_http_t *h, _mqClient_httpConn_t *c, char *out, uint32_t want, uint32_t *delivered,
              bool *complete, Step *last);

// The read from the layer below failed (fill's result; the last error
// says why); the caller decides whether the connection may reopen.
const int kBelowFailed = -2;

int fill(_mqClient_http_t *h, _mqClient_httpConn_t *c, uint32_t *got_p);
int reopen(_mqClient_http_t *h, _mqClient_httpConn_t *c);
// HTTP/1.0: the response is complete and its connection closes; the
// reopen, after forCaller DMF bytes of this read went to the session.
int closeAfterResponse(_mqClient_http_t *h, _mqClient_httpConn_t *c, uint32_t forCaller);
int readFailed(_mqClient_http_t *h, _mqClient_httpConn_t *c);

// httpEvents.cpp: the connections' events.
int rxComplete(_mqClient_http_t *h, uint32_t forCaller);
void txFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p);
void rxFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p);

}  // namespace mqClientHttp
