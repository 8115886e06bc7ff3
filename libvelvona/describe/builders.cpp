/*
 * Assembles the description of one HTTP operation from small pieces: parameters, a JSON body,
 * responses and the shared error schema. describe_endpoint drives the work, running the caller's
 * input step, then its output step, then the error responses, and filling in the texts last. The
 * steps write into one EndpointDescription, whose components collect the schemas registered on the
 * way while its operation takes the parameters, body and responses. The other functions are the
 * parts those steps are made of.
 */
#include "velvona/describe/builders.h"

namespace velvona::describe {

namespace {
constexpr std::string_view kJson = "application/json";
}

// The nullable mark goes on an allOf wrapper because to_json writes nothing but $ref for a
// reference, which would drop the mark.
Schema optional_ref(Schema ref) {
  Schema s = all_of({std::move(ref)});
  s.nullable = true;
  return s;
}

// A parameter is identified by name and location together, so "id" in the query and "id" in the
// path stay two entries. On a match only the fields set in p overwrite the old ones; without a
// match p is appended.
void merge_parameter(std::vector<Parameter> &params, Parameter p) {
  for (Parameter &old : params) {
    if (old.name != p.name || old.in != p.in) continue;
    if (p.description) old.description = std::move(p.description);
    // This tests whether a value is present, not whether it is true, so an explicit false replaces
    // an earlier true. The other optional flags below work the same way.
    if (p.required) old.required = p.required;
    if (p.deprecated) old.deprecated = p.deprecated;
    if (p.schema) old.schema = std::move(p.schema);
    if (p.style) old.style = std::move(p.style);
    if (p.explode) old.explode = p.explode;
    if (p.allow_reserved) old.allow_reserved = p.allow_reserved;
    if (p.example) old.example = std::move(p.example);
    // Extensions merge key by key: keys that p lacks keep their old values.
    for (auto &[k, v] : p.extensions) old.extensions.insert_or_assign(k, std::move(v));
    return;
  }
  params.push_back(std::move(p));
}

static void add_text_parameter(Operation &op, std::string_view name, ParamIn in,
                               std::string_view where) {
  Parameter p;
  p.name = std::string(name);
  p.in = in;
  p.required = true;
  // For person_id and "query" this gives "Get parameter `person_id` from request url query."
  p.description = "Get parameter `" + std::string(name) + "` from request url " + std::string(where) + ".";
  p.schema = string_schema();
  // Merging instead of appending keeps one entry when the same name is added twice for one
  // location.
  merge_parameter(op.parameters, std::move(p));
}

void add_query_parameter(Operation &op, std::string_view name) {
  add_text_parameter(op, name, ParamIn::Query, "query");
}

void add_path_parameter(Operation &op, std::string_view name) {
  add_text_parameter(op, name, ParamIn::Path, "path");
}

RequestBody json_request_body(Schema schema) {
  RequestBody b;
  b.description = "Extract json format data from request.";
  set_content(b.content, std::string(kJson), std::move(schema));
  return b;
}

// Assigns the whole body, so a second call replaces the first.
void set_json_body(Operation &op, Schema schema) { op.request_body = json_request_body(std::move(schema)); }

Response new_response_description(std::string description) {
  Response r;
  r.description = std::move(description);
  return r;
}

Response response_add_content(Response r, std::string media_type, Schema schema) {
  set_content(r.content, std::move(media_type), std::move(schema));
  return r;
}

void insert_response_200(Responses &responses, Response r) { set_response(responses, "200", std::move(r)); }

Schema build_schema_error_response(Components &c) {
  static constexpr DescribedType kType = described("velvona::server::http::types::ErrorResponse");
  return register_component(c, kType, [](Components &) {
    Schema o = object_schema();
    o.add_property("code", int32_schema().with_description("HTTP status code").with_minimum(0));
    o.mark_required("code");
    o.add_property("message", string_schema().with_description("Human-readable error message"));
    o.mark_required("message");
    Schema details = object_schema().with_description(
        "Structured error details (parsed from backend JSON when available)");
    // No properties are listed for details, so this flag is what tells readers that arbitrary keys
    // may appear; to_json turns it into additionalProperties.
    details.free_form = true;
    o.add_property("details", std::move(details));
    o.mark_required("details");
    o.description =
        "Error response \u2014 returned as JSON for all error status codes.\n"
        "When the backend returns a JSON-encoded validation error as the detail string,\n"
        "it is parsed and embedded as a proper JSON object in `details`,\n"
        "with the human-readable `msg` field extracted into `message`.";
    return o;
  });
}

void add_error_responses(Components &c, Operation &op) {
  // The error schema is obtained once and shared by the four statuses below.
  Schema ref = build_schema_error_response(c);
  static constexpr std::pair<std::string_view, std::string_view> kErrors[] = {
      {"400", "Bad request"},
      {"401", "Unauthorized"},
      {"422", "Validation error"},
      {"500", "Internal server error"},
  };
  for (const auto &[status, text] : kErrors) {
    set_response(op.responses, std::string(status),
                 response_add_content(new_response_description(std::string(text)), std::string(kJson), ref));
  }
}

static Response output_response(std::string description, const std::optional<Schema> &schema,
                                std::string_view media_type = kJson) {
  Response r = new_response_description(std::move(description));
  // Without a schema the response keeps its description alone, and media_type goes unused.
  if (schema) r = response_add_content(std::move(r), std::string(media_type), *schema);
  return r;
}

// inputs may be null, but output is called unconditionally and twice, so it must be set and
// repeatable. The order of the steps is also the order in which schemas reach the components.
EndpointDescription describe_endpoint(const EndpointTexts &texts, InputStep inputs,
                                      OutputStep output, ErrorResponses errors) {
  EndpointDescription d;
  Operation &op = d.operation;
  if (inputs) inputs(d.components, op);
  std::optional<Schema> out = output(d.components);
  insert_response_200(op.responses,
                      output_response(out ? "Response with json format data" : "Ok", out));
  if (errors == ErrorResponses::Added) add_error_responses(d.components, op);
  if (!texts.operation_id.empty()) op.operation_id = std::string(texts.operation_id);
  op.tags.emplace_back(texts.tag);
  op.summary = std::string(texts.summary);
  // The 200 response is written again, now with the endpoint's own text and media type:
  // get_accounts goes from "Response with json format data" to "Account list".
  insert_response_200(op.responses,
                      output_response(std::string(texts.ok_description), output(d.components),
                                      texts.ok_media_type));
  // An empty operation_id text was skipped above, so the name is derived from the handler path
  // here.
  if (!op.operation_id) op.operation_id = component_name(described(texts.handler_path));
  return d;
}

}  // namespace velvona::describe
