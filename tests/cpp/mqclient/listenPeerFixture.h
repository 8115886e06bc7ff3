// A listener facing peers that are not sessions of ours: the peer scripts
// of tests/fixtures/peers run as child processes (with the local router's
// codec on their path), and what the listener logs of them goes to a log
// of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "listenFixture.h"
#include "routerFixture.h"
#include "tlsTestHarness.h"

namespace vntest {

// Runs a command; its stdout.
inline std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A peer script of tests/fixtures/peers with its arguments, stopped after
// the seconds given.
inline std::string peerScript(const std::string &script, const std::string &args, int seconds = 20) {
  return "PYTHONPATH='" VN_TEST_SOURCE_DIR "' timeout " + std::to_string(seconds) + " python3 '" VN_TEST_SOURCE_DIR
         "/tests/fixtures/peers/" + script + "' " + args + " 2>&1";
}

}  // namespace vntest

class ListenPeerTest : public ListenTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tlstest::certDir().empty()) << "make_certs.sh failed";
    ListenTest::SetUp();
    log_ = dir_.file("log.txt");
    ASSERT_EQ(_mqClient_log_setFile(log_.c_str()), 0);
    _mqClient_log_setFilterLevel(MQCLIENT_LOG_CATEGORY_ALL, MQCLIENT_LOG_NOTICE);
  }
  void TearDown() override {
    ListenTest::TearDown();
    _mqClient_log_setFile(nullptr);
  }

  // How many log lines hold the text (and, when given, are of that level:
  // a line reads "<category> <level> <time> <text>").
  int logLines(const std::string &text, const std::string &level = "") {
    std::ifstream f(log_);
    std::string line;
    int n = 0;
    while (std::getline(f, line))
      n += line.find(text) != std::string::npos &&
           (level.empty() || line.compare(line.find(' ') + 1, level.size() + 1, level + " ") == 0);
    return n;
  }

  // The listener still serves a good peer after a bad one.
  void expectGoodPeerServed(const std::string &scheme, const std::vector<std::string> &extra = {}) {
    Client &c = addClient(scheme, extra);
    EXPECT_EQ(mqClient_session_connect(c.session), MQCLIENT_OK) << lastErrorText();
    EXPECT_EQ(request(c.session, "svc", "after"), "re:after");
  }

  vntest::ScratchDir dir_;
  std::string log_;
};
