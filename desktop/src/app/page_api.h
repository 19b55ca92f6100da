#pragma once

// The page API, added to every top-level page of the window before its own scripts run:
//
//   window.fernwick.invoke(name, args?) -> Promise
//       resolves with the command's JSON value (null for nothing), rejects with its error text.
//       args is a plain object; an ArrayBuffer or typed array is sent as a raw byte body.
//   window.fernwick.listen(event, handler) -> Promise<unlisten function>
//       handler receives {event, id, payload} for each event emitted to the page.
//
// Pages outside the granted origins get the same object; their calls are refused.

namespace fernwick::app {

const char *page_api_script();

} // namespace fernwick::app
