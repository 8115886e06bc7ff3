// Name resolution of the TCP client layer through c-ares (SESSION_ASYNC_DNS),
// so that a slow name server holds up only the session that asked, never
// the context thread and the other sessions on it. The channel's sockets
// are watched by the context's own loop; its retries run on a context
// timer while the lookup is pending.
//
// The resolver record outlives the layer that started it: the layer's
// close only detaches it and posts its destruction, because c-ares may
// still call back into it (and report its sockets closed) while the
// channel is destroyed on the context thread. Context thread only, except
// the start, which runs where the layer's open runs.
#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "impl/mqClientContextInt.h"
#include "mqClientTransport.h"

struct _mqClient_resolver {
  ares_channel channel = nullptr;
  _mqClient_context_t *context_p = nullptr;
  mqClient_opaqueContext contextHandle = nullptr;
  // The layer waiting for the answer; null once it closed.
  _mqClient_transport_t *t = nullptr;
  std::string host;
  mqClient_context_timerId_t timerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  // Why the lookup failed, for the ERROR event posted to the context.
  mqClient_errorInfo_t failure{};
  // Calls into c-ares under way, and a destruction asked for meanwhile:
  // the channel must not be destroyed from inside its own callbacks.
  int depth = 0;
  bool doomed = false;
  bool answered = false;
};

namespace {

// Retries and time-outs of the queries in flight are c-ares's; it is given
// the chance to run them this often while a lookup is pending.
constexpr uint32_t kRetryTickMs = 100;

std::mutex serversMutex_g;
std::string servers_g;  // test hook: the name servers of new channels

_mqClient_socket_t *recOf(_mqClient_transport_t *t) { return static_cast<_mqClient_socket_t *>(t->data_p); }

void stopRetryTimer(_mqClient_resolver *r) {
  if (r->timerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID && r->contextHandle != nullptr)
    mqClient_context_stopTimer(r->contextHandle, &r->timerId);
  r->timerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
}

void destroyNow(_mqClient_resolver *r) {
  stopRetryTimer(r);
  // Answers a pending query with ARES_EDESTRUCTION and reports each of
  // the channel's sockets as wanting nothing, which unregisters it.
  ++r->depth;
  if (r->channel != nullptr) ares_destroy(r->channel);
  r->channel = nullptr;
  delete r;
}

void enter(_mqClient_resolver *r) { ++r->depth; }
void leave(_mqClient_resolver *r) {
  if (--r->depth == 0 && r->doomed) destroyNow(r);
}

int destroyCmd(void *arg_p) {
  auto *r = static_cast<_mqClient_resolver *>(arg_p);
  if (r->depth > 0)
    r->doomed = true;
  else
    destroyNow(r);
  return 0;
}

// The failure reaches the layers above from the command pipe, never from
// inside c-ares, and only while the layer still waits for it.
int failedCmd(void *arg_p) {
  auto *r = static_cast<_mqClient_resolver *>(arg_p);
  _mqClient_transport_t *t = r->t;
  if (t == nullptr || recOf(t)->state == 0) return 0;
  _mqClient_error_restore(&r->failure);
  _mqClient_transport_upcall(t, r->contextHandle, recOf(t)->ref.fd, _MQCLIENT_FD_ERROR);
  return 0;
}

void postFailure(_mqClient_resolver *r) {
  r->failure = *mqClient_getLastErrorInfo();
  if (r->context_p == nullptr) return;
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_GENERIC_FUNC;
  cmd.arg.ptr_p = r;
  cmd.u.func.func_p = (void *)failedCmd;
  _mqClient_sendInterThreadCmd(r->context_p, &cmd, sizeof cmd.u.func, true, "ares_getaddrinfo");
}

void onAnswer(void *arg_p, int status, int, struct ares_addrinfo *result) {
  auto *r = static_cast<_mqClient_resolver *>(arg_p);
  if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
    if (result != nullptr) ares_freeaddrinfo(result);
    return;  // the layer is closing
  }
  r->answered = true;
  stopRetryTimer(r);
  _mqClient_transport_t *t = r->t;
  bool failed = false;
  if (t == nullptr) {
    // Closed meanwhile: nobody waits for the answer.
  } else if (status == ARES_SUCCESS) {
    _mqClient_socket_t *s = recOf(t);
    s->addrIndex = 0;
    if (result != nullptr && result->nodes != nullptr) _mqClient_copyAresAddrList(&s->addrs, result);
    else _mqClient_addrList_free(&s->addrs);
    if (s->addrs.count == 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                         "ares_getaddrinfo() failed to return any host addresses, host = '%s'", r->host.c_str());
      failed = true;
    } else {
      failed = _mqClient_socket_connectNext(t) != MQCLIENT_OK;
    }
  } else {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                       "ares_getaddrinfo() failed, host = '%s', error = '%s'", r->host.c_str(), ares_strerror(status));
    failed = true;
  }
  if (result != nullptr) ares_freeaddrinfo(result);
  if (failed) postFailure(r);
}

void onAresFd(mqClient_opaqueContext, int fd, uint32_t events, void *user_p) {
  auto *r = static_cast<_mqClient_resolver *>(user_p);
  enter(r);
  ares_process_fd(r->channel, (events & MQCLIENT_FD_EVENT_READ) ? fd : ARES_SOCKET_BAD,
                  (events & MQCLIENT_FD_EVENT_WRITE) ? fd : ARES_SOCKET_BAD);
  leave(r);
}

void onRetryTick(mqClient_opaqueContext, void *user_p) {
  auto *r = static_cast<_mqClient_resolver *>(user_p);
  enter(r);
  ares_process_fd(r->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  leave(r);
}

// c-ares says which of reading and writing it wants on one of its sockets.
// A socket that wants neither is about to be closed: it leaves the loop
// first, or the loop would poll a closed descriptor.
void onSocketState(void *data_p, ares_socket_t fd, int readable, int writable) {
  auto *r = static_cast<_mqClient_resolver *>(data_p);
  if (r->contextHandle == nullptr) return;
  uint32_t want = (readable ? MQCLIENT_FD_EVENT_READ : 0u) | (writable ? MQCLIENT_FD_EVENT_WRITE : 0u);
  if (want != 0) mqClient_context_registerForFdEvents(r->contextHandle, fd, want, onAresFd, r);
  uint32_t unwanted = (MQCLIENT_FD_EVENT_READ | MQCLIENT_FD_EVENT_WRITE) & ~want;
  if (unwanted != 0) mqClient_context_unregisterForFdEvents(r->contextHandle, fd, unwanted);
}

}  // namespace

void _mqClient_resolver_setServers(const char *csv) {
  std::lock_guard<std::mutex> lock(serversMutex_g);
  servers_g = csv != nullptr ? csv : "";
}

int _mqClient_resolver_start(_mqClient_transport_t *t, const char *name, int family) {
  _mqClient_socket_t *s = recOf(t);
  auto *r = new (std::nothrow) _mqClient_resolver;
  if (r == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "TCP connection failure, could not establish ARES channel for name resolution (reason: '%s') for session '%s'",
                       ares_strerror(ARES_ENOMEM), _mqClient_transportOwner_name(s->owner_p));
    return MQCLIENT_FAIL;
  }
  r->context_p = s->owner_p != nullptr ? s->owner_p->context_p : nullptr;
  r->contextHandle = s->owner_p != nullptr ? s->owner_p->contextHandle : nullptr;
  r->t = t;
  r->host = name;
  ares_options options{};
  options.sock_state_cb = onSocketState;
  options.sock_state_cb_data = r;
  int rc = ares_init_options(&r->channel, &options, ARES_OPT_SOCK_STATE_CB);
  if (rc == ARES_SUCCESS) {
    std::lock_guard<std::mutex> lock(serversMutex_g);
    if (!servers_g.empty()) rc = ares_set_servers_ports_csv(r->channel, servers_g.c_str());
  }
  if (rc != ARES_SUCCESS) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                       "TCP connection failure, could not establish ARES channel for name resolution (reason: '%s') for session '%s'",
                       ares_strerror(rc), _mqClient_transportOwner_name(s->owner_p));
    destroyNow(r);
    s->state = 0;
    return MQCLIENT_FAIL;
  }
  s->resolver_p = r;
  ares_addrinfo_hints hints{};
  hints.ai_flags = 0;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  // A name c-ares knows at once (an address, the hosts file) is answered
  // inside this call.
  enter(r);
  ares_getaddrinfo(r->channel, name, nullptr, &hints, onAnswer, r);
  if (!r->answered && !r->doomed && r->contextHandle != nullptr)
    mqClient_context_startTimer(r->contextHandle, MQCLIENT_CONTEXT_TIMER_REPEAT, kRetryTickMs, onRetryTick, r,
                                &r->timerId);
  leave(r);
  return MQCLIENT_OK;
}

void _mqClient_resolver_release(_mqClient_socket_t *s) {
  _mqClient_resolver *r = s->resolver_p;
  if (r == nullptr) return;
  s->resolver_p = nullptr;
  r->t = nullptr;
  if (r->context_p != nullptr) {
    _mqClient_interThreadCmd_t cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.opcode = _MQCLIENT_EVENTPROC_GENERIC_FUNC;
    cmd.arg.ptr_p = r;
    cmd.u.func.func_p = (void *)destroyCmd;
    if (_mqClient_sendInterThreadCmd(r->context_p, &cmd, sizeof cmd.u.func, true, "_mqClient_socket_close") == 0)
      return;
  }
  destroyCmd(r);
}
