// The bridge's helper inside the web process (a WebKit web process extension, loaded from the
// folder the shell names). It gives the bridge's isolated world the object kNativeObject, through
// which large call arguments go to the window's process and large answers come back in shared
// memory blocks (protocol.h): WebKit's own messages copy a long text several times on its way and
// turn it into a script value on the window's main thread. Only the top frame's isolated world
// gets the object; the page's own scripts never see it.

#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/glib/owned.h"
#include "platform/gtk/native_route/blocks.h"
#include "platform/gtk/native_route/protocol.h"

namespace {

using namespace fernwick::platform::native_route;
namespace glib = fernwick::platform::glib;

// The most parts a call's arguments may come in.
constexpr std::size_t kMaxParts = 1024;

struct Extension {
  WebKitWebExtension *extension = nullptr;
  WebKitScriptWorld *world = nullptr;
  // Each page's current kNativeObject, where the bridge leaves onanswer.
  std::map<guint64, glib::ObjectRef<JSCValue>> natives;
  LentBlocks calls{kBlockCapacity};       // blocks this process fills with call arguments
  ReceivedBlocks answers{kBlockCapacity}; // the window's blocks, mapped once
};

Extension &self() {
  static auto *extension = new Extension; // never destroyed: WebKit may call in at exit
  return *extension;
}

void call_back(JSCValue *done, const char *kind, const char *text) {
  const glib::ObjectRef<JSCValue> result(
      jsc_value_function_call(done, G_TYPE_STRING, kind, G_TYPE_STRING, text, G_TYPE_NONE));
  jsc_context_clear_exception(jsc_value_get_context(done));
}

// A call on its way to the window: the bridge's callback and the block it lent.
struct PendingCall {
  glib::ObjectRef<JSCValue> done;
  std::shared_ptr<SharedMemory> block;
};

void call_replied(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall *>(data));
  self().calls.give_back(call->block, BlockClock::now());
  GError *error = nullptr;
  const glib::ObjectRef<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
  GVariant *parameters = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kCallReplyParameters))) {
    const char *kind = nullptr, *text = nullptr;
    g_variant_get(parameters, "(&s&s)", &kind, &text);
    call_back(call->done.get(), kind, text);
  } else {
    call_back(call->done.get(), "error", error ? error->message : "malformed reply");
  }
  if (error)
    g_error_free(error);
}

// The array's length property as a number (NaN when it is none).
double count_of(JSCValue *array) {
  const glib::ObjectRef<JSCValue> length(jsc_value_object_get_property(array, "length"));
  return jsc_value_to_double(length.get());
}

bool read_strings(JSCValue *array, std::vector<std::string> &out) {
  if (!jsc_value_is_array(array))
    return false;
  const double count = count_of(array);
  if (!(count >= 0 && count <= double(kMaxParts)))
    return false;
  for (guint i = 0; i < guint(count); ++i) {
    const glib::ObjectRef<JSCValue> item(jsc_value_object_get_property_at_index(array, i));
    const glib::BytesRef utf8(
        jsc_value_is_string(item.get()) ? jsc_value_to_string_as_bytes(item.get()) : nullptr);
    if (!utf8)
      return false;
    gsize size = 0;
    const auto *text = static_cast<const char *>(g_bytes_get_data(utf8.get(), &size));
    // Texts go into the message as C strings: one with a NUL or invalid UTF-8 is refused whole.
    if (text && (std::memchr(text, 0, size) || !g_utf8_validate(text, gssize(size), nullptr)))
      return false;
    out.emplace_back(text ? text : "", size);
  }
  return true;
}

bool read_lengths(JSCValue *array, std::vector<guint64> &out) {
  if (!jsc_value_is_array(array))
    return false;
  const double count = count_of(array);
  if (!(count >= 1 && count <= double(kMaxParts + 1)))
    return false;
  for (guint i = 0; i < guint(count); ++i) {
    const glib::ObjectRef<JSCValue> item(jsc_value_object_get_property_at_index(array, i));
    const double value = jsc_value_is_number(item.get()) ? jsc_value_to_double(item.get()) : -1;
    if (!(value >= 0 && value <= double(kMaxBlockSize)) || std::floor(value) != value)
      return false;
    out.push_back(guint64(value));
  }
  return true;
}

// call(name, origin, keys, lengths, bytes, done): the first sum(lengths) bytes of `bytes` (a
// Uint8Array) go to the window in a block; done(kind, text) gets the reply (protocol.h), or
// ("unavailable", "") when no block could be had, or ("error", why).
void native_call(GPtrArray *args, gpointer data) {
  const guint64 page_id = GPOINTER_TO_SIZE(data);
  auto arg = [&](guint i) { return static_cast<JSCValue *>(args->pdata[i]); };
  if (args->len != 6 || !jsc_value_is_function(arg(5)))
    return; // nobody to tell
  JSCValue *done = arg(5);
  std::vector<std::string> names, keys;
  std::vector<guint64> lengths;
  guint64 total = 0;
  const glib::ObjectRef<JSCValue> name_and_origin(jsc_value_new_array(
      jsc_value_get_context(done), JSC_TYPE_VALUE, arg(0), JSC_TYPE_VALUE, arg(1), G_TYPE_NONE));
  bool valid = read_strings(name_and_origin.get(), names) && read_strings(arg(2), keys) &&
               read_lengths(arg(3), lengths) && lengths.size() == keys.size() + 1 &&
               jsc_value_is_typed_array(arg(4)) &&
               jsc_value_typed_array_get_type(arg(4)) == JSC_TYPED_ARRAY_UINT8;
  for (guint64 length : lengths)
    total += length; // each at most kMaxBlockSize, at most kMaxParts + 1 of them: no overflow
  gsize available = 0;
  const void *bytes = valid ? jsc_value_typed_array_get_data(arg(4), &available) : nullptr;
  if (!valid || total > available || total > kMaxBlockSize) {
    call_back(done, "error", "malformed call");
    return;
  }
  WebKitWebPage *page = webkit_web_extension_get_page(self().extension, page_id);
  auto block = page ? self().calls.take(std::max<guint64>(total, 1), BlockClock::now()) : nullptr;
  if (!block) {
    call_back(done, "unavailable", "");
    return;
  }
  std::memcpy(block->writable(), bytes, total);

  GVariantBuilder key_list, length_list;
  g_variant_builder_init(&key_list, G_VARIANT_TYPE("as"));
  for (const auto &key : keys)
    g_variant_builder_add(&key_list, "s", key.c_str());
  g_variant_builder_init(&length_list, G_VARIANT_TYPE("at"));
  for (guint64 length : lengths)
    g_variant_builder_add(&length_list, "t", length);
  GVariant *parameters =
      g_variant_new(kCallParameters, names[0].c_str(), names[1].c_str(), &key_list, &length_list);
  const glib::ObjectRef<GUnixFDList> fds(g_unix_fd_list_new());
  g_unix_fd_list_append(fds.get(), block->fd(), nullptr);
  WebKitUserMessage *message = // floating: sent below
      webkit_user_message_new_with_fd_list(kCallMessage, parameters, fds.get());
  webkit_web_page_send_message_to_view(page, message, nullptr, call_replied,
                                       new PendingCall{glib::new_ref(done), block});
}

// The window pushes a large answer: it becomes a text in the bridge's world, handed to
// kNativeObject.onanswer, and the block is free again once that has happened.
gboolean answer_received(WebKitWebPage *page, WebKitUserMessage *message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kAnswerMessage) != 0)
    return FALSE;
  GVariant *parameters = webkit_user_message_get_parameters(message);
  GUnixFDList *fds = webkit_user_message_get_fd_list(message);
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kAnswerParameters)) && fds &&
      g_unix_fd_list_get_length(fds) == 1) {
    guint64 number = 0, length = 0;
    const char *origin = nullptr, *kind = nullptr;
    g_variant_get(parameters, "(t&s&st)", &number, &origin, &kind, &length);
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);
    auto block = self().answers.open(fd, length, BlockClock::now());
    if (fd >= 0)
      close(fd);
    auto found = self().natives.find(webkit_web_page_get_id(page));
    JSCValue *native = found == self().natives.end() ? nullptr : found->second.get();
    const glib::ObjectRef<JSCValue> handler(
        native ? jsc_value_object_get_property(native, "onanswer") : nullptr);
    if (block && handler && jsc_value_is_function(handler.get())) {
      JSCContext *context = jsc_value_get_context(native);
      const glib::BytesRef bytes(g_bytes_new_static((*block)->data(), length));
      const glib::ObjectRef<JSCValue> text(jsc_value_new_string_from_bytes(context, bytes.get()));
      const glib::ObjectRef<JSCValue> result(
          jsc_value_function_call(handler.get(), G_TYPE_DOUBLE, double(number), G_TYPE_STRING, kind,
                                  G_TYPE_STRING, origin, JSC_TYPE_VALUE, text.get(), G_TYPE_NONE));
      jsc_context_clear_exception(context);
    }
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(kAnswerTaken, nullptr));
  return TRUE;
}

void window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                           gpointer) {
  if (!webkit_frame_is_main_frame(frame))
    return;
  const glib::ObjectRef<JSCContext> context(
      webkit_frame_get_js_context_for_script_world(frame, world));
  glib::ObjectRef<JSCValue> native(jsc_value_new_object(context.get(), nullptr, nullptr));
  const glib::ObjectRef<JSCValue> call(jsc_value_new_function_variadic(
      context.get(), "call", G_CALLBACK(native_call),
      GSIZE_TO_POINTER(gsize(webkit_web_page_get_id(page))), nullptr, G_TYPE_NONE));
  jsc_value_object_set_property(native.get(), "call", call.get());
  jsc_context_set_value(context.get(), kNativeObject, native.get());
  self().natives[webkit_web_page_get_id(page)] = std::move(native);
}

void page_gone(gpointer id, GObject *) {
  auto found = self().natives.find(GPOINTER_TO_SIZE(id));
  if (found != self().natives.end())
    self().natives.erase(found);
}

void page_created(WebKitWebExtension *, WebKitWebPage *page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(answer_received), nullptr);
  g_object_weak_ref(G_OBJECT(page), page_gone,
                    GSIZE_TO_POINTER(gsize(webkit_web_page_get_id(page))));
}

gboolean trim(gpointer) {
  const auto now = BlockClock::now();
  self().calls.trim(now);
  self().answers.trim(now);
  return G_SOURCE_CONTINUE;
}

} // namespace

// The shell passes the name of its isolated script world.
extern "C" G_MODULE_EXPORT void
webkit_web_extension_initialize_with_user_data(WebKitWebExtension *extension,
                                               const GVariant *user_data) {
  auto *data = const_cast<GVariant *>(user_data);
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING))
    return;
  self().extension = extension;
  self().world = webkit_script_world_new_with_name(g_variant_get_string(data, nullptr));
  g_signal_connect(self().world, "window-object-cleared", G_CALLBACK(window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
  g_timeout_add_seconds(10, trim, nullptr);
}
