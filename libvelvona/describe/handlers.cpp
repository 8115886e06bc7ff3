// Descriptions of the service information handlers.

#include "dsl.h"
#include "velvona/describe/registry.h"
#include "velvona/describe/schemas.h"

namespace velvona::describe {

// Each field is required; protocols is an array of strings and simulation a boolean, while the
// rest are plain strings.
static Schema build_schema_api_info_response(Components &c) {
  return component(c, "velvona::server::http::handlers::ApiInfoResponse", [](Components &) {
    return object_of({req("name", str()), req("version", str()), req("description", str()),
                      req("protocols", array_of(str())), req("simulation", flag())},
                     "API information response");
  });
}

static Schema build_schema_health_response(Components &c) {
  return component(c, "velvona::server::http::handlers::HealthResponse", [](Components &) {
    // timestamp is a plain string with no format attached, so the schema does not fix how the time
    // is written.
    return object_of({req("status", str()), req("version", str()), req("timestamp", str())},
                     "Health check response");
  });
}

static EndpointDescription describe_api_info() {
  // The last argument is left out, so the default choice for error responses applies, unlike in
  // the health check below.
  return describe_endpoint({"velvona::server::http::handlers::api_info", "api_info", "info",
                            "API information endpoint", "API information"},
                           nullptr, VN_OUT(build_schema_api_info_response(c)));
}
// The health check answers without the error responses.
static EndpointDescription describe_health_check() {
  // With ErrorResponses::None the call to add_error_responses is skipped, so 200 is the only
  // status described and the ErrorResponse schema is not registered for this endpoint.
  return describe_endpoint({"velvona::server::http::handlers::health_check", "health_check", "health",
                            "Health check endpoint", "Service is healthy"},
                           nullptr, VN_OUT(build_schema_health_response(c)), ErrorResponses::None);
}

// Numbered 50 and 51, well after the data handlers, which end at 13.
VN_REGISTER_ENDPOINT(api_info, "velvona::server::http::handlers::api_info", 50)
VN_REGISTER_ENDPOINT(health_check, "velvona::server::http::handlers::health_check", 51)

}  // namespace velvona::describe
