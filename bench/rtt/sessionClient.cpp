// The client side of the request/reply comparison.
//
// To be filled in once the messaging session works end to end: create a
// context and a session (mqClient_session_create) with SESSION_HOST
// tcp://<host>:<port> on the plain listener and compression off, to match
// the raw baseline, and the router's VPN, user and password; connect; build
// the same request as the raw client (kRequestTopic, deliver-to-one, user
// property ct=msgpack, the same attachment) and send it with
// mqClient_session_sendRequest and a time-out of 0, so that the session sets
// the correlation id and inbox and the reply arrives on the received-message
// callback. pump() then waits on a condition variable that callback
// signals, topping the window up as replies come in. Until then the
// benchmark reports the client rows as skipped ("client not built yet").
#include "rtt/requestClient.h"

namespace vn_bench {

std::unique_ptr<RequestClient> makeSessionClient() { return nullptr; }

}  // namespace vn_bench
