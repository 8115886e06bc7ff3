// Log-line layout, filtering and the log-and-set-error path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "routerFixture.h"
#include "substrateFixture.h"

namespace {

// Checks the layout of a log line, the level filter of each log category, and the storing of an
// error's text when its line is logged or filtered out. The fixture starts the library at NOTICE
// and sends the process-wide log to a scratch file; a test then logs something and reads the file
// back through contents(). threadHex() builds the thread part of the expected prefix, so the
// expectation holds on the thread that logs.
std::string threadHex() {
  char buf[32];
  snprintf(buf, sizeof buf, "(%08llx) ", _mqClient_threadIdNumber());
  return buf;
}

TEST(mqClientLogPrefix, file_line_and_thread_fill_36_columns) {
  // The field is 36 wide because 30 characters of name, a colon and 5 digits fill it exactly. The
  // line number is not cut: with 1234567 the head grows to 38 columns and the thread part moves
  // right.
  struct row {
    const char *file;
    int line;
    const char *head;  // expected "file:line" part, padded to column 36
  } rows[] = {
      {"/a/b/short.cpp", 42, "short.cpp:42                        "},
      {"noSlash.cpp", 7, "noSlash.cpp:7                       "},
      // Cut to 30 characters: the line still ends the 36-column field.
      {"/x/abcdefghijklmnopqrstuvwxyz0123456789.cpp", 12345, "abcdefghijklmnopqrstuvwxyz0123:12345"},
      {"/x/abcdefghijklmnopqrstuvwxyz0123456789.cpp", 1234567, "abcdefghijklmnopqrstuvwxyz0123:1234567"},
  };
  for (const row &r : rows) {
    char buf[256];
    int n = _mqClient_log_formatPrefix(buf, sizeof buf, r.file, r.line);
    std::string want = std::string(r.head) + " " + threadHex();
    EXPECT_EQ(std::string(buf, (size_t)n), want);
  }
}

class mqClientLogFile : public mqClientLibrary {
 protected:
  void SetUp() override {
    ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_NOTICE, nullptr), MQCLIENT_OK);
    // A folder of this process's own: test programs run side by side.
    path_ = dir_.file("log.txt");
    ASSERT_EQ(_mqClient_log_setFile(path_.c_str()), 0);
  }
  void TearDown() override {
    // The log has to leave the file before the file is removed, and both come before the library's
    // own teardown.
    _mqClient_log_setFile(nullptr);
    remove(path_.c_str());
    mqClientLibrary::TearDown();
  }
  std::string contents() {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  vntest::ScratchDir dir_;
  std::string path_;
};

TEST_F(mqClientLogFile, lines_carry_category_level_time_and_prefix) {
  MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "hello %d", 5);
  std::string text = contents();
  EXPECT_EQ(text.rfind("SDK WARNING ", 0), 0u) << text;
  EXPECT_NE(text.find("logLineTest.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(threadHex() + "hello 5\n"), std::string::npos) << text;
}

TEST_F(mqClientLogFile, filtered_error_is_not_written_but_still_stored) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "suppressed");
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_DEBUG, "quiet failure %s", "x");
  // An empty file covers both calls above: INFO and DEBUG lie below the NOTICE filter set in
  // SetUp.
  EXPECT_EQ(contents(), "");
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_TIMEOUT);
  EXPECT_EQ(lastErrorText(), "quiet failure x");
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR, "loud %d", 1);
  EXPECT_NE(contents().find("SDK ERROR "), std::string::npos);
  EXPECT_EQ(lastErrorText(), "loud 1");
}

TEST_F(mqClientLogFile, over_long_message_is_cut_and_error_text_kept_to_255) {
  std::string big(5000, 'y');
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR, "%s", big.c_str());
  // The stored text and the log line have separate limits: of 5000 characters the error keeps 255,
  // while the line may run up to the line buffer's size.
  EXPECT_EQ(lastErrorText(), std::string(255, 'y'));
  std::string text = contents();
  // One line, bounded by the 2048-byte line buffer.
  EXPECT_LT(text.size(), 2048u + 100u);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(mqClientLogFile, app_category_has_its_own_filter) {
  _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_APP, MQCLIENT_LOG_DEBUG);
  MQCLIENT_LOG_APP(MQCLIENT_LOG_DEBUG, "app detail");
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "sdk detail");
  std::string text = contents();
  EXPECT_NE(text.find("APP DEBUG "), std::string::npos) << text;
  EXPECT_EQ(text.find("sdk detail"), std::string::npos) << text;
}

TEST_F(mqClientLogFile, unwritable_log_file_is_refused_with_os_error) {
  EXPECT_EQ(_mqClient_log_setFile("/nonexistent-dir/x/log.txt"), -1);
  EXPECT_EQ(lastSubCode(), MQCLIENT_SUBCODE_OS_ERROR);
  EXPECT_EQ(lastErrorText(),
            "Could not open file name '/nonexistent-dir/x/log.txt' for write, error = 'No such file or "
            "directory (2)'");
}

}  // namespace
