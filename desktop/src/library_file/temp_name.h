#pragma once

// The names of the temporary files a save writes beside its target, and reading them back: a
// folder synced from other machines may hold any names, and only ours may ever be removed.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace fernwick::library_file {

inline constexpr std::size_t kTemporarySuffixDigits = 12;

// ".{target_name}.tmp-{writer}-{suffix}", the suffix being kTemporarySuffixDigits lowercase
// hexadecimal digits.
std::string temporary_name(std::string_view target_name, pid_t writer, std::string_view suffix);

// The writer's process id in a name made by temporary_name for `target_name` (decimal without a
// leading zero, a suffix of lowercase hexadecimal digits), or 0 when `name` is anything else.
pid_t temporary_writer(std::string_view name, std::string_view target_name);

} // namespace fernwick::library_file
