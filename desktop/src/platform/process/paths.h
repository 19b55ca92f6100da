#pragma once

// Where this platform keeps the application's resources and per-user data.

#include <filesystem>
#include <optional>

namespace fernwick::platform {

// The folder of the running executable; the application's resources sit beside it.
std::optional<std::filesystem::path> executable_dir();

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
// Empty when neither the variable nor HOME helps.
std::optional<std::filesystem::path> user_data_dir();

} // namespace fernwick::platform
