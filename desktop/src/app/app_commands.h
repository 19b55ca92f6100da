#pragma once

// The two commands that belong to the application itself.

#include <string>

#include "platform/json.h"
#include "platform/process/opener.h"
#include "platform/result.h"

namespace fernwick::app {

// {"version": "0.2.10", "name": "Tessra", "platform": "macos"}. Never fails.
Result<Json> app_info();

// Hands the text, unchanged, to the system's opener and waits for it to hand it over.
// Null, or a text describing why the opener could not be run or failed. A text with a NUL
// character, which would reach the opener cut short, is refused before the opener runs.
Result<void> open_url(platform::Opener &opener, const std::string &url);

} // namespace fernwick::app
