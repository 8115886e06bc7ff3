// Holds a context's thread inside a command until released, so that the
// context hears nothing meanwhile (a peer's close, a write failure's post)
// and changes nothing a test looks at.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "impl/mqClientContextInt.h"

namespace vntest {

// Released by the test, or by itself after limitMs (20 s at most).
class ContextThreadHold {
 public:
  explicit ContextThreadHold(mqClient_opaqueContext ctx, int limitMs = 20000) : limitMs_(limitMs) {
    _mqClient_interThreadCmd_t cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.opcode = _MQCLIENT_EVENTPROC_GENERIC_FUNC;
    cmd.arg.ptr_p = this;
    cmd.u.func.func_p = (void *)&ContextThreadHold::run;
    posted_ = _mqClient_sendInterThreadCmd(_mqClient_contextLookup(ctx), &cmd, sizeof cmd.u.func, true,
                                           "test") == 0;
    for (int i = 0; i < 2000 && posted_ && !held_.load(); ++i) usleep(1000);
  }
  // The command is out of this record before it goes.
  ~ContextThreadHold() {
    release();
    for (int i = 0; i < 20000 && held_.load() && !left_.load(); ++i) usleep(1000);
  }
  bool held() const { return held_.load(); }
  void release() { released_ = true; }

 private:
  static int run(void *arg) {
    auto *h = static_cast<ContextThreadHold *>(arg);
    h->held_ = true;
    for (int i = 0; i < h->limitMs_ && !h->released_.load(); ++i) usleep(1000);
    h->left_ = true;
    return 0;
  }
  const int limitMs_;
  bool posted_ = false;
  std::atomic<bool> held_{false}, released_{false}, left_{false};
};

}  // namespace vntest
