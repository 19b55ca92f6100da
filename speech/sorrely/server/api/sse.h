#pragma once

// Server-sent events: each event is one "data:" line holding compact JSON, then a blank line.

#include <string>

#include <nlohmann/json.hpp>

namespace sorrely::server {

inline constexpr const char *kEventStreamMime = "text/event-stream";

// "data: {json}\n\n". The JSON is compact and holds no line break (JSON escapes them inside
// strings), so one data line carries the whole event.
std::string sse_event(const nlohmann::ordered_json &data);

} // namespace sorrely::server
