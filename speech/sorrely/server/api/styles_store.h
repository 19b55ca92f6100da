#pragma once

// The store of imported voice styles: one "{name}.json" file per style in a styles directory
// kept apart from the model's built-in "voice_styles", so the engine's own voice list never
// changes. Names are restricted so that a name can never become a path.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorrely/base/errors.h"
#include "sorrely/config/config.h"
#include "sorrely/core/engine.h"

namespace sorrely::server {

using StyleMap = std::map<std::string, std::filesystem::path>;

class InvalidStyleName : public ValueError {
public:
  using ValueError::ValueError;
};

// The name is a built-in voice (builtin() true) or an imported style that may not be replaced.
class StyleNameConflict : public ValueError {
public:
  StyleNameConflict(const std::string &message, bool builtin)
      : ValueError(message), builtin_(builtin) {}
  bool builtin() const { return builtin_; }

private:
  bool builtin_;
};

// The store is full: it keeps at most kMaxImportedStyles styles.
class StyleStoreFull : public RuntimeError {
public:
  using RuntimeError::RuntimeError;
};

// Imported styles the store keeps at most (a style is at most 1 MiB, so 1 GiB of disk).
inline constexpr std::size_t kMaxImportedStyles = 1000;

// Whether `payload` can be a voice: ValueError with the import's message when it cannot, either
// "voice style JSON is missing required keys/fields" or "voice style cannot be used: {why}"
// (dims, counts, values that are no numbers or beyond a 32-bit float; with `shapes`, tensor shapes
// the model does not take). The import and the start-up scan both apply it.
void check_style_payload(const nlohmann::json &payload, const StyleShapes *shapes);

// SORRELY_CUSTOM_STYLES_DIR ("~" expanded) when set and not empty, for every model; else the
// model's cache directory (created by the lookup) followed by "custom_styles" (not created).
std::filesystem::path default_custom_styles_dir(const std::string &model = DEFAULT_MODEL);

// The trimmed name when it is 1 to 64 ASCII letters, digits, "_" or "-"; an absent name counts as
// empty. InvalidStyleName otherwise.
std::string sanitize_name(const std::optional<std::string> &name);

// Every "*.json" in `directory` that parses and passes check_style_payload, by file stem. Files
// that cannot be read or are not usable voice styles are skipped with a warning; a missing
// directory gives an empty map.
StyleMap scan(const std::filesystem::path &directory, const StyleShapes *shapes = nullptr);

// Stores `payload` as "{name}.json" in `directory` (created with its parents) and returns that
// path. Checks, in order: the name (InvalidStyleName), a built-in name (StyleNameConflict, even
// with overwrite), the payload (check_style_payload with `shapes`: ValueError), an existing file
// without overwrite (StyleNameConflict), a new name while the directory holds kMaxImportedStyles
// styles (StyleStoreFull). The file is written beside the target and renamed over it, so readers
// never see a half-written style. File system failures throw std::filesystem errors.
std::filesystem::path save(const std::filesystem::path &directory,
                           const std::optional<std::string> &name,
                           const nlohmann::ordered_json &payload,
                           const std::vector<std::string> &builtin_names = {},
                           bool overwrite = false, const StyleShapes *shapes = nullptr);

} // namespace sorrely::server
