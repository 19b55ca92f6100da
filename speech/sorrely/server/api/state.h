#pragma once

// ServerState: the one mutable object every request handler shares.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "sorrely/config/config.h"
#include "sorrely/core/tts.h"
#include "sorrely/openai/voice_map.h"
#include "sorrely/server/api/memory_budget.h"
#include "sorrely/server/api/styles_store.h"

namespace sorrely::server {

class WriterGate;

// The imported styles known to the server. Listing and voice resolution read it on worker
// threads while an import adds to it, so every access takes the guard.
class CustomStyles {
public:
  explicit CustomStyles(StyleMap initial = {}) : map_(std::move(initial)) {}

  StyleMap snapshot() const;
  std::optional<std::filesystem::path> find(const std::string &name) const;
  std::size_t size() const;
  void set(const std::string &name, std::filesystem::path path);
  void replace(StyleMap map);

private:
  mutable std::shared_mutex mutex_;
  StyleMap map_;
};

// The OpenAI-compatible profile: OpenAI's model and voice names, its formats and listings, beside
// the native routes.
struct OpenAIProfile {
  // The file that replaces the default table of voice aliases; absent: the default table.
  std::optional<std::filesystem::path> voice_map_file;
  // Read by the start-up step, against the model's voices and the imported styles present then;
  // not changed afterwards.
  openai::VoiceMap voice_map;
};

struct ServerState {
  // Without a styles directory, default_custom_styles_dir(model) is used; that lookup creates the
  // model's cache directory and throws when it cannot.
  explicit ServerState(std::string model = DEFAULT_MODEL, std::shared_ptr<const TTS> tts = nullptr,
                       std::optional<std::filesystem::path> custom_styles_dir = std::nullopt,
                       StyleMap custom_styles = {});

  std::string model;
  // Empty until the start-up step has loaded the model; written only by that step, before the
  // server accepts connections.
  std::shared_ptr<const TTS> tts;
  CustomStyles custom_styles;
  std::filesystem::path custom_styles_dir;
  // Held for exactly the duration of every call into the engine.
  std::mutex synth_lock;
  // Set after every call into the engine: the memory it freed is handed back to the system once
  // a request has been answered (App::return_memory_after_synthesis).
  std::atomic<bool> engine_ran{false};
  std::atomic<bool> is_ready{false};
  // When the start-up step loaded the model, in seconds since 1970 (the models listing's
  // "created").
  std::int64_t loaded_at = 0;
  // Set before the application is built; absent: the profile is off and every answer is the
  // native server's.
  std::optional<OpenAIProfile> openai;
  // Shared by every accepted synthesis until its answer has been written.
  MemoryBudget memory_budget{default_memory_budget()};
  // Applied to the options of every synthesis once the request's own are set: tests fix the
  // noise (seed) and watch or fail chunks (progress) with it. Set before serving.
  std::function<void(SynthesisOptions &)> adjust_synthesis;
  // When set, the writers of streamed answers pass it before each piece (tests hold them back
  // with it). Set before serving.
  std::shared_ptr<WriterGate> stream_writer_gate;
};

} // namespace sorrely::server
