#pragma once
// What the wrapper's suites against the local router share: the session
// properties of its login, a request to the local broker, and a message's
// attachment as text.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mqbind/mqclient.h"

namespace velvona::bind::routertest {

// The local router's login on `host`, compressed at level 5.
inline SessionProps props_for(const std::string &host, const std::string &client_name) {
  SessionProps p;
  p.host = host;
  p.vpn_name = "velvona";
  p.username = "velvona";
  p.password = "localrouter-password";
  p.client_name = client_name;
  p.compression_level = u32_to_cstring(5);
  p.connect_timeout_ms = u32_to_cstring(3000);
  p.connect_retries = i32_to_cstring(1);
  p.reapply_subscriptions = flag_to_cstring(true);
  return p;
}

inline const std::vector<std::uint8_t> kPayload = {0x81, 0xa1, 'a', 0x01};  // {"a": 1}

// A request to `topic` as the library sends one, with the next correlation id.
inline MqMsg request_to(MqClient &mq, const std::string &topic) {
  MqMsg m = MqMsg::create().value();
  m.set_destination({DestType::Topic, topic});
  EXPECT_EQ(m.set_deliver_to_one(true), MqReturnCode::Ok);
  EXPECT_EQ(m.set_binary_attachment(kPayload), MqReturnCode::Ok);
  m.set_user_prop("ct", "msgpack");
  m.set_correlation_id(mq.next_request_id().view());
  return m;
}

inline std::string attachment_text(const MqMsg &m) {
  auto a = m.get_binary_attachment();
  return a ? std::string(a->begin(), a->end()) : std::string();
}

}  // namespace velvona::bind::routertest
