#pragma once

// The streamed synthesis routes (see speech_stream.h for how a stream is answered).

#include <memory>
#include <optional>
#include <string>

#include "sorrely/core/tts.h"
#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/speech_stream.h"
#include "sorrely/server/api/state.h"
#include "sorrely/server/http/exchange.h"

namespace sorrely::server {

// The framing a stream_format asks for ("audio" or "sse", trimmed, case ignored), nothing when it
// is absent or empty, or the "unsupported_stream_format" answer.
std::optional<StreamFraming> stream_framing(const std::optional<std::string> &stream_format);

// Answers a /v1/audio/speech request whose checks up to the response format have passed when it
// asks for a stream (stream_format "audio" with a streamable format, or "sse"), and returns
// true; returns false, answering nothing, when it asks for none (stream_format absent or empty,
// or "audio" with a format that does not stream: the whole file is the answer then).
bool stream_openai_speech(ServerState &state, const std::shared_ptr<const TTS> &tts,
                          http::Exchange &exchange, const OpenAISpeechRequest &request);

} // namespace sorrely::server
