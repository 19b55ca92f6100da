#pragma once

// The texts the bridge hands to the page: a call's answer ({"ok":true,"value":…} or
// {"ok":false,"error":…}) and JSON values in general.

#include <cstddef>
#include <string>

#include "platform/page_call.h"

namespace fernwick::platform::gtk {

// `value` as compact JSON; invalid UTF-8 in a text is replaced, never an error.
std::string json_text(const nlohmann::json &value);
std::string json_text(const Json &value);

// The answer as the page API reads it.
std::string reply_text(const CommandResult &result);

// Whether the reply text of `result` would be longer than `limit` bytes. Looks at no more of the
// value than it needs to decide, so that a large answer costs little to recognise.
bool reply_larger_than(const CommandResult &result, std::size_t limit);

} // namespace fernwick::platform::gtk
