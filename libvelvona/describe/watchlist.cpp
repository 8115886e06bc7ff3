// Descriptions of the watchlist handlers.

#include "dsl.h"
#include "velvona/describe/registry.h"
#include "velvona/describe/schemas.h"

namespace velvona::describe {

// The answer of every handler in this group, as a single object or, for list_watchlists, as an
// array. Its contracts are base contracts, while the request bodies take contract requests, so an
// answer cannot simply be sent back as a body.
static Schema build_schema_watchlist(Components &c) {
  return component(c, "velvona::api::api_v1::watchlist::Watchlist", [](Components &c) {
    return object_of({req("id", str()), req("person_id", str()), req("name", str()),
                      req("contracts", array_of(build_schema_base_contract(c)))});
  });
}

// Returns the array itself and not a named component, so each body that uses it holds the list
// inline with the same description.
static Schema contract_list(Components &c) {
  return array_of(build_schema_contract_request(c)).with_description("List of contracts");
}

// Shared by sync, add and remove. The body does not say which of the three is meant; only the
// endpoint does, so the same list replaces, extends or reduces the watchlist.
static Schema build_schema_contracts_request(Components &c) {
  return component(c, "velvona::server::http::watchlist::ContractsRequest", [](Components &c) {
    return object_of({req("contracts", contract_list(c))}, "Request body for sync/add/remove contracts");
  });
}

// Both fields are required, so a watchlist without contracts is created by sending an empty array.
// There is no id field in this body.
static Schema build_schema_create_watchlist_request(Components &c) {
  return component(c, "velvona::server::http::watchlist::CreateWatchlistRequest", [](Components &c) {
    return object_of({req("name", str().with_description("Watchlist name")), req("contracts", contract_list(c))},
                     "Request body for creating a watchlist");
  });
}

// Components is unused, but the parameter has to stay: this function is passed in the same place
// as id_and_contracts and needs the same signature.
static void id_only(Components &, Operation &op) { add_path_parameter(op, "id"); }
// The id goes in the path and not in the body, which is why ContractsRequest has no id field.
static void id_and_contracts(Components &c, Operation &op) {
  add_path_parameter(op, "id");
  set_json_body(op, build_schema_contracts_request(c));
}

// The handler name serves as both the end of the path and the operation id, as for the stream
// handlers.
#define VN_WATCHLIST_TEXTS(handler, summary, ok) \
  {"velvona::server::http::watchlist::" #handler, #handler, "watchlist", summary, ok}

// A delete is described as answering with a watchlist object, not with an empty response.
static EndpointDescription describe_delete_watchlist() {
  return describe_endpoint(VN_WATCHLIST_TEXTS(delete_watchlist, "Delete a watchlist by ID",
                                              "Watchlist deleted successfully"),
                           id_only, VN_OUT(build_schema_watchlist(c)));
}
static EndpointDescription describe_get_watchlist() {
  return describe_endpoint(VN_WATCHLIST_TEXTS(get_watchlist, "Get a single watchlist by ID",
                                              "Watchlist retrieved successfully"),
                           id_only, VN_OUT(build_schema_watchlist(c)));
}
static EndpointDescription describe_sync_watchlist() {
  return describe_endpoint(VN_WATCHLIST_TEXTS(sync_watchlist, "Sync (replace all) contracts in a watchlist",
                                              "Watchlist synced successfully"),
                           id_and_contracts, VN_OUT(build_schema_watchlist(c)));
}
// Has no path parameter, since there is no id yet when the request is made. A client reads the id
// from the watchlist in the answer.
static EndpointDescription describe_create_watchlist() {
  return describe_endpoint(VN_WATCHLIST_TEXTS(create_watchlist, "Create a new watchlist",
                                              "Watchlist created successfully"),
                           VN_BODY(build_schema_create_watchlist_request), VN_OUT(build_schema_watchlist(c)));
}
static EndpointDescription describe_add_contracts() {
  return describe_endpoint(VN_WATCHLIST_TEXTS(add_contracts, "Add contracts to a watchlist",
                                              "Contracts added successfully"),
                           id_and_contracts, VN_OUT(build_schema_watchlist(c)));
}
static EndpointDescription describe_remove_contracts() {
  return describe_endpoint(VN_WATCHLIST_TEXTS(remove_contracts, "Remove contracts from a watchlist",
                                              "Contracts removed successfully"),
                           id_and_contracts, VN_OUT(build_schema_watchlist(c)));
}
// Takes neither a path id nor a body, hence the null argument.
static EndpointDescription describe_list_watchlists() {
  return describe_endpoint(VN_WATCHLIST_TEXTS(list_watchlists, "List all watchlists",
                                              "Watchlists retrieved successfully"),
                           nullptr, VN_OUT(array_of(build_schema_watchlist(c))));
}

// The prefix must match the one in VN_WATCHLIST_TEXTS, since each macro writes the path on its
// own.
#define VN_WATCHLIST_ENDPOINT(handler, order) \
  VN_REGISTER_ENDPOINT(handler, "velvona::server::http::watchlist::" #handler, order)
// Every describe function above has one line here, numbered 52 to 58 in the order of the
// definitions. The numbers do not overlap those of the portfolio and stream handlers.
VN_WATCHLIST_ENDPOINT(delete_watchlist, 52)
VN_WATCHLIST_ENDPOINT(get_watchlist, 53)
VN_WATCHLIST_ENDPOINT(sync_watchlist, 54)
VN_WATCHLIST_ENDPOINT(create_watchlist, 55)
VN_WATCHLIST_ENDPOINT(add_contracts, 56)
VN_WATCHLIST_ENDPOINT(remove_contracts, 57)
VN_WATCHLIST_ENDPOINT(list_watchlists, 58)

}  // namespace velvona::describe
