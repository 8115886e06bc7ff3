// The proxy layers: "SOCKS5" and "HTTPC" (HTTP CONNECT) sit directly above
// the TCP layer of a channel whose host entry names a proxy after a "%".
// They open the TCP layer towards the proxy, run the proxy's handshake once
// that connection is up and only then pass the WRITE event that tells the
// layers above the connection exists; after that every operation and event
// goes through unchanged.
//
// Open and close run where the channel owner calls them, the fd callbacks
// on the context thread; nothing else touches the record, so nothing here
// locks.
#pragma once

#include <cstdint>
#include <string>

#include "mqClientTransport.h"

// Handshake states; proxyStateName gives the names log lines show.
enum _mqClient_proxyState : int32_t {
  _MQCLIENT_PROXY_TRANSPORT_OPEN = 0,  // TCP connecting to the proxy
  _MQCLIENT_PROXY_ID_METHODS_SELECTION = 1,
  _MQCLIENT_PROXY_AUTHENTICATION = 2,
  _MQCLIENT_PROXY_CONNECTION_REQUEST = 3,
  _MQCLIENT_PROXY_TARGET_CONNECTED = 4,
  _MQCLIENT_PROXY_DRAINING = 5,  // HTTP CONNECT: discarding a 2xx response body
  _MQCLIENT_PROXY_CLOSED = 6,
};

// Longest user name and password a proxy part may carry.
#define _MQCLIENT_PROXY_MAX_CREDENTIAL 254

// One record per channel. entry holds the host entry text; the texts
// below are cut out of it at open (target host, credentials, proxy host
// text that proxyHost points into), so entry is never resized after that.
typedef struct _mqClient_proxy {
  std::string entry;
  std::string targetHost;  // brackets of an IPv6 address kept
  uint16_t targetPort;
  std::string user, password;
  bool credentials;
  std::string proxyText;  // "host[:port]" of the proxy
  _mqClient_hostAddr_t proxyHost;
  int32_t state;
  _mqClient_transportOwner_t *owner_p;
  char *rxBuf;
  uint32_t rxCapacity;
  uint32_t expected, received;
  uint32_t drainRemaining;
  std::string via;  // "via proxy: <scheme><host>" for connection messages
} _mqClient_proxy_t;

const char *_mqClient_proxy_stateName(int32_t state);

// Shared steps of both layers (proxyLayer.cpp).
// Cuts the proxy part of host_p's entry into p; FAIL with the last error set.
int _mqClient_proxy_parse(_mqClient_proxy_t *p, const _mqClient_hostAddr_t *host_p, const char *scheme,
                          int32_t defaultPort);
// Allocates the receive buffer, parses and opens the layer below towards
// the proxy.
int _mqClient_proxy_open(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t,
                         _mqClient_hostAddr_t *host_p, const char *scheme, int32_t defaultPort, uint32_t rxCapacity);
int _mqClient_proxy_close(_mqClient_transport_t *t);
// One write of one handshake message on the layer below; FAIL when the
// write fails or leaves bytes unsent.
int _mqClient_proxy_send(_mqClient_transport_t *t, const void *bytes, uint32_t len);
// Reads up to expected - received bytes into the receive buffer.
int _mqClient_proxy_readMore(_mqClient_transport_t *t, uint32_t *got_p);
// Ends the handshake: the layer below is left registered for nothing and
// ERROR goes up.
void _mqClient_proxy_fail(_mqClient_transport_t *t, mqClient_opaqueContext context, int fd);
// The handshake is done: the layers above see the established connection.
void _mqClient_proxy_connected(_mqClient_transport_t *t, mqClient_opaqueContext context, int fd);
// The owner's description for log lines; never holds credentials.
const char *_mqClient_proxy_ownerName(const _mqClient_proxy_t *p);

// Operations a layer that has nothing to add passes to the layer below.
int _mqClient_transport_passWriteVector(_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *toWrite_p);
int _mqClient_transport_passRead(_mqClient_transport_t *t, char *buf, uint32_t *len_p);
int _mqClient_transport_passRegister(_mqClient_transportOwner_t *o, _mqClient_transport_t *t, uint32_t events);
int _mqClient_transport_passUnregister(_mqClient_transportOwner_t *o, _mqClient_transport_t *t, uint32_t events);

// The operations of a proxy layer: its own open and fd callback, the shared
// close, everything else passed below.
constexpr _mqClient_transportOps_t _mqClient_proxy_ops(_mqClient_transportOpenFunc open,
                                                       mqClient_context_fdCallbackFunc fdCallback) {
  return {open,
          _mqClient_transport_passFlush,
          _mqClient_proxy_close,
          _mqClient_transport_passWriteVector,
          _mqClient_transport_passRead,
          _mqClient_transport_passRegister,
          _mqClient_transport_passUnregister,
          _mqClient_transport_passControl,
          fdCallback};
}

void _mqClient_proxy_init(_mqClient_proxy_t *p);
void _mqClient_proxy_free(_mqClient_proxy_t *p);

extern const _mqClient_transportOps_t _mqClient_socks5TransportOps_g;  // "SOCKS5"
extern const _mqClient_transportOps_t _mqClient_httpcTransportOps_g;   // "HTTPC"
