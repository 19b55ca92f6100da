// Placeholder until the library file commands land.
#include "library/library_file.h"

namespace fernwick::library {
CommandResult tessra_icloud_save(const std::string&) { return CommandResult::error("not built yet"); }
CommandResult tessra_icloud_load() { return CommandResult::ok(); }
CommandResult tessra_icloud_stat() { return CommandResult::error("not built yet"); }
}  // namespace fernwick::library
