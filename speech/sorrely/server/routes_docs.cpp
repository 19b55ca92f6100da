// GET /docs and GET /openapi.json.

#include "sorrely/server/http_util.h"
#include "sorrely/server/openapi.h"
#include "sorrely/server/routes.h"

namespace sorrely::server {

void register_docs_routes(httplib::Server &http) {
  http.Get(kOpenApiPath, [](const httplib::Request &, httplib::Response &res) {
    send_json(res, 200, openapi_document());
  });
  http.Get(kDocsPath, [](const httplib::Request &, httplib::Response &res) {
    static const std::string page = render_docs_html(openapi_document());
    res.set_content(page, "text/html; charset=utf-8");
  });
}

} // namespace sorrely::server
