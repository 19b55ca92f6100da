// The web process extension's route (native_route/): calls arrive as WebKit user messages whose
// arguments lie in a shared memory block, and large answers are pushed to the page the same way,
// so that a long text is copied once on each side instead of several times by WebKit and never
// becomes a script value on this thread. What the extension sends is judged like anything else a
// web process sends: the message is checked (native_call.h), the block must be a sealed memory
// file, the caller's address comes from the webview, and the arguments are copied out of the
// block on the worker before they are read. Only the top frame's isolated world can reach the
// extension, so no ticket is needed to tell the bridge from a page or a frame.

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstring>

#include "platform/gtk/native_call.h"
#include "platform/gtk/reply_text.h"
#include "platform/gtk/shell_window.h"

namespace fernwick::platform {

using native_route::BlockClock;

// GLib callbacks; a friend so that they can reach the shell's private members.
struct NativeCallbacks {
  static gboolean user_message(WebKitWebView *, WebKitUserMessage *message, gpointer data) {
    if (std::strcmp(webkit_user_message_get_name(message), native_route::kCallMessage) != 0)
      return FALSE;
    auto *window = static_cast<GtkShell::Window *>(data);
    window->shell->receive_native_call(*window, message);
    return TRUE;
  }

  // An answer on its way to the page.
  struct Push {
    std::shared_ptr<bool> alive; // the shell's
    GtkShell *shell = nullptr;
    std::shared_ptr<native_route::LentBlocks> blocks;
    std::shared_ptr<native_route::SharedMemory> block;
    std::uint64_t number = 0;
    std::shared_ptr<const CommandResult> result;
    std::function<void(GtkShell::Pushed)> then;
  };

  static void answer_taken(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<Push> push(static_cast<Push *>(data));
    push->blocks->give_back(push->block, BlockClock::now());
    const glib::ObjectRef<WebKitUserMessage> reply(
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
    const bool taken = reply && std::strcmp(webkit_user_message_get_name(reply.get()),
                                            native_route::kAnswerTaken) == 0;
    if (!*push->alive)
      return;
    GtkShell &shell = *push->shell;
    if (taken) {
      ++shell.large_route_.native_answers;
      push->then({push->number, nullptr});
      return;
    }
    // The page did not take it: the reply text goes the old way, written on the worker.
    shell.worker_.post(
        [queue = shell.queue(), result = push->result, then = std::move(push->then)]() mutable {
          auto text = std::make_shared<const std::string>(gtk::reply_text(*result));
          queue->post([then = std::move(then), text]() mutable { then({std::nullopt, text}); });
        });
  }
};

namespace gtk {

void connect_native_route(GtkShell::Window *window) {
  g_signal_connect(window->view, "user-message-received", G_CALLBACK(NativeCallbacks::user_message),
                   window);
}

} // namespace gtk

void GtkShell::receive_native_call(Window &window, WebKitUserMessage *message) {
  ++large_route_.native_calls;
  const std::uint64_t id = next_native_id_++;
  NativeReply &reply = native_replies_[id];
  reply.message = glib::new_ref(message);
  reply.window_serial = window.serial;
  auto call = gtk::read_native_call(webkit_user_message_get_parameters(message));
  GUnixFDList *fds = webkit_user_message_get_fd_list(message);
  if (!call || !fds || g_unix_fd_list_get_length(fds) != 1) {
    answer_native(id, Unexpected("malformed call"));
    return;
  }
  if (call->total > (max_upload_mib_ << 20)) {
    answer_native(id, Unexpected("command " + call->command + " sent arguments larger than " +
                                 std::to_string(max_upload_mib_) + " MiB"));
    return;
  }
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  auto block = window.received.open(fd, call->total, BlockClock::now());
  if (fd >= 0)
    close(fd);
  if (!block) {
    answer_native(id, Unexpected("malformed call"));
    return;
  }
  // Judged like a call through the channel: the address from the webview, agreeing with the
  // origin the bridge saw.
  const char *uri = webkit_web_view_get_uri(window.view);
  if (uri && !call->origin.empty() && gtk::webkit_origin_of(uri) == call->origin) {
    reply.page_url = uri;
    reply.origin = call->origin;
  }
  reply.command = call->command;
  reply.place = window.order.reserve();
  worker_.post(
      [this, id, queue = queue(), block = std::move(*block), call = std::move(*call)]() mutable {
        // Copied out once, then read: the web process can write into its block at any time.
        const char *at = block->data();
        std::string skeleton(at, call.lengths[0]);
        at += call.lengths[0];
        std::vector<std::string> texts;
        for (std::size_t i = 1; i < call.lengths.size(); ++i) {
          texts.push_back(native_route::copy_to_new_string(at, call.lengths[i]));
          at += call.lengths[i];
        }
        block.reset();
        auto args = gtk::assemble_arguments(skeleton, call.keys, std::move(texts));
        queue->post([this, id, args = std::move(args)]() mutable {
          native_call_parsed(id, std::move(args));
        });
      });
}

void GtkShell::native_call_parsed(std::uint64_t native_id, std::optional<nlohmann::json> args) {
  auto it = native_replies_.find(native_id);
  if (it == native_replies_.end())
    return;
  Window *window = find_window(it->second.window_serial);
  if (!window) {
    native_replies_.erase(it); // no page left to answer
    return;
  }
  PageCall call;
  call.window_label = window->label;
  call.page_url = it->second.page_url;
  call.command = it->second.command;
  window->order.fill(it->second.place, [this, native_id, call = std::move(call),
                                        args = std::move(args)]() mutable {
    if (!args) {
      answer_native(native_id,
                    Unexpected("command " + call.command + " sent arguments that are not JSON"));
      return;
    }
    call.args = std::move(*args);
    deliver_call(std::move(call), [this, native_id](CommandResult result) {
      answer_native(native_id, std::move(result));
    });
  });
}

void GtkShell::answer_native(std::uint64_t native_id, CommandResult result) {
  auto it = native_replies_.find(native_id);
  if (it == native_replies_.end())
    return;
  Window *window = find_window(it->second.window_serial);
  if (!window) {
    native_replies_.erase(it); // no page left to answer
    return;
  }
  if (it->second.origin.empty() || !gtk::reply_larger_than(result, gtk::kLargeText)) {
    reply_native(native_id, native_route::kReplyText, gtk::reply_text(result));
    return;
  }
  push_answer(*window, it->second.origin, std::move(result), [this, native_id](Pushed pushed) {
    if (pushed.number)
      reply_native(native_id, native_route::kReplyPushed, std::to_string(*pushed.number));
    else
      reply_native(native_id, native_route::kReplyText, *pushed.text);
  });
}

void GtkShell::reply_native(std::uint64_t native_id, const char *kind, const std::string &text) {
  auto it = native_replies_.find(native_id);
  if (it == native_replies_.end())
    return;
  const glib::ObjectRef<WebKitUserMessage> message = std::move(it->second.message);
  native_replies_.erase(it);
  // Reply texts are JSON (valid UTF-8, no NUL), as a GVariant text must be.
  webkit_user_message_send_reply(
      message.get(), webkit_user_message_new(
                         native_route::kCallReply,
                         g_variant_new(native_route::kCallReplyParameters, kind, text.c_str())));
}

void GtkShell::push_answer(Window &window, std::string origin, CommandResult result,
                           std::function<void(Pushed)> then) {
  auto shared = std::make_shared<const CommandResult>(std::move(result));
  const std::uint64_t number = next_push_number_++;
  worker_.post([this, queue = queue(), blocks = window.answers, serial = window.serial,
                origin = std::move(origin), shared, number, then = std::move(then)]() mutable {
    const gtk::AnswerBody body = gtk::answer_body(*shared);
    std::string reply;
    if (!body.is_value)
      reply = gtk::reply_text(*shared);
    const std::string_view bytes = body.is_value ? body.bytes : std::string_view(reply);
    auto block = blocks->take(std::max<std::size_t>(bytes.size(), 1), BlockClock::now());
    if (!block) {
      // No room: the old way.
      auto text = std::make_shared<const std::string>(body.is_value ? gtk::reply_text(*shared)
                                                                    : std::move(reply));
      queue->post([then = std::move(then), text]() mutable { then({std::nullopt, text}); });
      return;
    }
    std::memcpy(block->writable(), bytes.data(), bytes.size());
    const char *kind = body.is_value ? native_route::kAnswerValue : native_route::kAnswerReply;
    queue->post([this, serial, origin = std::move(origin), shared, number, blocks, block, kind,
                 length = bytes.size(), then = std::move(then)]() mutable {
      Window *window = find_window(serial);
      if (!window) {
        blocks->give_back(block, BlockClock::now());
        return; // no page left to answer
      }
      const glib::ObjectRef<GUnixFDList> fds(g_unix_fd_list_new());
      g_unix_fd_list_append(fds.get(), block->fd(), nullptr);
      WebKitUserMessage *message = webkit_user_message_new_with_fd_list( // floating: sent below
          native_route::kAnswerMessage,
          g_variant_new(native_route::kAnswerParameters, guint64(number), origin.c_str(), kind,
                        guint64(length)),
          fds.get());
      webkit_web_view_send_message_to_page(
          window->view, message, nullptr, NativeCallbacks::answer_taken,
          new NativeCallbacks::Push{alive_, this, blocks, block, number, shared, std::move(then)});
    });
  });
}

} // namespace fernwick::platform
