/*
 * Wraps one JSON value as a server-sent event, ready to be written as is.
 */
#include "sorrely/server/api/sse.h"

#include "sorrely/server/api/http_util.h"

namespace sorrely::server {

std::string sse_event(const nlohmann::ordered_json &data) {
  std::string out = "data: ";
  out += dump_json(data);
  out += "\n\n";
  return out;
}

} // namespace sorrely::server
