// Outside text (library file content and path bytes, request text) goes through these checks:
// they must agree with each other on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessra/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const std::string lossy = tessra::utf8::lossy(bytes);
  if (!tessra::utf8::is_valid(lossy))
    std::abort();
  const bool valid = tessra::utf8::is_valid(bytes);
  if (valid != (lossy == bytes))
    std::abort();
  const auto decoded = tessra::utf8::decode(bytes);
  if (decoded.has_value() != valid)
    std::abort();
  if (decoded && tessra::utf8::encode(*decoded) != bytes)
    std::abort();
  if ((tessra::utf8::first_invalid(bytes) == std::string_view::npos) != valid)
    std::abort();
  return 0;
}
