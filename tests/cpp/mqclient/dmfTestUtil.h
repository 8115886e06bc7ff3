// Helpers for the wire-codec and message tests: hex byte vectors, the
// library initialised around each test, and a check that every message,
// container and data block taken from the pools went back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "impl/mqClientDmf.h"
#include "impl/mqClientInt.h"
#include "impl/mqClientMsg.h"
#include "mqClient.h"

using Bytes = std::vector<uint8_t>;

// "03 8D 00 FF" -> bytes; blanks are ignored.
inline Bytes hex(const char *text) {
  Bytes out;
  int hi = -1;
  for (const char *p = text; *p; p++) {
    int v;
    if (*p >= '0' && *p <= '9') v = *p - '0';
    else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back((uint8_t)(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes text(const std::string &s, bool nul = false) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

inline Bytes be32(uint32_t v) {
  return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string dump(const Bytes &b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  return s;
}

class dmfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr), MQCLIENT_OK);
    _mqClient_dmfSession_init(&session_);
    session_.name = "(c1,s1)_vpn";
    session_.description = "desc";
  }
  void TearDown() override {
    // Every record handed out must be back before the pools are drained.
    _mqClient_msgPoolInfo_t &p = _mqClient_msgPoolInfo_g;
    EXPECT_EQ(p.msgsInUse.load(), 0) << "messages leaked";
    EXPECT_EQ(p.containersInUse.load(), 0) << "containers leaked";
    for (int i = 0; i <= _MQCLIENT_DB_CLASSES; i++)
      EXPECT_EQ(p.blocksInUse[i].load(), 0) << "data blocks leaked in class " << i;
    EXPECT_EQ(mqClient_cleanup(), MQCLIENT_OK);
  }
  static std::string lastError() { return mqClient_getLastErrorInfo()->errorStr; }
  static mqClient_subCode_t lastSubCode() { return mqClient_getLastErrorInfo()->subCode; }

  _mqClient_dmfSession_t session_;
};
