/*
 * Keeps a lock-free linked list of endpoint nodes: a registration pushes its node at the head, and
 * readers walk from the head, newest first.
 */
#include "velvona/describe/registry.h"

#include <atomic>

namespace velvona::describe {
namespace {
// Constant initialisation makes the list usable by registrations that run during static
// initialisation.
constinit std::atomic<EndpointRegistryNode *> registry_head{nullptr};
}

void push_endpoint_registry_node(const EndpointRegistryEntry *, EndpointRegistryNode *node) {
  EndpointRegistryNode *seen = registry_head.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so next must be set again on every try. Release here pairs
  // with the acquire load in endpoint_registry_head, so a reader sees next filled in.
  do {
    node->next = seen;
  } while (!registry_head.compare_exchange_weak(seen, node, std::memory_order_release,
                                                std::memory_order_relaxed));
}

constinit const EndpointRegistrySubmit kEndpointRegistrySubmit{&push_endpoint_registry_node};

const EndpointRegistryNode *endpoint_registry_head() {
  return registry_head.load(std::memory_order_acquire);
}

}  // namespace velvona::describe
