#pragma once

// What a window does when its page cannot be loaded. When a main-frame load of an http or https
// address fails (refused, name not found, offline, time-out, a certificate that fails the checks,
// or an answer of 500 to 599), or when it has neither failed nor begun to show the page after
// the answer limit (the web view sets no limit of its own that shows: a server that took the
// connection and never answered left it waiting), the view shows the built-in page of
// fallback_page.h instead and tries the address again after 1, 2, 4, ... and at most 30 s; the
// page's "Try now" link and Ctrl+R try at once. The first load that commits ends it all. A load
// cancelled by another navigation is not a failure.
//
// The page asks the shell to try again by navigating to kFallbackRetryAddress, which the view's
// navigation policy intercepts while (and only while) the page is shown: it starts another
// attempt at the failed address and nothing else, so it is no way for any page to run anything.

#include <glib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/glib/owned.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventKey GdkEventKey;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace fernwick::platform::gtk {

class LoadFailure {
public:
  // Watches `view` and takes Ctrl+R in `top_level`, its window; a load that has not begun to
  // show its page after `answer_limit` counts as failed. Main thread.
  LoadFailure(WebKitWebView *view, GtkWidget *top_level, std::chrono::milliseconds answer_limit);
  ~LoadFailure();
  LoadFailure(const LoadFailure &) = delete;
  LoadFailure &operator=(const LoadFailure &) = delete;

  // Lets the page's scheme be served in `context` (once per context; later calls do nothing).
  static void register_scheme(WebKitWebContext *context);

  // Whether the view shows the page now.
  bool showing() const;

private:
  friend struct LoadFailureCallbacks;

  void show(std::string address, std::string reason);
  void try_again();
  void try_again_soon();
  void cancel_timer();
  void watch_load();
  void cancel_watch();
  void no_answer();
  bool load_failed(const char *uri, const GError *error);
  bool tls_failed(const char *uri, unsigned certificate_flags);
  bool decide(WebKitPolicyDecision *decision, int type);
  void load_changed(int event);
  bool key_pressed(const GdkEventKey *key);
  void serve(WebKitURISchemeRequest *request) const;

  glib::ObjectRef<WebKitWebView> view_;
  glib::ObjectRef<GtkWidget> top_level_;
  std::vector<gulong> handlers_;
  gulong key_handler_ = 0;
  guint timer_ = 0;
  guint watch_ = 0; // ends the load that has not answered within answer_limit_
  std::chrono::milliseconds answer_limit_;

  std::string failed_address_; // what the next attempt loads
  unsigned failures_ = 0;      // attempts in a row that failed
  std::string page_address_;   // where the page shown now lives (a fresh token each time)
  std::string page_html_;
  // A main-frame answer of 500 to 599 that the response policy turned away: the load then fails
  // as "interrupted by a policy change", which alone would not count.
  struct HttpFailure {
    std::string address;
    int status = 0;
  };
  std::optional<HttpFailure> http_failure_;
};

} // namespace fernwick::platform::gtk
