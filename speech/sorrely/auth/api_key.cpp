#include "sorrely/auth/api_key.h"

#include <cstdint>

#include <fmt/format.h>

namespace sorrely::auth {
namespace {

bool key_byte(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

// Equal without an early exit: every byte of `given` is compared (with the key's bytes over and
// over), and a length difference only sets a bit of the result. Only the length of `given`,
// which the client chose, shapes the time taken.
bool same_key(std::string_view given, std::string_view key) {
  std::uint8_t diff = given.size() == key.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<std::uint8_t>(static_cast<unsigned char>(given[i]) ^
                                      static_cast<unsigned char>(key[i % key.size()]));
  }
  // Read through a volatile so the compiler keeps the loop whole rather than stopping once a bit
  // is set.
  volatile std::uint8_t result = diff;
  return result == 0;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

} // namespace

ApiKey::ApiKey(std::string key, std::string_view source) : key_(std::move(key)) {
  if (key_.empty())
    throw InvalidApiKey(fmt::format("{} is empty; give a key or leave it out", source));
  if (key_.size() > kMaxApiKeyLength) {
    throw InvalidApiKey(fmt::format("{} is longer than {} characters", source, kMaxApiKeyLength));
  }
  for (std::size_t i = 0; i < key_.size(); ++i) {
    const auto c = static_cast<unsigned char>(key_[i]);
    if (key_byte(c))
      continue;
    const char *what = c == ' '                ? "a space"
                       : c < 0x20 || c == 0x7F ? "a control character"
                                               : "a byte outside ASCII";
    throw InvalidApiKey(fmt::format("{} holds {} at position {}; a key is printable ASCII "
                                    "without spaces (! to ~)",
                                    source, what, i + 1));
  }
}

bool ApiKey::accepts(std::optional<std::string_view> authorization) const {
  if (!authorization)
    return false;
  std::string_view value = *authorization;
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || !ascii_iequals(value.substr(0, kScheme.size()), kScheme))
    return false;
  value.remove_prefix(kScheme.size());
  const std::size_t token = value.find_first_not_of(' ');
  if (token == 0 || token == std::string_view::npos)
    return false;
  return same_key(value.substr(token), key_);
}

bool authorized(const std::optional<ApiKey> &key, std::optional<std::string_view> authorization) {
  return !key || key->accepts(authorization);
}

} // namespace sorrely::auth
