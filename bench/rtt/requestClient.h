// The seam of the request/reply benchmark: anything that can log in to the
// router and keep broker requests flowing. The raw-TCP baseline and the
// library's client implement it, so both run the same exchange against the
// same router in the same run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vn_bench {

struct RouterEndpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // the plain DMF listener
  std::string vpn = "velvona";
  std::string username = "velvona";
  std::string password = "localrouter-password";
};

// The request every client sends: a deliver-to-one MessagePack request on a
// broker topic, answered by the broker stand-in with a reply envelope to the
// session's inbox.
inline constexpr char kRequestTopic[] = "api/v1/bench/echo";

class RequestClient {
 public:
  virtual ~RequestClient() = default;
  // Connects and logs in; false with the reason in `err`.
  virtual bool connect(const RouterEndpoint &router, const std::string &clientName,
                       std::string &err) = 0;
  // Keeps `window` requests in flight until `replies` more replies have come
  // back. Requests still in flight stay so: the next call continues the same
  // stream, which keeps a throughput run in its steady state.
  virtual bool pump(std::uint32_t window, std::uint64_t replies, std::string &err) = 0;
  // Waits for every request still in flight.
  virtual bool drain(std::string &err) = 0;
  virtual void close() = 0;
};

// A minimal client over a blocking socket that uses the DMF encoder and
// parser directly: the floor any client's round trip is measured against.
std::unique_ptr<RequestClient> makeRawTcpClient();

// The library's messaging session doing the same exchange; nullptr while the
// session interface is not built. `compressionLevel` 0 for the plain
// listener; the library's clients ask for 5 on the compressed one. `token`
// goes into the request record, as a broker request carries the session
// token.
std::unique_ptr<RequestClient> makeSessionClient(int compressionLevel = 0, const std::string &token = "bench");

}  // namespace vn_bench
