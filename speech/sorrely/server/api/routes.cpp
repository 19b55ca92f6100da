/*
 * Holds two tables of API endpoints, the native one and the OpenAI profile one built from a copy
 * of it, and answers questions about them: whether a request needs a key, which methods a path
 * takes and how large its body may be. Every lookup takes a RouteSet, which route_set derives from
 * the server state, and matches method and path exactly. make_route joins a handler to the limit
 * found in the table, and register_routes hands the router and state to each group's own
 * registration function. The tables carry handler names as text only, so an entry here does not by
 * itself make a path answer.
 */
#include "sorrely/server/api/routes.h"

#include <algorithm>

#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/http_util.h"

namespace sorrely::server {

namespace {

// Entries are filled by position, so their order must follow the members of RouteInfo. Schemas are
// held by address and must outlive the tables, which last until the program ends.
std::vector<RouteInfo> native_routes() {
  return {
      {"GET",
       "/v1/health",
       "health",
       "Readiness, model and version",
       nullptr,
       false,
       &schemas::health_response(),
       false,
       {503},
       kBodyRoomBytes},
      {"GET",
       "/v1/styles",
       "list_styles",
       "Built-in and imported voice styles",
       nullptr,
       false,
       &schemas::styles_response(),
       false,
       {503},
       kBodyRoomBytes},
      {"POST",
       "/v1/styles/import",
       "import_style",
       "Import a voice style (multipart form with a `file` part, or a JSON object); query "
       "`overwrite` replaces an imported style of the same name",
       &schemas::style_import_json(),
       true,
       &schemas::style_import_response(),
       false,
       {400, 409, 413, 503, 507},
       kStyleImportBodyLimit,
       true},
      {"POST",
       "/v1/tts",
       "synth_native",
       "Synthesise speech",
       &schemas::tts_request(),
       false,
       nullptr,
       true,
       {400, 500, 503},
       kSynthesisBodyLimit,
       true},
      {"POST",
       "/v1/audio/speech",
       "openai_compat_speech",
       "Synthesise speech (OpenAI Audio Speech request form)",
       &schemas::openai_speech_request(),
       false,
       nullptr,
       true,
       {400, 500, 503},
       kSynthesisBodyLimit,
       true},
      {"POST",
       "/v1/tts/stream",
       "synth_stream",
       "Synthesise speech, streamed as it is made: chunked transfer of a WAV stream (sizes "
       "unknown) or of bare 16-bit little-endian PCM (`response_format` wav or pcm; rate in "
       "X-Sample-Rate). Errors found before the first chunk answer as for /v1/tts; a failure "
       "later breaks the stream off",
       &schemas::tts_request(),
       false,
       nullptr,
       true,
       {400, 500, 503},
       kSynthesisBodyLimit,
       true},
      {"POST",
       "/v1/tts/batch",
       "synth_batch",
       "Synthesise several texts",
       &schemas::batch_request(),
       false,
       &schemas::batch_response(),
       false,
       {400, 500, 503},
       kBatchBodyLimit,
       true},
  };
}

// The native routes with the profile's POST /v1/audio/speech in place of the native one, and the
// listings OpenAI clients read.
std::vector<RouteInfo> openai_profile_routes() {
  std::vector<RouteInfo> routes = native_routes();
  // Works on the copy, so the native table keeps its own summary and schema. Handler name, error
  // codes, body limit and key flag carry over unchanged.
  for (RouteInfo &route : routes) {
    if (route.path != "/v1/audio/speech")
      continue;
    route.summary = "Synthesise speech (OpenAI Audio Speech request form): mp3 by default, "
                    "opus, pcm, wav, flac or ogg, whole or streamed";
    route.request = &schemas::openai_profile_speech_request();
  }
  // Takes the response by reference because its address is stored: pass a long-lived schema, never
  // a temporary.
  const auto listing = [](const char *path, const char *handler, const char *summary,
                          const schema::ObjectSchema &response, std::vector<int> errors) {
    return RouteInfo{"GET",     path,  handler,           summary,        nullptr, false,
                     &response, false, std::move(errors), kBodyRoomBytes, false};
  };
  routes.push_back(listing("/v1/models", "list_models",
                           "The served model and OpenAI's speech model names (OpenAI's shape)",
                           schemas::model_list(), {}));
  routes.push_back(listing("/v1/audio/models", "list_audio_models",
                           "The served model and OpenAI's speech model names",
                           schemas::audio_model_list(), {}));
  const char *voices_summary = "Built-in voices, imported styles and voice aliases; query `limit` "
                               "(1 to 1000) keeps the first ones";
  routes.push_back(listing("/v1/audio/voices", "list_audio_voices", voices_summary,
                           schemas::voice_list(), {400, 503}));
  // The same listing for clients that ask for <base>/voices with a base address ending in /v1.
  routes.push_back(
      listing("/v1/voices", "list_voices", voices_summary, schemas::voice_list(), {400, 503}));
  return routes;
}

} // namespace

// Both tables are built on the first call, whichever set is asked for, and then stay unchanged, so
// the returned reference remains valid.
const std::vector<RouteInfo> &api_routes(RouteSet set) {
  static const std::vector<RouteInfo> native = native_routes();
  static const std::vector<RouteInfo> profile = openai_profile_routes();
  return set == RouteSet::kOpenAIProfile ? profile : native;
}

RouteSet route_set(const ServerState &state) {
  return state.openai ? RouteSet::kOpenAIProfile : RouteSet::kNative;
}

// A method and path pair without an entry gives false, so a new route that needs a key must have
// its table entry, with the flag set.
bool needs_api_key(const std::string &method, const std::string &path, RouteSet set) {
  for (const auto &route : api_routes(set)) {
    if (route.method == method && route.path == path)
      return route.needs_key;
  }
  return false;
}

// An empty result means the set has no such path: "/v1/models" gives GET in the profile and
// nothing in the native set. The two documentation paths are answered first because the tables
// don't list them.
std::vector<std::string> allowed_methods(const std::string &path, RouteSet set) {
  if (path == "/docs" || path == "/openapi.json")
    return {"GET"};
  std::vector<std::string> methods;
  for (const auto &route : api_routes(set)) {
    if (route.path == path)
      methods.push_back(route.method);
  }
  return methods;
}

std::optional<std::size_t> body_limit(const std::string &method, const std::string &path,
                                      RouteSet set) {
  for (const auto &route : api_routes(set)) {
    if (route.method == method && route.path == path)
      return route.max_body_bytes;
  }
  // Reached only without a table entry, so in practice this serves the documentation paths: GET
  // "/docs" gets kBodyRoomBytes, while PUT "/v1/tts" gets nullopt.
  const auto methods = allowed_methods(path, set);
  if (std::find(methods.begin(), methods.end(), method) != methods.end())
    return kBodyRoomBytes;
  return std::nullopt;
}

// Pass the set the server runs with: a path found only in the other set silently gets
// kBodyRoomBytes as its limit.
http::Route make_route(const std::string &method, const std::string &path, http::Runs runs,
                       RouteHandler handler, RouteSet set) {
  http::Route route;
  route.method = method;
  route.path = path;
  route.runs = runs;
  route.max_body_bytes = body_limit(method, path, set).value_or(kBodyRoomBytes);
  route.handler = [handler = std::move(handler)](http::Exchange &exchange) {
    http::Response res;
    guarded(res, [&] { handler(exchange, res); });
    // A handler may answer through the exchange itself; `res` is then dropped, so that no second
    // answer is sent.
    if (!exchange.answered())
      exchange.answer(std::move(res));
  };
  return route;
}

// Reads state->openai during the call, so the profile must be settled beforehand.
void register_routes(http::Router &router, const std::shared_ptr<ServerState> &state,
                     bool api_key) {
  register_status_routes(router, state);
  register_import_route(router, state);
  // With the profile, its own POST /v1/audio/speech takes the native one's place.
  register_synthesis_routes(router, state);
  register_stream_route(router, state);
  if (state->openai)
    register_openai_routes(router, state);
  register_docs_routes(router, {route_set(*state), api_key});
}

} // namespace sorrely::server
