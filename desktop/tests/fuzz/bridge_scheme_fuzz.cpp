// What any frame of the window may ask of the bridge scheme: an address. Nothing may crash the
// shell, an address that reads must read back as itself, and no address redeems a ticket that
// the book never gave.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/gtk/scheme_address.h"
#include "platform/gtk/ticket_book.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace fernwick::platform::gtk;
  const std::string_view uri(reinterpret_cast<const char *>(data), size);
  static TicketBook<int> book(1, std::chrono::hours(1));
  static const std::string held = book.issue(7, std::chrono::steady_clock::now()).value();

  const auto address = parse_scheme_address(uri);
  if (!address)
    return 0;
  const std::string again = std::string(kBridgeScheme) + "://" +
                            (address->kind == SchemeAddress::Kind::Call ? "call/" : "answer/") +
                            address->ticket;
  if (again != uri || address->ticket.size() != kTicketLength)
    std::abort();
  if (address->ticket != held && book.redeem(address->ticket, std::chrono::steady_clock::now()))
    std::abort();
  return 0;
}
