#pragma once

#include <memory>

#include "platform/audio_host.h"

namespace fernwick::platform {

// The audio host over PortAudio. PortAudio freezes its device list when it is initialised; this
// host re-initialises it whenever the device list is asked for while no stream is open, so that
// devices plugged in later appear. Device ids carry the generation of the list they came from,
// and an id from an older list is refused rather than taken for another device.
std::shared_ptr<AudioHost> make_portaudio_host();

} // namespace fernwick::platform
