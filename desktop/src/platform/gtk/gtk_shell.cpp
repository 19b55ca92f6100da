#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <vector>

#include "platform/gtk/bridge_script.h"
#include "platform/gtk/render_device.h"
#include "platform/gtk/reply_text.h"
#include "platform/gtk/shell_window.h"
#include "platform/process/paths.h"
#include "tessra/json_input.h"

namespace fernwick::platform {

namespace {

void add_script(WebKitUserContentManager *content, const std::string &source, const char *world) {
  const glib::Owned<WebKitUserScript, webkit_user_script_unref> script(
      world
          ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr)
          : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

} // namespace

// GLib callbacks; a friend so that they can reach the shell's private members.
struct GtkCallbacks {
  static gboolean drain(gpointer data) {
    if (auto queue = static_cast<std::weak_ptr<MainQueue> *>(data)->lock())
      queue->drain();
    return G_SOURCE_REMOVE;
  }
  static void free_queue_ref(gpointer data) {
    delete static_cast<std::weak_ptr<MainQueue> *>(data);
  }

  static gboolean ready(gpointer data) {
    static_cast<GtkShell *>(data)->loop_ready();
    return G_SOURCE_REMOVE;
  }

  static gboolean sweep(gpointer data) {
    static_cast<GtkShell *>(data)->sweep_tickets();
    return G_SOURCE_CONTINUE;
  }

  static void load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) { // also after a failed load
      auto *window = static_cast<GtkShell::Window *>(data);
      window->shell->first_load_done(*window);
    }
  }

  static gboolean first_load_waited(gpointer data) {
    auto *shell = static_cast<GtkShell *>(data);
    shell->first_load_timer_ = 0;
    shell->run_after_first_load();
    return G_SOURCE_REMOVE;
  }

  static gboolean unix_signal(gpointer data) {
    static_cast<GtkShell *>(data)->exit_impl();
    return G_SOURCE_CONTINUE;
  }

  static gboolean message(WebKitUserContentManager *, JSCValue *value,
                          WebKitScriptMessageReply *reply, gpointer data) {
    auto *window = static_cast<GtkShell::Window *>(data);
    window->shell->receive(*window, value, reply);
    return TRUE;
  }

  static gboolean delete_event(GtkWidget *, GdkEvent *, gpointer data) {
    static_cast<GtkShell::Window *>(data)->shell->deliver_run_event(RunEvent::WindowCloseRequested);
    return FALSE; // the close goes ahead; nothing in the program prevents it
  }

  static void destroyed(GtkWidget *, gpointer data) {
    auto *window = static_cast<GtkShell::Window *>(data);
    window->shell->window_destroyed(*window);
  }

  static gboolean quit_accelerator(GtkAccelGroup *, GObject *, guint, GdkModifierType,
                                   gpointer data) {
    static_cast<GtkShell *>(data)->exit_impl();
    return TRUE;
  }

  struct SnapshotJob {
    std::filesystem::path png;
    std::function<void(Result<void>)> done;
  };

  static void snapshot_ready(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob *>(data));
    GError *error = nullptr;
    cairo_surface_t *surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
      std::string text = error ? error->message : "no snapshot";
      if (error)
        g_error_free(error);
      job->done(Unexpected(std::move(text)));
      return;
    }
    const cairo_status_t status = cairo_surface_write_to_png(surface, job->png.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      job->done(Unexpected(std::string("write png: ") + cairo_status_to_string(status)));
    } else {
      job->done({});
    }
  }
};

GtkShell::GtkShell(std::size_t max_upload_mib, std::optional<std::filesystem::path> web_extensions)
    : max_upload_mib_(max_upload_mib), web_extensions_(std::move(web_extensions)),
      uploads_(gtk::kMaxUploadTickets, gtk::kTicketLifetime),
      answers_(gtk::kMaxAnswerTickets, gtk::kTicketLifetime) {}

GtkShell::~GtkShell() { *alive_ = false; }

namespace gtk {

std::string webkit_origin_of(const char *uri) {
  if (!uri)
    return {};
  const glib::Owned<WebKitSecurityOrigin, webkit_security_origin_unref> origin(
      webkit_security_origin_new_for_uri(uri));
  if (!origin)
    return {};
  const glib::Text text(webkit_security_origin_to_string(origin.get()));
  return text ? text.get() : "";
}

} // namespace gtk

Result<void> GtkShell::build_impl() {
  if (!gtk_init_check(nullptr, nullptr))
    return Unexpected("cannot open a display (is DISPLAY set?)");
  return {};
}

void GtkShell::run_impl() {
  std::weak_ptr<MainQueue> weak = queue();
  auto schedule_drain = [weak] {
    g_idle_add_full(G_PRIORITY_DEFAULT, GtkCallbacks::drain, new std::weak_ptr<MainQueue>(weak),
                    GtkCallbacks::free_queue_ref);
  };
  queue()->set_waker(schedule_drain);
  schedule_drain(); // for anything posted before the loop existed
  // A terminal's Ctrl+C or a session's SIGTERM ends the program like Quit does, so the exit
  // event still runs and no child process is left behind.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(sig, GtkCallbacks::unix_signal, this));
  }
  sweep_source_ = g_timeout_add_seconds(1, GtkCallbacks::sweep, this);
  g_idle_add(GtkCallbacks::ready, this);
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  if (first_load_timer_)
    g_source_remove(first_load_timer_);
  first_load_timer_ = 0;
  after_first_load_ = nullptr; // the set-up step never runs once the loop has ended

  for (unsigned source : signal_sources_)
    g_source_remove(source);
  signal_sources_.clear();
  g_source_remove(sweep_source_);
  sweep_source_ = 0;
  exiting_ = true;
  std::vector<GtkWidget *> remaining;
  for (auto &[label, window] : windows_)
    remaining.push_back(window->window);
  for (GtkWidget *widget : remaining)
    gtk_widget_destroy(widget);
  loop_ended();
  // Let WebKit finish tearing down its views so that its helper processes end with them.
  for (int i = 0; i < 100 && gtk_events_pending(); ++i)
    gtk_main_iteration_do(FALSE);
}

namespace {

// Website data (storage, cookies, caches) kept in the folders the WindowSpec names.
glib::ObjectRef<WebKitWebContext> make_persistent_context(const WindowSpec &spec) {
  const auto cache = spec.website_cache_dir.value_or(*spec.website_data_dir / "cache");
  const glib::ObjectRef<WebKitWebsiteDataManager> data(
      webkit_website_data_manager_new("base-data-directory", spec.website_data_dir->c_str(),
                                      "base-cache-directory", cache.c_str(), nullptr));
  // Cookies are kept in memory unless a file is named for them.
  const auto cookies = *spec.website_data_dir / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(data.get()), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return glib::ObjectRef<WebKitWebContext>(
      webkit_web_context_new_with_website_data_manager(data.get()));
}

// The window's context: a persistent one when the WindowSpec names website data folders, else
// WebKit's default context. The bridge's web process extension is loaded from `web_extensions`
// when that folder exists.
glib::ObjectRef<WebKitWebContext>
make_web_context(const WindowSpec &spec,
                 const std::optional<std::filesystem::path> &web_extensions) {
  auto context = spec.website_data_dir ? make_persistent_context(spec)
                                       : glib::new_ref(webkit_web_context_get_default());
  std::error_code error;
  if (web_extensions && std::filesystem::is_directory(*web_extensions, error)) {
    webkit_web_context_set_web_extensions_directory(context.get(), web_extensions->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context.get(), g_variant_new_string(gtk::kScriptWorld));
  }
  return context;
}

// The bridge: its message channel, answered through `window`, and every injected script (the
// bridge's own and the WindowSpec's bridge scripts in the isolated world, the page scripts among
// the page's).
glib::ObjectRef<WebKitUserContentManager> make_content_manager(GtkShell::Window *window,
                                                               const WindowSpec &spec) {
  glib::ObjectRef<WebKitUserContentManager> owned(webkit_user_content_manager_new());
  WebKitUserContentManager *content = owned.get();
  g_signal_connect(
      content, (std::string("script-message-with-reply-received::") + gtk::kMessageChannel).c_str(),
      G_CALLBACK(GtkCallbacks::message), window);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, gtk::kMessageChannel, gtk::kScriptWorld);
  add_script(content, gtk::bridge_script(spec.event_origins), gtk::kScriptWorld);
  for (const auto &script : spec.bridge_scripts)
    add_script(content, script, gtk::kScriptWorld);
  for (const auto &script : spec.page_scripts)
    add_script(content, script, nullptr);
  return owned;
}

WebKitWebView *make_web_view(WebKitWebContext *context, WebKitUserContentManager *content,
                             const WindowSpec &spec) {
  auto *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  const GdkRGBA background{spec.background.red / 255.0, spec.background.green / 255.0,
                           spec.background.blue / 255.0, spec.background.alpha / 255.0};
  webkit_web_view_set_background_color(view, &background);
  // Without a GPU, GL compositing is drawn by software on threads that compete with the page's
  // and the main loop's work (see render_device.h).
  if (!gtk::has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (!spec.drag_drop)
    gtk_drag_dest_unset(GTK_WIDGET(view));
  // WebKitGTK has no zoom keyboard shortcuts of its own, so zoom_hotkeys needs nothing here.
  return view;
}

// The top-level window with the WindowSpec's title, size, limits, position, decorations and icon.
GtkWidget *make_top_level(const WindowSpec &spec) {
  GtkWidget *top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow *gw = GTK_WINDOW(top);
  gtk_window_set_title(gw, spec.title_visible ? spec.title.c_str() : "");
  gtk_window_set_default_size(gw, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.centered)
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(gw, spec.resizable);
  gtk_window_set_decorated(gw, spec.decorations);
  gtk_window_set_deletable(gw, spec.closable);
  gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
  gtk_window_set_keep_above(gw, spec.always_on_top);
  gtk_window_set_keep_below(gw, spec.always_on_bottom);
  if (spec.icon && std::filesystem::exists(*spec.icon))
    gtk_window_set_icon_from_file(gw, spec.icon->c_str(), nullptr);
  return top;
}

// Ctrl+Q is Quit, as the application menu offers it on other platforms.
void add_quit_accelerator(GtkWindow *window, GtkShell *shell) {
  const glib::ObjectRef<GtkAccelGroup> accelerators(gtk_accel_group_new());
  gtk_accel_group_connect(
      accelerators.get(), GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
      g_cclosure_new(G_CALLBACK(GtkCallbacks::quit_accelerator), shell, nullptr));
  gtk_window_add_accel_group(window, accelerators.get());
}

void show(GtkWidget *top, const WindowSpec &spec) {
  GtkWindow *gw = GTK_WINDOW(top);
  if (spec.maximized)
    gtk_window_maximize(gw);
  if (spec.fullscreen)
    gtk_window_fullscreen(gw);
  if (spec.visible) {
    gtk_widget_show_all(top);
    if (spec.focused)
      gtk_window_present(gw);
  }
}

} // namespace

void GtkShell::create_window_impl(const WindowSpec &spec) {
  auto window = std::make_unique<Window>();
  window->shell = this;
  window->label = spec.label;
  window->serial = next_window_serial_++;
  window->context = make_web_context(spec, web_extensions_);
  gtk::register_bridge_scheme(window->context.get());
  gtk::LoadFailure::register_scheme(window->context.get());
  window->content = make_content_manager(window.get(), spec);
  window->view = make_web_view(window->context.get(), window->content.get(), spec);
  window->window = make_top_level(spec);
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  add_quit_accelerator(GTK_WINDOW(window->window), this);
  g_signal_connect(window->window, "delete-event", G_CALLBACK(GtkCallbacks::delete_event),
                   window.get());
  g_signal_connect(window->window, "destroy", G_CALLBACK(GtkCallbacks::destroyed), window.get());
  g_signal_connect(window->view, "load-changed", G_CALLBACK(GtkCallbacks::load_changed),
                   window.get());

  gtk::track_view(window->view, window.get());
  window->load_failure =
      std::make_unique<gtk::LoadFailure>(window->view, window->window, answer_limit_);
  gtk::connect_native_route(window.get());
  webkit_web_view_load_uri(window->view, spec.url.c_str());
  show(window->window, spec);
  windows_[spec.label] = std::move(window);
}

// The set-up step starts the speech sidecar, whose start would otherwise compete with the first
// page for the processor.
void GtkShell::after_first_load(std::function<void()> then) {
  after_first_load_ = std::move(then);
  first_load_timer_ = g_timeout_add_seconds(unsigned(gtk::kFirstLoadWait.count()),
                                            GtkCallbacks::first_load_waited, this);
  run_after_first_load(); // no windows: nothing to wait for
}

void GtkShell::first_load_done(Window &window) {
  window.first_load_done = true;
  run_after_first_load();
}

void GtkShell::run_after_first_load() {
  if (!after_first_load_)
    return;
  const bool waited = first_load_timer_ == 0;
  if (!waited && std::any_of(windows_.begin(), windows_.end(),
                             [](const auto &w) { return !w.second->first_load_done; }))
    return;
  if (first_load_timer_)
    g_source_remove(first_load_timer_);
  first_load_timer_ = 0;
  auto then = std::move(after_first_load_);
  after_first_load_ = nullptr;
  then();
}

void GtkShell::receive(Window &window, JSCValue *message, WebKitScriptMessageReply *reply) {
  // Both the envelope and the argument text come from the page: nesting is bounded where they
  // are parsed, so nothing done with the values later can recurse deeper than that.
  nlohmann::json envelope;
  if (const glib::Text text{jsc_value_to_json(message, 0)})
    envelope = tessra::parse_json_input<nlohmann::json>(text.get()).value_or(nullptr);
  const bool well_formed =
      envelope.is_object() && envelope.contains("name") && envelope["name"].is_string();

  PageCall call;
  call.window_label = window.label;
  if (well_formed)
    call.command = envelope["name"].get<std::string>();
  // The address comes from the webview. The origin the bridge saw in its own world must agree
  // with it: a call posted by the previous page while a navigation is under way would
  // otherwise be judged by the next page's address.
  const char *uri = webkit_web_view_get_uri(window.view);
  const auto claimed = well_formed ? envelope.value("origin", std::string()) : std::string();
  if (uri && !claimed.empty() && gtk::webkit_origin_of(uri) == claimed)
    call.page_url = uri;

  // A large call asks for a ticket to send its arguments through the bridge scheme; the call
  // itself arrives there. Only a page the webview vouches for is given one: any other gets the
  // same answer as ever through this channel (its call is refused before its arguments matter).
  if (well_formed && envelope.value("upload", false) && !call.page_url.empty()) {
    issue_upload(window, std::move(call.command), claimed, reply, message);
    return;
  }

  const std::uint64_t id = next_reply_id_++;
  PendingReply &pending = replies_[id];
  pending.reply.reset(webkit_script_message_reply_ref(reply));
  pending.context = glib::new_ref(jsc_value_get_context(message));
  pending.view = window.view;
  pending.origin = call.page_url.empty() ? std::string() : claimed;
  pending.native = well_formed && envelope.value("native", false);
  auto respond = [this, id](CommandResult result) { answer(id, std::move(result)); };
  if (!well_formed) {
    respond(Unexpected("malformed call"));
    return;
  }

  if (envelope.value("bytes", false)) {
    call.bytes_payload = true;
  } else if (envelope.contains("args") && envelope["args"].is_string()) {
    auto args =
        tessra::parse_json_input<nlohmann::json>(envelope["args"].get_ref<const std::string &>());
    if (!args) {
      respond(Unexpected("command " + call.command + " sent arguments that are not JSON"));
      return;
    }
    call.args = std::move(*args);
  }
  window.order.arrive([this, call = std::move(call), respond = std::move(respond)]() mutable {
    deliver_call(std::move(call), std::move(respond));
  });
}

void GtkShell::answer(std::uint64_t reply_id, CommandResult result) {
  auto it = replies_.find(reply_id);
  if (it == replies_.end())
    return;
  if (!gtk::reply_larger_than(result, gtk::kLargeText) || it->second.origin.empty()) {
    return_reply(reply_id, gtk::reply_text(result));
    return;
  }
  // A large answer to a bridge with the web process extension goes through shared memory: the
  // channel then only carries the number it was pushed under.
  if (Window *window = it->second.native ? find_window(it->second.view) : nullptr) {
    push_answer(*window, it->second.origin, std::move(result), [this, reply_id](Pushed pushed) {
      if (pushed.number)
        return_json(reply_id, R"({"pushed":)" + std::to_string(*pushed.number) + "}");
      else
        answer_with_text(reply_id, std::move(pushed.text));
    });
    return;
  }
  // Else it is written on the worker.
  worker_.post([this, reply_id, queue = queue(), result = std::move(result)]() mutable {
    // The value is freed on this thread too, with the task.
    auto text = std::make_shared<const std::string>(gtk::reply_text(result));
    queue->post([this, reply_id, text = std::move(text)]() mutable {
      answer_with_text(reply_id, std::move(text));
    });
  });
}

// A very large answer waits for the page to fetch it through the bridge scheme, and the channel
// only carries its tickets.
void GtkShell::answer_with_text(std::uint64_t reply_id, std::shared_ptr<const std::string> text) {
  auto it = replies_.find(reply_id);
  if (it == replies_.end())
    return;
  const PendingReply &pending = it->second; // until return_reply or return_json ends it
  if (text->size() <= gtk::kChannelAnswerMax) {
    return_reply(reply_id, *text);
  } else if (auto tickets = hold_answer(pending, text)) {
    return_json(reply_id, R"({"answer":)" + nlohmann::json(*tickets).dump() + "}");
  } else {
    return_reply(reply_id, *text); // no room to wait: the old way, slow but whole
  }
}

void GtkShell::return_json(std::uint64_t reply_id, const std::string &json) {
  return_value(reply_id, json, jsc_value_new_from_json);
}

void GtkShell::return_reply(std::uint64_t reply_id, const std::string &text) {
  return_value(reply_id, text, jsc_value_new_string);
}

void GtkShell::return_value(std::uint64_t reply_id, const std::string &text,
                            JSCValue *(*make_value)(JSCContext *, const char *)) {
  auto it = replies_.find(reply_id);
  if (it == replies_.end())
    return;
  const PendingReply pending = std::move(it->second);
  replies_.erase(it);
  const glib::ObjectRef<JSCValue> value(make_value(pending.context.get(), text.c_str()));
  webkit_script_message_reply_return_value(pending.reply.get(), value.get());
}

void GtkShell::emit_impl(const std::string &event, const nlohmann::json &payload) {
  const std::string script = gtk::event_delivery_script(
      gtk::json_text(nlohmann::json{{"event", event}, {"payload", payload}}));
  for (auto &[label, window] : windows_) {
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), gssize(script.size()),
                                        gtk::kScriptWorld, nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkShell::close_window_impl(const std::string &label) {
  auto it = windows_.find(label);
  if (it != windows_.end())
    gtk_window_close(GTK_WINDOW(it->second->window));
}

void GtkShell::exit_impl() {
  if (exiting_)
    return;
  exiting_ = true;
  deliver_run_event(RunEvent::ExitRequested);
  std::vector<GtkWidget *> all;
  for (auto &[label, window] : windows_)
    all.push_back(window->window);
  for (GtkWidget *widget : all)
    gtk_widget_destroy(widget);
  quit_loop();
}

void GtkShell::window_destroyed(Window &window) {
  window.load_failure.reset();
  forget_tickets(window);
  gtk::untrack_view(window.view);
  g_signal_handlers_disconnect_by_data(window.content.get(), &window);
  g_signal_handlers_disconnect_by_data(window.view, &window);
  const std::string label = window.label;
  windows_.erase(label); // `window` and the references it holds are gone from here on
  deliver_run_event(RunEvent::WindowDestroyed);
  if (windows_.empty() && !exiting_) {
    // Closing the last window ends the application.
    exiting_ = true;
    deliver_run_event(RunEvent::ExitRequested);
    quit_loop();
  }
}

void GtkShell::quit_loop() {
  if (loop_running_) {
    loop_running_ = false;
    gtk_main_quit();
  }
}

void GtkShell::snapshot(const std::string &label, const std::filesystem::path &png,
                        std::function<void(Result<void>)> done) {
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    done(Unexpected("no window " + label));
    return;
  }
  webkit_web_view_get_snapshot(it->second->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, GtkCallbacks::snapshot_ready,
                               new GtkCallbacks::SnapshotJob{png, std::move(done)});
}

std::optional<std::string> GtkShell::current_url(const std::string &label) const {
  auto it = windows_.find(label);
  if (it == windows_.end())
    return std::nullopt;
  const char *uri = webkit_web_view_get_uri(it->second->view);
  return uri ? std::optional<std::string>(uri) : std::nullopt;
}

void GtkShell::load_url(const std::string &label, const std::string &url) {
  auto it = windows_.find(label);
  if (it != windows_.end())
    webkit_web_view_load_uri(it->second->view, url.c_str());
}

std::unique_ptr<Shell> make_gtk_shell() {
  const auto dir = executable_dir();
  return std::make_unique<GtkShell>(GtkShell::kDefaultMaxUploadMiB,
                                    dir ? std::optional(*dir / "web-extensions") : std::nullopt);
}

} // namespace fernwick::platform
