// The client's wire vocabulary and parser held against the local router's
// codec, which was written from the wire format on its own: a number that
// one side reads differently, or a message that one side drops and the
// other delivers, fails here. dmfRouterVocabulary.h is generated from the
// router (tests/python/localrouter/router_vocabulary.py).
#include <set>

#include "dmfRouterVocabulary.h"
#include "dmfTestUtil.h"
#include "impl/mqClientDmfClientCtlParam.h"
#include "impl/mqClientDmfParam.h"
#include "impl/mqClientDmfSmp.h"

namespace {

// One row of the table below: a router constant's name, spelled as the generated header spells it,
// and the client's value widened to int64_t so that enumerators and plain constants can be
// compared alike.
struct Counterpart {
  const char *routerName;
  int64_t value;
};

// Brings enumerators of several enum types into the single integer column of the table; the plain
// constants there go in without it.
template <typename E>
constexpr int64_t v(E e) {
  return (int64_t)e;
}

// Every router constant and what the client calls it.
const Counterpart kCounterparts[] = {
    {"PROTO_ADCTRL", _MQCLIENT_DMF_PROTO_ADCTRL},
    {"PROTO_KEEPALIVE", _MQCLIENT_DMF_PROTO_KEEPALIVE},
    {"PROTO_CLIENTCTL", _MQCLIENT_DMF_PROTO_CLIENTCTRL},
    {"PROTO_DATA", _MQCLIENT_DMF_PROTO_DATA},
    {"PROTO_SMP", _MQCLIENT_DMF_PROTO_SMP},
    {"PROTO_DATA_ALT", _MQCLIENT_DMF_PROTO_DATA_ALT},
    {"PROTO_TRANSACTION", _MQCLIENT_DMF_PROTO_TXPASSTHRU},
    {"FLAG_DTO", kDmfHdrDeliverToOne},
    {"P_PUBLISHER_ID", v(DmfParam::PublisherId)},
    {"P_PUBLISHER_MSG_ID", v(DmfParam::PublisherMsgId)},
    {"P_PRIORITY", v(DmfParam::Priority)},
    {"P_USER_DATA", v(DmfParam::UserData)},
    {"P_USERNAME", v(DmfParam::UserName)},
    {"P_PASSWORD", v(DmfParam::Password)},
    {"P_RESPONSE", v(DmfParam::Response)},
    {"P_ATTACHMENT_LENGTH", v(DmfParam::AttachmentLength)},
    {"P_DELIVER_MODE", v(DmfParam::DeliverMode)},
    {"P_AD_MSG_ID", v(DmfParam::AdMsgId)},
    {"P_AD_PREV_MSG_ID", v(DmfParam::AdPrevMsgId)},
    {"P_REDELIVERED", v(DmfParam::Redelivered)},
    {"P_AD_TTL_OLD", v(DmfParam::AdTtlOld)},
    {"P_CONTENTS", v(DmfParam::ContentsSummary)},
    {"P_AD_FLOW_ID", v(DmfParam::AdFlowId)},
    {"P_TOPIC", v(DmfParam::Topic)},
    {"P_FLOW_REDELIVERED", v(DmfParam::FlowRedelivered)},
    {"P_AD_TTL", v(DmfParam::AdTtl)},
    {"P_TOPIC_SEQ", v(DmfParam::TopicSeqNum)},
    {"P_EXTENDED", v(DmfParam::Extended)},
    {"L_CORRELATION_TAG", v(DmfLightParam::CorrelationTag)},
    {"L_TOPIC_OFFSET", v(DmfLightParam::TopicOffset)},
    {"L_QUEUE_OFFSET", v(DmfLightParam::QueueOffset)},
    {"L_ACK_IMMEDIATELY", v(DmfLightParam::AckImmediately)},
    {"X_GSS_TOKEN", v(DmfExtParam::GssToken)},
    {"X_AD_ACK_MSG_ID", v(DmfExtParam::AdAckMsgId)},
    {"X_AD_SPOOLER_UNIQUE_ID", v(DmfExtParam::AdSpoolerUniqueId)},
    {"X_AD_REPL_MATE_ACK_MSG_ID", v(DmfExtParam::AdReplMateAckMsgId)},
    {"X_REDELIVERY_COUNT", v(DmfExtParam::RedeliveryCount)},
    {"X_OAUTH2_ISSUER_ID", v(DmfExtParam::OAuth2IssuerId)},
    {"X_OIDC_ID_TOKEN", v(DmfExtParam::OidcIdToken)},
    {"X_OAUTH2_ACCESS_TOKEN", v(DmfExtParam::OAuth2AccessToken)},
    {"X_SIZE_INVALID", v(DmfExtSize::Invalid)},
    {"CONTENT_XML", v(DmfContentKind::Xml)},
    {"CONTENT_ATTACHMENT", v(DmfContentKind::Attachment)},
    {"CONTENT_BINARY_META", v(DmfContentKind::BinaryMeta)},
    {"CC_MSG_LOGIN", v(CcMsgType::Login)},
    {"CC_MSG_UPDATE", v(CcMsgType::Update)},
    {"CC_VERSION", v(CcParam::Version)},
    {"CC_DATE", v(CcParam::Date)},
    {"CC_PLATFORM", v(CcParam::Platform)},
    {"CC_USER_ID", v(CcParam::UserId)},
    {"CC_APP_DESC", v(CcParam::AppDescription)},
    {"CC_CLIENT_NAME", v(CcParam::ClientName)},
    {"CC_VPN", v(CcParam::VpnName)},
    {"CC_SUB_PRIORITY", v(CcParam::SubscriberPriority)},
    {"CC_P2P_TOPIC", v(CcParam::P2PTopic)},
    {"CC_CAPABILITIES", v(CcParam::Capabilities)},
    {"CC_VROUTER_NAME", v(CcParam::VirtualRouterName)},
    {"CC_TRANSPORT", v(CcParam::Transport)},
    {"CC_ROUTER_NAME", v(CcParam::RouterName)},
    {"CC_NO_LOCAL", v(CcParam::NoLocal)},
    {"CC_AUTH_SCHEME", v(CcParam::AuthScheme)},
    {"CC_EXT_CAPABILITIES", v(CcParam::ExtCapabilities)},
    {"CC_SSL_DOWNGRADE", v(CcParam::SslDowngrade)},
    {"CC_CLIENT_CAPS", v(CcParam::ClientCapabilities)},
    {"CC_KEEPALIVE_S", v(CcParam::KeepAliveSeconds)},
    {"CAP_COMPRESSION", _MQCLIENT_CAP_COMPRESSION},
    {"CAP_SUBSCRIPTION_MANAGER", _MQCLIENT_CAP_SUBSCRIPTION_MANAGER},
    {"CAP_NO_LOCAL", _MQCLIENT_CAP_NO_LOCAL},
    {"CAP_COMPRESSED_SSL", _MQCLIENT_CAP_COMPRESSED_SSL},
    {"CAPITEM_MAX_GUARANTEED_SIZE", v(CcCapItem::MaxGuaranteedMsgSize)},
    {"CAPITEM_MAX_DIRECT_SIZE", v(CcCapItem::MaxDirectMsgSize)},
    {"SMP_ADD", v(SmpMsgType::AddTopic)},
    {"SMP_REMOVE", v(SmpMsgType::RemoveTopic)},
    {"SMP_FLAG_ALWAYS", kSmpFlagAlways},
    {"SMP_FLAG_TAG", kSmpFlagCorrelationTag},
    {"SMP_FLAG_RX_ALL_DTO", kSmpFlagReceiveAllDto},
};

// The check runs both ways, so a constant added to the router, removed from it or renumbered fails
// here until the table and the client agree with the generated header again.
TEST(dmfVocabulary, every_router_constant_has_the_clients_value) {
  std::set<std::string> router;
  for (const RouterConstant &rc : kRouterConstants) {
    router.insert(rc.name);
    const Counterpart *c = nullptr;
    // The std::string on one side makes this a comparison of characters rather than of pointers.
    for (const Counterpart &k : kCounterparts)
      if (std::string(k.routerName) == rc.name) c = &k;
    if (!c) {
      // A non-fatal failure followed by continue lets one run name each missing counterpart, and
      // keeps the null c from being dereferenced below.
      ADD_FAILURE() << "router constant " << rc.name << " has no client counterpart here";
      continue;
    }
    EXPECT_EQ(c->value, rc.value) << rc.name;
  }
  // The loop above starts from the router's names and so cannot notice a row whose router constant
  // was renamed or removed; this pass does.
  for (const Counterpart &k : kCounterparts)
    EXPECT_TRUE(router.count(k.routerName)) << k.routerName << " is gone from the router";
}

// Gives these tests a suite name of their own while keeping the session set-up and the pool leak
// check of dmfTest.
class dmfAgainstRouter : public dmfTest {};

// The order of the calls matters: the first relies on the header capability as session
// initialisation left it, and the second needs it cleared on the same session.
TEST_F(dmfAgainstRouter, keep_alive_messages_are_the_routers) {
  const char *m = nullptr;
  uint32_t n = 0;
  // Captures m and n by reference, so each use copies whatever message the latest getter call
  // pointed them at.
  auto bytes = [&] { return Bytes(m, m + n); };
  auto routerBytes = [](const char *name) {
    for (const RouterBytes &b : kRouterBytes)
      if (std::string(b.name) == name) return hex(b.hex);
    // An unknown name yields no bytes, so a renamed entry shows up as a mismatch against the
    // client's non-empty message.
    return Bytes();
  };
  _mqClient_dmf_getKeepAliveMsg(&m, &n, &session_);
  EXPECT_EQ(dump(bytes()), dump(routerBytes("KEEPALIVE_V3")));
  session_.capabilities[_MQCLIENT_CAP_DMF_V3_HEADER] = 0;
  _mqClient_dmf_getKeepAliveMsg(&m, &n, &session_);
  EXPECT_EQ(dump(bytes()), dump(routerBytes("KEEPALIVE_V2")));
  _mqClient_dmf_getKeepAliveResponseMsg(&m, &n);
  EXPECT_EQ(dump(bytes()), dump(routerBytes("KEEPALIVE_ANSWER")));
}

// Each probe message (a topic, one probe parameter, a 3-byte payload) is
// followed by a plain message; what the client's parser does with the pair
// must be what the router's did.
TEST_F(dmfAgainstRouter, the_parser_delivers_drops_and_skips_what_the_router_does) {
  // Counts the messages the parser hands over. The callback is static because the parser takes a
  // plain function, so the Run object comes back to it through the self pointer.
  struct Run {
    int delivered = 0;
    static int onMsg(void *self, _mqClient_dmfParser_t *) {
      ((Run *)self)->delivered++;
      return 0;
    }
  };
  struct Src {
    const Bytes *data;
    size_t pos;
  };
  // Stands in for a socket read: on entry *len is the room in buf, on return the number of bytes
  // copied. It serves at most what is left, so a message may be split wherever the parser's buffer
  // ends.
  auto reader = [](void *t, char *buf, uint32_t *len) -> int {
    Src *s = (Src *)t;
    size_t n = s->data->size() - s->pos;
    if (n > *len) n = *len;
    memcpy(buf, s->data->data() + s->pos, n);
    s->pos += n;
    *len = (uint32_t)n;
    return 0;
  };
  // Appended to each probe so that a parser which misjudges where the probe ends loses this
  // message too, and the delivery count gives it away.
  const Bytes next = hex("03 0D 00 01 00 00 00 10 00 00 00 11 98 04 6E 00 79");
  size_t probes = 0;
  for (const RouterVerdict &rv : kRouterVerdicts) {
    Bytes data = cat({hex(rv.hex), next});
    Run run;
    _mqClient_dmfParser_t parser;
    // A new parser for each probe keeps a half-read or failed message from affecting the next one.
    ASSERT_EQ(_mqClient_dmf_initParser(&parser, &session_, &Run::onMsg, 1, 3, "ClientdataParser"),
              0);
    // The session is shared by all probes, so its counters are zeroed here; otherwise rxDiscarded
    // would add up and the test for exactly one discard below would fail after the first.
    session_.stats = _mqClient_dmfStats_t();
    Src src{&data, 0};
    int rc = 0;
    // Stops at the first parse error, which may leave the rest of the data unread, or once the
    // reader has handed out the last byte.
    while (rc == 0 && src.pos < data.size())
      rc = _mqClient_dmf_readAndParseFrom(&run, &parser, reader, &src, "test");
    _mqClient_cleanUpParse(&parser);
    // The order of the cases matters: an error wins even if something was delivered before it. Two
    // deliveries mean that probe and follower both arrived. If only the follower arrives,
    // delivered is 1, and the discard counter decides: 1 gives X for a counted drop, 0 gives S for
    // a silent skip. No delivery at all would also end in X or S, hence the extra note in the
    // failure text.
    char verdict = rc != 0                         ? 'F'
                   : run.delivered == 2            ? 'D'
                   : session_.stats.rxDiscarded == 1 ? 'X'
                                                     : 'S';
    EXPECT_EQ(verdict, rv.verdict) << rv.hex << (run.delivered ? "" : " (nothing delivered)");
    probes++;
  }
  // Without this, an empty or cut-short verdict table would let the loop pass having checked
  // little or nothing.
  EXPECT_GT(probes, 500u);
}

}  // namespace
