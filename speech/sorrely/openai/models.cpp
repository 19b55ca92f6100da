/*
 * Matches model names exactly, case and spaces included, and builds both JSON listings from one
 * helper, so the two show the same ids in the same order.
 */
#include "sorrely/openai/models.h"

#include <algorithm>

#include "sorrely/config/config.h"

namespace sorrely::openai {
namespace {

std::vector<std::string> listed(std::string_view served) {
  // The braces make a one-element list, which puts the served name ahead of the names appended
  // next.
  std::vector<std::string> ids{std::string(served)};
  ids.insert(ids.end(), OPENAI_SPEECH_MODELS.begin(), OPENAI_SPEECH_MODELS.end());
  return ids;
}

} // namespace

bool is_openai_speech_model(std::string_view model) {
  return std::find(OPENAI_SPEECH_MODELS.begin(), OPENAI_SPEECH_MODELS.end(), model) !=
         OPENAI_SPEECH_MODELS.end();
}

bool names_served_model(std::string_view model, std::string_view served) {
  return model == served || is_openai_speech_model(model);
}

std::vector<std::string> known_model_names() {
  // A copy, so appending leaves the shared AVAILABLE_MODELS as it was.
  std::vector<std::string> names = AVAILABLE_MODELS;
  names.insert(names.end(), OPENAI_SPEECH_MODELS.begin(), OPENAI_SPEECH_MODELS.end());
  return names;
}

nlohmann::ordered_json models_list(std::string_view served, std::int64_t created) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const std::string &id : listed(served)) {
    // Each inner pair starts with a string, so nlohmann reads the outer braces as an object, and
    // ordered_json keeps its keys in this order.
    data.push_back(
        {{"id", id}, {"object", "model"}, {"created", created}, {"owned_by", "sorrely"}});
  }
  return {{"object", "list"}, {"data", std::move(data)}};
}

nlohmann::ordered_json audio_models_list(std::string_view served) {
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const std::string &id : listed(served))
    models.push_back({{"id", id}});
  return {{"models", std::move(models)}};
}

} // namespace sorrely::openai
