/*
 * Reads a call message into its command, origin, keys and part lengths, builds the JSON arguments
 * from the parts' text, and chooses the form in which an answer travels back. read_native_call
 * gets the lengths but not the bytes, so the parts have to be cut by those lengths before
 * assemble_arguments takes the first as skeleton and the rest as texts. Input that fails a check
 * gives an error or an empty optional, not a partial result.
 */
#include "platform/gtk/native_call.h"

#include <glib.h>

#include <cstring>
#include <set>

#include "platform/gtk/glib/owned.h"
#include "tessra/json_input.h"
#include "tessra/utf8.h"

namespace fernwick::platform::gtk {

namespace {

// U+0000 is valid UTF-8, so it needs its own test.
bool clean_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && tessra::utf8::is_valid(text);
}

} // namespace

Result<NativeCall> read_native_call(GVariant *parameters) {
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssasat)")))
    return Unexpected("malformed call");
  NativeCall call;
  gsize size = 0;
  const glib::VariantRef command(g_variant_get_child_value(parameters, 0));
  const glib::VariantRef origin(g_variant_get_child_value(parameters, 1));
  const glib::VariantRef keys(g_variant_get_child_value(parameters, 2));
  const glib::VariantRef lengths(g_variant_get_child_value(parameters, 3));
  const char *text = g_variant_get_string(command.get(), &size);
  call.command.assign(text, size);
  text = g_variant_get_string(origin.get(), &size);
  call.origin.assign(text, size);
  const gsize key_count = g_variant_n_children(keys.get());
  const gsize length_count = g_variant_n_children(lengths.get());
  // The skeleton's part comes first, hence one length more than keys: two keys need three lengths.
  bool valid = key_count <= kMaxNativeKeys && length_count == key_count + 1 &&
               clean_text(call.command) && clean_text(call.origin);
  for (gsize i = 0; valid && i < key_count; ++i) {
    const glib::VariantRef key(g_variant_get_child_value(keys.get(), i));
    text = g_variant_get_string(key.get(), &size);
    call.keys.emplace_back(text, size);
    valid = clean_text(call.keys.back());
  }
  gsize count = 0;
  const auto *sizes = valid ? static_cast<const guint64 *>(
                                  g_variant_get_fixed_array(lengths.get(), &count, sizeof(guint64)))
                            : nullptr;
  // After a failed check count is still 0, so the null sizes is not read. The test subtracts
  // because a sum could wrap: with a total of 10, a length of SIZE_MAX - 9 is refused.
  for (gsize i = 0; valid && i < count; ++i) {
    // Each part fits in memory, and so does their sum.
    if (sizes[i] > SIZE_MAX - call.total) {
      valid = false;
      break;
    }
    call.lengths.push_back(std::size_t(sizes[i]));
    call.total += std::size_t(sizes[i]);
  }
  if (!valid || call.lengths.size() != call.keys.size() + 1)
    return Unexpected("malformed call");
  return call;
}

std::optional<nlohmann::json> assemble_arguments(std::string_view skeleton,
                                                 const std::vector<std::string> &keys,
                                                 std::vector<std::string> texts) {
  if (keys.size() != texts.size())
    return std::nullopt;
  auto args = tessra::parse_json_input<nlohmann::json>(skeleton);
  if (!args || !args->is_object())
    return std::nullopt;
  // Holds views into keys, which must stay unchanged meanwhile. All members are checked before the
  // first text is moved.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!seen.insert(keys[i]).second || args->contains(keys[i]) ||
        !tessra::utf8::is_valid(texts[i]))
      return std::nullopt;
  }
  for (std::size_t i = 0; i < keys.size(); ++i)
    (*args)[keys[i]] = std::move(texts[i]); // moved, not copied: these are the large ones
  return std::move(*args);
}

AnswerBody answer_body(const CommandResult &result) {
  if (result.has_value() && result.value().is_string()) {
    // The returned view points into result's own string, so result must outlive it.
    const auto &text = result.value().get_ref<const std::string &>();
    if (tessra::utf8::is_valid(text))
      return {true, text};
  }
  return {};
}

} // namespace fernwick::platform::gtk
