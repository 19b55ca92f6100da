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

// Cuts the list at commas and trims whitespace around each piece. Blank pieces are dropped, so "a,
// ,b" gives a and b, and an empty string gives an empty list.
std::vector<std::string> split_origins(const std::string &cors) {
  std::vector<std::string> origins;
  std::size_t start = 0;
  while (start <= cors.size()) {
    // Without a further comma, find returns npos, the largest size_t, and min turns it into the
    // end of the string. For "a,b" end is 1 and then 3, so start goes to 2 and then 4, which is
    // past the size of 3 and ends the loop.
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

// Turns the parsed arguments into settings, prints the addresses and hands over to the runner,
// which does the actual serving. The result is 0 once the runner returns; an exception from it
// passes through to the caller.
int cmd_serve(const ParsedArgs &args, const ServerRunner &runner, std::ostream &out,
              std::ostream &err) {
  setup_logging(args.verbose ? spdlog::level::info : spdlog::level::warn);
  if (!is_loopback(args.host)) {
    err << "⚠️  Warning: binding to " << args.host
        << " exposes the server beyond loopback. Add auth at a reverse proxy if this is "
           "intentional."
        << std::endl;
  }
  ServeSettings settings;
  settings.host = args.host;
  settings.port = args.port;
  settings.model = args.model;
  settings.cors_origins = args.cors ? split_origins(*args.cors) : std::vector<std::string>{};
  settings.log_level = args.log_level;
  settings.memory_budget = args.memory_budget;
  settings.openai_compat = args.openai_compat;
  settings.voice_map = args.voice_map;
  // Checked before anything loads; its messages never show the key.
  if (args.api_key)
    settings.api_key.emplace(*args.api_key, args.api_key_source);
  const std::string base = fmt::format("http://{}:{}", url_host(args.host), args.port);
  out << "sorrely serve listening on " << base << '\n'
      << "  docs:  " << base << "/docs\n"
      << "  model: " << args.model << '\n';
  if (settings.openai_compat) {
    out << "  OpenAI-compatible profile: " << base
        << "/v1 (voice aliases: " << settings.voice_map.value_or("the default table") << ")\n";
  }
  if (settings.api_key)
    out << "  API key required for synthesis and import (" << args.api_key_source << ")\n";
  // Flushed before the runner takes over, as it may hold this thread for as long as the server
  // runs and the addresses would otherwise sit in the buffer.
  out << std::flush;
  runner(settings);
  return 0;
}

// With the server built in, this supplies a runner that copies the settings field by field into
// the server's own type. A field added to ServeSettings must be copied here too, or it never
// reaches the server.
int cmd_serve(const ParsedArgs &args) {
#ifdef SORRELY_WITH_SERVER
  return cmd_serve(
      args,
      [](const ServeSettings &s) {
        server::ServerSettings settings;
        settings.host = s.host;
        settings.port = s.port;
        settings.model = s.model;
        settings.cors_origins = s.cors_origins;
        settings.log_level = s.log_level;
        settings.memory_budget = s.memory_budget;
        settings.openai_compat = s.openai_compat;
        // Without a voice map the server's setting keeps its default value.
        if (s.voice_map)
          settings.voice_map = std::filesystem::path(*s.voice_map);
        settings.api_key = s.api_key;
        auto download = hub::HubOptions::from_env();
        // Set after from_env, so this callback replaces whatever progress setting the options came
        // with.
        download.progress = interruptible(server::log_download_progress());
        server::run_server(settings, download);
      },
      std::cout, std::cerr);
#else
  // The other overload is not called in this build, so logging is set up here.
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
