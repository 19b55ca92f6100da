// Everything a page controls in a call: the address the window shows (first line), the command
// name (second line) and the argument text (the rest). None of it may crash the shell, and the
// readings must agree with each other.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/access_control.h"
#include "app/arguments.h"
#include "app/configuration.h"
#include "app/origin.h"
#include "tessra/json_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace fernwick::app;
  static const Configuration config = [] {
    auto c = Configuration::build_time();
    c.frontend_url = "http://localhost:3000/app";
    return c;
  }();
  static const AccessControl access(config);

  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const auto first = input.find('\n');
  const std::string_view url = input.substr(0, first);
  const std::string_view rest =
      first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  const auto second = rest.find('\n');
  const std::string command(rest.substr(0, second));
  const std::string_view args_text =
      second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

  if (const auto origin = parse_origin(url)) {
    // An origin must read back as itself.
    const auto again = parse_origin(origin->to_string());
    if (!again || !(*again == *origin))
      std::abort();
  }
  const bool allowed = access.allows("main", url);
  if (allowed && !parse_origin(url))
    std::abort();
  (void)matches_scope(url, config.opener_scope);

  // Parsed as the window's bridge parses a page's argument text.
  const auto parsed = tessra::parse_json_input<nlohmann::json>(args_text);
  if (!parsed)
    return 0;
  const nlohmann::json &args = *parsed;
  for (const bool bytes : {false, true}) {
    const ArgumentReader reader(command, args, bytes);
    nlohmann::json owned = args;
    ArgumentReader taker(command, owned, bytes);
    for (const char *key :
         {"text", "voice", "lang", "speed", "wav", "role", "device", "guard", "json", "url"}) {
      auto text = reader.text(key);
      // Taking a text out of the arguments answers exactly what reading it answers.
      auto taken = taker.take_text(key);
      if (bool(text) != bool(taken) || (text && *text != *taken) ||
          (!text && text.error() != taken.error()))
        std::abort();
      auto optional = reader.optional_text(key);
      // A text that reads as required reads the same as optional.
      if (text && (!optional || !*optional || **optional != *text))
        std::abort();
      auto speed = reader.f32(key);
      if (speed && (bytes || !args.is_object() || !args.contains(key) || !args[key].is_number())) {
        std::abort();
      }
      (void)reader.optional_bool(key);
    }
  }
  return 0;
}
