// The messages the DMF benchmarks parse and encode, built through the
// library's own message calls and header encoder so that the parser sees
// exactly the bytes the send path writes.
#pragma once

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "impl/mqClientDmf.h"
#include "mqClient.h"
#include "support/allocCounter.h"

namespace vn_bench {

// Data: a published market-data message, topic and binary attachment only.
// Reply: a broker reply, deliver-to-one to an inbox with the reply flag, a
// correlation id and the user property ct=msgpack (the metadata maps).
// Stream: a stream message as the broker sends one, on a stock tick topic
// with the user property ct=msgpack.
enum class MsgShape { Data, Reply, Stream };

const char *shapeName(MsgShape shape);

// Starts the messaging library and fills `session` as the parser
// benchmarks use it (a bench name, a receive buffer of `receiveBuffer`
// bytes); false when the library does not start. mqClient_cleanup ends it.
bool startSession(_mqClient_dmfSession_t *session, std::uint32_t receiveBuffer);

// A message handle of the given shape whose encoding is `wireSize` bytes
// long (attachment sized to fit). The caller frees it.
mqClient_opaqueMsg buildMessage(_mqClient_dmfSession_t *session, MsgShape shape,
                                std::uint32_t wireSize);

// The wire bytes of `msg` as one gather write would send them; empty when
// the encoder refused it.
std::string encodeMessage(_mqClient_dmfSession_t *session, mqClient_opaqueMsg msg);

// Bytes handed to the parser's read entry as a socket would hand them:
// readChunk (the transport's read) gives what is left of `data` from `pos`
// on, as much as the parser has room for.
struct ChunkSource {
  const std::string *data;
  std::size_t pos;
};
int readChunk(void *source, char *buf, uint32_t *len);

// Runs `read` once per iteration of the benchmark's loop (a false ends the
// run with the messaging client's last error), then counts the allocations
// per item under `counter`; gives the number of items the iterations
// covered, `perRead` a call.
template <class Read>
std::uint64_t timeReads(benchmark::State &state, Read &read, std::uint64_t perRead, const char *counter) {
  const std::uint64_t before = allocationCount();
  for (auto _ : state) {
    if (!read()) {
      state.SkipWithError(mqClient_getLastErrorInfo()->errorStr);
      break;
    }
  }
  const std::uint64_t items = (std::uint64_t)state.iterations() * perRead;
  const std::uint64_t n = allocationCount() - before;
  state.counters[counter] = benchmark::Counter(items ? (double)n / (double)items : 0.0);
  return items;
}

}  // namespace vn_bench
