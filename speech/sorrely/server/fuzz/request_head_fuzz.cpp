// The request head scanner on any bytes: it never reads outside them, a head it finds ends with
// the blank line, and finding it in one pass or resumed after any prefix gives the same framing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sorrely/server/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using sorrely::server::scan_request_head;
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const auto whole = scan_request_head(bytes);
  if (whole) {
    if (whole->head_bytes > size || whole->head_bytes < 3 ||
        bytes.substr(whole->head_bytes - 3, 3) != "\n\r\n") {
      std::abort();
    }
    if (whole->content_length && whole->other_body)
      std::abort();
  }
  // As bytes arrive in two parts: the prefix first, then all, resuming the search.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const auto first = scan_request_head(bytes.substr(0, cut));
  const auto resumed = first ? first : scan_request_head(bytes, cut);
  if (static_cast<bool>(resumed) != static_cast<bool>(whole))
    std::abort();
  if (whole && (resumed->head_bytes != whole->head_bytes ||
                resumed->content_length != whole->content_length ||
                resumed->other_body != whole->other_body ||
                resumed->expects_continue != whole->expects_continue)) {
    std::abort();
  }
  return 0;
}
