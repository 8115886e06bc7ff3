// The queue inside a channel against a plain deque of the same items: every
// way in and out, mixed at random, in the order they went in, across many
// fills and drains (the chunk list is cleared and moved down on the way).
#include "velvona/core/chunkQueue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace velvona {
namespace {

// Move-only, and empty once moved from: a lost or doubled move shows.
using Item = std::unique_ptr<int>;

struct Model {
  ChunkQueue<Item> q;
  std::deque<int> want;
  int next = 0;

  void check_front_and_size() const {
    ASSERT_EQ(q.size(), want.size());
    ASSERT_EQ(q.empty(), want.empty());
  }

  void push_one() {
    q.push_back(std::make_unique<int>(next));
    want.push_back(next++);
  }

  void push_batch(std::size_t n, std::size_t from) {
    std::vector<Item> batch;
    for (std::size_t i = 0; i < n; ++i) batch.push_back(std::make_unique<int>(next + (int)i));
    for (std::size_t i = from; i < n; ++i) want.push_back(next + (int)i);
    next += (int)n;
    q.push_chunk(batch, from);
    ASSERT_TRUE(batch.empty());
  }

  void pop_one() {
    if (want.empty()) return;
    Item got = q.pop_front();
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, want.front());
    want.pop_front();
  }

  void take(std::size_t max, bool into_empty) {
    std::vector<Item> out;
    if (!into_empty) out.push_back(std::make_unique<int>(-1));
    const std::size_t before = out.size();
    const std::size_t n = q.take(out, max);
    ASSERT_EQ(out.size(), before + n);
    ASSERT_LE(n, max);
    if (!want.empty() && max) {
      ASSERT_GT(n, 0u);
    }
    for (std::size_t i = before; i < out.size(); ++i) {
      ASSERT_TRUE(out[i]);
      ASSERT_EQ(*out[i], want.front());
      want.pop_front();
    }
  }

  void drop(std::size_t n, ChunkQueue<Item> &trash, std::deque<int> &trashed) {
    if (n > want.size()) n = want.size();
    q.drop_front(n, trash);
    for (std::size_t i = 0; i < n; ++i) {
      trashed.push_back(want.front());
      want.pop_front();
    }
  }
};

TEST(ChunkQueue, MixedOperationsKeepOrderAcrossManyFillsAndDrains) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Model m;
    ChunkQueue<Item> trash;
    std::deque<int> trashed;
    for (int step = 0; step < 20000; ++step) {
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
          m.push_one();
          break;
        case 3:
          m.push_batch(rng() % 40, rng() % 3 == 0 ? rng() % 5 : 0);
          break;
        case 4:
        case 5:
          m.pop_one();
          break;
        case 6:
          m.take(rng() % 50, rng() % 2 == 0);
          break;
        case 7:
          m.drop(rng() % 30, trash, trashed);
          break;
      }
      if (::testing::Test::HasFatalFailure()) return;
      m.check_front_and_size();
      if (::testing::Test::HasFatalFailure()) return;
      // Now and then the queue runs dry, as a reply channel does after
      // every reply.
      if (rng() % 200 == 0)
        while (!m.want.empty()) m.pop_one();
    }
    // What was dropped went to the trash whole and in order.
    ASSERT_EQ(trash.size(), trashed.size());
    while (!trashed.empty()) {
      Item got = trash.pop_front();
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, trashed.front());
      trashed.pop_front();
    }
    // A swap hands the whole queue over, and the emptied one works on.
    ChunkQueue<Item> other;
    other.swap(m.q);
    EXPECT_TRUE(m.q.empty());
    ASSERT_EQ(other.size(), m.want.size());
    for (int w : m.want) {
      Item got = other.pop_front();
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, w);
    }
    m.want.clear();
    for (int i = 0; i < 100; ++i) m.push_one();
    for (int i = 0; i < 100; ++i) m.pop_one();
    EXPECT_TRUE(m.q.empty());
  }
}

// One item in and out at a time for long, then a backlog that is half
// drained again and again: the two ways the chunk list is cut back.
TEST(ChunkQueue, SteadyTrickleAndLongBacklogStayInOrder) {
  Model m;
  for (int i = 0; i < 5000; ++i) {
    m.push_one();
    m.pop_one();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  EXPECT_TRUE(m.q.empty());
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 20; ++i) m.push_batch(3, 0);
    for (int i = 0; i < 45; ++i) m.pop_one();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    m.check_front_and_size();
  }
  while (!m.want.empty()) m.pop_one();
  EXPECT_TRUE(m.q.empty());
}

}  // namespace
}  // namespace velvona
