#pragma once

// The routes of the HTTP API. The table is what the API documentation and the
// method-not-allowed answers are built from; the handlers live in one file per group.

#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "sorrely/server/json_schema.h"
#include "sorrely/server/state.h"

namespace sorrely::server {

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
};

const std::vector<RouteInfo> &api_routes();

// The methods served at `path` (documentation pages included), empty for an unknown path.
std::vector<std::string> allowed_methods(const std::string &path);

void register_routes(httplib::Server &http, const std::shared_ptr<ServerState> &state);

// The groups, one file each.
void register_status_routes(httplib::Server &http, const std::shared_ptr<ServerState> &state);
void register_import_route(httplib::Server &http, const std::shared_ptr<ServerState> &state);
void register_synthesis_routes(httplib::Server &http, const std::shared_ptr<ServerState> &state);
void register_docs_routes(httplib::Server &http);

} // namespace sorrely::server
