#pragma once

// UTF-8 checks for text that comes from the file system (file content, path bytes).

#include <string>
#include <string_view>

namespace fernwick::library_file {

bool is_valid_utf8(std::string_view bytes);

// Replaces every maximal ill-formed subsequence with U+FFFD, as the Unicode standard
// recommends, so that a path with stray bytes still shows as readable text.
std::string utf8_lossy(std::string_view bytes);

} // namespace fernwick::library_file
