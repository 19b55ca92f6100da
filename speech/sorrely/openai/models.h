#pragma once

// The model names of the OpenAI-compatible profile: OpenAI's speech models stand for the model
// this server serves, and the listings that OpenAI clients read (their shapes are OpenAI's).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorrely::openai {

// OpenAI's speech model names, in the order listings show them.
inline const std::vector<std::string> OPENAI_SPEECH_MODELS = {"tts-1", "tts-1-hd",
                                                              "gpt-4o-mini-tts"};

bool is_openai_speech_model(std::string_view model);

// Whether a request's `model` asks for the served model: its own name or one of OpenAI's.
bool names_served_model(std::string_view model, std::string_view served);

// Every model name the profile knows, for the unknown-model message: the engine's models, then
// OpenAI's.
std::vector<std::string> known_model_names();

// GET /v1/models: {"object": "list", "data": [{"id", "object": "model", "created", "owned_by"}]}
// with the served model first, then OpenAI's names. `created` is in seconds since 1970 (the
// server passes when it loaded the model).
nlohmann::ordered_json models_list(std::string_view served, std::int64_t created);

// GET /v1/audio/models: {"models": [{"id"}]}, in the same order.
nlohmann::ordered_json audio_models_list(std::string_view served);

} // namespace sorrely::openai
