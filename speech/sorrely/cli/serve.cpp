// The serve command: settings for the HTTP speech server, then the server itself.

#include <iostream>

#include <fmt/format.h>

#include "sorrely/base/log.h"
#include "sorrely/cli/cli.h"

#ifdef SORRELY_WITH_SERVER
#include "interrupt.h"
#include "sorrely/server/serve.h"
#endif

namespace sorrely::cli {
namespace {

bool is_loopback(const std::string &host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// An IPv6 literal needs brackets to be a usable address in a URL.
std::string url_host(const std::string &host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

std::vector<std::string> split_origins(const std::string &cors) {
  std::vector<std::string> origins;
  std::size_t start = 0;
  while (start <= cors.size()) {
    const std::size_t end = std::min(cors.find(',', start), cors.size());
    const std::string piece = cors.substr(start, end - start);
    const auto first = piece.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string::npos) {
      const auto last = piece.find_last_not_of(" \t\r\n\v\f");
      origins.push_back(piece.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return origins;
}

int cmd_serve(const ParsedArgs &args, const ServerRunner &runner, std::ostream &out,
              std::ostream &err) {
  setup_logging(args.verbose ? spdlog::level::info : spdlog::level::warn);
  if (!is_loopback(args.host)) {
    err << "⚠️  Warning: binding to " << args.host
        << " exposes the server beyond loopback. Add auth at a reverse proxy if this is "
           "intentional."
        << std::endl;
  }
  const std::vector<std::string> origins =
      args.cors ? split_origins(*args.cors) : std::vector<std::string>{};
  const std::string base = fmt::format("http://{}:{}", url_host(args.host), args.port);
  out << "sorrely serve listening on " << base << '\n'
      << "  docs:  " << base << "/docs\n"
      << "  model: " << args.model << std::endl;
  runner(args.host, args.port, args.model, origins, args.log_level, args.memory_budget);
  return 0;
}

int cmd_serve(const ParsedArgs &args) {
#ifdef SORRELY_WITH_SERVER
  return cmd_serve(
      args,
      [](const std::string &host, int port, const std::string &model,
         const std::vector<std::string> &origins, const std::string &log_level,
         std::optional<std::uint64_t> memory_budget) {
        auto download = hub::HubOptions::from_env();
        download.progress = interruptible(server::log_download_progress());
        server::run_server(host, port, model, origins, log_level, memory_budget, download);
      },
      std::cout, std::cerr);
#else
  setup_logging(args.verbose ? spdlog::level::info : spdlog::level::warn);
  std::cout << "❌ Error: the HTTP server components are required for the 'serve' command, "
               "and this build of sorrely has none."
            << std::endl;
  std::cout << "   Build the sorrely_server target (needs Boost: sudo apt-get install "
               "libboost1.81-dev) and rebuild sorrely."
            << std::endl;
  return 1;
#endif
}

} // namespace sorrely::cli
