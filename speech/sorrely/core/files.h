#pragma once

// File-system helpers of the engine package: folders and file names.

#include <cstddef>
#include <filesystem>
#include <string>

namespace sorrely {

// The first max_len characters (code points) of text, each character other than an ASCII letter,
// digit, "_" or "-" replaced by "_".
std::string sanitize_filename(const std::string &text, std::size_t max_len = 50);

// Creates the folder (and its parents) when missing; returns its absolute path.
std::filesystem::path ensure_dir(const std::filesystem::path &path);

} // namespace sorrely
