// Topic dispatch tables and the subscription storage: exact and wildcard
// matching with the order of callbacks, duplicates, descriptor life,
// source-topic routing, stored subscriptions, topic validation, and the
// delivery of one message to several callbacks, with callbacks that
// unsubscribe while the message is being dispatched.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "impl/mqClientInt.h"
#include "impl/mqClientSubscription.h"
#include "mqClient.h"

namespace {

// Labels stand for subscriptions: one callback, the label as user pointer,
// so a list keeps insertion order and a match names its subscription.
int labelCb(void *, void *, void *) { return 0; }
// The dispatch functions take callbacks as void pointers, so the function address is cast once
// here. Tests that use this one value put their subscriptions in lists sorted by equal keys, where
// insertion order decides.
void *CB = (void *)labelCb;

// The list is a function-local static shared by the whole test program and nothing removes a
// label, so a pointer handed out by L stays valid as an index in later tests.
std::vector<std::string> &labels() {
  static std::vector<std::string> all;
  return all;
}

// Turns a label into a user pointer by its position plus one: the first label gives 1, the second
// 2. The offset keeps a label from becoming a null pointer, and looking for the name first means
// the same label gives the same pointer in an add and in the matching remove.
void *L(const std::string &name) {
  auto &all = labels();
  for (size_t k = 0; k < all.size(); k++)
    if (all[k] == name) return (void *)(uintptr_t)(k + 1);
  all.push_back(name);
  return (void *)(uintptr_t)all.size();
}

// Inverse of L: user pointer 1 reads index 0. The pointer must have come from L; a null one would
// wrap around to an index far outside the list.
std::string NameOf(void *user) { return labels()[(uintptr_t)user - 1]; }

// Copies the text into a string, so a later library call that rewrites the error record does not
// change what the test compares.
std::string LastError() { return mqClient_getLastErrorInfo()->errorStr; }

// Base fixture that brackets a suite with library initialisation and cleanup. Both run once per
// suite and not per test, so global state that a test changes must be put back by that test or its
// fixture.
class MqClientEnv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr), MQCLIENT_OK); }
  static void TearDownTestSuite() { mqClient_cleanup(); }
};

bool IsWildcard(const std::string &topic) {
  bool wild = false;
  EXPECT_EQ(_mqClient_validateTopic(topic.c_str(), topic.size(), "test", &wild), MQCLIENT_OK) << topic;
  return wild;
}

// Owns one dispatch table together with the match array that lookups fill, and frees both at the
// end, so a test may leave subscriptions in place. Since Match reuses the same array, what m holds
// is valid until the next lookup on this table.
struct Table {
  _mqClient_topicDispatchTable_t t;
  _mqClient_topicMatchArray_t m{};
  explicit Table(bool routing = false) { _mqClient_topicDispatchTable_init(&t, routing); }
  ~Table() {
    _mqClient_subscriptionStorage_freeDispatchTable(&t);
    _mqClient_topicMatchArray_free(&m);
  }
  // Picks the exact or wildcard function by topic. The return code and the sub-code are separate
  // answers: a duplicate still returns MQCLIENT_OK and shows up only in code, while needed tells
  // whether the topic has to be requested from the router.
  mqClient_returnCode_t Add(const std::string &topic, void *cb, void *user, bool *needed = nullptr,
                            int32_t *code = nullptr) {
    bool n;
    int32_t c;
    auto rc = IsWildcard(topic) ? _mqClient_subscriptionStorage_addWildcardTopicDispatch(
                                      &t, topic.c_str(), topic.size(), cb, user, &n, &c)
                                : _mqClient_subscriptionStorage_addExactTopicDispatch(
                                      &t, topic.c_str(), cb, user, &n, &c);
    if (needed) *needed = n;
    if (code) *code = c;
    return rc;
  }
  // Mirror of Add, with the same choice between the two functions. It must be given the same
  // topic, callback and user as the add; here needed becomes true when the topic's last callback
  // has gone.
  mqClient_returnCode_t Remove(const std::string &topic, void *cb, void *user,
                               bool *needed = nullptr, int32_t *code = nullptr) {
    bool n;
    int32_t c;
    auto rc = IsWildcard(topic) ? _mqClient_subscriptionStorage_removeWildcardTopicDispatch(
                                      &t, topic.c_str(), topic.size(), cb, user, &n, &c)
                                : _mqClient_subscriptionStorage_removeExactTopicDispatch(
                                      &t, topic.c_str(), cb, user, &n, &c);
    if (needed) *needed = n;
    if (code) *code = c;
    return rc;
  }
  // Uses the topic itself as label, so the result of Match reads as the list of subscriptions that
  // matched.
  void Sub(const std::string &topic) { ASSERT_EQ(Add(topic, CB, L(topic)), MQCLIENT_OK) << topic; }
  // Copies the labels out in dispatch order, so the returned list outlives the next lookup that
  // overwrites the match array. The dto argument makes a difference for routing tables, where one
  // peer is chosen among several.
  std::vector<std::string> Match(const std::string &topic, bool dto = false) {
    EXPECT_EQ(_mqClient_subscriptionStorage_lookupTopic(&t, &m, topic.c_str(), topic.size(), dto),
              MQCLIENT_OK);
    std::vector<std::string> out;
    for (uint32_t k = 0; k < m.numMatches; k++) out.push_back(NameOf(m.matches_p[k].user_p));
    return out;
  }
};

using Names = std::vector<std::string>;

struct MatchCase {
  Names subs;
  std::string topic;
  Names expected;  // in dispatch order
};

// GoogleTest finds this by argument lookup and prints the case in readable form when a
// parameterised test fails.
void PrintTo(const MatchCase &c, std::ostream *os) {
  *os << "'" << c.topic << "' against";
  for (auto &sub : c.subs) *os << " '" << sub << "'";
}

class DispatchOrder : public MqClientEnv, public ::testing::WithParamInterface<MatchCase> {};

// Compares whole vectors, so a missing, an extra and a misplaced callback each fail the case.
TEST_P(DispatchOrder, TopicSelectsCallbacksInOrder) {
  const MatchCase &c = GetParam();
  Table tb;
  for (auto &s : c.subs) tb.Sub(s);
  EXPECT_EQ(tb.Match(c.topic), c.expected) << "topic " << c.topic;
}

// In the seven-way case "a/b/>" is subscribed but absent from the expected list, because ">" needs
// at least one level in its place and "a/b" has none after b. The subscriptions are listed in
// another order than the expected result, so that insertion order cannot produce it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchOrder,
    ::testing::Values(
        MatchCase{{"a/b"}, "a/b", {"a/b"}}, MatchCase{{"a/b"}, "a/bc", {}},
        MatchCase{{"a/b"}, "a", {}},
        MatchCase{{"a/>"}, "a/b/c", {"a/>"}}, MatchCase{{"a/>"}, "a/b", {"a/>"}},
        MatchCase{{"a/>"}, "a", {}}, MatchCase{{">"}, "a", {">"}},
        MatchCase{{">"}, "a/b/c", {">"}}, MatchCase{{"a/*"}, "a/b", {"a/*"}},
        MatchCase{{"a/*"}, "a/b/c", {}}, MatchCase{{"a/*"}, "a", {}},
        MatchCase{{"a/b*"}, "a/b", {"a/b*"}}, MatchCase{{"a/b*"}, "a/bcd", {"a/b*"}},
        MatchCase{{"a/b*"}, "a/c", {}}, MatchCase{{"a/b*"}, "a/b/c", {}},
        MatchCase{{"*/b"}, "x/b", {"*/b"}}, MatchCase{{"*/b"}, "x/c", {}},
        MatchCase{{"a*/>"}, "ab/c/d", {"a*/>"}}, MatchCase{{"a*/>"}, "ab", {}},
        // '*' inside a level and '>' not alone in the last level are
        // ordinary characters.
        MatchCase{{"a*b/c"}, "a*b/c", {"a*b/c"}}, MatchCase{{"a*b/c"}, "axb/c", {}},
        MatchCase{{"a/b>"}, "a/b>", {"a/b>"}}, MatchCase{{"a/b>"}, "a/bc", {}},
        MatchCase{{"a/>/c"}, "a/>/c", {"a/>/c"}}, MatchCase{{"a/>/c"}, "a/x/c", {}},
        // Exact first, then the wildcard lists level by level: at each
        // level the ">" lists, then at the end the level child, ">" and
        // "*" lists of each state, then the prefix hits of the last level.
        MatchCase{{"a/b*", "a/*", "*/b", "a/>", ">", "a/b", "a/b/>"},
                  "a/b",
                  {"a/b", ">", "a/>", "a/*", "*/b", "a/b*"}},
        MatchCase{{"*/*/*", "a/>", "*/b/>", "a/b/c", "a/*/c", ">"},
                  "a/b/c",
                  {"a/b/c", ">", "a/>", "a/*/c", "*/b/>", "*/*/*"}}));

// A reference matcher written from the matching rules, level by level.
bool RefMatch(const std::string &sub, const std::string &topic) {
  // Runs one step past the end so that the last level is pushed too: "a/b" yields "a" at k = 1 and
  // "b" at k = 3. An empty string yields one empty level.
  auto split = [](const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t k = 0; k <= s.size(); k++)
      if (k == s.size() || s[k] == '/') {
        out.push_back(s.substr(start, k - start));
        start = k + 1;
      }
    return out;
  };
  auto sl = split(sub), tl = split(topic);
  for (size_t i = 0; i < sl.size(); i++) {
    // A final ">" stands for one or more levels. For "a/>" i is 1 here, so topic "a" with one
    // level fails and "a/b/c" with three passes. In an earlier level ">" falls through to the
    // literal comparison below.
    if (sl[i] == ">" && i == sl.size() - 1) return tl.size() > i;
    if (i >= tl.size()) return false;
    // A star counts as a wildcard only at the end of a level; "x*y" goes to the literal
    // comparison. A lone "*" leaves an empty prefix, which fits whatever the level holds.
    if (!sl[i].empty() && sl[i].back() == '*') {
      std::string prefix = sl[i].substr(0, sl[i].size() - 1);
      // The comparison is clamped to the level's length, so a level shorter than the prefix
      // differs: "a" against the prefix "ab" is no match.
      if (tl[i].compare(0, prefix.size(), prefix) != 0) return false;
    } else if (sl[i] != tl[i]) {
      return false;
    }
  }
  return tl.size() == sl.size();
}

// Runs random adds and removes against the table and a plain model of it side by side. After each
// step one random topic is looked up and compared with RefMatch over the model; at the end the
// model is emptied through the table to check that its bookkeeping returns to zero.
TEST_F(MqClientEnv, RandomSubscriptionsMatchLikeTheRulesAndFreeEveryDescriptor) {
  // The seeds are fixed so that a failure can be repeated, and the trace names the seed that led
  // to it.
  for (uint64_t seed : {11u, 12u, 13u, 2026u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // The two vocabularies overlap on purpose-made edge cases: "x*y" and a non-final ">" are
    // literal in a subscription, and the topics contain these same strings so that the literal
    // match is exercised as well as the wildcard one.
    const char *subLevels[] = {"a", "b", "ab", "*", "a*", ">", "x*y", "ab*"};
    const char *topicLevels[] = {"a", "b", "ab", "abc", "x*y", "xy", ">", "ba"};
    auto make = [&](const char *const *lv, size_t n) {
      std::string s;
      // Gives one to four levels. None of the words is empty, so the generated string has no empty
      // level and passes validation.
      size_t levels = 1 + rng() % 4;
      for (size_t k = 0; k < levels; k++) s += (k ? "/" : "") + std::string(lv[rng() % n]);
      return s;
    };
    Table tb;
    // Holds keys such as "a/b#1", each at most once because a key goes in only when it was absent.
    // The comparison still uses multisets, so that a callback matched twice by the table would
    // show as a difference.
    std::multiset<std::string> live;
    std::vector<std::string> pool;
    // A pool of 60 topics serves 600 steps, so the same topics come back often enough to produce
    // duplicate adds, removals of absent entries and lists with two users.
    for (int k = 0; k < 60; k++) pool.push_back(make(subLevels, 8));
    for (int step = 0; step < 600; step++) {
      std::string s = pool[rng() % pool.size()];
      // Two users per topic so lists hold several nodes.
      void *user = L(s + (rng() % 2 ? "#1" : "#2"));
      std::string key = NameOf(user);
      // Two of the three remainders lead to an add, so the table tends to fill up while removals
      // keep taking entries out of it.
      if (rng() % 3) {
        int32_t code = -1;
        ASSERT_EQ(tb.Add(s, CB, user, nullptr, &code), MQCLIENT_OK);
        if (live.count(key)) {
          ASSERT_EQ(code, MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT) << key;
        } else {
          ASSERT_EQ(code, 0);
          live.insert(key);
        }
      } else {
        // Removing something absent is still MQCLIENT_OK; the sub-code tells the two outcomes
        // apart, and the model predicts which one is due.
        int32_t code = -1;
        ASSERT_EQ(tb.Remove(s, CB, user, nullptr, &code), MQCLIENT_OK);
        ASSERT_EQ(code, live.count(key) ? 0 : MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND) << key;
        live.erase(key);
      }
      std::string topic = make(topicLevels, 8);
      // The order of callbacks is left out here, as RefMatch knows only whether a subscription
      // matches. The DispatchOrder cases check the order.
      std::multiset<std::string> want, got;
      for (auto &k : live)
        if (RefMatch(k.substr(0, k.size() - 2), topic)) want.insert(k);
      for (auto &n : tb.Match(topic)) got.insert(n);
      ASSERT_EQ(got, want) << "step " << step << " topic " << topic;
    }
    // Takes out what is still subscribed. Dropping the last two characters turns the key "a/b#1"
    // back into the topic "a/b", while the full key gives back its user pointer.
    for (auto &k : std::set<std::string>(live.begin(), live.end())) {
      ASSERT_EQ(tb.Remove(k.substr(0, k.size() - 2), CB, L(k)), MQCLIENT_OK);
    }
    // Every descriptor went with its last subscription.
    EXPECT_EQ(tb.t.root.usageCount, 0u);
    EXPECT_EQ(tb.t.descsAdded, tb.t.descsFreed);
    EXPECT_EQ(tb.t.callbacksAdded, tb.t.callbacksFreed);
    EXPECT_EQ(tb.t.root.levelTree_p, nullptr);
    EXPECT_EQ(tb.t.root.prefixTree_p, nullptr);
    EXPECT_EQ(tb.t.root.starTreeDesc_p, nullptr);
    EXPECT_EQ(tb.t.exactDispatch_p, nullptr);
  }
}

TEST_F(MqClientEnv, ListsAreOrderedByCallbackValue) {
  // The three functions return different values, so their bodies differ and each has an address of
  // its own to sort by.
  int (*cbs[])(void *, void *, void *) = {
      [](void *, void *, void *) { return 0; }, [](void *, void *, void *) { return 1; },
      [](void *, void *, void *) { return 2; }};
  for (const char *topic : {"t/x", "t/*"}) {
    Table tb;
    std::vector<uintptr_t> want;
    for (auto *f : {cbs[2], cbs[0], cbs[1]}) {
      ASSERT_EQ(tb.Add(topic, (void *)f, nullptr), MQCLIENT_OK);
      want.push_back((uintptr_t)f);
    }
    // The expected order comes from the addresses at run time, since the compiler and linker
    // decide which of the three functions lies lowest.
    std::sort(want.begin(), want.end());
    ASSERT_EQ(_mqClient_subscriptionStorage_lookupTopic(&tb.t, &tb.m, "t/x", 3, false), MQCLIENT_OK);
    ASSERT_EQ(tb.m.numMatches, 3u);
    for (uint32_t k = 0; k < 3; k++) EXPECT_EQ((uintptr_t)tb.m.matches_p[k].callback_p, want[k]);
  }
}

class Duplicates : public MqClientEnv, public ::testing::WithParamInterface<std::string> {};

// Walks one topic through its life: first add, duplicate, second user, absent remove, then removal
// down to nothing. The flag needed is true just at the two ends, when the topic gains its first
// callback and when it loses its last.
TEST_P(Duplicates, SecondAddIsAlreadyPresentAndAbsentRemoveIsNotFound) {
  std::string topic = GetParam();
  Table tb;
  bool needed;
  int32_t code;
  ASSERT_EQ(tb.Add(topic, CB, L("u1"), &needed, &code), MQCLIENT_OK);
  EXPECT_TRUE(needed);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(tb.Add(topic, CB, L("u1"), &needed, &code), MQCLIENT_OK);
  EXPECT_FALSE(needed);
  EXPECT_EQ(code, MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT);
  // The refused duplicate must not raise the counter, or the later comparison of added and freed
  // callbacks could not balance.
  EXPECT_EQ(tb.t.callbacksAdded, 1u);
  // Another user on the same topic needs no new request.
  ASSERT_EQ(tb.Add(topic, CB, L("u2"), &needed, &code), MQCLIENT_OK);
  EXPECT_FALSE(needed);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(tb.Remove(topic, CB, L("u3"), &needed, &code), MQCLIENT_OK);
  EXPECT_EQ(code, MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND);
  EXPECT_FALSE(needed);
  // Both users share one callback address, so they come out in the order they were added, and the
  // duplicate add of u1 has not produced a second entry.
  EXPECT_EQ(tb.Match("a/b"), (Names{"u1", "u2"}));
  ASSERT_EQ(tb.Remove(topic, CB, L("u1"), &needed, &code), MQCLIENT_OK);
  EXPECT_FALSE(needed);
  ASSERT_EQ(tb.Remove(topic, CB, L("u2"), &needed, &code), MQCLIENT_OK);
  EXPECT_TRUE(needed);  // the topic's last callback went
  EXPECT_EQ(code, 0);
  EXPECT_EQ(tb.Match("a/b"), Names{});
  // The duplicate add did not leave a count behind.
  EXPECT_EQ(tb.t.descsAdded, tb.t.descsFreed);
  EXPECT_EQ(tb.t.root.usageCount, 0u);
  // A remove on a table that has become empty again must still answer with not found and must not
  // depend on the freed topic.
  ASSERT_EQ(tb.Remove(topic, CB, L("u1"), &needed, &code), MQCLIENT_OK);
  EXPECT_EQ(code, MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND);
}

// A topic added here has to match "a/b", because the test looks up that fixed topic whichever
// subscription it was given.
INSTANTIATE_TEST_SUITE_P(Topics, Duplicates, ::testing::Values("a/b", "a/*", "a/>", "*/b*"));

// ---- source-topic routing ----

struct Peer {
  bool established = true;
  // A lower value is preferred when one peer is chosen; peers with equal values take turns.
  uint8_t priority = 1;
  // The selection hook returns the address of this field and not its value, so the library can
  // keep its rotation state in the peer.
  uint64_t lastSelected = 0;
};

// Points the library's peer hooks at the Peer struct for the length of one test. The hooks are
// global, so TearDown must restore them: PeerRequests passes addresses of plain ints as peers,
// which these hooks would read as a Peer.
class Routing : public MqClientEnv {
 protected:
  void SetUp() override {
    saved_ = _mqClient_subscriptionSessionOps_g;
    _mqClient_subscriptionSessionOps_g.peerEstablished = [](void *p) { return ((Peer *)p)->established; };
    _mqClient_subscriptionSessionOps_g.peerPriority = [](void *p) { return ((Peer *)p)->priority; };
    _mqClient_subscriptionSessionOps_g.peerLastSelected = [](void *p) { return &((Peer *)p)->lastSelected; };
  }
  void TearDown() override { _mqClient_subscriptionSessionOps_g = saved_; }
  // In a routing table the callback slot holds the peer and the user slot its flags. The peers are
  // copied out in match order, while their merged flags can still be read from tb.m until the next
  // lookup.
  std::vector<Peer *> Peers(Table &tb, const std::string &topic, bool dto = false) {
    EXPECT_EQ(_mqClient_subscriptionStorage_lookupTopic(&tb.t, &tb.m, topic.c_str(), topic.size(), dto),
              MQCLIENT_OK);
    std::vector<Peer *> out;
    for (uint32_t k = 0; k < tb.m.numMatches; k++) out.push_back((Peer *)tb.m.matches_p[k].callback_p);
    return out;
  }
  _mqClient_subscriptionSessionOps_t saved_;
};

// The exception for "#P2P/" topics belongs to tables set up for routing. The same ">" in a
// session's own table does receive them, which the second half checks.
TEST_F(Routing, RootGreaterThanSkipsP2PInboxTopics) {
  Table tb(true);
  Peer p;
  ASSERT_EQ(tb.Add(">", &p, nullptr), MQCLIENT_OK);
  EXPECT_EQ(Peers(tb, "x/y"), std::vector<Peer *>{&p});
  EXPECT_EQ(Peers(tb, "#P2P/v:abc/_"), std::vector<Peer *>{});
  // The session's own table has no such exception.
  Table own;
  own.Sub(">");
  EXPECT_EQ(own.Match("#P2P/v:abc/_"), Names{">"});
}

// One peer may hold a topic with one set of flags only: the same flags again count as a duplicate,
// other flags as a conflict that returns MQCLIENT_FAIL. Different topics of the same peer may
// carry different flags, and a lookup joins them.
TEST_F(Routing, SamePeerWithOtherFlagsConflictsAndMatchesMergeFlags) {
  Table tb(true);
  Peer p, q;
  int32_t code;
  ASSERT_EQ(tb.Add("a/b", &p, (void *)0x04, nullptr, &code), MQCLIENT_OK);
  ASSERT_EQ(tb.Add("a/b", &p, (void *)0x04, nullptr, &code), MQCLIENT_OK);
  EXPECT_EQ(code, MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT);
  EXPECT_EQ(tb.Add("a/b", &p, (void *)0x00, nullptr, &code), MQCLIENT_FAIL);
  EXPECT_EQ(code, MQCLIENT_SUBCODE_SUBSCRIPTION_ATTRIBUTES_CONFLICT);
  EXPECT_EQ(tb.Add("a/*", &p, (void *)0x00, nullptr, &code), MQCLIENT_OK);
  ASSERT_EQ(Peers(tb, "a/b"), std::vector<Peer *>{&p});  // one entry per peer
  EXPECT_EQ((uintptr_t)tb.m.matches_p[0].user_p, 0x04u);
  // An unestablished peer is skipped; removal ignores the flags.
  ASSERT_EQ(tb.Add("a/b", &q, nullptr), MQCLIENT_OK);
  // The subscription of q stays in the table; the lookup asks the hook about the connection each
  // time it meets the peer, so changing this field is enough to hide it.
  q.established = false;
  EXPECT_EQ(Peers(tb, "a/b"), std::vector<Peer *>{&p});
  // The peer and the topic identify the subscription here. The flags 0x77 differ from the stored
  // 0x04 and the removal still succeeds.
  ASSERT_EQ(tb.Remove("a/b", &p, (void *)0x77, nullptr, &code), MQCLIENT_OK);
  EXPECT_EQ(code, 0);
}

// With deliver-to-one a lookup returns the peers that asked to receive everything plus one chosen
// from the rest, so each of the six lookups yields two entries.
TEST_F(Routing, DeliverToOneRotatesEqualPeersAndKeepsReceiveAll) {
  Table tb(true);
  Peer a, b, c, all, excluded;
  for (Peer *p : {&a, &b, &c}) ASSERT_EQ(tb.Add("q/>", p, nullptr), MQCLIENT_OK);
  ASSERT_EQ(tb.Add("q/*", &all, (void *)(uintptr_t)_MQCLIENT_PEER_FLAG_RECEIVE_ALL_DTO), MQCLIENT_OK);
  std::vector<Peer *> chosen;
  for (int k = 0; k < 6; k++) {
    auto got = Peers(tb, "q/1", true);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], &all);
    chosen.push_back(got[1]);
  }
  // The first three choices cover a, b and c, and the next three repeat them in the same order.
  // The test leaves open which peer comes first and requires only a steady rotation.
  EXPECT_EQ(std::set<Peer *>(chosen.begin(), chosen.begin() + 3), (std::set<Peer *>{&a, &b, &c}));
  EXPECT_EQ(std::vector<Peer *>(chosen.begin(), chosen.begin() + 3),
            std::vector<Peer *>(chosen.begin() + 3, chosen.end()));
  // A lower priority byte wins outright.
  b.priority = 0;
  // Asked twice on purpose: with equal priorities the second lookup would move on to another peer,
  // but b with 0 against 1 must win both times.
  EXPECT_EQ(Peers(tb, "q/1", true).back(), &b);
  EXPECT_EQ(Peers(tb, "q/1", true).back(), &b);
  // Without deliver-to-one everyone gets it, except an excluded peer.
  ASSERT_EQ(tb.Add("q/1", &excluded, (void *)(uintptr_t)_MQCLIENT_PEER_FLAG_EXCLUSION), MQCLIENT_OK);
  // The exclusion entry is exact while the others are wildcards, yet it removes its own peer alone
  // and leaves the other four in the result. A set is compared because order is not the point
  // here.
  auto got = Peers(tb, "q/1");
  EXPECT_EQ(std::set<Peer *>(got.begin(), got.end()), (std::set<Peer *>{&a, &b, &c, &all}));
}

// ---- the match array and its limits ----

TEST_F(MqClientEnv, MatchArrayGrowsByDoublingAndKeepsEveryMatch) {
  // A hundred users on one topic give a hundred matches from a single list. The final capacity is
  // the first power of two that holds them, as 64 is too small and 128 is enough.
  Table tb;
  for (int k = 0; k < 100; k++) ASSERT_EQ(tb.Add("big/topic", CB, L("n" + std::to_string(k))), MQCLIENT_OK);
  EXPECT_EQ(tb.Match("big/topic").size(), 100u);
  EXPECT_EQ(tb.m.capacity, 128u);
}

TEST_F(MqClientEnv, TooManyWildcardStatesFailsWithItsText) {
  // 130 prefixes of one level all match "aaaa...": 130 states at once.
  Table tb;
  std::string level(130, 'a');
  for (int k = 1; k <= 130; k++) tb.Sub(level.substr(0, k) + "*/x");
  // The length passed is that of the level plus 2 for "/x". The lookup has to report failure here
  // and not return a shortened list of matches.
  EXPECT_EQ(_mqClient_subscriptionStorage_lookupTopic(&tb.t, &tb.m, (level + "/x").c_str(),
                                                      level.size() + 2, false),
            MQCLIENT_FAIL);
  // The text names the inner wildcard function and not the lookup called above, since that is
  // where the limit is found.
  EXPECT_EQ(LastError(), "Too many states for topic '" + level + "/x" +
                             "' in _mqClient_subscriptionStorage_lookupWildcardTopic");
  EXPECT_EQ(mqClient_getLastErrorInfo()->subCode, MQCLIENT_SUBCODE_INTERNAL_ERROR);
}

// ---- topics and entries ----

struct TopicCase {
  std::string topic;
  mqClient_returnCode_t rc;
  // Expected value of the output flag, which is compared for refused topics as well; there it is
  // false.
  bool wildcard;
  mqClient_subCode_t subCode;
  std::string error;
};

void PrintTo(const TopicCase &c, std::ostream *os) {
  *os << "'" << (c.topic.size() > 20 ? c.topic.substr(0, 20) + "..." : c.topic) << "'";
}

class ValidateTopic : public MqClientEnv, public ::testing::WithParamInterface<TopicCase> {};

// Checks the four things a caller can see: return code, wildcard flag, sub-code and text. The last
// two are read only for refusals.
TEST_P(ValidateTopic, AcceptsOrRefusesWithItsText) {
  const TopicCase &c = GetParam();
  // Clears what an earlier call left in the error record, so that a refusal which sets no text
  // cannot pass on an old one.
  mqClient_resetLastErrorInfo();
  // Starts as true so that the function has to write false itself, also when it refuses the topic.
  bool wild = true;
  // Passes pointer and length instead of relying on a terminator, because one case has a zero byte
  // inside the topic.
  EXPECT_EQ(_mqClient_validateTopic(c.topic.data(), c.topic.size(), "fn", &wild), c.rc);
  EXPECT_EQ(wild, c.wildcard);
  if (c.rc != MQCLIENT_OK) {
    EXPECT_EQ(mqClient_getLastErrorInfo()->subCode, c.subCode);
    EXPECT_EQ(LastError(), c.error);
  }
}

// One character over the limit of 250; the cases below also hold a topic of exactly 250 that must
// pass. It is defined before kLongError, which reads it, since objects in one source file are
// initialised from top to bottom.
const std::string kLong(251, 'x');
// The topic alone nearly fills the message, so the expected text is cut to the size of the error
// buffer less one byte for the terminator.
const std::string kLongError =
    ("Topic '" + kLong + "' is too long (max length 250) in fn").substr(0, MQCLIENT_ERRORINFO_STR_SIZE - 1);

// The index points at the slash next to the empty level: 2 in "a//b", 0 in "/a" and 1 in "a/". The
// case with the zero byte needs the explicit length 3, and its text shows the topic as 'a' because
// printing stops at that byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTopic,
    ::testing::Values(
        TopicCase{"a/b", MQCLIENT_OK, false, MQCLIENT_SUBCODE_OK, ""},
        TopicCase{std::string(250, 'x'), MQCLIENT_OK, false, MQCLIENT_SUBCODE_OK, ""},
        TopicCase{kLong, MQCLIENT_FAIL, false, MQCLIENT_SUBCODE_TOPIC_TOO_LARGE, kLongError},
        TopicCase{"", MQCLIENT_FAIL, false, MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX, "Topic '' is empty in fn"},
        TopicCase{"a//b", MQCLIENT_FAIL, false, MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX,
                  "Topic 'a//b' contains an empty level at index 2 in fn"},
        TopicCase{"/a", MQCLIENT_FAIL, false, MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX,
                  "Topic '/a' contains an empty level at index 0 in fn"},
        TopicCase{"a/", MQCLIENT_FAIL, false, MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX,
                  "Topic 'a/' contains an empty level at index 1 in fn"},
        TopicCase{std::string("a\0b", 3), MQCLIENT_FAIL, false, MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX,
                  "Topic 'a' contains invalid character 0 at index 1 in fn"},
        TopicCase{"a/*", MQCLIENT_OK, true, MQCLIENT_SUBCODE_OK, ""},
        TopicCase{"a/b*/c", MQCLIENT_OK, true, MQCLIENT_SUBCODE_OK, ""},
        TopicCase{"a/>", MQCLIENT_OK, true, MQCLIENT_SUBCODE_OK, ""},
        TopicCase{"a/b>", MQCLIENT_OK, true, MQCLIENT_SUBCODE_OK, ""},
        TopicCase{"a*b/c", MQCLIENT_OK, false, MQCLIENT_SUBCODE_OK, ""}));

struct PrefixCase {
  std::string topic;
  bool shared, noExport;
  // The dispatch topic is what messages are matched against; the extended key names the group of
  // subscribers that share one fan-out.
  std::string dispatch, extendedKey;
};

void PrintTo(const PrefixCase &c, std::ostream *os) { *os << "'" << c.topic << "'"; }

class TopicPrefixes : public MqClientEnv, public ::testing::WithParamInterface<PrefixCase> {};

// Creates an entry without storing it and without a storage. The length passed and stored counts
// the terminating zero, so "a/b" has length 4, and asking to wait for the confirmation also
// switches on the request for one.
TEST_P(TopicPrefixes, DeriveDispatchTopicAndMarks) {
  const PrefixCase &c = GetParam();
  _mqClient_subscription_t e;
  ASSERT_EQ(_mqClient_subscriptionStorage_createEntry(nullptr, c.topic.c_str(), c.topic.size() + 1,
                                                      MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, &e,
                                                      nullptr, "fn"),
            MQCLIENT_OK);
  EXPECT_EQ(e.shared, c.shared);
  EXPECT_EQ(e.noExport, c.noExport);
  EXPECT_EQ(std::string(e.dispatchTopic_p), c.dispatch);
  EXPECT_EQ(std::string(_mqClient_subscriptionStorage_extendedKey(&e)), c.extendedKey);
  EXPECT_EQ(e.flags, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM | MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION);
  EXPECT_EQ(e.topicLen, c.topic.size() + 1);
}

// The key drops "#noexport/" when a share prefix follows, so "#noexport/#share/g/a" and
// "#share/g/a" have the same key, but keeps it for a plain topic. A bare "#noexport/" sets no
// mark, although its dispatch topic comes out empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopicPrefixes,
    ::testing::Values(PrefixCase{"a/b", false, false, "a/b", "a/b"},
                      PrefixCase{"#noexport/a/b", false, true, "a/b", "#noexport/a/b"},
                      PrefixCase{"#share/g/a/b", true, false, "a/b", "#share/g/a/b"},
                      PrefixCase{"#noexport/#share/g/a", true, true, "a", "#share/g/a"},
                      // No level after the group: an ordinary topic.
                      PrefixCase{"#share/g", false, false, "#share/g", "#share/g"},
                      PrefixCase{"#noexport/", false, false, "", "#noexport/"}));

// ---- stored subscriptions ----

class Storage : public MqClientEnv {
 protected:
  // Brings the storage up in its two steps, the early one first. No session is attached, which is
  // why error texts in these tests name session ''.
  void SetUp() override {
    ASSERT_EQ(_mqClient_subscriptionStorage_earlyInit(&s_, nullptr), MQCLIENT_OK);
    ASSERT_EQ(_mqClient_subscriptionStorage_init(&s_, true, 10000, 100, nullptr), MQCLIENT_OK);
  }
  void TearDown() override { _mqClient_subscriptionStorage_freeHashTable(&s_); }
  // Builds an entry on the stack and hands it to the storage, as a subscribe call would. With
  // pending, the entry carries one response record, which the storage must move to its own entry
  // because the one here ends with this method.
  void Store(const std::string &topic, _mqClient_subscriptionResponse_t *pending = nullptr) {
    _mqClient_subscription_t e;
    ASSERT_EQ(_mqClient_subscriptionStorage_createEntry(&s_, topic.c_str(), topic.size() + 1, 0, &e,
                                                        nullptr, "fn"),
              MQCLIENT_OK);
    e.keep = 1;
    if (pending) {
      // Links record and entry in both directions. After the add, the record has to point at the
      // stored entry and no longer at the local e.
      pending->subscription_p = &e;
      e.responseList_p = pending;
      e.responseCount = 1;
    }
    // Must be looked up before the add, since afterwards the topic is found in either case. A
    // topic already known leaves stored at 0, which tells the caller that its entry was not taken
    // in.
    bool known = _mqClient_subscriptionStorage_findSubscription(&s_, topic.c_str()) != nullptr;
    ASSERT_EQ(_mqClient_subscriptionStorage_addSubscription(&s_, &e, "fn"), MQCLIENT_OK);
    EXPECT_EQ(e.stored, known ? 0 : 1);
  }
  // Walks the linked list and not the tree, as the list is what keeps insertion order.
  std::vector<std::string> Order() {
    std::vector<std::string> out;
    for (auto *p = s_.subListHead_p; p; p = p->next_p) out.push_back(p->topic);
    return out;
  }
  _mqClient_subscriptionStorage_t s_;
};

TEST_F(Storage, KeepsOneEntryPerTopicInInsertionOrderAndCountsTheInbox) {
  // The count starts at one for the inbox, which has no entry in the list. That is why three
  // stored topics give 4 below, and why an emptied storage returns to 1 and not 0.
  EXPECT_EQ(s_.subscriptionCount, 1u);
  // Follows from the two numbers given to init: 10000 / 100 = 100 ticks, plus one.
  EXPECT_EQ(s_.timeoutTicks, 101u);
  Store("b/1");
  Store("a/2");
  Store("#share/g/c");
  _mqClient_subscriptionResponse_t r{};
  r.correlationTag = 7;
  Store("b/1", &r);  // already stored: only its pending response moves over
  EXPECT_EQ(Order(), (std::vector<std::string>{"b/1", "a/2", "#share/g/c"}));
  EXPECT_EQ(s_.subscriptionCount, 4u);
  _mqClient_subscription_t *b = _mqClient_subscriptionStorage_findSubscription(&s_, "b/1");
  ASSERT_NE(b, nullptr);
  // The record now hangs on the stored entry, with its count and its back pointer set to match;
  // the second "b/1" added no entry and no count.
  EXPECT_EQ(b->responseList_p, &r);
  EXPECT_EQ(b->responseCount, 1u);
  EXPECT_EQ(r.subscription_p, b);
  _mqClient_subscription_t *c = _mqClient_subscriptionStorage_findSubscription(&s_, "#share/g/c");
  EXPECT_STREQ(c->dispatchTopic_p, "c");
  EXPECT_EQ(c->shared, 1);

  // Deleting moves the re-apply cursor on and detaches pending responses.
  s_.reapplyCursor_p = b;
  // The cursor stands on the entry being deleted, the one case where it would be left pointing at
  // freed memory. It must move to the next entry in the list, "a/2", and the record r must lose
  // its link without being freed.
  _mqClient_subscriptionStorage_deleteEntry(&s_, b, "fn");
  EXPECT_EQ(r.subscription_p, nullptr);
  EXPECT_EQ(s_.reapplyCursor_p, _mqClient_subscriptionStorage_findSubscription(&s_, "a/2"));
  EXPECT_EQ(Order(), (std::vector<std::string>{"a/2", "#share/g/c"}));
  while (s_.subListHead_p) _mqClient_subscriptionStorage_deleteEntry(&s_, s_.subListHead_p, "fn");
  EXPECT_EQ(s_.subscriptionCount, 1u);
  EXPECT_EQ(s_.hashTable_p, nullptr);
}

TEST_F(Storage, AnEntryMissingFromTheTreeLeavesTheListAndIsReported) {
  Store("k/1");
  Store("k/2");
  _mqClient_subscription_t *lost = s_.subListHead_p;
  // Removes the key from the tree behind the storage's back. The length is 4 because keys include
  // the terminating zero: three characters and one zero byte.
  ASSERT_EQ(raxRemove(s_.hashTable_p, (const unsigned char *)"k/1", 4, nullptr), 1);
  // The entry is still unlinked from the list although the tree does not know it, so "k/2" becomes
  // the head and the mismatch is reported in the error text.
  _mqClient_subscriptionStorage_deleteEntry(&s_, lost, "fn");
  EXPECT_EQ(LastError(), "fn could not delete 'k/1' from subscription hash table entry for session ''");
  EXPECT_EQ(Order(), std::vector<std::string>{"k/2"});
  free(lost);  // the storage could not know it was its own
}

TEST_F(Storage, SubscriptionCountNeverDropsBelowOne) {
  Store("x");
  // Taking one from this count would give zero and lose the place held for the inbox, so the
  // delete must stop at 1.
  s_.subscriptionCount = 1;  // inconsistent on purpose
  _mqClient_subscriptionStorage_deleteEntry(&s_, s_.subListHead_p, "fn");
  EXPECT_EQ(s_.subscriptionCount, 1u);
}

// ---- delivering messages ----

struct Msg {
  // Tells messages apart in a debugger or a failure: copies get the number of their original plus
  // 1000.
  int id;
  bool modified = false;
};

// Record of what one test's dispatches did. The pointers in calls may belong to messages already
// deleted, so tests compare them as addresses and do not follow them. The set live holds the
// messages that still have to be freed by someone.
struct Deliveries {
  std::vector<std::pair<std::string, Msg *>> calls;
  int dups = 0, frees = 0;
  std::set<Msg *> live;
};
// The message operations and callbacks are plain functions that take no pointer to the fixture, so
// they reach its record through this global. Dispatch::SetUp sets it before the first message.
Deliveries *g_d = nullptr;

// The copy starts unmodified even if its source was changed, as otherwise dispatch would treat it
// as altered before a callback had seen it. It joins live, so a copy that is never freed or taken
// fails the fixture's final check.
int dupMsg(void *m, void **out) {
  Msg *c = new Msg(*(Msg *)m);
  c->modified = false;
  c->id += 1000;
  g_d->dups++;
  g_d->live.insert(c);
  *out = c;
  return 0;
}
void freeMsg(void *m) {
  g_d->frees++;
  g_d->live.erase((Msg *)m);
  delete (Msg *)m;
}
bool modifiedMsg(void *m) { return ((Msg *)m)->modified; }
// The table the dispatcher uses instead of the real message functions; the order is duplicate,
// free, modified.
const _mqClient_dispatchMsgOps_t kOps = {dupMsg, freeMsg, modifiedMsg};

// Callbacks record (label, message); the label's behaviour is looked up.
enum Behaviour { kIgnore, kTake, kModify };
std::map<std::string, Behaviour> g_behaviour;
// Runs inside a recording callback, in the middle of a dispatch, so a test can subscribe,
// unsubscribe or dispatch again at that very moment.
std::function<void(const std::string &)> g_hook;

// Records the call before running the hook, so that with nested dispatches the outer call stands
// before the inner ones. The return value tells dispatch who owns the message: 1 means this
// callback took it, 0 leaves it with the dispatcher.
int recordCb(void *session, void *msg, void *user) {
  std::string name = NameOf(user);
  g_d->calls.emplace_back(name, (Msg *)msg);
  if (g_hook) g_hook(name);
  Behaviour b = g_behaviour.count(name) ? g_behaviour[name] : kIgnore;
  if (b == kModify) ((Msg *)msg)->modified = true;
  if (b == kTake) {
    // A callback that takes the message has to free it, and does so here at once. Looking in live
    // first keeps a message that is no longer registered from being deleted a second time.
    if ((Msg *)msg != nullptr && g_d->live.count((Msg *)msg)) {
      g_d->live.erase((Msg *)msg);  // the callback owns it now
      delete (Msg *)msg;
    }
    return 1;
  }
  return 0;
}
// The session-wide callback, which serves subscriptions without a callback of their own. It
// records itself under the fixed label "session" and honours kTake but not kModify.
int sessionCb(void *session, void *msg, void *user) {
  g_d->calls.emplace_back("session", (Msg *)msg);
  if (!g_behaviour.count("session") || g_behaviour["session"] != kTake) return 0;
  g_d->live.erase((Msg *)msg);
  delete (Msg *)msg;
  return 1;
}

// Storage fixture plus a dispatch target and message accounting. Tests register with Plain, Own or
// Extended, set behaviours by label, then call Send and compare the labels it returns.
class Dispatch : public Storage {
 protected:
  void SetUp() override {
    Storage::SetUp();
    g_d = &d_;
    // Behaviours and hook are globals that outlive a test, so they are cleared here to keep one
    // test's settings out of the next.
    g_behaviour.clear();
    g_hook = nullptr;
    target_.opaqueSession = (void *)0x5e55;
    target_.rxMsgCallback = sessionCb;
    target_.topicDispatch = true;
  }
  void TearDown() override {
    g_hook = nullptr;
    // By now each message must have been taken by a callback, freed by dispatch or freed by the
    // sender; whatever is left in live had no owner.
    EXPECT_TRUE(d_.live.empty()) << "copies leaked: " << d_.live.size();
    Storage::TearDown();
  }
  // A plain subscription (no own callback) or one with the recording callback.
  void Plain(const std::string &topic) {
    bool n;
    int32_t c;
    // Same split as in Table::Add, but on the storage's session table, because dispatch reads that
    // one. The null callback marks a subscription that is served by the session callback.
    if (IsWildcard(topic))
      ASSERT_EQ(_mqClient_subscriptionStorage_addWildcardTopicDispatch(&s_.sessionTable, topic.c_str(),
                                                                       topic.size(), nullptr, nullptr, &n, &c),
                MQCLIENT_OK);
    else
      ASSERT_EQ(_mqClient_subscriptionStorage_addExactTopicDispatch(&s_.sessionTable, topic.c_str(), nullptr,
                                                                    nullptr, &n, &c),
                MQCLIENT_OK);
  }
  // Registers the recording callback under a label of its own, separate from the topic, so that
  // several subscribers on one topic can be told apart.
  void Own(const std::string &topic, const std::string &label) {
    bool n;
    int32_t c;
    if (IsWildcard(topic))
      ASSERT_EQ(_mqClient_subscriptionStorage_addWildcardTopicDispatch(
                    &s_.sessionTable, topic.c_str(), topic.size(), (void *)recordCb, L(label), &n, &c),
                MQCLIENT_OK);
    else
      ASSERT_EQ(_mqClient_subscriptionStorage_addExactTopicDispatch(&s_.sessionTable, topic.c_str(),
                                                                    (void *)recordCb, L(label), &n, &c),
                MQCLIENT_OK);
  }
  // Removal works from an entry, from which the library takes the dispatch topic and prefixes, so
  // a temporary one is built first. Returns true when the subscription was there and false when it
  // was not found; both are MQCLIENT_OK.
  bool UnOwn(const std::string &topic, const std::string &label) {
    _mqClient_subscription_t e;
    _mqClient_subscriptionStorage_createEntry(&s_, topic.c_str(), topic.size() + 1, 0, &e, nullptr, "fn");
    bool n;
    int32_t c;
    EXPECT_EQ(_mqClient_subscriptionStorage_removeTopicDispatch(&s_, &e, (void *)recordCb, L(label), &n,
                                                                &c, IsWildcard(topic)),
              MQCLIENT_OK);
    return c == 0;
  }
  // Registers a member of a shared or no-export topic. An empty label passes a null callback, so
  // that member is served by the session callback.
  void Extended(const std::string &topic, const std::string &label) {
    _mqClient_subscription_t e;
    ASSERT_EQ(_mqClient_subscriptionStorage_createEntry(&s_, topic.c_str(), topic.size() + 1, 0, &e,
                                                        nullptr, "fn"),
              MQCLIENT_OK);
    bool n;
    int32_t c;
    ASSERT_EQ(_mqClient_subscriptionStorage_subscribeSharedNoExport(
                  &s_, &e, IsWildcard(topic), label.empty() ? nullptr : (void *)recordCb,
                  label.empty() ? nullptr : L(label), &n, &c),
              MQCLIENT_OK);
  }
  // Dispatches a fresh message; frees it when nobody took it, as the
  // receive path does. Returns the labels called, in order.
  Names Send(const std::string &topic, bool *taken_p = nullptr) {
    Msg *m = new Msg{++msgId_};
    // Keeps the address for later comparison only, because the message may already be deleted when
    // Send returns.
    lastSent_ = m;
    d_.live.insert(m);
    // Cleared per outer message. Tests that dispatch from inside a callback call the storage
    // directly and not Send, so the outer calls recorded so far are kept.
    d_.calls.clear();
    bool taken = false;
    _mqClient_subscriptionStorage_dispatchTopicMsg(&s_, &target_, &kOps, m, topic.c_str(), topic.size(),
                                                   &taken);
    // Ownership returns to the sender when taken is false. A dispatch that reports true has either
    // given the message to a callback or freed it, so freeing it here would be a double free.
    if (!taken && d_.live.count(m)) freeMsg(m);
    if (taken_p) *taken_p = taken;
    Names out;
    for (auto &c : d_.calls) out.push_back(c.first);
    return out;
  }
  Deliveries d_;
  _mqClient_dispatchTarget_t target_{};
  int msgId_ = 0;
  Msg *lastSent_ = nullptr;
};

// The flag starts as true to show that dispatch writes it even when no subscription matches.
TEST_F(Dispatch, NoMatchDeliversNothingAndIsNotTaken) {
  Own("a/b", "A");
  bool taken = true;
  EXPECT_EQ(Send("a/c", &taken), Names{});
  EXPECT_FALSE(taken);
}

// All three subscriptions match "a/b" but lead to the same session callback, which must run once.
// As there is no second receiver, the message is handed over without making a copy.
TEST_F(Dispatch, PlainSubscriptionsReachTheSessionCallbackOnce) {
  Plain("a/b");
  Plain("a/*");
  Plain(">");
  g_behaviour["session"] = kTake;
  bool taken = false;
  EXPECT_EQ(Send("a/b", &taken), Names{"session"});
  EXPECT_TRUE(taken);
  EXPECT_EQ(d_.dups, 0);
}

// With topic dispatch off, the message goes to the session callback even though "a/b" has a
// callback of its own. With a forced failure neither of them is called, and Send frees the
// message.
TEST_F(Dispatch, TopicDispatchOffOrNoTopicGoesToSessionAndForcedFailureToNobody) {
  Own("a/b", "A");
  target_.topicDispatch = false;
  EXPECT_EQ(Send("a/b"), Names{"session"});
  target_.topicDispatch = true;
  target_.failureForced = true;
  EXPECT_EQ(Send("a/b"), Names{});
}

TEST_F(Dispatch, AfterATakeTheNextCallbackGetsACopy) {
  Own("a/b", "A");
  Own("a/*", "B");
  Own(">", "C");
  g_behaviour["A"] = kTake;
  bool taken = false;
  EXPECT_EQ(Send("a/b", &taken), (Names{"A", "C", "B"}));
  EXPECT_TRUE(taken);
  // A got the received message, C and B the same copy, which nobody took
  // and dispatch freed along with the spare copy made for the next one.
  EXPECT_EQ(d_.calls[0].second, lastSent_);
  EXPECT_EQ(d_.calls[1].second, d_.calls[2].second);
  // A copy has to exist before a callback runs, because a callback that takes the message may
  // delete it at once. With three receivers that makes a copy before A and another before C, and
  // none before B, the last one.
  EXPECT_EQ(d_.dups, 2);
  EXPECT_EQ(d_.frees, 2);
}

TEST_F(Dispatch, NobodyTakesSoTheCallerKeepsTheMessage) {
  Own("a/b", "A");
  Own("a/>", "B");
  bool taken = true;
  EXPECT_EQ(Send("a/b", &taken), (Names{"A", "B"}));
  EXPECT_FALSE(taken);
  // B sees the very message A saw, since A neither took nor changed it; Send frees that message
  // afterwards.
  EXPECT_EQ(d_.calls[0].second, d_.calls[1].second);
  EXPECT_EQ(d_.dups, 1);  // the unused spare copy
}

// A returns 0 but has altered the message, so B must not see it. Dispatch frees the altered one
// itself and reports it as taken, which keeps Send from freeing it again.
TEST_F(Dispatch, AModifiedMessageIsFreedAndTheNextGetsACopy) {
  Own("m", "A");
  Own("*", "B");
  g_behaviour["A"] = kModify;
  bool taken = false;
  EXPECT_EQ(Send("m", &taken), (Names{"A", "B"}));
  EXPECT_TRUE(taken);
  EXPECT_NE(d_.calls[0].second, d_.calls[1].second);
}

// The two prefixes differ in who is served: a shared group passes each message to one member in
// turn, S1 to S3 and round again, while a no-export topic calls its members one after the other
// for the same message.
TEST_F(Dispatch, SharedSubscribersTakeTurnsAndNoExportSubscribersAllReceive) {
  for (auto l : {"S1", "S2", "S3"}) Extended("#share/g/s/>", l);
  Names turns;
  for (int k = 0; k < 6; k++) {
    auto got = Send("s/x");
    ASSERT_EQ(got.size(), 1u);
    turns.push_back(got[0]);
  }
  EXPECT_EQ(turns, (Names{"S1", "S2", "S3", "S1", "S2", "S3"}));
  Extended("#noexport/n/1", "N1");
  Extended("#noexport/n/1", "N2");
  EXPECT_EQ(Send("n/1"), (Names{"N1", "N2"}));
}

TEST_F(Dispatch, APlainAndASharedSubscriptionOnOneTopicRunOnlyTheFanOut) {
  Plain("t/1");
  Extended("#share/g/t/1", "");  // a shared member without own callback
  // Both subscriptions would end in the session callback, so a second "session" here would mean
  // the same message was delivered twice.
  EXPECT_EQ(Send("t/1"), Names{"session"});
}

// Callbacks that unsubscribe while the message is being dispatched: the
// current message still reaches everything matched before the first call
// (no freed node or entry is touched), the next one only what remains.
TEST_F(Dispatch, UnsubscribingDuringDispatchIsSafe) {
  Own("r/1", "A");
  Own("r/*", "B");
  Own("r/>", "C");
  // A runs first as the exact match and removes B, which is still waiting its turn, and then
  // itself, whose list node is the one being worked on.
  g_hook = [&](const std::string &who) {
    if (who == "A") {
      EXPECT_TRUE(UnOwn("r/*", "B"));
      EXPECT_TRUE(UnOwn("r/1", "A"));  // itself
    }
  };
  // B still runs because the matches were collected before the first callback. The second Send
  // looks the topic up afresh and finds C alone.
  EXPECT_EQ(Send("r/1"), (Names{"A", "C", "B"}));
  g_hook = nullptr;
  EXPECT_EQ(Send("r/1"), Names{"C"});
}

TEST_F(Dispatch, RemovingTheLastNoExportSubscriberMidDispatchKeepsTheEntryUntilTheEnd) {
  // A is exact, the no-export fan-out wildcard, so A runs first.
  Own("z/1", "A");
  Extended("#noexport/z/*", "N1");
  Extended("#noexport/z/*", "N2");
  auto unsubscribe = [&](const std::string &label) {
    _mqClient_subscription_t e;
    std::string topic = "#noexport/z/*";
    _mqClient_subscriptionStorage_createEntry(&s_, topic.c_str(), topic.size() + 1, 0, &e, nullptr, "fn");
    bool n;
    int32_t c;
    EXPECT_EQ(_mqClient_subscriptionStorage_removeTopicDispatch(&s_, &e, (void *)recordCb, L(label), &n,
                                                                &c, true),
              MQCLIENT_OK);
    EXPECT_EQ(c, 0);
  };
  // Unlike a directly matched callback, a fan-out looks up its members when its turn comes, so
  // members removed by A are no longer called.
  g_hook = [&](const std::string &who) {
    if (who == "A") {
      unsubscribe("N1");
      unsubscribe("N2");
    } else if (who == "N1") {
      ADD_FAILURE() << "N1 ran after being unsubscribed";
    }
  };
  // The fan-out still runs (its entry was kept) and finds nobody left.
  EXPECT_EQ(Send("z/1"), Names{"A"});
  // The entry emptied during dispatch was set aside on this list, because the match array still
  // referred to it; the list must be empty again once the outermost dispatch has ended.
  EXPECT_EQ(s_.deadExtended_p, nullptr);
  g_hook = nullptr;
  EXPECT_EQ(Send("z/1"), Names{"A"});
  EXPECT_EQ(s_.sessionTable.extendedTree_p, nullptr);
}

// A callback may re-enter the storage on its own thread. The inner message is delivered completely
// before the outer one continues, and the outer match array must survive the inner lookup.
TEST_F(Dispatch, CallbacksMaySubscribeAndDispatchAgainOnTheSameThread) {
  Own("o/1", "A");
  Own("o/*", "B");
  int inner = 0;
  g_hook = [&](const std::string &who) {
    // The counter limits the nested dispatch to one round, so the hook cannot recurse even if A
    // were called again.
    if (who == "A" && inner++ == 0) {
      // The storage mutex is held by this thread: taking it again would
      // deadlock, so the dispatching thread is recognised.
      EXPECT_FALSE(_mqClient_subscriptionStorage_lockUnlessDispatching(&s_));
      Own("o/2", "C");
      Msg *m = new Msg{99};
      d_.live.insert(m);
      bool taken = false;
      _mqClient_subscriptionStorage_dispatchTopicMsg(&s_, &target_, &kOps, m, "o/2", 3, &taken);
      if (!taken) freeMsg(m);
    }
  };
  // A, then the inner message (C, B), then the outer message goes on to B.
  EXPECT_EQ(Send("o/1"), (Names{"A", "C", "B", "B"}));
  EXPECT_FALSE(s_.dispatching);
}

}  // namespace

namespace {

// ---- response records ----

std::vector<uint32_t> Tags(_mqClient_subscriptionResponse_t *r) {
  // Walks a chain through next_p, which links the storage's own lists; null gives an empty result.
  std::vector<uint32_t> out;
  for (; r; r = r->next_p) out.push_back(r->correlationTag);
  return out;
}

// Tags are 24 bits wide. Starting two below the wrap, three requests get 0xFFFFFE, 0xFFFFFF and
// then 1, since the value after the highest one skips zero.
TEST_F(Storage, CorrelationTagsWrapAfter0xFFFFFFAndNeverUseZero) {
  std::vector<uint32_t> tags;
  s_.nextCorrelationTag = 0xFFFFFE;
  for (int k = 0; k < 3; k++) {
    uint32_t tag = 0;
    ASSERT_EQ(_mqClient_subscriptionStorage_newResponse(&s_, 0, nullptr, nullptr, nullptr, 0, &tag, "fn"),
              MQCLIENT_OK);
    tags.push_back(tag);
  }
  EXPECT_EQ(tags, (std::vector<uint32_t>{0xFFFFFE, 0xFFFFFF, 1}));
  EXPECT_EQ(s_.awaitingCount, 3u);
  // Found whichever end of the list the search starts from.
  for (uint32_t tag : tags) {
    auto *r = _mqClient_subscriptionStorage_findResponse(&s_, tag, false);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->correlationTag, tag);
  }
  // No record was given tag 2, so the search must end with null, even when it is told to include
  // answered records.
  EXPECT_EQ(_mqClient_subscriptionStorage_findResponse(&s_, 2, true), nullptr);
}

// Follows three records through two links at once: the storage's list, which changes at each
// hand-over, and the chain of their subscription, which does not.
TEST_F(Storage, ResponsesFollowTheirSubscriptionAndTheP2PHandOver) {
  Store("s/1");
  _mqClient_subscription_t *sub = s_.subListHead_p;
  uint32_t t1, t2, t3;
  ASSERT_EQ(_mqClient_subscriptionStorage_newResponse(&s_, _MQCLIENT_RESP_FLAG_ADD, sub, nullptr, nullptr, 5,
                                                      &t1, "fn"),
            MQCLIENT_OK);
  ASSERT_EQ(_mqClient_subscriptionStorage_newResponse(&s_, 0, sub, nullptr, nullptr, 5, &t2, "fn"), MQCLIENT_OK);
  EXPECT_EQ(sub->responseCount, 2u);
  EXPECT_EQ(sub->responseList_p->correlationTag, t2);  // newest first
  // The re-apply finished: everything waits for the P2P confirmation,
  // then a new request joins the response list; at the next hand-over
  // the new records come first.
  _mqClient_subscriptionStorage_moveResponsesToAwaitingP2P(&s_);
  // The storage's list runs oldest first, t1 then t2, whereas the subscription's chain checked
  // above has the newest in front.
  EXPECT_EQ(Tags(s_.awaitingResponseBeforeP2PSent_p), (std::vector<uint32_t>{t1, t2}));
  EXPECT_EQ(s_.responseListHead_p, nullptr);
  ASSERT_EQ(_mqClient_subscriptionStorage_newResponse(&s_, 0, nullptr, nullptr, nullptr, 5, &t3, "fn"),
            MQCLIENT_OK);
  // The second hand-over finds a list already waiting. It puts the newly moved t3 in front of t1
  // and t2 and must not drop them.
  _mqClient_subscriptionStorage_moveResponsesToAwaitingP2P(&s_);
  EXPECT_EQ(Tags(s_.awaitingResponseBeforeP2PSent_p), (std::vector<uint32_t>{t3, t1, t2}));
  // An answered record in the P2P list is found only when asked for.
  auto *r1 = _mqClient_subscriptionStorage_findResponse(&s_, t1, false);
  ASSERT_NE(r1, nullptr);
  r1->responseFlags |= _MQCLIENT_RESP_FLAG_ANSWERED;
  EXPECT_EQ(_mqClient_subscriptionStorage_findResponse(&s_, t1, false), nullptr);
  EXPECT_EQ(_mqClient_subscriptionStorage_findResponse(&s_, t1, true), r1);
  // The list is t3, t1, t2, so this order removes from the middle, then the head, then the last
  // one left, which covers the three ways of unlinking. Answered t1 is found because the search is
  // told to include such records.
  for (uint32_t t : {t1, t3, t2}) {
    auto *r = _mqClient_subscriptionStorage_findResponse(&s_, t, true);
    ASSERT_NE(r, nullptr);
    // Unlinking takes the record out of the storage's list and the subscription's chain and lowers
    // both counts, but does not free it. The caller frees it afterwards.
    _mqClient_subscriptionStorage_unlinkResponse(&s_, r, "fn");
    free(r);
  }
  EXPECT_EQ(s_.awaitingResponseBeforeP2PSent_p, nullptr);
  EXPECT_EQ(s_.awaitingCount, 0u);
  EXPECT_EQ(sub->responseCount, 0u);
  EXPECT_EQ(sub->responseList_p, nullptr);
}

TEST_F(Storage, ARecordMissingFromItsSubscriptionsChainIsRepaired) {
  Store("s/2");
  _mqClient_subscription_t *sub = s_.subListHead_p;
  uint32_t tag;
  ASSERT_EQ(_mqClient_subscriptionStorage_newResponse(&s_, 0x08, sub, nullptr, nullptr, 0, &tag, "fn"),
            MQCLIENT_OK);
  auto *r = s_.responseListHead_p;
  // The count stays at 1 while the chain is empty, so the two disagree. The record still points at
  // the subscription, which is how unlinking notices.
  sub->responseList_p = nullptr;  // corrupt the chain on purpose
  _mqClient_subscriptionStorage_unlinkResponse(&s_, r, "fn");
  // The count in the text is the one found, 1, before the repair brings it to 0. The wording,
  // including "reponseList", is compared letter by letter and has to follow the library's text.
  EXPECT_EQ(LastError(), "fn, subscription (s/2) was referenced from response for correlation tag " +
                             std::to_string(tag) +
                             ", flags 0x8, but was not found in reponseList, response count (1)");
  EXPECT_EQ(sub->responseCount, 0u);
  free(r);
}

}  // namespace

namespace {

// ---- peer subscriptions ----

std::vector<std::pair<std::string, uint32_t>> g_events;
// Records topic and flags of a reported change. The tests that use it only remove peers, so an
// event that announces an addition is an error.
void recordEvent(void *, int add, const char *topic, uint32_t flags, uint32_t, uint32_t, uint32_t, void *) {
  EXPECT_EQ(add, 0);
  g_events.emplace_back(topic, flags);
}

struct PeerReq {
  std::string topic;
  bool add;
  uint32_t flags;
  mqClient_returnCode_t rc;
  uint32_t code;
  std::string text;
  // True when the change has to be passed on to others; the steps below expect it exactly where
  // the code is 200.
  bool forward;
};

// Storage fixture that plays the part of a peer sending subscription requests. Peers are addresses
// of plain ints: they serve as identities and are not read by the test.
class PeerRequests : public Storage {
 protected:
  void SetUp() override {
    Storage::SetUp();
    // Set after Storage::SetUp, which initialises the storage that holds this field.
    s_.subEventCallback = recordEvent;
    g_events.clear();
  }
  // Sends one request and gathers its outputs in one record. The answer text must be set for
  // successes too, because it is copied into a string and a null pointer cannot be.
  PeerReq Run(void *peer, const std::string &topic, bool add, uint32_t flags) {
    PeerReq out{topic, add, flags};
    const char *text = nullptr;
    bool mark = false;
    out.rc = _mqClient_subscriptionStorage_handlePeerTopicSub(&s_, peer, topic.data(), topic.size(), add, flags,
                                                               true, &out.code, &text, &out.forward, &mark);
    out.text = text;
    return out;
  }
  // Uses a match array of its own and frees it before returning; the peers are copied out first,
  // as they lie in that array.
  std::vector<void *> Peers(const std::string &topic) {
    _mqClient_topicMatchArray_t m{};
    EXPECT_EQ(_mqClient_subscriptionStorage_lookupTopic(&s_.srcTopicRouting, &m, topic.c_str(), topic.size(), false),
              MQCLIENT_OK);
    std::vector<void *> out;
    for (uint32_t k = 0; k < m.numMatches; k++) out.push_back(m.matches_p[k].callback_p);
    _mqClient_topicMatchArray_free(&m);
    return out;
  }
};

// The steps run in order on one storage and build on each other: the second is a duplicate because
// the first succeeded, and the second removal of "a/b" fails because the first one worked.
TEST_F(PeerRequests, AnswersEachRequestAsThePeerExpects) {
  int p;
  struct Step {
    std::string topic;
    bool add;
    uint32_t flags;
    mqClient_returnCode_t rc;
    uint32_t code;
    const char *text;
    bool forward;
  };
  // The return code and the answer code differ on purpose. A duplicate or an absent removal is
  // MQCLIENT_OK with 400, while a flag conflict or a malformed topic is MQCLIENT_FAIL with 400.
  const Step steps[] = {
      {"a/b", true, 0, MQCLIENT_OK, 200, "OK", true},
      {"a/b", true, 0, MQCLIENT_OK, 400, "Subscription Already Exists", false},
      {"a/b", true, 0x04, MQCLIENT_FAIL, 400, "Subscription Attributes Conflict With Existing Subscription", false},
      {"a//b", true, 0, MQCLIENT_FAIL, 400, "Topic Parse Error", false},
      {"c/>", true, 0x02, MQCLIENT_OK, 200, "OK", true},
      {"a/b", false, 0, MQCLIENT_OK, 200, "OK", true},
      {"a/b", false, 0, MQCLIENT_OK, 400, "Subscription Not Found", false},
      {"!x/y", true, 0, MQCLIENT_OK, 200, "OK", true},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.topic + (st.add ? " add" : " remove"));
    PeerReq got = Run(&p, st.topic, st.add, st.flags);
    EXPECT_EQ(got.rc, st.rc);
    EXPECT_EQ(got.code, st.code);
    EXPECT_EQ(got.text, st.text);
    EXPECT_EQ(got.forward, st.forward);
  }
  // '!' is the exclusion flag, not part of the topic.
  _mqClient_topicMatchArray_t m{};
  // Looks up "x/y" without the mark. The entry is found, as the exclusion flag in the result
  // shows, but its peer is not among the matches.
  ASSERT_EQ(_mqClient_subscriptionStorage_lookupTopic(&s_.srcTopicRouting, &m, "x/y", 3, false), MQCLIENT_OK);
  EXPECT_EQ(m.numMatches, 0u);  // an excluded peer drops out
  EXPECT_TRUE(m.flags & _MQCLIENT_TOPICMATCH_EXCLUSION);
  _mqClient_topicMatchArray_free(&m);
}

// Two peers overlap on two topics, once with equal flags and once with different ones. Removing
// the first must report what nobody else holds in the same way; removing the second must leave the
// table empty.
TEST_F(PeerRequests, RemovingAPeerReportsOnlyTopicsNobodyElseKeeps) {
  int p, q;
  for (const char *t : {"a/b", "x/*", ">", "m/n/>"}) ASSERT_EQ(Run(&p, t, true, 0).rc, MQCLIENT_OK);
  ASSERT_EQ(Run(&q, "a/b", true, 0).rc, MQCLIENT_OK);
  ASSERT_EQ(Run(&q, "x/*", true, 0x04).rc, MQCLIENT_OK);
  ASSERT_EQ(_mqClient_subscriptionStorage_removeAllForSession(&s_, &p, false, nullptr), MQCLIENT_OK);
  // q keeps a/b with the same flags; x/* only with other flags.
  EXPECT_EQ(g_events, (std::vector<std::pair<std::string, uint32_t>>{{">", 0}, {"m/n/>", 0}, {"x/*", 0}}));
  EXPECT_EQ(Peers("a/b"), std::vector<void *>{&q});
  EXPECT_EQ(Peers("x/1"), std::vector<void *>{&q});
  EXPECT_EQ(Peers("m/n/o"), std::vector<void *>{});
  // Only the x and x/* descriptors are left.
  _mqClient_topicDispatchTable_t &t = s_.srcTopicRouting;
  EXPECT_EQ(t.descsAdded - t.descsFreed, 2u);
  EXPECT_EQ(t.root.usageCount, 1u);
  g_events.clear();
  ASSERT_EQ(_mqClient_subscriptionStorage_removeAllForSession(&s_, &q, true, nullptr), MQCLIENT_OK);
  EXPECT_EQ(g_events, (std::vector<std::pair<std::string, uint32_t>>{{"a/b", 0}, {"x/*", 4}}));
  EXPECT_EQ(t.descsAdded, t.descsFreed);
  EXPECT_EQ(t.callbacksAdded, t.callbacksFreed);
  EXPECT_EQ(t.root.usageCount, 0u);
  // The exact table and the wildcard tree are separate structures, so both have to be empty
  // besides the counters being level.
  EXPECT_EQ(t.exactDispatch_p, nullptr);
  EXPECT_EQ(t.root.levelTree_p, nullptr);
}

}  // namespace
