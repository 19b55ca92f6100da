#pragma once

// The routes of the HTTP API. The table is what the API documentation and the
// method-not-allowed answers are built from; the handlers live in one file per group.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorrely/config/config.h"
#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/json_schema.h"
#include "sorrely/server/api/state.h"
#include "sorrely/server/http/router.h"

namespace sorrely::server {

// Request body limits. Each route takes at most the longest request it can use plus room: a body
// beyond that can only be unknown members or padding, so it is refused before it is read.
//
// Room for what no member accounts for: white space, unknown members, numbers written long.
inline constexpr std::size_t kBodyRoomBytes = 64 * 1024;
// A text at the engine's limit with every code point escaped as a surrogate pair
// ("\ud83d\ude00", 12 bytes), with its quotes.
inline constexpr std::size_t kMaxTextJsonBytes = 12 * static_cast<std::size_t>(MAX_TEXT_LENGTH) + 2;
// The other members of one synthesis (voice, lang, the numbers, the format) and their names.
inline constexpr std::size_t kSettingsJsonBytes = 1024;
inline constexpr std::size_t kSynthesisBodyLimit =
    kMaxTextJsonBytes + kSettingsJsonBytes + kBodyRoomBytes;
inline constexpr std::size_t kBatchBodyLimit =
    kMaxBatchItems * (kMaxTextJsonBytes + kSettingsJsonBytes) + kBodyRoomBytes;
// The import's 1 MiB is the style file (or the JSON form) itself; a multipart envelope around it
// needs the room, so that a file one byte too large meets the route's own answer.
inline constexpr std::size_t kStyleImportBodyLimit = MAX_STYLE_IMPORT_BYTES + kBodyRoomBytes;

struct RouteInfo {
  std::string method;
  std::string path;
  std::string handler; // the operation's name in the documentation
  std::string summary;
  const schema::ObjectSchema *request = nullptr;  // JSON body
  bool multipart = false;                         // also takes a multipart form
  const schema::ObjectSchema *response = nullptr; // JSON answer on success
  bool audio = false;                             // audio answer on success
  std::vector<int> error_statuses;
  std::size_t max_body_bytes = kBodyRoomBytes; // the body limit, see above
  // Synthesis and import: with an API key configured, the request must carry it. Health, the
  // documentation and the listings stay open.
  bool needs_key = false;
};

// Which routes a server has: the native ones, and with the OpenAI-compatible profile its listings
// and its own form of POST /v1/audio/speech.
enum class RouteSet { kNative, kOpenAIProfile };

const std::vector<RouteInfo> &api_routes(RouteSet set = RouteSet::kNative);

// The body limit of a request for `method` and `path` (the target without its query): the
// route's (kBodyRoomBytes for the documentation pages). Nothing when no route serves them: their
// answer (404, or 405 for a known path) follows from the head, and the body is never used.
std::optional<std::size_t> body_limit(const std::string &method, const std::string &path,
                                      RouteSet set = RouteSet::kNative);

// The methods served at `path` (documentation pages included), empty for an unknown path.
std::vector<std::string> allowed_methods(const std::string &path, RouteSet set = RouteSet::kNative);

// Whether a request for `method` and `path` must carry the API key when one is configured.
bool needs_api_key(const std::string &method, const std::string &path, RouteSet set);

// The route set of a server with this state.
RouteSet route_set(const ServerState &state);

// The documentation pages describe what the server answers: its route set, and 401 answers when
// an API key is configured.
struct DocsOptions {
  RouteSet routes = RouteSet::kNative;
  bool api_key = false;
};

void register_routes(http::Router &router, const std::shared_ptr<ServerState> &state,
                     bool api_key = false);

// A route's handler: fills `res`, or answers the exchange itself (a stream that answers when its
// first piece is ready). An ApiException is answered with its envelope.
using RouteHandler = std::function<void(http::Exchange &exchange, http::Response &res)>;
// The transport's entry for a route of the table (its body limit) or of the documentation pages.
http::Route make_route(const std::string &method, const std::string &path, http::Runs runs,
                       RouteHandler handler, RouteSet set = RouteSet::kNative);

// The groups, one file each.
void register_status_routes(http::Router &router, const std::shared_ptr<ServerState> &state);
void register_import_route(http::Router &router, const std::shared_ptr<ServerState> &state);
void register_synthesis_routes(http::Router &router, const std::shared_ptr<ServerState> &state);
void register_stream_route(http::Router &router, const std::shared_ptr<ServerState> &state);
void register_openai_routes(http::Router &router, const std::shared_ptr<ServerState> &state);
void register_docs_routes(http::Router &router, const DocsOptions &options);

} // namespace sorrely::server
