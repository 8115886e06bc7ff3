// Requests that arrive from the peer of a session rather than answers from
// a router: subscribe and unsubscribe requests, which go into the
// session's source-topic routing table, and client-control requests. Bad
// content never fails the channel: the peer is answered 400 (or 401) with
// the reason and the connection goes on. Context thread only.
#include <cstring>
#include <vector>

#include "mqClientLog.h"
#include "mqClientUtils.h"
#include "mqClientSessionInt.h"

namespace {

// SMP request types and the flag bits of their byte 5.
constexpr uint8_t kSmpAddTopic = 0;
constexpr uint8_t kSmpRemoveTopic = 1;
// The low seven bits are the type and the top bit is a flag, so a first byte of 0x81 is an
// unsubscribe request (0x81 & 0x7F = 1) that also sets the must-understand bit.
constexpr uint8_t kSmpTypeMask = 0x7F;
constexpr uint8_t kMustUnderstand = 0x80;  // bit 7 of a request type: refuse what is not known
constexpr uint8_t kSmpFlagResponseRequired = 0x08;
constexpr uint8_t kSmpFlagReceiveAllDto = 0x10;
constexpr uint32_t kSmpMinRequest = 8;  // type, 2 zero bytes, length, flags, one topic byte with NUL
// The topic starts right after the flags in byte 5 and runs to the payload's end: its length is
// taken from the payload length, never from a length the request states.
constexpr uint32_t kSmpTopicOffset = 6;

// Client-control request types.
constexpr uint8_t kCtlLogin = 0;
constexpr uint8_t kCtlUpdate = 1;
constexpr uint32_t kCtlMinRequest = 6;

// Starts as a success nobody asked for, which sendAnswer drops. A handler sets wanted when the
// peer asks for a response, and changes code and text to refuse.
struct Answer {
  uint32_t code = 200;
  const char *text = "OK";
  bool wanted = false;
};

int sendAnswer(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p, uint32_t protocol, const Answer &a,
               const void *payload, uint32_t payloadLen) {
  // Only an unrequested success stays silent: a refusal goes out even when the peer did not ask
  // for a response.
  if (!a.wanted && a.code == 200) return 0;
  std::vector<char> buf(_MQCLIENT_SUBSCRIBE_MSG_BUF);
  // The builder is not told how large buf is, so the limit has to be kept here; the 300 bytes
  // leave room for what the response carries besides the echoed payload.
  if (payloadLen > buf.size() - 300) payloadLen = 0;  // an answer names the request only when it fits
  uint32_t size = 0;
  bool hasTag = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
  _mqClient_dmf_buildResponseMsg(buf.data(), &size, protocol, hasTag, p->correlationTag, a.code, a.text, payload,
                                 payloadLen);
  _mqClient_sendControlMsg(ch, buf.data(), size);  // a failed write shows as the channel's failure
  return 0;
}

// Each check makes the reads after it valid: one byte for the type, eight for the flags and topic,
// a final NUL for using the topic as a string. The table is then changed under the mutex, and the
// reply comes either from the application's callback or from sendAnswer. Returns 0 on every path.
int smpRequest(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = ch->session_p;
  const auto *payload = reinterpret_cast<const unsigned char *>(p->msgStart_p + p->headerLen);
  uint32_t len = p->payloadLen;
  Answer a;
  if (len < 1) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s callback for session '%s': received invalid SMP request size of %u, %s",
                 ch->name, s->logName, len, _mqClient_getSessionDescription(s));
    a = {400, "Parse Error", true};
    return sendAnswer(ch, p, _MQCLIENT_DMF_PROTO_SMP, a, nullptr, 0);
  }
  uint8_t type = payload[0] & kSmpTypeMask;
  // Without the must-understand bit the answer keeps its default and nothing is sent: type byte
  // 0x05 is logged and ignored, while 0x85 gets a 400.
  if (type != kSmpAddTopic && type != kSmpRemoveTopic) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s callback for session '%s': received unknown SMP request type %u, %s",
                 ch->name, s->logName, (unsigned)type, _mqClient_getSessionDescription(s));
    if (payload[0] & kMustUnderstand) a = {400, "Unknown Parameter", true};
    return sendAnswer(ch, p, _MQCLIENT_DMF_PROTO_SMP, a, payload, len);
  }
  bool add = type == kSmpAddTopic;
  // Checked after the type, so a short request of unknown type follows the must-understand rule
  // instead of being a parse error.
  if (len < kSmpMinRequest) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s callback for session '%s': received invalid SMP request size of %u, %s",
                 ch->name, s->logName, len, _mqClient_getSessionDescription(s));
    a = {400, "Parse Error", true};
    return sendAnswer(ch, p, _MQCLIENT_DMF_PROTO_SMP, a, payload, len);
  }
  uint8_t raw = payload[5];
  a.wanted = (raw & kSmpFlagResponseRequired) != 0;
  const char *topic = reinterpret_cast<const char *>(payload + kSmpTopicOffset);
  // At least 2 here, since len is at least 8: one topic byte and its NUL. The index topicLen - 1
  // below therefore stays inside the payload.
  uint32_t topicLen = len - kSmpTopicOffset;  // NUL included
  if (topic[topicLen - 1] != '\0') {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "%s callback for session '%s': received SMP %s request with non-terminated topic, %s", ch->name,
                       s->logName, add ? "subscribe" : "unsubscribe", _mqClient_getSessionDescription(s));
    a.code = 400;
    a.text = "Topic Parse Error";
    return sendAnswer(ch, p, _MQCLIENT_DMF_PROTO_SMP, a, payload, len);
  }
  // Only these two wire bits become subscribe flags; the callback below also gets the untranslated
  // byte as raw.
  uint32_t flags = ((raw & kSmpFlagResponseRequired) ? MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM : 0u) |
                   ((raw & kSmpFlagReceiveAllDto) ? MQCLIENT_SUBSCRIBE_FLAGS_RECEIVE_ALL_DTO : 0u);
  bool forward = false, routingMark = false;
  // A child's peer subscribes through the family: its parent routes.
  _mqClient_session_t *rs = _mqClient_session_routingSession(s);
  // Covers the table change and the routing mark together, and is released before the callback or
  // the answer, so application code does not run with the family's mutex held.
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  // The length passed leaves out the NUL. Code and text go in as 200 "OK" and come back as the
  // result to report.
  _mqClient_subscriptionStorage_handlePeerTopicSub(&rs->subs, s, topic, topicLen - 1, add, flags,
                                                   s->shared_p->props.subscriptionFilter, &a.code, &a.text, &forward,
                                                   &routingMark);
  // Only ever switched on here: an unsubscribe does not clear it.
  if (routingMark) rs->routing.active = true;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "%s received SMP %s request message%s, topic '%s', flags %u, response code %d, response %s for "
               "session '%s'",
               ch->name, add ? "subscribe" : "unsubscribe", a.wanted ? ", response required" : "", topic,
               (unsigned)raw, (int)a.code, a.text, s->logName);
  if (forward) {
    // The application answers the peer itself once it has seen the change.
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Invoking %ssubcribe event callback, topic %s, flags 0x%x, user ptr '%p' for session '%s'",
                 add ? "" : "un", topic, flags, rs->subs.subEventUser_p, s->logName);
    bool hasTag = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
    // The tag's presence is passed separately, so a tag of 0 differs from no tag. The topic points
    // into the received message and is not a copy.
    rs->subs.subEventCallback(s->handle.load(), add ? 1 : 0, topic, flags, raw, hasTag ? 1u : 0u,
                              hasTag ? p->correlationTag : 0u, rs->subs.subEventUser_p);
    return 0;
  }
  return sendAnswer(ch, p, _MQCLIENT_DMF_PROTO_SMP, a, payload, len);
}

// Byte 1 holds the type and byte 0 the must-understand bit, both covered by the six-byte minimum.
// Refusals here do not echo the request. Only the login path can return nonzero, which ends the
// connection.
int clientCtlRequest(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = ch->session_p;
  const auto *payload = reinterpret_cast<const unsigned char *>(p->msgStart_p + p->headerLen);
  uint32_t len = p->payloadLen;
  Answer a;
  if (len < kCtlMinRequest) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s callback for session '%s': received invalid Client Ctl request size of %u, %s",
                 ch->name, s->logName, len, _mqClient_getSessionDescription(s));
    a = {400, "Parse Error", true};
    return sendAnswer(ch, p, _MQCLIENT_DMF_PROTO_CLIENTCTRL, a, nullptr, 0);
  }
  uint8_t type = payload[1];
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s received CLIENT CTL message type %d for session '%s'", ch->name, (int)type,
               s->logName);
  // The update's content is not read: the reply is built from the session's own state and sent
  // whether or not a response was asked for.
  if (type == kCtlUpdate) {
    char buf[64];
    uint32_t size = 0;
    bool hasTag = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
    _mqClient_dmf_buildClientCtlOk(buf, &size, &s->dmf, hasTag, p->correlationTag);
    _mqClient_sendControlMsg(ch, buf, size);
    return 0;
  }
  if (type == kCtlLogin) {
    // A peer logs in only to a session waiting for one: the accepted end
    // of a connection; a session that connected out never waits for one.
    if (ch->state == _MQCLIENT_CHANNEL_STATE_WAIT_FOR_LOGIN) return _mqClient_session_peerLogin(ch, p);
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "%s callback for session '%s': received unexpected Client Ctl request of %d in channel state '%s', %s",
                 ch->name, s->logName, (int)type, _mqClient_channelStateText(ch->state),
                 _mqClient_getSessionDescription(s));
    a = {400, "Message Not Expected", true};
    return sendAnswer(ch, p, _MQCLIENT_DMF_PROTO_CLIENTCTRL, a, nullptr, 0);
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s callback for session '%s': received unkownn Client Ctl request of %d in channel state '%s'",
               ch->name, s->logName, (int)type, _mqClient_channelStateText(ch->state));
  if (payload[0] & kMustUnderstand) a = {400, "Unknown ClientCtrl MsgType", true};
  return sendAnswer(ch, p, _MQCLIENT_DMF_PROTO_CLIENTCTRL, a, nullptr, 0);
}

// Carries both sessions through the list parser's single user pointer: s is the subscriber, rs
// owns the table.
struct PeerSubCtx {
  _mqClient_session_t *s;
  _mqClient_session_t *rs;
};

// Runs once per listed topic with the mutex already held by _mqClient_session_applyNonIpcPeerSubs,
// so it takes no lock. The forward result is ignored: configured topics raise no application
// event.
int applyPeerSub(const char *topic, uint32_t flags, void *user_p) {
  auto *c = static_cast<PeerSubCtx *>(user_p);
  uint32_t code = 200;
  const char *text = "OK";
  bool forward = false, routingMark = false;
  int rc = _mqClient_subscriptionStorage_handlePeerTopicSub(&c->rs->subs, c->s, topic, strlen(topic), true, flags,
                                                            c->s->shared_p->props.subscriptionFilter, &code, &text,
                                                            &forward, &routingMark);
  if (routingMark) c->rs->routing.active = true;
  // A topic the table holds already is no failure here.
  return rc == MQCLIENT_OK || code == 400 ? 0 : -1;
}

}  // namespace

// Enters the configured topics as if the peer had subscribed to them, through the same table
// function as smpRequest but with no answer sent. An unset or empty list counts as success.
int _mqClient_session_applyNonIpcPeerSubs(_mqClient_session_t *s) {
  const char *list = s->shared_p->props.nonIpcPeerSubList;
  if (list == nullptr || list[0] == '\0') return 0;
  PeerSubCtx c{s, _mqClient_session_routingSession(s)};
  // Held across the whole list, so others who take the mutex never see it half applied.
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  int rc = mqClient_utils_parseSubscriptionList(list, applyPeerSub, &c, 0, "SESSION_NON_IPC_PEER_SUB_LIST");
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  return rc;
}

// Whatever is not SMP is read as client-control, so callers must pass only these two protocols.
int _mqClient_handleSubscriptionOrControlRequest(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  return p->protocol == _MQCLIENT_DMF_PROTO_SMP ? smpRequest(ch, p) : clientCtlRequest(ch, p);
}
