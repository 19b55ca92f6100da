#pragma once

#include <functional>
#include <string>

namespace fernwick::audio {

// Where the engine's diagnostic lines go. Called from the audio thread and from the audio
// service's callback threads, so it must be safe to call concurrently.
using LogSink = std::function<void(const std::string &line)>;

// Writes each line to standard error in one write, so lines from different threads never mix.
LogSink stderr_log_sink();

} // namespace fernwick::audio
