// A script run in a window's page from the program side (tests and tools drive pages with it).

#include <webkit2/webkit2.h>

#include "platform/gtk/glib/owned.h"
#include "platform/gtk/shell_window.h"

namespace fernwick::platform {

namespace {

// Carries the caller's callback through WebKit's untyped user-data pointer: run_script allocates
// it and script_finished deletes it.
struct ScriptJob {
  std::function<void(Result<std::string>)> done;
};

void script_finished(GObject *source, GAsyncResult *result, gpointer data) {
  // Taking ownership first means the job is freed on the failing path as well as the succeeding
  // one.
  std::unique_ptr<ScriptJob> job(static_cast<ScriptJob *>(data));
  GError *error = nullptr;
  const glib::ObjectRef<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error));
  if (!value) {
    std::string text = error && error->message ? error->message : "the script failed";
    if (error)
      g_error_free(error);
    job->done(Unexpected(std::move(text)));
    return;
  }
  // A result without a JSON form, such as undefined from a script that returns nothing, is
  // answered as the text null.
  const glib::Text json(jsc_value_to_json(value.get(), 0));
  job->done(std::string(json ? json.get() : "null"));
}

} // namespace

void GtkShell::run_script(const std::string &label, const std::string &body,
                          std::function<void(Result<std::string>)> done) {
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    done(Unexpected("no window " + label));
    return;
  }
  // The text runs as a function body, so it needs a return statement to hand back a value.
  webkit_web_view_call_async_javascript_function(
      it->second->view, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
      script_finished, new ScriptJob{std::move(done)});
}

} // namespace fernwick::platform
