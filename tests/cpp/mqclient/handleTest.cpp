// Opaque handles: generations, pages, stale-handle rejection and the
// pool stack under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "substrateFixture.h"

namespace {

using mqClientHandles = mqClientLibrary;

TEST_F(mqClientHandles, first_handle_is_last_slot_of_page_zero_generation_one) {
  int obj = 0;
  uint32_t h = _mqClient_allocOpaqueHandle(&obj, _MQCLIENT_HANDLE_MSG);
  // The generation starts at bit 26, the page takes bits 12 to 25 and the slot the low 12 bits, so
  // this value is 1 << 26 | 0 << 12 | 4095.
  EXPECT_EQ(h, 0x04000FFFu);
  EXPECT_EQ(_mqClient_handleLookup(_mqClient_handleToOpaque(h), _MQCLIENT_HANDLE_MSG), &obj);
  _mqClient_freeOpaqueHandle(h);
}

TEST_F(mqClientHandles, freed_or_wrong_type_handle_is_rejected) {
  int obj = 0;
  uint32_t h = _mqClient_allocOpaqueHandle(&obj, _MQCLIENT_HANDLE_MSG);
  void *opaque = _mqClient_handleToOpaque(h);
  EXPECT_EQ(_mqClient_handleLookup(opaque, _MQCLIENT_HANDLE_SESSION), nullptr);
  _mqClient_freeOpaqueHandle(h);
  EXPECT_EQ(_mqClient_handleLookup(opaque, _MQCLIENT_HANDLE_MSG), nullptr);
  // A handle from a page that was never allocated fails for every type.
  void *farAway = _mqClient_handleToOpaque(1u << 26 | 77u << 12 | 5u);
  for (uint32_t t = 0; t <= 9; ++t) EXPECT_EQ(_mqClient_handleLookup(farAway, t), nullptr);
  // Asking with the free type shows that null is refused even when the type wanted is that of an
  // unused entry.
  EXPECT_EQ(_mqClient_handleLookup(nullptr, _MQCLIENT_HANDLE_FREE), nullptr);
}

TEST_F(mqClientHandles, generation_wraps_from_63_to_1_never_0) {
  int obj = 0;
  uint32_t h = _mqClient_allocOpaqueHandle(&obj, _MQCLIENT_HANDLE_CONTAINER);
  uint32_t slotBits = h & ((1u << 26) - 1);
  // The same entry comes back first from the LIFO free list.
  std::set<uint32_t> gens;
  // Seventy rounds go past the 63 usable generations: the first 63 inserts give different values
  // and the other 7 repeat earlier ones.
  for (int i = 0; i < 70; ++i) {
    gens.insert(h >> 26);
    _mqClient_freeOpaqueHandle(h);
    h = _mqClient_allocOpaqueHandle(&obj, _MQCLIENT_HANDLE_CONTAINER);
    ASSERT_EQ(h & ((1u << 26) - 1), slotBits);
    ASSERT_NE(h >> 26, 0u);
  }
  EXPECT_EQ(gens.size(), 63u);
  _mqClient_freeOpaqueHandle(h);
}

TEST_F(mqClientHandles, more_than_one_page_grows_the_table) {
  std::vector<uint32_t> hs;
  int obj = 0;
  // A page has 4096 slots, so the first 4096 handles fill page 0 and the last one has to come from
  // page 1.
  for (int i = 0; i < 4097; ++i) hs.push_back(_mqClient_allocOpaqueHandle(&obj, _MQCLIENT_HANDLE_MSG));
  EXPECT_EQ((hs.back() >> 12) & 0x3FFF, 1u);
  EXPECT_EQ(_mqClient_handleTable_g.inUse.load(), 4097u);
  for (uint32_t h : hs) _mqClient_freeOpaqueHandle(h);
  EXPECT_EQ(_mqClient_handleTable_g.inUse.load(), 0u);
}

// Runs without the fixture because it has to call cleanup itself while the handle is still
// allocated.
TEST(mqClientHandleCleanup, handle_used_after_cleanup_reads_as_zero_page) {
  ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr), MQCLIENT_OK);
  int obj = 0;
  uint32_t h = _mqClient_allocOpaqueHandle(&obj, _MQCLIENT_HANDLE_FLOW);
  ASSERT_EQ(mqClient_cleanup(), MQCLIENT_OK);
  EXPECT_EQ(_mqClient_handleLookup(_mqClient_handleToOpaque(h), _MQCLIENT_HANDLE_FLOW), nullptr);
}

TEST(mqClientPoolStack, concurrent_push_pop_loses_and_duplicates_nothing) {
  struct node {
    std::atomic<uint64_t> link;
    int owner;
  };
  constexpr int perThread = 2000, threads = 4;
  // Sized once and never resized: the stack holds the addresses of these nodes, and a struct with
  // an atomic member cannot be moved.
  std::vector<node> nodes(perThread * threads);
  _mqClient_poolStack_t head;
  _mqClient_poolStack_init(&head);
  for (auto &n : nodes) _mqClient_poolStack_push(&head, &n);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      // A thread holds at most one node at a time and pushes back what it popped, so after the
      // joins the stack must again hold all 8000 nodes.
      for (int i = 0; i < 20000; ++i) {
        void *n = _mqClient_poolStack_pop(&head);
        if (n) _mqClient_poolStack_push(&head, n);
      }
    });
  for (auto &t : ts) t.join();
  // A node popped twice fails the insert, and a lost one leaves the final count short.
  std::set<void *> seen;
  while (void *n = _mqClient_poolStack_pop(&head)) EXPECT_TRUE(seen.insert(n).second);
  EXPECT_EQ(seen.size(), nodes.size());
}

}  // namespace
