// The speech sidecar that the desktop program launches: the command line's serve command with
// fixed arguments. Its own command line is ignored. A serve command that returns a failure status
// passes it on.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "parent_watch.h"
#include "sorrely/cli/cli.h"
#include "tessra/build_config.h"

namespace {

const std::string kHost = "127.0.0.1";
const std::string kPort = "7788";

// The web app's development build on both loopback spellings, its production origin, and the two
// origins of the desktop shell's own webview pages.
std::string allowed_origins() {
  const std::vector<std::string> origins = {"http://localhost:3000", "http://127.0.0.1:3000",
                                            tessra::kProductionOrigin, tessra::kWebviewSchemeOrigin,
                                            tessra::kWebviewHttpsOrigin};
  std::string joined;
  for (const auto &origin : origins) {
    if (!joined.empty())
      joined += ',';
    joined += origin;
  }
  return joined;
}

} // namespace

int main() {
  // First, so that a program that is already gone does not wait for the model to load.
  tessra::watch_parent_pipe();
  try {
    return sorrely::cli::run_parsed({"serve", "--host", kHost, "--port", kPort, "--cors",
                                     allowed_origins(), "--model", "sorrely-3"});
  } catch (const std::exception &e) {
    // A failed start (the model cannot be loaded, the port is taken) ends the process with the
    // error on standard error; the desktop program only sees its requests fail.
    std::cerr << "tessra-tts-server: " << e.what() << std::endl;
    return 1;
  }
}
