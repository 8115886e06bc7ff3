// Structured-data containers: encoding of every field kind, growth and
// relocation inside messages, lookups, conversions, deletion and closing.
#include "dmfTestUtil.h"

namespace {

// Fills maps and streams, then checks them as raw bytes or through the typed reads. The containers
// lie over three kinds of memory: buffers of the fixture, hand-written bytes set as a message's
// attachment, and room that a message provides and enlarges. What the helpers allocate is noted in
// mem_, open_ and msgs_ for TearDown; the handle that mapOver returns is left to the test to
// close. Reading a stream moves its position on, so a test that reads it twice opens it again.
// Where a message is duplicated, the copy is taken before the changes and compared afterwards.
class containerTest : public dmfTest {
 protected:
  // Containers are closed while the buffers and messages beneath them still exist, then the
  // messages go, and the base class's tear-down comes after the last library call made here. A
  // test must not itself close a handle held in open_ or free a message held in msgs_: its own
  // variable would be cleared, but the entry here would keep the old handle.
  void TearDown() override {
    for (auto &h : open_) mqClient_container_closeMapStream(&h);
    for (auto &m : msgs_) mqClient_msg_free(&m);
    dmfTest::TearDown();
  }
  // The buffer belongs to mem_ and lives as long as the fixture, so the container can be used
  // until TearDown.
  mqClient_opaqueContainer stream(uint32_t size = 4096) {
    mem_.emplace_back(size, 0);
    mqClient_opaqueContainer h = nullptr;
    // An EXPECT, because an ASSERT returns without a value and can't be used in a function that
    // returns a handle. After a failure the test goes on with whatever h then holds.
    EXPECT_EQ(mqClient_container_createStream(&h, mem_.back().data(), size), MQCLIENT_OK);
    open_.push_back(h);
    return h;
  }
  mqClient_opaqueContainer map(uint32_t size = 4096) {
    mem_.emplace_back(size, 0);
    mqClient_opaqueContainer h = nullptr;
    EXPECT_EQ(mqClient_container_createMap(&h, mem_.back().data(), size), MQCLIENT_OK);
    open_.push_back(h);
    return h;
  }
  // Copies what lies between the library's own firstField_p and end_p, so the header is left out
  // and an empty container gives no bytes. Later additions don't change the copy. The handle must
  // be open, since the record looked up is used directly.
  static Bytes bytesOf(mqClient_opaqueContainer h) {
    mqClient_container_t *c = _mqClient_container_lookup(h);
    return Bytes((uint8_t *)c->firstField_p, (uint8_t *)c->end_p);
  }
  // A map over hand-written field bytes (the 5-byte header is added).
  mqClient_opaqueContainer mapOver(const Bytes &fields) {
    mqClient_opaqueMsg m = nullptr;
    EXPECT_EQ(mqClient_msg_alloc(&m), MQCLIENT_OK);
    // Added at the end, so that a test can fetch the message behind its map with msgs_.back()
    // straight after the call.
    msgs_.push_back(m);
    // The length counts the header too: 17 field bytes give 2B 00 00 00 16, which is 22. A length
    // that disagrees with the attachment's size would make the map unobtainable, as the last test
    // here shows.
    Bytes all = cat({hex("2B"), be32(5 + (uint32_t)fields.size()), fields});
    EXPECT_EQ(mqClient_msg_setBinaryAttachment(m, all.data(), (uint32_t)all.size()), MQCLIENT_OK);
    mqClient_opaqueContainer h = nullptr;
    EXPECT_EQ(mqClient_msg_getBinaryAttachmentMap(m, &h), MQCLIENT_OK) << lastError();
    return h;
  }
  // When the vector grows, its strings are moved, and a long string hands over its heap block, so
  // the containers' pointers stay good. A size small enough to be stored inside the string object
  // itself would break that.
  std::vector<std::string> mem_;
  std::vector<mqClient_opaqueContainer> open_;
  std::vector<mqClient_opaqueMsg> msgs_;
};

TEST_F(containerTest, every_field_kind_is_written_in_its_full_width) {
  mqClient_opaqueContainer s = stream();
  mqClient_destination_t q = {MQCLIENT_QUEUE_DESTINATION, "q"};
  ASSERT_EQ(mqClient_container_addNull(s, nullptr), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addBoolean(s, 1, nullptr), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addInt32(s, -2, nullptr), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addUint32(s, 3, nullptr), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addInt64(s, 4, nullptr), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addDouble(s, 1.5, nullptr), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(s, "hi", nullptr), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addByteArray(s, (const uint8_t *)"\x01\x02", 2, nullptr),
            MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addDestination(s, &q, sizeof q, nullptr), MQCLIENT_OK);
  // A field is a tag, a length that counts tag and length byte as well, and a big-endian value. So
  // -2 becomes 08 06 FF FF FF FE, with 6 = 1 + 1 + 4. The 64-bit 4 has the same tag 08 and differs
  // by its length 0A. Strings and destination names carry their terminating zero: "hi" takes 05,
  // not 04.
  EXPECT_EQ(dump(bytesOf(s)), dump(hex("00 02  04 03 01  08 06 FF FF FF FE  0C 06 00 00 00 03 "
                                       "08 0A 00 00 00 00 00 00 00 04  10 0A 3F F8 00 00 00 00 00 "
                                       "00  1C 05 68 69 00  18 04 01 02  20 05 01 71 00")));
  mqClient_container_rewind(s);
  mqClient_fieldType_t types[] = {MQCLIENT_NULL,   MQCLIENT_BOOL,   MQCLIENT_INT32,
                                  MQCLIENT_UINT32, MQCLIENT_INT64,  MQCLIENT_DOUBLE,
                                  MQCLIENT_STRING, MQCLIENT_BYTEARRAY, MQCLIENT_DESTINATION};
  mqClient_field_t f;
  for (auto t : types) {
    ASSERT_EQ(mqClient_container_getNextField(s, &f, sizeof f, nullptr), MQCLIENT_OK);
    EXPECT_EQ(f.type, t);
  }
  // f still holds the ninth field, the destination, because it is declared outside the loop.
  EXPECT_EQ(f.value.dest.destType, MQCLIENT_QUEUE_DESTINATION);
  EXPECT_STREQ(f.value.dest.dest, "q");
  // Past the last field the read answers EOS, not a failure, and hasNextField agrees with it.
  EXPECT_EQ(mqClient_container_getNextField(s, &f, sizeof f, nullptr), MQCLIENT_EOS);
  EXPECT_EQ(mqClient_container_hasNextField(s), 0);
}

TEST_F(containerTest, string_length_bytes_switch_at_253_characters) {
  mqClient_opaqueContainer s = stream();
  // 252 characters and the zero make 253 bytes, plus tag and one length byte 255, the largest
  // total that one length byte can hold. One character more gives 256, so the tag's low bits
  // change from 1C to 1D and two length bytes follow. The second field therefore starts at index
  // 255.
  ASSERT_EQ(mqClient_container_addString(s, std::string(252, 'a').c_str(), nullptr), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(s, std::string(253, 'b').c_str(), nullptr), MQCLIENT_OK);
  Bytes b = bytesOf(s);
  EXPECT_EQ(b[0], 0x1C);
  EXPECT_EQ(b[1], 255);
  EXPECT_EQ(b[255], 0x1D);
  EXPECT_EQ(b[256], 0x01);
  EXPECT_EQ(b[257], 0x01);  // 1 + 2 + 254 = 257
}

TEST_F(containerTest, caller_memory_fills_up_and_keeps_what_fits) {
  mqClient_opaqueContainer m = map(1024);
  // Counts the successful additions and is at the same time the next value, so the entry that
  // didn't fit has the number added.
  int added = 0;
  for (;; added++) {
    std::string key = "key" + std::to_string(added);
    if (mqClient_container_addInt64(m, added, key.c_str()) != MQCLIENT_OK) break;
  }
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_INSUFFICIENT_SPACE);
  EXPECT_EQ(lastError(), "Unable to add more structured data to container memory");
  // A loose floor, not the exact count. The first ten entries take 17 bytes (7 for the name, 10
  // for the value) and later ones 18, so fewer than 60 can fit into 1024 bytes.
  EXPECT_GT(added, 40);
  int read = 0;
  mqClient_field_t f;
  const char *name;
  // The refused entry must leave no trace: a name written without its value would show here as a
  // bad read or a wrong count.
  while (mqClient_container_getNextField(m, &f, sizeof f, &name) == MQCLIENT_OK) {
    EXPECT_EQ(f.value.int64, read);
    read++;
  }
  EXPECT_EQ(read, added);
}

TEST_F(containerTest, a_map_in_a_message_grows_and_keeps_sub_containers_valid) {
  mqClient_opaqueMsg msg = nullptr;
  ASSERT_EQ(mqClient_msg_alloc(&msg), MQCLIENT_OK);
  msgs_.push_back(msg);
  mqClient_msg_t *m = _mqClient_msg_lookup(msg);
  mqClient_opaqueContainer top = nullptr;
  // Starts at 16 bytes, far too few for what follows, so that the map has to move to larger memory
  // while handles into it are open.
  ASSERT_EQ(mqClient_msg_createBinaryAttachmentMap(msg, &top, 16), MQCLIENT_OK);
  // A nested stream written by hand through a sub-map: add a map field.
  uint8_t nested[] = {0x2F, 0, 0, 0, 5};
  ASSERT_EQ(mqClient_container_addInt32(top, 1, "first"), MQCLIENT_OK);
  {
    // Stream field: the name, then an empty stream value.
    mqClient_container_t *c = _mqClient_container_lookup(top);
    // The value just added takes 7 bytes at the very end: 18, 07 and the five bytes of nested. The
    // steps below count back from end_p, so nothing may be added in between.
    ASSERT_EQ(mqClient_container_addByteArray(top, nested, 5, "tmp"), MQCLIENT_OK);
    // Turn the byte array into a stream field in place (18 05 -> 2F + len).
    char *v = c->end_p - 7;
    ASSERT_EQ((uint8_t)v[0], 0x18);
    // Takes back the value but leaves the name "tmp" in place; the five stream bytes then follow
    // that name, and the map ends two bytes earlier than before.
    c->end_p -= 7;
    memcpy(c->end_p, nested, 5);
    c->end_p += 5;
  }
  // Placed behind the stream on purpose: whatever is added to the stream later has to push this
  // field along.
  ASSERT_EQ(mqClient_container_addInt32(top, 3, "last"), MQCLIENT_OK);
  mqClient_opaqueContainer sub = nullptr;
  ASSERT_EQ(mqClient_container_getSubStream(top, &sub, "tmp"), MQCLIENT_OK) << lastError();
  char *before = m->parts[0].buf_p;
  // The two additions pull in different directions. One inserts in the middle of the map and
  // shifts all that follows the stream, the other appends at the map's end. The handle sub must
  // stay right through both, and through each move of the buffer.
  for (int i = 0; i < 1500; i++) {
    ASSERT_EQ(mqClient_container_addInt32(sub, i, nullptr), MQCLIENT_OK) << i;
    ASSERT_EQ(mqClient_container_addString(top, "filler", ("f" + std::to_string(i)).c_str()),
              MQCLIENT_OK);
  }
  EXPECT_NE(m->parts[0].buf_p, before);  // moved at least once
  ASSERT_EQ(mqClient_container_closeMapStream(&sub), MQCLIENT_OK);
  size_t size = 0;
  ASSERT_EQ(mqClient_container_getSize(top, &size), MQCLIENT_OK);
  // Read everything back through a fresh view of the message part.
  ASSERT_EQ(_mqClient_createBinaryMeta(msg), MQCLIENT_OK);
  // After 3000 additions the message part and the map must still agree on the length.
  EXPECT_EQ(m->parts[0].size, size);
  ASSERT_EQ(mqClient_container_getSubStream(top, &sub, "tmp"), MQCLIENT_OK);
  mqClient_field_t f;
  // A length or offset gone wrong during growth would show as a wrong value or as an early end of
  // the stream.
  for (int i = 0; i < 1500; i++) {
    ASSERT_EQ(mqClient_container_getNextField(sub, &f, sizeof f, nullptr), MQCLIENT_OK) << i;
    EXPECT_EQ(f.value.int32, i);
  }
  EXPECT_EQ(mqClient_container_getNextField(sub, &f, sizeof f, nullptr), MQCLIENT_EOS);
  mqClient_container_closeMapStream(&sub);
  uint32_t last = 0;
  // Finding "last" means stepping over the whole grown stream, so this also checks the length
  // written in the stream's header.
  ASSERT_EQ(mqClient_container_getUint32(top, &last, "last"), MQCLIENT_OK);
  EXPECT_EQ(last, 3u);
  const char *filler = nullptr;
  ASSERT_EQ(mqClient_container_getStringPtr(top, &filler, "f1499"), MQCLIENT_OK);
  EXPECT_STREQ(filler, "filler");
  mqClient_container_closeMapStream(&top);
}

TEST_F(containerTest, nested_streams_grow_through_every_level_and_spare_a_duplicate) {
  // { "s": [ [ 1 ] ], "z": 9 }
  Bytes inner = hex("2F 00 00 00 0B 08 06 00 00 00 01");
  // The inner stream has 11 bytes, its 5-byte header and one 6-byte integer, so the outer length
  // is 16 and its header reads 2F 00 00 00 10.
  Bytes outer = cat({hex("2F"), be32(5 + (uint32_t)inner.size()), inner});
  mqClient_opaqueContainer top =
      mapOver(cat({hex("1C 04 73 00"), outer, hex("1C 04 7A 00 08 06 00 00 00 09")}));
  mqClient_opaqueMsg msg = msgs_.back();
  mqClient_opaqueMsg dup = nullptr;
  // Duplicated before the first change, so that the additions below must not reach the bytes the
  // duplicate reads.
  ASSERT_EQ(mqClient_msg_dup(msg, &dup), MQCLIENT_OK);
  msgs_.push_back(dup);
  mqClient_opaqueContainer s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(mqClient_container_getSubStream(top, &s1, "s"), MQCLIENT_OK) << lastError();
  ASSERT_EQ(mqClient_container_getSubStream(s1, &s2, nullptr), MQCLIENT_OK) << lastError();
  // Starts at 2 because the inner stream already holds 1. The additions come to 2998 times 6
  // bytes, and each one lengthens the inner stream, the outer stream and the map together.
  for (int i = 2; i < 3000; i++) {
    ASSERT_EQ(mqClient_container_addInt32(s2, i, nullptr), MQCLIENT_OK) << i;
    if (i % 100 == 0) {
      // Goes behind the inner stream, which the next addition to s2 must then push along. This
      // happens 29 times, for i from 100 to 2900.
      ASSERT_EQ(mqClient_container_addInt32(s1, -i, nullptr), MQCLIENT_OK);
    }
  }
  // Added to the map while both streams are still open, so all three levels have grown before the
  // first is closed.
  ASSERT_EQ(mqClient_container_addInt32(top, 10, "y"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_closeMapStream(&s2), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_closeMapStream(&s1), MQCLIENT_OK);
  // Walk it all again from the top.
  ASSERT_EQ(mqClient_container_getSubStream(top, &s1, "s"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_getSubStream(s1, &s2, nullptr), MQCLIENT_OK);
  mqClient_field_t f;
  for (int i = 1; i < 3000; i++) {
    ASSERT_EQ(mqClient_container_getNextField(s2, &f, sizeof f, nullptr), MQCLIENT_OK) << i;
    ASSERT_EQ(f.value.int32, i);
  }
  EXPECT_EQ(mqClient_container_getNextField(s2, &f, sizeof f, nullptr), MQCLIENT_EOS);
  // Fetching s2 from s1 without a name used up the outer stream's first field, so what is left to
  // read are the integers -100 to -2900.
  for (int i = 100; i < 3000; i += 100) {
    ASSERT_EQ(mqClient_container_getNextField(s1, &f, sizeof f, nullptr), MQCLIENT_OK) << i;
    EXPECT_EQ(f.value.int32, -i);
  }
  EXPECT_EQ(mqClient_container_getNextField(s1, &f, sizeof f, nullptr), MQCLIENT_EOS);
  uint32_t z = 0, y = 0;
  ASSERT_EQ(mqClient_container_getUint32(top, &z, "z"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_getUint32(top, &y, "y"), MQCLIENT_OK);
  EXPECT_EQ(z, 9u);
  EXPECT_EQ(y, 10u);
  mqClient_container_closeMapStream(&s2);
  mqClient_container_closeMapStream(&s1);
  // The duplicate still holds the bytes as they were.
  mqClient_opaqueContainer dtop = nullptr, d1 = nullptr, d2 = nullptr;
  ASSERT_EQ(mqClient_msg_getBinaryAttachmentMap(dup, &dtop), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_getSubStream(dtop, &d1, "s"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_getSubStream(d1, &d2, nullptr), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_getNextField(d2, &f, sizeof f, nullptr), MQCLIENT_OK);
  EXPECT_EQ(f.value.int32, 1);
  EXPECT_EQ(mqClient_container_getNextField(d2, &f, sizeof f, nullptr), MQCLIENT_EOS);
  // The copy has neither the new map field nor, as just read, more than the first integer. A
  // failed lookup is also the expected result here, so y isn't looked at again.
  EXPECT_EQ(mqClient_container_getUint32(dtop, &y, "y"), MQCLIENT_NOT_FOUND);
  // Closes d1 and d2 along with it, since closing a container closes the children still open below
  // it.
  mqClient_container_closeMapStream(&dtop);
  mqClient_container_closeMapStream(&top);
}

TEST_F(containerTest, unknown_types_are_skipped_by_their_length) {
  // The map's three bytes are tag, length and one byte of content. The short length form makes the
  // reader report an unknown type instead of a map, but the length 3 still tells it where "n"
  // begins.
  Bytes fields = cat({hex("1C 04 75 00"), hex("28 03 00"),  // "u": a map with a 1-byte length
                      hex("1C 04 6E 00"), hex("08 06 00 00 00 2A")});
  mqClient_opaqueContainer m = mapOver(fields);
  mqClient_field_t f;
  const char *name;
  ASSERT_EQ(mqClient_container_getNextField(m, &f, sizeof f, &name), MQCLIENT_OK);
  EXPECT_STREQ(name, "u");
  EXPECT_EQ(f.type, MQCLIENT_UNKNOWN);
  ASSERT_EQ(mqClient_container_getNextField(m, &f, sizeof f, &name), MQCLIENT_OK);
  EXPECT_STREQ(name, "n");
  EXPECT_EQ(f.value.int32, 42);
  mqClient_container_closeMapStream(&m);
}

TEST_F(containerTest, lookups_and_the_end_of_a_stream) {
  mqClient_opaqueContainer m = map();
  ASSERT_EQ(mqClient_container_addString(m, "v", "k"), MQCLIENT_OK);
  const char *v = nullptr;
  EXPECT_EQ(mqClient_container_getStringPtr(m, &v, "absent"), MQCLIENT_NOT_FOUND);
  // A map needs a name: leaving it out is a failure with an error text, whereas a name that isn't
  // there is just NOT_FOUND.
  EXPECT_EQ(mqClient_container_getStringPtr(m, &v, nullptr), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "No name pointer in mqClient_container_getStringPtr");
  mqClient_opaqueContainer s = stream();
  ASSERT_EQ(mqClient_container_addString(s, "only", nullptr), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_getStringPtr(s, &v, nullptr), MQCLIENT_OK);
  EXPECT_STREQ(v, "only");
  // The first read without a name moved the stream past its single field, so the same call now
  // meets the end.
  EXPECT_EQ(mqClient_container_getStringPtr(s, &v, nullptr), MQCLIENT_EOS);
  // The stream is at its end, yet the answer is a failure and not EOS: a name given for a stream
  // is refused whatever its position.
  EXPECT_EQ(mqClient_container_getStringPtr(s, &v, "n"), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_CONFLICT);
  EXPECT_EQ(mqClient_container_addString(m, "v", nullptr), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Attempt to add unnamed field to a map");
  EXPECT_EQ(mqClient_container_addString(s, "v", "n"), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Attempt to add named field to a stream");
}

TEST_F(containerTest, conversions_of_typed_reads) {
  mqClient_opaqueContainer m = map();
  ASSERT_EQ(mqClient_container_addString(m, "0x10", "hex"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(m, "-1", "neg"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(m, "TRUE", "t"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(m, "yes", "y"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addInt32(m, -5, "i"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addInt64(m, 0x100000000ll, "big"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addDouble(m, 0.5, "d"), MQCLIENT_OK);
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  mqClient_bool_t b = 0;
  // The prefix 0x is understood, so "0x10" reads as 16 and not as 0 or 10.
  ASSERT_EQ(mqClient_container_getUint32(m, &u32, "hex"), MQCLIENT_OK);
  EXPECT_EQ(u32, 16u);
  // Refused and not wrapped round to 4294967295; the integer -5 below is treated alike.
  EXPECT_EQ(mqClient_container_getUint32(m, &u32, "neg"), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_INVALID_DATA_CONVERSION);
  EXPECT_EQ(lastError(), "Field Type String could not be converted to 32 bit unsigned integer");
  EXPECT_EQ(mqClient_container_getUint32(m, &u32, "i"), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Field Type Signed Int (32 bit) could not be converted to 32 bit "
                         "unsigned integer");
  // 0x100000000 is one more than 32 bits can hold. It must fail here and not be cut to 0, while
  // the 64-bit read returns it whole.
  EXPECT_EQ(mqClient_container_getUint32(m, &u32, "big"), MQCLIENT_FAIL);
  ASSERT_EQ(mqClient_container_getUint64(m, &u64, "big"), MQCLIENT_OK);
  EXPECT_EQ(u64, 0x100000000ull);
  ASSERT_EQ(mqClient_container_getBoolean(m, &b, "t"), MQCLIENT_OK);
  EXPECT_EQ(b, 1);
  // Any cut to an integer would turn 0.5 into 0; the result has to be true because the value isn't
  // zero.
  ASSERT_EQ(mqClient_container_getBoolean(m, &b, "d"), MQCLIENT_OK);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(mqClient_container_getBoolean(m, &b, "y"), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Field Type String could not be converted to boolean");
  const char *s;
  // Strings convert to numbers, but a number isn't turned into a string.
  EXPECT_EQ(mqClient_container_getStringPtr(m, &s, "i"), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Field Type Signed Int (32 bit) could not be converted to string");
}

TEST_F(containerTest, destinations_and_embedded_messages_read_back) {
  mqClient_opaqueContainer m = map();
  mqClient_destination_t tq = {MQCLIENT_QUEUE_DESTINATION, "#P2P/QTMP/v:r/q"};
  ASSERT_EQ(mqClient_container_addDestination(m, &tq, sizeof tq, "d"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addNull(m, "n"), MQCLIENT_OK);
  mqClient_destination_t r;
  ASSERT_EQ(mqClient_container_getDestination(m, &r, sizeof r, "d"), MQCLIENT_OK);
  // Added as a plain queue but read back as a temporary one: the start of the name, #P2P/QTMP/,
  // decides the type.
  EXPECT_EQ(r.destType, MQCLIENT_QUEUE_TEMP_DESTINATION);
  EXPECT_STREQ(r.dest, "#P2P/QTMP/v:r/q");
  // The size passed stands for the caller's structure. One that is too small has to be refused
  // before anything is written past its end.
  EXPECT_EQ(mqClient_container_getDestination(m, &r, 8, "d"), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Unsupported destination structure size (received 8, expected 16) in "
                         "mqClient_container_getDestination");
  // Both outputs start with values the call must overwrite, so that a null field proves to clear
  // them and not merely to leave them alone.
  const char *dmf = (const char *)1;
  uint32_t len = 9;
  ASSERT_EQ(mqClient_container_getDmfPtr(m, &dmf, &len, "n"), MQCLIENT_OK);
  EXPECT_EQ(dmf, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(mqClient_container_getDmfPtr(m, &dmf, nullptr, "n"), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null dmfLength_p in mqClient_container_getDmfPtr");
  EXPECT_EQ(mqClient_container_getDmfPtr(m, &dmf, &len, "d"), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Field Type Destination could not be converted to byte dmf");
}

TEST_F(containerTest, deleting_a_key_removes_every_field_of_that_name) {
  mqClient_opaqueContainer m = map();
  ASSERT_EQ(mqClient_container_addString(m, "1", "dup"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(m, "2", "keep"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(m, "3", "dup"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_deleteField(m, "dup"), MQCLIENT_OK);
  // What remains is the name "keep" (2 + 4 + 1 = 7 bytes) and its value. The first "dup" was ahead
  // of it and the second behind, so the bytes moved down and the end came back as well.
  EXPECT_EQ(dump(bytesOf(m)), dump(hex("1C 07 6B 65 65 70 00 1C 04 32 00")));
  // Deleting a name that isn't there succeeds, unlike reading one.
  ASSERT_EQ(mqClient_container_deleteField(m, "absent"), MQCLIENT_OK);
  EXPECT_EQ(mqClient_container_deleteField(stream(), "x"), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "mqClient_container_deleteField called on a Stream");
}

TEST_F(containerTest, deleting_from_a_duplicated_message_leaves_the_duplicate_alone) {
  mqClient_opaqueMsg msg = nullptr;
  ASSERT_EQ(mqClient_msg_alloc(&msg), MQCLIENT_OK);
  msgs_.push_back(msg);
  mqClient_opaqueContainer props = nullptr;
  ASSERT_EQ(mqClient_msg_createUserPropertyMap(msg, &props, 64), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(props, "v1", "a"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(props, "v2", "b"), MQCLIENT_OK);
  mqClient_opaqueMsg dup = nullptr;
  ASSERT_EQ(mqClient_msg_dup(msg, &dup), MQCLIENT_OK);
  msgs_.push_back(dup);
  // A deletion moves the later fields down over the deleted one. Done in memory still shared with
  // the duplicate, it would take "a" away from both.
  ASSERT_EQ(mqClient_container_deleteField(props, "a"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(props, "v3", "c"), MQCLIENT_OK);
  mqClient_opaqueContainer dprops = nullptr;
  ASSERT_EQ(mqClient_msg_getUserPropertyMap(dup, &dprops), MQCLIENT_OK);
  const char *v = nullptr;
  ASSERT_EQ(mqClient_container_getStringPtr(dprops, &v, "a"), MQCLIENT_OK);
  EXPECT_STREQ(v, "v1");
  EXPECT_EQ(mqClient_container_getStringPtr(dprops, &v, "c"), MQCLIENT_NOT_FOUND);
  mqClient_container_closeMapStream(&dprops);
  EXPECT_EQ(mqClient_container_getStringPtr(props, &v, "a"), MQCLIENT_NOT_FOUND);
}

TEST_F(containerTest, closing_a_parent_closes_its_open_children_only_downwards) {
  // The stream is 8 bytes long, a 5-byte header and the boolean 04 03 01; "n" follows it so that
  // the map can be read on after the child is closed.
  Bytes fields = cat({hex("1C 04 73 00"), hex("2F 00 00 00 08 04 03 01"), hex("1C 04 6E 00"),
                      hex("08 06 00 00 00 07")});
  mqClient_opaqueContainer m = mapOver(fields);
  mqClient_field_t f;
  const char *name;
  ASSERT_EQ(mqClient_container_getNextField(m, &f, sizeof f, &name), MQCLIENT_OK);
  ASSERT_EQ(f.type, MQCLIENT_STREAM);
  mqClient_opaqueContainer child = f.value.stream;
  // Closing clears the variable passed in, so this copy keeps the old handle value for the check
  // that it is refused afterwards.
  mqClient_opaqueContainer childCopy = child;
  ASSERT_EQ(mqClient_container_closeMapStream(&child), MQCLIENT_OK);
  EXPECT_EQ(child, nullptr);
  uint32_t n = 0;
  ASSERT_EQ(mqClient_container_getUint32(m, &n, "n"), MQCLIENT_OK);  // parent still open
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(mqClient_container_rewind(childCopy), MQCLIENT_FAIL);
  // Back to the start, so that the next read gives "s" again with a newly opened child.
  mqClient_container_rewind(m);
  ASSERT_EQ(mqClient_container_getNextField(m, &f, sizeof f, &name), MQCLIENT_OK);
  child = f.value.stream;
  ASSERT_EQ(mqClient_container_closeMapStream(&m), MQCLIENT_OK);
  // The 0 alone could just mean an empty remainder; the error text is what shows that the child's
  // handle went with its parent.
  EXPECT_EQ(mqClient_container_hasNextField(child), 0);
  EXPECT_EQ(lastError(), "Bad container pointer '" +
                             std::string([&] {
                               char b[32];
                               snprintf(b, sizeof b, "%p", child);
                               return std::string(b);
                             }()) +
                             "' in mqClient_container_hasNextField");
}

TEST_F(containerTest, attachments_that_are_not_structured_data) {
  struct {
    const char *what;
    Bytes att;
  } cases[] = {{"plain bytes", text("hello world")},
               {"length not matching", hex("2B 00 00 00 09 00 02")},
               {"a stream asked as map", hex("2F 00 00 00 05")}};
  for (auto &c : cases) {
    mqClient_opaqueMsg msg = nullptr;
    ASSERT_EQ(mqClient_msg_alloc(&msg), MQCLIENT_OK);
    ASSERT_EQ(mqClient_msg_setBinaryAttachment(msg, c.att.data(), (uint32_t)c.att.size()),
              MQCLIENT_OK);
    mqClient_opaqueContainer h = nullptr;
    // The plain text has no map tag, the second claims 9 bytes but has 7, and the third is a
    // well-formed stream. All three count as no map present, not as an error, and leave h null.
    EXPECT_EQ(mqClient_msg_getBinaryAttachmentMap(msg, &h), MQCLIENT_NOT_FOUND) << c.what;
    EXPECT_EQ(h, nullptr);
    // Freed here because these messages aren't put into msgs_.
    mqClient_msg_free(&msg);
  }
}

}  // namespace
