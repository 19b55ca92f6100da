// The speech sidecar that the desktop program launches: the command line's serve command with
// fixed settings. Its own command line is ignored. A serve command that returns a failure status
// passes it on.

#include <exception>
#include <iostream>
#include <string>

#include "parent_watch.h"
#include "sorrely/cli/cli.h"
#include "tessra/build_config.h"

namespace {

std::string allowed_origins() {
  std::string joined;
  for (const char *origin : tessra::kSidecarOrigins) {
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
    sorrely::cli::ParsedArgs serve; // the default model, quiet, log level info
    serve.command = "serve";
    serve.host = tessra::kSidecarHost;
    serve.port = tessra::kSpeechServerPort;
    serve.cors = allowed_origins();
    return sorrely::cli::cmd_serve(serve);
  } catch (const std::exception &e) {
    // A failed start (the model cannot be loaded, the port is taken) ends the process with the
    // error on standard error; the desktop program only sees its requests fail.
    std::cerr << "tessra-tts-server: " << e.what() << std::endl;
    return 1;
  }
}
