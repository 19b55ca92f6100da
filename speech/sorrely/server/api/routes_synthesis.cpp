// POST /v1/tts, POST /v1/audio/speech and POST /v1/tts/batch.

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/base/log.h"
#include "sorrely/config/config.h"
#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/audio.h"
#include "sorrely/server/api/http_util.h"
#include "sorrely/server/api/routes.h"
#include "sorrely/server/api/routes_stream.h"
#include "sorrely/server/api/synthesis_steps.h"
#include "sorrely/text/quote.h"
#include "tessra/base64.h"

namespace sorrely::server {
namespace {

// Answers the routes that return whole audio: one text in the native form, one in OpenAI's form,
// and a batch. Each handler validates the body, reads it into a request struct, gets the engine
// and settles format and language before it synthesises, so that bad input costs no synthesis. The
// single routes end in send_audio, while the batch returns base64 audio inside JSON. When
// validation yields no body, the handler returns at once and leaves the response as validated_body
// left it. The memory taken for the audio is tied to the response through its hold member.
void send_audio(http::Response &res, const Speech &speech, int sample_rate,
                const std::string &format) {
  res.status = 200;
  // Moved in rather than copied: the file can be hours of audio.
  res.body = encode_audio(speech.wav, sample_rate, format);
  res.hold = speech.memory; // until the file is written
  res.headers.set("Content-Type", format_to_mime(format));
  res.headers.set("X-Audio-Duration", fmt::format("{:.3f}", speech.duration));
  res.headers.set("X-Sorrely-Version", VERSION);
  res.headers.set("X-Sample-Rate", std::to_string(sample_rate));
}

// Looks at whether a value was given, not at what it is, so an item's silence_duration of 0 still
// wins over a default of 0.5.
template <typename T>
std::optional<T> first_given(const std::optional<T> &own, const std::optional<T> &fallback) {
  return own ? own : fallback;
}

// An item's own settings win; empty texts for voice and lang count as not given.
BatchEntry merge(const BatchEntry &item, const BatchEntry &defaults) {
  BatchEntry merged;
  if (item.voice && !item.voice->empty()) {
    merged.voice = item.voice;
  } else if (defaults.voice && !defaults.voice->empty()) {
    merged.voice = defaults.voice;
  } else {
    // The last resort, so a merged entry always has a voice; synth_batch dereferences it without a
    // test.
    merged.voice = DEFAULT_VOICE;
  }
  // There is no last resort for the language: with none in the item or the defaults it stays
  // unset, and the batch skips its language check.
  merged.settings.lang = item.settings.lang && !item.settings.lang->empty()
                             ? item.settings.lang
                             : defaults.settings.lang;
  merged.settings.speed = first_given(item.settings.speed, defaults.settings.speed);
  merged.settings.steps = first_given(item.settings.steps, defaults.settings.steps);
  merged.settings.max_chunk_length =
      first_given(item.settings.max_chunk_length, defaults.settings.max_chunk_length);
  merged.settings.silence_duration =
      first_given(item.settings.silence_duration, defaults.settings.silence_duration);
  return merged;
}

void synth_native(ServerState &state, http::Exchange &exchange, http::Response &res) {
  const auto body = validated_body(exchange.request(), res, schemas::tts_request());
  if (!body)
    return;
  const TtsRequest request = read_tts_request(*body);
  const auto tts = require_engine(state);
  const std::string format = coerce_format_or_fail(request.response_format, false);
  check_lang(request.settings.lang);
  const Speech speech =
      synthesize_whole(state, *tts, exchange, request.text, request.voice, request.settings);
  send_audio(res, speech, tts->sample_rate(), format);
}

void openai_compat_speech(ServerState &state, http::Exchange &exchange, http::Response &res) {
  const auto body = validated_body(exchange.request(), res, schemas::openai_speech_request());
  if (!body)
    return;
  const OpenAISpeechRequest request = read_openai_speech_request(*body);
  // This test must come before the next one. A name outside AVAILABLE_MODELS would otherwise get
  // the advice to restart with a model that does not exist, which is meant for known models that
  // are not the one being served.
  if (!contains(AVAILABLE_MODELS, request.model)) {
    throw ApiException({400, "unknown_model",
                        fmt::format("unknown model {}; valid: {}", quote_text(request.model),
                                    fmt::join(AVAILABLE_MODELS, ", "))});
  }
  if (request.model != state.model) {
    throw ApiException(
        {400, "model_not_loaded",
         fmt::format("this server serves {}; request asked for {}. Restart with --model {} to "
                     "switch.",
                     quote_text(state.model), quote_text(request.model), request.model)});
  }
  const auto tts = require_engine(state);
  // True means the exchange has been answered as a stream, so `res` must be left alone. False
  // means nothing was answered, and the whole file follows.
  if (stream_openai_speech(state, tts, exchange, request))
    return;
  const std::string format = coerce_format_or_fail(request.response_format, true);
  check_lang(request.lang);
  // Only language and speed come from the request; the other settings keep the defaults of
  // SynthesisSettings.
  SynthesisSettings settings;
  settings.lang = request.lang;
  settings.speed = request.speed;
  const Speech speech =
      synthesize_whole(state, *tts, exchange, request.input, request.voice, settings);
  send_audio(res, speech, tts->sample_rate(), format);
}

void synth_batch(ServerState &state, http::Exchange &exchange, http::Response &res) {
  const auto body = validated_body(exchange.request(), res, schemas::batch_request());
  if (!body)
    return;
  const BatchRequest request = read_batch_request(*body);
  const auto tts = require_engine(state);
  const std::string format = coerce_format_or_fail(request.response_format, false);

  // Every item is checked and planned before the first is synthesised, so that a batch that
  // asks for too much in total is refused before any work.
  const auto item_failure = [](std::size_t i, const std::exception &e) {
    // The index counts from 0, as in the request's items array, so the log and the answer point to
    // the same item. The exception is returned, and the catch blocks below throw it.
    get_logger("server.routes")->error("batch item {} synthesis failed: {}", i, e.what());
    return ApiException({500, "synthesis_failed",
                         fmt::format("items[{}]: synthesis failed: {}", i, e.what()),
                         kServerError});
  };
  const auto stop = exchange.stop_hook();
  std::vector<Prepared> prepared;
  prepared.reserve(request.items.size());
  WorkEstimate total;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    const BatchEntry merged = merge(request.items[i], request.defaults);
    const auto &lang = merged.settings.lang;
    // Tested here and not through check_lang, so that the message can name the item.
    if (lang && !contains(AVAILABLE_LANGUAGES, *lang)) {
      throw ApiException(
          {400, "unsupported_lang",
           fmt::format("items[{}].lang: unsupported lang {}", i, quote_text(*lang))});
    }
    try {
      // The item's text is dereferenced untested, so validation has to guarantee it. The general
      // handler must stay last: C++ takes the first one that matches, and placed earlier it would
      // turn an unknown voice into a 500.
      prepared.push_back(
          prepare(state, *tts, *request.items[i].text, *merged.voice, merged.settings, stop));
    } catch (const UnknownVoice &e) {
      throw ApiException({400, "unknown_voice", fmt::format("items[{}]: {}", i, e.what())});
    } catch (const WorkLimitError &e) {
      throw ApiException(work_limit_error(e, fmt::format("items[{}]: ", i)));
    } catch (const std::exception &e) {
      throw item_failure(i, e);
    }
    total += prepared.back().plan.work;
  }
  // Items that each passed in prepare can still be too much together, so the sum is judged on its
  // own.
  try {
    check_work(total, kMaxBatchAudioSeconds, "the batch");
  } catch (const WorkLimitError &e) {
    throw ApiException(work_limit_error(e));
  }
  // Sized from the estimate for the whole batch and taken before the first synthesis, so a failure
  // here wastes no engine work. The response keeps it.
  res.hold = take_memory(state, batch_answer_bytes(total, tts->sample_rate()));

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  double produced = 0.0;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    // Whatever the model predicts, the batch stays within its own limit too.
    auto &options = prepared[i].options;
    // Each item may use only what the earlier ones left. With a batch limit of 100 seconds and 70
    // produced, the next item is capped at 30, or at its own limit if that is lower. `options` is
    // a reference, so the cap reaches run_synthesis.
    options.max_audio_seconds =
        std::min(options.max_audio_seconds, kMaxBatchAudioSeconds - produced);
    Speech speech;
    try {
      // A failure in any item ends the whole batch: the finished items are dropped and no partial
      // answer is sent.
      speech = run_synthesis(state, *tts, prepared[i]);
    } catch (const WorkLimitError &e) {
      throw ApiException(work_limit_error(e, fmt::format("items[{}]: ", i)));
    } catch (const CancelledError &e) {
      // Caught before the general handler, so a cancelled request is not logged and answered as a
      // failed synthesis.
      throw ApiException(cancelled_error(e));
    } catch (const std::exception &e) {
      throw item_failure(i, e);
    }
    // Adds the real length, not the planned one, so the next cap follows what was in fact
    // produced.
    produced += speech.duration;
    // Encoded within the item's own turn, so its raw samples are freed before the next item starts
    // and only the base64 text builds up.
    items.push_back({{"audio_base64",
                      tessra::base64_encode(encode_audio(speech.wav, tts->sample_rate(), format))},
                     {"duration_s", speech.duration},
                     {"format", format},
                     {"sample_rate", tts->sample_rate()}});
  }
  send_json(res, 200, {{"items", items}});
}

} // namespace

void register_synthesis_routes(http::Router &router, const std::shared_ptr<ServerState> &state) {
  router.add(make_route("POST", "/v1/tts", http::Runs::kQueued,
                        [state](http::Exchange &exchange, http::Response &res) {
                          synth_native(*state, exchange, res);
                        }));
  // With the OpenAI-compatible profile, register_openai_routes adds its own handler for this
  // method and path, so the plain form is registered only without it.
  if (!state->openai) {
    router.add(make_route("POST", "/v1/audio/speech", http::Runs::kQueued,
                          [state](http::Exchange &exchange, http::Response &res) {
                            openai_compat_speech(*state, exchange, res);
                          }));
  }
  router.add(make_route("POST", "/v1/tts/batch", http::Runs::kQueued,
                        [state](http::Exchange &exchange, http::Response &res) {
                          synth_batch(*state, exchange, res);
                        }));
}

} // namespace sorrely::server
