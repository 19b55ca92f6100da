#pragma once

// Voice style files: a JSON object with "style_ttl" and "style_dp", each {"dims": [...],
// "data": [...]} with the values flat or nested in row-major order. Built-in voices are the
// "*.json" files directly inside a model directory's "voice_styles" folder.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorrely/base/errors.h"
#include "sorrely/core/engine.h"

namespace sorrely {

// True when `value` is an object whose "style_ttl" and "style_dp" are objects holding "dims" and
// "data". Types and sizes are not looked at here.
bool validate_voice_style_format(const nlohmann::json &value);

// A parsed voice style that does not make a usable Style; the message describes the fault.
class VoiceStyleError : public ValueError {
public:
  using ValueError::ValueError;
};

// The Style of a parsed voice style file that passed validate_voice_style_format: each tensor's
// "dims" positive integers, its "data" numbers nested regularly, as many as the dims ask, each
// within the range of a 32-bit float (1e39 would become infinity). VoiceStyleError naming the
// first fault otherwise.
Style read_voice_style(const nlohmann::json &doc);

// VoiceStyleError when a tensor's shape is not one `shapes` takes (rank, or a size the model fixes
// differently; the batch size must be 1).
void check_style_shapes(const Style &style, const StyleShapes &shapes);

// The built-in voice files of model_dir, sorted by file name. NotFoundError when the
// "voice_styles" folder is missing.
std::vector<std::filesystem::path>
list_available_voice_style_paths(const std::filesystem::path &model_dir);
// Their names (file names without ".json"), in the same order.
std::vector<std::string> list_available_voice_style_names(const std::filesystem::path &model_dir);

// NotFoundError when nothing is at `path`; ValueError when it is not JSON or not a voice style.
Style load_voice_style_from_json_file(const std::filesystem::path &path);

// The built-in voice `name` of model_dir. A name holding a path separator names no voice.
// NotFoundError listing the available names when there is no such voice.
Style load_voice_style_from_name(const std::filesystem::path &model_dir, const std::string &name);

} // namespace sorrely
