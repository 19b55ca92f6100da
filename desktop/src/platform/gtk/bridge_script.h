#pragma once

// The shell's side of the page bridge, injected into its own isolated script world of every
// top-level page. Only this world sees the webview's message channel, so frames and scripts of
// the page cannot post to it directly: the page talks to it through DOM events, and the bridge
// adds the page's origin as its own world sees it (the shell still takes the authoritative
// address from the webview and only uses this one to refuse calls raced by a navigation).

#include <string>
#include <vector>

namespace fernwick::platform::gtk {

inline constexpr const char *kScriptWorld = "fernwick";
inline constexpr const char *kMessageChannel = "fernwick";

// event_origins: the origins whose pages receive emitted events.
std::string bridge_script(const std::vector<std::string> &event_origins);

// Script evaluated in the isolated world to hand one event to the page.
std::string event_delivery_script(const std::string &event_json_text);

} // namespace fernwick::platform::gtk
