// Library life, global properties, version, code texts and the last-error
// store with its router-response tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "substrateFixture.h"

namespace {

// Runs without the fixture, so the count starts at zero. Two initialize calls bring it to 2; the
// first cleanup leaves 1 and the library stays up, the second reaches 0 and tears it down, and a
// third has nothing left to release and fails.
TEST(mqClientInitialize, counts_calls_and_only_last_cleanup_tears_down) {
  ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr), MQCLIENT_OK);
  ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr), MQCLIENT_OK);
  EXPECT_EQ(mqClient_cleanup(), MQCLIENT_OK);
  EXPECT_TRUE(_mqClient_isInitialized());
  EXPECT_EQ(mqClient_cleanup(), MQCLIENT_OK);
  EXPECT_FALSE(_mqClient_isInitialized());
  EXPECT_EQ(mqClient_cleanup(), MQCLIENT_FAIL);
}

// Works only while the library is down, so it depends on each earlier test having matched its
// initialize calls with cleanups. The assertion stops the test if one did not.
TEST(mqClientInitialize, last_error_before_initialisation_is_the_fallback_record) {
  ASSERT_FALSE(_mqClient_isInitialized());
  mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->subCode, MQCLIENT_SUBCODE_INIT_NOT_CALLED);
  EXPECT_STREQ(e->errorStr, "Thread local storage for last error information not available");
}

// One name and value pair given to mqClient_initialize, and what should come of it.
struct globalPropCase {
  const char *name;
  const char *value;
  bool ok;
  const char *logged;  // a line that must appear on standard error, or ""
};

class globalProperties : public ::testing::TestWithParam<globalPropCase> {};

TEST_P(globalProperties, are_validated) {
  const globalPropCase &p = GetParam();
  // Property lists are flat: name, value, name, value, ended by a null where the next name would
  // stand.
  const char *props[] = {p.name, p.value, nullptr};
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call alone and fetched before any check, so that a
  // failing check can print what the library logged.
  mqClient_returnCode_t rc = mqClient_initialize(MQCLIENT_LOG_WARNING, props);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc == MQCLIENT_OK, p.ok) << err;
  // Only a successful initialize is paired with a cleanup, so each case leaves the library down
  // for the next one.
  if (rc == MQCLIENT_OK) {
    EXPECT_EQ(mqClient_cleanup(), MQCLIENT_OK);
  }
  EXPECT_NE(err.find(p.logged), std::string::npos) << err;
}

// The first row sets only SIZE_1, yet fails: SIZE_0 already stands at 10240 and must be strictly
// smaller. The second shows that names match in any case and that hexadecimal is read. A bad value
// of a known property fails the call, while an unknown GLOBAL_ name only logs a line and still
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    table, globalProperties,
    ::testing::Values(
        globalPropCase{"GLOBAL_DBQUANTA_SIZE_1", "10240", false,
                       "Global configuration property GLOBAL_DBQUANTA_SIZE_0 (value 10240) must be less "
                       "than GLOBAL_DBQUANTA_SIZE_1 (value 10240)"},
        globalPropCase{"global_dbquanta_size_0", "0x1000", true, ""},
        globalPropCase{"GLOBAL_DBQUANTA_SIZE_0", "12kb", false,
                       "Global configuration property 'GLOBAL_DBQUANTA_SIZE_0' had invalid value '12kb'"},
        globalPropCase{"GLOBAL_MAXPOOLMEM", "0", false, "had invalid value '0'"},
        globalPropCase{"GLOBAL_FOO", "1", true, "Ignoring unknown global configuration property: 'GLOBAL_FOO'"},
        globalPropCase{"OTHER_THING", "x", true, ""},
        globalPropCase{"GLOBAL_SSL_LIB", "libssl.so.3", true, ""}));

// A refused call must change nothing: the library stays down and the filter level is still NOTICE,
// not the 8 passed in.
TEST(mqClientInitialize, rejects_log_level_above_debug) {
  EXPECT_EQ(mqClient_initialize((mqClient_logLevel_t)8, nullptr), MQCLIENT_FAIL);
  EXPECT_FALSE(_mqClient_isInitialized());
  EXPECT_EQ(_mqClient_log_sdkFilterLevel_g.load(), MQCLIENT_LOG_NOTICE);
}

TEST(mqClientInitialize, null_property_value_fails) {
  // The first null sits in a value's place and must be reported as a missing value, not taken for
  // the end of the list; the second null is the real end.
  const char *props[] = {"GLOBAL_SSL_LIB", nullptr, nullptr};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(mqClient_initialize(MQCLIENT_LOG_WARNING, props), MQCLIENT_FAIL);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Global configuration property: 'GLOBAL_SSL_LIB' has null data value pointer"),
            std::string::npos)
      << err;
}

using mqClientVersion = mqClientLibrary;

TEST_F(mqClientVersion, reports_the_same_record_every_call) {
  mqClient_versionInfo_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(mqClient_version_get(&a), MQCLIENT_OK);
  ASSERT_EQ(mqClient_version_get(&b), MQCLIENT_OK);
  // Compares addresses, not contents: both calls must hand out the same record.
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a->version_p, "7.25.0.10");
  EXPECT_STREQ(a->dateTime_p, "Apr 12 2023 18:04:44");
  EXPECT_STREQ(a->variant_p, "Darwin-arm64_opt - C SDK");
  EXPECT_EQ(mqClient_version_get(nullptr), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_NULL_PTR);
  EXPECT_EQ(lastErrorText(), "Null version info pointer in mqClient_version_get");
}

// Several tables are probed at their last known value and one past it: subcodes at 158 and 159,
// session states at 7 and 8, session events at 20 and 21. The lowest int is written as -2147483647
// - 1 because 2147483648 does not fit an int.
TEST(mqClientCodes, texts_of_known_and_unknown_values) {
  struct row {
    std::string got;  // copied at once: unknown texts share a small ring
    const char *want;
  } rows[] = {
      {_mqClient_returnCodeText(-1), "Fail"},
      {_mqClient_returnCodeText(8), "Rollback"},
      {_mqClient_returnCodeText(-2), "Unknown (-2)"},
      {_mqClient_subCodeName(0), "MQCLIENT_SUBCODE_OK"},
      {_mqClient_subCodeName(10), "MQCLIENT_SUBCODE_TIMEOUT"},
      {_mqClient_subCodeName(87), "MQCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT"},
      {_mqClient_subCodeName(158), "MQCLIENT_SUBCODE_REPLAY_ANONYMOUS_NOT_SUPPORTED"},
      {_mqClient_subCodeName(159), "Unknown (159)"},
      {_mqClient_subCodeName(-2147483647 - 1), "Unknown (-21474"},  // cut at 15 characters
      {_mqClient_sessionStateText(7), "FAILED_NO_RETRY"},
      {_mqClient_sessionStateText(8), "UNKNOWN (8)"},
      {_mqClient_channelStateText(11), "SWITCHING_TRANSPORTS"},
      {_mqClient_transportProtocolText(4), "HTTP"},
      {_mqClient_transportProtocolText(0), "UNKNOWN_PROTO (0)"},
      {_mqClient_sessionEventText(20), "Session Renumbered and Republished messages on reconnect"},
      {_mqClient_sessionEventText(21), "Unknown (21)"},
  };
  for (const row &r : rows) EXPECT_EQ(r.got, r.want);
  // Checked while compiling, so an enumerator inserted or removed earlier in the list stops the
  // build instead of shifting the numbers silently.
  static_assert(MQCLIENT_SUBCODE_UNKNOWN_FLOW_NAME == 94);
  static_assert(MQCLIENT_SUBCODE_COMMUNICATION_ERROR == 14);
}

TEST(mqClientCodes, unknown_texts_stay_valid_per_thread) {
  const char *mine = _mqClient_returnCodeText(-5);
  // The join makes sure the other thread has formatted its own unknown text before the first
  // pointer is read again; a buffer shared between threads could now hold -6.
  std::thread([] { _mqClient_returnCodeText(-6); }).join();
  EXPECT_STREQ(mine, "Unknown (-5)");
}

using mqClientLastError = mqClientLibrary;

struct responseCase {
  int32_t cls;
  int32_t code;
  const char *text;
  mqClient_subCode_t want;
};

// The class picks the table, then code and text pick the row. Under class 0, code 401 gives the
// certificate subcode for its known text and LOGIN_FAILURE for other wording. Text after a known
// phrase does no harm, as in "Message VPN Unavailable now". Responses without a row end in the
// class's own OTHER subcode, such as DATA_OTHER for 1/404.
TEST_F(mqClientLastError, router_responses_map_through_their_class_tables) {
  const responseCase cases[] = {
      {0, 401, "Certificate Expired", MQCLIENT_SUBCODE_CLIENT_CERTIFICATE_DATE_INVALID},
      {0, 401, "Who are you", MQCLIENT_SUBCODE_LOGIN_FAILURE},
      {0, 500, "Odd", MQCLIENT_SUBCODE_CONTROL_OTHER},
      {0, 403, "Browsing Not Supported on Partitioned Queue", (mqClient_subCode_t)159},
      {0, 503, "Message VPN Unavailable now", MQCLIENT_SUBCODE_MSG_VPN_UNAVAILABLE},
      {1, 400, "Topic Parse Error", MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX},
      {1, 200, "OK", MQCLIENT_SUBCODE_OK},
      {1, 404, "Nope", MQCLIENT_SUBCODE_DATA_OTHER},
      {2, 400, "Topic already exists here", MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT},
      // Case-sensitive: only the "Subscription Already Exists" row matches.
      {2, 400, "Subscription Already Exists", MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT},
      {2, 400, "Topic Already Exists", MQCLIENT_SUBCODE_SUBSCRIPTION_OTHER},
      {2, 401, "", MQCLIENT_SUBCODE_LOGIN_FAILURE},
      {3, 400, "Transport session not found", MQCLIENT_SUBCODE_COMMUNICATION_ERROR},
      {4, 503, "Replay Failed", MQCLIENT_SUBCODE_REPLAY_FAILED},
      {4, 503, "Service Unavailable", MQCLIENT_SUBCODE_UNEXPECTED_UNBIND},
  };
  for (const responseCase &c : cases) {
    SCOPED_TRACE(c.text);
    // The last argument names a subcode that is not to be stored. No row maps to -1, so even the
    // 200 response is stored and the call returns 1.
    EXPECT_EQ(_mqClient_error_storeRouterResponse(c.cls, c.code, c.text, -1), 1);
    EXPECT_EQ(lastSubCode(), c.want);
    EXPECT_EQ(mqClient_getLastErrorInfo()->responseCode, c.code);
    EXPECT_EQ(lastErrorText(), c.text);
  }
}

TEST_F(mqClientLastError, success_response_stores_nothing_when_asked) {
  // Plants an error first, so that a response wrongly stored would be seen to replace it.
  _mqClient_error_setSubCode(MQCLIENT_SUBCODE_TIMEOUT, "earlier");
  EXPECT_EQ(_mqClient_error_storeRouterResponse(0, 200, "OK", MQCLIENT_SUBCODE_OK), 0);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TIMEOUT);
  // Class 7 has no table, so the result is INTERNAL_ERROR. That differs from the subcode 0 to be
  // skipped, and the record is stored despite the code 200.
  EXPECT_EQ(_mqClient_error_storeRouterResponse(7, 200, "OK", 0), 1);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_INTERNAL_ERROR);
  EXPECT_EQ(lastErrorText(), "Invalid error class of 7");
}

TEST_F(mqClientLastError, long_text_is_cut_to_255_and_reset_clears) {
  std::string longText(300, 'x');
  _mqClient_error_setSubCode(MQCLIENT_SUBCODE_OS_ERROR, longText.c_str());
  EXPECT_EQ(lastErrorText(), std::string(255, 'x'));
  mqClient_resetLastErrorInfo();
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_OK);
  EXPECT_EQ(lastErrorText(), "");
}

// A new thread starts with an empty record, and what it stores leaves the main thread's untouched.
TEST_F(mqClientLastError, is_kept_per_thread_and_restored_by_copy) {
  _mqClient_error_setSubCode(MQCLIENT_SUBCODE_TIMEOUT, "main thread");
  mqClient_errorInfo_t fromOther{};
  std::thread([&] {
    EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_OK);
    _mqClient_error_setSubCode(MQCLIENT_SUBCODE_LOGIN_FAILURE, "other thread");
    // Copies the record itself, not the pointer, because the record belongs to this thread and may
    // not outlive it.
    fromOther = *mqClient_getLastErrorInfo();
  }).join();
  EXPECT_EQ(lastErrorText(), "main thread");
  // Overwrites the calling thread's record with the copy, which carries an error from one thread
  // to another.
  _mqClient_error_restore(&fromOther);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_LOGIN_FAILURE);
  EXPECT_EQ(lastErrorText(), "other thread");
}

}  // namespace
