// The speech sidecar that the desktop program launches: the command line's serve command with
// fixed arguments. Its own command line is ignored. Errors are deliberately not caught here, so a
// failed start ends the process with a non-zero status and the error on standard error; a serve
// command that returns a failure status passes it on.

#include <string>
#include <vector>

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
  for (const auto& origin : origins) {
    if (!joined.empty()) joined += ',';
    joined += origin;
  }
  return joined;
}

}  // namespace

int main() {
  return sorrely::cli::run_parsed({"serve", "--host", kHost, "--port", kPort, "--cors",
                                   allowed_origins(), "--model", "sorrely-3"});
}
