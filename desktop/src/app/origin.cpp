/*
 * Reduces a web address to its scheme, host and port, so that two addresses can be compared by
 * origin, and writes that origin back as text. Parsing cuts the address from the left: scheme, two
 * slashes, authority, then host and port within the authority. Path, query and credentials are
 * dropped on the way.
 */
#include "app/origin.h"

#include <algorithm>
#include <cctype>

#include "tessra/ascii.h"

namespace fernwick::app {
namespace {

// Only meaningful for "http" and "https", the two schemes parse_origin lets through.
int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

} // namespace

std::string Origin::to_string() const {
  std::string out = scheme + "://" + host;
  if (port != default_port(scheme))
    out += ":" + std::to_string(port);
  return out;
}

std::optional<Origin> parse_origin(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  Origin origin;
  origin.scheme = tessra::ascii_lower(url.substr(0, colon));
  if (origin.scheme != "http" && origin.scheme != "https")
    return std::nullopt;

  std::string_view rest = url.substr(colon + 1);
  if (rest.size() < 2 || (rest[0] != '/' && rest[0] != '\\') ||
      (rest[1] != '/' && rest[1] != '\\')) {
    return std::nullopt;
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // Credentials end at the last "@"; they are not part of the origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    // The brackets stay in the host, and colons inside them are not taken for the port separator.
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty())
    return std::nullopt;
  origin.host = tessra::ascii_lower(host);

  origin.port = default_port(origin.scheme);
  if (!port.empty()) {
    // At most five digits keeps std::stoi in range; 65536 passes here and is refused below.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
    const int value = std::stoi(std::string(port));
    if (value > 65535)
      return std::nullopt;
    origin.port = value;
  }
  return origin;
}

} // namespace fernwick::app
