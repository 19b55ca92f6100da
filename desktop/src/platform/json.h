#pragma once

// The JSON the page exchanges with the program. Objects keep their members in insertion order,
// so a value reaches the page with its members in the order the program wrote them.

#include <nlohmann/json.hpp>

namespace fernwick {

using Json = nlohmann::ordered_json;

} // namespace fernwick
