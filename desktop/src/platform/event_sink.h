#pragma once

// How a feature sends an event to the page without knowing the shell: the assembly hands it a
// sink that forwards to the window "main".

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace fernwick::platform {

// Callable from any thread; the shell delivers the event on the main thread. Returns false when
// the event cannot be queued (the application is ending).
using EventSink = std::function<bool(const std::string &event, const nlohmann::json &payload)>;

} // namespace fernwick::platform
