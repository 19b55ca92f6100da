// A speech server with the small model in a process of its own, for the tests that limit what a
// process may have (its address space, its open files):
//
//   sorrely_test_server MODEL_DIR STYLES_DIR [--address-space-mib N] [--open-files SOFT:HARD]
//
// The limits are set before anything else. Prints "port N" on standard output once it listens,
// and serves until its standard input ends.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "sorrely/core/tts.h"
#include "sorrely/server/app.h"

namespace {

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return ::setrlimit(resource, &limit) == 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::cerr << "usage: sorrely_test_server MODEL_DIR STYLES_DIR [--address-space-mib N] "
                 "[--open-files SOFT:HARD]\n";
    return 2;
  }
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    bool ok = false;
    if (option == "--address-space-mib") {
      const rlim_t bytes = std::stoull(value) << 20;
      ok = set_limit(RLIMIT_AS, bytes, bytes);
    } else if (option == "--open-files") {
      const auto colon = value.find(':');
      ok = colon != std::string::npos &&
           set_limit(RLIMIT_NOFILE, std::stoull(value.substr(0, colon)),
                     std::stoull(value.substr(colon + 1)));
    }
    if (!ok) {
      std::cerr << "cannot apply " << option << " " << value << "\n";
      return 2;
    }
  }
  try {
    using namespace sorrely::server;
    auto tts = std::make_shared<const sorrely::TTS>("sorrely-3", argv[1], false);
    AppOptions options;
    options.state = std::make_shared<ServerState>("sorrely-3", tts, argv[2]);
    auto app = create_app(std::move(options));
    app->startup();
    const int port = app->bind("127.0.0.1", 0);
    std::cout << "port " << port << std::endl;
    std::thread([&app] {
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) > 0) {
      }
      app->stop();
    }).detach();
    app->serve();
  } catch (const std::exception &e) {
    std::cerr << "sorrely_test_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
