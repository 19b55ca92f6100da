#pragma once

#include <optional>
#include <string>

#include "platform/audio_host.h"
#include "platform/json.h"
#include "platform/result.h"

namespace fernwick::audio {

// The first device (input and output devices alike, in the service's order) whose name equals
// `name` exactly; otherwise, or without a name, the default device of the direction. Empty when
// there is no default device. A name that matches nothing falls back silently.
std::optional<platform::DeviceId> select_device(platform::AudioHost &host,
                                                const std::optional<std::string> &name,
                                                platform::Direction direction);

// The page's device list: one entry per device and direction, output before input.
Result<Json> list_devices(platform::AudioHost &host);

} // namespace fernwick::audio
