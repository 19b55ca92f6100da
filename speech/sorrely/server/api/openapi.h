#pragma once

// The API description served at "/openapi.json" and rendered at "/docs", generated from the route
// table and the request and response schemas.

#include <string>

#include <nlohmann/json.hpp>

#include "sorrely/server/api/routes.h"

namespace sorrely::server {

inline constexpr const char *kOpenApiPath = "/openapi.json";
inline constexpr const char *kDocsPath = "/docs";

inline constexpr const char *kAppTitle = "Sorrely TTS";
inline constexpr const char *kAppDescription =
    "Local HTTP server for Sorrely TTS. Exposes a native /v1/* namespace plus an OpenAI Audio "
    "Speech-compatible alias at POST /v1/audio/speech so existing clients work with just a "
    "base-URL change.";
inline constexpr const char *kProfileDescription =
    "Local HTTP server for Sorrely TTS, in its OpenAI-compatible profile: POST /v1/audio/speech "
    "takes OpenAI's speech model names (tts-1, tts-1-hd, gpt-4o-mini-tts), voice names (through "
    "the voice map) and formats (mp3 by default, opus, pcm at 24 kHz, wav, flac, ogg), whole or "
    "streamed, and GET /v1/models, /v1/audio/models and /v1/audio/voices list what it serves, "
    "beside the native /v1/* namespace.";

// The document of a server with these routes and options.
nlohmann::ordered_json build_openapi_document(const DocsOptions &options);
// The native server's, without an API key.
const nlohmann::ordered_json &openapi_document();

// A self-contained HTML page (no scripts or styles from elsewhere) describing every route.
std::string render_docs_html(const nlohmann::ordered_json &openapi);

} // namespace sorrely::server
