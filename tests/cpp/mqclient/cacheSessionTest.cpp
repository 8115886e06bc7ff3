// Cache sessions against the local router's cache instances: answers in
// one and several parts, further instances, error and suspect answers,
// time-outs, live messages during a request, and requests cancelled by
// destroying the cache session or the messaging session.
#include <atomic>
#include <set>
#include <thread>

#include "impl/mqClientCacheSession.h"
#include "impl/mqClientContextInt.h"
#include "impl/mqClientSessionInt.h"
#include "logCapture.h"
#include "mqClientCache.h"
#include "sessionTest.h"

namespace {

using json = nlohmann::json;

// What the session received: payload and cache mark, in order.
struct CacheRecorder {
  // The callbacks fill these lists under mu while the test thread reads them. A test that reads
  // done, doneTopics or doneTexts directly holds mu as well; received() locks it itself, so
  // calling that with mu held would deadlock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, int>> msgs;
  std::vector<mqClient_cacheSession_eventInfo_t> done;
  // Both run parallel to done: onDone appends to the three lists under one lock, so index i names
  // the same completion in each of them.
  std::vector<std::string> doneTopics, doneTexts;

  static int onMessage(mqClient_opaqueSession, mqClient_opaqueMsg msg, void *user) {
    auto *r = static_cast<CacheRecorder *>(user);
    void *data = nullptr;
    uint32_t size = 0;
    mqClient_msg_getAttachmentPtr(msg, &data, &size);
    std::lock_guard<std::mutex> lock(r->mu);
    // The string is built from pointer and size, so the payload needs no terminating zero. The
    // mark beside it is 0 for a live message, 1 for a cached one and 2 for suspect data, as the
    // tests below expect.
    r->msgs.emplace_back(std::string(static_cast<char *>(data), size), mqClient_msg_isCacheMsg(msg));
    r->cv.notify_all();
    return 0;
  }
  static void onEvent(mqClient_opaqueSession, const mqClient_sessionEventInfo_t *, void *) {}
  static void onDone(mqClient_opaqueSession, mqClient_cacheSession_eventInfo_t *info, void *user) {
    auto *r = static_cast<CacheRecorder *>(user);
    std::lock_guard<std::mutex> lock(r->mu);
    r->done.push_back(*info);
    r->doneTopics.emplace_back(info->topic);
    // Read inside the callback, on the thread that runs it, just as the waiter threads below copy
    // the error info before they end. The test thread compares the stored copy later.
    r->doneTexts.emplace_back(mqClient_getLastErrorInfo()->errorStr);
    r->cv.notify_all();
  }
  bool waitDone(size_t n = 1) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is tested before the first wait, so a completion that came before this call is
    // not missed. After ten seconds the result is false. More than n completions also satisfy it,
    // so tests that want exactly one check the size afterwards.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done.size() >= n; });
  }
  std::vector<std::pair<std::string, int>> received() {
    std::lock_guard<std::mutex> lock(mu);
    // Returns a copy, so callers can loop over it without the lock while callbacks go on
    // appending.
    return msgs;
  }
};

// Gives a test a connected session that delivers into rec_, and cache instance A in the router.
// The usual order in a test is preload and script first, then openCacheSession, then the request,
// so that the instance is prepared before it is asked.
class CacheSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // code below would go on with a fixture that is half set up.
    if (HasFatalFailure()) return;
    mqClient_sessionFuncInfo_t fi{};
    fi.eventInfo.callback_p = CacheRecorder::onEvent;
    fi.rxMsgInfo.callback_p = CacheRecorder::onMessage;
    fi.rxMsgInfo.user_p = &rec_;
    ASSERT_EQ(createWith(baseProps(router_->compressedHost(), sessionExtra_), fi, &session_), MQCLIENT_OK)
        << lastErrorText();
    ASSERT_EQ(mqClient_session_connect(session_), MQCLIENT_OK) << lastErrorText();
    // The cluster name has to agree with the CACHESESSION_CACHE_NAME that openCacheSession passes,
    // since that is how requests find A.
    cache("add", {"A", "cache/cluster", json::array({"cached/>"})});
  }

  void TearDown() override {
    // The destroy call clears the handle, so a test that has already destroyed its cache session
    // skips this. The cache session goes before the base class tears down what it was created on.
    if (cacheSession_ != nullptr) {
      EXPECT_EQ(mqClient_cacheSession_destroy(&cacheSession_), MQCLIENT_OK);
    }
    SessionTest::TearDown();
  }

  json cache(const std::string &method, json args, json kwargs = json::object()) {
    json a = json::array({method});
    // Flattens args by one level: "add" with {"A", "cache/cluster", ["cached/>"]} becomes ["add",
    // "A", "cache/cluster", ["cached/>"]], the inner list staying one argument. In the callers,
    // the braces of nlohmann::json make {"A"} an array and {{"silent", 1}} an object.
    for (auto &x : args) a.push_back(x);
    return router_->call("cache", a, kwargs);
  }

  void preload(const std::string &instance, const std::string &topic, int n, const std::string &stem = "m") {
    json payloads = json::array();
    // Numbers start at 1, so n = 2 with stem "m" stores m1 and m2. Different stems let a test tell
    // which instance a message came from.
    for (int i = 1; i <= n; ++i) payloads.push_back(stem + std::to_string(i));
    cache("preload", {instance, topic, payloads});
  }

  void openCacheSession(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> props = {"CACHESESSION_CACHE_NAME", "cache/cluster", "CACHESESSION_MAX_MSGS", "0",
                                      "CACHESESSION_REQUESTREPLY_TIMEOUT_MS", "5000"};
    // The extra properties follow the defaults, so a name can occur twice in the list, as the
    // time-out does in several tests. Those tests count on the later value taking effect.
    props.insert(props.end(), extra.begin(), extra.end());
    // The array points into the strings of props, so it is built after the last insertion; growing
    // props later could leave the pointers dangling. A null pointer ends the list.
    std::vector<const char *> arr;
    for (auto &p : props) arr.push_back(p.c_str());
    arr.push_back(nullptr);
    ASSERT_EQ(mqClient_session_createCacheSession(arr.data(), session_, &cacheSession_), MQCLIENT_OK)
        << lastErrorText();
  }

  mqClient_returnCode_t blockingRequest(const std::string &topic, uint32_t flags = 0) {
    // With the blocking flag no callback is needed, and the return code is the outcome of the
    // whole request. Without the flag, a null callback is refused, as the last test of the suite
    // checks.
    return mqClient_cacheSession_sendCacheRequest(cacheSession_, topic.c_str(), 7, nullptr, nullptr,
                                                  flags | MQCLIENT_CACHEREQUEST_FLAGS_BLOCKING);
  }

  // A callback request that the silent instance leaves outstanding.
  void outstandingRequest(const char *topic, uint64_t id) {
    cache("script", {"A"}, {{"silent", 1}});
    // Thirty seconds is far longer than the test's own steps take, so the request does not end by
    // timing out while the test is looking at it.
    openCacheSession({"CACHESESSION_REQUESTREPLY_TIMEOUT_MS", "30000"});
    ASSERT_EQ(mqClient_cacheSession_sendCacheRequest(cacheSession_, topic, id, CacheRecorder::onDone, &rec_, 0),
              MQCLIENT_IN_PROGRESS);
    // Returns with the request already at the router, so what the caller does next really meets an
    // outstanding request. A failed ASSERT above leaves just this helper, which is why callers
    // check HasFatalFailure.
    waitSeen(1);
  }

  // Waits until the router has seen n cache requests.
  json waitSeen(size_t n) {
    json seen;
    // Polls up to 500 times with 10 ms between, about five seconds. If the count is not reached,
    // the shorter list is returned without a failure, so the size is left for the caller to check.
    for (int i = 0; i < 500; ++i) {
      seen = cache("seen", json::array());
      if (seen.size() >= n) break;
      usleep(10 * 1000);
    }
    return seen;
  }


  std::vector<std::pair<std::string, int>> cachedOnly() {
    std::vector<std::pair<std::string, int>> out;
    for (auto &m : rec_.received())
      if (m.second != 0) out.push_back(m);
    return out;
  }

  CacheRecorder rec_;
  mqClient_opaqueCacheSession cacheSession_ = nullptr;
  // SetUp reads this when it creates the session, so a derived fixture has to fill it in its
  // constructor.
  std::vector<std::string> sessionExtra_;
};

// The count of next parts follows from the other two: 5 messages in parts of 2 come as 2, 2 and 1,
// which is the first answer and 2 next parts. A part size of 0 stands for one undivided answer.
struct PartsCase {
  int partSize;
  int messages;
  int nextParts;
};

class CacheSessionPartsTest : public CacheSessionTest, public ::testing::WithParamInterface<PartsCase> {};

TEST_P(CacheSessionPartsTest, CachedMessagesArriveInOrderAndEachPartIsAskedForOnce) {
  const PartsCase c = GetParam();
  preload("A", "cached/a", c.messages);
  cache("script", {"A"}, {{"part_size", c.partSize}});
  openCacheSession();
  ASSERT_EQ(blockingRequest("cached/a"), MQCLIENT_OK) << lastErrorText();
  std::vector<std::pair<std::string, int>> want;
  for (int i = 1; i <= c.messages; ++i) want.emplace_back("m" + std::to_string(i), 1);
  // Comparing the whole list checks order, duplicates and cache marks at once. There is no wait
  // before it, so the messages must have been delivered by the time the blocking call returns.
  EXPECT_EQ(rec_.received(), want);
  // As read by these tests, a row holds the instance at 0, the kind of request at 1 (16 for a
  // first request, 18 for a next part), the correlation id at 3, the session id at 4, and at 5
  // whether it was sent to the cluster.
  json seen = cache("seen", json::array());
  // An ASSERT, because the loop below indexes the rows and must not run past a shorter list.
  ASSERT_EQ(seen.size(), (size_t)(1 + c.nextParts));
  // The first request goes to one instance of the cluster, the next parts
  // to the instance that answered, each with the answer's session id.
  EXPECT_EQ(seen[0][1], 16);
  EXPECT_TRUE(seen[0][5].get<bool>());
  for (int i = 1; i <= c.nextParts; ++i) {
    EXPECT_EQ(seen[i][1], 18);
    // The first request left before any answer had supplied a session id, so the ids are compared
    // among the next-part requests, starting from row 1.
    EXPECT_EQ(seen[i][4], seen[1][4]);
    EXPECT_FALSE(seen[i][5].get<bool>());
    EXPECT_NE(seen[i][3], seen[i - 1][3]);  // a new correlation id each
  }
}

// 3 messages in parts of 3 is the boundary case: the full first part is also the last, and no
// empty next part may be asked for.
INSTANTIATE_TEST_SUITE_P(Parts, CacheSessionPartsTest,
                         ::testing::Values(PartsCase{0, 3, 0}, PartsCase{2, 5, 2}, PartsCase{1, 2, 1},
                                           PartsCase{3, 3, 0}));

struct OutcomeCase {
  const char *name;
  json script;
  int messages;
  mqClient_returnCode_t rc;
  mqClient_subCode_t subCode;
  const char *text;  // a prefix when it ends with "on " (the session's name follows)
  int cacheMark;     // of the delivered messages
};

void expectText(const std::string &got, const std::string &want) {
  // The size test comes first because size() - 3 is unsigned and would wrap for a shorter text.
  // With a want ending in "on ", the rest of got is ignored; a got shorter than want still fails
  // the comparison.
  if (want.size() >= 3 && want.compare(want.size() - 3, 3, "on ") == 0)
    EXPECT_EQ(got.substr(0, want.size()), want);
  else
    EXPECT_EQ(got, want);
}

class CacheSessionOutcomeTest : public CacheSessionTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(CacheSessionOutcomeTest, BlockingAndCallbackRequestsReportTheSameOutcome) {
  const OutcomeCase &c = GetParam();
  // For the Empty case nothing is preloaded, so the instance has no messages for the topic.
  if (c.messages > 0) preload("A", "cached/o", c.messages);
  cache("script", {"A"}, c.script);
  // One second keeps the Silent case short, since it runs into the time-out twice, once for each
  // kind of request.
  openCacheSession({"CACHESESSION_REQUESTREPLY_TIMEOUT_MS", "1000"});
  EXPECT_EQ(blockingRequest("cached/o"), c.rc);
  EXPECT_EQ(lastSubCode(), c.subCode);
  expectText(lastErrorText(), c.text);
  for (auto &m : rec_.received()) EXPECT_EQ(m.second, c.cacheMark);
  // Counts before the second request, which would add its messages to the same recorder. Suspect
  // data is delivered although the request ends as incomplete, so mark 2 expects all messages; the
  // other failures expect none, even with 2 preloaded.
  EXPECT_EQ((int)rec_.received().size(), c.rc == MQCLIENT_OK || c.cacheMark == 2 ? c.messages : 0);

  // Set again so that the second request meets the same script, whatever the first one used up of
  // it.
  cache("script", {"A"}, c.script);
  ASSERT_EQ(mqClient_cacheSession_sendCacheRequest(cacheSession_, "cached/o", 42, CacheRecorder::onDone, &rec_, 0),
            MQCLIENT_IN_PROGRESS)
      << lastErrorText();
  ASSERT_TRUE(rec_.waitDone());
  std::lock_guard<std::mutex> lock(rec_.mu);
  ASSERT_EQ(rec_.done.size(), 1u);
  EXPECT_EQ(rec_.done[0].rc, c.rc);
  EXPECT_EQ(rec_.done[0].subCode, c.subCode);
  EXPECT_EQ(rec_.done[0].cacheRequestId, 42u);
  EXPECT_EQ(rec_.doneTopics[0], "cached/o");
  // The second answer carries the instance's second session id.
  std::string want = c.text;
  // The one text with this number is that of NoList; for the others find returns npos and the text
  // stays as it is. The 9 is the length of "msgId = 1".
  size_t at = want.find("msgId = 1");
  if (at != std::string::npos) want.replace(at, 9, "msgId = 2");
  // For a successful callback the text is not compared; an empty text is required of the blocking
  // call alone.
  if (c.rc != MQCLIENT_OK) expectText(rec_.doneTexts[0], want);
}

// The two error rows differ in the instance's text: "Cache Instance Unavailable" is passed on as
// it is, while "FAIL: no such cache" gives way to a general text.
const OutcomeCase kOutcomes[] = {
    {"Data", json::object(), 2, MQCLIENT_OK, MQCLIENT_SUBCODE_OK, "", 1},
    {"Empty", json::object(), 0, MQCLIENT_INCOMPLETE, MQCLIENT_SUBCODE_CACHE_NO_DATA, "No Data in Cache Response", 0},
    {"ErrorText", {{"error", json::array({5, "Cache Instance Unavailable"})}}, 2, MQCLIENT_INCOMPLETE,
     MQCLIENT_SUBCODE_CACHE_ERROR_RESPONSE, "Cache Instance Unavailable", 0},
    {"FailText", {{"error", json::array({5, "FAIL: no such cache"})}}, 2, MQCLIENT_INCOMPLETE,
     MQCLIENT_SUBCODE_CACHE_ERROR_RESPONSE, "Error Response received from cache Cluster", 0},
    {"Suspect", {{"suspect", true}}, 2, MQCLIENT_INCOMPLETE, MQCLIENT_SUBCODE_CACHE_SUSPECT_DATA,
     "Suspect Data received from cache Cluster", 2},
    {"NoList", {{"no_list", true}}, 2, MQCLIENT_INCOMPLETE, MQCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Parse error: No Cached Msg List in Cache GetResponse message (response.msgId = 1) on ", 0},
    {"Silent", {{"silent", 1}}, 2, MQCLIENT_INCOMPLETE, MQCLIENT_SUBCODE_CACHE_TIMEOUT, "Cache Request Timed out", 0},
    {"Timestamps", {{"timestamps", true}}, 3, MQCLIENT_OK, MQCLIENT_SUBCODE_OK, "", 1},
};

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, CacheSessionOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CacheSessionTest, FurtherInstancesNamedInTheFirstAnswerAreAskedAndTheRequestCompletesOnce) {
  // B and C have other cluster names and no topics, so they are asked because A's answer names
  // them.
  cache("add", {"B", "cache/other-b", json::array()});
  cache("add", {"C", "cache/other-c", json::array()});
  preload("A", "cached/f", 1, "a");
  preload("B", "cached/f", 2, "b");
  cache("script", {"A"}, {{"peers", json::array({"B", "C"})}});
  // With parts of one message, B's two messages take a first request and one next part, hence B/16
  // and B/18 below. C holds nothing and is asked once.
  cache("script", {"B"}, {{"part_size", 1}});
  openCacheSession();
  ASSERT_EQ(mqClient_cacheSession_sendCacheRequest(cacheSession_, "cached/f", 1, CacheRecorder::onDone, &rec_, 0),
            MQCLIENT_IN_PROGRESS)
      << lastErrorText();
  ASSERT_TRUE(rec_.waitDone());
  // Gives a second completion the chance to arrive before the size is checked; waitDone would
  // already be content with the first.
  barrier();
  {
    // The block ends the lock before received() below takes the same mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> lock(rec_.mu);
    ASSERT_EQ(rec_.done.size(), 1u);
    // C had nothing; that does not make the whole request fail.
    EXPECT_EQ(rec_.done[0].rc, MQCLIENT_OK);
  }
  auto got = rec_.received();
  // The order between instances is not fixed, so a multiset is compared; unlike a set it still
  // shows a message delivered twice.
  std::multiset<std::string> payloads;
  for (auto &m : got) payloads.insert(m.first);
  EXPECT_EQ(payloads, (std::multiset<std::string>{"a1", "b1", "b2"}));
  json seen = cache("seen", json::array());
  std::multiset<std::string> asked;
  for (auto &r : seen) asked.insert(r[0].get<std::string>() + "/" + std::to_string(r[1].get<int>()));
  EXPECT_EQ(asked, (std::multiset<std::string>{"A/16", "B/16", "B/18", "C/16"}));
}

// Every instance a first answer names is asked, whether the request asked
// for other clusters or not and whatever the answer's own code; the
// request completes once, with the outcome of its own answer.
struct FurtherCase {
  const char *name;
  const char *includeOtherClusters;
  json error;  // A's answer instead of its data, or null
  mqClient_returnCode_t rc;
  std::multiset<std::string> payloads;
};

// Without this, GoogleTest would print the parameter as raw bytes, pointers included, which differ
// from run to run.
void PrintTo(const FurtherCase &c, std::ostream *os) { *os << c.name; }

class CacheSessionFurtherTest : public CacheSessionTest, public ::testing::WithParamInterface<FurtherCase> {};

TEST_P(CacheSessionFurtherTest, EveryNamedInstanceIsAsked) {
  const FurtherCase &c = GetParam();
  cache("add", {"B", "cache/other-b", json::array()});
  cache("add", {"C", "cache/other-c", json::array()});
  preload("A", "cached/g", 1, "a");
  preload("B", "cached/g", 2, "b");
  json script = {{"peers", json::array({"B", "C"})}};
  // When error is null the key is left out of the script altogether, and A answers with its data
  // a1.
  if (!c.error.is_null()) script["error"] = c.error;
  cache("script", {"A"}, script);
  openCacheSession({"CACHESESSION_INCLUDE_OTHER_CLUSTERS", c.includeOtherClusters});
  ASSERT_EQ(mqClient_cacheSession_sendCacheRequest(cacheSession_, "cached/g", 1, CacheRecorder::onDone, &rec_, 0),
            MQCLIENT_IN_PROGRESS)
      << lastErrorText();
  ASSERT_TRUE(rec_.waitDone());
  barrier();
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    ASSERT_EQ(rec_.done.size(), 1u);
    EXPECT_EQ(rec_.done[0].rc, c.rc);
  }
  std::multiset<std::string> payloads;
  for (auto &m : rec_.received()) payloads.insert(m.first);
  EXPECT_EQ(payloads, c.payloads);
  std::multiset<std::string> asked;
  for (auto &r : cache("seen", json::array())) asked.insert(r[0].get<std::string>() + "/" + std::to_string(r[1].get<int>()));
  // B has no part size here, so b1 and b2 come in one answer and no next part is asked for.
  EXPECT_EQ(asked, (std::multiset<std::string>{"A/16", "B/16", "C/16"}));
}

// In ErrorAnswer, A's a1 is missing and the request ends as incomplete, yet b1 and b2 still arrive
// from B, which A's error answer named.
INSTANTIATE_TEST_SUITE_P(
    Further, CacheSessionFurtherTest,
    ::testing::Values(FurtherCase{"OtherClustersNotAsked", "0", nullptr, MQCLIENT_OK, {"a1", "b1", "b2"}},
                      FurtherCase{"ErrorAnswer", "1", json::array({2, "FAIL: busy"}), MQCLIENT_INCOMPLETE,
                                  {"b1", "b2"}}),
    [](const ::testing::TestParamInfo<FurtherCase> &i) { return std::string(i.param.name); });

struct LiveCase {
  const char *name;
  uint32_t flags;
  mqClient_returnCode_t rc;
  mqClient_subCode_t subCode;
  std::vector<std::string> order;  // payloads as delivered
};

class CacheSessionLiveTest : public CacheSessionTest, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(CacheSessionLiveTest, LiveMessagesDuringTheRequestAreHandledByTheRequestsAction) {
  const LiveCase &c = GetParam();
  // The subscription must be confirmed before the request goes out, or the live messages could be
  // published before the session is subscribed and be lost to the test.
  ASSERT_EQ(mqClient_session_topicSubscribeExt(session_, MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM, "cached/l"),
            MQCLIENT_OK)
      << lastErrorText();
  preload("A", "cached/l", 2);
  // A publishes these two before it answers, so they arrive while the request is still
  // outstanding.
  cache("script", {"A"}, {{"live_before_answer", json::array({"live1", "live2"})}});
  openCacheSession();
  EXPECT_EQ(blockingRequest("cached/l", c.flags), c.rc);
  EXPECT_EQ(lastSubCode(), c.subCode);
  // The answer after a fulfilling live message finds no request.
  barrier();
  std::vector<std::string> order;
  for (auto &m : rec_.received()) order.push_back(m.first);
  EXPECT_EQ(order, c.order);
}

// Queue holds live1 and live2 back until m1 and m2 have been delivered. FlowThru hands them over
// at once, ahead of the answer. With Fulfill a live message ends the request, so m1 and m2 are not
// delivered and the blocking call returns incomplete.
const LiveCase kLive[] = {
    {"Queue", MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_QUEUE, MQCLIENT_OK, MQCLIENT_SUBCODE_OK,
     {"m1", "m2", "live1", "live2"}},
    {"FlowThru", MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_FLOWTHRU, MQCLIENT_OK, MQCLIENT_SUBCODE_OK,
     {"live1", "live2", "m1", "m2"}},
    {"Fulfill", MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_FULFILL, MQCLIENT_INCOMPLETE,
     MQCLIENT_SUBCODE_CACHE_LIVEDATA_FULFILL, {"live1", "live2"}},
};

INSTANTIATE_TEST_SUITE_P(Live, CacheSessionLiveTest, ::testing::ValuesIn(kLive),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CacheSessionTest, AnIdenticalRequestIsRefusedWhileTheFirstIsOutstandingUnlessBothFlowThrough) {
  // Three requests really go out, one for cached/d and two for cached/e; the refused one does not
  // reach the instance.
  cache("script", {"A"}, {{"silent", 3}});
  openCacheSession();
  ASSERT_EQ(mqClient_cacheSession_sendCacheRequest(cacheSession_, "cached/d", 1, CacheRecorder::onDone, &rec_,
                                                   MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_QUEUE),
            MQCLIENT_IN_PROGRESS);
  // It flows through itself, but the outstanding request queues, and that is enough for a refusal.
  // The pair that is allowed uses another topic, so the request for cached/d plays no part in it.
  EXPECT_EQ(mqClient_cacheSession_sendCacheRequest(cacheSession_, "cached/d", 2, CacheRecorder::onDone, &rec_,
                                                   MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_FLOWTHRU),
            MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_CACHE_ALREADY_IN_PROGRESS);
  EXPECT_EQ(lastErrorText(), "Identical Cache Request already outstanding");
  EXPECT_EQ(mqClient_cacheSession_sendCacheRequest(cacheSession_, "cached/e", 3, CacheRecorder::onDone, &rec_,
                                                   MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_FLOWTHRU),
            MQCLIENT_IN_PROGRESS);
  EXPECT_EQ(mqClient_cacheSession_sendCacheRequest(cacheSession_, "cached/e", 4, CacheRecorder::onDone, &rec_,
                                                   MQCLIENT_CACHEREQUEST_FLAGS_LIVEDATA_FLOWTHRU),
            MQCLIENT_IN_PROGRESS);
}

TEST_F(CacheSessionTest, DestroyingTheCacheSessionEndsItsRequestsWithoutCallingBack) {
  // One silent answer for the callback request and one for the blocking request of the waiter
  // thread.
  cache("script", {"A"}, {{"silent", 2}});
  openCacheSession({"CACHESESSION_REQUESTREPLY_TIMEOUT_MS", "30000"});
  ASSERT_EQ(mqClient_cacheSession_sendCacheRequest(cacheSession_, "cached/x", 1, CacheRecorder::onDone, &rec_, 0),
            MQCLIENT_IN_PROGRESS);
  // A value the test does not expect as a return code, so a result that was not stored shows up in
  // the check.
  std::atomic<int> rc{99};
  mqClient_errorInfo_t err{};
  // The waiter's own copy: the destroy clears the fixture's handle.
  mqClient_opaqueCacheSession cs = cacheSession_;
  std::thread waiter([&, cs] {
    rc = mqClient_cacheSession_sendCacheRequest(cs, "cached/y", 7, nullptr, nullptr,
                                                MQCLIENT_CACHEREQUEST_FLAGS_BLOCKING);
    // Copied on the waiter's own thread, right after the call that set it. The test thread reads
    // err after the join, so the plain struct needs no lock.
    err = *mqClient_getLastErrorInfo();
  });
  // Both requests must be at the router before the destroy; otherwise the waiter's call might
  // start on a cache session that is already gone and not test the wake-up.
  waitSeen(2);
  ASSERT_EQ(mqClient_cacheSession_destroy(&cacheSession_), MQCLIENT_OK) << lastErrorText();
  EXPECT_EQ(cacheSession_, nullptr);
  waiter.join();
  EXPECT_EQ(rc.load(), MQCLIENT_INCOMPLETE);
  EXPECT_EQ(err.subCode, MQCLIENT_SUBCODE_PARAM_NULL_PTR);
  EXPECT_STREQ(err.errorStr, "Cache session has been destroyed");
  barrier();
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_TRUE(rec_.done.empty());
}

// In contrast to the test above, the cache session's handle survives here, so the waiter can use
// the fixture's member, and the sub code and text name the session destroy as the cause.
TEST_F(CacheSessionTest, DestroyingTheMessagingSessionWakesABlockedRequest) {
  cache("script", {"A"}, {{"silent", 1}});
  openCacheSession({"CACHESESSION_REQUESTREPLY_TIMEOUT_MS", "30000"});
  std::atomic<int> rc{99};
  mqClient_errorInfo_t err{};
  std::thread waiter([&] {
    rc = blockingRequest("cached/z");
    err = *mqClient_getLastErrorInfo();
  });
  waitSeen(1);
  ASSERT_EQ(mqClient_session_destroy(&session_), MQCLIENT_OK) << lastErrorText();
  waiter.join();
  EXPECT_EQ(rc.load(), MQCLIENT_INCOMPLETE);
  EXPECT_EQ(err.subCode, MQCLIENT_SUBCODE_CACHE_INVALID_SESSION);
  EXPECT_STREQ(err.errorStr, "CacheRequest cancelled by mqClient_session_destroy");
  // Its messaging session gone, the cache session is freed at once.
  EXPECT_EQ(mqClient_cacheSession_destroy(&cacheSession_), MQCLIENT_OK);
}

// A blocking request's reply goes to its requester while a cache request
// is outstanding, with the reply filter (false) and without it (true).
class CacheRequestAndReplyTest : public CacheSessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  CacheRequestAndReplyTest() {
    // Done in the constructor because SetUp creates the session from sessionExtra_; setting it in
    // the test body would be too late.
    if (GetParam()) sessionExtra_ = {"SESSION_NO_REPLY_FILTER", "1"};
  }
};

TEST_P(CacheRequestAndReplyTest, ABlockingRequestGetsItsReply) {
  outstandingRequest("cached/x", 1);
  if (HasFatalFailure()) return;
  // The barrier is itself the blocking request under test, sent while the cache request is still
  // open. Its reply must not turn up in the ordinary receive callback, hence the empty recorder
  // below.
  barrier();
  EXPECT_TRUE(rec_.received().empty());
}

INSTANTIATE_TEST_SUITE_P(NoReplyFilter, CacheRequestAndReplyTest, ::testing::Bool());

// A request the context thread is still busy with, seen by the session
// destroy's cancel: the cancel waits for the busy mark to go, and gives
// up on it after half a second when the event loop has not moved at all,
// after a second when it has. The session keeps no keep-alive going, so
// nothing but the test moves the loop; the request is marked busy by hand.
class CacheBusyRequestTest : public CacheSessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  CacheBusyRequestTest() { sessionExtra_ = {"SESSION_KEEP_ALIVE_INTERVAL_MS", "0"}; }
};

TEST_P(CacheBusyRequestTest, TheCancelGivesUpOnTheBusyMarkAccordingToTheLoop) {
  const bool loopMoving = GetParam();
  cache("script", {"A"}, {{"silent", 1}});
  openCacheSession({"CACHESESSION_REQUESTREPLY_TIMEOUT_MS", "30000"});
  ASSERT_EQ(mqClient_cacheSession_sendCacheRequest(cacheSession_, "cached/b", 1, CacheRecorder::onDone, &rec_, 0),
            MQCLIENT_IN_PROGRESS);
  waitSeen(1);
  _mqClient_session_t *s = _mqClient_sessionLookup(session_);
  ASSERT_NE(s, nullptr);
  _mqClient_cacheState_t *cs = s->cache_p.load();
  ASSERT_NE(cs, nullptr);
  _MQCLIENT_MUTEX_LOCK(&cs->mutex);
  ASSERT_NE(cs->head_p, nullptr);
  // One request has been sent, so the head of the list is that request. The list and the mark are
  // touched under the state's mutex, as the context thread may use them too.
  cs->head_p->busy = true;
  _MQCLIENT_MUTEX_UNLOCK(&cs->mutex);

  std::atomic<bool> done{false};
  std::thread mover([&] {
    // In the still case the thread ends at once. In the moving case it raises the event count
    // about once a millisecond, so that the cancel sees a loop that makes progress.
    while (loopMoving && !done) {
      s->context_p->fdEventCount.fetch_add(1);
      usleep(1000);
    }
  });
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  // Called directly and not through the session destroy, so the session stays usable for the
  // barrier and the normal tear-down.
  _mqClient_cacheSession_cancelForSessionDestroy(s);
  auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  mover.join();

  // The request is gone from the list although nothing cleared its busy mark: the cancel went on
  // after giving up.
  EXPECT_EQ(_mqClient_cacheSession_numRequests(s), 0u);
  const std::string notRunning = "Detected context-thread not running in thread=";
  const std::string timedOut = "Timed out in thread=";
  EXPECT_EQ(log.count(notRunning), loopMoving ? 0 : 1) << log.text();
  EXPECT_EQ(log.count(timedOut), loopMoving ? 1 : 0) << log.text();
  if (!loopMoving) {
    EXPECT_NE(log.text().find("to finish handling a cache event for session '"), std::string::npos) << log.text();
  }
  // Lower bounds alone are checked, since a loaded machine may take longer than the nominal wait.
  EXPECT_GE(waited, std::chrono::milliseconds(loopMoving ? 1000 : 500));
  barrier();
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_TRUE(rec_.done.empty());
}

INSTANTIATE_TEST_SUITE_P(Loop, CacheBusyRequestTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "moving" : "still"; });

TEST_F(CacheSessionTest, DisconnectEndsOutstandingRequestsAsNotEstablished) {
  outstandingRequest("cached/q", 5);
  if (HasFatalFailure()) return;
  // Unlike the two destroys above, a disconnect does report the end of the request through its
  // callback, so the test waits for a completion.
  ASSERT_EQ(mqClient_session_disconnect(session_), MQCLIENT_OK);
  ASSERT_TRUE(rec_.waitDone());
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_EQ(rec_.done[0].rc, MQCLIENT_INCOMPLETE);
  EXPECT_EQ(rec_.done[0].subCode, MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
}

TEST_F(CacheSessionTest, BadArgumentsAreRefusedWithTheirTexts) {
  const char *noName[] = {"CACHESESSION_MAX_MSGS", "3", nullptr};
  // A separate handle for the calls that must fail, so the fixture's own stays null until
  // openCacheSession below.
  mqClient_opaqueCacheSession cs = nullptr;
  EXPECT_EQ(mqClient_session_createCacheSession(noName, session_, &cs), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "No CACHESESSION_CACHE_NAME in mqClient_session_createCacheSession");
  // The number at the start is not enough: the trailing x makes the whole value invalid, and the
  // text quotes both value and property.
  const char *badValue[] = {"CACHESESSION_CACHE_NAME", "c", "CACHESESSION_MAX_MSGS", "3x", nullptr};
  EXPECT_EQ(mqClient_session_createCacheSession(badValue, session_, &cs), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(),
            "Invalid value '3x' of cache session property 'CACHESESSION_MAX_MSGS' in "
            "mqClient_session_createCacheSession");
  EXPECT_EQ(mqClient_cacheSession_destroy(nullptr), MQCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Null cache session reference in mqClient_cacheSession_destroy");
  openCacheSession();
  // Neither a callback nor the blocking flag is given, so there would be no way to report the
  // outcome, and the call is refused.
  EXPECT_EQ(mqClient_cacheSession_sendCacheRequest(cacheSession_, "cached/a", 1, nullptr, nullptr, 0), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_NULL_PTR);
}

}  // namespace
