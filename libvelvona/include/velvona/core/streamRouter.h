#pragma once

// The stream router: the stream sink (mqbind/streamSink.h) of a library
// client's messaging session, which fills the stream channels on the thread
// that reads the session's socket, with nothing in between.
//
// Each subscribed message is routed as it is parsed: a MessagePack message
// (user property "ct" = "msgpack") on a stream topic is copied straight
// from the receive buffer into a record of its kind (and indexed there,
// unless its channels leave that to their consumers), which waits in that
// kind's batch; any other message goes the legacy road (dispatch_one). When
// the socket read that brought them is parsed (or sooner, when reads that
// follow a full one fill a batch's vector), each kind's batch goes into
// its channel at once: one hold of the channel's lock, and a wake only for
// a consumer that waits on an empty channel. A batch sent before the end
// of the read wakes nobody: the end wakes the kind's consumer once. A full channel drops its
// oldest records and counts them (streamBound.h).
//
// A channel without receivers ends the dispatch, as before: one "Failed to
// send ..." line, then every later message is dropped.
//
// One router per session; its calls come from that session's reading
// thread only, so nothing in it locks.

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "mqbind/streamSink.h"
#include "velvona/core/streamChannels.h"

namespace velvona {

class StreamRouter final : public bind::StreamSink {
 public:
  explicit StreamRouter(StreamChannels channels);

  bool take(const bind::ReceivedView &msg) override;
  void take_message(bind::MqMsg msg) override;
  void end_of_read() override;

 private:
  template <StreamKind K>
  std::vector<StreamRecordOf<K>> &batch() {
    return std::get<static_cast<std::size_t>(K)>(batches_);
  }
  // Sends kind K's batch; `wake` false from the middle of a read, whose
  // end wakes the kind's consumer once (quiet_).
  template <StreamKind K>
  void flush(bool wake);
  // The exchange of a stock topic: a feed sends runs of one contract, so
  // the last topic's answer is kept (for a topic of up to 64 bytes; a
  // longer one is read each time).
  Exchange stock_exchange(std::string_view topic);
  // The same, read from the topic, which is kept with its answer.
  Exchange read_stock_exchange(std::string_view topic);

  StreamChannels out_;
  std::tuple<std::vector<StreamRecordOf<StreamKind::TickStk>>,
             std::vector<StreamRecordOf<StreamKind::TickFop>>,
             std::vector<StreamRecordOf<StreamKind::BidAskStk>>,
             std::vector<StreamRecordOf<StreamKind::BidAskFop>>,
             std::vector<StreamRecordOf<StreamKind::QuoteStk>>,
             std::vector<StreamRecordOf<StreamKind::QuoteFop>>>
      batches_;
  bool ended_ = false;
  // Bit k: kind k's channel got records this read without a wake.
  unsigned quiet_ = 0;
  static constexpr std::size_t kNoTopic = ~std::size_t{0};
  char last_stock_topic_[64];
  std::size_t last_stock_topic_len_ = kNoTopic;  // kNoTopic: nothing kept
  Exchange last_stock_exchange_ = Exchange::TSE;
};

}  // namespace velvona
