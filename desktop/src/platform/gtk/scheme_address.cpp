/*
 * Takes a bridge address apart from the left, first the scheme, then the route word, and accepts
 * it only if exactly one ticket remains.
 */
#include "platform/gtk/scheme_address.h"

#include <algorithm>

#include "platform/gtk/ticket_book.h"

namespace fernwick::platform::gtk {

std::optional<SchemeAddress> parse_scheme_address(std::string_view uri) {
  const std::string prefix = std::string(kBridgeScheme) + "://";
  if (uri.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  uri.remove_prefix(prefix.size());
  SchemeAddress out{SchemeAddress::Kind::Call, {}};
  if (uri.substr(0, 5) == "call/") {
    uri.remove_prefix(5);
  } else if (uri.substr(0, 7) == "answer/") {
    out.kind = SchemeAddress::Kind::Answer;
    uri.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // all_of holds for an empty text, so "call/" alone is turned down by the length test, not by
  // this one.
  const bool hex = std::all_of(uri.begin(), uri.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (uri.size() != kTicketLength || !hex)
    return std::nullopt;
  out.ticket = std::string(uri);
  return out;
}

} // namespace fernwick::platform::gtk
