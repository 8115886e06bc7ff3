// The radix tree against std::map: random operation sequences with the
// node encoding checked after every step, the shapes insertion and removal
// must produce, every seek operator, long keys, and allocation failures at
// every step.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "impl/rax.h"

namespace {

using Map = std::map<std::string, void *>;
using Items = std::vector<std::pair<std::string, void *>>;

const unsigned char *U(const std::string &s) { return (const unsigned char *)s.data(); }

void *V(uintptr_t v) { return (void *)v; }

std::string Dump(rax *r) {
  char buf[4096];
  raxDebugDump(r, buf, sizeof buf);
  return buf;
}

// Nodes a fully compressed tree needs for this key set: the head, one per
// key, one per branch point and one per edge leaving a branch point.
uint64_t CanonicalNodes(const Map &m) {
  std::set<std::string> nodes{""};
  std::map<std::string, std::set<unsigned char>> next;
  for (auto &[k, v] : m) {
    nodes.insert(k);
    for (size_t i = 0; i < k.size(); i++) next[k.substr(0, i)].insert((unsigned char)k[i]);
  }
  for (auto &[p, cs] : next)
    if (cs.size() > 1) {
      nodes.insert(p);
      for (unsigned char c : cs) nodes.insert(p + (char)c);
    }
  return nodes.size();
}

struct Walked {
  Items items;
  bool ok = true;
};

Walked WalkAll(rax *r, bool backwards = false) {
  Walked w;
  raxCursor it;
  raxIteratorInit(&it, r);
  if (!raxSeek(&it, backwards ? "$" : "^", nullptr, 0)) w.ok = false;
  while (backwards ? raxIteratorPrev(&it) : raxIteratorNext(&it))
    w.items.emplace_back(std::string((const char *)it.key, it.key_len), it.data);
  if (errno != 0) w.ok = false;
  raxIteratorRelease(&it);
  return w;
}

// Full comparison: encoding invariants, node count, every key looked up,
// iteration in both directions.
void ExpectSame(rax *r, const Map &m, const std::string &where) {
  SCOPED_TRACE(where);
  char err[128];
  ASSERT_NE(raxDebugCheck(r, err, sizeof err), 0u) << err;
  ASSERT_EQ(raxElementCount(r), m.size());
  for (auto &[k, v] : m) ASSERT_EQ(raxLookup(r, U(k), k.size()), v) << "key " << k;
  Walked fw = WalkAll(r);
  ASSERT_TRUE(fw.ok);
  ASSERT_EQ(fw.items, Items(m.begin(), m.end()));
  Walked bw = WalkAll(r, true);
  ASSERT_TRUE(bw.ok);
  ASSERT_EQ(bw.items, Items(m.rbegin(), m.rend()));
}

// Expected key of a seek, or nullptr for EOF.
const std::string *Expected(const Map &m, const std::string &op, const std::string &k) {
  Map::const_iterator it;
  if (op == "^") {
    it = m.begin();
  } else if (op == "$") {
    if (m.empty()) return nullptr;
    it = std::prev(m.end());
  } else if (op == "=") {
    it = m.find(k);
  } else if (op == ">=") {
    it = m.lower_bound(k);
  } else if (op == ">") {
    it = m.upper_bound(k);
  } else if (op == "<=") {
    it = m.upper_bound(k);
    if (it == m.begin()) return nullptr;
    --it;
  } else {  // "<"
    it = m.lower_bound(k);
    if (it == m.begin()) return nullptr;
    --it;
  }
  return it == m.end() ? nullptr : &it->first;
}

void ExpectSeek(rax *r, const Map &m, const std::string &op, const std::string &k) {
  SCOPED_TRACE("seek " + op + " '" + k + "'");
  raxCursor it;
  raxIteratorInit(&it, r);
  ASSERT_EQ(raxSeek(&it, op.c_str(), U(k), k.size()), 1);
  const std::string *want = Expected(m, op, k);
  if (!want) {
    EXPECT_EQ(raxIteratorNext(&it), 0);
    raxIteratorRelease(&it);
    return;
  }
  // Forward from the position for a few keys, then back again.
  auto pos = m.find(*want);
  for (int step = 0; step < 3 && pos != m.end(); step++, ++pos) {
    ASSERT_EQ(raxIteratorNext(&it), 1);
    ASSERT_EQ(std::string((const char *)it.key, it.key_len), pos->first);
    ASSERT_EQ(it.data, pos->second);
  }
  if (pos == m.end()) {
    EXPECT_EQ(raxIteratorNext(&it), 0);
  }
  raxIteratorRelease(&it);

  raxIteratorInit(&it, r);
  ASSERT_EQ(raxSeek(&it, op.c_str(), U(k), k.size()), 1);
  auto back = m.find(*want);
  for (int step = 0; step < 3; step++) {
    ASSERT_EQ(raxIteratorPrev(&it), 1);
    ASSERT_EQ(std::string((const char *)it.key, it.key_len), back->first);
    if (back == m.begin()) {
      EXPECT_EQ(raxIteratorPrev(&it), 0);
      break;
    }
    --back;
  }
  raxIteratorRelease(&it);
}

const char *const kOps[] = {"^", "$", "=", ">=", ">", "<=", "<"};

std::string RandomKey(std::mt19937_64 &rng) {
  // A tiny alphabet (NUL and 0xFF included) makes keys share prefixes,
  // so splits, merges and branch points happen constantly.
  static const char alphabet[] = {'a', 'b', 'c', '\0', '\xff'};
  size_t len = rng() % 7;
  std::string k;
  for (size_t i = 0; i < len; i++) k += alphabet[rng() % 5];
  return k;
}

class RaxRandom : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RaxRandom, MatchesOrderedMapAfterEveryOperation) {
  uint64_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  rax *r = raxCreate();
  ASSERT_NE(r, nullptr);
  Map m;
  for (int step = 0; step < 3000; step++) {
    std::string k = RandomKey(rng);
    int what = rng() % 10;
    std::string where = "step " + std::to_string(step);
    if (what < 5) {
      void *v = rng() % 4 == 0 ? nullptr : V(rng() | 1);
      void *old = V(0xdead);
      int added = raxInsertOrReplace(r, U(k), k.size(), v, &old);
      auto found = m.find(k);
      if (found == m.end()) {
        ASSERT_EQ(added, 1) << where;
      } else {
        ASSERT_EQ(added, 0) << where;
        ASSERT_EQ(errno, 0) << where;
        ASSERT_EQ(old, found->second) << where;
      }
      m[k] = v;
    } else if (what < 8) {
      void *old = V(0xdead);
      int removed = raxRemove(r, U(k), k.size(), &old);
      auto found = m.find(k);
      ASSERT_EQ(removed, found != m.end() ? 1 : 0) << where;
      if (found != m.end()) {
        ASSERT_EQ(old, found->second) << where;
        m.erase(found);
      }
    } else {
      if (m.find(k) == m.end()) {
        ASSERT_EQ(raxLookup(r, U(k), k.size()), raxNotFound) << where;
      }
      ExpectSeek(r, m, kOps[rng() % 7], k);
      if (HasFatalFailure()) break;
      continue;
    }
    if (step % 50 == 0) {
      ExpectSame(r, m, where);
      if (HasFatalFailure()) break;
    }
    // Removal re-merges chains, so after any sequence the tree is exactly
    // as compact as one built from the remaining keys.
    ASSERT_EQ(r->numnodes, CanonicalNodes(m)) << where << " " << Dump(r);
  }
  ExpectSame(r, m, "end");
  for (auto &[k, v] : Map(m)) ASSERT_EQ(raxRemove(r, U(k), k.size(), nullptr), 1);
  EXPECT_EQ(r->numnodes, 1u);
  EXPECT_EQ(Dump(r), "()");
  raxFreeWithCallback(r);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RaxRandom, ::testing::Values(1, 2, 3, 20261215, 0xC0FFEE));

TEST(Rax, NewTreeIsOneEmptyNode) {
  rax *r = raxCreate();
  EXPECT_EQ(raxElementCount(r), 0u);
  EXPECT_EQ(r->numnodes, 1u);
  EXPECT_EQ(raxLookup(r, U(""), 0), raxNotFound);
  EXPECT_EQ(raxRemove(r, U(""), 0, nullptr), 0);
  raxCursor it;
  raxIteratorInit(&it, r);
  for (const char *op : kOps) {
    EXPECT_EQ(raxSeek(&it, op, U("a"), 1), 1) << op;
    EXPECT_EQ(raxIteratorNext(&it), 0) << op;
  }
  raxIteratorRelease(&it);
  raxFreeWithCallback(r);
}

struct Shape {
  std::vector<std::string> insert;
  std::vector<std::string> remove;
  std::string dump;
  uint64_t nodes;
};

void PrintTo(const Shape &c, std::ostream *os) {
  *os << "insert";
  for (auto &k : c.insert) *os << " '" << k << "'";
  if (!c.remove.empty()) *os << " remove";
  for (auto &k : c.remove) *os << " '" << k << "'";
}

class RaxShape : public ::testing::TestWithParam<Shape> {};

TEST_P(RaxShape, InsertAndRemoveProduceTheCompactShape) {
  const Shape &c = GetParam();
  rax *r = raxCreate();
  for (auto &k : c.insert) ASSERT_EQ(raxInsertOrReplace(r, U(k), k.size(), V(1), nullptr), 1) << k;
  for (auto &k : c.remove) ASSERT_EQ(raxRemove(r, U(k), k.size(), nullptr), 1) << k;
  EXPECT_EQ(Dump(r), c.dump);
  EXPECT_EQ(r->numnodes, c.nodes);
  char err[128];
  EXPECT_EQ(raxDebugCheck(r, err, sizeof err), c.nodes) << err;
  raxFreeWithCallback(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RaxShape,
    ::testing::Values(
        Shape{{"abc"}, {}, "\"abc\"=()", 2},
        // A diverging key splits the run before the differing byte.
        Shape{{"abc", "abd"}, {}, "\"ab\"[c:=(),d:=()]", 4},
        // A key ending inside a run cuts it; the cut point is the key.
        Shape{{"abc", "ab"}, {}, "\"ab\"=[c:=()]", 3},
        Shape{{"abcdef", "abcxyz"}, {}, "\"abc\"[d:\"ef\"=(),x:\"yz\"=()]", 6},
        Shape{{"abc", "xyz"}, {}, "[a:\"bc\"=(),x:\"yz\"=()]", 5},
        Shape{{"", "a"}, {}, "=[a:=()]", 2},
        // Removal merges the chain back and restores the node count of a
        // tree holding only the remaining keys.
        Shape{{"abc", "abd"}, {"abd"}, "\"abc\"=()", 2},
        Shape{{"abc", "ab"}, {"ab"}, "\"abc\"=()", 2},
        Shape{{"ab", "abcd"}, {"ab"}, "\"abcd\"=()", 2},
        Shape{{"a", "ab", "acd"}, {"ab"}, "[a:=\"cd\"=()]", 3},
        Shape{{"abcdef", "abcxyz", "abc"}, {"abcxyz", "abc"}, "\"abcdef\"=()", 2},
        Shape{{"a", "b", "c"}, {"a", "b", "c"}, "()", 1}));

TEST(Rax, ReplaceReturnsOldValueAndNullIsNotNotFound) {
  rax *r = raxCreate();
  ASSERT_EQ(raxInsertOrReplace(r, U("k"), 1, nullptr, nullptr), 1);
  EXPECT_EQ(raxLookup(r, U("k"), 1), nullptr);
  EXPECT_EQ(raxLookup(r, U("kk"), 2), raxNotFound);
  void *old = V(7);
  errno = EINVAL;
  EXPECT_EQ(raxInsertOrReplace(r, U("k"), 1, V(42), &old), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(old, nullptr);
  EXPECT_EQ(raxLookup(r, U("k"), 1), V(42));
  // Without overwrite the stored value stays and the existing one comes back.
  EXPECT_EQ(raxGenericInsert(r, U("k"), 1, V(43), &old, 0), 0);
  EXPECT_EQ(old, V(42));
  EXPECT_EQ(raxLookup(r, U("k"), 1), V(42));
  EXPECT_EQ(raxRemove(r, U("k"), 1, &old), 1);
  EXPECT_EQ(old, V(42));
  EXPECT_EQ(raxElementCount(r), 0u);
  raxFreeWithCallback(r);
}

TEST(Rax, UnknownSeekOperatorFailsWithErrnoZero) {
  rax *r = raxCreate();
  raxInsertOrReplace(r, U("a"), 1, V(1), nullptr);
  raxCursor it;
  raxIteratorInit(&it, r);
  for (const char *op : {"", "==", "=>", "<>", "!"}) {
    errno = EINVAL;
    EXPECT_EQ(raxSeek(&it, op, U("a"), 1), 0) << op;
    EXPECT_EQ(errno, 0) << op;
  }
  raxIteratorRelease(&it);
  raxFreeWithCallback(r);
}

// Every prefix of a 300-byte key is a key, so the path is 300 nodes deep:
// the cursor's key buffer and both parent stacks move to the heap.
TEST(Rax, DeepLongKeysUseHeapBuffersAndStacks) {
  std::mt19937_64 rng(77);
  std::string longKey;
  for (int i = 0; i < 300; i++) longKey += (char)('a' + rng() % 3);
  rax *r = raxCreate();
  Map m;
  for (size_t n = 0; n <= longKey.size(); n += 1) {
    std::string k = longKey.substr(0, n);
    m[k] = V(n + 1);
    raxInsertOrReplace(r, U(k), k.size(), V(n + 1), nullptr);
    std::string side = k + "z";
    m[side] = V(1000 + n);
    raxInsertOrReplace(r, U(side), side.size(), V(1000 + n), nullptr);
  }
  ExpectSame(r, m, "deep");
  raxCursor it;
  raxIteratorInit(&it, r);
  ASSERT_EQ(raxSeek(&it, "=", U(longKey), longKey.size()), 1);
  ASSERT_EQ(raxIteratorNext(&it), 1);
  EXPECT_NE(it.key, it.key_static_string);
  EXPECT_GT(it.key_max, (size_t)RAX_ITER_STATIC_LEN);
  EXPECT_NE(it.stack.stack, it.stack.static_items);
  EXPECT_EQ(std::string((const char *)it.key, it.key_len), longKey);
  raxIteratorRelease(&it);
  EXPECT_EQ(it.key, it.key_static_string);
  for (size_t n = longKey.size() + 1; n-- > 0;) {
    std::string k = longKey.substr(0, n);
    ASSERT_EQ(raxRemove(r, U(k), k.size(), nullptr), 1);
    m.erase(k);
    if (n % 30 == 0) {
      ASSERT_EQ(r->numnodes, CanonicalNodes(m)) << n;
    }
  }
  ExpectSame(r, m, "after removing the spine");
  raxFreeWithCallback(r);
}

// Lookups never allocate, and cursors over topic-sized keys stay in their
// inline buffers: an armed allocation failure is never reached.
TEST(Rax, LookupsAndShortWalksAllocateNothing) {
  rax *r = raxCreate();
  for (int k = 0; k < 200; k++) {
    std::string key = "topic/level/" + std::to_string(k * 7919 % 1000);
    raxInsertOrReplace(r, U(key), key.size(), V(k + 1), nullptr);
  }
  raxSetFailAfter(1);
  for (int k = 0; k < 1000; k++) {
    std::string key = "topic/level/" + std::to_string(k);
    raxLookup(r, U(key), key.size());
  }
  raxCursor it;
  raxIteratorInit(&it, r);
  for (const char *op : kOps) {
    raxSeek(&it, op, U("topic/level/5"), 13);
    while (raxIteratorNext(&it)) {
    }
  }
  raxIteratorRelease(&it);
  EXPECT_EQ(raxGetFailAfter(), 1);
  raxSetFailAfter(0);
  raxFreeWithCallback(r);
}

// The remove-and-seek pattern the subscription code uses to empty a tree
// while walking it.
TEST(Rax, RemoveCurrentThenSeekPastItVisitsEveryKey) {
  rax *r = raxCreate();
  std::vector<std::string> keys = {"a", "a/b", "a/c", "ab", "b", "b/x/y", "c"};
  for (auto &k : keys) raxInsertOrReplace(r, U(k), k.size(), V(1), nullptr);
  std::vector<std::string> seen;
  raxCursor it;
  raxIteratorInit(&it, r);
  raxSeek(&it, "^", nullptr, 0);
  while (raxIteratorNext(&it)) {
    std::string k((const char *)it.key, it.key_len);
    seen.push_back(k);
    ASSERT_EQ(raxRemove(r, U(k), k.size(), nullptr), 1);
    raxSeek(&it, ">", U(k), k.size());
  }
  raxIteratorRelease(&it);
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(raxElementCount(r), 0u);
  EXPECT_EQ(r->numnodes, 1u);
  raxFreeWithCallback(r);
}

// Fail the n-th allocation, n = 1, 2, ... until an operation succeeds: each
// failed one reports ENOMEM and leaves the tree exactly as it was.
TEST(Rax, AllocationFailureAtEveryStepLeavesTreeUnchanged) {
  std::mt19937_64 rng(5150);
  rax *r = raxCreate();
  Map m;
  std::string deep;
  for (int i = 0; i < 40; i++) deep += (char)('a' + rng() % 2);
  int enomems = 0, shortRemovals = 0;
  for (int round = 0; round < 300; round++) {
    std::string k = round % 10 == 0 ? deep.substr(0, rng() % deep.size()) + "q" : RandomKey(rng);
    if (round % 10 == 1)
      for (size_t n = 0; n < deep.size(); n += 2) {
        std::string p = deep.substr(0, n);
        m[p] = V(n + 1);
        raxInsertOrReplace(r, U(p), p.size(), V(n + 1), nullptr);
      }
    bool removing = round % 3 == 2 && !m.empty();
    if (removing) {
      auto at = m.begin();
      std::advance(at, rng() % m.size());
      k = at->first;
    }
    for (long n = 1;; n++) {
      SCOPED_TRACE("round " + std::to_string(round) + " failing allocation " + std::to_string(n));
      raxSetFailAfter(n);
      int rc = removing ? raxRemove(r, U(k), k.size(), nullptr)
                        : raxInsertOrReplace(r, U(k), k.size(), V(round + 1), nullptr);
      int err = errno;
      bool failed = raxGetFailAfter() == 0;
      raxSetFailAfter(0);
      if (!failed) {
        if (removing) {
          ASSERT_EQ(rc, 1);
          m.erase(k);
        } else {
          m[k] = V(round + 1);
        }
        break;
      }
      if (removing) {
        shortRemovals++;
        // Removal cannot fail; a short allocation only costs compactness.
        ASSERT_EQ(rc, 1);
        m.erase(k);
        char buf[128];
        ASSERT_NE(raxDebugCheck(r, buf, sizeof buf), 0u) << buf;
        break;
      }
      if (rc == 0 && err == ENOMEM) {
        enomems++;
        ExpectSame(r, m, "after ENOMEM");
        if (HasFatalFailure()) return;
        continue;
      }
      m[k] = V(round + 1);
      break;
    }
    ExpectSame(r, m, "round end");
    if (HasFatalFailure()) break;
  }
  // Make sure the loop really failed insertions (splits, compressed runs,
  // deep rollbacks) and removals (stack growth, merging).
  EXPECT_GT(enomems, 100);
  EXPECT_GT(shortRemovals, 10);
  // The cursor too: a failed seek reports ENOMEM, a later one works.
  raxCursor it;
  raxIteratorInit(&it, r);
  raxSetFailAfter(1);
  int rc = raxSeek(&it, ">=", U(deep), deep.size());
  raxSetFailAfter(0);
  if (rc == 0) {
    EXPECT_EQ(errno, ENOMEM);
  }
  EXPECT_EQ(raxSeek(&it, "^", nullptr, 0), 1);
  raxIteratorRelease(&it);
  raxFreeWithCallback(r);
}

}  // namespace
