#pragma once

// The API description served at "/openapi.json" and rendered at "/docs", generated from the route
// table and the request and response schemas.

#include <string>

#include <nlohmann/json.hpp>

#include "sorrely/server/routes.h"

namespace sorrely::server {

inline constexpr const char *kOpenApiPath = "/openapi.json";
inline constexpr const char *kDocsPath = "/docs";

// The document of a server with these routes and options.
nlohmann::ordered_json build_openapi_document(const DocsOptions &options);
// The native server's, without an API key.
const nlohmann::ordered_json &openapi_document();

// A self-contained HTML page (no scripts or styles from elsewhere) describing every route.
std::string render_docs_html(const nlohmann::ordered_json &openapi);

} // namespace sorrely::server
