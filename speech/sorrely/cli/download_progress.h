#pragma once

// How the commands download a missing model: from the hub the environment names, with the
// progress on standard error (a status line redrawn in place when it is a terminal, a line per
// file otherwise) and Ctrl-C stopping the download cleanly.

#include "sorrely/config/hub.h"

namespace sorrely::cli {

hub::HubOptions download_options();

} // namespace sorrely::cli
