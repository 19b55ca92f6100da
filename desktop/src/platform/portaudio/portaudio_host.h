#pragma once

#include <memory>

#include "platform/audio_host.h"
#include "platform/device_directory.h"

namespace fernwick::platform {

// The audio host over PortAudio. Device ids stay valid for the life of the host: an id names a
// device (by its name and its place among devices of the same name), never a position in one
// reading of the list, so listing devices never makes a chosen device unusable; an id whose
// device has gone is refused with an error.
//
// With a directory that answers (and whose ALSA plugin PortAudio knows), the device list is the
// directory's, read afresh at every listing, and its devices are opened through PortAudio's
// ALSA host API by their plugin names: devices that appear while streams are open are listed
// and can be opened at once. Without one, the list is PortAudio's own, which PortAudio reads
// only when it is initialised; the host re-initialises it whenever the list is asked for while
// no stream is open.
std::shared_ptr<AudioHost>
make_portaudio_host(std::shared_ptr<DeviceDirectory> directory = nullptr);

} // namespace fernwick::platform
