// Assured-delivery and transaction control messages, byte for byte, in
// both control-payload versions and both DMF header versions.
#include "dmfTestUtil.h"
#include "impl/mqClientDmfAdCtl.h"

namespace {

// Fixture for the control-message builders: a test sets fields on session_, lets a builder write
// into buf_, and compares the bytes copied by out() with a dump written by hand.
class dmfAdCtl : public dmfTest {
 protected:
  Bytes out(const char *b, uint32_t n) { return Bytes(b, b + n); }
  char buf_[4096];
  // Length of the built message. The flow bind and unbind builders also read it as the room in
  // buf_, so it must hold sizeof buf_ before those calls.
  uint32_t n_ = 0;
};

TEST_F(dmfAdCtl, publisher_handshake_in_both_control_versions) {
  _mqClient_dmfPubFlowState_t flow;
  session_.adCtrlVersion = 2;
  _mqClient_dmf_buildPubHandshake(buf_, &n_, &session_, &flow);
  // Four parameters of 10 + 10 + 3 + 3 = 26 bytes. Version 2 puts a 3-byte header in front and
  // counts 4-byte words, so 29 bytes are padded with three zeros to 32 and the length byte is 8.
  Bytes body = hex("82 0A 00 00 00 00 00 00 00 00 81 0A 00 00 00 00 00 00 00 00 83 03 01 0A 03 00");
  EXPECT_EQ(dump(out(buf_, n_)), dump(cat({hex("03 09 00 01"), be32(12), be32(44), hex("02 00 08"),
                                           body, hex("00 00 00")})));
  // Version 3 counts bytes and needs no padding: 6 + 26 = 32 (0x20), so the total is 44 again.
  session_.adCtrlVersion = 3;
  _mqClient_dmf_buildPubHandshake(buf_, &n_, &session_, &flow);
  EXPECT_EQ(dump(out(buf_, n_)),
            dump(cat({hex("03 09 00 01"), be32(12), be32(44), hex("03 00 00 00 00 20"), body})));
  // A version-2 DMF header is written in words.
  session_.capabilities[_MQCLIENT_CAP_DMF_V3_HEADER] = 0;
  // The header length is 2 words, but the total is still in bytes: 8 + 32 = 40 (0x28).
  _mqClient_dmf_buildPubHandshake(buf_, &n_, &session_, &flow);
  EXPECT_EQ(dump(out(buf_, n_)),
            dump(cat({hex("02 09 00 02 01 00 00 28"), hex("03 00 00 00 00 20"), body})));
}

TEST_F(dmfAdCtl, handshake_reports_the_last_acknowledged_id) {
  session_.adCtrlVersion = 3;
  session_.props.adPubRouterWindowedAck = true;
  _mqClient_dmfPubFlowState_t flow;
  flow.isInit = false;
  flow.lastMsgIdSent = 10;
  flow.ackSlotMsgId = 7;
  flow.windowSize = 50;
  flow.flowName = "pf";
  _mqClient_dmf_buildPubHandshake(buf_, &n_, &session_, &flow);
  // Skips the 12-byte DMF header and the 6-byte control header. Parameter 82 carries ackSlotMsgId
  // - 1 = 6, and 81 carries lastMsgIdSent, 10.
  EXPECT_EQ(dump(out(buf_ + 18, n_ - 18)),
            dump(cat({hex("82 0A 00 00 00 00 00 00 00 06 81 0A 00 00 00 00 00 00 00 0A 83 03 32 "
                          "0A 05"),
                      text("pf", true)})));
}

TEST_F(dmfAdCtl, acknowledgement_ranges) {
  session_.adCtrlVersion = 3;
  uint32_t dmfPos, ctlPos;
  // The lengths depend on ranges added later, so the two positions returned here must be passed on
  // to finishAckMsg.
  _mqClient_dmf_buildAckHeader(buf_, &n_, &session_, 5, 20, 99, &dmfPos, &ctlPos, false);
  _mqClient_dmf_addAckRange(false, buf_, &n_, 9, 8, -1);   // first > last: nothing
  _mqClient_dmf_addAckRange(false, buf_, &n_, 0, 0, -1);   // last 0: nothing
  _mqClient_dmf_addAckRange(false, buf_, &n_, 100, 102, -1);
  _mqClient_dmf_addAckRange(true, buf_, &n_, 103, 104, -1);  // transacted flow: nothing
  // A last argument of 3 instead of -1 selects the A4 form, with that value in front of the two
  // ids: 2 + 4 + 8 + 8 = 22 (0x16).
  _mqClient_dmf_addAckRange(false, buf_, &n_, 105, 105, 3);
  _mqClient_dmf_finishAckMsg(buf_, &n_, &session_, dmfPos, ctlPos);
  Bytes ctl = cat({hex("86 06 00 00 00 05 82 0A 00 00 00 00 00 00 00 63 83 03 14"),
                   hex("85 12 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00 66"),
                   hex("A4 16 00 00 00 03 00 00 00 00 00 00 00 69 00 00 00 00 00 00 00 69")});
  EXPECT_EQ(dump(out(buf_, n_)),
            dump(cat({hex("03 09 00 01"), be32(12), be32(12 + 6 + (uint32_t)ctl.size()),
                      hex("03 03"), be32(6 + (uint32_t)ctl.size()), ctl})));
}

TEST_F(dmfAdCtl, flow_bind_writes_long_selectors_with_the_4_byte_length) {
  session_.adCtrlVersion = 3;
  _mqClient_dmfFlowBind_t f;
  f.correlationTag = 0x10;
  f.endpointName = "q";
  f.windowSize = 255;
  f.selector = std::string(300, 's');
  n_ = sizeof buf_;
  ASSERT_EQ(_mqClient_dmf_buildFlowBind(buf_, &n_, &session_, &f), 0);
  // 300 characters and the NUL are too many for a one-byte length. The long form writes 0 there
  // and adds 4 length bytes: 2 + 4 + 301 = 307 (0x133).
  Bytes expected = cat({hex("03 09 00 01"), be32(16), be32(16 + 6 + 4 + 3 + 3 + 307),
                        hex("23 00 00 10"), hex("03 04"), be32(6 + 4 + 3 + 3 + 307), hex("87 04"),
                        text("q", true), hex("83 03 FF 0B 03 01"), hex("0D 00 00 00 01 33"),
                        text(std::string(300, 's'), true)});
  EXPECT_EQ(dump(out(buf_, n_)), dump(expected));
  // Too little room is refused, and n_ keeps the capacity passed in.
  n_ = 10;
  EXPECT_EQ(_mqClient_dmf_buildFlowBind(buf_, &n_, &session_, &f), -1);
  EXPECT_EQ(n_, 10u);
}

TEST_F(dmfAdCtl, unbind_and_flow_change_answers) {
  session_.adCtrlVersion = 3;
  n_ = sizeof buf_;
  uint64_t eid = 0x0102;
  ASSERT_EQ(_mqClient_dmf_buildFlowUnbind(buf_, &n_, &session_, 7, &eid), 0);
  EXPECT_EQ(dump(out(buf_, n_)),
            dump(cat({hex("03 09 00 01"), be32(12), be32(34), hex("03 05 00 00 00 16"),
                      hex("86 06 00 00 00 07 34 0A 00 00 00 00 00 00 01 02")})));
  n_ = sizeof buf_;
  // The response parameter has its text without a NUL: 2 + 4 + 15 = 21 (0x15), which makes the
  // header 12 + 21 = 33. The code 0x190 is 400.
  ASSERT_EQ(_mqClient_dmf_buildFlowUnbindById(buf_, &n_, &session_, 7, -1), 0);
  EXPECT_EQ(dump(out(buf_, n_)),
            dump(cat({hex("03 89 00 01"), be32(33), be32(33 + 15), hex("08 15 00 00 01 90"),
                      text("Unknown Flow Id"), hex("03 0C 00 00 00 0F"),
                      hex("86 06 00 00 00 07 20 03 00")})));
  n_ = 31;
  EXPECT_EQ(_mqClient_dmf_buildFlowUnbind(buf_, &n_, &session_, 7, nullptr), -1);
}

TEST_F(dmfAdCtl, commit_carries_the_pass_through_topic_only_up_to_version_3) {
  _mqClient_dmfTxSession_t tx;
  tx.transactedSessionId = 0x11;
  tx.transactionId = 4;
  tx.commitCorrTag = 2;
  // Flows 1 and 3 hold zeros and get no descriptor. The one for flow 2 takes 4 + 8 + 8 + 4 + 8 + 4
  // = 36 bytes, 38 (0x26) with its head.
  tx.flows = {{1, 0, 0, 0, 0, 0, false, true},
              {2, 10, 12, 3, 12, 5, false, true},
              {3, 0, 0, 0, 0, 0, false, true}};
  session_.adCtrlVersion = 3;
  _mqClient_dmf_buildCommitOrRollback(buf_, &n_, &session_, &tx, true);
  Bytes topic = cat({hex("98 16"), text("#P2P/ADCTRLPASSTHRU", true)});
  Bytes desc = hex("00 00 00 02 00 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 0C 00 00 00 03 00 00 "
                   "00 00 00 00 00 0C 00 00 00 05");
  Bytes ctl = cat({hex("97 03 02 98 06 00 00 00 11 9A 0A 00 00 00 04 00 00 00 05 9E 26"), desc});
  uint32_t hdr = 12 + (uint32_t)topic.size() + 4;
  EXPECT_EQ(dump(out(buf_, n_)),
            dump(cat({hex("13 13 00 01"), be32(hdr), be32(hdr + 6 + (uint32_t)ctl.size()), topic,
                      hex("23 00 00 02 03 0B"), be32(6 + (uint32_t)ctl.size()), ctl})));
  // Without the topic the header is back to 12 bytes plus the 4-byte correlation tag.
  session_.adCtrlVersion = 4;
  _mqClient_dmf_buildCommitOrRollback(buf_, &n_, &session_, &tx, false);
  Bytes rb = hex("97 03 03 98 06 00 00 00 11");  // no pair, no descriptors
  EXPECT_EQ(dump(out(buf_, n_)), dump(cat({hex("13 13 00 01"), be32(16), be32(16 + 6 + 9),
                                           hex("23 00 00 02 04 0B"), be32(15), rb})));
}

TEST_F(dmfAdCtl, transacted_session_open_resume_and_flow_open) {
  _mqClient_dmfTxSession_t tx;
  tx.name = "ts";
  tx.openCorrTag = 1;
  session_.adCtrlVersion = 4;
  _mqClient_dmf_buildTransactedSessionOpen(buf_, &n_, &session_, &tx);
  EXPECT_EQ(dump(out(buf_ + 16, n_ - 16)),
            dump(cat({hex("04 0B 00 00 00 0E 97 03 06 99 05"), text("ts", true)})));
  // Version 3 adds the 10-byte 9A parameter, so the control length grows from 14 (0x0E) to 24
  // (0x18).
  session_.adCtrlVersion = 3;
  _mqClient_dmf_buildTransactedSessionOpen(buf_, &n_, &session_, &tx);
  EXPECT_EQ(dump(out(buf_ + 16, n_ - 16)),
            dump(cat({hex("03 0B 00 00 00 18 97 03 00 9A 0A 00 00 00 00 00 00 00 01 99 05"),
                      text("ts", true)})));
  // The correlation tag has 24 bits, so the counter goes from 0xFFFFFF to 1, passing over 0, and
  // the new value is sent.
  tx.flowOpenCounter = 0xFFFFFF;
  _mqClient_dmf_buildTxFlowOpen(buf_, &n_, &session_, &tx);
  EXPECT_EQ(tx.flowOpenCounter, 1u);
  EXPECT_EQ(dump(out(buf_ + 12, 4)), dump(hex("23 00 00 01")));
}

}  // namespace
