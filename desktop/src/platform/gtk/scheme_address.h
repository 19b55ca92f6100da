#pragma once

// The addresses of the bridge's own URI scheme, through which large call arguments go up and large
// answers come down: "fernwick-bridge://call/<ticket>" takes the arguments of one call (POST) and
// answers it, "fernwick-bridge://answer/<ticket>" gives one waiting answer (GET). Any frame of the
// window can ask for such an address, so what it names is only ever honoured with a valid ticket.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fernwick::platform::gtk {

inline constexpr const char *kBridgeScheme = "fernwick-bridge";

// Argument and answer texts longer than this many bytes (argument texts: UTF-16 units, as the
// bridge script counts them) go through the bridge scheme; shorter ones through the message
// channel, which is quicker for them.
inline constexpr std::size_t kLargeText = 64 * 1024;

struct SchemeAddress {
  enum class Kind { Call, Answer };
  Kind kind;
  std::string ticket; // 32 lowercase hex digits
};

// The address read back, or nothing for anything but exactly one of the two shapes.
std::optional<SchemeAddress> parse_scheme_address(std::string_view uri);

} // namespace fernwick::platform::gtk
