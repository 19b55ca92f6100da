// The bounded JSON parser against the library's own: they agree on every text except those the
// bound refuses (too deep, or a number beyond a double), and what is accepted writes out and
// reads back as the same value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "tessra/json_input.h"

namespace {

std::size_t depth_of(const nlohmann::json &value) {
  // Iterative: the fuzzer's own check must not recurse either.
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json *, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    const auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured())
      continue;
    deepest = std::max(deepest, d + 1);
    for (const auto &item : *v)
      stack.emplace_back(&item, d + 1);
  }
  return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto bounded = tessra::parse_json_input<nlohmann::json>(text);
  const auto ordered = tessra::parse_json_input<nlohmann::ordered_json>(text);
  if (bounded.has_value() != ordered.has_value())
    std::abort();

  const auto plain = nlohmann::json::parse(text, nullptr, false); // no exceptions: see below
  if (bounded) {
    if (plain.is_discarded() || depth_of(*bounded) > tessra::kMaxJsonDepth)
      std::abort();
    if (!(plain == *bounded))
      std::abort();
    // Within the bound, writing out and reading back is safe and exact (NaN cannot occur).
    const auto again = tessra::parse_json_input<nlohmann::json>(bounded->dump());
    if (!again || !(*again == *bounded))
      std::abort();
    return 0;
  }
  const tessra::JsonInputError &error = bounded.error();
  if (error.message != ordered.error().message || error.byte != ordered.error().byte)
    std::abort();
  if (error.message.rfind("parse error at line ", 0) != 0)
    std::abort();
  if (error.byte == 0 || error.byte > size + 1)
    std::abort();
  // Refused but accepted by the library: only for depth (the library's value is then left to
  // its iterative destructor, never compared or written out).
  if (!plain.is_discarded() && error.message.find("nesting deeper than") == std::string::npos) {
    std::abort();
  }
  return 0;
}
