#pragma once
// StreamSink: where a client's subscribed messages go when something takes
// them straight off the reading thread instead of the subscription channel.
//
// The messaging client shows the sink each subscribed direct message as a
// ReceivedView first (take): the topic, the attachment and the user
// properties read in place from the receive buffer, with no message handle
// and no maps. A message the sink does not take from the view becomes an
// MqMsg and reaches the sink again (take_message); replies, requests (a
// message with a reply-to) and inbox messages never reach it. After the
// messages of one socket read (or of the reads that follow at once a read
// that filled the buffer), end_of_read: what the read brought can be
// handed on as one batch.
//
// Threads: all three run on the thread that reads the session's socket
// (the context thread, or a requester waiting for its reply that reads it
// meanwhile), one message at a time, and must not block. One sink serves
// one session.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mqClientSession.h"
#include "mqbind/mqmsg.h"

namespace velvona::bind {

// A received message as the parser left it. Valid only during take().
class ReceivedView {
 public:
  explicit ReceivedView(const mqClient_rxView_t &v) : v_(v) {}
  std::string_view topic() const { return {v_.topic_p, v_.topicLen}; }
  // The binary attachment; empty when it has none.
  std::span<const std::uint8_t> payload() const {
    return {reinterpret_cast<const std::uint8_t *>(v_.attachment_p), v_.attachmentLen};
  }
  // The string user property `name`; none when the message has no such
  // property, when it is not a string, or when its map does not read.
  std::optional<std::string_view> user_prop(const char *name) const;
  // Whether user_prop(name) is `value` (which holds no NUL). Asked of every
  // message: the view's first property answers it when that one is `name`.
  bool user_prop_is(std::string_view name, std::string_view value) const {
    if (v_.firstPropName_p != nullptr && std::string_view(v_.firstPropName_p, v_.firstPropNameLen) == name)
      return std::string_view(v_.firstPropValue_p, v_.firstPropValueLen) == value;
    return user_prop_is_walked(name, value);
  }

 private:
  bool user_prop_is_walked(std::string_view name, std::string_view value) const;

  const mqClient_rxView_t &v_;
};

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // True when the sink took the message (or dropped it on purpose); false
  // sends it on as an MqMsg.
  virtual bool take(const ReceivedView &msg) = 0;
  // A subscribed message the view did not take.
  virtual void take_message(MqMsg msg) = 0;
  // The read that brought the messages taken since the last call is done.
  virtual void end_of_read() = 0;
};

}  // namespace velvona::bind
