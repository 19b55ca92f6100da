// GET /docs and GET /openapi.json.

#include "sorrely/server/api/http_util.h"
#include "sorrely/server/api/openapi.h"
#include "sorrely/server/api/routes.h"

namespace sorrely::server {

// Builds the API description once at registration, as JSON text and as an HTML page rendered from
// that same JSON, and serves both as fixed strings.
void register_docs_routes(http::Router &router, const DocsOptions &options) {
  // Made once; answered on the I/O threads.
  const nlohmann::ordered_json openapi = build_openapi_document(options);
  auto document = std::make_shared<const std::string>(dump_json(openapi));
  auto page = std::make_shared<const std::string>(render_docs_html(openapi));
  // The handler captures a shared pointer, so the text outlives this function and copies of the
  // handler share one string.
  router.add(make_route("GET", kOpenApiPath, http::Runs::kInline,
                        [document](http::Exchange &, http::Response &res) {
                          res = http::Response::content(200, "application/json", *document);
                        }));
  router.add(make_route("GET", kDocsPath, http::Runs::kInline,
                        [page](http::Exchange &, http::Response &res) {
                          res = http::Response::content(200, "text/html; charset=utf-8", *page);
                        }));
}

} // namespace sorrely::server
