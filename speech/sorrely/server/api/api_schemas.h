#pragma once

// The request and response bodies of the HTTP API, described once (json_schema.h) and read into
// plain records after validation.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorrely/config/config.h"
#include "sorrely/server/api/json_schema.h"

namespace sorrely::server {

// Imported voice styles, as declared length and as uploaded file size.
inline constexpr std::size_t MAX_STYLE_IMPORT_BYTES = 1048576;
// Texts in one batch request.
inline constexpr std::size_t kMaxBatchItems = 64;

namespace schemas {
// Requests
const schema::ObjectSchema &tts_request();
const schema::ObjectSchema &openai_speech_request();
// The same request in the OpenAI-compatible profile: OpenAI's speed range and formats,
// `instructions`.
const schema::ObjectSchema &openai_profile_speech_request();
const schema::ObjectSchema &batch_item();
const schema::ObjectSchema &batch_defaults();
const schema::ObjectSchema &batch_request();
const schema::ObjectSchema &style_import_json(); // documentation only: read by hand
// Responses
const schema::ObjectSchema &health_response();
const schema::ObjectSchema &style_info();
const schema::ObjectSchema &styles_response();
const schema::ObjectSchema &style_import_response();
const schema::ObjectSchema &batch_result_item();
const schema::ObjectSchema &batch_response();
const schema::ObjectSchema &error_detail();
const schema::ObjectSchema &error_envelope();
// The OpenAI-compatible profile's listings (documentation only: their members are written by
// the units of sorrely/openai).
const schema::ObjectSchema &model_list();
const schema::ObjectSchema &audio_model_list();
const schema::ObjectSchema &voice_list();
} // namespace schemas

// Synthesis settings that a request may leave out; absent ones take the engine's defaults.
struct SynthesisSettings {
  std::optional<std::string> lang;
  std::optional<double> speed;
  std::optional<int> steps;
  std::optional<int> max_chunk_length;
  std::optional<double> silence_duration;
};

struct TtsRequest {
  std::string text;
  std::string voice = DEFAULT_VOICE;
  SynthesisSettings settings;
  std::optional<std::string> response_format;
};

struct OpenAISpeechRequest {
  std::string model;
  std::string input;
  std::string voice = DEFAULT_VOICE;
  std::optional<std::string> response_format;
  std::optional<double> speed;
  std::optional<std::string> lang;
  std::optional<std::string> stream_format; // absent: the whole file
  // `instructions` (the profile's) is accepted and ignored: the engine has no way to follow it.
};

struct BatchEntry {                // an item or the defaults of a batch
  std::optional<std::string> text; // items only
  std::optional<std::string> voice;
  SynthesisSettings settings;
};

struct BatchRequest {
  std::vector<BatchEntry> items;
  std::optional<std::string> response_format;
  BatchEntry defaults;
};

// These read bodies that passed validation against the matching schema.
TtsRequest read_tts_request(const nlohmann::json &body);
OpenAISpeechRequest read_openai_speech_request(const nlohmann::json &body);
BatchRequest read_batch_request(const nlohmann::json &body);

} // namespace sorrely::server
