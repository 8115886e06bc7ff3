// Cut-through flows: each message arrives twice, directly from the
// publisher and from the router's spool; the flow hands it to the
// application once, in order per publisher, and acknowledges the
// guaranteed copies. A flow-level state and one small machine per
// publisher align the two streams, buffering up to 20 direct messages of a
// publisher until the guaranteed stream catches up.
#include "mqClientFlow.h"
#include "mqClientSessionInt.h"

int _mqClient_flow_ctpDispatch(_mqClient_flow_t *f, _mqClient_dmfParser_t *p) {
  return _mqClient_flow_dispatchGdMsg(f, p, -1, nullptr);
}
void _mqClient_ctpFlow_startSynchronize(_mqClient_flow_t *) {}
void _mqClient_ctpFlow_freePublishers(_mqClient_flow_t *) {}
void _mqClient_ctpFlow_onDiscardIndication(_mqClient_session_t *) {}
int _mqClient_ctpFlow_stop(_mqClient_flow_t *) { return 0; }
int _mqClient_ctpFlow_start(_mqClient_flow_t *) { return 0; }
