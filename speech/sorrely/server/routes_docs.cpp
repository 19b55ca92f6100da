// GET /docs and GET /openapi.json.

#include "sorrely/server/http_util.h"
#include "sorrely/server/openapi.h"
#include "sorrely/server/routes.h"

namespace sorrely::server {

// Neither page depends on server state, so none is passed in.
void register_docs_routes(http::Router &router) {
  // Made once; answered on the I/O threads.
  router.add(make_route("GET", kOpenApiPath, http::Runs::kInline,
                        [](http::Exchange &, http::Response &res) {
                          // Built by the first request, not at registration. Initialisation of a
                          // function-local static is thread-safe: requests arriving meanwhile wait
                          // for it.
                          static const std::string document = dump_json(openapi_document());
                          res = http::Response::content(200, "application/json", document);
                        }));
  router.add(
      make_route("GET", kDocsPath, http::Runs::kInline, [](http::Exchange &, http::Response &res) {
        // Rendered from the same document object that the JSON route serialises, so the two cannot
        // disagree.
        static const std::string page = render_docs_html(openapi_document());
        res = http::Response::content(200, "text/html; charset=utf-8", page);
      }));
}

} // namespace sorrely::server
