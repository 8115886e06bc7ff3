#include "mqbind/lib.h"

#include <mutex>

#include "mqClient.h"
#include "velvona/log.h"

namespace velvona::bind {

void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never cleaned up: it keeps the library's count above zero, so that a
    // message may outlive every MqClient of the process.
    (void)mqClient_initialize(MQCLIENT_LOG_WARNING, nullptr);
    VN_LOG_DEBUG("mqbind", "Deduro client library initialized automatically");
  });
}

}  // namespace velvona::bind
