#pragma once

// JSON request bodies read against their schema as they are parsed: only the members a schema
// lists are built (through the nested schemas of objects and arrays), everything else is passed
// over without building a value, so a body costs about its own size whatever it holds. The
// validation answer is the one of a full parse followed by a check of every member: failing
// members in schema order, with the offending input echoed (json_echo.h).

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorrely/server/api/json_schema.h"

namespace sorrely::server {

struct BodyReading {
  // When `issues` is empty: the body with only the members the schema lists (object members
  // without a schema of their own come back empty).
  nlohmann::json value;
  // Every failing member, located from ["body"]; or the one "json_invalid" issue of a body that
  // is not JSON, nests deeper than tessra::kMaxJsonDepth or holds a number beyond a double.
  std::vector<schema::Issue> issues;
};

BodyReading read_json_body(std::string_view text, const schema::ObjectSchema &schema);

// The members named in `keep` of a JSON object, built whole; other members are passed over. A
// body that is not an object comes back as itself when it is a scalar and as an empty array when
// it is an array. Nothing when the text is not JSON as parse_json_events takes it.
std::optional<nlohmann::ordered_json> read_json_members(std::string_view text,
                                                        std::initializer_list<const char *> keep);

} // namespace sorrely::server
