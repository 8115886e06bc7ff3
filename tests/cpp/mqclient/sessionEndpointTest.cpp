// Endpoint descriptions from ENDPOINT_* property lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impl/mqClientSessionInt.h"
#include "substrateFixture.h"

namespace {

// Checks how a property list of alternating names and values becomes an endpoint description, and
// which error code and text a refused list leaves behind. The tests hand their pairs to
// `provision`, which fills the one `e_` of the running test, and then read its fields and marks.
// Several tests provision `e_` more than once, so they also rely on a later call replacing what an
// earlier one stored. No session or context is created.
class SessionEndpointTest : public mqClientLibrary {
 protected:
  int provision(const std::vector<std::string> &pairs, int32_t defaultId = 1) {
    // The array only borrows the characters of `pairs`, which is enough because the strings
    // outlive the call. The closing null ends the list; without it the reader would run past the
    // array.
    std::vector<const char *> arr;
    for (const auto &p : pairs) arr.push_back(p.c_str());
    arr.push_back(nullptr);
    return _mqClient_session_endpointProvision(&e_, arr.data(), defaultId);
  }
  // Sums the flags that tell a given property from a defaulted one: 0 means none was given, 7 that
  // each of these was. Name, id and durability are not counted here.
  int marksSet() const {
    return e_.respectsMsgTtlSet + e_.permissionSet + e_.accessTypeSet + e_.quotaMbSet + e_.maxMsgSizeSet +
           e_.discardBehaviorSet + e_.maxMsgRedeliverySet;
  }
  _mqClient_endpointProps_t e_{};
};

TEST_F(SessionEndpointTest, DefaultsWithoutAListOrWithOnlyOtherNames) {
  ASSERT_EQ(_mqClient_session_endpointProvision(&e_, nullptr, 3), 0);
  EXPECT_STREQ(e_.name, "");
  EXPECT_EQ(e_.endpointId, 3);
  EXPECT_EQ(e_.durable, 1);
  EXPECT_EQ(e_.respectsMsgTtl, 0);
  EXPECT_EQ(marksSet(), 0);
  // Names of other families are skipped, their values never looked at.
  ASSERT_EQ(provision({"SESSION_HOST", "nowhere", "FLOW_WINDOW", "x", "ENDPOINT_UNHEARD_OF", "1"}, 2), 0);
  // The id was 3 after the first call, so the 2 shows that the default is applied afresh to a
  // struct already in use.
  EXPECT_EQ(e_.endpointId, 2);
  EXPECT_EQ(e_.durable, 1);
}

TEST_F(SessionEndpointTest, EveryPropertySetsItsFieldAndItsMark) {
  // Also covers spelling: the lower-case name is accepted, and numbers follow their prefix, so 0x3
  // is 3 and 010 is 1 * 8 + 0 = 8.
  ASSERT_EQ(provision({"endpoint_name", "orders", "ENDPOINT_ID", "0x3", "ENDPOINT_DURABLE", "0",
                       "ENDPOINT_RESPECTS_MSG_TTL", "1", "ENDPOINT_PERMISSION", "M", "ENDPOINT_ACCESSTYPE", "0x100",
                       "ENDPOINT_QUOTA_MB", "010", "ENDPOINT_MAXMSG_SIZE", "65536", "ENDPOINT_DISCARD_BEHAVIOR", "2",
                       "ENDPOINT_MAXMSG_REDELIVERY", "255"}),
            0)
      << lastErrorText();
  EXPECT_STREQ(e_.name, "orders");
  EXPECT_EQ(e_.endpointId, 3);
  EXPECT_EQ(e_.durable, 0);
  EXPECT_EQ(e_.respectsMsgTtl, 1);
  EXPECT_EQ(e_.permission, 7);
  EXPECT_EQ(e_.accessType, 2);  // the low 8 bits of 0x100 are zero
  EXPECT_EQ(e_.quotaMb, 8);     // octal
  EXPECT_EQ(e_.maxMsgSize, 65536);
  EXPECT_EQ(e_.discardBehavior, 2);
  EXPECT_EQ(e_.maxMsgRedelivery, 255);
  EXPECT_EQ(marksSet(), 7);
}

TEST_F(SessionEndpointTest, PermissionLettersMapToTheirBits) {
  // Each letter adds a bit to those of the one before: r is 1, c is 1 + 2 = 3, m is 3 + 4 = 7 and
  // d is 7 + 8 = 15. Either case of a letter works.
  for (auto [letter, bits] : std::vector<std::pair<const char *, int32_t>>{
           {"n", 0}, {"r", 1}, {"c", 3}, {"m", 7}, {"d", 15}, {"D", 15}}) {
    ASSERT_EQ(provision({"ENDPOINT_PERMISSION", letter}), 0) << letter;
    EXPECT_EQ(e_.permission, bits) << letter;
  }
}

TEST_F(SessionEndpointTest, AQueueNameLosesTheInboxPrefixOnlyForAQueue) {
  ASSERT_EQ(provision({"ENDPOINT_ID", "2", "ENDPOINT_NAME", "#P2P/QUE/jobs"}), 0);
  EXPECT_STREQ(e_.name, "jobs");
  ASSERT_EQ(provision({"ENDPOINT_NAME", "#P2P/QUE/jobs"}, 2), 0);  // the default id counts too
  EXPECT_STREQ(e_.name, "jobs");
  // An explicit id of 1 keeps the prefix as part of the name.
  ASSERT_EQ(provision({"ENDPOINT_ID", "1", "ENDPOINT_NAME", "#P2P/QUE/jobs"}), 0);
  EXPECT_STREQ(e_.name, "#P2P/QUE/jobs");
}

TEST_F(SessionEndpointTest, NameOfTheLongestLengthIsTakenOneMoreIsRefused) {
  std::string longest(250, 'q');
  ASSERT_EQ(provision({"ENDPOINT_NAME", longest}), 0);
  EXPECT_EQ(e_.name, longest);
  std::string over(251, 'q');
  ASSERT_EQ(provision({"ENDPOINT_NAME", over}), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  // The error text is cut at 255 characters. The 46 before the value leave room for 209 of its
  // 251, so the part about the length never shows.
  EXPECT_EQ(lastErrorText(), ("Endpoint property 'ENDPOINT_NAME' with value '" + over +
                              "' of string length 251 exceeds maximum length of 250")
                                 .substr(0, 255));
}

struct Refused {
  const char *name;
  const char *value;
};

class SessionEndpointRefusal : public SessionEndpointTest, public ::testing::WithParamInterface<Refused> {};

// The text repeats the value exactly as given, so an empty value or a trailing space must show
// between the quotes.
TEST_P(SessionEndpointRefusal, InvalidValueFailsWithItsText) {
  const Refused &r = GetParam();
  ASSERT_EQ(provision({r.name, r.value}), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(lastErrorText(),
            std::string("Endpoint property '") + r.name + "' has invalid value '" + r.value + "'");
}

// Covers values just outside a range (256 where 255 is accepted), one too big for 32 bits
// (4294967296 is 2^32), and trailing characters after a valid start, as in 2x. Tests are named by
// index because property names repeat.
INSTANTIATE_TEST_SUITE_P(Table, SessionEndpointRefusal,
                         ::testing::Values(Refused{"ENDPOINT_ID", "5"}, Refused{"ENDPOINT_ID", "2x"},
                                           Refused{"ENDPOINT_ID", "0"}, Refused{"ENDPOINT_ID", "-1"},
                                           Refused{"ENDPOINT_DURABLE", "1 "}, Refused{"ENDPOINT_RESPECTS_MSG_TTL", ""},
                                           Refused{"ENDPOINT_ACCESSTYPE", "yes"}, Refused{"ENDPOINT_PERMISSION", "w"},
                                           Refused{"ENDPOINT_PERMISSION", "rc"}, Refused{"ENDPOINT_QUOTA_MB", "-1"},
                                           Refused{"ENDPOINT_MAXMSG_SIZE", "12k"},
                                           Refused{"ENDPOINT_MAXMSG_SIZE", "4294967296"},
                                           Refused{"ENDPOINT_DISCARD_BEHAVIOR", "0"},
                                           Refused{"ENDPOINT_DISCARD_BEHAVIOR", "3"},
                                           Refused{"ENDPOINT_MAXMSG_REDELIVERY", "256"}),
                         [](const auto &info) { return std::to_string(info.index); });

TEST_F(SessionEndpointTest, NullValueFailsWithItsText) {
  // The list ends at a null name; a null value under a name is an error.
  const char *list[] = {"ENDPOINT_NAME", nullptr, "ENDPOINT_ID", "1", nullptr};
  // Called directly because `provision` takes strings, which cannot carry a null value. The valid
  // pair that follows does not rescue the list.
  ASSERT_EQ(_mqClient_session_endpointProvision(&e_, list, 1), MQCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_NULL_PTR);
  EXPECT_EQ(lastErrorText(), "Endpoint property: 'ENDPOINT_NAME' has null data value pointer");
}

}  // namespace
