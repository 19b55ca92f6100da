#pragma once

// The shell on GTK 3 and WebKitGTK 4.1.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;
typedef struct _JSCContext JSCContext;

namespace fernwick::platform {

class GtkShell final : public Shell {
public:
  GtkShell();
  ~GtkShell() override;

  // Main thread. Saves what the window's page shows as a PNG file; `done` gets the outcome.
  void snapshot(const std::string &label, const std::filesystem::path &png,
                std::function<void(Result<void>)> done);

  // Main thread. The address the window's page shows, as the webview reports it.
  std::optional<std::string> current_url(const std::string &label) const;

  // Main thread. Loads another address in the window (what following a link does).
  void load_url(const std::string &label, const std::string &url);

  struct Window;
  struct PendingReply {
    WebKitScriptMessageReply *reply = nullptr;
    JSCContext *context = nullptr;
  };

protected:
  Result<void> build_impl() override;
  void run_impl() override;
  void create_window_impl(const WindowSpec &spec) override;
  void emit_impl(const std::string &event, const nlohmann::json &payload) override;
  void close_window_impl(const std::string &label) override;
  void exit_impl() override;

private:
  friend struct GtkCallbacks;

  void receive(Window &window, JSCValue *message, WebKitScriptMessageReply *reply);
  void answer(std::uint64_t reply_id, const CommandResult &result);
  void window_destroyed(Window &window);
  void quit_loop();

  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::map<std::uint64_t, PendingReply> replies_;
  std::uint64_t next_reply_id_ = 1;
  bool loop_running_ = false;
  bool exiting_ = false;
  std::vector<unsigned> signal_sources_;
};

std::unique_ptr<Shell> make_gtk_shell();

} // namespace fernwick::platform
