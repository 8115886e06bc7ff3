// DMF stream parsing and message encoding: messages per second on one core
// and heap allocations per message in the steady state.
//
// Parse feeds a chunk of back-to-back messages (up to 32 KiB, what one
// socket read brings under load) through the parser's read entry, copying
// the chunk into the receive buffer as the socket read does; the callback
// reads what a dispatcher reads first (destination and attachment, and the
// correlation id of a reply). In the Kept rows it also keeps every message,
// as a callback that hands messages on does (the parser then takes a fresh
// receive message for the next one and leaves the kept one's bytes alone),
// and the kept messages are freed after each chunk, as their consumer
// would free a batch. ParseTap is the stream road: the callback takes the
// receive tap's view of each stream message and reads its "ct" from the
// encoded user properties, as the stream router does before indexing it,
// and keeps nothing. FrameScan is the floor for the same bytes: the same
// copy, then a walk over the fixed headers that reads each message's
// lengths and topic and nothing else.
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

namespace {

using vn_bench::MsgShape;

constexpr std::uint32_t kChunkBytes = 32 * 1024;
constexpr std::uint32_t kReceiveBuffer = 64 * 1024;

// The library and one codec session for a benchmark function's lifetime.
struct Library {
  Library() {
    ok = mqClient_initialize(MQCLIENT_LOG_CRITICAL, nullptr) == MQCLIENT_OK;
    _mqClient_dmfSession_init(&session);
    session.name = "(c1,s1)_bench";
    session.description = "bench";
    session.props.initialReceiveBufferSize = kReceiveBuffer;
  }
  ~Library() { mqClient_cleanup(); }
  bool ok = false;
  _mqClient_dmfSession_t session;
};

void reportAllocations(benchmark::State &state, std::uint64_t before, std::uint64_t messages) {
  std::uint64_t n = vn_bench::allocationCount() - before;
  state.counters["allocs_per_msg"] =
      benchmark::Counter(messages ? (double)n / (double)messages : 0.0);
}

struct ParseSink {
  std::uint64_t messages = 0;
  std::uint64_t attachmentBytes = 0;
  bool wantCorrelationId = false;
  bool failed = false;
  bool keep = false;
  std::vector<mqClient_opaqueMsg> kept;
};

int onMessage(void *channel, _mqClient_dmfParser_t *p) {
  ParseSink *sink = (ParseSink *)channel;
  mqClient_opaqueMsg h = p->rxMsgHandle;
  mqClient_destination_t dest;
  void *att = nullptr;
  uint32_t n = 0;
  if (mqClient_msg_getDestination(h, &dest, sizeof dest) != MQCLIENT_OK ||
      mqClient_msg_getAttachmentPtr(h, &att, &n) != MQCLIENT_OK)
    sink->failed = true;
  if (sink->wantCorrelationId) {
    const char *ci = nullptr;
    if (mqClient_msg_getCorrelationId(h, &ci) != MQCLIENT_OK || !ci) sink->failed = true;
    benchmark::DoNotOptimize(ci);
  }
  benchmark::DoNotOptimize(dest.dest);
  sink->attachmentBytes += n;
  sink->messages++;
  if (sink->keep) {
    sink->kept.push_back(h);
    p->taken = 1;
  }
  return 0;
}

int onStreamMessage(void *channel, _mqClient_dmfParser_t *p) {
  ParseSink *sink = (ParseSink *)channel;
  mqClient_rxView_t view;
  const char *ct = nullptr;
  uint32_t n = 0;
  if (!_mqClient_msg_rxView(p->rxMsg_p, &view) ||
      mqClient_rxView_getUserPropString(&view, "ct", &ct, &n) != MQCLIENT_OK || n != 7 ||
      memcmp(ct, "msgpack", 7) != 0)
    sink->failed = true;
  benchmark::DoNotOptimize(view.topic_p);
  sink->attachmentBytes += view.attachmentLen;
  sink->messages++;
  return 0;
}

void freeKept(ParseSink &sink) {
  for (mqClient_opaqueMsg &h : sink.kept) mqClient_msg_free(&h);
  sink.kept.clear();
}

struct Chunk {
  std::string bytes;
  std::uint32_t count = 0;
};

Chunk makeChunk(_mqClient_dmfSession_t *s, MsgShape shape, std::uint32_t size) {
  Chunk c;
  mqClient_opaqueMsg h = vn_bench::buildMessage(s, shape, size);
  if (!h) return c;
  std::string one = vn_bench::encodeMessage(s, h);
  mqClient_msg_free(&h);
  c.count = kChunkBytes / size;
  if (c.count == 0) c.count = 1;
  for (std::uint32_t i = 0; i < c.count; i++) c.bytes += one;
  return c;
}

enum class Road { Look, Keep, Tap };

void BM_DmfParse(benchmark::State &state, MsgShape shape, Road road) {
  std::uint32_t size = (std::uint32_t)state.range(0);
  Library lib;
  Chunk chunk = makeChunk(&lib.session, shape, size);
  if (!lib.ok || chunk.count == 0) {
    state.SkipWithError("could not build the input messages");
    return;
  }
  ParseSink sink;
  sink.wantCorrelationId = shape == MsgShape::Reply;
  sink.keep = road == Road::Keep;
  sink.kept.reserve(chunk.count);
  _mqClient_dmfParser_t parser;
  if (_mqClient_dmf_initParser(&parser, &lib.session, road == Road::Tap ? onStreamMessage : onMessage,
                               1, 3, "ClientdataParser") != 0) {
    state.SkipWithError("parser did not start");
    return;
  }
  auto feed = [&]() {
    vn_bench::ChunkSource src{&chunk.bytes, 0};
    while (src.pos < chunk.bytes.size())
      if (_mqClient_dmf_readAndParseFrom(&sink, &parser, vn_bench::readChunk, &src, "bench") != 0) return false;
    freeKept(sink);
    return true;
  };
  // Warm the pools and the buffer before counting.
  for (int i = 0; i < 16; i++) feed();
  sink.messages = 0;
  std::uint64_t expected = vn_bench::timeReads(state, feed, chunk.count, "allocs_per_msg");
  if (sink.failed || sink.messages != expected)
    state.SkipWithError("the parser did not deliver every message whole");
  state.SetItemsProcessed((int64_t)expected);
  state.SetBytesProcessed((int64_t)expected * size);
  _mqClient_cleanUpParse(&parser);
}

void BM_FrameScan(benchmark::State &state, MsgShape shape) {
  std::uint32_t size = (std::uint32_t)state.range(0);
  Library lib;
  Chunk chunk = makeChunk(&lib.session, shape, size);
  if (!lib.ok || chunk.count == 0) {
    state.SkipWithError("could not build the input messages");
    return;
  }
  std::string buffer(kReceiveBuffer, '\0');
  std::uint64_t messages = 0;
  for (auto _ : state) {
    memcpy(buffer.data(), chunk.bytes.data(), chunk.bytes.size());
    const unsigned char *p = (const unsigned char *)buffer.data();
    const unsigned char *end = p + chunk.bytes.size();
    std::uint64_t topicBytes = 0;
    while (p + 12 <= end) {
      uint32_t msgLen = _mqClient_get32((const char *)p + 8);
      if (msgLen < 12 || p + msgLen > end) break;
      if (p[12] == 0x98) topicBytes += p[13];
      p += msgLen;
      messages++;
    }
    benchmark::DoNotOptimize(topicBytes);
  }
  state.SetItemsProcessed((int64_t)messages);
  state.SetBytesProcessed((int64_t)messages * size);
}

// Per-message work of the send path for a message the caller reuses: the
// metadata prepared and the header written; the payload goes by reference.
void BM_DmfEncode(benchmark::State &state, MsgShape shape) {
  std::uint32_t size = (std::uint32_t)state.range(0);
  Library lib;
  mqClient_opaqueMsg h = lib.ok ? vn_bench::buildMessage(&lib.session, shape, size) : nullptr;
  if (!h) {
    state.SkipWithError("could not build the message");
    return;
  }
  mqClient_msg_t *m = _mqClient_msg_lookup(h);
  _mqClient_msgSendProps_t props = {};
  char hdr[_MQCLIENT_DMF_MAX_ENCODED_HEADER];
  _mqClient_ioVector_t vec[8];
  std::uint64_t before = vn_bench::allocationCount();
  for (auto _ : state) {
    char *cursor = hdr;
    uint32_t vi = 0;
    uint64_t total = 0;
    if (_mqClient_msg_prepareForSend(m, &props, 0, nullptr) != MQCLIENT_OK ||
        _mqClient_dmf_encodeDirectMsgHeader(&lib.session, m->parts, _MQCLIENT_MSG_NUM_PARTS,
                                            m->msgFlags, m, vec, &vi, &cursor, &total) != 0) {
      state.SkipWithError(mqClient_getLastErrorInfo()->errorStr);
      break;
    }
    benchmark::DoNotOptimize(total);
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)size);
  mqClient_msg_free(&h);
}

// A fresh message per send: allocated, filled, encoded and freed.
void BM_DmfBuildAndEncode(benchmark::State &state, MsgShape shape) {
  std::uint32_t size = (std::uint32_t)state.range(0);
  Library lib;
  mqClient_opaqueMsg probe = lib.ok ? vn_bench::buildMessage(&lib.session, shape, size) : nullptr;
  if (!probe) {
    state.SkipWithError("could not build the message");
    return;
  }
  void *att = nullptr;
  uint32_t attLen = 0;
  mqClient_msg_getAttachmentPtr(probe, &att, &attLen);
  std::string payload((const char *)att, attLen);
  mqClient_msg_free(&probe);
  const char *topic = shape == MsgShape::Data ? "MKT/v1/STK/2330" : "#P2P/localrouter/BENCHKEY00/1/_INBOX";
  _mqClient_msgSendProps_t props = {};
  char hdr[_MQCLIENT_DMF_MAX_ENCODED_HEADER];
  _mqClient_ioVector_t vec[8];
  std::uint64_t before = vn_bench::allocationCount();
  for (auto _ : state) {
    mqClient_opaqueMsg h = nullptr;
    mqClient_msg_alloc(&h);
    mqClient_destination_t dest = {MQCLIENT_TOPIC_DESTINATION, topic};
    mqClient_msg_setDestination(h, &dest, sizeof dest);
    mqClient_msg_setBinaryAttachment(h, payload.data(), attLen);
    if (shape == MsgShape::Reply) {
      mqClient_msg_setDeliverToOne(h, 1);
      mqClient_msg_setAsReplyMsg(h, 1);
      mqClient_msg_setCorrelationId(h, "r42");
      mqClient_opaqueContainer up = nullptr;
      mqClient_msg_createUserPropertyMap(h, &up, 64);
      mqClient_container_addString(up, "msgpack", "ct");
    }
    mqClient_msg_t *m = _mqClient_msg_lookup(h);
    char *cursor = hdr;
    uint32_t vi = 0;
    uint64_t total = 0;
    int rc = _mqClient_msg_prepareForSend(m, &props, 0, nullptr) == MQCLIENT_OK
                 ? _mqClient_dmf_encodeDirectMsgHeader(&lib.session, m->parts,
                                                       _MQCLIENT_MSG_NUM_PARTS, m->msgFlags, m,
                                                       vec, &vi, &cursor, &total)
                 : -1;
    benchmark::DoNotOptimize(total);
    mqClient_msg_free(&h);
    if (rc != 0 || total != size) {
      state.SkipWithError("the encoder refused the message or changed its size");
      break;
    }
  }
  reportAllocations(state, before, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)size);
}

}  // namespace

BENCHMARK_CAPTURE(BM_DmfParse, Data, MsgShape::Data, Road::Look)->Arg(100)->Arg(2048);
BENCHMARK_CAPTURE(BM_DmfParse, DataKept, MsgShape::Data, Road::Keep)->Arg(100)->Arg(2048);
BENCHMARK_CAPTURE(BM_DmfParse, StreamTap, MsgShape::Stream, Road::Tap)->Arg(100)->Arg(160);
BENCHMARK_CAPTURE(BM_DmfParse, StreamKept, MsgShape::Stream, Road::Keep)->Arg(100);
BENCHMARK_CAPTURE(BM_DmfParse, Reply, MsgShape::Reply, Road::Look)->Arg(256)->Arg(2048);
BENCHMARK_CAPTURE(BM_DmfParse, ReplyKept, MsgShape::Reply, Road::Keep)->Arg(256);
BENCHMARK_CAPTURE(BM_FrameScan, Data, MsgShape::Data)->Arg(100)->Arg(2048);
BENCHMARK_CAPTURE(BM_DmfEncode, Data, MsgShape::Data)->Arg(100)->Arg(2048);
BENCHMARK_CAPTURE(BM_DmfEncode, Reply, MsgShape::Reply)->Arg(256)->Arg(2048);
BENCHMARK_CAPTURE(BM_DmfBuildAndEncode, Data, MsgShape::Data)->Arg(100)->Arg(2048);
BENCHMARK_CAPTURE(BM_DmfBuildAndEncode, Reply, MsgShape::Reply)->Arg(256)->Arg(2048);

int main(int argc, char **argv) { return vn_bench::runBenchmarks(argc, argv); }
