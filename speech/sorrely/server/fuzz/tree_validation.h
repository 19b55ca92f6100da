#pragma once

// Request body validation as the server did it before bodies were read against their schema: the
// whole body parsed into a tree, then every listed member checked. Kept, unchanged in what it
// answers, as the reference that read_json_body is compared with (request_body_fuzz and the
// request body tests).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sorrely/server/api/json_schema.h"

namespace sorrely::server::reference {

struct TreeValidation {
  std::optional<nlohmann::json> value; // the whole body, when it is valid
  std::string answer;                  // the 422 body otherwise
};

TreeValidation validate_with_tree(std::string_view body, const schema::ObjectSchema &schema);

// `value` without the members `schema` does not list (recursively through nested schemas): what
// read_json_body builds of a valid body.
nlohmann::json listed_members(const nlohmann::json &value, const schema::ObjectSchema &schema);

} // namespace sorrely::server::reference
