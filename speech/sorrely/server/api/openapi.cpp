/*
 * Builds the OpenAPI 3.1 description of the HTTP API from the route table. build_openapi_document
 * walks the routes of the chosen set and has operation() describe each one. While doing so,
 * operation() adds the schemas it meets to a shared `components` object, which is therefore placed
 * in the document only after the walk. Details the table does not carry, such as query parameters
 * and streaming variants, are chosen by comparing paths. openapi_document keeps one document built
 * with the default options.
 */
#include "sorrely/server/api/openapi.h"

#include <fmt/format.h>

#include "sorrely/config/config.h"
#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/audio.h"
#include "sorrely/server/api/routes.h"
#include "tessra/ascii.h"

namespace sorrely::server {
namespace {

using ojson = nlohmann::ordered_json;

// Writes only the pointer. The schema itself has to reach `components` through add_component, or
// the reference leads nowhere.
ojson ref(const schema::ObjectSchema &s) { return {{"$ref", "#/components/schemas/" + s.name}}; }

// The JSON library reads a braced list as an object when each element is a pair starting with a
// string; hence the doubled braces here, and the explicit ojson::array calls elsewhere.
ojson json_content(const ojson &schema_object) {
  return {{"application/json", {{"schema", schema_object}}}};
}

// The wording depends on the status alone, not on the route, so a new status shows as "Error"
// until it gets a case here.
std::string status_description(int status) {
  switch (status) {
  case 400:
    return "Invalid request (error envelope)";
  case 409:
    return "A style of that name exists";
  case 413:
    return "Payload too large";
  case 500:
    return "Synthesis failed";
  case 503:
    return "Model not loaded yet";
  case 507:
    return "The style store is full";
  default:
    return "Error";
  }
}

// Describes one route: request body, query parameters, then responses. The statuses from the table
// are written before the fixed 401, 403 and 422 entries, so where both name the same status the
// fixed entry replaces the table's.
ojson operation(const RouteInfo &route, const DocsOptions &options, ojson &components) {
  // Both route sets can serve this path, but the profile's version offers other formats and one
  // more header, so the path alone does not decide the description.
  const bool profile_speech =
      options.routes == RouteSet::kOpenAIProfile && route.path == "/v1/audio/speech";
  ojson op{{"summary", route.summary}, {"operationId", route.handler}};
  if (route.request != nullptr) {
    schema::add_component(*route.request, components);
    ojson content = json_content(ref(*route.request));
    // The form is a second media type beside the JSON one, so a client may send either. Only
    // `file` is required in it.
    if (route.multipart) {
      const ojson properties{{"file", {{"type", "string"}, {"format", "binary"}}},
                             {"name", {{"type", "string"}}}};
      const ojson form{
          {"type", "object"}, {"properties", properties}, {"required", ojson::array({"file"})}};
      content["multipart/form-data"] = {{"schema", form}};
    }
    op["requestBody"] = {{"required", true}, {"content", content}};
  }
  // Query parameters are tied to the literal path: a renamed route would lose them from the
  // document without any error.
  if (route.path == "/v1/styles/import") {
    op["parameters"] = ojson::array({{{"name", "overwrite"},
                                      {"in", "query"},
                                      {"required", false},
                                      {"schema", {{"type", "boolean"}, {"default", false}}}}});
  }
  if (route.path == "/v1/audio/voices" || route.path == "/v1/voices") {
    op["parameters"] =
        ojson::array({{{"name", "limit"},
                       {"in", "query"},
                       {"required", false},
                       {"description", "At most this many voices (a whole number from 1 to 1000)"},
                       {"schema", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}}}});
  }

  ojson responses = ojson::object();
  if (route.audio) {
    ojson content = ojson::object();
    // Keyed by media type, so formats that share one collapse into a single entry.
    for (const auto &format : SUPPORTED_FORMATS) {
      content[format_to_mime(format)] = {{"schema", {{"type", "string"}, {"format", "binary"}}}};
    }
    const ojson header_doc = {{"schema", {{"type", "string"}}}};
    const ojson binary = {{"schema", {{"type", "string"}, {"format", "binary"}}}};
    ojson headers = {{"X-Audio-Duration", header_doc},
                     {"X-Sorrely-Version", header_doc},
                     {"X-Sample-Rate", header_doc}};
    std::string description = "The whole audio file";
    if (route.path == "/v1/tts/stream") {
      // Replaces the list built above, since a stream comes only as WAV or PCM. The duration
      // header goes too, because the full length is not known when the headers are sent.
      content = {{"audio/wav", binary}, {"audio/pcm", binary}};
      headers.erase("X-Audio-Duration");
      description = "The audio as it is made, with chunked transfer: a WAV stream whose sizes "
                    "read 0xFFFFFFFF, or bare 16-bit little-endian mono PCM";
    } else if (profile_speech) {
      // Starts again from an empty object, so the profile's media types come from this fixed list
      // and not from SUPPORTED_FORMATS; a format added there must be added here as well.
      content = ojson::object();
      for (const char *media :
           {"audio/mpeg", "audio/opus", "audio/pcm", "audio/wav", "audio/flac", "audio/ogg"}) {
        content[media] = binary;
      }
      // The example's numbers agree with each other: 1.25 seconds at 44100 Hz are 55125 samples.
      content["text/event-stream"] = {
          {"schema", {{"type", "string"}}},
          {"example", "data: {\"type\":\"speech.audio.delta\",\"audio\":\"//NExAAS...\"}\n\n"
                      "data: {\"type\":\"speech.audio.done\",\"duration_s\":1.25,"
                      "\"samples\":55125,\"sample_rate\":44100,\"format\":\"mp3\"}\n\n"}};
      headers["X-Speed-Applied"] = header_doc;
      description = "The whole audio file (mp3 when no response_format is given; opus is Ogg Opus "
                    "at 48 kHz, pcm raw 16-bit little-endian mono at 24 kHz, the others at the "
                    "model's rate in X-Sample-Rate); with stream_format \"audio\" the audio as "
                    "it is made, with chunked transfer and without X-Audio-Duration (flac is only "
                    "whole); with stream_format \"sse\" server-sent events, a "
                    "speech.audio.delta event (base64 of the format's bytes) per chunk and a "
                    "closing speech.audio.done event. X-Speed-Applied is the engine's speed that "
                    "OpenAI's speed was brought to";
    } else if (route.path == "/v1/audio/speech") {
      // Unlike the profile's branch, this adds to the entries from SUPPORTED_FORMATS, which stay
      // in place.
      content["audio/pcm"] = binary;
      content["text/event-stream"] = {
          {"schema", {{"type", "string"}}},
          {"example", "data: {\"type\":\"speech.audio.delta\",\"audio\":\"UklGR...\"}\n\n"
                      "data: {\"type\":\"speech.audio.done\",\"duration_s\":1.25,"
                      "\"samples\":55125,\"sample_rate\":44100,\"format\":\"wav\"}\n\n"}};
      description = "The whole audio file; with stream_format \"audio\" (wav or pcm) the audio "
                    "as it is made, with chunked transfer and without X-Audio-Duration; with "
                    "stream_format \"sse\" server-sent events, a speech.audio.delta event "
                    "(base64 audio) per chunk and a closing speech.audio.done event (an event "
                    "of type \"error\" holding the error detail when synthesis fails after the "
                    "stream began)";
    }
    responses["200"] = {{"description", description}, {"headers", headers}, {"content", content}};
  } else if (route.response != nullptr) {
    // A route with neither audio nor a response type gets no 200 entry.
    schema::add_component(*route.response, components);
    responses["200"] = {{"description", "Successful Response"},
                        {"content", json_content(ref(*route.response))}};
  }
  // Added for each route, even one without error statuses, because the 403 entry below refers to
  // it; repeated calls return at once.
  schema::add_component(schemas::error_envelope(), components);
  for (int status : route.error_statuses) {
    // The health route answers 503 with its own body rather than the envelope.
    const auto &body = route.handler == "health" && status == 503 ? schemas::health_response()
                                                                  : schemas::error_envelope();
    // This adds no component, so the health schema has to arrive by another way, such as being
    // that route's own response type.
    responses[std::to_string(status)] = {{"description", status_description(status)},
                                         {"content", json_content(ref(body))}};
  }
  // Both conditions matter: without a configured key no route documents a 401, and with one the
  // open routes still do not.
  if (options.api_key && route.needs_key) {
    responses["401"] = {{"description",
                         "No API key, or not this server's: send 'Authorization: Bearer <key>' "
                         "(codes \"missing_api_key\", \"invalid_api_key\")"},
                        {"content", json_content(ref(schemas::error_envelope()))}};
  }
  // Every route, before its body is read.
  responses["403"] = {
      {"description",
       "Sender refused: an Origin that is neither a configured origin nor this server's own "
       "(code \"origin_not_allowed\"), or, while the server listens on loopback, a Host other "
       "than 127.0.0.1, localhost or [::1] (code \"host_not_allowed\")"},
      {"content", json_content(ref(schemas::error_envelope()))}};
  // Compares addresses, not contents: the route must point to the very object style_import_json()
  // returns, and a copy with the same fields would bring the 422 entry back. The schema named here
  // is added by build_openapi_document after the routes.
  if (route.request != nullptr && route.request != &schemas::style_import_json()) {
    responses["422"] = {
        {"description", "Validation Error"},
        {"content", json_content({{"$ref", "#/components/schemas/HTTPValidationError"}})}};
  }
  op["responses"] = responses;
  return op;
}

// Written by hand rather than from an ObjectSchema, as Field has no way to say that an array's
// items are strings or integers. The shape has to follow what schema::issues_body writes.
ojson validation_error_schemas() {
  // A location mixes member names and array indexes, as in ["body", "items", 2, "speed"].
  ojson loc_item;
  loc_item["anyOf"] = ojson::array({ojson{{"type", "string"}}, ojson{{"type", "integer"}}});
  ojson item;
  item["title"] = "ValidationError";
  item["type"] = "object";
  item["properties"]["loc"] = ojson{{"type", "array"}, {"items", loc_item}};
  item["properties"]["msg"] = ojson{{"type", "string"}};
  item["properties"]["type"] = ojson{{"type", "string"}};
  // An empty schema accepts any value, which suits an echo of whatever the client sent.
  item["properties"]["input"] = ojson::object();
  item["required"] = ojson::array({"loc", "msg", "type"});

  ojson envelope;
  envelope["title"] = "HTTPValidationError";
  envelope["type"] = "object";
  envelope["properties"]["detail"] =
      ojson{{"type", "array"}, {"items", {{"$ref", "#/components/schemas/ValidationError"}}}};

  ojson out;
  out["ValidationError"] = item;
  out["HTTPValidationError"] = envelope;
  return out;
}

} // namespace

ojson build_openapi_document(const DocsOptions &options) {
  ojson components = ojson::object();
  ojson paths = ojson::object();
  for (const auto &route : api_routes(options.routes)) {
    // OpenAPI names the operations of a path in lower case, so "POST" becomes "post".
    const std::string method = tessra::ascii_lower(route.method);
    // Indexing creates the path on first use, so routes that share a path but differ in method end
    // up side by side under it.
    paths[route.path][method] = operation(route, options, components);
  }
  // Kept in a named variable because items() refers to the object it was called on, and a
  // temporary could be gone before the loop runs.
  const ojson validation = validation_error_schemas();
  for (const auto &[name, value] : validation.items())
    components[name] = value;
  const char *description =
      options.routes == RouteSet::kOpenAIProfile ? kProfileDescription : kAppDescription;
  return {{"openapi", "3.1.0"},
          {"info", {{"title", kAppTitle}, {"description", description}, {"version", VERSION}}},
          {"paths", paths},
          {"components", {{"schemas", components}}}};
}

// Built on the first call and kept for the life of the program; initialization of a local static
// is thread-safe. It reflects the default DocsOptions, so a server with other options needs
// build_openapi_document.
const ojson &openapi_document() {
  static const ojson document = build_openapi_document({});
  return document;
}

} // namespace sorrely::server
