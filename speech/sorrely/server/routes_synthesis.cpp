// POST /v1/tts, POST /v1/audio/speech and POST /v1/tts/batch.

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/base/log.h"
#include "sorrely/config/config.h"
#include "sorrely/server/audio.h"
#include "sorrely/server/connection_watch.h"
#include "sorrely/server/http_util.h"
#include "sorrely/server/routes.h"
#include "sorrely/server/schemas.h"
#include "sorrely/text/quote.h"
#include "tessra/base64.h"

namespace sorrely::server {
namespace {

// A type of its own so that the routes can answer a bad voice name with 400 and "unknown_voice";
// as a plain ValueError it would fall into their general handler and become a 500.
class UnknownVoice : public ValueError {
public:
  // The base is initialised before voice_, so quote_text reads the name before it is moved from.
  // The message carries the quoted name, voice() the raw one.
  explicit UnknownVoice(std::string voice)
      : ValueError("unknown voice " + quote_text(voice)), voice_(std::move(voice)) {}
  const std::string &voice() const { return voice_; }

private:
  std::string voice_;
};

// The waveform with its length in seconds, measured once in run() so that the header or JSON field
// and the batch's running total use the same figure.
struct Speech {
  FloatTensor wav;
  double duration;
};

// Exact, case-sensitive comparison: a language, model or voice that differs only in case is not
// found.
bool contains(const std::vector<std::string> &list, const std::string &value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Returns a shared pointer of the caller's own, so the engine stays alive until the request is
// done even if the state lets go of it meanwhile. Throws the not-ready answer while there is none.
std::shared_ptr<const TTS> require_engine(const ServerState &state) {
  auto tts = state.tts;
  if (!tts)
    throw ApiException(not_ready_error());
  return tts;
}

// Built-in names first, then imported styles; read from disk on every request.
Style resolve_voice(const ServerState &state, const TTS &tts, const std::string &voice) {
  if (contains(tts.voice_style_names(), voice))
    return tts.get_voice_style(voice);
  // Reached only when no built-in style has the name, so an imported style cannot replace a
  // built-in one of the same name.
  if (const auto path = state.custom_styles.find(voice)) {
    return tts.get_voice_style_from_path(*path);
  }
  throw UnknownVoice(voice);
}

// One synthesis, decided before it waits for its turn: the voice, the options, the plan.
struct Prepared {
  Style style;
  // Passed again to the engine call after planning; a batch lowers max_audio_seconds here between
  // the two.
  SynthesisOptions options;
  SynthesisPlan plan;
};

// Voice loading and planning (the argument checks, chunking and the bound on the work) happen
// before the lock; the lock covers exactly the engine call. The work stops at the next chunk
// when the client goes away.
Prepared prepare(ServerState &state, const TTS &tts, const std::string &text,
                 const std::string &voice, const SynthesisSettings &settings,
                 std::function<bool()> should_stop) {
  Prepared p;
  p.style = resolve_voice(state, tts, voice);
  // Only settings that were given are copied, so an absent one leaves the default of
  // SynthesisOptions in force.
  if (settings.speed)
    p.options.speed = *settings.speed;
  if (settings.steps)
    p.options.total_steps = *settings.steps;
  // Copied whole rather than dereferenced like its neighbours, because the option is itself
  // optional.
  if (settings.max_chunk_length)
    p.options.max_chunk_length = settings.max_chunk_length;
  if (settings.silence_duration)
    p.options.silence_duration = *settings.silence_duration;
  p.options.lang = settings.lang;
  p.options.should_stop = std::move(should_stop);
  // Has to come last: the plan is made from the style and from the options filled in above, and a
  // setting changed later would not be reflected in it.
  p.plan = tts.plan(text, p.style, p.options);
  return p;
}

// The only place here that calls the engine. Every request shares the lock in the state, so
// syntheses run one after another, and a batch takes it anew for each item, which lets other
// requests in between.
Speech run(ServerState &state, const TTS &tts, const Prepared &p) {
  SynthesisResult result;
  {
    std::lock_guard lock(state.synth_lock);
    result = tts.synthesize(p.plan, p.style, p.options);
  }
  // Measured before the return statement moves the waveform out; afterwards result.wav could no
  // longer be relied on for its length.
  const double duration = duration_seconds(result.wav, tts.sample_rate());
  return {std::move(result.wav), duration};
}

Speech do_synthesize(ServerState &state, const TTS &tts, const std::string &text,
                     const std::string &voice, const SynthesisSettings &settings,
                     std::function<bool()> should_stop) {
  // The temporary Prepared lives until run() has returned, so passing it by reference is enough.
  return run(state, tts, prepare(state, tts, text, voice, settings, std::move(should_stop)));
}

// The answers shared by every synthesis route; `prefix` names the batch item.
ApiError work_limit_error(const WorkLimitError &e, const std::string &prefix = "") {
  // For the third item of a batch the prefix is "items[2]: ", so the client can tell which text
  // was too long; single-text routes and the batch total leave it empty.
  return {400, "work_limit_exceeded", prefix + e.what()};
}

ApiError cancelled_error(const CancelledError &e) {
  get_logger("server.routes")->info("{}: the client went away", e.what());
  // Nobody reads it: the connection is gone.
  return {499, "client_closed_request", e.what()};
}

// Turns the format refusal into a 400. It runs before any synthesis, so a mistyped format costs no
// engine time. `long_message` adds the list of supported formats, which only the OpenAI-compatible
// route asks for.
std::string coerce_format_or_fail(const std::optional<std::string> &value, bool long_message) {
  try {
    return coerce_response_format(value);
  } catch (const UnsupportedAudioFormat &e) {
    std::string message = "unsupported response_format " + quote_text(e.format());
    if (long_message) {
      message +=
          fmt::format("; set response_format to one of: {}", fmt::join(SUPPORTED_FORMATS, ", "));
    }
    throw ApiException({400, "unsupported_response_format", message});
  }
}

// An absent language passes and is left for the engine's options to carry as absent; a given one
// must match an entry of the list exactly.
void check_lang(const std::optional<std::string> &lang) {
  if (lang && !contains(AVAILABLE_LANGUAGES, *lang)) {
    throw ApiException({400, "unsupported_lang",
                        fmt::format("unsupported lang {}; valid: {}", quote_text(*lang),
                                    fmt::join(AVAILABLE_LANGUAGES, ", "))});
  }
}

// Synthesis for the single-text routes, with their error mapping.
// The work stops at the next chunk once the client of `req` has gone.
Speech synthesize_or_fail(ServerState &state, const TTS &tts, const httplib::Request &req,
                          const std::string &text, const std::string &voice,
                          const SynthesisSettings &settings) {
  // The general handler has to stay last: the handlers are tried in order, and it would otherwise
  // turn refusals the client can correct, and cancellations, into a logged 500.
  try {
    return do_synthesize(state, tts, text, voice, settings, stop_when_client_leaves(req));
  } catch (const UnknownVoice &e) {
    throw ApiException({400, "unknown_voice", e.what()});
  } catch (const WorkLimitError &e) {
    throw ApiException(work_limit_error(e));
  } catch (const CancelledError &e) {
    throw ApiException(cancelled_error(e));
  } catch (const std::exception &e) {
    get_logger("server.routes")->error("synthesis failed: {}", e.what());
    throw ApiException(
        {500, "synthesis_failed", fmt::format("synthesis failed: {}", e.what()), kServerError});
  }
}

// Encodes before the audio headers are set. The duration is written in seconds with three
// decimals, so 1.5 goes out as "1.500".
void send_audio(httplib::Response &res, const Speech &speech, int sample_rate,
                const std::string &format) {
  res.status = 200;
  // Moved in rather than copied: the file can be hours of audio.
  res.body = encode_audio(speech.wav, sample_rate, format);
  res.set_header("Content-Type", format_to_mime(format));
  res.set_header("X-Audio-Duration", fmt::format("{:.3f}", speech.duration));
  res.set_header("X-Sorrely-Version", VERSION);
  res.set_header("X-Sample-Rate", std::to_string(sample_rate));
}

// Tests presence, not value: an item's silence_duration of 0 still wins over a default of 0.5.
template <typename T>
std::optional<T> first_given(const std::optional<T> &own, const std::optional<T> &fallback) {
  return own ? own : fallback;
}

// An item's own settings win; empty texts for voice and lang count as not given.
BatchEntry merge(const BatchEntry &item, const BatchEntry &defaults) {
  // Only the voice and the settings are filled in; the text is not copied, so the caller reads it
  // from the item itself.
  BatchEntry merged;
  // The voice is set on every path, which is what lets synth_batch dereference it unchecked. An
  // item with "" and a default of "M3" gets "M3"; with neither it gets "M1".
  if (item.voice && !item.voice->empty()) {
    merged.voice = item.voice;
  } else if (defaults.voice && !defaults.voice->empty()) {
    merged.voice = defaults.voice;
  } else {
    merged.voice = "M1";
  }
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

void synth_native(ServerState &state, const httplib::Request &req, httplib::Response &res) {
  // With no body there is nothing left to do: validated_body was handed the response and has to
  // have answered the refusal there.
  const auto body = validated_body(req, res, schemas::tts_request());
  if (!body)
    return;
  const TtsRequest request = read_tts_request(*body);
  // From here on the checks go from cheap to costly: engine present, format, language, and only
  // then the voice, the plan and the synthesis. The first that fails decides the answer.
  const auto tts = require_engine(state);
  const std::string format = coerce_format_or_fail(request.response_format, false);
  check_lang(request.settings.lang);
  const Speech speech =
      synthesize_or_fail(state, *tts, req, request.text, request.voice, request.settings);
  send_audio(res, speech, tts->sample_rate(), format);
}

void openai_compat_speech(ServerState &state, const httplib::Request &req, httplib::Response &res) {
  const auto body = validated_body(req, res, schemas::openai_speech_request());
  if (!body)
    return;
  const OpenAISpeechRequest request = read_openai_speech_request(*body);
  // Two separate refusals: a name that is in no list is "unknown_model", while a known model other
  // than the one this process serves is "model_not_loaded", with the restart that would switch to
  // it.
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
  const std::string format = coerce_format_or_fail(request.response_format, true);
  check_lang(request.lang);
  // This request supplies only language and speed; steps, chunk length and silence stay unset, so
  // prepare() keeps the defaults for them.
  SynthesisSettings settings;
  settings.lang = request.lang;
  settings.speed = request.speed;
  const Speech speech =
      synthesize_or_fail(state, *tts, req, request.input, request.voice, settings);
  send_audio(res, speech, tts->sample_rate(), format);
}

void synth_batch(ServerState &state, const httplib::Request &req, httplib::Response &res) {
  const auto body = validated_body(req, res, schemas::batch_request());
  if (!body)
    return;
  const BatchRequest request = read_batch_request(*body);
  const auto tts = require_engine(state);
  const std::string format = coerce_format_or_fail(request.response_format, false);

  // Every item is checked and planned before the first is synthesised, so that a batch that
  // asks for too much in total is refused before any work.
  const auto item_failure = [](std::size_t i, const std::exception &e) {
    // Logs and builds the exception but leaves the throw to the caller, so both the planning and
    // the synthesis loop can use it in their handlers.
    get_logger("server.routes")->error("batch item {} synthesis failed: {}", i, e.what());
    return ApiException({500, "synthesis_failed",
                         fmt::format("items[{}]: synthesis failed: {}", i, e.what()),
                         kServerError});
  };
  // One hook for the whole batch: each item gets a copy, so a client that leaves stops whichever
  // item is running.
  const auto stop = stop_when_client_leaves(req);
  std::vector<Prepared> prepared;
  prepared.reserve(request.items.size());
  WorkEstimate total;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    const BatchEntry merged = merge(request.items[i], request.defaults);
    const auto &lang = merged.settings.lang;
    // Not check_lang(), because the message has to name the item, as in "items[0].lang: ...". The
    // merged language is checked, so a bad default is reported at the first item that takes it.
    if (lang && !contains(AVAILABLE_LANGUAGES, *lang)) {
      throw ApiException(
          {400, "unsupported_lang",
           fmt::format("items[{}].lang: unsupported lang {}", i, quote_text(*lang))});
    }
    try {
      prepared.push_back(
          prepare(state, *tts, *request.items[i].text, *merged.voice, merged.settings, stop));
    } catch (const UnknownVoice &e) {
      throw ApiException({400, "unknown_voice", fmt::format("items[{}]: {}", i, e.what())});
    } catch (const WorkLimitError &e) {
      throw ApiException(work_limit_error(e, fmt::format("items[{}]: ", i)));
    } catch (const std::exception &e) {
      throw item_failure(i, e);
    }
    // Adds up the planned work; items that each pass their own limit can still exceed the batch's
    // together, which the check after the loop catches.
    total += prepared.back().plan.work;
  }
  try {
    check_work(total, MAX_BATCH_AUDIO_SECONDS, "the batch");
  } catch (const WorkLimitError &e) {
    throw ApiException(work_limit_error(e));
  }

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  double produced = 0.0;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    // Whatever the model predicts, the batch stays within its own limit too.
    auto &options = prepared[i].options;
    // Lowers the item's own limit to what is left of the batch's. After 40 seconds of audio the
    // next item may make at most the batch limit less 40, or its own limit if that is smaller.
    options.max_audio_seconds =
        std::min(options.max_audio_seconds, MAX_BATCH_AUDIO_SECONDS - produced);
    Speech speech;
    try {
      speech = run(state, *tts, prepared[i]);
    } catch (const WorkLimitError &e) {
      throw ApiException(work_limit_error(e, fmt::format("items[{}]: ", i)));
    } catch (const CancelledError &e) {
      throw ApiException(cancelled_error(e));
    } catch (const std::exception &e) {
      throw item_failure(i, e);
    }
    // Counts the audio really made rather than the estimate, so the allowance of the next item is
    // exact.
    produced += speech.duration;
    // Encoded inside the loop, so only the base64 text of a finished item is kept and its waveform
    // is released at the end of each pass.
    items.push_back({{"audio_base64",
                      tessra::base64_encode(encode_audio(speech.wav, tts->sample_rate(), format))},
                     {"duration_s", speech.duration},
                     {"format", format},
                     {"sample_rate", tts->sample_rate()}});
  }
  // Sent only when every item has succeeded: a failure in any of them throws, and the audio
  // already made is dropped with it.
  send_json(res, 200, {{"items", items}});
}

} // namespace

// Each handler holds its own copy of the shared pointer, so the state lives at least as long as
// the registered routes. The handlers catch nothing themselves; the ApiExceptions thrown above are
// left to guarded().
void register_synthesis_routes(httplib::Server &http, const std::shared_ptr<ServerState> &state) {
  http.Post("/v1/tts", [state](const httplib::Request &req, httplib::Response &res) {
    guarded(res, [&] { synth_native(*state, req, res); });
  });
  http.Post("/v1/audio/speech", [state](const httplib::Request &req, httplib::Response &res) {
    guarded(res, [&] { openai_compat_speech(*state, req, res); });
  });
  http.Post("/v1/tts/batch", [state](const httplib::Request &req, httplib::Response &res) {
    guarded(res, [&] { synth_batch(*state, req, res); });
  });
}

} // namespace sorrely::server
