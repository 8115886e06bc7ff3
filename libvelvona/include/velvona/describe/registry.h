#pragma once
// The load-time list of endpoint descriptions. Each endpoint has one
// constant entry and one constant-initialised node, pushed onto the list by
// a load-time constructor; the list is walked from the last node pushed.

#include "velvona/describe/builders.h"

namespace velvona::describe {

struct EndpointRegistryEntry {
  TypeId (*type_id)();
  EndpointDescription (*create)();
};

struct EndpointRegistryNode;

// Shared by every node: how a load-time constructor reaches the list.
struct EndpointRegistrySubmit {
  void (*push)(const EndpointRegistryEntry *, EndpointRegistryNode *);
};

struct EndpointRegistryNode {
  const EndpointRegistryEntry *entry;
  const EndpointRegistrySubmit *submit;
  EndpointRegistryNode *next;
};

void push_endpoint_registry_node(const EndpointRegistryEntry *entry, EndpointRegistryNode *node);
extern const EndpointRegistrySubmit kEndpointRegistrySubmit;

// The most recently pushed node; null before the constructors have run.
const EndpointRegistryNode *endpoint_registry_head();

// The descriptions' constructors run in the order of their priorities, the
// same in every file, whatever order the linker puts the files in.
#define VN_ENDPOINT_PRIORITY_BASE 1000

// Defines type_id_<handler>, create_endpoint_<handler> (from describe_<handler>),
// the entry, the node and submit_endpoint_<handler>.
#define VN_REGISTER_ENDPOINT(handler, path, order)                                          \
  ::velvona::describe::TypeId type_id_##handler() {                                         \
    return ::velvona::describe::type_id_of(path);                                           \
  }                                                                                         \
  ::velvona::describe::EndpointDescription create_endpoint_##handler() {                    \
    return describe_##handler();                                                            \
  }                                                                                         \
  namespace {                                                                               \
  constexpr ::velvona::describe::EndpointRegistryEntry entry_##handler{&type_id_##handler,  \
                                                                       &create_endpoint_##handler}; \
  constinit ::velvona::describe::EndpointRegistryNode node_##handler{                       \
      &entry_##handler, &::velvona::describe::kEndpointRegistrySubmit, nullptr};            \
  __attribute__((constructor(VN_ENDPOINT_PRIORITY_BASE + (order)))) void                    \
  submit_endpoint_##handler() {                                                             \
    node_##handler.submit->push(node_##handler.entry, &node_##handler);                     \
  }                                                                                         \
  }

}  // namespace velvona::describe
