// The OpenAI-compatible profile's routes: the listings OpenAI clients read (GET /v1/models,
// /v1/audio/models, /v1/audio/voices and /v1/voices) and its POST /v1/audio/speech, which takes
// OpenAI's model and voice names, speed range and formats (mp3 when none is named), streamed or
// whole. The units of sorrely/openai decide the names, shapes and texts; this file puts them on
// the routes.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/codec/encode.h"
#include "sorrely/config/config.h"
#include "sorrely/openai/models.h"
#include "sorrely/openai/response_format.h"
#include "sorrely/openai/speed.h"
#include "sorrely/openai/text_refusal.h"
#include "sorrely/openai/voice_listing.h"
#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/http_util.h"
#include "sorrely/server/api/routes.h"
#include "sorrely/server/api/routes_stream.h"
#include "sorrely/server/api/speech_stream.h"
#include "sorrely/server/api/synthesis_steps.h"
#include "sorrely/text/quote.h"

namespace sorrely::server {
namespace {

// The engine's refusals of the caller's text answer 400 with a stable code: OpenAI's clients
// retry a 5xx answer, which would only repeat the refusal. Other failures as the native routes
// answer them.
ApiError profile_failure(const std::exception_ptr &failure) {
  if (const auto refusal = openai::text_refusal(failure))
    return {refusal->status, refusal->code, refusal->message, refusal->type};
  return synthesis_failure(failure);
}

void check_model(const ServerState &state, const std::string &model) {
  if (openai::names_served_model(model, state.model))
    return;
  if (contains(AVAILABLE_MODELS, model)) {
    throw ApiException(
        {400, "model_not_loaded",
         fmt::format("this server serves {}; request asked for {}. Restart with --model {} to "
                     "switch.",
                     quote_text(state.model), quote_text(model), model)});
  }
  throw ApiException({400, "unknown_model",
                      fmt::format("unknown model {}; valid: {}", quote_text(model),
                                  fmt::join(openai::known_model_names(), ", "))});
}

// A voice of the model (built-in or imported) is itself, so an alias never hides one; another
// name goes through the voice map, and one that is no alias either stays as it is and meets the
// unknown-voice answer.
std::string profile_voice(const ServerState &state, const TTS &tts, const std::string &voice) {
  if (contains(tts.voice_style_names(), voice) || state.custom_styles.find(voice))
    return voice;
  if (auto target = state.openai->voice_map.voice_for(voice))
    return *target;
  return voice;
}

codec::Format profile_format_or_fail(const std::optional<std::string> &response_format) {
  try {
    return openai::profile_format(response_format);
  } catch (const openai::UnsupportedProfileFormat &e) {
    throw ApiException({400, "unsupported_response_format", e.what()});
  }
}

// The formats that stream, for the refusal of one that does not with server-sent events.
std::vector<std::string> streamed_profile_formats() {
  std::vector<std::string> names;
  for (const std::string &name : openai::PROFILE_FORMATS) {
    if (codec::streams(*codec::format_named(name)))
      names.push_back(name);
  }
  return names;
}

void profile_speech(ServerState &state, http::Exchange &exchange, http::Response &res) {
  const auto body =
      validated_body(exchange.request(), res, schemas::openai_profile_speech_request());
  if (!body)
    return;
  const OpenAISpeechRequest request = read_openai_speech_request(*body);
  check_model(state, request.model);
  const auto tts = require_engine(state);
  const codec::Format format = profile_format_or_fail(request.response_format);
  const auto framing = stream_framing(request.stream_format);
  if (framing == StreamFraming::kSse && !codec::streams(format)) {
    throw ApiException({400, "unsupported_response_format",
                        fmt::format("unsupported response_format {} with stream_format 'sse'; set "
                                    "response_format to one of: {}",
                                    quote_text(*request.response_format),
                                    fmt::join(streamed_profile_formats(), ", "))});
  }
  check_lang(request.lang);

  SynthesisSettings settings;
  settings.lang = request.lang;
  if (request.speed) {
    // Validation keeps the speed within OpenAI's range, which engine_speed takes whole.
    const auto applied = openai::engine_speed(*request.speed);
    if (!applied) {
      throw ApiException({400, "invalid_speed",
                          fmt::format("speed must be from {} to {}", openai::OPENAI_MIN_SPEED,
                                      openai::OPENAI_MAX_SPEED)});
    }
    settings.speed = applied;
  }
  const std::string applied_speed = openai::format_speed(settings.speed.value_or(DEFAULT_SPEED));
  const std::string voice = profile_voice(state, *tts, request.voice);
  const int rate = tts->sample_rate();
  const std::string media_type(openai::media_type(format));

  if (framing && codec::streams(format)) {
    StreamJob job;
    job.text = request.input;
    job.voice = voice;
    job.settings = settings;
    job.output = encoded_stream_output(format, media_type, rate);
    job.framing = *framing;
    job.failure = profile_failure;
    job.headers = {{std::string(openai::kAppliedSpeedHeader), applied_speed}};
    answer_stream(state, tts, exchange, std::move(job));
    return;
  }
  // No stream asked for, or stream_format "audio" with a format that is only whole (flac).
  const Speech speech = synthesize_whole(state, *tts, exchange, request.input, voice, settings,
                                         codec::output_rate(format, rate), profile_failure);
  res.status = 200;
  res.body = codec::encode(speech.wav.data, rate, format);
  res.hold = speech.memory; // until the file is written
  res.headers.set("Content-Type", media_type);
  res.headers.set("X-Audio-Duration", fmt::format("{:.3f}", speech.duration));
  res.headers.set("X-Sorrely-Version", VERSION);
  res.headers.set("X-Sample-Rate", std::to_string(codec::output_rate(format, rate)));
  res.headers.set(openai::kAppliedSpeedHeader, applied_speed);
}

void list_voices(const ServerState &state, const http::Request &request, http::Response &res) {
  const auto tts = state.tts;
  if (!tts)
    throw ApiException(not_ready_error());
  std::optional<std::size_t> limit;
  if (request.query.has("limit")) {
    try {
      limit = openai::parse_voice_limit(request.query.get("limit"));
    } catch (const openai::InvalidLimit &e) {
      throw ApiException({400, "invalid_limit", e.what()});
    }
  }
  std::vector<std::string> imported;
  for (const auto &[name, path] : state.custom_styles.snapshot())
    imported.push_back(name);
  send_json(
      res, 200,
      openai::voices_listing(tts->voice_style_names(), imported, state.openai->voice_map, limit));
}

} // namespace

void register_openai_routes(http::Router &router, const std::shared_ptr<ServerState> &state) {
  constexpr auto kProfile = RouteSet::kOpenAIProfile;
  // The listings answer from memory at once, on the I/O threads.
  router.add(make_route(
      "GET", "/v1/models", http::Runs::kInline,
      [state](http::Exchange &, http::Response &res) {
        send_json(res, 200, openai::models_list(state->model, state->loaded_at));
      },
      kProfile));
  router.add(make_route(
      "GET", "/v1/audio/models", http::Runs::kInline,
      [state](http::Exchange &, http::Response &res) {
        send_json(res, 200, openai::audio_models_list(state->model));
      },
      kProfile));
  for (const char *path : {"/v1/audio/voices", "/v1/voices"}) {
    router.add(make_route(
        "GET", path, http::Runs::kInline,
        [state](http::Exchange &exchange, http::Response &res) {
          list_voices(*state, exchange.request(), res);
        },
        kProfile));
  }
  router.add(make_route(
      "POST", "/v1/audio/speech", http::Runs::kQueued,
      [state](http::Exchange &exchange, http::Response &res) {
        profile_speech(*state, exchange, res);
      },
      kProfile));
}

} // namespace sorrely::server
