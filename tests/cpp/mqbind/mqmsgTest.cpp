// Messages, destinations, user properties and structured-data maps through
// the wrapper, on messages built locally (no router needed).
#include "mqbind/mqmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "mqbind/lib.h"
#include "mqbind/utils.h"
#include "velvona/log.h"

namespace velvona::bind {
namespace {

using velvona::log::Capture;
using velvona::log::Level;

// Uses EXPECT because gtest's ASSERT macros compile only in functions returning void. A failed
// create is therefore recorded but does not stop the helper before value().
MqMsg make() {
  auto m = MqMsg::create();
  EXPECT_TRUE(m.ok());
  return std::move(m).value();
}

// A raw handle built with the messaging client's own calls, wrapped as the
// received-message callback would.
MqMsg received(mqClient_opaqueMsg h) {
  // The tests give the handle up here: none of them frees it afterwards, and later access goes
  // through the returned MqMsg.
  auto m = MqMsg::wrap_received(h);
  EXPECT_TRUE(m.ok());
  return std::move(m).value();
}

mqClient_opaqueMsg raw_msg() {
  // The allocation below goes straight to the messaging client, not through MqMsg::create(), so a
  // test that starts with this helper has to bring the library up itself.
  ensure_initialized();
  mqClient_opaqueMsg h = nullptr;
  EXPECT_EQ(mqClient_msg_alloc(&h), MQCLIENT_OK);
  return h;
}

// Matches by substring, so a test can give only the stable part of a line and leave out a prefix
// or a pointer value that changes from run to run.
bool has_line(const Capture &cap, std::string_view text) {
  for (const auto &l : cap.lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(MqMsg, DestinationKindsRoundTrip) {
  struct Case {
    DestType type;
    const char *name;
    const char *debug;
  } cases[] = {
      {DestType::Topic, "api/v1/auth/usage", R"(Destination { dest_type: Topic, dest: "api/v1/auth/usage" })"},
      {DestType::Queue, "q/orders", R"(Destination { dest_type: Queue, dest: "q/orders" })"},
      {DestType::Topic, "a/\"b\"", R"(Destination { dest_type: Topic, dest: "a/\"b\"" })"},
      // Temporary destinations are known by their names.
      {DestType::TopicTemp, "#P2P/TTMP/t1", R"(Destination { dest_type: TopicTemp, dest: "#P2P/TTMP/t1" })"},
      {DestType::QueueTemp, "#P2P/QTMP/q1", R"(Destination { dest_type: QueueTemp, dest: "#P2P/QTMP/q1" })"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new message for each case, so a destination left by the previous case cannot satisfy the
    // checks.
    MqMsg m = make();
    m.set_destination({c.type, c.name});
    auto d = m.get_destination();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->dest_type, c.type);
    EXPECT_EQ(d->dest, c.name);
    // The debug form escapes what the name contains: a/"b" is stored unescaped but printed with a
    // backslash before each quote.
    EXPECT_EQ(d->debug(), c.debug);
  }
}

TEST(MqMsg, MissingDestinationAndReplyToAreGetAttr) {
  // Nothing is set on this message, so both getters must fail, each with an error text naming its
  // own attribute.
  MqMsg m = make();
  auto d = m.get_destination();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().display(), "MqMsg get destination Error");
  auto r = m.get_reply_to();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "MqMsg get reply_to Error");
}

TEST(MqMsg, RequestFieldsReadBack) {
  MqMsg m = make();
  const std::vector<std::uint8_t> payload = {0x81, 0xa1, 'a', 0x01};
  EXPECT_EQ(m.set_deliver_to_one(true), MqReturnCode::Ok);
  EXPECT_EQ(m.set_binary_attachment(payload), MqReturnCode::Ok);
  m.set_correlation_id("c42");
  auto att = m.get_binary_attachment();
  ASSERT_TRUE(att.ok());
  // The attachment comes back as a range of bytes, so it is copied into a vector to compare length
  // and content at once.
  EXPECT_EQ(std::vector<std::uint8_t>(att->begin(), att->end()), payload);
  auto id = m.get_correlation_id();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value(), "c42");
  // A correlation id alone does not make a message a reply.
  EXPECT_FALSE(m.is_reply());
}

// The id kept beside the message is the one its header holds, and only
// while it does: any later setting by text, a move and the end of the
// message leave none behind.
TEST(MqMsg, OwnCorrelationIdFollowsTheHeader) {
  MqMsg m = make();
  EXPECT_FALSE(m.own_correlation_id());
  const CorrId first = CorrId::counter(7);
  // This call passes a CorrId, which fills both the header and the id kept beside it. The
  // string_view call further down fills the header alone.
  m.set_correlation_id(first);
  ASSERT_TRUE(m.own_correlation_id());
  EXPECT_EQ(*m.own_correlation_id(), first);
  EXPECT_EQ(m.get_correlation_id().value(), "c7");

  // Setting a second CorrId must replace both places: c8 has to show in the kept id and in the
  // header, with no c7 left in either.
  m.set_correlation_id(CorrId::counter(8));
  EXPECT_EQ(m.own_correlation_id()->view(), "c8");
  EXPECT_EQ(m.get_correlation_id().value(), "c8");

  m.set_correlation_id(std::string_view("by-text"));
  EXPECT_FALSE(m.own_correlation_id());
  EXPECT_EQ(m.get_correlation_id().value(), "by-text");

  m.set_correlation_id(first);
  MqMsg moved(std::move(m));
  // Reading m after the move is deliberate: a moved-from message must report no id, or two objects
  // would claim the same one.
  EXPECT_FALSE(m.own_correlation_id());
  ASSERT_TRUE(moved.own_correlation_id());
  EXPECT_EQ(*moved.own_correlation_id(), first);
  MqMsg assigned = make();
  assigned.set_correlation_id(CorrId::counter(9));
  // The target already holds c9. The assignment must replace its message and its kept id together,
  // so both checks below expect c7.
  assigned = std::move(moved);
  EXPECT_EQ(*assigned.own_correlation_id(), first);
  EXPECT_EQ(assigned.get_correlation_id().value(), "c7");

  // Not valid UTF-8: read back it would not name the same key, so it is
  // not kept.
  assigned.set_correlation_id(*CorrId::from("\xff\xfe"));
  EXPECT_FALSE(assigned.own_correlation_id());
}

TEST(MqMsg, EmptyOrMissingAttachmentIsGetAttrEmpty) {
  MqMsg none = make();
  MqMsg empty = make();
  // Setting an empty attachment succeeds, yet reading it fails just as if none had been set, so a
  // reader cannot tell the two cases apart.
  EXPECT_EQ(empty.set_binary_attachment({}), MqReturnCode::Ok);
  for (MqMsg *m : {&none, &empty}) {
    auto a = m->get_binary_attachment();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().display(), "MqMsg get binary_attachment empty Error");
  }
}

TEST(MqMsg, CorrelationIdErrors) {
  MqMsg none = make();
  auto a = none.get_correlation_id();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().display(), "MqMsg get corrid Error");

  mqClient_opaqueMsg h = raw_msg();
  // Set through the messaging client's own call to put an invalid byte in the header. In "c\xff"
  // the letter at index 0 is valid and 0xff can never start a UTF-8 sequence, hence "1 bytes from
  // index 1" in the error below.
  ASSERT_EQ(mqClient_msg_setCorrelationId(h, "c\xff"), MQCLIENT_OK);
  MqMsg bad = received(h);
  auto b = bad.get_correlation_id();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), MqMsgError::Kind::GetAttrUtf8Error);
  EXPECT_EQ(b.error().display(), "MqMsg get corrid invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(MqMsg, UserPropertiesRoundTripThroughOneMap) {
  // Trace level, because the checks below follow the steps set_user_prop logs, not just its
  // result.
  Capture cap({.max_level = Level::Trace});
  MqMsg m = make();
  m.set_user_prop("ct", "msgpack");
  m.set_user_prop("k2", "v2");
  auto lines = cap.lines();
  int created = 0;
  for (const auto &l : lines)
    if (l.find("set_user_prop: creating new container") != std::string::npos) ++created;
  // Two properties but one creation: the second call must find the map made by the first.
  EXPECT_EQ(created, 1);
  EXPECT_TRUE(has_line(cap, "set_user_prop: key='ct', value='msgpack', map_size=16"));
  // Ends at "0x" because the container's address differs between runs.
  EXPECT_TRUE(has_line(cap, "set_user_prop: createUserPropertyMap returned Some(Ok), container=0x"));
  EXPECT_TRUE(has_line(cap, "set_user_prop: addString (new container) returned Ok"));
  // This text is not part of the "(new container)" line, so it can only match the second
  // property's path through the existing map.
  EXPECT_TRUE(has_line(cap, "set_user_prop: addString returned Ok"));
  EXPECT_EQ(m.get_user_prop("ct").value(), "msgpack");
  EXPECT_EQ(m.get_user_prop("k2").value(), "v2");

  // A copy of the message, taken the way a received one is, finds its map.
  mqClient_opaqueMsg dup = nullptr;
  // The duplicate is a handle of its own, wrapped separately, so m and r each release their own
  // message.
  ASSERT_EQ(mqClient_msg_dup(m.handle(), &dup), MQCLIENT_OK);
  MqMsg r = received(dup);
  ASSERT_TRUE(r.user_prop_map().has_value());
  EXPECT_EQ(r.get_user_prop("ct").value(), "msgpack");
  EXPECT_EQ(r.get_user_prop("k2").value(), "v2");
  // The map exists but lacks the key, so the error names the key. A message with no map at all
  // gives a different error, checked in the next test.
  auto missing = r.get_user_prop("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "MqMsg get nope Error");
}

TEST(MqMsg, NoUserPropertiesIsUserPropNotExist) {
  MqMsg r = received(raw_msg());
  EXPECT_FALSE(r.user_prop_map().has_value());
  auto v = r.get_user_prop("ct");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().display(), "MqMsg without user prop");
}

TEST(MqMsg, DropFreesTheHandleOnceAndLogsIt) {
  // Must come before the Capture: first-time initialisation logs a line of its own, which would
  // break the count of exactly one below.
  ensure_initialized();
  Capture cap({.max_level = Level::Debug});
  mqClient_opaqueMsg h = nullptr;
  {
    MqMsg m = make();
    // Keeps the raw value past the end of the scope, for the expected log text and the
    // stale-handle checks.
    h = m.handle();
    MqMsg moved = std::move(m);  // the moved-from value owns nothing
  }
  // Two MqMsg objects end in the scope above but only one owns the handle. A second line would
  // mean the moved-from object had released it too.
  EXPECT_EQ(cap.lines().size(), 1u);
  EXPECT_TRUE(has_line(cap, "mqbind::mqmsg: mqmsg: " + hex_ptr(h) + " drop call"));
  // The handle is stale now: the messaging client refuses it.
  std::int32_t mode = 0;
  EXPECT_EQ(mqClient_msg_getDeliveryMode(h, &mode), MQCLIENT_FAIL);
  auto w = MqMsg::wrap_received(h);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(), "MqMsg from invalid ptr " + hex_ptr(h) + " Error");
  // The refused calls above are deliberate, so the error record they may leave is cleared before
  // the next test.
  mqClient_resetLastErrorInfo();
}

// ---- containers ----

// A message whose attachment is a map filled by `fill`.
template <class F>
MqMsg with_map(std::uint32_t size, F fill) {
  mqClient_opaqueMsg h = raw_msg();
  mqClient_opaqueContainer map = nullptr;
  EXPECT_EQ(mqClient_msg_createBinaryAttachmentMap(h, &map, size), MQCLIENT_OK);
  // The map is filled before the message is wrapped, so the wrapper meets a finished attachment,
  // as with a received message.
  fill(map);
  return received(h);
}

TEST(MqContainer, CopyWidensIntegersAndKeepsTexts) {
  MqMsg m = with_map(4096, [](mqClient_opaqueContainer c) {
    EXPECT_EQ(mqClient_container_addBoolean(c, 1, "b"), MQCLIENT_OK);
    EXPECT_EQ(mqClient_container_addInt32(c, -7, "i32"), MQCLIENT_OK);
    // 4000000000 is above the int32 maximum of 2147483647, so it survives the copy only in a wider
    // signed type.
    EXPECT_EQ(mqClient_container_addUint32(c, 4000000000u, "u32"), MQCLIENT_OK);
    EXPECT_EQ(mqClient_container_addInt64(c, -5000000000LL, "i64"), MQCLIENT_OK);
    EXPECT_EQ(mqClient_container_addDouble(c, 2.5, "d"), MQCLIENT_OK);
    EXPECT_EQ(mqClient_container_addString(c, "text", "s"), MQCLIENT_OK);
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(mqClient_container_addByteArray(c, bytes, 3, "ba"), MQCLIENT_OK);
    EXPECT_EQ(mqClient_container_addNull(c, "n"), MQCLIENT_OK);
    mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, "t/x"};
    // Added here but absent from the expected list: the copy leaves destinations out and still
    // succeeds.
    EXPECT_EQ(mqClient_container_addDestination(c, &d, sizeof d, "dest"), MQCLIENT_OK);
  });
  auto copy = m.copy_attachment_map();
  ASSERT_TRUE(copy.ok()) << copy.error().display();
  const std::vector<MqField> expect = {
      {"b", true},
      {"i32", std::int32_t{-7}},
      {"u32", std::int64_t{4000000000LL}},
      {"i64", std::int64_t{-5000000000LL}},
      {"d", 2.5},
      {"s", std::string("text")},
      {"ba", MqBytes{1, 2, 3}},
      {"n", MqNull{}},
  };
  // Vector equality also checks order and the type held by each value, so an int32 read back as
  // int64 would fail even with the same number.
  EXPECT_EQ(container_fields(copy.value()), expect);
}

TEST(MqContainer, Unsigned32FieldBecomesSigned64OnCopy) {
  // Fields added raw to the attachment map: the wire keeps their width.
  MqMsg m = with_map(1024, [](mqClient_opaqueContainer c) {
    // 200 would fit in an int32, yet int64 is expected: the widening follows the field's type, not
    // its value.
    EXPECT_EQ(mqClient_container_addUint32(c, 200, "small"), MQCLIENT_OK);
  });
  auto src = m.copy_attachment_map();
  ASSERT_TRUE(src.ok());
  EXPECT_EQ(container_fields(src.value()),
            (std::vector<MqField>{{"small", std::int64_t{200}}}));
}

TEST(MqContainer, CopyBufferIsTheMapSizeButAtLeast1024) {
  // One blob for each side of the 1024 limit: 4900 bytes need a larger buffer than the minimum,
  // while 60 bytes are far below it.
  for (std::size_t blob : {std::size_t(60), std::size_t(4900)}) {
    SCOPED_TRACE(blob);
    std::vector<std::uint8_t> bytes(blob, 0xab);
    MqMsg m = with_map(8192, [&](mqClient_opaqueContainer c) {
      EXPECT_EQ(mqClient_container_addByteArray(c, bytes.data(), bytes.size(), "blob"), MQCLIENT_OK);
    });
    mqClient_opaqueContainer src = nullptr;
    ASSERT_EQ(mqClient_msg_getBinaryAttachmentMap(m.handle(), &src), MQCLIENT_OK);
    std::size_t size = 0;
    // The expected size is read from the message's own map, not computed here, so the test does
    // not depend on how many bytes the encoding adds.
    ASSERT_EQ(mqClient_container_getSize(src, &size), MQCLIENT_OK);
    auto copy = m.copy_attachment_map();
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy->buffer_size(), std::max<std::size_t>(size, 1024));
    auto fields = container_fields(copy.value());
    // Fatal, because the next line indexes fields[0].
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(std::get<MqBytes>(fields[0].value).size(), blob);
  }
}

TEST(MqContainer, CopyFailures) {
  MqMsg plain = make();
  // Two plain bytes are an attachment but not a map, so the failure comes from looking up the map,
  // before any field is copied.
  ASSERT_EQ(plain.set_binary_attachment(std::vector<std::uint8_t>{1, 2}), MqReturnCode::Ok);
  auto a = plain.copy_attachment_map();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().display(), "MqMsg get binary_attachment_map Error");

  MqMsg zero = with_map(1024, [](mqClient_opaqueContainer c) {
    EXPECT_EQ(mqClient_container_addInt32(c, 1, "ok"), MQCLIENT_OK);
    // A zero-length byte array makes the whole copy fail, although the int32 before it is fine:
    // the caller gets an error, not a partial map. attachment_map_fields() accepts the same field,
    // as the next test shows.
    EXPECT_EQ(mqClient_container_addByteArray(c, nullptr, 0, "empty"), MQCLIENT_OK);
  });
  auto b = zero.copy_attachment_map();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().display(), "MqMsg get failed to copy container fields Error");
  mqClient_resetLastErrorInfo();
}

TEST(MqContainer, AttachmentFieldsAreReadAsSentWithoutACopy) {
  MqMsg m = with_map(1024, [](mqClient_opaqueContainer c) {
    EXPECT_EQ(mqClient_container_addUint32(c, 4000000000u, "u32"), MQCLIENT_OK);
    EXPECT_EQ(mqClient_container_addByteArray(c, nullptr, 0, "empty"), MQCLIENT_OK);
    mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, "t/x"};
    EXPECT_EQ(mqClient_container_addDestination(c, &d, sizeof d, "dest"), MQCLIENT_OK);
    // Comes after the destination on purpose, to show that reading goes on past a skipped field.
    EXPECT_EQ(mqClient_container_addString(c, "after", "s"), MQCLIENT_OK);
  });
  auto fields = m.attachment_map_fields();
  ASSERT_TRUE(fields.ok()) << fields.error().display();
  // The unsigned kind is kept, the empty byte array is empty bytes, and the
  // destination is passed over without ending the list.
  EXPECT_EQ(fields.value(), (std::vector<MqField>{{"u32", std::uint32_t{4000000000u}},
                                                  {"empty", MqBytes{}},
                                                  {"s", std::string("after")}}));

  MqMsg plain = make();
  ASSERT_EQ(plain.set_binary_attachment(std::vector<std::uint8_t>{1, 2}), MqReturnCode::Ok);
  auto none = plain.attachment_map_fields();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "MqMsg get binary_attachment_map Error");
  mqClient_resetLastErrorInfo();
}

TEST(MqContainer, AddsReturnCodesAndUnnamedFieldsAreRefusedInAMap) {
  // A small buffer, so the loop at the end of the test can fill it quickly.
  auto made = MqContainer::create_map(256);
  ASSERT_TRUE(made.ok());
  MqContainer c = std::move(made).value();
  EXPECT_EQ(container_add_int32(c, 1, "a"), MqReturnCode::Ok);
  EXPECT_EQ(container_add_int64(c, std::numeric_limits<std::int64_t>::min(), "b"), MqReturnCode::Ok);
  EXPECT_EQ(container_add_double(c, -0.5, "c"), MqReturnCode::Ok);
  EXPECT_EQ(container_add_bool(c, false, "d"), MqReturnCode::Ok);
  EXPECT_EQ(container_add_string(c, "x", "e"), MqReturnCode::Ok);
  EXPECT_EQ(container_add_null(c, "f"), MqReturnCode::Ok);
  EXPECT_EQ(container_add_int32(c, 2, std::nullopt), MqReturnCode::Fail);
  // The explicit length 3 keeps the NUL inside the view. As a C string the value would be cut to
  // "a", so the add is refused instead of shortening it.
  EXPECT_EQ(container_add_string(c, std::string_view("a\0b", 3), "g"), MqReturnCode::Fail);
  mqClient_resetLastErrorInfo();
  const std::vector<MqField> expect = {
      {"a", std::int32_t{1}}, {"b", std::numeric_limits<std::int64_t>::min()},
      {"c", -0.5},          {"d", false},
      {"e", std::string("x")}, {"f", MqNull{}},
  };
  // Holds only the six accepted fields: the two refused adds must leave nothing behind.
  EXPECT_EQ(container_fields(c), expect);
  // Filling the buffer ends in a failure code, never an overrun.
  MqReturnCode rc = MqReturnCode::Ok;
  // With 40 characters each, no more than six strings could fit in 256 bytes even in an empty map,
  // so a refusal comes long before the bound of 100.
  for (int k = 0; k < 100 && rc == MqReturnCode::Ok; ++k)
    rc = container_add_string(c, std::string(40, 'z'), "k" + std::to_string(k));
  EXPECT_NE(rc, MqReturnCode::Ok);
  mqClient_resetLastErrorInfo();
}

TEST(MqBindLib, InitialisesOnceUnderRacingCallers) {
  // Run first in a fresh process (ctest runs each test alone) this sees the
  // one line; otherwise an earlier test already initialised.
  Capture cap({.max_level = Level::Debug});
  std::vector<std::thread> ts;
  for (int k = 0; k < 8; ++k) ts.emplace_back([] { ensure_initialized(); });
  // All threads are joined before the lines are read, so the count is final.
  for (auto &t : ts) t.join();
  EXPECT_LE(cap.lines().size(), 1u);
  for (const auto &l : cap.lines())
    EXPECT_NE(l.find("DEBUG mqbind: Deduro client library initialized automatically"), std::string::npos);
}

// ---- small helpers ----

TEST(MqBindUtils, TextForms) {
  EXPECT_EQ(i32_to_cstring(-3000), "-3000");
  EXPECT_EQ(u32_to_cstring(4294967295u), "4294967295");
  EXPECT_EQ(flag_to_cstring(true), "1");
  EXPECT_EQ(flag_to_cstring(false), "0");
  // A NUL inside the given length is refused even at the very end, since a C string could not
  // carry it.
  EXPECT_FALSE(to_cstring(std::string_view("a\0", 2)));
  EXPECT_EQ(hex_ptr(reinterpret_cast<void *>(0xabc0)), "0xabc0");
  EXPECT_EQ(hex_ptr(nullptr), "0x0");
  // Quote, backslash and newline get short escapes, while the control byte 0x01 is written as a
  // hex code point in braces.
  EXPECT_EQ(quote_debug("a\"b\\c\n\x01"), R"("a\"b\\c\n\u{1}")");
  // The lone 0xff becomes one U+FFFD (EF BF BD). The cut-off sequence E2 82 also becomes a single
  // one, not one per byte.
  EXPECT_EQ(utf8_lossy("ok\xff!\xe2\x82"), "ok\xEF\xBF\xBD!\xEF\xBF\xBD");
}

TEST(MqBindUtils, CorrIdIsInline) {
  EXPECT_EQ(CorrId::counter(0).view(), "c0");
  // The largest 64-bit counter has 20 digits, so with the "c" it takes 21 characters and stays
  // within the limit of 24 tested below.
  EXPECT_EQ(CorrId::counter(18446744073709551615ull).view(), "c18446744073709551615");
  // strlen finds 4 for "c123", which shows the text ends in a NUL and can be passed to C calls.
  EXPECT_EQ(std::strlen(CorrId::counter(123).c_str()), 4u);
  EXPECT_TRUE(CorrId::from(std::string(24, 'x')));
  EXPECT_FALSE(CorrId::from(std::string(25, 'x')));
  // Equality goes by the text alone: an id parsed from "c7" equals the one made from counter 7.
  EXPECT_EQ(*CorrId::from("c7"), CorrId::counter(7));
}

}  // namespace
}  // namespace velvona::bind
