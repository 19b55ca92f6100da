#include "sorrely/server/speech_stream.h"

#include <thread>

#include <fmt/format.h>

#include "sorrely/base/log.h"
#include "sorrely/config/config.h"
#include "sorrely/core/pcm_stream.h"
#include "sorrely/server/connection_watch.h"
#include "sorrely/server/http_util.h"
#include "sorrely/server/sse.h"
#include "sorrely/server/stream_pipe.h"
#include "sorrely/server/synthesis_steps.h"
#include "sorrely/server/text_util.h"
#include "tessra/base64.h"

namespace sorrely::server {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("server.stream"); }

// One streamed answer: the synthesis on a thread of its own, handing pieces to the writer.
// Destroying it tells the synthesis to stop and waits for it (at most one chunk).
struct StreamJob {
  StreamPipe pipe;
  std::thread thread;

  ~StreamJob() {
    pipe.abandon();
    if (thread.joinable())
      thread.join();
  }
};

std::string pcm_mime() { return "audio/pcm"; }

// The bytes of one piece in the stream's framing.
std::string framed(StreamFraming framing, std::string bytes) {
  if (framing == StreamFraming::kBody)
    return bytes;
  return sse_event({{"type", "speech.audio.delta"}, {"audio", tessra::base64_encode(bytes)}});
}

} // namespace

std::optional<StreamMedia> stream_media(const std::optional<std::string> &response_format) {
  if (!response_format || response_format->empty())
    return StreamMedia::kWav;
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

void answer_stream(ServerState &state, std::shared_ptr<const TTS> tts, const httplib::Request &req,
                   httplib::Response &res, const std::string &text, const std::string &voice,
                   const SynthesisSettings &settings, StreamMedia media, StreamFraming framing) {
  auto job = std::make_shared<StreamJob>();
  StreamPipe *pipe = &job->pipe;
  Prepared prepared;
  try {
    // The work stops at the next chunk once the client has gone or the writer gave up.
    prepared = prepare(state, *tts, text, voice, settings,
                       [client_gone = stop_when_client_leaves(req), pipe] {
                         return pipe->abandoned() || client_gone();
                       });
  } catch (const std::exception &) {
    throw ApiException(synthesis_failure(std::current_exception()));
  }

  const int rate = tts->sample_rate();
  job->thread =
      std::thread([&state, tts, pipe, media, framing, rate, p = std::move(prepared)]() mutable {
        try {
          StreamSummary summary;
          {
            std::lock_guard lock(state.synth_lock);
            state.engine_ran = true;
            bool first = true;
            summary = tts->stream(p.plan, p.style, p.options, [&](const SynthesizedChunk &chunk) {
              std::string bytes;
              if (first && media == StreamMedia::kWav)
                bytes = streaming_wav_header(rate);
              first = false;
              append_pcm16(bytes, chunk.samples, chunk.silence_after);
              pipe->push(framed(framing, std::move(bytes)));
              return !pipe->abandoned();
            });
          }
          if (framing == StreamFraming::kSse && summary.completed) {
            pipe->push(sse_event({{"type", "speech.audio.done"},
                                  {"duration_s", summary.duration},
                                  {"samples", summary.samples},
                                  {"sample_rate", rate},
                                  {"format", media == StreamMedia::kWav ? "wav" : "pcm"}}));
          }
          pipe->finish();
        } catch (...) {
          pipe->finish(std::current_exception());
        }
      });

  if (!pipe->wait_for_first()) {
    // Nothing was made: the failure still decides the status.
    const StreamPipe::Next end = pipe->next();
    job->thread.join();
    if (end.failure)
      throw ApiException(synthesis_failure(end.failure));
    throw ApiException({500, "synthesis_failed", "synthesis failed: no audio", kServerError});
  }

  res.status = 200;
  res.set_header("X-Sorrely-Version", VERSION);
  res.set_header("X-Sample-Rate", std::to_string(rate));
  std::string mime;
  if (framing == StreamFraming::kSse) {
    mime = kEventStreamMime;
    res.set_header("Cache-Control", "no-cache");
  } else {
    mime = media == StreamMedia::kWav ? "audio/wav" : pcm_mime();
  }
  res.set_chunked_content_provider(
      mime,
      [job, framing](std::size_t, httplib::DataSink &sink) {
        StreamPipe::Next next = job->pipe.next();
        if (!next.end) {
          if (!sink.write(next.bytes.data(), next.bytes.size())) {
            job->pipe.abandon();
            return false;
          }
          return true;
        }
        if (!next.failure) {
          sink.done();
          return true;
        }
        // The status has gone out: the stream can only be broken off, after an error event
        // where the framing has one. The failure is logged by its mapping.
        const ApiError error = synthesis_failure(next.failure);
        if (error.status != 499)
          logger()->error("stream broken off after it began: {}", error.message);
        if (framing == StreamFraming::kSse) {
          nlohmann::ordered_json event = envelope(error);
          event = {{"type", "error"}, {"error", event["error"]}};
          const std::string bytes = sse_event(event);
          sink.write(bytes.data(), bytes.size());
        }
        return false;
      },
      [job](bool) { job->pipe.abandon(); });
}

} // namespace sorrely::server
