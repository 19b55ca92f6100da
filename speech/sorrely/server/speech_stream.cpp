/*
 * Runs a synthesis on the calling thread and feeds its audio into a pipe that serves as the body
 * of the HTTP answer. Voice, plan and memory are settled first, and the 200 goes out from inside
 * the engine's callback when the first chunk arrives. The flag `answered` marks that point: a
 * failure before it becomes an ordinary error status, a failure after it can only end the pipe.
 * The callback's result and the stop hook both carry the news of a vanished reader back to the
 * engine.
 */
#include "sorrely/server/speech_stream.h"

#include <fmt/format.h>

#include "sorrely/base/log.h"
#include "sorrely/config/config.h"
#include "sorrely/core/free_memory.h"
#include "sorrely/core/pcm_stream.h"
#include "sorrely/server/http_util.h"
#include "sorrely/server/sse.h"
#include "sorrely/server/stream_pipe.h"
#include "sorrely/server/synthesis_steps.h"
#include "sorrely/server/text_util.h"
#include "tessra/base64.h"

namespace sorrely::server {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("server.stream"); }

// A raw piece of audio as one "speech.audio.delta" event, written slice by slice: the base64 of
// each slice follows the last, so the event is made as it is sent.
std::string sse_delta_slice(std::string_view slice, bool first, bool last) {
  // The slices decode as one base64 text only if each but the last is a multiple of three bytes
  // long; a 4-byte slice would end in "==" and put padding in the middle.
  std::string out;
  if (first)
    out = "data: {\"type\":\"speech.audio.delta\",\"audio\":\"";
  out += tessra::base64_encode(std::string(slice));
  if (last)
    out += "\"}\n\n";
  return out;
}

} // namespace

std::optional<StreamMedia> stream_media(const std::optional<std::string> &response_format) {
  if (!response_format || response_format->empty())
    return StreamMedia::kWav;
  // Trimmed after the test for empty, so "" means wav while " " becomes an empty name and matches
  // nothing. " PCM " gives pcm.
  std::string name = trim_text(*response_format);
  for (char &c : name) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "wav")
    return StreamMedia::kWav;
  if (name == "pcm")
    return StreamMedia::kPcm;
  return std::nullopt;
}

void answer_stream(ServerState &state, std::shared_ptr<const TTS> tts, http::Exchange &exchange,
                   const std::string &text, const std::string &voice,
                   const SynthesisSettings &settings, StreamMedia media, StreamFraming framing) {
  // An empty Frame stands for the body framing, where the bytes need no wrapping.
  auto pipe = std::make_shared<StreamPipe>(
      kStreamWindowBytes, framing == StreamFraming::kSse ? sse_delta_slice : StreamPipe::Frame{},
      state.stream_writer_gate);
  Prepared prepared;
  try {
    // The work stops at the next chunk once the client has gone or the writer gave up.
    prepared =
        prepare(state, *tts, text, voice, settings, [client_gone = exchange.stop_hook(), pipe] {
          return pipe->abandoned() || client_gone();
        });
  } catch (const std::exception &) {
    throw ApiException(synthesis_failure(std::current_exception()));
  }
  const int rate = tts->sample_rate();
  // Taken before the engine lock, and also stored in the response as `hold`, so it is not tied to
  // this call alone.
  const auto memory = take_memory(
      state, stream_answer_bytes(prepared.plan, prepared.options.speed, rate, kStreamWindowBytes));

  // Called once, from the first chunk's callback. It shares the pipe with the response, so chunks
  // pushed later reach the same stream.
  const auto answer = [&] {
    http::Response res;
    res.status = 200;
    res.headers.set("X-Sorrely-Version", VERSION);
    res.headers.set("X-Sample-Rate", std::to_string(rate));
    if (framing == StreamFraming::kSse) {
      res.headers.set("Content-Type", kEventStreamMime);
      res.headers.set("Cache-Control", "no-cache");
    } else {
      res.headers.set("Content-Type", media == StreamMedia::kWav ? "audio/wav" : "audio/pcm");
    }
    res.stream = pipe;
    res.hold = memory;
    exchange.answer(std::move(res));
  };

  bool answered = false;
  try {
    StreamSummary summary;
    {
      std::lock_guard lock(state.synth_lock);
      state.engine_ran = true;
      summary = tts->stream(prepared.plan, prepared.style, prepared.options,
                            [&](const SynthesizedChunk &chunk) {
                              std::string bytes;
                              // The WAV header goes in front of the first chunk only, in the same
                              // piece.
                              if (!answered && media == StreamMedia::kWav)
                                bytes = streaming_wav_header(rate);
                              append_pcm16(bytes, chunk.samples, chunk.silence_after);
                              // Pushed before answering, so the audio is already in the pipe when
                              // the response starts.
                              const bool taken = pipe->push(std::move(bytes));
                              if (!answered) {
                                // Set before the call: if answer() itself throws, the handler
                                // below must not try to send a second status.
                                answered = true;
                                answer();
                              }
                              return taken;
                            });
    }
    return_unused_stack();
    // The engine returned without a single chunk, so the status is still open and a 500 can be
    // sent.
    if (!answered)
      throw ApiException({500, "synthesis_failed", "synthesis failed: no audio", kServerError});
    // A synthesis that was stopped early gets no "done" event, so the client cannot take it for a
    // whole one.
    if (framing == StreamFraming::kSse && summary.completed) {
      pipe->push_text(sse_event({{"type", "speech.audio.done"},
                                 {"duration_s", summary.duration},
                                 {"samples", summary.samples},
                                 {"sample_rate", rate},
                                 {"format", media == StreamMedia::kWav ? "wav" : "pcm"}}));
    }
    pipe->finish();
  } catch (const ApiException &) {
    // Already carries its status; the next handler would map it a second time.
    throw;
  } catch (const std::exception &) {
    return_unused_stack();
    // Nothing was sent yet: the failure still decides the status.
    if (!answered)
      throw ApiException(synthesis_failure(std::current_exception()));
    // The status has gone out: the stream can only be broken off, after an error event where
    // the framing has one. The failure is logged by its mapping.
    const ApiError error = synthesis_failure(std::current_exception());
    // 499 is the client leaving, which is no error of the server.
    if (error.status != 499)
      logger()->error("stream broken off after it began: {}", error.message);
    std::string last_words;
    // A bare audio body has no room for a message, so there `last_words` stays empty.
    if (framing == StreamFraming::kSse) {
      nlohmann::ordered_json event = envelope(error);
      last_words = sse_event({{"type", "error"}, {"error", event["error"]}});
    }
    pipe->fail(std::move(last_words));
  }
}

} // namespace sorrely::server
