#pragma once

// Streamed speech answers: each chunk's audio leaves as soon as the engine has made it, with
// chunked transfer. Everything that can fail before the first chunk is ready (validation, the
// voice, the plan, the first chunk itself) is answered with the usual status and envelope; a
// failure after that can only break the stream off (after an error event, for SSE) and is
// logged. A client that goes away stops the synthesis at the next chunk.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorrely/codec/formats.h"
#include "sorrely/core/tts.h"
#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/state.h"
#include "sorrely/server/api/synthesis_steps.h"
#include "sorrely/server/http/exchange.h"

namespace sorrely::server {

// What the native routes stream: a WAV stream (header with unknown sizes, then 16-bit PCM) or
// bare 16-bit little-endian PCM, both at the model's rate.
enum class StreamMedia { kWav, kPcm };
// How it is framed: the bytes themselves as the body, or server-sent events holding them in
// base64 ("speech.audio.delta" per chunk, then "speech.audio.done").
enum class StreamFraming { kBody, kSse };

// The streamable formats of the native routes, in the order error messages list them.
inline const std::vector<std::string> STREAM_FORMATS = {"wav", "pcm"};

// The media for a response_format (absent or empty: wav; trimmed, case ignored), or nothing when
// the format does not stream.
std::optional<StreamMedia> stream_media(const std::optional<std::string> &response_format);

// How the chunks of one stream become bytes.
struct StreamOutput {
  std::string media_type; // of the body, when the bytes are the body
  std::string format;     // named in the closing event
  int rate = 0;           // of the audio sent (X-Sample-Rate)
  // The bytes for a chunk's samples and the silence after it (possibly none yet), and the rest
  // once the last chunk is in.
  std::function<std::string(std::span<const float> samples, std::size_t silence)> feed;
  std::function<std::string()> finish;
  // When set, the first chunk's first samples (this many) are fed and sent on their own: an
  // encoder takes a few milliseconds per second of audio, so the first bytes leave before the
  // rest of the chunk is encoded.
  std::size_t first_piece_samples = 0;
};

// The native media at the model's `rate`.
StreamOutput native_stream_output(StreamMedia media, int rate);
// A codec format (one that streams) for audio made at `source_rate`: its encoder, its rate.
StreamOutput encoded_stream_output(codec::Format format, std::string media_type, int source_rate);

// One stream to answer; the request has passed every check of its route.
struct StreamJob {
  std::string text;
  std::string voice;
  SynthesisSettings settings;
  StreamOutput output;
  StreamFraming framing = StreamFraming::kBody;
  // How failures before the first byte are answered; empty: as the native routes answer them.
  FailureMap failure;
  // Added to the answer.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Bytes of audio that may wait between the synthesis and the connection of one stream.
inline constexpr std::size_t kStreamWindowBytes = 4 * 1024 * 1024;

// Plans the synthesis and runs it on the calling thread; once its first chunk is made, answers
// the exchange 200 with the stream and goes on feeding it (ApiException before that).
void answer_stream(ServerState &state, std::shared_ptr<const TTS> tts, http::Exchange &exchange,
                   StreamJob job);

} // namespace sorrely::server
