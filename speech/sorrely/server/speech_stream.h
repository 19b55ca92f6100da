#pragma once

// Streamed speech answers: each chunk's audio leaves as soon as the engine has made it, with
// chunked transfer. Everything that can fail before the first chunk is ready (validation, the
// voice, the plan, the first chunk itself) is answered with the usual status and envelope; a
// failure after that can only break the stream off (after an error event, for SSE) and is
// logged. A client that goes away stops the synthesis at the next chunk.

#include <memory>
#include <optional>
#include <string>

#include "sorrely/core/tts.h"
#include "sorrely/server/api_schemas.h"
#include "sorrely/server/http/exchange.h"
#include "sorrely/server/state.h"

namespace sorrely::server {

// What a stream carries: a WAV stream (header with unknown sizes, then 16-bit PCM) or bare
// 16-bit little-endian PCM at the model's rate.
enum class StreamMedia { kWav, kPcm };
// How it is framed: the bytes themselves as the body, or server-sent events holding them in
// base64 ("speech.audio.delta" per chunk, then "speech.audio.done").
enum class StreamFraming { kBody, kSse };

// The streamable formats, in the order error messages list them.
inline const std::vector<std::string> STREAM_FORMATS = {"wav", "pcm"};

// The media for a response_format (absent or empty: wav; trimmed, case ignored), or nothing when
// the format does not stream.
std::optional<StreamMedia> stream_media(const std::optional<std::string> &response_format);

// Bytes of audio that may wait between the synthesis and the connection of one stream.
inline constexpr std::size_t kStreamWindowBytes = 4 * 1024 * 1024;

// Plans the synthesis and runs it on the calling thread; once its first chunk is made, answers
// the exchange 200 with the stream and goes on feeding it (ApiException before that). The request
// has passed every check of its route.
void answer_stream(ServerState &state, std::shared_ptr<const TTS> tts, http::Exchange &exchange,
                   const std::string &text, const std::string &voice,
                   const SynthesisSettings &settings, StreamMedia media, StreamFraming framing);

} // namespace sorrely::server
