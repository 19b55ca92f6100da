/*
 * Finds audio devices by name and describes them to the page as JSON. Both functions ask the host
 * afresh on each call and keep no state. The listed id is the device's name, which is the text
 * select_device compares.
 */
#include "audio/device_select.h"

namespace fernwick::audio {

using platform::Direction;

std::optional<platform::DeviceId> select_device(platform::AudioHost &host,
                                                const std::optional<std::string> &name,
                                                Direction direction) {
  if (name) {
    // A failed enumeration or an unreadable name is treated like a name that does not match, so
    // the search ends at the default device.
    if (auto devices = host.devices()) {
      for (const auto id : *devices) {
        const auto device_name = host.device_name(id);
        if (device_name && *device_name == *name)
          return id;
      }
    }
  }
  return host.default_device(direction);
}

Result<Json> list_devices(platform::AudioHost &host) {
  const auto devices = host.devices();
  if (!devices)
    return Unexpected("core audio enumerate: " + devices.error());
  const auto default_output = host.default_device(Direction::Output);
  const auto default_input = host.default_device(Direction::Input);

  Json list = Json::array();
  const auto add = [&](const std::string &name, const char *kind, bool is_default) {
    Json entry = Json::object();
    entry["id"] = name;
    entry["name"] = name;
    entry["kind"] = kind;
    entry["default"] = is_default;
    list.push_back(std::move(entry));
  };
  for (const auto id : *devices) {
    const auto name = host.device_name(id);
    // A device without a readable name is left out, as it could not be selected by name either.
    if (!name)
      continue;
    // A failed channel query counts as having no channels of that kind.
    if (const auto out = host.has_channels(id, Direction::Output); out && *out) {
      // Without a default device the optional is empty and equals no id, so every entry gets
      // false.
      add(*name, "output", default_output == id);
    }
    if (const auto in = host.has_channels(id, Direction::Input); in && *in) {
      add(*name, "input", default_input == id);
    }
  }
  return list;
}

} // namespace fernwick::audio
