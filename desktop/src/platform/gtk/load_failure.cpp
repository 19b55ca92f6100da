#include "platform/gtk/load_failure.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <set>

#include "platform/gtk/fallback_page.h"
#include "platform/gtk/glib/owned.h"
#include "platform/gtk/ticket_book.h"

namespace fernwick::platform::gtk {

namespace {

// The view's LoadFailure, for the scheme handler, which WebKit calls per context.
constexpr const char *kViewKey = "fernwick-load-failure";

// Never destroyed: WebKit may let go of a context after static destructors have run.
std::set<WebKitWebContext *> &scheme_contexts() {
  static auto *contexts = new std::set<WebKitWebContext *>;
  return *contexts;
}

std::string scheme_of(const char *uri) {
  if (!uri)
    return {};
  const glib::Text scheme(g_uri_parse_scheme(uri)); // lower case
  return scheme ? scheme.get() : "";
}

bool is_web_address(const char *uri) {
  const std::string scheme = scheme_of(uri);
  return scheme == "http" || scheme == "https";
}

// The address as the page shows it: a password in it is left out.
std::string shown_address(const std::string &uri) {
  const glib::Owned<GUri, g_uri_unref> parsed(
      g_uri_parse(uri.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD), nullptr));
  if (!parsed || !g_uri_get_password(parsed.get()))
    return uri;
  const glib::Text text(g_uri_to_string_partial(parsed.get(), G_URI_HIDE_PASSWORD));
  return text ? text.get() : uri;
}

void refuse(WebKitURISchemeRequest *request) {
  GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Nothing the page could load from anywhere: its own style and script only.
constexpr const char *kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'";

} // namespace

// GLib callbacks; a friend so that they can reach the private members.
struct LoadFailureCallbacks {
  static gboolean load_failed(WebKitWebView *, WebKitLoadEvent, gchar *uri, GError *error,
                              gpointer data) {
    return static_cast<LoadFailure *>(data)->load_failed(uri, error);
  }
  static gboolean tls_failed(WebKitWebView *, gchar *uri, GTlsCertificate *,
                             GTlsCertificateFlags errors, gpointer data) {
    return static_cast<LoadFailure *>(data)->tls_failed(uri, errors);
  }
  static gboolean decide(WebKitWebView *, WebKitPolicyDecision *decision,
                         WebKitPolicyDecisionType type, gpointer data) {
    return static_cast<LoadFailure *>(data)->decide(decision, type);
  }
  static void load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
    static_cast<LoadFailure *>(data)->load_changed(event);
  }
  static gboolean key_pressed(GtkWidget *, GdkEventKey *key, gpointer data) {
    return static_cast<LoadFailure *>(data)->key_pressed(key);
  }
  static gboolean timer(gpointer data) {
    auto *self = static_cast<LoadFailure *>(data);
    self->timer_ = 0;
    self->try_again();
    return G_SOURCE_REMOVE;
  }
  static gboolean no_answer(gpointer data) {
    auto *self = static_cast<LoadFailure *>(data);
    self->watch_ = 0;
    self->no_answer();
    return G_SOURCE_REMOVE;
  }
  static void scheme_request(WebKitURISchemeRequest *request, gpointer) {
    WebKitWebView *view = webkit_uri_scheme_request_get_web_view(request);
    auto *self = view
                     ? static_cast<const LoadFailure *>(g_object_get_data(G_OBJECT(view), kViewKey))
                     : nullptr;
    if (!self) {
      refuse(request);
      return;
    }
    self->serve(request);
  }
};

LoadFailure::LoadFailure(WebKitWebView *view, GtkWidget *top_level,
                         std::chrono::milliseconds answer_limit)
    : view_(glib::new_ref(view)), top_level_(glib::new_ref(top_level)),
      answer_limit_(answer_limit) {
  g_object_set_data(G_OBJECT(view_.get()), kViewKey, this);
  handlers_ = {
      g_signal_connect(view_.get(), "load-failed", G_CALLBACK(LoadFailureCallbacks::load_failed),
                       this),
      g_signal_connect(view_.get(), "load-failed-with-tls-errors",
                       G_CALLBACK(LoadFailureCallbacks::tls_failed), this),
      g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(LoadFailureCallbacks::decide),
                       this),
      g_signal_connect(view_.get(), "load-changed", G_CALLBACK(LoadFailureCallbacks::load_changed),
                       this),
  };
  key_handler_ = g_signal_connect(top_level_.get(), "key-press-event",
                                  G_CALLBACK(LoadFailureCallbacks::key_pressed), this);
}

LoadFailure::~LoadFailure() {
  cancel_timer();
  cancel_watch();
  for (gulong handler : handlers_)
    g_signal_handler_disconnect(view_.get(), handler);
  g_signal_handler_disconnect(top_level_.get(), key_handler_);
  g_object_set_data(G_OBJECT(view_.get()), kViewKey, nullptr);
}

void LoadFailure::register_scheme(WebKitWebContext *context) {
  if (!scheme_contexts().insert(context).second)
    return;
  g_object_weak_ref(
      G_OBJECT(context),
      [](gpointer, GObject *gone) {
        scheme_contexts().erase(reinterpret_cast<WebKitWebContext *>(gone));
      },
      nullptr);
  webkit_web_context_register_uri_scheme(context, kFallbackScheme,
                                         LoadFailureCallbacks::scheme_request, nullptr, nullptr);
  // No page of another scheme may show it, in a frame or by navigating to it. (Not "no access"
  // as well: WebKit then blocks the page's own link to kFallbackRetryAddress.)
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, kFallbackScheme);
}

bool LoadFailure::showing() const {
  const char *uri = webkit_web_view_get_uri(view_.get());
  return !page_address_.empty() && uri && page_address_ == uri;
}

void LoadFailure::show(std::string address, std::string reason) {
  cancel_timer();
  cancel_watch();
  const auto token = random_ticket();
  if (!token)
    return; // no random bytes: the web view's own error page stays
  failed_address_ = std::move(address);
  ++failures_;
  const auto delay = retry_delay(failures_);
  page_address_ = kFallbackPagePrefix + *token;
  page_html_ = fallback_page_html({shown_address(failed_address_), reason, delay});
  webkit_web_view_load_uri(view_.get(), page_address_.c_str());
  timer_ = g_timeout_add(guint(std::chrono::milliseconds(delay).count()),
                         LoadFailureCallbacks::timer, this);
}

void LoadFailure::watch_load() {
  cancel_watch();
  watch_ = g_timeout_add(guint(answer_limit_.count()), LoadFailureCallbacks::no_answer, this);
}

void LoadFailure::cancel_watch() { g_clear_handle_id(&watch_, g_source_remove); }

void LoadFailure::no_answer() {
  const char *uri = webkit_web_view_get_uri(view_.get());
  if (!is_web_address(uri))
    return;
  std::string address = uri;
  // Stopping fails the load as cancelled, which is not counted; the page then says why.
  webkit_web_view_stop_loading(view_.get());
  show(std::move(address), kNoAnswerReason);
}

void LoadFailure::try_again() {
  cancel_timer();
  if (!failed_address_.empty())
    webkit_web_view_load_uri(view_.get(), failed_address_.c_str());
}

void LoadFailure::try_again_soon() {
  // From the main loop, not from inside the signal that asked for it.
  cancel_timer();
  timer_ = g_idle_add(LoadFailureCallbacks::timer, this);
}

void LoadFailure::cancel_timer() { g_clear_handle_id(&timer_, g_source_remove); }

bool LoadFailure::load_failed(const char *uri, const GError *error) {
  if (!is_web_address(uri) || !error)
    return false;
  if (http_failure_ &&
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    const HttpFailure failure = *http_failure_;
    http_failure_.reset();
    const char *phrase = soup_status_get_phrase(guint(failure.status));
    show(failure.address, http_status_reason(failure.status, phrase ? phrase : ""));
    return true;
  }
  http_failure_.reset();
  // Another navigation took over, the load was stopped, or a policy turned it into something
  // else (a download, a link opened outside): none of these is a failure to reach the address.
  // A port that the web view refuses to use is one: the address never loads.
  const bool restricted_port =
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT);
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      (error->domain == WEBKIT_POLICY_ERROR && !restricted_port) ||
      error->domain == WEBKIT_PLUGIN_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR) {
    return false;
  }
  show(uri, network_failure_reason(error->message ? error->message : ""));
  return true;
}

bool LoadFailure::tls_failed(const char *uri, unsigned certificate_flags) {
  if (!is_web_address(uri))
    return false;
  show(uri, tls_failure_reason(certificate_flags));
  return true;
}

bool LoadFailure::decide(WebKitPolicyDecision *decision, int type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto *response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse *response = webkit_response_policy_decision_get_response(response_decision);
    const guint status = webkit_uri_response_get_status_code(response);
    const char *uri = webkit_uri_response_get_uri(response);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision) ||
        status < 500 || status > 599 || !is_web_address(uri)) {
      return false;
    }
    http_failure_ = HttpFailure{uri, int(status)};
    webkit_policy_decision_ignore(decision);
    return true;
  }
  // Navigations: nothing but the shell's own load may reach the page's scheme.
  WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (scheme_of(uri) != kFallbackScheme)
    return false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !page_address_.empty() &&
      page_address_ == uri) {
    return false;
  }
  const bool retry = showing() && std::string_view(uri) == kFallbackRetryAddress;
  webkit_policy_decision_ignore(decision);
  if (retry)
    try_again_soon();
  return true;
}

void LoadFailure::load_changed(int event) {
  const char *uri = webkit_web_view_get_uri(view_.get());
  const bool own_page = !page_address_.empty() && uri && page_address_ == uri;
  if (event == WEBKIT_LOAD_STARTED && !own_page) {
    // Another load (an attempt, or a navigation of its own) takes over from the timer.
    cancel_timer();
    if (is_web_address(uri))
      watch_load();
  } else if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
    cancel_watch(); // it answered, or it ended (a failure is handled where it is reported)
  }
  if (event == WEBKIT_LOAD_COMMITTED && !own_page) {
    failures_ = 0;
    failed_address_.clear();
    page_address_.clear();
    page_html_.clear();
  }
}

bool LoadFailure::key_pressed(const GdkEventKey *key) {
  const auto modifiers = key->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers != GDK_CONTROL_MASK || gdk_keyval_to_lower(key->keyval) != GDK_KEY_r ||
      !showing()) {
    return false;
  }
  try_again_soon();
  return true;
}

void LoadFailure::serve(WebKitURISchemeRequest *request) const {
  const char *uri = webkit_uri_scheme_request_get_uri(request);
  if (page_address_.empty() || !uri || page_address_ != uri) {
    refuse(request);
    return;
  }
  const glib::BytesRef bytes(g_bytes_new(page_html_.data(), page_html_.size()));
  const glib::ObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const glib::ObjectRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), "text/html; charset=utf-8");
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kPagePolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace fernwick::platform::gtk
