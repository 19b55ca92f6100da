#pragma once

// What the GTK shell's own files share: one window's parts, the limits of the bridge's large
// route, and helpers on WebKit's view of addresses. Not for use outside platform/gtk.

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/call_order.h"
#include "platform/gtk/glib/owned.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/load_failure.h"
#include "platform/gtk/native_route/blocks.h"
#include "platform/gtk/native_route/protocol.h"
#include "platform/gtk/scheme_address.h"

namespace fernwick::platform {

struct GtkShell::Window {
  GtkShell *shell = nullptr;
  std::string label;
  GtkWidget *window = nullptr;
  WebKitWebView *view = nullptr;
  glib::ObjectRef<WebKitWebContext> context;
  glib::ObjectRef<WebKitUserContentManager> content;
  std::uint64_t serial = 0; // never reused, unlike the view's address
  bool first_load_done = false;
  gtk::CallOrder order;
  std::unique_ptr<gtk::LoadFailure> load_failure; // the page shown when the app cannot be reached
  // The web process extension's blocks: those its calls arrive in, mapped once, and those this
  // process writes large answers into (also used on the worker, hence shared).
  native_route::ReceivedBlocks received{native_route::kBlockCapacity};
  std::shared_ptr<native_route::LentBlocks> answers =
      std::make_shared<native_route::LentBlocks>(native_route::kBlockCapacity);
};

// An argument text on its way in.
struct GtkShell::Upload {
  std::shared_ptr<bool> alive; // the shell's
  GtkShell *shell = nullptr;
  std::uint64_t window_serial = 0;
  UploadTicket ticket;
  std::string page_url;
  std::uint64_t scheme_id = 0; // where the answer goes
  glib::ObjectRef<GInputStream> body;
  // The body as read, chunk by chunk: joined on the worker, so the main thread never copies it.
  std::vector<std::shared_ptr<GBytes>> chunks;
  std::size_t size = 0;
  std::size_t limit = 0; // the largest body taken
  bool unreadable = false;
};

// A call through the script message channel that waits for its answer.
struct GtkShell::PendingReply {
  glib::Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  glib::ObjectRef<JSCContext> context;
  WebKitWebView *view = nullptr;
  std::string origin;  // the caller's origin once the webview has vouched for it, else empty
  bool native = false; // the bridge has the web process extension's route for answers
};

// A bridge-scheme request that waits for its call's answer.
struct GtkShell::SchemeReply {
  glib::ObjectRef<WebKitURISchemeRequest> request;
  std::string origin;
};

// A call through the web process extension that waits for its answer.
struct GtkShell::NativeReply {
  glib::ObjectRef<WebKitUserMessage> message;
  std::uint64_t window_serial = 0;
  std::string origin; // vouched for by the webview, else empty
  std::string command, page_url;
  std::uint64_t place = 0; // in the window's call order
};

namespace gtk {

// Tickets outstanding at once, and the bytes of answers waiting to be fetched.
inline constexpr std::size_t kMaxUploadTickets = 64;
inline constexpr std::size_t kMaxAnswerTickets = 64;
inline constexpr std::size_t kMaxWaitingAnswerBytes = std::size_t(1) << 30;
// A large answer is fetched in parts of about this size, side by side: WebKit reads each in small
// pieces, one per turn of the main loop, so parts in parallel arrive several times faster.
inline constexpr std::size_t kAnswerPart = std::size_t(4) << 20;
// Answers up to this size, once written on the worker, still go through the channel: handing
// the text to WebKit costs the main thread at most ~9 ms per MB (measured with multi-byte text),
// and it arrives sooner than a fetch, which WebKit reads in small pieces, one per loop turn.
inline constexpr std::size_t kChannelAnswerMax = std::size_t(2) << 20;
// The longest the set-up step waits for the windows' first pages.
inline constexpr std::chrono::seconds kFirstLoadWait{5};
// How long a ticket stays good before it is used.
inline constexpr std::chrono::seconds kTicketLifetime{30};

// The origin ("scheme://host[:port]") of an address, as WebKit itself parses it.
std::string webkit_origin_of(const char *uri);

// Lets the bridge scheme be served in `context` (once per context; later calls do nothing).
void register_bridge_scheme(WebKitWebContext *context);

// Lets the window's view receive calls from the bridge's web process extension
// (native_route.cpp).
void connect_native_route(GtkShell::Window *window);

// The windows whose views the bridge scheme serves. Main thread only.
void track_view(WebKitWebView *view, GtkShell::Window *window);
void untrack_view(WebKitWebView *view);

} // namespace gtk
} // namespace fernwick::platform
