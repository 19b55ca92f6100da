#pragma once

// The shell on GTK 3 and WebKitGTK 4.1.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/background_worker.h"
#include "platform/gtk/ticket_book.h"
#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;
typedef struct _JSCContext JSCContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitUserMessage WebKitUserMessage;

namespace fernwick::platform {

class GtkShell final : public Shell {
public:
  // The largest argument text a page may send (a longer one is refused with an error, unread),
  // in whole MiB.
  static constexpr std::size_t kDefaultMaxUploadMiB = 256;

  // web_extensions: the folder of the bridge's web process extension (native_route/), which
  // moves large calls and answers through shared memory; without it they take the bridge scheme.
  explicit GtkShell(std::size_t max_upload_mib = kDefaultMaxUploadMiB,
                    std::optional<std::filesystem::path> web_extensions = std::nullopt);
  ~GtkShell() override;

  // Main thread. Saves what the window's page shows as a PNG file; `done` gets the outcome.
  void snapshot(const std::string &label, const std::filesystem::path &png,
                std::function<void(Result<void>)> done);

  // Main thread. The address the window's page shows, as the webview reports it.
  std::optional<std::string> current_url(const std::string &label) const;

  // How long a window's load may go without an answer before the window shows its page for a
  // failed load (a server can take the connection and never answer). Main thread; for windows
  // opened afterwards.
  static constexpr std::chrono::milliseconds kDefaultAnswerLimit{30'000};
  void set_answer_limit(std::chrono::milliseconds limit) { answer_limit_ = limit; }

  // Main thread. Loads another address in the window (what following a link does).
  void load_url(const std::string &label, const std::string &url);

  // Main thread. Runs `body` as the body of an async function among the page's scripts; `done`
  // gets the JSON text of the value it resolves with, or the error it throws.
  void run_script(const std::string &label, const std::string &body,
                  std::function<void(Result<std::string>)> done);

  // Main thread. How many calls and answers have taken the bridge scheme, and how many the web
  // process extension's shared memory, so far.
  struct LargeRoute {
    std::uint64_t calls = 0, answers = 0;
    std::uint64_t native_calls = 0, native_answers = 0;
  };
  LargeRoute large_route() const { return large_route_; }

  // Defined in shell_window.h, with the references they own.
  struct Window;
  struct PendingReply;
  struct SchemeReply;
  struct NativeReply;
  struct Upload;
  // A large call whose arguments the page may now send through the bridge scheme.
  struct UploadTicket {
    WebKitWebView *view = nullptr;
    std::string command;
    std::string origin;      // as the bridge's world saw it when it asked
    std::uint64_t place = 0; // its place in the window's call order
  };
  // A large answer waiting for the page to fetch it through the bridge scheme.
  // A part of a large answer waiting for the page to fetch it through the bridge scheme.
  struct AnswerTicket {
    WebKitWebView *view = nullptr;
    std::string origin;
    std::shared_ptr<const std::string> text;
    std::size_t offset = 0, length = 0; // the part of `text`
  };
  // How a large answer pushed through the extension ended: its number once the page holds it,
  // else the reply text to send the old way.
  struct Pushed {
    std::optional<std::uint64_t> number;
    std::shared_ptr<const std::string> text;
  };

protected:
  Result<void> build_impl() override;
  void run_impl() override;
  void create_window_impl(const WindowSpec &spec) override;
  void emit_impl(const std::string &event, const nlohmann::json &payload) override;
  void close_window_impl(const std::string &label) override;
  void exit_impl() override;
  void after_first_load(std::function<void()> then) override;

private:
  friend struct GtkCallbacks;
  friend struct SchemeCallbacks;
  friend struct NativeCallbacks;

  void receive(Window &window, JSCValue *message, WebKitScriptMessageReply *reply);
  void answer(std::uint64_t reply_id, CommandResult result);
  void answer_with_text(std::uint64_t reply_id, std::shared_ptr<const std::string> text);
  void return_reply(std::uint64_t reply_id, const std::string &text);
  void return_json(std::uint64_t reply_id, const std::string &json);
  // Ends the call with the value that make_value (jsc_value_new_string or _from_json) makes of
  // `text`.
  void return_value(std::uint64_t reply_id, const std::string &text,
                    JSCValue *(*make_value)(JSCContext *, const char *));
  // The bridge scheme (bridge_scheme.cpp).
  void issue_upload(Window &window, std::string command, std::string origin,
                    WebKitScriptMessageReply *reply, JSCValue *message);
  void serve_scheme(Window &window, WebKitURISchemeRequest *request);
  void serve_call(Window &window, WebKitURISchemeRequest *request, const std::string &ticket);
  void serve_answer(Window &window, WebKitURISchemeRequest *request, const std::string &ticket);
  void upload_read(std::unique_ptr<Upload> upload);
  void upload_parsed(std::uint64_t upload_id, std::optional<nlohmann::json> args);
  void answer_scheme(std::uint64_t scheme_id, CommandResult result);
  void finish_scheme(std::uint64_t scheme_id, std::shared_ptr<const std::string> text);
  void scheme_refuse(std::uint64_t scheme_id);
  std::optional<std::vector<std::string>> hold_answer(const PendingReply &pending,
                                                      std::shared_ptr<const std::string> text);
  // The web process extension's route (native_route.cpp).
  void receive_native_call(Window &window, WebKitUserMessage *message);
  void native_call_parsed(std::uint64_t native_id, std::optional<nlohmann::json> args);
  void answer_native(std::uint64_t native_id, CommandResult result);
  void reply_native(std::uint64_t native_id, const char *kind, const std::string &text);
  void push_answer(Window &window, std::string origin, CommandResult result,
                   std::function<void(Pushed)> then);
  void sweep_tickets();
  void forget_tickets(Window &window);
  Window *find_window(WebKitWebView *view);
  Window *find_window(std::uint64_t serial);
  void window_destroyed(Window &window);
  void first_load_done(Window &window);
  void run_after_first_load();
  void quit_loop();

  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::map<std::uint64_t, PendingReply> replies_;
  std::uint64_t next_reply_id_ = 1;
  bool loop_running_ = false;
  bool exiting_ = false;
  std::vector<unsigned> signal_sources_;
  unsigned sweep_source_ = 0;
  // The set-up step, waiting for the windows' first pages (or kFirstLoadWait at most).
  std::function<void()> after_first_load_;
  unsigned first_load_timer_ = 0;
  LargeRoute large_route_;
  std::size_t max_upload_mib_;
  std::chrono::milliseconds answer_limit_ = kDefaultAnswerLimit;
  std::optional<std::filesystem::path> web_extensions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // for GLib callbacks in flight
  std::map<std::uint64_t, SchemeReply> scheme_replies_;
  std::map<std::uint64_t, std::unique_ptr<Upload>> parsing_; // uploads read, on the worker
  std::uint64_t next_scheme_id_ = 1;
  std::map<std::uint64_t, NativeReply> native_replies_;
  std::uint64_t next_native_id_ = 1;
  std::uint64_t next_push_number_ = 1; // below 2^53: the page reads it as a number
  std::uint64_t next_window_serial_ = 1;
  gtk::TicketBook<UploadTicket> uploads_;
  gtk::TicketBook<AnswerTicket> answers_;
  gtk::BackgroundWorker worker_; // last: stopped before anything its tasks touch goes away
};

// The product's shell: its web process extension sits beside the executable, in web-extensions/.
std::unique_ptr<Shell> make_gtk_shell();

} // namespace fernwick::platform
