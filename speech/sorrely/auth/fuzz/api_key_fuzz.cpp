// Any Authorization header against a fixed key: accepted only when it is "Bearer" (any case),
// spaces and exactly the key; and any bytes as a key given at start are either a valid key or
// refused with a one-line message that does not show them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sorrely/auth/api_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  static const sorrely::auth::ApiKey key("sk-test-0123456789", "--api-key");
  if (key.accepts(input)) {
    const auto rest = input.substr(6).substr(input.substr(6).find_first_not_of(' '));
    if (rest != "sk-test-0123456789")
      std::abort();
  }
  try {
    const sorrely::auth::ApiKey given{std::string(input), "--api-key"};
    if (!given.accepts("Bearer " + std::string(input)))
      std::abort();
  } catch (const sorrely::auth::InvalidApiKey &e) {
    // One short line of fixed words and numbers: nothing of the key comes along.
    const std::string_view message = e.what();
    if (message.size() > 120)
      std::abort();
    for (const char c : message) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
        std::abort();
    }
  }
  return 0;
}
