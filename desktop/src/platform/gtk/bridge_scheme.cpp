// The bridge scheme: large call arguments up and large answers down, as HTTP-like bodies that
// WebKit moves without turning them into script strings on this thread. Every request must bring
// a ticket that the shell gave the same window's bridge through its verified message channel,
// once, a short time before; anything else is refused and nothing runs. Bodies are read in
// chunks as they come and parsed on the worker; only finished calls and finished answers are
// handled on the main thread.

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <set>

#include "platform/gtk/reply_text.h"
#include "platform/gtk/scheme_address.h"
#include "platform/gtk/shell_window.h"
#include "tessra/json_input.h"

namespace fernwick::platform {

namespace {

// Bytes asked for per read, 1 MiB (1 << 20 = 1048576). It also bounds the overshoot of an upload:
// reading stops at the first chunk that takes the total past the limit, so at most one chunk
// beyond the limit is ever held.
constexpr std::size_t kReadChunk = std::size_t(1) << 20;

// Never destroyed: WebKit may let go of a view or a context after static destructors have run.
std::map<WebKitWebView *, GtkShell::Window *> &tracked_views() {
  // A function-local static pointer is built on first use and its map is deliberately leaked, so
  // no exit-time destructor can invalidate it.
  static auto *views = new std::map<WebKitWebView *, GtkShell::Window *>;
  return *views;
}

std::set<WebKitWebContext *> &scheme_contexts() {
  static auto *contexts = new std::set<WebKitWebContext *>;
  return *contexts;
}

// Finishes the request with an error instead of a response, so the page's fetch rejects and learns
// no reason. WebKit does not take the error over, hence the free here.
void refuse(WebKitURISchemeRequest *request) {
  GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers a request with `text` (kept alive until WebKit has sent it, never copied).
void respond(WebKitURISchemeRequest *request, const std::string &origin,
             std::shared_ptr<const std::string> text, std::size_t offset = 0,
             std::size_t length = std::string::npos) {
  // The default npos means the rest of the text. The offset must not exceed the text's size, or
  // the unsigned subtraction wraps. This has to come before the move below, which leaves `text`
  // null.
  length = std::min(length, text->size() - offset);
  // The bytes object points straight into the string, so a heap-held shared_ptr travels with it.
  // The free function deletes that holder once the last reference to the bytes is gone, which may
  // be long after this function returns.
  auto *holder = new std::shared_ptr<const std::string>(std::move(text));
  const glib::BytesRef bytes(g_bytes_new_with_free_func(
      (*holder)->data() + offset, length,
      [](gpointer data) { delete static_cast<std::shared_ptr<const std::string> *>(data); },
      holder));
  const glib::ObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const glib::ObjectRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), "application/json; charset=utf-8");
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The Origin header, where WebKit sent one, must name the origin the ticket was given to.
bool origin_header_agrees(WebKitURISchemeRequest *request, const std::string &origin) {
  // A missing header passes here, so callers also compare the page's own address with the ticket's
  // origin.
  SoupMessageHeaders *headers = webkit_uri_scheme_request_get_http_headers(request);
  const char *sent = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return !sent || origin == sent;
}

bool method_is(WebKitURISchemeRequest *request, const char *method) {
  const char *sent = webkit_uri_scheme_request_get_http_method(request);
  return sent && std::string_view(sent) == method;
}

} // namespace

// GLib callbacks; a friend so that they can reach the shell's private members.
struct SchemeCallbacks {
  // Entry point for requests of every registered context. The view leads to its window and so to
  // the shell; a view that is not tracked is refused.
  static void scheme_request(WebKitURISchemeRequest *request, gpointer) {
    auto &views = tracked_views();
    auto it = views.find(webkit_uri_scheme_request_get_web_view(request));
    if (it == views.end()) {
      refuse(request);
      return;
    }
    it->second->shell->serve_scheme(*it->second, request);
  }

  // Completion of one read. The Upload came through the callback data as a raw pointer, and taking
  // it into a unique_ptr first frees it on every early return.
  static void read_done(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<GtkShell::Upload> upload(static_cast<GtkShell::Upload *>(data));
    glib::BytesRef chunk(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr));
    // The flag is shared with the shell and must be read before `upload->shell`, since a read can
    // finish after the shell is gone.
    if (!*upload->alive)
      return;
    // Null means the read failed, while a chunk of zero bytes means the body has ended. Failure,
    // end of body and passing the limit all fall through to upload_read, which tells them apart by
    // `unreadable` and `size`.
    if (!chunk) {
      upload->unreadable = true;
    } else if (const gsize size = g_bytes_get_size(chunk.get()); size > 0) {
      upload->size += size;
      upload->chunks.push_back(std::move(chunk));
      if (upload->size <= upload->limit) {
        read_more(std::move(upload));
        return;
      }
    }
    upload->shell->upload_read(std::move(upload));
  }

  static void read_more(std::unique_ptr<GtkShell::Upload> upload) {
    // Taken before the call below because argument evaluation order is unspecified, and `upload`
    // is null once released. The Upload itself keeps the stream referenced during the read.
    GInputStream *body = upload->body.get();
    g_input_stream_read_bytes_async(body, kReadChunk, G_PRIORITY_DEFAULT, nullptr, read_done,
                                    upload.release());
  }
};

namespace gtk {

void register_bridge_scheme(WebKitWebContext *context) {
  // A scheme may be registered only once per context, so a context seen before is skipped.
  if (!scheme_contexts().insert(context).second)
    return;
  // Forgets the address when the context is finalized. Otherwise a later context allocated at the
  // same address would look registered and never get the scheme.
  g_object_weak_ref(
      G_OBJECT(context),
      [](gpointer, GObject *gone) {
        scheme_contexts().erase(reinterpret_cast<WebKitWebContext *>(gone));
      },
      nullptr);
  webkit_web_context_register_uri_scheme(context, kBridgeScheme, SchemeCallbacks::scheme_request,
                                         nullptr, nullptr);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  // Reachable with fetch from the page's origin (the answer names that origin alone), and no
  // mixed content on a secure page.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kBridgeScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kBridgeScheme);
}

// Stores a raw pointer, so the view must be untracked before its Window is destroyed.
void track_view(WebKitWebView *view, GtkShell::Window *window) { tracked_views()[view] = window; }

void untrack_view(WebKitWebView *view) { tracked_views().erase(view); }

} // namespace gtk

// Asynchronous work remembers a window by serial and looks it up again on return, because the
// window may have closed meanwhile; null then means it is gone.
GtkShell::Window *GtkShell::find_window(std::uint64_t serial) {
  for (auto &[label, window] : windows_) {
    if (window->serial == serial)
      return window.get();
  }
  return nullptr;
}

GtkShell::Window *GtkShell::find_window(WebKitWebView *view) {
  for (auto &[label, window] : windows_) {
    if (window->view == view)
      return window.get();
  }
  return nullptr;
}

// Answers the bridge's request for a ticket. The call's place in the window's order is reserved
// now, before its body exists, so its position does not depend on how long the upload takes.
void GtkShell::issue_upload(Window &window, std::string command, std::string origin,
                            WebKitScriptMessageReply *reply, JSCValue *message) {
  const std::uint64_t place = window.order.reserve();
  auto ticket =
      uploads_.issue(UploadTicket{window.view, std::move(command), std::move(origin), place},
                     std::chrono::steady_clock::now());
  if (!ticket)
    window.order.fill(place, nullptr); // the bridge then sends the call the ordinary way
  // The bridge uploads when `upload` is a string and posts the whole call through the channel when
  // it is null. The ticket is inserted unescaped, so its text must need no JSON escaping.
  const std::string json = ticket ? R"({"upload":")" + *ticket + R"("})" : R"({"upload":null})";
  const glib::ObjectRef<JSCValue> value(
      jsc_value_new_from_json(jsc_value_get_context(message), json.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

void GtkShell::serve_scheme(Window &window, WebKitURISchemeRequest *request) {
  const char *uri = webkit_uri_scheme_request_get_uri(request);
  const auto address = gtk::parse_scheme_address(uri ? uri : "");
  if (!address) {
    refuse(request);
  } else if (address->kind == gtk::SchemeAddress::Kind::Call) {
    serve_call(window, request, address->ticket);
  } else {
    serve_answer(window, request, address->ticket);
  }
}

void GtkShell::serve_call(Window &window, WebKitURISchemeRequest *request,
                          const std::string &ticket_text) {
  // Redeeming spends the ticket, so sweep_tickets will not find it again. The refusals below must
  // therefore fill the reserved place themselves.
  auto ticket = uploads_.redeem(ticket_text, std::chrono::steady_clock::now());
  if (!ticket || ticket->view != window.view) {
    if (ticket) // spent by the wrong view: its call will never come
      if (Window *owner = find_window(ticket->view))
        owner->order.fill(ticket->place, nullptr);
    refuse(request);
    return;
  }
  // Judged like a call through the channel: the address from the webview, agreeing with the
  // origin the bridge saw, and the request's own Origin as WebKit sends it.
  const char *page = webkit_web_view_get_uri(window.view);
  glib::ObjectRef<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  if (!method_is(request, "POST") || !origin_header_agrees(request, ticket->origin) || !page ||
      gtk::webkit_origin_of(page) != ticket->origin || !body) {
    window.order.fill(ticket->place, nullptr);
    refuse(request);
    return;
  }

  ++large_route_.calls;
  const std::uint64_t scheme_id = next_scheme_id_++;
  // The extra reference keeps the request alive after this handler returns. The entry also marks
  // the request as unanswered: whoever removes it finishes the request. The origin is copied here
  // because the ticket is moved away below.
  scheme_replies_[scheme_id] = SchemeReply{glib::new_ref(request), ticket->origin};
  auto upload = std::make_unique<Upload>();
  upload->alive = alive_;
  upload->shell = this;
  upload->window_serial = window.serial;
  upload->page_url = page;
  upload->ticket = std::move(*ticket);
  upload->scheme_id = scheme_id;
  upload->body = std::move(body);
  // Converts MiB to bytes: a setting of 64 gives 64 << 20 = 67108864.
  upload->limit = max_upload_mib_ << 20;
  SchemeCallbacks::read_more(std::move(upload));
}

// Runs when reading has stopped for whatever reason. An unreadable body is refused, an oversized
// one gets an error reply the page can read, and a complete one goes to the worker.
void GtkShell::upload_read(std::unique_ptr<Upload> upload) {
  Window *window = find_window(upload->window_serial);
  if (!window) {
    scheme_refuse(upload->scheme_id); // no page left to answer
    return;
  }
  upload->body.reset();
  const std::string &command = upload->ticket.command;
  if (upload->unreadable) {
    window->order.fill(upload->ticket.place, nullptr);
    scheme_refuse(upload->scheme_id);
    return;
  }
  if (upload->size > upload->limit) {
    window->order.fill(upload->ticket.place, nullptr);
    answer_scheme(upload->scheme_id,
                  Unexpected("command " + command + " sent arguments larger than " +
                             std::to_string(max_upload_mib_) + " MiB"));
    return;
  }
  const std::uint64_t id = upload->scheme_id;
  // The worker gets only the chunks and their total size. The rest of the Upload stays with the
  // shell, so ticket and window data are not touched from the other thread.
  worker_.post(
      [this, id, queue = queue(), chunks = std::move(upload->chunks), size = upload->size] {
        std::string text;
        text.reserve(size);
        for (const auto &chunk : chunks) {
          gsize length = 0;
          const auto *data = static_cast<const char *>(g_bytes_get_data(chunk.get(), &length));
          text.append(data, length);
        }
        // A parse failure travels on as an empty optional and becomes an error reply on the main
        // thread.
        auto parsed = tessra::parse_json_input<nlohmann::json>(text);
        std::optional<nlohmann::json> args;
        if (parsed)
          args = std::move(*parsed);
        queue->post(
            [this, id, args = std::move(args)]() mutable { upload_parsed(id, std::move(args)); });
      });
  // Storing after posting is fine: upload_parsed comes back through the queue to the main thread,
  // so it cannot run before this function has returned.
  parsing_[id] = std::move(upload);
}

void GtkShell::upload_parsed(std::uint64_t scheme_id, std::optional<nlohmann::json> args) {
  auto it = parsing_.find(scheme_id);
  if (it == parsing_.end())
    return;
  std::unique_ptr<Upload> upload = std::move(it->second);
  parsing_.erase(it);
  Window *window = find_window(upload->window_serial);
  if (!window) {
    scheme_refuse(scheme_id);
    return;
  }
  PageCall call;
  call.window_label = window->label;
  call.page_url = std::move(upload->page_url);
  call.command = std::move(upload->ticket.command);
  // The call goes into its reserved place instead of being delivered directly. Arguments that
  // failed to parse take the same path, so their error is also reported from that place.
  window->order.fill(upload->ticket.place, [this, scheme_id, call = std::move(call),
                                            args = std::move(args)]() mutable {
    if (!args) {
      answer_scheme(scheme_id,
                    Unexpected("command " + call.command + " sent arguments that are not JSON"));
      return;
    }
    call.args = std::move(*args);
    deliver_call(std::move(call), [this, scheme_id](CommandResult result) {
      answer_scheme(scheme_id, std::move(result));
    });
  });
}

// Small replies are turned into text right here; larger ones are written on the worker and return
// through the queue. The early check avoids that work for a request already finished.
void GtkShell::answer_scheme(std::uint64_t scheme_id, CommandResult result) {
  if (!scheme_replies_.count(scheme_id))
    return;
  if (!gtk::reply_larger_than(result, gtk::kLargeText)) {
    finish_scheme(scheme_id, std::make_shared<const std::string>(gtk::reply_text(result)));
    return;
  }
  worker_.post([this, scheme_id, queue = queue(), result = std::move(result)] {
    auto text = std::make_shared<const std::string>(gtk::reply_text(result));
    queue->post([this, scheme_id, text] { finish_scheme(scheme_id, text); });
  });
}

void GtkShell::scheme_refuse(std::uint64_t scheme_id) {
  auto it = scheme_replies_.find(scheme_id);
  if (it == scheme_replies_.end())
    return;
  // Moved out before the erase so that the request reference outlives the map entry until refuse
  // has used it.
  const SchemeReply reply = std::move(it->second);
  scheme_replies_.erase(it);
  refuse(reply.request.get());
}

// Does nothing if the entry is gone, so a request is not finished twice.
void GtkShell::finish_scheme(std::uint64_t scheme_id, std::shared_ptr<const std::string> text) {
  auto it = scheme_replies_.find(scheme_id);
  if (it == scheme_replies_.end())
    return;
  const SchemeReply reply = std::move(it->second);
  scheme_replies_.erase(it);
  respond(reply.request.get(), reply.origin, std::move(text));
}

// Splits a large reply into tickets that share one text, each naming a byte range. Returns nothing
// when the reply cannot be held, and an empty list for an empty text.
std::optional<std::vector<std::string>>
GtkShell::hold_answer(const PendingReply &pending, std::shared_ptr<const std::string> text) {
  std::size_t waiting = text->size();
  answers_.for_each([&](const AnswerTicket &held) { waiting += held.length; });
  // Rounds up: two full parts and one byte make 3. Parts are only ever lengthened below, so the
  // real number never exceeds this.
  const std::size_t parts = (text->size() + gtk::kAnswerPart - 1) / gtk::kAnswerPart;
  if (waiting > gtk::kMaxWaitingAnswerBytes || parts > answers_.room())
    return std::nullopt;
  std::vector<std::string> tickets;
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t start = 0; start < text->size();) {
    // Each part ends on a character boundary, so each is UTF-8 on its own.
    std::size_t end = std::min(start + gtk::kAnswerPart, text->size());
    // UTF-8 continuation bytes have the form 10xxxxxx. If a cut falls between C3 and A9, the byte
    // at `end` is A9, A9 & 0xC0 is 0x80, and the part grows by one byte to keep the character
    // whole.
    while (end < text->size() && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80)
      ++end;
    auto ticket =
        answers_.issue(AnswerTicket{pending.view, pending.origin, text, start, end - start}, now);
    if (!ticket) {
      // A partial set is useless to the page, so the parts already issued are withdrawn. Comparing
      // the shared pointers picks out exactly this reply's tickets.
      answers_.remove_if([&](const AnswerTicket &held) { return held.text == text; });
      return std::nullopt;
    }
    tickets.push_back(std::move(*ticket));
    start = end;
  }
  return tickets;
}

void GtkShell::serve_answer(Window &window, WebKitURISchemeRequest *request,
                            const std::string &ticket_text) {
  // The ticket is spent even if a check below refuses the request, so a part cannot be fetched
  // again after a failed attempt.
  auto ticket = answers_.redeem(ticket_text, std::chrono::steady_clock::now());
  const char *page = webkit_web_view_get_uri(window.view);
  if (!ticket || ticket->view != window.view || !method_is(request, "GET") ||
      !origin_header_agrees(request, ticket->origin) || !page ||
      gtk::webkit_origin_of(page) != ticket->origin) {
    refuse(request);
    return;
  }
  ++large_route_.answers;
  respond(request, ticket->origin, ticket->text, ticket->offset, ticket->length);
}

void GtkShell::sweep_tickets() {
  const auto now = std::chrono::steady_clock::now();
  // A lapsed upload ticket still holds a place in its window's order, which is given up here.
  // Answer tickets hold no place and are simply dropped.
  for (const UploadTicket &lapsed : uploads_.expire(now)) {
    if (Window *window = find_window(lapsed.view))
      window->order.fill(lapsed.place, nullptr);
  }
  answers_.expire(now);
  // The web process extension's blocks that have been idle a while.
  for (auto &[label, window] : windows_) {
    window->received.trim(now);
    window->answers->trim(now);
  }
}

// Tickets identify their view by pointer, so they must go with it: a later view at the same
// address would otherwise match them.
void GtkShell::forget_tickets(Window &window) {
  uploads_.remove_if([&](const UploadTicket &t) { return t.view == window.view; });
  answers_.remove_if([&](const AnswerTicket &t) { return t.view == window.view; });
}

} // namespace fernwick::platform
