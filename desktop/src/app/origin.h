#pragma once

// The origin (scheme, host, port) of a web address, the unit that page rights are granted to.

#include <optional>
#include <string>
#include <string_view>

namespace fernwick::app {

struct Origin {
  std::string scheme; // lower case, without ":"
  std::string host;   // lower case; IPv6 addresses keep their brackets
  int port = 0;       // explicit, or the scheme's default

  bool operator==(const Origin &) const = default;
  // "scheme://host" plus ":port" when the port is not the scheme's default, as browsers
  // write an origin.
  std::string to_string() const;
};

// The origin of an http or https address; empty for any other scheme, for addresses without a
// host and for malformed ones. A backslash ends the host part as a slash does, as browsers
// read these addresses.
std::optional<Origin> parse_origin(std::string_view url);

} // namespace fernwick::app
