// Library file content and path bytes come from outside: the checks must agree with each other
// on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library_file/utf8_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const std::string lossy = fernwick::library_file::utf8_lossy(bytes);
  if (!fernwick::library_file::is_valid_utf8(lossy))
    std::abort();
  if (fernwick::library_file::is_valid_utf8(bytes) != (lossy == bytes))
    std::abort();
  return 0;
}
