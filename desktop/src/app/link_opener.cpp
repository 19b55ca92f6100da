#include "app/link_opener.h"

#include "app/access_control.h"
#include "app/arguments.h"

namespace fernwick::app {

platform::CommandResult LinkOpener::open(const nlohmann::json &args, bool bytes_payload) {
  const ArgumentReader reader(kOpenCommand, args, bytes_payload);
  auto url = reader.text("url");
  if (!url)
    return Unexpected(std::move(url).error());
  if (auto passable = platform::refuse_unpassable_target(*url); !passable)
    return platform::to_command_result(std::move(passable));
  if (!matches_scope(*url, scope_))
    return Unexpected("Not allowed to open url " + *url);
  return platform::to_command_result(opener_.open_detached(*url));
}

const char *LinkOpener::click_script() {
  // Registered on window in the bubbling phase at document start, so the page's own handlers
  // on the clicked element and its ancestors have run and a page that cancelled the click
  // keeps it. Only links meant for a new window (target "_blank", or Ctrl/Shift held) leave
  // the app; Meta and Alt clicks stay with the page.
  return R"JS((() => {
  "use strict";
  const bridge = window.fernwickBridge;
  if (!bridge) return;
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find(
      (node) => node instanceof Node && node.nodeName.toUpperCase() === "A");
    if (!anchor || typeof anchor.href !== "string" || anchor.href === "") return;
    if (!(anchor.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(anchor.href); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    bridge.post("plugin:opener|open_url", JSON.stringify({ url: url.href })).then((reply) => {
      const answer = JSON.parse(reply);
      if (!answer.ok) console.error(answer.error);
    }, (error) => console.error(error));
  });
})();
)JS";
}

} // namespace fernwick::app
