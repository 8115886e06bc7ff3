// Descriptions of the auth handlers: the account list, usage statistics and
// the CA certificate's expiry time.

#include "dsl.h"
#include "velvona/core/accountCodec.h"
#include "velvona/describe/registry.h"
#include "velvona/describe/schemas.h"
#include "velvona/types/account.h"

namespace velvona::describe {

// Registers the account object through component, and registers AccountType from inside the
// builder. describe_endpoint calls its output step twice, so this function runs twice per
// description and has to give the same schema each time.
Schema build_schema_account(Components &c) {
  return component(c, "velvona::api::Account", [](Components &c) {
    // The defaults are those of a default-made account, so that the two stay one.
    const velvona::Account d{};
    // The permitted values come from the codec's wire-text table, so a text added there appears in
    // this schema with no edit here.
    Schema type_ref = register_component(c, described("velvona::api::AccountType"), [](Components &) {
      return string_enum(wire_texts<codec::AccountType>());
    });
    // The default has to sit on a wrapper: to_json writes a reference as $ref alone and returns,
    // so a default set directly on type_ref would be lost.
    Schema account_type = all_of({type_ref});
    account_type.default_value = std::string(codec::wire_text(d.account_type));
    // Each property is optional, so the object gets no required list and a client may leave out
    // whatever it does not have.
    return object_of({
        opt("account_type", account_type),
        opt("person_id", str().with_default(d.person_id)),
        opt("broker_id", str().with_default(d.broker_id)),
        opt("account_id", str().with_default(d.account_id)),
        opt("signed", flag().with_default(d.signed_)),
        opt("username", str().with_default(d.username)),
    });
  });
}

static Schema build_schema_usage_out(Components &c) {
  return component(c, "velvona::api::api_v1::auth::usage::UsageOut", [](Components &) {
    return object_of({req("connections", i32()), req("bytes", i64()), req("limit_bytes", i64()),
                      req("remaining_bytes", i64())});
  });
}

static Schema build_schema_ca_expire_response(Components &c) {
  return component(c, "velvona::server::http::auth::CaExpireResponse", [](Components &) {
    return object_of({req("person_id", str()), req("expire_time", str())}, "CA expiry response");
  });
}

// The nullptr input step means that no parameter or body is described. The output is an array
// whose items are the account schema.
static EndpointDescription describe_get_accounts() {
  return describe_endpoint(
      {"velvona::server::http::auth::get_accounts", "list_accounts", "auth", "List all accounts",
       "Account list"},
      nullptr, [](Components &c) -> std::optional<Schema> { return array_of(build_schema_account(c)); });
}

static EndpointDescription describe_get_usage() {
  return describe_endpoint({"velvona::server::http::auth::get_usage", "get_usage", "auth",
                            "Get API usage statistics", "Usage statistics"},
                           nullptr, [](Components &c) -> std::optional<Schema> { return build_schema_usage_out(c); });
}

static EndpointDescription describe_get_ca_expiretime() {
  // add_query_parameter marks person_id as a required string in the query; this handler describes
  // no body.
  return describe_endpoint(
      {"velvona::server::http::auth::get_ca_expiretime", "get_ca_expiretime", "auth",
       "Get CA certificate expiry time", "CA expiry time"},
      [](Components &, Operation &op) { add_query_parameter(op, "person_id"); },
      [](Components &c) -> std::optional<Schema> { return build_schema_ca_expire_response(c); });
}

// The last argument numbers the endpoints 0 to 2 here, and the data handlers carry on from 3.
VN_REGISTER_ENDPOINT(get_accounts, "velvona::server::http::auth::get_accounts", 0)
VN_REGISTER_ENDPOINT(get_usage, "velvona::server::http::auth::get_usage", 1)
VN_REGISTER_ENDPOINT(get_ca_expiretime, "velvona::server::http::auth::get_ca_expiretime", 2)

}  // namespace velvona::describe
