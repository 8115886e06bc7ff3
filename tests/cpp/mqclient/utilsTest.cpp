// Unescaping, subscription lists and secret property values.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "impl/mqClientUtils.h"
#include "substrateFixture.h"

namespace {

using mqClientUtils = mqClientLibrary;

// One input for the unescape function with its expected result; the expected text is also the
// success flag, so a row cannot ask for both a failure and some output.
struct unescapeCase {
  const char *in;
  const char *out;  // nullptr: must fail
};

TEST_F(mqClientUtils, unescape_table) {
  // Hex takes two digits and octal three: \x41 and \101 both come to 65, the letter A. Sequences
  // that are unknown or cut short, such as \q, \x4 or a lone final backslash, are copied as they
  // stand and still succeed. Only a sequence that yields NUL is refused, since it would end the C
  // string early.
  const unescapeCase cases[] = {
      {"plain", "plain"},
      {"a\\\\b", "a\\b"},
      {"\\x41\\101", "AA"},
      {"\\n\\t\\r\\a\\b\\f\\v", "\n\t\r\a\b\f\v"},
      {"tail\\", "tail\\"},
      {"\\q", "\\q"},
      {"\\x4", "\\x4"},
      {"\\12", "\\12"},
      {"\\x00", nullptr},
      {"\\000", nullptr},
  };
  for (const unescapeCase &c : cases) {
    SCOPED_TRACE(c.in);
    // Filled beforehand so that the empty string expected after a failure proves the call cleared
    // the buffer.
    char out[64] = "junk";
    int rc = mqClient_utils_unescape(c.in, out, sizeof out);
    if (c.out) {
      EXPECT_EQ(rc, 0) << lastErrorText();
      EXPECT_STREQ(out, c.out);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(out, "");
      EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    }
  }
  char out[8];
  mqClient_utils_unescape("\\x00", out, sizeof out);
  EXPECT_EQ(lastErrorText(),
            "Invalid escape sequence (NUL character result) at input index 0 for input '\\x00' in "
            "mqClient_utils_unescape()");
}

TEST_F(mqClientUtils, unescape_output_size_is_exact_and_in_place_works) {
  // The result needs 4 bytes, three letters and the NUL, though the input has 6 characters: the
  // size is held against the output, not the input.
  char exact[4];
  EXPECT_EQ(mqClient_utils_unescape("\\x41bc", exact, sizeof exact), 0);
  EXPECT_STREQ(exact, "Abc");
  // Three bytes would take the letters but not their terminator, so the call fails and leaves an
  // empty string rather than a cut one.
  char small[3] = "zz";
  EXPECT_EQ(mqClient_utils_unescape("\\x41bc", small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(lastErrorText(),
            "Output buffer of size 3 not large enough for input string '\\x41bc' in mqClient_utils_unescape()");
  // Input and output may be the same buffer here; the two characters of \t shrink to one, so
  // writing stays behind reading.
  char inPlace[] = "a\\tb";
  EXPECT_EQ(mqClient_utils_unescape(inPlace, inPlace, sizeof inPlace), 0);
  EXPECT_STREQ(inPlace, "a\tb");
}

using topics = std::vector<std::pair<std::string, uint32_t>>;

// Parser callback that appends each pair to the vector behind user_p, which must be a topics
// object. Returning 0 lets the parser go on.
int collect(const char *topic, uint32_t flags, void *user_p) {
  static_cast<topics *>(user_p)->emplace_back(topic, flags);
  return 0;
}

struct listCase {
  const char *in;
  uint32_t parseFlags;
  int rc;
  // What the callback received, in order, including entries handed over before a later one failed.
  topics delivered;
  const char *error;  // "" when rc is 0
};

TEST_F(mqClientUtils, subscription_list_table) {
  // Flags are ORed together: 1 with RX_ALL_DTO gives 5, so the name adds 4, and 0x10, 4 and 2 give
  // 0x16. Names match in either case. Offsets count from 0 in the whole list, so the last comma of
  // "a,b," is at 3.
  const listCase cases[] = {
      {"a/b,c/d", 0, 0, {{"a/b", 0}, {"c/d", 0}}, ""},
      {"t;1 | RX_ALL_DTO", 0, 0, {{"t", 5}}, ""},
      {"t;0x10|rx_all_dto|2", 0, 0, {{"t", 0x16}}, ""},
      {"a,b,", 0, -1, {{"a", 0}, {"b", 0}}, "Unexpected comma found at offset 3 (test)"},
      {",a", 0, -1, {}, "Unexpected comma found at offset 0 (test)"},
      {"a,,b", 0, -1, {{"a", 0}}, "Unexpected comma found at offset 2 (test)"},
      {";1", 0, -1, {}, "Unexpected semicolon found at offset 0 (test)"},
      {"t;", 0, -1, {}, "Unexpected semicolon found at offset 1 (test)"},
      {"t;-1", 0, -1, {}, "Bad flags value '-1' found at offset 2 (test)"},
      {"t;FOO", 0, -1, {}, "Bad flags value 'FOO' found at offset 2 (test)"},
      {"t;1&2", 0, -1, {}, "Bad flag separator character '&' found at offset 3 (test)"},
      {"t;1", MQCLIENT_UTILS_PARSE_NO_FLAGS, 0, {{"t;1", 0}}, ""},
      {"a\\x41", 0, 0, {{"aA", 0}}, ""},
      {"a\\x41", MQCLIENT_UTILS_PARSE_NO_ESCAPES, 0, {{"a\\x41", 0}}, ""},
      {"ok,bad\\000", 0, -1, {{"ok", 0}}, "Bad escape processing found in sub-string starting at offset 3 (test)"},
      {"", 0, 0, {}, ""},
  };
  for (const listCase &c : cases) {
    SCOPED_TRACE(c.in);
    topics got;
    EXPECT_EQ(mqClient_utils_parseSubscriptionList(c.in, collect, &got, c.parseFlags, "(test)"), c.rc);
    EXPECT_EQ(got, c.delivered);
    if (c.rc != 0) {
      EXPECT_EQ(lastErrorText(), c.error);
    }
  }
}

TEST_F(mqClientUtils, subscription_list_stops_at_callback_result) {
  int calls = 0;
  // Captures nothing, so it converts to a plain function pointer; the count travels through the
  // user pointer instead. The nonzero 42 must end the parse and come back unchanged, leaving "c"
  // undelivered.
  auto stopAtSecond = [](const char *, uint32_t, void *u) { return ++*static_cast<int *>(u) == 2 ? 42 : 0; };
  EXPECT_EQ(mqClient_utils_parseSubscriptionList("a,b,c", stopAtSecond, &calls, 0, ""), 42);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(mqClient_utils_parseSubscriptionList(nullptr, stopAtSecond, &calls, 0, ""), -1);
}

TEST(mqClientPropLog, secrets_are_hidden) {
  EXPECT_STREQ(_mqClient_propValueForLog("session_password", "pw"), "<hidden>");
  EXPECT_STREQ(_mqClient_propValueForLog("SESSION_OIDC_ID_TOKEN", "t"), "<hidden>");
  EXPECT_STREQ(_mqClient_propValueForLog("SESSION_HOST", "h1"), "h1");
  EXPECT_STREQ(_mqClient_propValueForLog("SESSION_HOST", nullptr), "<Null Value>");
  EXPECT_STREQ(_mqClient_propValueForLog(nullptr, "v"), "<NULL Property>");
  // The name is judged before the value: a secret property prints as hidden even when its value is
  // null, so the log does not tell whether it was set.
  EXPECT_STREQ(_mqClient_propValueForLog("SESSION_PASSWORD", nullptr), "<hidden>");
}

TEST_F(mqClientUtils, field_from_list) {
  // Both pointers are reused by the calls below, so a null next after "only" shows that the call
  // overwrote the earlier "second".
  const char *end = nullptr, *next = nullptr;
  const char *two = "first,second";
  EXPECT_EQ(_mqClient_getFieldFromList(two, &end, &next, ','), 0);
  EXPECT_EQ(std::string(two, end), "first");
  EXPECT_STREQ(next, "second");
  EXPECT_EQ(_mqClient_getFieldFromList("only", &end, &next, ','), 0);
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(_mqClient_getFieldFromList("name,", &end, &next, ','), -1);
  EXPECT_EQ(next, nullptr);
  // An empty first field is an error, yet next still points past the delimiter; with the trailing
  // delimiter above there is nothing left and next is null.
  EXPECT_EQ(_mqClient_getFieldFromList(",name", &end, &next, ','), -1);
  EXPECT_STREQ(next, "name");
  EXPECT_EQ(_mqClient_getFieldFromList("", &end, &next, ','), -1);
}

}  // namespace
