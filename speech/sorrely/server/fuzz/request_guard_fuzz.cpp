// Feeds arbitrary header blocks through the sender check the way the server's hook does: every
// line "name: value" becomes a header. The check must never throw or crash, and whatever it lets
// through must keep its promises: on a loopback server every Host is a loopback name, and every
// Origin is a listed one or the server's own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sorrely/server/request_guard.h"

namespace {

using sorrely::server::RequestGuard;

sorrely::server::http::Headers parse(std::string_view data) {
  sorrely::server::http::Headers headers;
  while (!data.empty()) {
    const auto end = data.find('\n');
    const std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

void check(bool condition) {
  if (!condition)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char *>(bytes), size);
  const auto headers = parse(data);
  RequestGuard guard({"http://localhost:3000", "https://tessra.app"});
  for (const char *listen : {"127.0.0.1", "0.0.0.0"}) {
    guard.set_listen_host(listen);
    const auto rejection = guard.inspect(headers);
    if (rejection) {
      check(rejection->status == 403);
      continue;
    }
    const auto hosts = headers.values("Host");
    for (const auto host : hosts) {
      check(!guard.checks_host() || RequestGuard::is_loopback_host_header(host));
    }
    for (const auto o : headers.values("Origin")) {
      check(o == "http://localhost:3000" || o == "https://tessra.app" ||
            (hosts.size() == 1 && o == "http://" + std::string(hosts.front())));
    }
  }
  RequestGuard::is_loopback_listen_host(data.substr(0, 64));
  return 0;
}
