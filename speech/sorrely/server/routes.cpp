/*
 * Holds the table of API routes and answers questions from it. allowed_methods and body_limit
 * search the table, and make_route joins a handler to its limit and to the shared error handling;
 * the register functions of each group supply the handlers. The documentation pages have no row in
 * the table, so allowed_methods names them itself and body_limit learns of them through it.
 */
#include "sorrely/server/routes.h"

#include <algorithm>

#include "sorrely/server/api_schemas.h"
#include "sorrely/server/http_util.h"

namespace sorrely::server {

// Built on the first call and kept until the program ends, so callers may hold references to its
// rows. The values are positional and follow the member order of RouteInfo. The schema pointers
// are stored, not the schemas, so the functions they come from must return objects that live as
// long.
const std::vector<RouteInfo> &api_routes() {
  static const std::vector<RouteInfo> routes = {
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
       kStyleImportBodyLimit},
      {"POST",
       "/v1/tts",
       "synth_native",
       "Synthesise speech",
       &schemas::tts_request(),
       false,
       nullptr,
       true,
       {400, 500, 503},
       kSynthesisBodyLimit},
      {"POST",
       "/v1/audio/speech",
       "openai_compat_speech",
       "Synthesise speech (OpenAI Audio Speech request form)",
       &schemas::openai_speech_request(),
       false,
       nullptr,
       true,
       {400, 500, 503},
       kSynthesisBodyLimit},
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
       kSynthesisBodyLimit},
      {"POST",
       "/v1/tts/batch",
       "synth_batch",
       "Synthesise several texts",
       &schemas::batch_request(),
       false,
       &schemas::batch_response(),
       false,
       {400, 500, 503},
       kBatchBodyLimit},
  };
  return routes;
}

// Paths are compared exactly, so a query string has to be cut off beforehand. A path with several
// rows gives its methods in table order.
std::vector<std::string> allowed_methods(const std::string &path) {
  // These literals have to stay equal to kDocsPath and kOpenApiPath, under which the pages are
  // registered.
  if (path == "/docs" || path == "/openapi.json")
    return {"GET"};
  std::vector<std::string> methods;
  for (const auto &route : api_routes()) {
    if (route.path == path)
      methods.push_back(route.method);
  }
  return methods;
}

// GET /docs matches no row, but allowed_methods lists GET for it, so it gets kBodyRoomBytes. POST
// /docs is served by nobody and gives nothing, which sets it apart from a route with a small
// limit.
std::optional<std::size_t> body_limit(const std::string &method, const std::string &path) {
  for (const auto &route : api_routes()) {
    if (route.method == method && route.path == path)
      return route.max_body_bytes;
  }
  const auto methods = allowed_methods(path);
  if (std::find(methods.begin(), methods.end(), method) != methods.end())
    return kBodyRoomBytes;
  return std::nullopt;
}

http::Route make_route(const std::string &method, const std::string &path, http::Runs runs,
                       RouteHandler handler) {
  http::Route route;
  route.method = method;
  route.path = path;
  route.runs = runs;
  // The limit is taken from the table by method and path, so a route registered under a path that
  // differs from its row silently falls back to kBodyRoomBytes.
  route.max_body_bytes = body_limit(method, path).value_or(kBodyRoomBytes);
  route.handler = [handler = std::move(handler)](http::Exchange &exchange) {
    http::Response res;
    // An ApiException thrown by the handler becomes an error in `res`; other exceptions leave this
    // lambda, and nothing is answered here.
    guarded(res, [&] { handler(exchange, res); });
    // A streaming handler has already answered through the exchange, so its unused `res` is
    // dropped. Handlers that only fill `res`, validated_body's 422 included, are answered here.
    if (!exchange.answered())
      exchange.answer(std::move(res));
  };
  return route;
}

void register_routes(http::Router &router, const std::shared_ptr<ServerState> &state) {
  register_status_routes(router, state);
  register_import_route(router, state);
  register_synthesis_routes(router, state);
  register_stream_route(router, state);
  register_docs_routes(router);
}

} // namespace sorrely::server
