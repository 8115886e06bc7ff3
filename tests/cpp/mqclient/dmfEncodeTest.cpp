// Byte-exact encoding of everything the client sends: published messages,
// logins, subscriptions, keep-alives and answers. Expected bytes are
// written from the wire layout, field by field.
#include "dmfTestUtil.h"

namespace {

// Fixture that builds messages through the public API and returns their encoded form as one byte
// string. newMsg() gives a handle that the test must free; encode() prepares the message, runs the
// direct-message encoder against session_ and joins the vector entries. The login tests derive
// from it.
class dmfEncode : public dmfTest {
 protected:
  // Builds a message the way the request road does.
  mqClient_opaqueMsg newMsg(const char *topic, const std::string &payload) {
    mqClient_opaqueMsg h = nullptr;
    EXPECT_EQ(mqClient_msg_alloc(&h), MQCLIENT_OK);
    mqClient_destination_t d = {MQCLIENT_TOPIC_DESTINATION, topic};
    EXPECT_EQ(mqClient_msg_setDestination(h, &d, sizeof d), MQCLIENT_OK) << lastError();
    if (!payload.empty()) {
      EXPECT_EQ(mqClient_msg_setBinaryAttachment(h, payload.data(), (uint32_t)payload.size()),
                MQCLIENT_OK);
    }
    return h;
  }
  // Prepares and encodes; the bytes a gather write would send. rc < 0: the
  // encoder refused (nothing else is returned).
  Bytes encode(mqClient_opaqueMsg h, int *rc = nullptr) {
    mqClient_msg_t *m = _mqClient_msg_lookup(h);
    _mqClient_msgSendProps_t props = {};
    // Preparation has to succeed for the refusal cases too, so that a later -1 is the encoder's
    // own answer.
    EXPECT_EQ(_mqClient_msg_prepareForSend(m, &props, 1000, nullptr), MQCLIENT_OK);
    // The encoder writes header bytes at cursor and moves it on. Vector entries are only pointers,
    // so the bytes are gathered before this buffer goes out of scope.
    char hdr[_MQCLIENT_DMF_MAX_ENCODED_HEADER];
    char *cursor = hdr;
    _mqClient_ioVector_t vec[8];
    uint32_t vi = 0;
    uint64_t total = 0;
    int r = _mqClient_dmf_encodeDirectMsgHeader(&session_, m->parts, 12, m->msgFlags, m, vec, &vi,
                                                &cursor, &total);
    if (rc) *rc = r;
    Bytes out;
    // A refusal must consume nothing: vector count and cursor stand where they started.
    if (r != 0) {
      EXPECT_EQ(vi, 0u);
      EXPECT_EQ(cursor, hdr);
      return out;
    }
    for (uint32_t i = 0; i < vi; i++)
      out.insert(out.end(), (const uint8_t *)vec[i].base_p,
                 (const uint8_t *)vec[i].base_p + vec[i].len);
    EXPECT_EQ(total, out.size());
    return out;
  }
};

TEST_F(dmfEncode, direct_message_with_attachment_only) {
  mqClient_opaqueMsg h = newMsg("a/b", "0123456789");
  // Parameter lengths count their 2-byte head and the NUL, so "a/b" gives 6. The header is 12 + 6
  // + 4 + 3 = 25, and 10 payload bytes make 35.
  Bytes expected = cat({hex("03 8D 00 FF"), be32(25), be32(35),  // lengths
                        hex("98 06"), text("a/b", true),          // topic
                        hex("96 04 22 0A"),                       // contents: attachment 10
                        hex("03 03 04"),                          // default priority
                        text("0123456789")});
  EXPECT_EQ(dump(encode(h)), dump(expected));
  mqClient_msg_free(&h);
}

TEST_F(dmfEncode, request_with_correlation_id_user_property_and_attachment) {
  mqClient_opaqueMsg h = newMsg("a/b", "hello");
  // Deliver-to-one appears as bit 0x20 of the first byte: 23 instead of 03.
  ASSERT_EQ(mqClient_msg_setDeliverToOne(h, 1), MQCLIENT_OK);
  ASSERT_EQ(mqClient_msg_setCorrelationId(h, "7"), MQCLIENT_OK);
  mqClient_opaqueContainer props = nullptr;
  ASSERT_EQ(mqClient_msg_createUserPropertyMap(h, &props, 16), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(props, "msgpack", "ct"), MQCLIENT_OK) << lastError();
  // Header entry: name "h", map { "ci": "7" }; user entry: name "p",
  // map { "ct": "msgpack" }; metadata header with lengths H+P+14 and H+P+5.
  Bytes hdrEntry = cat({hex("1C 04 68 00"), hex("2B 00 00 00 0E"), hex("1C 05"),
                        text("ci", true), hex("1C 04"), text("7", true)});
  // A map length counts its own 5-byte head: 5 + 5 + 10 = 20 (0x14) here, 5 + 5 + 4 = 14 (0x0E)
  // above. The 4-byte name in front gives entries of 24 and 18 bytes.
  Bytes propEntry = cat({hex("1C 04 70 00"), hex("2B 00 00 00 14"), hex("1C 05"),
                         text("ct", true), hex("1C 0A"), text("msgpack", true)});
  ASSERT_EQ(hdrEntry.size(), 18u);
  ASSERT_EQ(propEntry.size(), 24u);
  // With H = 18 and P = 24 the lengths are 42 + 14 = 56 (0x38) and 42 + 5 = 47 (0x2F). This header
  // has 19 bytes, so the metadata takes 19 + 42 = 61 (0x3D), the size given in the contents
  // parameter.
  Bytes meta = hex("01 00 00 00 38 2F 00 00 00 38 18 04 80 00 2B 00 00 00 2F");
  Bytes expected = cat({hex("23 8D 00 FF"), be32(27), be32(27 + 5 + 61), hex("98 06"),
                        text("a/b", true), hex("96 06 22 05 42 3D"), hex("03 03 04"),
                        text("hello"), meta, hdrEntry, propEntry});
  EXPECT_EQ(dump(encode(h)), dump(expected));
  mqClient_msg_free(&h);
}

TEST_F(dmfEncode, reply_flag_without_maps_still_carries_metadata) {
  mqClient_opaqueMsg h = newMsg("r", "x");
  ASSERT_EQ(mqClient_msg_setAsReplyMsg(h, 1), MQCLIENT_OK);
  // With no maps H and P are 0, so the lengths are 14 and 5 and the metadata is its 19-byte header
  // (0x13). The reply flag turns "18 04 80 00" into "18 04 80 80".
  Bytes expected = cat({hex("03 8D 00 FF"), be32(25), be32(25 + 1 + 19), hex("98 04"),
                        text("r", true), hex("96 06 22 01 42 13"), hex("03 03 04"), text("x"),
                        hex("01 00 00 00 0E 2F 00 00 00 0E 18 04 80 80 2B 00 00 00 05")});
  EXPECT_EQ(dump(encode(h)), dump(expected));
  mqClient_msg_free(&h);
}

TEST_F(dmfEncode, element_length_forms_follow_the_attachment_size) {
  // The sizes lie on both sides of the limits: one length byte up to 255, two up to 65535, then
  // four. The type byte changes with the width.
  struct {
    uint32_t size;
    const char *element;
  } cases[] = {{255, "22 FF"}, {256, "23 01 00"}, {65535, "23 FF FF"}, {65536, "25 00 01 00 00"}};
  for (auto &c : cases) {
    mqClient_opaqueMsg h = newMsg("t", std::string(c.size, 'z'));
    Bytes out = encode(h);
    Bytes el = hex(c.element);
    Bytes summary = cat({hex("96"), Bytes{(uint8_t)(2 + el.size())}, el});
    // The contents parameter starts at 16, after the 12 fixed bytes and the 4-byte topic parameter
    // for "t".
    ASSERT_GE(out.size(), 16 + summary.size());
    EXPECT_EQ(dump(Bytes(out.begin() + 16, out.begin() + 16 + summary.size())), dump(summary))
        << c.size;
    mqClient_msg_free(&h);
  }
}

TEST_F(dmfEncode, topic_of_250_bytes_fits_and_251_is_refused) {
  std::string t250(250, 'a');
  mqClient_opaqueMsg h = newMsg(t250.c_str(), "");
  Bytes out = encode(h);
  ASSERT_GE(out.size(), 14u);
  EXPECT_EQ(out[12], 0x98);
  // 250 characters, the NUL and the 2-byte head make 253, which fits the one-byte length.
  EXPECT_EQ(out[13], 253);
  // The destination refuses 251 characters; the encoder does too for parts
  // filled by other means.
  mqClient_msg_t *m = _mqClient_msg_lookup(h);
  std::string t251(251, 'b');
  // The 252 bytes include the NUL, but the encoder takes the part's size as the text length, so
  // the size is then set to 251.
  ASSERT_EQ(_mqClient_msg_setBufinfo(m, _MQCLIENT_PART_TOPIC, t251.c_str(), 252, 0), MQCLIENT_OK);
  m->parts[_MQCLIENT_PART_TOPIC].size = 251;
  int rc = 0;
  encode(h, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TOPIC_TOO_LARGE);
  EXPECT_EQ(lastError(), "Invalid topic size of 251 versus maximum of 250 in "
                         "mqClient_session_send for session '(c1,s1)_vpn'");
  mqClient_msg_free(&h);
}

TEST_F(dmfEncode, queue_destinations_get_the_queue_prefix) {
  // The prefix goes in front of a plain name. A name that already starts with "#P2P/" is sent as
  // it stands, so the second case does not get it twice.
  struct {
    const char *name;
    const char *wire;
  } cases[] = {{"queue1", "#P2P/QUE/queue1"}, {"#P2P/QUE/queue1", "#P2P/QUE/queue1"},
               {"#P2P/other", "#P2P/other"}};
  for (auto &c : cases) {
    mqClient_opaqueMsg h = nullptr;
    ASSERT_EQ(mqClient_msg_alloc(&h), MQCLIENT_OK);
    mqClient_destination_t d = {MQCLIENT_QUEUE_DESTINATION, c.name};
    ASSERT_EQ(mqClient_msg_setDestination(h, &d, sizeof d), MQCLIENT_OK);
    Bytes out = encode(h);
    std::string wire(c.wire);
    Bytes topic = cat({hex("98"), Bytes{(uint8_t)(wire.size() + 3)}, text(wire, true)});
    EXPECT_EQ(dump(Bytes(out.begin() + 12, out.begin() + 12 + topic.size())), dump(topic))
        << c.name;
    mqClient_msg_free(&h);
  }
}

TEST_F(dmfEncode, assured_queue_message_carries_ids_and_queue_offset) {
  mqClient_opaqueMsg h = nullptr;
  ASSERT_EQ(mqClient_msg_alloc(&h), MQCLIENT_OK);
  mqClient_destination_t d = {MQCLIENT_QUEUE_DESTINATION, "queue1"};
  ASSERT_EQ(mqClient_msg_setDestination(h, &d, sizeof d), MQCLIENT_OK);
  ASSERT_EQ(mqClient_msg_setDeliveryMode(h, MQCLIENT_DELIVERY_MODE_PERSISTENT), MQCLIENT_OK);
  mqClient_msg_t *m = _mqClient_msg_lookup(h);
  char hdr[_MQCLIENT_DMF_MAX_ENCODED_HEADER], *cur = hdr;
  _mqClient_ioVector_t vec[8];
  uint32_t vi = 0;
  uint64_t total = 0;
  // The assured encoder also needs a flow and a message id. The flow's 7 and 9 go into parameters
  // 17 and 01, the id 0x10 into 91, and the id one below it into 92.
  _mqClient_dmfPubFlowInfo_t flow = {-1, 7, 9};
  ASSERT_EQ(_mqClient_dmf_encodeMsgHeader(&session_, m->parts, 12, m->msgFlags, 0x10, m, vec, &vi,
                                          &cur, &total, &flow),
            0);
  // The flow has no default priority: no priority parameter.
  Bytes expected = cat({hex("13 8D 00 FF"), be32(68), be32(68), hex("98 12"),
                        text("#P2P/QUE/queue1", true),
                        hex("90 03 01"), hex("17 06 00 00 00 07"), hex("01 06 00 00 00 09"),
                        hex("92 0A 00 00 00 00 00 00 00 0F"), hex("91 0A 00 00 00 00 00 00 00 10"),
                        hex("2A 09 06")});
  // With no payload the header is the whole message: one entry, and both lengths are 12 + 18 + 3 +
  // 6 + 6 + 10 + 10 + 3 = 68. The final "09 06" locates the queue name inside the topic: 9 prefix
  // characters, then 6 of "queue1".
  ASSERT_EQ(vi, 1u);
  EXPECT_EQ(dump(Bytes((uint8_t *)hdr, (uint8_t *)cur)), dump(expected));
  mqClient_msg_free(&h);
}

TEST_F(dmfEncode, refusals_leave_nothing_encoded) {
  // setup changes the part table directly, so it can create states the encoder must catch itself.
  // The lambdas capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char *what;
    void (*setup)(mqClient_msg_t *m);
    mqClient_subCode_t sub;
    const char *text;
  } cases[] = {
      {"no destination", [](mqClient_msg_t *) {}, MQCLIENT_SUBCODE_TOPIC_MISSING,
       "Required topic not present (buf info size of 12) in mqClient_session_send for session "
       "'(c1,s1)_vpn'"},
      {"user data 37",
       [](mqClient_msg_t *m) {
         _mqClient_msg_setBufinfo(m, _MQCLIENT_PART_TOPIC, "t", 2, 0);
         m->parts[_MQCLIENT_PART_TOPIC].size = 1;
         std::string ud(37, 'u');
         _mqClient_msg_setBufinfo(m, _MQCLIENT_PART_USER_DATA, ud.data(), 37, 0);
       },
       MQCLIENT_SUBCODE_USER_DATA_TOO_LARGE,
       "Invalid user data size of 37 versus maximum of 36 in mqClient_session_send for session "
       "'(c1,s1)_vpn'"},
      {"topic and queue",
       [](mqClient_msg_t *m) {
         _mqClient_msg_setBufinfo(m, _MQCLIENT_PART_TOPIC, "t", 1, 0);
         _mqClient_msg_setBufinfo(m, _MQCLIENT_PART_QUEUE, "q", 1, 0);
       },
       MQCLIENT_SUBCODE_QUEUENAME_TOPIC_CONFLICT,
       "Queue Name and Topic both specified in mqClient_session_send for session '(c1,s1)_vpn'"},
      {"queue 242",
       [](mqClient_msg_t *m) {
         // The limit of 241 is the topic maximum of 250 less the 9 characters of "#P2P/QUE/", so
         // 242 is the first length refused.
         std::string q(242, 'q');
         _mqClient_msg_setBufinfo(m, _MQCLIENT_PART_QUEUE, q.data(), 242, 0);
       },
       MQCLIENT_SUBCODE_QUEUENAME_TOO_LARGE,
       "Invalid Queue Name size of 242 versus maxium of 241 in mqClient_session_send for "
       "session '(c1,s1)_vpn'"},
  };
  for (auto &c : cases) {
    mqClient_opaqueMsg h = nullptr;
    ASSERT_EQ(mqClient_msg_alloc(&h), MQCLIENT_OK);
    c.setup(_mqClient_msg_lookup(h));
    int rc = 0;
    encode(h, &rc);
    EXPECT_EQ(rc, -1) << c.what;
    EXPECT_EQ(lastSubCode(), c.sub) << c.what;
    EXPECT_EQ(lastError(), c.text) << c.what;
    mqClient_msg_free(&h);
  }
}

// ---- control messages ----

TEST_F(dmfEncode, subscription_requests) {
  char buf[8192];
  uint32_t n = 0;
  // Tag 5 adds the 4-byte correlation parameter and bit 08 in the flags byte, 0C instead of 04.
  // The body length counts the whole body: 1 + 4 + 1 + 4 = 10 (0x0A).
  ASSERT_EQ(_mqClient_dmf_buildSubscriptionMsg(buf, &n, &session_, "a/b", 3, 0, true, 5), 0);
  EXPECT_EQ(dump(Bytes(buf, buf + n)),
            dump(cat({hex("03 8F 00 01 00 00 00 10 00 00 00 1A 23 00 00 05 80 00 00 00 0A 0C"),
                      text("a/b", true)})));
  // Removal changes the operation byte from 80 to 81. Tag 0 leaves out both the correlation
  // parameter and bit 08.
  ASSERT_EQ(_mqClient_dmf_buildSubscriptionMsg(buf, &n, &session_, "a/b", 3, 0, false, 0), 0);
  EXPECT_EQ(dump(Bytes(buf, buf + n)),
            dump(cat({hex("03 8F 00 01 00 00 00 0C 00 00 00 16 81 00 00 00 0A 04"),
                      text("a/b", true)})));
  ASSERT_EQ(_mqClient_dmf_buildSubscriptionMsg(buf, &n, &session_, "x", 1,
                                               MQCLIENT_SUBSCRIBE_FLAGS_RECEIVE_ALL_DTO, true, 0),
            0);
  // The flags byte follows the operation byte and the 4-byte length, hence offset 5. The
  // receive-all flag adds 0x10 to the basic 04.
  EXPECT_EQ(buf[12 + 5], 0x14);
  // The queue form puts a one-byte length, NUL included, before both names: 1 + 4 + 1 + 1 + 3 + 1
  // + 4 = 15 (0x0F).
  ASSERT_EQ(_mqClient_dmf_buildQueueSubscriptionMsg(buf, &n, &session_, "a/b", 3, "q1", 2, 0,
                                                    true, 0),
            0);
  EXPECT_EQ(dump(Bytes(buf, buf + n)),
            dump(cat({hex("03 8F 00 01 00 00 00 0C 00 00 00 1B 82 00 00 00 0F 04 03"),
                      text("q1", true), hex("04"), text("a/b", true)})));
  EXPECT_EQ(_mqClient_dmf_buildQueueSubscriptionMsg(buf, &n, &session_, "a", 1, "q", 3, 0, true,
                                                    0),
            -1);
}

TEST_F(dmfEncode, keep_alives_follow_the_header_version) {
  const char *msg = nullptr;
  uint32_t n = 0;
  _mqClient_dmf_getKeepAliveMsg(&msg, &n, &session_);
  EXPECT_EQ(dump(Bytes(msg, msg + n)), dump(hex("03 8B 00 01 00 00 00 0C 00 00 00 0C")));
  session_.capabilities[_MQCLIENT_CAP_DMF_V3_HEADER] = 0;
  _mqClient_dmf_getKeepAliveMsg(&msg, &n, &session_);
  EXPECT_EQ(dump(Bytes(msg, msg + n)), dump(hex("02 8B 00 02 01 00 00 08")));
  // This call takes no session, so the answer has a version-3 header even while the capability is
  // off. Its OK parameter is 2 + 4 + 2 = 8 bytes with code 200 (0xC8).
  _mqClient_dmf_getKeepAliveResponseMsg(&msg, &n);
  EXPECT_EQ(dump(Bytes(msg, msg + n)),
            dump(hex("03 8B 00 01 00 00 00 14 00 00 00 14 08 08 00 00 00 C8 4F 4B")));
}

TEST_F(dmfEncode, client_control_ok_and_response_messages) {
  char buf[512];
  uint32_t n = 0;
  _mqClient_dmf_buildClientCtlOk(buf, &n, &session_, false, 0);
  EXPECT_EQ(dump(Bytes(buf, buf + n)),
            dump(hex("03 8C 00 01 00 00 00 14 00 00 00 1A 08 08 00 00 00 C8 4F 4B 81 01 00 00 00 "
                     "06")));
  // The correlation parameter raises both lengths by 4: the header from 20 to 24, the total from
  // 26 to 30.
  _mqClient_dmf_buildClientCtlOk(buf, &n, &session_, true, 0x010203);
  EXPECT_EQ(dump(Bytes(buf, buf + n)),
            dump(hex("03 8C 00 01 00 00 00 18 00 00 00 1E 23 01 02 03 08 08 00 00 00 C8 4F 4B 81 "
                     "01 00 00 00 06")));
  // The text has no NUL, so the parameter is 2 + 4 + 3 = 9 and the header 12 + 4 + 9 = 25 (0x19).
  // The two payload bytes count in the total alone, 27 (0x1B).
  _mqClient_dmf_buildResponseMsg(buf, &n, 15, true, 9, 400, "Bad", "xy", 2);
  EXPECT_EQ(dump(Bytes(buf, buf + n)),
            dump(hex("03 8F 00 01 00 00 00 19 00 00 00 1B 23 00 00 09 08 09 00 00 01 90 42 61 64 "
                     "78 79")));
}

// ---- login ----

class dmfLogin : public dmfEncode {
 protected:
  // A login parameter is a type byte, a 4-byte length that counts all 5 head bytes, and the value:
  // two value bytes give a length of 7.
  static Bytes cc(uint8_t type, const Bytes &value) {
    return cat({Bytes{type}, be32((uint32_t)value.size() + 5), value});
  }
  static Bytes ccs(uint8_t type, const std::string &s) { return cc(type, text(s, true)); }
  void SetUp() override {
    dmfEncode::SetUp();
    auto &p = session_.props;
    p.username = "user";
    p.password = "pw";
    p.vpnName = "vpn1";
    p.clientName = "cli";
    p.overrideUserIdSet = true;
    p.overrideUserId = "uid";
    // The version strings come from the library itself, so the expected bytes follow the build
    // under test.
    mqClient_versionInfo_t *vi = nullptr;
    ASSERT_EQ(mqClient_version_get(&vi), MQCLIENT_OK);
    versions_ = cat({ccs(0, vi->version_p), ccs(1, vi->dateTime_p), ccs(2, vi->variant_p)});
  }
  Bytes login(const _mqClient_dmfHost_t &host) {
    uint32_t n = 0;
    // The caller owns the returned buffer, so the bytes are copied out before it is freed.
    char *b = _mqClient_dmf_buildLogin(&session_, &host, &n);
    EXPECT_NE(b, nullptr);
    Bytes out(b, b + n);
    free(b);
    return out;
  }
  // Joins header parameters and client-control block. The block's own head, "81 00" and a 4-byte
  // length, is the 6 counted in ccLen and so in the total.
  static Bytes wrap(const Bytes &hdrParams, const Bytes &ccParams) {
    uint32_t hdrLen = 12 + (uint32_t)hdrParams.size();
    uint32_t ccLen = 6 + (uint32_t)ccParams.size();
    return cat({hex("03 8C 00 01"), be32(hdrLen), be32(hdrLen + ccLen), hdrParams, hex("81 00"),
                be32(ccLen), ccParams});
  }
  Bytes versions_;
};

TEST_F(dmfLogin, basic_login_over_tcp) {
  _mqClient_dmfHost_t host;
  // User name and password travel as base64 without a NUL: "user" becomes 8 characters, hence 06
  // 0A, and "pw" 4, hence 07 06.
  Bytes expected = wrap(cat({hex("06 0A"), text("dXNlcg=="), hex("07 06"), text("cHc=")}),
                        cat({versions_, ccs(3, "uid"), ccs(4, ""), ccs(5, "cli"),
                             ccs(0x86, "vpn1"), cc(23, hex("03 E0")),
                             cc(24, hex("00 00 00 03"))}));
  EXPECT_EQ(dump(login(host)), dump(expected));
}

TEST_F(dmfLogin, tls_psk_leaves_out_user_and_vpn_only_on_tls) {
  session_.props.authScheme = _MQCLIENT_AUTH_TLS_PSK;
  _mqClient_dmfHost_t tls;
  tls.tls = true;
  // On TLS there are no header parameters and no VPN name (86); parameter 91 with value 05 is sent
  // instead.
  EXPECT_EQ(dump(login(tls)),
            dump(wrap(Bytes{}, cat({versions_, ccs(3, "uid"), ccs(4, ""), ccs(5, "cli"),
                                    cc(0x91, hex("05")), cc(23, hex("03 E0")),
                                    cc(24, hex("00 00 00 03"))}))));
  _mqClient_dmfHost_t tcp;
  // On plain TCP the user name and VPN name are back and 91 is gone, but the password stays out
  // although the session has one.
  EXPECT_EQ(dump(login(tcp)),
            dump(wrap(cat({hex("06 0A"), text("dXNlcg==")}),
                      cat({versions_, ccs(3, "uid"), ccs(4, ""), ccs(5, "cli"), ccs(0x86, "vpn1"),
                           cc(23, hex("03 E0")), cc(24, hex("00 00 00 03"))}))));
}

TEST_F(dmfLogin, oauth2_access_token_group) {
  session_.props.authScheme = _MQCLIENT_AUTH_OAUTH2;
  session_.props.oauth2AccessToken = "tok";
  _mqClient_dmfHost_t host;
  // The lengths nest: "tok" with its NUL is 4, its 4-byte head makes 8, and the group's 6-byte
  // head makes 14. The group follows the user name, and no password is sent.
  Bytes group = cat({hex("1F 00"), be32(6 + 4 + 4), hex("60 31 00 08"), text("tok", true)});
  Bytes expected = wrap(cat({hex("06 0A"), text("dXNlcg=="), group}),
                        cat({versions_, ccs(3, "uid"), ccs(4, ""), ccs(5, "cli"),
                             ccs(0x86, "vpn1"), cc(0x91, hex("0A")), cc(23, hex("03 E0")),
                             cc(24, hex("00 00 00 03"))}));
  EXPECT_EQ(dump(login(host)), dump(expected));
}

TEST_F(dmfLogin, user_name_of_189_bytes_has_length_byte_254) {
  // 189 bytes are 63 groups of three, so base64 gives 252 characters and the head makes 254. One
  // more byte would give 256 characters, too many for the length byte.
  session_.props.username = std::string(189, 'u');
  _mqClient_dmfHost_t host;
  Bytes out = login(host);
  ASSERT_GT(out.size(), 14u);
  EXPECT_EQ(out[12], 0x06);
  EXPECT_EQ(out[13], 254);
}

TEST_F(dmfLogin, options_add_their_parameters) {
  session_.props.noLocal = true;
  session_.props.subscriberPrioritySet = true;
  session_.props.subscriberLocalPriority = 2;
  session_.props.subscriberNetworkPriority = 3;
  session_.props.sslDowngradeToPlainText = true;
  _mqClient_dmfHost_t host;
  host.tls = true;
  host.compressed = true;
  // The order of the parameters matters here: 7 and 15 follow the VPN name, and 95 stands between
  // 23 and 24. Parameter 7 holds the local priority before the network one.
  Bytes expected = wrap(cat({hex("06 0A"), text("dXNlcg=="), hex("07 06"), text("cHc=")}),
                        cat({versions_, ccs(3, "uid"), ccs(4, ""), ccs(5, "cli"),
                             ccs(0x86, "vpn1"), cc(7, hex("02 03")), cc(15, hex("01")),
                             cc(23, hex("03 E0")), cc(0x95, hex("01")),
                             cc(24, hex("00 00 00 03"))}));
  EXPECT_EQ(dump(login(host)), dump(expected));
}

TEST_F(dmfLogin, login_answer_to_a_peer) {
  char buf[1024];
  uint32_t n = 0;
  _mqClient_dmf_buildLoginResponse(buf, &n, &session_, true, 3, "#P2P/v:r/peer");
  Bytes caps = hex("0B 40 00 03 00 00 00 09 04 00 00 00");
  // The peer's topic goes into parameter 8, before the capabilities in 9. Tag 3 takes 4 header
  // bytes: 12 + 4 + 8 = 24.
  Bytes payload = cat({versions_, ccs(8, "#P2P/v:r/peer"), cc(9, caps)});
  Bytes expected = cat({hex("03 8C 00 01"), be32(24), be32(24 + 6 + (uint32_t)payload.size()),
                        hex("23 00 00 03 08 08 00 00 00 C8 4F 4B 81 00"),
                        be32(6 + (uint32_t)payload.size()), payload});
  EXPECT_EQ(dump(Bytes(buf, buf + n)), dump(expected));
  // A source-routing C peer gets no P2P topic but the identity fields.
  session_.capabilities[_MQCLIENT_CAP_IPC_SOURCE_ROUTING] = 1;
  // With no tag the header is 12 + 8 = 20. Parameter 8 is gone, and 3, 4 and 5 come after the
  // unchanged capabilities.
  _mqClient_dmf_buildLoginResponse(buf, &n, &session_, false, 0, "#P2P/v:r/peer");
  payload = cat({versions_, cc(9, caps), ccs(3, "uid"), ccs(4, ""), ccs(5, "cli")});
  expected = cat({hex("03 8C 00 01"), be32(20), be32(20 + 6 + (uint32_t)payload.size()),
                  hex("08 08 00 00 00 C8 4F 4B 81 00"), be32(6 + (uint32_t)payload.size()),
                  payload});
  EXPECT_EQ(dump(Bytes(buf, buf + n)), dump(expected));
}

// ---- helpers ----

TEST_F(dmfTest, base64_edges) {
  char out[16];
  ASSERT_EQ(_mqClient_base64Encode((const unsigned char *)"abc", 3, out, sizeof out), 0);
  EXPECT_STREQ(out, "YWJj");
  // The fill makes bytes that the encoder leaves alone visible.
  memset(out, 'X', sizeof out);
  ASSERT_EQ(_mqClient_base64Encode((const unsigned char *)"ab", 2, out, 4), 0);
  EXPECT_EQ(std::string(out, 5), "YWI=X");  // no room for the NUL
  memset(out, 'X', sizeof out);
  // With room for 3 the padding is dropped and the call still succeeds, as "YWI" holds all the
  // data. Room for 2 would lose data, so that call fails.
  ASSERT_EQ(_mqClient_base64Encode((const unsigned char *)"ab", 2, out, 3), 0);
  EXPECT_EQ(std::string(out, 4), "YWIX");
  EXPECT_EQ(_mqClient_base64Encode((const unsigned char *)"ab", 2, out, 2), -1);
  unsigned char dec[8];
  uint32_t n = sizeof dec;
  ASSERT_EQ(_mqClient_base64Decode("YWI=", 4, dec, &n), 0);
  EXPECT_EQ(std::string((char *)dec, n), "ab");
  n = sizeof dec;
  // Decoding wants whole groups of four and nothing after the padding. A failure here sets the
  // length to 0, so the old capacity cannot be taken for decoded bytes.
  EXPECT_EQ(_mqClient_base64Decode("YWI", 3, dec, &n), -1);
  EXPECT_EQ(n, 0u);
  n = sizeof dec;
  EXPECT_EQ(_mqClient_base64Decode("YW=j", 4, dec, &n), -1);
  EXPECT_EQ(_mqClient_base64EncodedLen(2), 4u);
}

TEST_F(dmfTest, random_strings_and_ticks) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (uint32_t size : {1u, 11u, 22u, 23u, 64u}) {
    // The fill byte is outside the alphabet, so a position left unwritten fails the check below.
    // The last byte is the NUL, so size 1 leaves room for no random character.
    std::string buf(size, '\x01');
    ASSERT_EQ(_mqClient_generateRandomString(buf.data(), size), 0);
    EXPECT_EQ(buf[size - 1], 0) << size;
    for (uint32_t i = 0; i + 1 < size; i++)
      EXPECT_NE(alphabet.find(buf[i]), std::string::npos) << size << " at " << i;
  }
  // The time is rounded up to whole ticks and one is added: 1 ms and 50 ms give 1 + 1, 51 ms gives
  // 2 + 1. Zero stays 0, without the extra tick.
  EXPECT_EQ(_mqClient_timeoutToTicksMs(50, 1), 2u);
  EXPECT_EQ(_mqClient_timeoutToTicksMs(50, 50), 2u);
  EXPECT_EQ(_mqClient_timeoutToTicksMs(50, 51), 3u);
  EXPECT_EQ(_mqClient_timeoutToTicksMs(50, 0), 0u);
}

}  // namespace
