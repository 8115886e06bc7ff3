// Receive dispatch: the parser calls _mqClient_clientRxCallback once per
// framed DMF message, on the context thread. The protocol, the response bit
// and the sub-type decide who gets it: the login response moves the
// channel on, subscription responses pace the subscriptions, replies find
// their waiting requester, and every other data message goes to the
// application's receive callback.
#include <strings.h>

#include <cstring>
#include <utility>

#include "mqClientPubFlow.h"
#include "mqClientCacheSession.h"
#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

namespace {

_mqClient_session_t *sessionOf(_mqClient_dmfSession_t *d) {
  return static_cast<_mqClient_session_t *>(d->hooks.user_p);
}

int hookSetP2PTopic(_mqClient_dmfSession_t *d, const char *topic) {
  _mqClient_session_setP2PTopicText(sessionOf(d), topic);
  return 0;
}

int hookSetDefaultP2PTopic(_mqClient_dmfSession_t *d) { return _mqClient_setDefaultP2PTopic(sessionOf(d)); }

void hookFormatName(_mqClient_dmfSession_t *d, const char *vpnName) { _mqClient_formatSessionName(sessionOf(d), vpnName); }

void hookRaiseEvent(_mqClient_dmfSession_t *d, int32_t event, uint32_t code, const char *info) {
  _mqClient_sendSessionEvent(sessionOf(d), (mqClient_sessionEvent_t)event, code, info, nullptr, false);
}

int hookSendLocked(_mqClient_dmfSession_t *d, const char *bytes, uint32_t len) {
  _mqClient_session_t *s = sessionOf(d);
  struct iovec v = {const_cast<char *>(bytes), len};
  return _mqClient_doSend(&s->channel, len, &v, 1, _MQCLIENT_DOSEND_NOT_ESTABLISHED_OK, nullptr);
}

// One line naming what the router granted; cut at 1024 bytes.
void logCapabilities(_mqClient_session_t *s) {
  static const std::pair<uint32_t, const char *> kNames[] = {
      {_MQCLIENT_CAP_PUB_GUARANTEED, "SESSION_CAPABILITY_PUB_GUARANTEED"},
      {_MQCLIENT_CAP_TEMP_ENDPOINT, "SESSION_CAPABILITY_TEMP_ENDPOINT"},
      {_MQCLIENT_CAP_SUB_FLOW_GUARANTEED, "SESSION_CAPABILITY_SUB_FLOW_GUARANTEED"},
      {_MQCLIENT_CAP_BROWSER, "SESSION_CAPABILITY_BROWSER"},
      {_MQCLIENT_CAP_COMPRESSION, "SESSION_CAPABILITY_COMPRESSION"},
      {_MQCLIENT_CAP_ENDPOINT_MANAGEMENT, "SESSION_CAPABILITY_ENDPOINT_MANAGEMENT"},
      {_MQCLIENT_CAP_JNDI, "SESSION_CAPABILITY_JNDI"},
      {_MQCLIENT_CAP_SELECTOR, "SESSION_CAPABILITY_SELECTOR"},
      {_MQCLIENT_CAP_SUPPORTS_XPE_SUBSCRIPTIONS, "SESSION_CAPABILITY_SUPPORTS_XPE_SUBSCRIPTIONS"},
      {_MQCLIENT_CAP_ENDPOINT_MESSAGE_TTL, "SESSION_CAPABILITY_ENDPOINT_MESSAGE_TTL"},
      {_MQCLIENT_CAP_QUEUE_SUBSCRIPTIONS, "SESSION_CAPABILITY_QUEUE_SUBSCRIPTIONS"},
      {_MQCLIENT_CAP_SUBSCRIPTION_MANAGER, "SESSION_CAPABILITY_SUBSCRIPTION_MANAGER"},
      {_MQCLIENT_CAP_MESSAGE_ELIDING, "SESSION_CAPABILITY_MESSAGE_ELIDING"},
      {_MQCLIENT_CAP_IPC, "SESSION_CAPABILITY_IPC"},
      {_MQCLIENT_CAP_NO_LOCAL, "SESSION_CAPABILITY_NO_LOCAL"},
      {_MQCLIENT_CAP_ACTIVE_FLOW_INDICATION, "SESSION_CAPABILITY_ACTIVE_FLOW_INDICATION"},
      {_MQCLIENT_CAP_PER_TOPIC_SEQUENCE_NUMBERING, "SESSION_CAPABILITY_PER_TOPIC_SEQUENCE_NUMBERING"},
      {_MQCLIENT_CAP_ENDPOINT_DISCARD_BEHAVIOR, "SESSION_CAPABILITY_ENDPOINT_DISCARD_BEHAVIOR"},
      {_MQCLIENT_CAP_CUT_THROUGH, "SESSION_CAPABILITY_CUT_THROUGH"},
      {_MQCLIENT_CAP_OPENMAMA, "SESSION_CAPABILITY_OPENMAMA"},
      {_MQCLIENT_CAP_TRANSACTED_SESSION, "SESSION_CAPABILITY_TRANSACTED_SESSION"},
      {_MQCLIENT_CAP_MESSAGE_REPLAY, "SESSION_CAPABILITY_MESSAGE_REPLAY"},
      {_MQCLIENT_CAP_LONG_SELECTORS, "SESSION_CAPABILITY_LONG_SELECTORS"},
      {_MQCLIENT_CAP_COMPRESSED_SSL, "SESSION_CAPABILITY_COMPRESSED_SSL"},
      {_MQCLIENT_CAP_SHARED_SUBSCRIPTIONS, "SESSION_CAPABILITY_SHARED_SUBSCRIPTIONS"}};
  char line[1024];
  size_t n = 0;
  auto add = [&](const char *fmt, auto... args) {
    if (n >= sizeof line - 1) return;
    int k = snprintf(line + n, sizeof line - n, fmt, args...);
    if (k > 0) n = n + (size_t)k < sizeof line ? n + (size_t)k : sizeof line - 1;
  };
  add("Router [%s], Version [%s] capabilities:", s->dmf.routerName.c_str(), s->dmf.peerVersion.c_str());
  for (auto &e : kNames)
    if (s->dmf.capabilities[e.first]) add(" %s", e.second);
  add(" Maximum Direct Message Size [%d]", (int)s->dmf.maxDirectMsgSize);
  add(" Maximum Guaranteed Message Size [%d]", (int)s->dmf.maxGuaranteedMsgSize);
  add(" Lowest supported AdCtrl version [%u]", (unsigned)s->dmf.adCtrlVersionMin);
  add(" Highest supported AdCtrl version [%u]", (unsigned)s->dmf.adCtrlVersionMax);
  line[sizeof line - 1] = '\0';
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s", line);
}

// The answer to the login, or outside LOGIN to a client-control update
// (a client-name change).
int loginResponse(_mqClient_session_t *s, _mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  if (p->responseCode != 200) {
    char text[256];
    _mqClient_routerResponseText(p, text, nullptr);
    _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_CONTROL, (int32_t)p->responseCode, text, -1);
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s control callback for session '%s': respCode = %d, response string = '%s', %s",
                 ch->name, s->logName, (int)p->responseCode, text, _mqClient_getSessionDescription(s));
    _mqClient_clientNameChange_refused(s);
    ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    return -1;
  }
  // The name the router took is the session's before the answer is
  // decoded: without an inbox named in it, the default one is made of it.
  if (ch->state != _MQCLIENT_CHANNEL_STATE_LOGIN) _mqClient_clientNameChange_takeName(s);
  if (_mqClient_dmf_parseClientCtlResponse(&s->dmf, p, false) != 0) {
    ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    return -1;
  }
  if (MQCLIENT_LOG_IS_ON(MQCLIENT_LOG_INFO)) logCapabilities(s);
  if (ch->state != _MQCLIENT_CHANNEL_STATE_LOGIN) {
    _mqClient_clientNameChange_followInbox(s);
    return 0;
  }
  if (s->hosts[s->curHost].kind == _MQCLIENT_TRANSPORT_KIND_SHM) {
    // The rest of the login completes once the channel runs on the FIFO.
    if (_mqClient_session_startShmSwitch(s, ch) == 0) return 0;
    ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    return -1;
  }
  if (s->hosts[s->curHost].tls) {
    // The login answer may have changed both (router's SslDowngrade value).
    _mqClient_transport_t *top = ch->transport_p;
    if (s->dmf.props.sslDowngradeToPlainText &&
        top->ops.control(top, _MQCLIENT_TRANSPORT_CTL_SSL_DOWNGRADE, nullptr) != MQCLIENT_OK)
      return -1;
    if (s->hosts[s->curHost].compressed && s->dmf.props.compressionLevel > 0)
      top->ops.control(top, _MQCLIENT_TRANSPORT_CTL_START_COMPRESSION, nullptr);
  }
  if (s->parent_p != nullptr && !s->dmf.capabilities[_MQCLIENT_CAP_IPC] && _mqClient_session_applyNonIpcPeerSubs(s) != 0) {
    ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    return -1;
  }
  return _mqClient_session_loginComplete(s, ch, 0);
}

// A reply to a blocking request: the waiting slot takes the message.
void matchRequestSlot(_mqClient_session_t *s, _mqClient_dmfParser_t *p, const char *corr) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  for (uint32_t i = 0; i < sh->numSlots; ++i) {
    _mqClient_requestSlot_t &slot = sh->slots_p[i];
    if (!slot.inUse || slot.correlation[0] == '\0' || strcmp(slot.correlation, corr) != 0) continue;
    p->taken = 1;
    s->stats.directMsgsRecv++;
    slot.reply_p = p->rxMsg_p;
    slot.correlation[0] = '\0';
    slot.result = MQCLIENT_OK;
    slot.waiting = 0;
    _mqClient_condition_releaseBlockedWaiters(&slot.cond, "_mqClient_clientRxCallback");
    _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
    return;
  }
  s->stats.rxDiscarded++;
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
}

void deliver(_mqClient_session_t *s, _mqClient_dmfParser_t *p) {
  // Once the application destroyed its session it gets nothing more; the
  // handle it would see is no longer its own.
  if (s->destroying.load()) return;
  if (p->countFlag) {
    s->stats.directMsgsRecv++;
    s->stats.directBytesRecv += p->msgLen;
  }
  if (_mqClient_session_deliverMsg(s, p->rxMsg_p)) p->taken = 1;
}

// What a direct message the tap did not take goes on to: a requester
// reading in the context thread's place leaves it to that thread, which
// delivers it to the received-message callback.
int untapped(_mqClient_session_t *s, _mqClient_dmfParser_t *p) {
  if (p->byWaiter) return _MQCLIENT_DMF_PARSE_YIELD;
  deliver(s, p);
  return 0;
}

// The lane of a stream: a direct message that is neither a reply nor
// guaranteed, on a session whose tap is set and that has no consumer flows
// and no cache requests, is shown to the tap with nothing else asked, as
// dataMessage would show it. Whether the session is such a session is
// asked at the first message of a pass that may take the lane and kept
// (parser's passMemo) until a message of the pass takes any other road:
// what that road runs (a control message, a flow's bind, a cache response,
// the application's callback) may change it. A flow or a cache request
// another thread starts meanwhile counts from the next pass on: the bytes
// of this one were read before it began.
enum : uint8_t { kLaneUnknown = 0, kLaneOpen, kLaneShut };

bool laneOpen(_mqClient_session_t *s, _mqClient_dmfParser_t *p) {
  if (p->passMemo == kLaneUnknown)
    p->passMemo = s->rxTap.view_p != nullptr && !s->shared_p->props.topicDispatch && !_mqClient_session_hasFlows(s) &&
                          _mqClient_cacheSession_numRequests(s) == 0
                      ? kLaneOpen
                      : kLaneShut;
  return p->passMemo == kLaneOpen;
}

int laneMessage(_mqClient_session_t *s, _mqClient_dmfParser_t *p) {
  mqClient_rxView_t view;
  if (!s->destroying.load() && _mqClient_msg_rxView(p->rxMsg_p, &view) && _mqClient_session_showRxView(s, p, view))
    return 0;
  p->passMemo = kLaneUnknown;
  return untapped(s, p);
}

int dataMessage(_mqClient_session_t *s, _mqClient_dmfParser_t *p) {
  mqClient_msg_t *m = p->rxMsg_p;
  if (m == nullptr) return 0;
  // Guaranteed messages, and direct ones of publishers while consumer
  // flows exist (cut-through), belong to the flows.
  bool flows = _mqClient_session_hasFlows(s);
  // A requester reading in the context thread's place takes only what the
  // tap consumes and the replies of blocked requests; flows, cache
  // requests and the received-message callback stay the context thread's.
  if (p->byWaiter && (flows || _mqClient_cacheSession_numRequests(s) > 0)) return _MQCLIENT_DMF_PARSE_YIELD;
  if ((m->msgFlags & _MQCLIENT_MSG_FLAGS_ASSURED) || (flows && (p->rxFlags & _MQCLIENT_RX_FLAG_PUBLISHER_ID))) {
    _mqClient_flow_rxAdMsg(s, p);
    return 0;
  }
  if (flows && (m->msgFlags & _MQCLIENT_MSG_FLAGS_DISCARD_INDICATION)) _mqClient_ctpFlow_onDiscardIndication(s);
  // Cache requests outstanding: live data on their topics and their
  // responses are theirs first; the replies of blocked requests still go
  // to their requesters (whatever the reply filter), every other reply to
  // the application.
  const bool cacheRequests = _mqClient_cacheSession_numRequests(s) > 0;
  if (cacheRequests) {
    if (!(m->msgFlags & _MQCLIENT_MSG_FLAGS_REPLY)) {
      if (_mqClient_cacheSession_handleDataForCacheRequest(s, m->handle)) {
        p->taken = 1;
        return 0;
      }
    } else {
      const char *corr = nullptr;
      if (mqClient_msg_getCorrelationId(m->handle, &corr) == MQCLIENT_OK && corr != nullptr) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_clientRxCallback correlationId in reply = %s", corr);
        if (strncmp(corr, "#CRQ", 4) == 0) {
          if (_mqClient_cacheSession_parseCacheResponse(s, p)) p->taken = 1;
          return 0;
        }
        if (strncmp(corr, "#SOL", 4) == 0) {
          matchRequestSlot(s, p, corr);
          return 0;
        }
      } else {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_clientRxCallback no correlationId in reply");
      }
    }
  }
  // A reply the tap is to see is sorted by the correlation id its view
  // reads in place: no header map is built for it (whoever takes the
  // message as a handle builds one when asked). 1: built, -1: the view
  // does not read, 0: not tried.
  mqClient_rxView_t view;
  int viewBuilt = 0;
  if ((m->msgFlags & _MQCLIENT_MSG_FLAGS_REPLY) && !s->shared_p->props.noReplyFilter && !cacheRequests) {
    if (_mqClient_session_rxTapWanted(s)) viewBuilt = _mqClient_msg_rxView(m, &view) ? 1 : -1;
    const char *corr = nullptr;
    bool found = viewBuilt == 1 ? (corr = view.correlationId_p) != nullptr
                                : mqClient_msg_getCorrelationId(m->handle, &corr) == MQCLIENT_OK && corr != nullptr;
    if (found) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_clientRxCallback correlationId in reply = %s", corr);
      if (strncmp(corr, "#SOL", 4) == 0) {
        matchRequestSlot(s, p, corr);
        return 0;
      }
      if (strncmp(corr, "#CRQ", 4) == 0) {
        s->stats.lateCacheResponses++;
        s->stats.rxDiscarded++;
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_clientRxCallback discarding late cache response %s", corr);
        return 0;
      }
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_clientRxCallback no correlationId in reply");
    }
  }
  // A view that did not read would not read now either.
  if (viewBuilt == 1 ? _mqClient_session_offerBuiltRxView(s, p, view)
                     : viewBuilt == 0 && _mqClient_session_offerRxView(s, p))
    return 0;
  return untapped(s, p);
}

int publishError(_mqClient_session_t *s, _mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  if (p->protocol != _MQCLIENT_DMF_PROTO_DATA || p->responseCode == 200) return 0;
  // A response naming a publisher flow belongs to that flow.
  if (p->rxFlags & _MQCLIENT_RX_FLAG_FLOW_ID) {
    if (_mqClient_pubFlow_t *f = _mqClient_session_findPubFlow(s, p->flowId)) {
      _mqClient_pubFlow_handleErrorResponse(f, p);
      return 0;
    }
  }
  char text[256];
  _mqClient_routerResponseText(p, text, _mqClient_msgTopic(p->rxMsg_p));
  _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_DATA, (int32_t)p->responseCode, text, -1);
  MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s message callback for session '%s': respCode = %d, response string = '%s', %s",
               ch->name, s->logName, (int)p->responseCode, text, _mqClient_getSessionDescription(s));
  _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR, p->responseCode, text, nullptr, false);
  return 0;
}

}  // namespace

// The router's text, with the topic when there is room.
void _mqClient_routerResponseText(_mqClient_dmfParser_t *p, char *buf, const char *topic) {
  uint32_t n = p->responseTextLen < 255 ? p->responseTextLen : 255;
  if (n > sizeof p->responseText) n = sizeof p->responseText;
  memcpy(buf, p->responseText, n);
  buf[n] = '\0';
  if (topic != nullptr && *topic != '\0' && n <= 245) {
    size_t len = strlen(buf);
    snprintf(buf + len, 256 - len, " - Topic '%s'", topic);
  }
  buf[255] = '\0';
}

const char *_mqClient_msgTopic(mqClient_msg_t *m) {
  if (m == nullptr) return nullptr;
  mqClient_destination_t d{};
  if (mqClient_msg_getDestination(m->handle, &d, sizeof d) != MQCLIENT_OK) return nullptr;
  return d.dest;
}

int _mqClient_session_loginComplete(_mqClient_session_t *s, _mqClient_channel_t *ch, int changedTrans) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s established, changedTrans = %d", s->logName, ch->name, changedTrans);
  if (!s->dmf.vpnNameInUse.empty()) _mqClient_formatSessionName(s, s->dmf.vpnNameInUse.c_str());
  _mqClient_pubFlow_handleEvent(s->pubFlow_p, pubEvent_LoginComplete);
  if (s->dmf.capabilities[_MQCLIENT_CAP_PUB_GUARANTEED] && s->shared_p->props.pubWindowSize > 0) {
    ch->state = _MQCLIENT_CHANNEL_STATE_AD_HANDSHAKE;
    return _mqClient_session_startAdHandshake(s) == 0 ? _mqClient_updateSessionState(s) : -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS", s->logName, ch->name);
  ch->state = _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS;
  return _mqClient_updateSessionState(s);
}

bool _mqClient_session_deliverMsg(_mqClient_session_t *s, mqClient_msg_t *m) {
  if (s->destroying.load()) return false;
  m->msgFlags &= ~_MQCLIENT_MSG_FLAGS_DELIVERY_MODE_MASK;
  _mqClient_dispatchTarget_t target{};
  target.opaqueSession = s->handle;
  target.rxMsgCallback = reinterpret_cast<_mqClient_topicRxCallbackFunc>(s->rxMsgCallback);
  target.rxUser_p = s->rxUser_p;
  target.legacyRx = reinterpret_cast<void (*)(void *, void *, void *)>(s->legacyRxCallback);
  // With topic dispatch the session's table picks the callbacks by topic;
  // a message no local subscription matches is not delivered.
  target.topicDispatch = s->shared_p->props.topicDispatch;
  const char *topic = target.topicDispatch ? _mqClient_msgTopic(m) : nullptr;
  bool taken = false;
  // A child delivers by what its family subscribed to.
  _mqClient_subscriptionStorage_dispatchTopicMsg(&_mqClient_session_routingSession(s)->subs, &target,
                                                 _mqClient_msg_dispatchOps(), m->handle, topic,
                                                 topic != nullptr ? strlen(topic) : 0, &taken);
  return taken;
}

// Sends the pre-built keep-alive answer, also before the session is up; a
// failed write shows as the channel's failure.
static void answerKeepAlive(_mqClient_session_t *s, _mqClient_channel_t *ch) {
  const char *msg = nullptr;
  uint32_t len = 0;
  _mqClient_dmf_getKeepAliveResponseMsg(&msg, &len);
  struct iovec v = {const_cast<char *>(msg), len};
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  int rc = _mqClient_doSend(ch, len, &v, 1, _MQCLIENT_DOSEND_NOT_ESTABLISHED_OK, nullptr);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (rc != MQCLIENT_OK) return;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sent keepalive response on %s(%s)", ch->name, s->logName);
  s->stats.ctlMsgsSent++;
  s->stats.ctlBytesSent += len;
}

void _mqClient_session_installDmfHooks(_mqClient_session_t *s) {
  s->dmf.hooks.user_p = s;
  s->dmf.hooks.setP2PTopic = hookSetP2PTopic;
  s->dmf.hooks.setDefaultP2PTopic = hookSetDefaultP2PTopic;
  s->dmf.hooks.formatName = hookFormatName;
  s->dmf.hooks.raiseEvent = hookRaiseEvent;
  s->dmf.hooks.sendLocked = hookSendLocked;
  _mqClient_gssKrb_installDmfHooks(&s->dmf.hooks);
}

int _mqClient_clientRxCallback(void *channel_p, _mqClient_dmfParser_t *p) {
  auto *ch = static_cast<_mqClient_channel_t *>(channel_p);
  _mqClient_session_t *s = ch->session_p;
  bool response = (p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE) != 0;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_clientRxCallback, protocol=%d, response=%d, numCachRequests=%d",
               (int)p->protocol, response ? 1 : 0, (int)_mqClient_cacheSession_numRequests(s));
  // The peer of an accepted connection is nobody until its login.
  if (ch->state == _MQCLIENT_CHANNEL_STATE_WAIT_FOR_LOGIN && _mqClient_session_screenBeforeLogin(ch, p) != 0)
    return -1;
  if ((p->protocol == _MQCLIENT_DMF_PROTO_DATA || p->protocol == _MQCLIENT_DMF_PROTO_DATA_ALT) && !response &&
      p->rxMsg_p != nullptr && !(p->rxMsg_p->msgFlags & (_MQCLIENT_MSG_FLAGS_ASSURED | _MQCLIENT_MSG_FLAGS_REPLY)) &&
      laneOpen(s, p))
    return laneMessage(s, p);
  p->passMemo = kLaneUnknown;
  switch (p->protocol) {
    case _MQCLIENT_DMF_PROTO_KEEPALIVE:
      // An IPC peer's keep-alive asks for an answer; a router's is only
      // traffic, which the keep-alive count sees.
      if (!response && s->dmf.capabilities[_MQCLIENT_CAP_IPC]) answerKeepAlive(s, ch);
      return 0;
    case _MQCLIENT_DMF_PROTO_CLIENTCTRL:
      if (response) return loginResponse(s, ch, p);
      return _mqClient_handleSubscriptionOrControlRequest(ch, p);
    case _MQCLIENT_DMF_PROTO_SMP:
      if (response) return _mqClient_handleSubscriptionResponse(ch, p);
      return _mqClient_handleSubscriptionOrControlRequest(ch, p);
    case _MQCLIENT_DMF_PROTO_DATA:
    case _MQCLIENT_DMF_PROTO_DATA_ALT:
      if (response && p->byWaiter) return _MQCLIENT_DMF_PARSE_YIELD;
      return response ? publishError(s, ch, p) : dataMessage(s, p);
    case _MQCLIENT_DMF_PROTO_ADCTRL:
      // Bind, unbind, unsubscribe and flow-change messages are the
      // consumer flows'; the publisher's handshake, acknowledgement and
      // close-flow types go to the publisher side, which also logs and
      // drops the types nobody here handles (provisioning). Transaction
      // control answers, and the open of a transacted publisher, are the
      // transacted sessions'.
      if (response && p->adMsgType == 11) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "calling _mqClient_transactionResponseReceived");
        return _mqClient_transactionResponseReceived(s, p);
      }
      if (response && p->adMsgType == 0 && (p->rxFlags & _MQCLIENT_RX_FLAG_TX_SESSION_ID))
        return _mqClient_openTransactedFlowResponseReceived(s, p);
      if (response && (p->adMsgType == 8 || p->adMsgType == 9)) return _mqClient_provision_response(ch, p);
      switch (p->adMsgType) {
        case 0: case 3: case 7: case 8: case 9: case 11:
          return _mqClient_session_rxAdCtrl(ch, p);
        default:
          return mqClient_flow_rxMsg(s, p);
      }
    case _MQCLIENT_DMF_PROTO_TXPASSTHRU:
      // A router may answer a commit or rollback on the protocol it was
      // passed through on; anything else on it is unexpected. (The parser
      // reads the control type only from a payload.)
      if (response && p->payloadLen != 0 && p->adMsgType == 11) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "calling _mqClient_transactionResponseReceived (passthrough)");
        return _mqClient_transactionResponseReceived(s, p);
      }
      [[fallthrough]];
    default:
      if (response) {
        char text[256];
        _mqClient_routerResponseText(p, text, nullptr);
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                           "%s callback for session '%s': unexpected protocol %d; response code = %d, response text = '%s', %s",
                           ch->name, s->logName, (int)p->protocol, (int)p->responseCode, text,
                           _mqClient_getSessionDescription(s));
        return -1;
      }
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s callback for session '%s': unexpected protocol %d, %s", ch->name,
                   s->logName, (int)p->protocol, _mqClient_getSessionDescription(s));
      return 0;
  }
}
