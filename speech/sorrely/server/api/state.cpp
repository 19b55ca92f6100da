/*
 * Guards the table of imported styles with a reader-writer lock and sets up the shared server
 * state. Lookups return copies, so no caller holds a reference into the map after the lock is
 * released.
 */
#include "sorrely/server/api/state.h"

namespace sorrely::server {

StyleMap CustomStyles::snapshot() const {
  std::shared_lock lock(mutex_);
  return map_;
}

std::optional<std::filesystem::path> CustomStyles::find(const std::string &name) const {
  std::shared_lock lock(mutex_);
  const auto it = map_.find(name);
  if (it == map_.end())
    return std::nullopt;
  return it->second;
}

std::size_t CustomStyles::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

void CustomStyles::set(const std::string &name, std::filesystem::path path) {
  std::unique_lock lock(mutex_);
  map_[name] = std::move(path);
}

void CustomStyles::replace(StyleMap map) {
  std::unique_lock lock(mutex_);
  map_ = std::move(map);
}

// The default directory is derived from the member model, not from the moved-from parameter. This
// relies on model being declared before custom_styles_dir.
ServerState::ServerState(std::string model_name, std::shared_ptr<const TTS> engine,
                         std::optional<std::filesystem::path> styles_dir, StyleMap styles)
    : model(std::move(model_name)), tts(std::move(engine)), custom_styles(std::move(styles)),
      custom_styles_dir(styles_dir ? *styles_dir : default_custom_styles_dir(model)) {}

} // namespace sorrely::server
