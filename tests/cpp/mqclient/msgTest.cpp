// Message objects: pools and data blocks, buffer parts, duplication,
// destinations, header fields and the stamping done before a send.
#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "dmfTestUtil.h"
#include "logCapture.h"

namespace {

// Exercises message objects from allocation to the bytes made ready for a send. Tests take an
// opaque handle from alloc(), work through the public calls, and look up the record behind the
// handle to inspect its parts, blocks and header map. The pool counters and the handle table are
// process-wide, so tests that check them mostly compare with a value read beforehand.
// headerFields() turns the header map into texts, which lets the send tests compare fields and
// their order in one step.
class msgTest : public dmfTest {
 protected:
  mqClient_opaqueMsg alloc() {
    mqClient_opaqueMsg h = nullptr;
    EXPECT_EQ(mqClient_msg_alloc(&h), MQCLIENT_OK);
    return h;
  }
  // Every field of the message's header map as "name=value" texts.
  static std::vector<std::string> headerFields(mqClient_msg_t *m) {
    std::vector<std::string> out;
    // With false a message that has no header map yields an error here, and the caller gets an
    // empty list instead of a failed test.
    if (_mqClient_msg_getOrCreateHeaderMaps(m, false) != MQCLIENT_OK) return out;
    mqClient_opaqueContainer c = m->hdrMap_p->handle;
    // The container keeps a read position, so without the rewind a second call on the same message
    // could start behind the first field.
    mqClient_container_rewind(c);
    mqClient_field_t f;
    const char *name;
    while (mqClient_container_getNextField(c, &f, sizeof f, &name) == MQCLIENT_OK) {
      // Types other than string and 64-bit integer show as "?", so such a field still counts in
      // the list although its value cannot be compared.
      std::string v = f.type == MQCLIENT_STRING ? f.value.string
                      : f.type == MQCLIENT_INT64 ? std::to_string(f.value.int64)
                                                 : "?";
      out.push_back(std::string(name) + "=" + v);
    }
    return out;
  }
};

TEST_F(msgTest, data_blocks_come_from_the_smallest_fitting_class) {
  // The sizes sit on the class borders: 10240 still fits class 0, one byte more moves to class 1
  // with 32768. 1048577 is above the largest pooled class, so it gets class 5 and a capacity of
  // exactly its own size.
  struct {
    uint32_t size, cls, capacity;
  } cases[] = {{1, 0, 10240}, {10240, 0, 10240}, {10241, 1, 32768}, {1048576, 4, 1048576},
               {1048577, 5, 1048577}};
  for (auto &c : cases) {
    mqClient_datablock_t *db = nullptr;
    ASSERT_EQ(mqClient_datablock_alloc(&db, c.size), MQCLIENT_OK);
    EXPECT_EQ(db->sizeClass, c.cls) << c.size;
    EXPECT_EQ(db->capacity, c.capacity) << c.size;
    EXPECT_EQ(db->refCount.load(), 1);
    // Class 5 has no free list to count, hence the guard before the array is indexed.
    int64_t pooled = c.cls < 5 ? _mqClient_msgPoolInfo_g.freeBlockCount[c.cls].load() : 0;
    // A block of class 5 goes back to the heap when freed, which shows in this total: for 1048577
    // bytes it must fall by 1048577 + 32 = 1048609.
    int64_t total = _mqClient_msgPoolInfo_g.totalAllocated.load();
    ASSERT_EQ(mqClient_datablock_free(&db), MQCLIENT_OK);
    EXPECT_EQ(db, nullptr);
    if (c.cls < 5)
      EXPECT_EQ(_mqClient_msgPoolInfo_g.freeBlockCount[c.cls].load(), pooled + 1) << c.size;
    else
      EXPECT_EQ(_mqClient_msgPoolInfo_g.totalAllocated.load(), total - (int64_t)c.size - 32);
  }
  mqClient_datablock_t *none = nullptr;
  EXPECT_EQ(mqClient_datablock_free(&none), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Bad datablock pointer '(nil)' in mqClient_datablock_free");
}

TEST_F(msgTest, above_the_pool_ceiling_records_go_back_to_the_heap) {
  uint64_t saved = _mqClient_msgPoolInfo_g.maxPoolMem;
  // A ceiling of 0 puts the freed record above the limit, so it is not kept. The count was read
  // before the alloc, and an alloc served from the pool would lower it, so the equality below also
  // relies on the record having come from the heap.
  _mqClient_msgPoolInfo_g.maxPoolMem = 0;
  int64_t pooled = _mqClient_msgPoolInfo_g.freeMsgCount.load();
  mqClient_opaqueMsg h = alloc();
  ASSERT_EQ(mqClient_msg_free(&h), MQCLIENT_OK);
  EXPECT_EQ(_mqClient_msgPoolInfo_g.freeMsgCount.load(), pooled);
  _mqClient_msgPoolInfo_g.maxPoolMem = saved;
  // With the old ceiling back, the same alloc and free leave one more record in the pool.
  h = alloc();
  ASSERT_EQ(mqClient_msg_free(&h), MQCLIENT_OK);
  EXPECT_EQ(_mqClient_msgPoolInfo_g.freeMsgCount.load(), pooled + 1);
}

// A record keeps its handle-table entry while it waits in the pool: its
// next handle is the same slot of a later generation, the old handle stays
// refused, and only a live handle counts as one in use. A record that goes
// back to the heap gives its entry back to the table's free list.
TEST_F(msgTest, a_pooled_record_keeps_its_handle_entry_and_refuses_the_old_handle) {
  const uint32_t liveBefore = _mqClient_handleTable_g.inUse.load();
  mqClient_opaqueMsg h = alloc();
  mqClient_msg_t *m = _mqClient_msg_lookup(h);
  ASSERT_NE(m, nullptr);
  const uint32_t first = _mqClient_handleValue(h);
  EXPECT_EQ(_mqClient_handleTable_g.inUse.load(), liveBefore + 1);
  mqClient_opaqueMsg stale = h;
  ASSERT_EQ(mqClient_msg_free(&h), MQCLIENT_OK);
  EXPECT_EQ(_mqClient_handleTable_g.inUse.load(), liveBefore);
  // The cache gives the last record back first.
  h = alloc();
  // Getting the same record back is what makes the handle comparison below meaningful: one record,
  // two handles.
  ASSERT_EQ(_mqClient_msg_lookup(h), m);
  const uint32_t second = _mqClient_handleValue(h);
  // The low 26 bits of a handle value pick the table slot and must match; the two values as a
  // whole differ, so the change lies in the 6 bits above.
  EXPECT_EQ(second & ((1u << 26) - 1), first & ((1u << 26) - 1));
  EXPECT_NE(second, first);
  EXPECT_EQ(_mqClient_msg_lookup(stale), nullptr);
  // A refused free must not touch the record, which by now belongs to the new handle; the count on
  // the next line shows that it is still in use.
  EXPECT_EQ(mqClient_msg_free(&stale), MQCLIENT_FAIL);
  EXPECT_EQ(_mqClient_handleTable_g.inUse.load(), liveBefore + 1);
  // Above the ceiling the record goes to the heap and its entry to the
  // free list, where the next handle of any kind finds it.
  uint64_t saved = _mqClient_msgPoolInfo_g.maxPoolMem;
  _mqClient_msgPoolInfo_g.maxPoolMem = 0;
  ASSERT_EQ(mqClient_msg_free(&h), MQCLIENT_OK);
  _mqClient_msgPoolInfo_g.maxPoolMem = saved;
  int obj = 0;
  // A handle of another kind is taken straight from the table to see which slot comes first. The
  // address of a plain int will do, as the object behind the handle is not used here.
  uint32_t direct = _mqClient_allocOpaqueHandle(&obj, _MQCLIENT_HANDLE_CONTAINER);
  EXPECT_EQ(direct & ((1u << 26) - 1), first & ((1u << 26) - 1));
  // The slot is occupied again, but by a container of a later generation, so the message handle
  // that last named it has to be refused.
  EXPECT_EQ(_mqClient_handleLookup(_mqClient_handleToOpaque(second), _MQCLIENT_HANDLE_MSG),
            nullptr);
  _mqClient_freeOpaqueHandle(direct);
  EXPECT_EQ(_mqClient_handleTable_g.inUse.load(), liveBefore);
}

// Messages taken on one thread and freed on others (whose caches trade
// whole magazines with the pool, and give the rest back when the thread
// ends) keep every count exact, and their records are taken again without
// new memory.
TEST_F(msgTest, messages_freed_on_other_threads_keep_the_counts_and_come_back) {
  _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
  constexpr int kMsgs = 1000;  // several magazines
  const int64_t inUse = p.msgsInUse.load(), freed = p.msgsFreed.load();
  const uint32_t live = _mqClient_handleTable_g.inUse.load();
  std::vector<mqClient_opaqueMsg> hs(kMsgs);
  // Taking 1000 messages on this thread first raises both counts by exactly 1000, which gives the
  // frees on the other threads something to bring back to the starting value.
  for (auto &h : hs) h = alloc();
  EXPECT_EQ(p.msgsInUse.load(), inUse + kMsgs);
  EXPECT_EQ(_mqClient_handleTable_g.inUse.load(), live + kMsgs);
  const std::vector<mqClient_opaqueMsg> stale = hs;
  std::vector<std::thread> freers;
  for (int t = 0; t < 4; t++)
    freers.emplace_back([&hs, t] {
      // Thread t frees the entries t, t + 4, t + 8 and so on, 250 for each thread. No two threads
      // touch the same entry, so the vector needs no lock.
      for (int i = t; i < kMsgs; i += 4) EXPECT_EQ(mqClient_msg_free(&hs[i]), MQCLIENT_OK);
    });
  // The counts are read after the joins because a thread hands the rest of its cache to the pool
  // when it ends.
  for (auto &t : freers) t.join();
  EXPECT_EQ(p.msgsInUse.load(), inUse);
  EXPECT_EQ(p.msgsFreed.load(), freed + kMsgs);
  EXPECT_EQ(_mqClient_handleTable_g.inUse.load(), live);
  const int64_t pooled = p.freeMsgCount.load(), heap = p.totalAllocated.load();
  // The pool may have held records before this test, so 1000 is a lower bound.
  EXPECT_GE(pooled, kMsgs);
  std::set<uint32_t> old;
  for (auto h : stale) {
    EXPECT_EQ(_mqClient_msg_lookup(h), nullptr);
    old.insert(_mqClient_handleValue(h));
  }
  for (auto &h : hs) {
    h = alloc();
    // The slots are used again, yet no new handle value may equal an old one; otherwise a stale
    // handle would reach somebody else's message.
    EXPECT_EQ(old.count(_mqClient_handleValue(h)), 0u);
  }
  // An unchanged heap total together with 1000 fewer pooled records shows that the second round
  // was served from the pool alone.
  EXPECT_EQ(p.totalAllocated.load(), heap);
  EXPECT_EQ(p.freeMsgCount.load(), pooled - kMsgs);
  for (auto &h : hs) ASSERT_EQ(mqClient_msg_free(&h), MQCLIENT_OK);
}

TEST_F(msgTest, freeing_twice_through_one_variable_is_refused) {
  mqClient_opaqueMsg h = alloc();
  mqClient_opaqueMsg stale = h;
  ASSERT_EQ(mqClient_msg_free(&h), MQCLIENT_OK);
  // The free clears the caller's variable, so a second call through it is refused as a null
  // pointer. The copy still holds the old value and has to be refused by the handle lookup
  // instead.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(mqClient_msg_free(&h), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Bad msg_p pointer '(nil)' in mqClient_msg_free");
  EXPECT_EQ(mqClient_msg_free(&stale), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_NULL_PTR);
}

TEST_F(msgTest, set_bufinfo_reuses_a_block_only_with_room_to_spare) {
  mqClient_opaqueMsg h = alloc();
  mqClient_msg_t *m = _mqClient_msg_lookup(h);
  std::string bytes(10240, 'b');
  // Ten bytes already get a block of the smallest class, with room for 10240. That is why the
  // 10239 bytes of the next call still fit the same block with one byte to spare.
  ASSERT_EQ(mqClient_msg_setBufinfo(h, 0, bytes.data(), 10, 0), MQCLIENT_OK);
  mqClient_datablock_t *first = m->partBlocks[0];
  ASSERT_EQ(mqClient_msg_setBufinfo(h, 0, bytes.data(), 10239, 0), MQCLIENT_OK);
  EXPECT_EQ(m->partBlocks[0], first);
  // Filling the block exactly takes a fresh one (which may be the same
  // block back from the pool); the bytes and size must be right either way.
  bytes[10239] = 'E';
  ASSERT_EQ(mqClient_msg_setBufinfo(h, 0, bytes.data(), 10240, 0), MQCLIENT_OK);
  ASSERT_NE(m->partBlocks[0], nullptr);
  EXPECT_EQ(m->parts[0].size, 10240u);
  EXPECT_EQ(m->parts[0].buf_p[10239], 'E');
  // With the block shared, even a small value goes to a new block.
  mqClient_opaqueMsg d = nullptr;
  ASSERT_EQ(mqClient_msg_dup(h, &d), MQCLIENT_OK);
  mqClient_datablock_t *shared = m->partBlocks[0];
  ASSERT_EQ(mqClient_msg_setBufinfo(h, 0, "new", 3, 0), MQCLIENT_OK);
  // Writing into the shared block would change the duplicate too. The next line reads the
  // duplicate's last byte to show that its content stayed.
  EXPECT_NE(m->partBlocks[0], shared);
  EXPECT_EQ(_mqClient_msg_lookup(d)->parts[0].buf_p[10239], 'E');
  mqClient_msg_free(&d);
  // These odd starting values show that NOT_FOUND leaves both outputs untouched.
  void *ptr = (void *)0x1;
  uint32_t size = 77;
  EXPECT_EQ(mqClient_msg_getBufinfoPtr(h, 5, &ptr, &size), MQCLIENT_NOT_FOUND);
  EXPECT_EQ(ptr, (void *)0x1);
  EXPECT_EQ(size, 77u);
  // Index 12 is no valid part, and the call answers with the same error text as for a bad message
  // pointer.
  EXPECT_EQ(mqClient_msg_setBufinfo(h, 12, bytes.data(), 1, 0), MQCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Bad msg_p pointer in mqClient_msg_setBufinfo");
  // A null buffer of size 0 empties the part, so the next read finds nothing.
  ASSERT_EQ(mqClient_msg_setBufinfo(h, 0, nullptr, 0, 0), MQCLIENT_OK);
  EXPECT_EQ(mqClient_msg_getBufinfoPtr(h, 0, &ptr, &size), MQCLIENT_NOT_FOUND);
  mqClient_msg_free(&h);
}

TEST_F(msgTest, a_duplicate_shares_blocks_until_the_last_one_goes) {
  mqClient_opaqueMsg h = alloc();
  ASSERT_EQ(mqClient_msg_setBinaryAttachment(h, "shared", 6), MQCLIENT_OK);
  mqClient_opaqueMsg d = nullptr;
  ASSERT_EQ(mqClient_msg_dup(h, &d), MQCLIENT_OK);
  // The raw block pointer stays usable after the first message is freed, because the duplicate
  // still holds a reference. It must not be read once the duplicate is freed as well.
  mqClient_datablock_t *db = _mqClient_msg_lookup(h)->partBlocks[0];
  EXPECT_EQ(db->refCount.load(), 2);
  EXPECT_EQ(_mqClient_msg_lookup(d)->partBlocks[0], db);
  ASSERT_EQ(mqClient_msg_free(&h), MQCLIENT_OK);
  void *ptr;
  uint32_t n;
  ASSERT_EQ(mqClient_msg_getAttachmentPtr(d, &ptr, &n), MQCLIENT_OK);
  EXPECT_EQ(std::string((char *)ptr, n), "shared");
  EXPECT_EQ(db->refCount.load(), 1);
  ASSERT_EQ(mqClient_msg_free(&d), MQCLIENT_OK);
}

// The name can outweigh the type that was passed: "#P2P/QUE/abc" set as a topic reads back as the
// queue "abc". The queue prefix is stripped on reading, while temporary destinations keep their
// whole name. 250 characters is the longest name accepted.
TEST_F(msgTest, destinations_round_trip) {
  struct {
    int32_t type;
    std::string name;
    int32_t readType;
    std::string readName;
  } cases[] = {
      {MQCLIENT_TOPIC_DESTINATION, std::string(250, 't'), 0, std::string(250, 't')},
      {MQCLIENT_QUEUE_DESTINATION, "#P2P/QUE/q", 1, "q"},
      {MQCLIENT_QUEUE_DESTINATION, "plainq", 1, "plainq"},
      {MQCLIENT_TOPIC_DESTINATION, "#P2P/QUE/abc", 1, "abc"},  // as received
      {MQCLIENT_TOPIC_TEMP_DESTINATION, "#P2P/TTMP/x", 2, "#P2P/TTMP/x"},
      {MQCLIENT_TOPIC_DESTINATION, "#P2P/TTM", 0, "#P2P/TTM"},  // a '#' and no special form
      {MQCLIENT_QUEUE_DESTINATION, "#P2P/QTMP/y", 3, "#P2P/QTMP/y"},
  };
  for (auto &c : cases) {
    mqClient_opaqueMsg h = alloc();
    mqClient_destination_t d = {(mqClient_destinationType_t)c.type, c.name.c_str()};
    ASSERT_EQ(mqClient_msg_setDestination(h, &d, sizeof d), MQCLIENT_OK) << c.name;
    mqClient_destination_t r;
    ASSERT_EQ(mqClient_msg_getDestination(h, &r, sizeof r), MQCLIENT_OK);
    EXPECT_EQ(r.destType, c.readType) << c.name;
    EXPECT_EQ(std::string(r.dest), c.readName);
    mqClient_msg_free(&h);
  }
  mqClient_opaqueMsg h = alloc();
  mqClient_destination_t qtmp = {MQCLIENT_QUEUE_DESTINATION, "#P2P/QTMP/z"};
  ASSERT_EQ(mqClient_msg_setDestination(h, &qtmp, sizeof qtmp), MQCLIENT_OK);
  // The call writes to the caller's structure: a queue whose name has the temporary form comes
  // back with the temporary type.
  EXPECT_EQ(qtmp.destType, MQCLIENT_QUEUE_TEMP_DESTINATION);
  mqClient_destination_t r;
  mqClient_destination_t none = {MQCLIENT_NULL_DESTINATION, nullptr};
  // The null type with a null name removes the destination, which then reads as not found.
  ASSERT_EQ(mqClient_msg_setDestination(h, &none, sizeof none), MQCLIENT_OK);
  EXPECT_EQ(mqClient_msg_getDestination(h, &r, sizeof r), MQCLIENT_NOT_FOUND);
  mqClient_msg_free(&h);
}

TEST_F(msgTest, destination_refusals) {
  std::string t251(251, 'x');
  struct {
    mqClient_destination_t d;
    size_t size;
    std::string error;
  } cases[] = {
      {{MQCLIENT_TOPIC_DESTINATION, t251.c_str()}, 16,
       "Destination string length of 251 exceeds maximum of 250 for destination type 0 in "
       "mqClient_msg_setDestination"},
      {{MQCLIENT_QUEUE_DESTINATION, "#P2P/QUE/"}, 16,
       "Invalid string dest pointer (#P2P/QUE/) in mqClient_msg_setDestination"},
      {{MQCLIENT_TOPIC_DESTINATION, ""}, 16, "Empty string dest pointer in mqClient_msg_setDestination"},
      {{MQCLIENT_TOPIC_DESTINATION, nullptr}, 16, "Null dest pointer in mqClient_msg_setDestination"},
      {{(mqClient_destinationType_t)4, "a"}, 16,
       "Unsupported destination type of 4 in mqClient_msg_setDestination"},
      {{MQCLIENT_NULL_DESTINATION, "a"}, 16,
       "Non-null dest pointer with MQCLIENT_NULL_DESTINATION type in mqClient_msg_setDestination"},
      {{MQCLIENT_TOPIC_DESTINATION, "a"}, 8,
       "Unsupported destination structure size (received 8, expected 16) in "
       "mqClient_msg_setDestination"},
  };
  // One message serves all cases. It carries a destination from the start, so each refusal is also
  // checked for leaving the earlier value in place.
  mqClient_opaqueMsg h = alloc();
  mqClient_destination_t keep = {MQCLIENT_TOPIC_DESTINATION, "kept"};
  ASSERT_EQ(mqClient_msg_setDestination(h, &keep, sizeof keep), MQCLIENT_OK);
  for (auto &c : cases) {
    EXPECT_EQ(mqClient_msg_setDestination(h, &c.d, c.size), MQCLIENT_FAIL);
    EXPECT_EQ(lastError(), c.error);
    mqClient_destination_t r;
    ASSERT_EQ(mqClient_msg_getDestination(h, &r, sizeof r), MQCLIENT_OK);
    EXPECT_STREQ(r.dest, "kept") << c.error;
  }
  mqClient_msg_free(&h);
}

TEST_F(msgTest, header_fields) {
  mqClient_opaqueMsg h = alloc();
  const char *ci = nullptr;
  mqClient_destination_t rt;
  EXPECT_EQ(mqClient_msg_getCorrelationId(h, &ci), MQCLIENT_NOT_FOUND);
  EXPECT_EQ(mqClient_msg_getReplyTo(h, &rt, sizeof rt), MQCLIENT_NOT_FOUND);
  ASSERT_EQ(mqClient_msg_setCorrelationId(h, "first"), MQCLIENT_OK);
  ASSERT_EQ(mqClient_msg_setCorrelationId(h, "second"), MQCLIENT_OK);
  mqClient_destination_t reply = {MQCLIENT_TOPIC_DESTINATION, "#P2P/v:r/inbox"};
  ASSERT_EQ(mqClient_msg_setReplyTo(h, &reply, sizeof reply), MQCLIENT_OK);
  ASSERT_EQ(mqClient_msg_getCorrelationId(h, &ci), MQCLIENT_OK);
  EXPECT_STREQ(ci, "second");
  ASSERT_EQ(mqClient_msg_getReplyTo(h, &rt, sizeof rt), MQCLIENT_OK);
  EXPECT_STREQ(rt.dest, "#P2P/v:r/inbox");
  EXPECT_EQ(rt.destType, MQCLIENT_TOPIC_DESTINATION);
  std::vector<std::string> fields = headerFields(_mqClient_msg_lookup(h));
  // Two settings of the correlation id leave one field, and with the reply-to that makes two.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], "ci=second");
  EXPECT_EQ(mqClient_msg_setDeliverToOne(h, 2), MQCLIENT_FAIL);
  // The text is compared in full, including the spelling of the function name and the trailing
  // space, so a change of wording in the library shows up here.
  EXPECT_EQ(lastError(), "Invalid setting of Deliver-To-One (2) in mqClient_msg_setDeliveToOne ");
  mqClient_msg_free(&h);
}

// Each header accessor logs its call at DEBUG, naming the message.
TEST_F(msgTest, header_accessors_log_their_call) {
  mqClient_opaqueMsg h = alloc();
  mqClient_destination_t d = {MQCLIENT_TOPIC_DESTINATION, "a/b"};
  const char *ci = nullptr;
  int32_t mode = 0;
  mqClient_opaqueContainer c = nullptr;
  // Each stream that a call opens is closed again at once, so the calls further down do not meet
  // one that is still open. A call that opened nothing leaves c null and there is nothing to
  // close.
  auto closeC = [&] {
    if (c) mqClient_container_closeMapStream(&c);
  };
  // The order matters to some entries: the delivery mode that is read is the one set next, and the
  // streams are created before they are fetched. Return codes are ignored, as the test is about
  // the log line.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"mqClient_msg_setDestination", [&] { mqClient_msg_setDestination(h, &d, sizeof d); }},
      {"mqClient_msg_getDestination", [&] { mqClient_msg_getDestination(h, &d, sizeof d); }},
      {"mqClient_msg_setReplyTo", [&] { mqClient_msg_setReplyTo(h, &d, sizeof d); }},
      {"mqClient_msg_getReplyTo", [&] { mqClient_msg_getReplyTo(h, &d, sizeof d); }},
      {"mqClient_msg_setCorrelationId", [&] { mqClient_msg_setCorrelationId(h, "x"); }},
      {"mqClient_msg_getCorrelationId", [&] { mqClient_msg_getCorrelationId(h, &ci); }},
      {"mqClient_msg_getDeliveryMode", [&] { mqClient_msg_getDeliveryMode(h, &mode); }},
      {"mqClient_msg_setDeliveryMode", [&] { mqClient_msg_setDeliveryMode(h, mode); }},
      {"mqClient_msg_setDeliverToOne", [&] { mqClient_msg_setDeliverToOne(h, 1); }},
      {"mqClient_msg_isReplyMsg", [&] { mqClient_msg_isReplyMsg(h); }},
      {"mqClient_msg_setAsReplyMsg", [&] { mqClient_msg_setAsReplyMsg(h, 0); }},
      {"mqClient_msg_setBinaryAttachment", [&] { mqClient_msg_setBinaryAttachment(h, "ab", 2); }},
      {"mqClient_msg_createBinaryAttachmentStream",
       [&] { mqClient_msg_createBinaryAttachmentStream(h, &c, 64), closeC(); }},
      {"mqClient_msg_getBinaryAttachmentStream", [&] { mqClient_msg_getBinaryAttachmentStream(h, &c), closeC(); }},
      {"mqClient_msg_createUserPropertyMap", [&] { mqClient_msg_createUserPropertyMap(h, &c, 64), closeC(); }},
      {"mqClient_msg_getUserPropertyMap", [&] { mqClient_msg_getUserPropertyMap(h, &c), closeC(); }},
  };
  char handle[32];
  // The handle is printed the way the log prints it, so the name plus this text matches the line
  // for this message and no other.
  snprintf(handle, sizeof handle, "(%p)", h);
  for (auto &[name, call] : calls) {
    // The capture lives for one pass, because only one may exist at a time and each call's lines
    // have to be counted alone.
    LogCapture log;
    call();
    EXPECT_EQ(log.count(name + handle), 1) << log.text();
    EXPECT_EQ(log.levelOf(name + handle), "DEBUG") << log.text();
  }
  mqClient_msg_free(&h);
}

// A header field set again (a kept request's next correlation id) leaves
// the message as if it had been set once, last: same fields, same order,
// same metadata bytes, whether the value keeps its length or not, and
// across a send that closed the header map in between.
TEST_F(msgTest, a_header_field_set_again_reads_and_encodes_as_if_set_once_last) {
  // "ci=X" sets the correlation id, "rt" the reply-to, "send" stamps the
  // message for a send (the header map is closed and reopened after it).
  struct Case {
    // The steps in again must leave the same bytes as those in once. In the fourth case ci, rt, ci
    // equals rt, ci: a field set again moves behind the others instead of keeping its place.
    std::vector<std::string> again, once;
  } cases[] = {
      {{"ci=#SOL1", "ci=#SOL2"}, {"ci=#SOL2"}},
      {{"ci=#SOL9", "ci=#SOL10"}, {"ci=#SOL10"}},
      {{"ci=#SOL10", "ci=#SOL9"}, {"ci=#SOL9"}},
      {{"ci=#SOL1", "rt", "ci=#SOL2"}, {"rt", "ci=#SOL2"}},
      {{"rt", "ci=#SOL1", "ci=#SOL2", "ci=#SOL3"}, {"rt", "ci=#SOL3"}},
      {{"ci=#SOL1", "send", "ci=#SOL2", "send", "ci=#SOL3"}, {"ci=#SOL3"}},
      {{"rt", "ci=#SOL1", "send", "rt", "ci=#SOL2"}, {"rt", "ci=#SOL2"}},
  };
  // Zeroed properties ask for no stamps, so the metadata holds nothing but the fields that the
  // steps set.
  _mqClient_msgSendProps_t props = {};
  auto build = [&](const std::vector<std::string> &ops) {
    mqClient_opaqueMsg h = alloc();
    mqClient_destination_t reply = {MQCLIENT_TOPIC_DESTINATION, "#P2P/v:r/inbox/_"};
    for (const std::string &op : ops) {
      if (op == "rt") {
        EXPECT_EQ(mqClient_msg_setReplyTo(h, &reply, sizeof reply), MQCLIENT_OK);
      } else if (op == "send") {
        EXPECT_EQ(_mqClient_msg_prepareForSend(_mqClient_msg_lookup(h), &props, 1000, nullptr), MQCLIENT_OK);
      } else {
        // The first three characters, "ci=", are dropped and the rest is the id.
        EXPECT_EQ(mqClient_msg_setCorrelationId(h, op.substr(3).c_str()), MQCLIENT_OK);
      }
    }
    // The closing send encodes the header map into the metadata part. Without it a list that does
    // not end in "send" would leave that part out of date.
    EXPECT_EQ(_mqClient_msg_prepareForSend(_mqClient_msg_lookup(h), &props, 1000, nullptr), MQCLIENT_OK);
    return h;
  };
  for (const Case &c : cases) {
    std::string trace;
    for (const std::string &op : c.again) trace += op + " ";
    SCOPED_TRACE(trace);
    mqClient_opaqueMsg again = build(c.again), once = build(c.once);
    mqClient_msg_t *a = _mqClient_msg_lookup(again), *o = _mqClient_msg_lookup(once);
    const _mqClient_bufInfo_t &am = a->parts[_MQCLIENT_PART_BINARY_META], &om = o->parts[_MQCLIENT_PART_BINARY_META];
    // Two empty parts would compare equal and prove nothing, so the expected one must hold
    // something.
    ASSERT_NE(om.size, 0u);
    EXPECT_EQ(dump(Bytes(am.buf_p, am.buf_p + am.size)), dump(Bytes(om.buf_p, om.buf_p + om.size)));
    EXPECT_EQ(headerFields(a), headerFields(o));
    const char *ci = nullptr;
    ASSERT_EQ(mqClient_msg_getCorrelationId(again, &ci), MQCLIENT_OK);
    // This works because the last step of each again list sets a correlation id.
    EXPECT_EQ(std::string("ci=") + ci, c.again.back());
    mqClient_msg_free(&again);
    mqClient_msg_free(&once);
  }
}

TEST_F(msgTest, metadata_with_a_one_byte_flag_field_is_not_a_reply) {
  mqClient_opaqueMsg h = alloc();
  // The message is marked as a reply first, so the 0 at the end has to come from the metadata put
  // in afterwards and not from the state of a fresh message.
  ASSERT_EQ(mqClient_msg_setAsReplyMsg(h, 1), MQCLIENT_OK);
  Bytes meta = hex("01 00 00 00 0D 2F 00 00 00 0D 18 03 80 2B 00 00 00 05");
  ASSERT_EQ(mqClient_msg_setBufinfo(h, _MQCLIENT_PART_BINARY_META, meta.data(),
                                    (uint32_t)meta.size(), 0),
            MQCLIENT_OK);
  const char *ci;
  EXPECT_EQ(mqClient_msg_getCorrelationId(h, &ci), MQCLIENT_NOT_FOUND);
  EXPECT_EQ(mqClient_msg_isReplyMsg(h), 0);
  mqClient_msg_free(&h);
}

TEST_F(msgTest, send_stamps_what_the_session_asks_for) {
  mqClient_opaqueMsg h = alloc();
  mqClient_msg_t *m = _mqClient_msg_lookup(h);
  _mqClient_msgSendProps_t props = {};
  props.sendTimestamp = true;
  props.sendSenderId = true;
  props.sendSequenceNumber = true;
  props.clientName_p = "me";
  props.seqNum = 41;
  char *seqPos = nullptr;
  ASSERT_EQ(_mqClient_msg_prepareForSend(m, &props, 1000, &seqPos), MQCLIENT_OK);
  ASSERT_NE(seqPos, nullptr);
  // seqPos points at the encoded sequence number, eight bytes that can be read in place.
  EXPECT_EQ(_mqClient_get64(seqPos), 41u);
  props.seqNum = 42;
  ASSERT_EQ(_mqClient_msg_prepareForSend(m, &props, 2000, &seqPos), MQCLIENT_OK);
  std::vector<std::string> f = headerFields(m);
  // The second send replaces the stamps of the first: 2000 and 42 stand where 1000 and 41 were,
  // and no field appears twice.
  EXPECT_EQ(f, (std::vector<std::string>{"ts=2000", "si=me", "sn=42"}));
  // A timestamp the application set is kept.
  ASSERT_EQ(mqClient_msg_setSenderTimestamp(h, 5), MQCLIENT_OK);
  ASSERT_EQ(_mqClient_msg_prepareForSend(m, &props, 3000, &seqPos), MQCLIENT_OK);
  f = headerFields(m);
  EXPECT_NE(std::find(f.begin(), f.end(), "ts=5"), f.end());
  // The send at 3000 must neither overwrite the application's 5 nor add a second timestamp beside
  // it.
  EXPECT_EQ(std::count_if(f.begin(), f.end(), [](auto &s) { return s.rfind("ts=", 0) == 0; }), 1);
  mqClient_msg_free(&h);
}

TEST_F(msgTest, expiration_follows_the_time_to_live) {
  mqClient_opaqueMsg h = alloc();
  mqClient_msg_t *m = _mqClient_msg_lookup(h);
  m->timeToLive = 500;
  _mqClient_msgSendProps_t props = {};
  ASSERT_EQ(_mqClient_msg_prepareForSend(m, &props, 1000, nullptr), MQCLIENT_OK);
  // A time to live alone does nothing. Until the session asks for the calculation there is no
  // expiration and no metadata at all.
  EXPECT_EQ(m->expiration, 0u);
  EXPECT_EQ(m->parts[_MQCLIENT_PART_BINARY_META].size, 0u);
  props.calculateExpiration = true;
  ASSERT_EQ(_mqClient_msg_prepareForSend(m, &props, 1000, nullptr), MQCLIENT_OK);
  // The expiration is the send time plus the time to live, 1000 + 500.
  EXPECT_EQ(m->expiration, 1500u);
  m->timeToLive = 0;
  // With no time to live there is nothing to calculate, and an expiration that was set directly
  // goes out as it is.
  m->expiration = 9999;
  ASSERT_EQ(_mqClient_msg_prepareForSend(m, &props, 1000, nullptr), MQCLIENT_OK);
  EXPECT_EQ(headerFields(m), (std::vector<std::string>{"ex=9999"}));
  mqClient_msg_free(&h);
}

TEST_F(msgTest, user_properties_only_give_a_19_byte_metadata_header) {
  mqClient_opaqueMsg h = alloc();
  mqClient_opaqueContainer map = nullptr;
  ASSERT_EQ(mqClient_msg_createUserPropertyMap(h, &map, 16), MQCLIENT_OK);
  ASSERT_EQ(mqClient_container_addString(map, "v", "k"), MQCLIENT_OK);
  mqClient_msg_t *m = _mqClient_msg_lookup(h);
  // The property map has not been closed by the test, so this call has to bring the part up to
  // date itself before it can take its size.
  ASSERT_EQ(_mqClient_createBinaryMeta(h), MQCLIENT_OK);
  uint32_t p = m->parts[_MQCLIENT_PART_USER_PROPS].size;
  EXPECT_EQ(p, 4u + 5 + 4 + 4);
  Bytes meta((uint8_t *)m->parts[8].buf_p, (uint8_t *)m->parts[8].buf_p + m->parts[8].size);
  // With p = 17 the two lengths derived from it are p + 14 = 31, which appears twice, and p + 5 =
  // 22. The pieces add up to 4 + 1 + 1 + 4 + 5 + 4 = 19 bytes.
  EXPECT_EQ(dump(meta), dump(cat({hex("01 00 00 00"), Bytes{(uint8_t)(p + 14)}, hex("2F"),
                                  be32(p + 14), hex("18 04 80 00 2B"), be32(p + 5)})));
  EXPECT_EQ(dump(Bytes((uint8_t *)m->parts[7].buf_p, (uint8_t *)m->parts[7].buf_p + 4)),
            dump(hex("1C 04 70 00")));
  mqClient_msg_free(&h);
}

}  // namespace
