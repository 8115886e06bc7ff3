// The reading thread's work per reply, on one core: the DMF parse of 32 KiB
// of back-to-back replies to waiting requests (a usage reply's size), each
// routed to its waiter and taken by it at once, on the two roads a reply
// can take: the receive tap's view (BM_ReplyRoute/view: the correlation id
// read in the header, a detached copy handed on) and the received-message
// callback (BM_ReplyRoute/handle: a message handle kept, its header and
// property maps opened, as for a reply the view cannot give). Each reply's
// waiter is registered before its read, as a request does before it sends;
// the socket read and the wake of a waiting thread are not in it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dmf/dmfMessages.h"
#include "impl/mqClientDmf.h"
#include "impl/mqClientInt.h"
#include "impl/mqClientMsg.h"
#include "mqClientMsg.h"
#include "mqClientSession.h"
#include "mqbind/mqclient.h"
#include "support/allocCounter.h"
#include "support/benchMain.h"

namespace {

using namespace velvona;

constexpr std::uint32_t kChunkBytes = 32 * 1024;
constexpr std::uint32_t kWireBytes = 200;  // a usage reply as the peer sends it

struct Reader {
  bind::MqClientCore *core;
  bool view;
  std::uint64_t routed = 0;
  bool failed = false;
};

int onMessage(void *channel, _mqClient_dmfParser_t *p) {
  auto *r = (Reader *)channel;
  if (r->view) {
    mqClient_rxView_t view;
    if (!_mqClient_msg_rxView(p->rxMsg_p, &view) || bind::on_rx_view(nullptr, &view, r->core) != 1)
      r->failed = true;
  } else {
    // The handle road: the parser's message is kept and handed over.
    p->taken = 1;
    bind::on_message(nullptr, p->rxMsg_p->handle, r->core);
  }
  r->routed++;
  return 0;
}

void BM_ReplyRoute(benchmark::State &state, bool view) {
  _mqClient_dmfSession_t session;
  if (!vn_bench::startSession(&session, 64 * 1024)) {
    state.SkipWithError("the messaging library did not initialise");
    return;
  }
  // Replies as the router forwards them (the shared reply shape: inbox,
  // reply flag, "ct" = "msgpack"), of a usage reply's size, ids c0 ... in
  // order.
  std::string chunk;
  std::uint32_t count = 0;
  while (chunk.size() < kChunkBytes) {
    mqClient_opaqueMsg h = vn_bench::buildMessage(&session, vn_bench::MsgShape::Reply, kWireBytes);
    const std::string corr = "c" + std::to_string(count);
    if (h == nullptr || mqClient_msg_setCorrelationId(h, corr.c_str()) != MQCLIENT_OK) {
      state.SkipWithError("the reply did not build");
      return;
    }
    chunk += vn_bench::encodeMessage(&session, h);
    mqClient_msg_free(&h);
    count++;
  }
  bind::MqClientCore core;
  Reader reader{&core, view};
  _mqClient_dmfParser_t parser;
  if (_mqClient_dmf_initParser(&parser, &session, onMessage, 1, 3, "ClientdataParser") != 0) {
    state.SkipWithError("parser did not start");
    return;
  }
  std::vector<bind::MessageReceiver> waiters(count);
  auto read = [&]() {
    for (std::uint32_t i = 0; i < count; i++) {
      auto [tx, rx] = bounded<bind::MqMsg>(1);
      core.pending->insert(bind::CorrId::counter(i), std::move(tx));
      waiters[i] = std::move(rx);
    }
    vn_bench::ChunkSource src{&chunk, 0};
    while (src.pos < chunk.size())
      if (_mqClient_dmf_readAndParseFrom(&reader, &parser, vn_bench::readChunk, &src, "bench") != 0)
        return false;
    for (auto &rx : waiters) {
      auto got = rx.try_recv();
      if (!got || !got->get_binary_attachment()) reader.failed = true;
    }
    return true;
  };
  for (int i = 0; i < 64; i++) read();  // the pools and the map warm
  reader.routed = 0;
  const std::uint64_t expected = vn_bench::timeReads(state, read, count, "allocs_per_reply");
  if (reader.failed || reader.routed != expected) state.SkipWithError("a reply missed its waiter");
  state.SetItemsProcessed((int64_t)expected);
  waiters.clear();
  _mqClient_cleanUpParse(&parser);
  mqClient_cleanup();
}

}  // namespace

BENCHMARK_CAPTURE(BM_ReplyRoute, view, true);
BENCHMARK_CAPTURE(BM_ReplyRoute, handle, false);

int main(int argc, char **argv) { return vn_bench::runBenchmarks(argc, argv); }
