// What the window's own page shows comes from outside: the address a page or a link made it load
// and the web view's error text. Whatever they hold, the escaped text has no character that means
// something in HTML, is well-formed UTF-8 of bounded length, and the page around it keeps exactly
// its own markup.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/gtk/fallback_page.h"
#include "tessra/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace fernwick::platform::gtk;
  if (size == 0)
    return 0;
  const std::size_t limit = data[0]; // 0..255 code points
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);

  const std::string escaped = html_escape(text, limit);
  if (escaped.find_first_of("<>\"'") != std::string::npos || !tessra::utf8::is_valid(escaped))
    std::abort();
  const auto code_points = tessra::utf8::decode(escaped);
  // Each character becomes at most one reference of at most six code points ("&quot;"), and a
  // cut adds "…".
  if (!code_points || code_points->size() > limit * 6 + 1)
    std::abort();

  static const std::string plain = fallback_page_html({"", "", std::chrono::seconds(1)});
  const std::string page =
      fallback_page_html({std::string(text), std::string(text), std::chrono::seconds(1)});
  if (std::count(page.begin(), page.end(), '<') != std::count(plain.begin(), plain.end(), '<'))
    std::abort();
  return 0;
}
