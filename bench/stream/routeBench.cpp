// The reading thread's work per stream message, on one core: the DMF parse
// of 32 KiB of back-to-back TickSTKv1 messages (what one socket read
// brings), the receive tap's view of each, the stream router's routing and
// indexing into the kind's batch, and the batch handed to the channel at
// the end of the read. A consumer on the same thread takes the channel's
// records after each read and drops them (BM_StreamRoute/consumed), or
// nobody does and the full channel drops its oldest (BM_StreamRoute/full).
// The socket read and the wake of a consumer thread are not in it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "dmf/dmfMessages.h"
#include "impl/mqClientDmf.h"
#include "impl/mqClientInt.h"
#include "impl/mqClientMsg.h"
#include "mqClientMsg.h"
#include "mqClientSession.h"
#include "support/allocCounter.h"
#include "support/benchMain.h"
#include "velvona/core/streamRouter.h"

namespace {

using namespace velvona;

constexpr std::uint32_t kChunkBytes = 32 * 1024;

// A TickSTKv1 of 120 bytes, as the benchmark peer streams it.
const char kTickHex[] =
    "dc001da432333330aa323032342f30312f3035aa30393a30303a30352e35a3353930a63539332e3235a53539352e"
    "35a3363030a3353930a737313436303030aa313230303030302e3530cf0123456789abcdefcd0bb80102a4352e35"
    "30d0a3cd03e8cd07d01e2807a3353935a0a130a4302e303003a0c2c3";

std::string fromHex(const char *hex) {
  std::string out;
  for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    char b[3] = {hex[i], hex[i + 1], 0};
    out.push_back((char)strtol(b, nullptr, 16));
  }
  return out;
}

struct Reader {
  StreamRouter *router;
  std::uint64_t offered = 0;
  bool failed = false;
};

int onMessage(void *channel, _mqClient_dmfParser_t *p) {
  auto *r = (Reader *)channel;
  mqClient_rxView_t view;
  if (!_mqClient_msg_rxView(p->rxMsg_p, &view) || !r->router->take(bind::ReceivedView(view)))
    r->failed = true;
  else
    p->viewedOnly = true;  // as the session marks a message its tap took
  r->offered++;
  return 0;
}

void BM_StreamRoute(benchmark::State &state, bool consumed) {
  if (mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr) != MQCLIENT_OK) {
    state.SkipWithError("the messaging library did not initialise");
    return;
  }
  _mqClient_dmfSession_t session;
  _mqClient_dmfSession_init(&session);
  session.name = "(c1,s1)_bench";
  session.description = "bench";
  session.props.initialReceiveBufferSize = 64 * 1024;
  // One stream message, encoded as the peer sends it.
  const std::string tick = fromHex(kTickHex);
  mqClient_opaqueMsg h = nullptr;
  mqClient_destination_t dest = {MQCLIENT_TOPIC_DESTINATION, "TIC/v1/STK/bench/TSE/2330"};
  mqClient_opaqueContainer props = nullptr;
  if (mqClient_msg_alloc(&h) != MQCLIENT_OK ||
      mqClient_msg_setDestination(h, &dest, sizeof dest) != MQCLIENT_OK ||
      mqClient_msg_setBinaryAttachment(h, tick.data(), (uint32_t)tick.size()) != MQCLIENT_OK ||
      mqClient_msg_createUserPropertyMap(h, &props, 64) != MQCLIENT_OK ||
      mqClient_container_addString(props, "msgpack", "ct") != MQCLIENT_OK) {
    state.SkipWithError("the stream message did not build");
    return;
  }
  const std::string one = vn_bench::encodeMessage(&session, h);
  mqClient_msg_free(&h);
  std::string chunk;
  std::uint32_t count = kChunkBytes / (std::uint32_t)one.size();
  for (std::uint32_t i = 0; i < count; i++) chunk += one;

  StreamChannels channels = StreamChannels::make();
  Receiver<stream::TickSTKv1Optimized> rx = channels.tick_stk_rx;
  StreamRouter router(channels);
  channels.keep_senders_only();
  Reader reader{&router};
  _mqClient_dmfParser_t parser;
  if (_mqClient_dmf_initParser(&parser, &session, onMessage, 1, 3, "ClientdataParser") != 0) {
    state.SkipWithError("parser did not start");
    return;
  }
  std::vector<stream::TickSTKv1Optimized> batch;
  auto read = [&]() {
    vn_bench::ChunkSource src{&chunk, 0};
    while (src.pos < chunk.size())
      if (_mqClient_dmf_readAndParseFrom(&reader, &parser, vn_bench::readChunk, &src, "bench") != 0)
        return false;
    router.end_of_read();
    if (consumed) {
      while (rx.try_recv_batch(batch, 1024)) batch.clear();
    }
    return true;
  };
  for (int i = 0; i < 64; i++) read();  // the pools, the vectors and the channel warm
  reader.offered = 0;
  const std::uint64_t expected = vn_bench::timeReads(state, read, count, "allocs_per_msg");
  if (reader.failed || reader.offered != expected)
    state.SkipWithError("the router did not take every message");
  state.SetItemsProcessed((int64_t)expected);
  _mqClient_cleanUpParse(&parser);
  mqClient_cleanup();
}

}  // namespace

BENCHMARK_CAPTURE(BM_StreamRoute, consumed, true);
BENCHMARK_CAPTURE(BM_StreamRoute, full, false);

int main(int argc, char **argv) { return vn_bench::runBenchmarks(argc, argv); }
