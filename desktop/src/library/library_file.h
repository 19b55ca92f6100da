#pragma once

// The user's library file in the cloud-drive folder under HOME.

#include <string>

#include "shell/command_result.h"

namespace fernwick::library {

CommandResult tessra_icloud_save(const std::string &json);
CommandResult tessra_icloud_load();
CommandResult tessra_icloud_stat();

} // namespace fernwick::library
