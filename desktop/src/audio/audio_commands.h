#pragma once

// The six audio commands of the page, as the dispatcher calls them after decoding arguments.

#include <optional>
#include <string>

#include "shell/command_result.h"

namespace fernwick::audio {

class AudioEngine;

CommandResult audio_list_devices(AudioEngine &engine);
CommandResult audio_start_capture(AudioEngine &engine, std::optional<std::string> device);
CommandResult audio_stop_capture(AudioEngine &engine);
CommandResult audio_take_capture(AudioEngine &engine);
CommandResult audio_play(AudioEngine &engine, const std::string &wav, const std::string &role,
                         std::optional<std::string> device, std::optional<bool> guard);
CommandResult audio_status(AudioEngine &engine);

} // namespace fernwick::audio
