// Shared fixture: the library initialised around each test, at a quiet
// log level so that expected failures do not flood the test output.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "mqClient.h"
#include "impl/mqClientContextInt.h"
#include "impl/mqClientInt.h"

class mqClientLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr), MQCLIENT_OK); }
  void TearDown() override { EXPECT_EQ(mqClient_cleanup(), MQCLIENT_OK); }

  static std::string lastErrorText() { return mqClient_getLastErrorInfo()->errorStr; }
  static mqClient_subCode_t lastSubCode() { return mqClient_getLastErrorInfo()->subCode; }

  // A context; with its own thread when asked.
  static mqClient_opaqueContext makeContext(bool ownThread, const char *timeRes = "10") {
    const char *props[] = {"CONTEXT_CREATE_THREAD", ownThread ? "1" : "0", "CONTEXT_TIME_RES_MS",
                           timeRes, nullptr};
    mqClient_context_createFuncInfo_t fi = {};
    mqClient_opaqueContext ctx = nullptr;
    EXPECT_EQ(mqClient_context_create(props, &ctx, &fi, sizeof fi), MQCLIENT_OK) << lastErrorText();
    return ctx;
  }
};
