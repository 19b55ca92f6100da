/*
 * Takes a request from voice name and settings to a waveform, and turns failures into API answers.
 * synthesize_whole ties the steps together: prepare resolves the voice and plans, take_memory
 * reserves room for the answer, and run_synthesis calls the engine under the state's lock.
 * Planning comes first because the memory estimate is computed from the plan's work. Failures of
 * planning and synthesis pass through a failure map, while a memory refusal goes straight to the
 * caller.
 */
#include "sorrely/server/api/synthesis_steps.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/base/log.h"
#include "sorrely/config/config.h"
#include "sorrely/core/free_memory.h"
#include "sorrely/server/api/audio.h"
#include "sorrely/text/quote.h"

namespace sorrely::server {

// The base class is initialised before the member, so the message is built from `voice` before it
// is moved away.
UnknownVoice::UnknownVoice(std::string voice)
    : ValueError("unknown voice " + quote_text(voice)), voice_(std::move(voice)) {}

bool contains(const std::vector<std::string> &list, const std::string &value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Returns its own shared_ptr, so the engine stays alive for as long as the caller holds the
// result.
std::shared_ptr<const TTS> require_engine(const ServerState &state) {
  auto tts = state.tts;
  if (!tts)
    throw ApiException(not_ready_error());
  return tts;
}

// A built-in name hides an imported style of the same name. UnknownVoice is thrown when neither
// source has it, and synthesis_failure answers that with 400.
Style resolve_voice(const ServerState &state, const TTS &tts, const std::string &voice) {
  if (contains(tts.voice_style_names(), voice))
    return tts.get_voice_style(voice);
  if (const auto path = state.custom_styles.find(voice)) {
    return tts.get_voice_style_from_path(*path);
  }
  throw UnknownVoice(voice);
}

Prepared prepare(ServerState &state, const TTS &tts, const std::string &text,
                 const std::string &voice, const SynthesisSettings &settings,
                 std::function<bool()> should_stop) {
  Prepared p;
  p.style = resolve_voice(state, tts, voice);
  // A setting that is absent leaves the default of SynthesisOptions in place.
  if (settings.speed)
    p.options.speed = *settings.speed;
  if (settings.steps)
    p.options.total_steps = *settings.steps;
  if (settings.max_chunk_length)
    p.options.max_chunk_length = settings.max_chunk_length;
  if (settings.silence_duration)
    p.options.silence_duration = *settings.silence_duration;
  p.options.lang = settings.lang;
  p.options.should_stop = std::move(should_stop);
  // The hook must run before plan(), which reads the options; a later change would leave the plan
  // and the options passed to the engine out of step.
  if (state.adjust_synthesis)
    state.adjust_synthesis(p.options);
  p.plan = tts.plan(text, p.style, p.options);
  return p;
}

Speech run_synthesis(ServerState &state, const TTS &tts, const Prepared &prepared) {
  SynthesisResult result;
  {
    std::lock_guard lock(state.synth_lock);
    // Set before the engine call, so a synthesis that throws counts too. App::on_done clears the
    // flag and posts the release of freed memory.
    state.engine_ran = true;
    result = tts.synthesize(prepared.plan, prepared.style, prepared.options);
  }
  // Any free request thread may take the next synthesis: none keeps the engine's stack depth.
  return_unused_stack();
  // Measured before the waveform is moved into the result.
  const double duration = duration_seconds(result.wav, tts.sample_rate());
  return {std::move(result.wav), duration};
}

Speech synthesize_whole(ServerState &state, const TTS &tts, http::Exchange &exchange,
                        const std::string &text, const std::string &voice,
                        const SynthesisSettings &settings, int output_rate,
                        const FailureMap &failure) {
  // Call it only inside a catch block, since it reads the exception being handled. It returns the
  // ApiException and leaves the throw to the caller.
  const auto fail = [&] {
    const auto e = std::current_exception();
    return ApiException(failure ? failure(e) : synthesis_failure(e));
  };
  Prepared prepared;
  try {
    prepared = prepare(state, tts, text, voice, settings, exchange.stop_hook());
  } catch (const std::exception &) {
    throw fail();
  }
  const int rate = tts.sample_rate();
  // Stands outside both try blocks, so the 503 keeps its own status and retry time;
  // synthesis_failure would turn it into a 500. An output rate of 0 is replaced by the model's
  // rate.
  auto memory = take_memory(
      state, whole_answer_bytes(prepared.plan.work, rate, output_rate > 0 ? output_rate : rate));
  try {
    Speech speech = run_synthesis(state, tts, prepared);
    // The share travels with the waveform. If the synthesis throws instead, the local pointer
    // gives it up as the function unwinds.
    speech.memory = std::move(memory);
    return speech;
  } catch (const std::exception &) {
    throw fail();
  }
}

std::shared_ptr<const void> take_memory(ServerState &state, std::uint64_t bytes) {
  if (auto share = state.memory_budget.try_take(bytes))
    return share;
  constexpr double kMiB = 1024.0 * 1024.0;
  // The amounts are shown in whole MiB, so 3145728 bytes reads as 3. The amount in use is read
  // after the refusal and may have changed by then.
  ApiError error{503, "memory_budget_exceeded",
                 fmt::format("the syntheses in progress hold {:.0f} MiB of the server's memory "
                             "budget of {:.0f} MiB, and this one needs up to {:.0f} MiB; try "
                             "again when they are done",
                             state.memory_budget.in_use() / kMiB,
                             state.memory_budget.total() / kMiB, bytes / kMiB),
                 kServerError};
  error.retry_after = kMemoryRetrySeconds;
  throw ApiException(std::move(error));
}

ApiError work_limit_error(const WorkLimitError &e, const std::string &prefix) {
  return {400, "work_limit_exceeded", prefix + e.what()};
}

ApiError cancelled_error(const CancelledError &e) {
  get_logger("server.routes")->info("{}: the client went away", e.what());
  // Nobody reads it: the connection is gone.
  return {499, "client_closed_request", e.what()};
}

// Rethrows the stored exception to sort it by type. The first matching handler wins, so
// std::exception must stay last or it would take the specific cases. `failure` must not be null.
ApiError synthesis_failure(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const UnknownVoice &e) {
    return {400, "unknown_voice", e.what()};
  } catch (const WorkLimitError &e) {
    return work_limit_error(e);
  } catch (const CancelledError &e) {
    return cancelled_error(e);
  } catch (const std::exception &e) {
    get_logger("server.routes")->error("synthesis failed: {}", e.what());
    return {500, "synthesis_failed", fmt::format("synthesis failed: {}", e.what()), kServerError};
  }
}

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

// An absent language passes. The comparison is exact, so "EN" does not match a listed "en".
void check_lang(const std::optional<std::string> &lang) {
  if (lang && !contains(AVAILABLE_LANGUAGES, *lang)) {
    throw ApiException({400, "unsupported_lang",
                        fmt::format("unsupported lang {}; valid: {}", quote_text(*lang),
                                    fmt::join(AVAILABLE_LANGUAGES, ", "))});
  }
}

} // namespace sorrely::server
