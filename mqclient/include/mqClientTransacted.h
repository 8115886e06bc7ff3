// Transacted sessions: the guaranteed messages one session publishes and
// consumes, grouped into transactions that the router commits or rolls
// back as a whole. A transacted session belongs to a messaging session;
// the router knows it by a name and an id, so that it is resumed after a
// reconnection ("Session reconnected" is raised once every transacted
// session is open again). All calls block and must not be made on the
// context thread.
#pragma once

#include "mqClient.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *mqClient_opaqueTransactedSession;

// Properties (all optional):
//   TRANSACTEDSESSION_NAME                     the name to open or resume under ("" = the router names it)
//   TRANSACTEDSESSION_REQUESTREPLY_TIMEOUT_MS  time for one answer of the router (default 10000)
//   TRANSACTEDSESSION_MAX_REQUEST_ATTEMPTS     open requests before giving up (default 3)
//   TRANSACTEDSESSION_HAS_PUBLISHER            "1": the transacted session publishes (default "0";
//                                              refused while the session has no guaranteed
//                                              publishing); its window is SESSION_PUB_WINDOW_SIZE
// Ok once the router opened it (and its publisher); Fail with the router's
// answer as the last error.
mqClient_returnCode_t mqClient_session_createTransactedSession(mqClient_propertyArray props,
                                                               mqClient_opaqueSession session,
                                                               mqClient_opaqueTransactedSession *transactedSession_p);

// Ok: committed. Rollback: the router rolled the transaction back instead
// (the reason is the last error). Fail: the outcome is not known or the
// transacted session is closed.
mqClient_returnCode_t mqClient_transactedSession_commit(mqClient_opaqueTransactedSession transactedSession);

// Publishes a guaranteed message (persistent or non-persistent delivery
// mode) in the current transaction: the router holds it until the commit
// and drops it on a rollback. A commit waits until every message sent
// before it has been written. Fail on a transacted session without a
// publisher, or one that is not open.
mqClient_returnCode_t mqClient_transactedSession_sendMsg(mqClient_opaqueTransactedSession transactedSession,
                                                        mqClient_opaqueMsg msg);

// Creates a consumer flow in the transacted session, with the properties
// and callbacks of mqClient_session_createFlow (mqClientFlow.h; not
// FLOW_ACKMODE, FLOW_BROWSER or FLOW_FORWARDING_MODE). Its messages are
// not acknowledged one by one: a commit acknowledges what the transaction
// consumed, a rollback has the router deliver it again. It is bound again
// when the transacted session is resumed after a reconnection; destroying
// the transacted session destroys its flows.
mqClient_returnCode_t mqClient_transactedSession_createFlow(mqClient_propertyArray props,
                                                           mqClient_opaqueTransactedSession transactedSession,
                                                           mqClient_opaqueFlow *flow_p,
                                                           const struct mqClient_flowFuncInfo *funcInfo_p);

// Ok: rolled back. Fail otherwise.
mqClient_returnCode_t mqClient_transactedSession_rollback(mqClient_opaqueTransactedSession transactedSession);

// Closes it on the router (an open transaction is rolled back) and frees
// it; clears *transactedSession_p.
mqClient_returnCode_t mqClient_transactedSession_destroy(mqClient_opaqueTransactedSession *transactedSession_p);

// The name the router knows it by.
mqClient_returnCode_t mqClient_transactedSession_getSessionName(mqClient_opaqueTransactedSession transactedSession,
                                                                char *buf, size_t size);

// 0 new, 1 open, 2 commit requested, 3 rollback requested, 4 closed,
// 5 must roll back, 6 commit before close, 7 closing; -1 for a bad handle.
int32_t mqClient_transactedSession_getState(mqClient_opaqueTransactedSession transactedSession);

#ifdef __cplusplus
}
#endif
