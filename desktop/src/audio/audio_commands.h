#pragma once

// The six audio commands of the page, as the dispatcher calls them after decoding arguments.

#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace fernwick::audio {

class AudioEngine;

Result<Json> audio_list_devices(AudioEngine &engine);
Result<void> audio_start_capture(AudioEngine &engine, std::optional<std::string> device);
Result<void> audio_stop_capture(AudioEngine &engine);
Result<Json> audio_take_capture(AudioEngine &engine);
Result<void> audio_play(AudioEngine &engine, const std::string &wav, const std::string &role,
                        std::optional<std::string> device, std::optional<bool> guard);
Result<Json> audio_status(AudioEngine &engine);

} // namespace fernwick::audio
