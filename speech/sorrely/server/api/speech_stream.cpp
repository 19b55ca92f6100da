/*
 * Turns a text into a streamed HTTP answer while the engine is still making the audio. A
 * StreamOutput converts float samples to bytes, either as plain PCM with an optional WAV header or
 * through a codec encoder, and answer_stream pushes those bytes into a StreamPipe that the
 * transport reads. The order is fixed: prepare the plan, take memory, run the engine, answer with
 * status 200 once the first bytes are queued, then push the encoder's rest and any closing event,
 * and finish the pipe. The answered flag decides whether a failure becomes an ordinary error
 * answer or breaks off the stream.
 */
#include "sorrely/server/api/speech_stream.h"

#include <cmath>

#include <fmt/format.h>

#include "sorrely/base/log.h"
#include "sorrely/codec/stream_encoder.h"
#include "sorrely/config/config.h"
#include "sorrely/core/free_memory.h"
#include "sorrely/core/pcm_stream.h"
#include "sorrely/server/api/http_util.h"
#include "sorrely/server/api/sse.h"
#include "sorrely/server/api/stream_pipe.h"
#include "sorrely/server/api/synthesis_steps.h"
#include "sorrely/server/api/text_util.h"
#include "tessra/base64.h"

namespace sorrely::server {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("server.stream"); }

// A raw piece of audio as one "speech.audio.delta" event, written slice by slice: the base64 of
// each slice follows the last, so the event is made as it is sent.
std::string sse_delta_slice(std::string_view slice, bool first, bool last) {
  std::string out;
  if (first)
    out = "data: {\"type\":\"speech.audio.delta\",\"audio\":\"";
  // Slices encoded apart join into one valid base64 string only because StreamPipe cuts them to a
  // multiple of 3 bytes, so padding can appear in the last slice alone.
  out += tessra::base64_encode(std::string(slice));
  if (last)
    out += "\"}\n\n";
  return out;
}

} // namespace

std::optional<StreamMedia> stream_media(const std::optional<std::string> &response_format) {
  if (!response_format || response_format->empty())
    return StreamMedia::kWav;
  std::string name = trim_text(*response_format);
  // Only ASCII letters are folded, independent of the locale: " WAV " ends up as "wav".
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

StreamOutput native_stream_output(StreamMedia media, int rate) {
  StreamOutput out;
  out.media_type = media == StreamMedia::kWav ? "audio/wav" : "audio/pcm";
  out.format = media == StreamMedia::kWav ? "wav" : "pcm";
  out.rate = rate;
  // Held by pointer because std::function copies its callable: all copies of feed must share one
  // flag, or the WAV header could be written twice.
  auto started = std::make_shared<bool>(false);
  out.feed = [media, rate, started](std::span<const float> samples, std::size_t silence) {
    std::string bytes;
    if (!*started && media == StreamMedia::kWav)
      bytes = streaming_wav_header(rate);
    *started = true;
    append_pcm16(bytes, samples, silence);
    return bytes;
  };
  // PCM holds nothing back between calls. The empty string is dropped by the pipe, so no empty
  // piece is sent.
  out.finish = [] { return std::string(); };
  return out;
}

StreamOutput encoded_stream_output(codec::Format format, std::string media_type, int source_rate) {
  // Shared by feed and finish, since finish must flush the very encoder that feed has filled.
  std::shared_ptr<codec::StreamEncoder> encoder = codec::make_stream_encoder(format, source_rate);
  StreamOutput out;
  out.media_type = std::move(media_type);
  out.format = std::string(codec::format_name(format));
  out.rate = encoder->rate();
  out.feed = [encoder](std::span<const float> samples, std::size_t silence) {
    return encoder->feed(samples, silence);
  };
  out.finish = [encoder] { return encoder->finish(); };
  // Counted at the source rate, because feed takes samples before any resampling: 24000 gives
  // 12000, half a second.
  out.first_piece_samples = static_cast<std::size_t>(source_rate) / 2;
  return out;
}

void answer_stream(ServerState &state, std::shared_ptr<const TTS> tts, http::Exchange &exchange,
                   StreamJob job) {
  const auto map_failure = [&job](const std::exception_ptr &e) {
    return job.failure ? job.failure(e) : synthesis_failure(e);
  };
  const bool sse = job.framing == StreamFraming::kSse;
  // Shared with the stop check below and later with the response. Nothing can cancel the pipe
  // before answer() hands it over, so until then only the exchange's stop hook can report a client
  // that left.
  auto pipe = std::make_shared<StreamPipe>(
      kStreamWindowBytes, sse ? sse_delta_slice : StreamPipe::Frame{}, state.stream_writer_gate);
  Prepared prepared;
  try {
    // The work stops at the next chunk once the client has gone or the writer gave up.
    prepared = prepare(
        state, *tts, job.text, job.voice, job.settings,
        [client_gone = exchange.stop_hook(), pipe] { return pipe->abandoned() || client_gone(); });
  } catch (const std::exception &) {
    throw ApiException(map_failure(std::current_exception()));
  }
  const int rate = tts->sample_rate();
  const StreamOutput &output = job.output;
  // Taken before the engine runs, so a refusal can still be answered with its own status.
  const auto memory =
      take_memory(state, stream_answer_bytes(prepared.plan, prepared.options.speed, rate,
                                             kStreamWindowBytes, output.rate));

  // Called at most once, and only after the first push, so the reader finds bytes waiting when it
  // starts.
  const auto answer = [&] {
    http::Response res;
    res.status = 200;
    res.headers.set("X-Sorrely-Version", VERSION);
    res.headers.set("X-Sample-Rate", std::to_string(output.rate));
    for (const auto &[name, value] : job.headers)
      res.headers.set(name, value);
    if (sse) {
      res.headers.set("Content-Type", kEventStreamMime);
      res.headers.set("Cache-Control", "no-cache");
    } else {
      res.headers.set("Content-Type", output.media_type);
    }
    res.stream = pipe;
    // Keeps the memory reserved for as long as the response lives, which can be longer than this
    // call.
    res.hold = memory;
    exchange.answer(std::move(res));
  };

  bool answered = false;
  try {
    StreamSummary summary;
    {
      // Covers the engine call only; the closing pushes run without it. A push inside the callback
      // may wait for room while the lock is held, so a slow reader delays other syntheses until it
      // reads on or is cancelled.
      std::lock_guard lock(state.synth_lock);
      // Set before the call, so that it also holds when the engine throws.
      state.engine_ran = true;
      summary = tts->stream(
          prepared.plan, prepared.style, prepared.options, [&](const SynthesizedChunk &chunk) {
            std::span<const float> samples = chunk.samples;
            // Splits the first chunk only, and only when something remains after the cut. With a
            // first piece of 12000, a chunk of 60000 samples goes out as 12000, then 48000.
            if (!answered && output.first_piece_samples > 0 &&
                samples.size() > output.first_piece_samples) {
              // Nobody reads before answer(), but the queue is still empty here, so this push
              // cannot block whatever the size of the piece. The silence is 0 because the chunk's
              // pause belongs after its remaining samples.
              pipe->push(output.feed(samples.first(output.first_piece_samples), 0));
              samples = samples.subspan(output.first_piece_samples);
              answered = true;
              answer();
            }
            // May be empty when an encoder has no output yet; push then only reports whether the
            // reader is still there.
            const bool taken = pipe->push(output.feed(samples, chunk.silence_after));
            if (!answered) {
              answered = true;
              answer();
            }
            // False tells the engine to stop, as the reader has gone.
            return taken;
          });
    }
    return_unused_stack();
    if (!answered)
      throw ApiException({500, "synthesis_failed", "synthesis failed: no audio", kServerError});
    // The encoder's rest belongs after the last chunk, so a synthesis that was cut short does not
    // flush it.
    if (summary.completed)
      pipe->push(output.finish());
    // When the encoder resamples, the count is scaled and rounded: 44100 samples made at 44100 and
    // sent at 48000 are reported as 48000.
    if (sse && summary.completed) {
      // The samples sent, at the rate they were sent at.
      const auto samples = output.rate == rate
                               ? summary.samples
                               : static_cast<decltype(summary.samples)>(std::llround(
                                     static_cast<double>(summary.samples) * output.rate / rate));
      pipe->push_text(sse_event({{"type", "speech.audio.done"},
                                 {"duration_s", summary.duration},
                                 {"samples", samples},
                                 {"sample_rate", output.rate},
                                 {"format", output.format}}));
    }
    pipe->finish();
  } catch (const ApiException &) {
    // Already carries its status and code, so it skips map_failure.
    throw;
  } catch (const std::exception &) {
    return_unused_stack();
    // Nothing was sent yet: the failure still decides the status.
    if (!answered)
      throw ApiException(map_failure(std::current_exception()));
    // The status has gone out: the stream can only be broken off, after an error event where
    // the framing has one. The failure is logged by its mapping.
    const ApiError error = map_failure(std::current_exception());
    if (error.status != 499)
      logger()->error("stream broken off after it began: {}", error.message);
    std::string last_words;
    if (sse) {
      // Only the inner error object is taken from the envelope, to sit beside the event's type.
      nlohmann::ordered_json event = envelope(error);
      last_words = sse_event({{"type", "error"}, {"error", event["error"]}});
    }
    // Pieces already queued are still sent before the last words, which stay empty for a plain
    // body.
    pipe->fail(std::move(last_words));
  }
}

} // namespace sorrely::server
