/*
 * Makes tickets from kernel random bytes and compares them without stopping at the first
 * difference.
 */
#include "platform/gtk/ticket_book.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace fernwick::platform::gtk {

std::optional<std::string> random_ticket() {
  std::array<std::uint8_t, kTicketLength / 2> bits{};
  std::size_t filled = 0;
  while (filled < bits.size()) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so each round fills
    // only what is left.
    const ssize_t n = getrandom(bits.data() + filled, bits.size() - filled, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::nullopt;
    filled += std::size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kTicketLength);
  for (std::uint8_t b : bits) {
    // High four bits first: the byte 0xa7 is written as "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool same_ticket(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

} // namespace fernwick::platform::gtk
