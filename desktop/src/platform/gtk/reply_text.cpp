#include "platform/gtk/reply_text.h"

#include <algorithm>
#include <vector>

namespace fernwick::platform::gtk {

namespace {

template <class JsonValue> std::string text_of(const JsonValue &value) {
  // Large answers are base64 text, which needs no escaping: copying it is far cheaper than the
  // serialiser's character-by-character pass (about 20 ms for 1 MB).
  if (value.is_string()) {
    const auto &text = value.template get_ref<const std::string &>();
    const bool plain = std::all_of(text.begin(), text.end(), [](unsigned char c) {
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      std::string out;
      out.reserve(text.size() + 2);
      out += '"';
      out += text;
      out += '"';
      return out;
    }
  }
  // Invalid UTF-8 in a text must not turn an answer into an exception.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string json_text(const nlohmann::json &value) { return text_of(value); }
std::string json_text(const Json &value) { return text_of(value); }

std::string reply_text(const CommandResult &result) {
  // Built by hand so that a large value is serialised once and not copied into a wrapper.
  return result.has_value() ? R"({"ok":true,"value":)" + json_text(result.value()) + "}"
                            : R"({"ok":false,"error":)" + json_text(Json(result.error())) + "}";
}

bool reply_larger_than(const CommandResult &result, std::size_t limit) {
  if (!result.has_value())
    return result.error().size() > limit;
  // A lower bound of the text's length: every text counts its characters, every other value one
  // byte. Walked without recursion, counting each value as it is found, and only until the bound
  // passes the limit, so a huge array costs no more than `limit` steps.
  std::size_t total = 1;
  std::vector<const Json *> stack{&result.value()};
  while (!stack.empty() && total <= limit) {
    const Json *value = stack.back();
    stack.pop_back();
    if (value->is_string()) {
      total += value->get_ref<const std::string &>().size();
    } else if (value->is_object()) {
      for (auto it = value->begin(); it != value->end() && total <= limit; ++it) {
        total += it.key().size() + 1;
        stack.push_back(&*it);
      }
    } else if (value->is_array()) {
      for (auto it = value->begin(); it != value->end() && total <= limit; ++it) {
        total += 1;
        stack.push_back(&*it);
      }
    }
  }
  return total > limit;
}

} // namespace fernwick::platform::gtk
