// POST /v1/tts/stream, and the streamed forms of POST /v1/audio/speech (stream_format).

#include "sorrely/server/api/routes_stream.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/server/api/http_util.h"
#include "sorrely/server/api/routes.h"
#include "sorrely/server/api/speech_stream.h"
#include "sorrely/server/api/synthesis_steps.h"
#include "sorrely/server/api/text_util.h"
#include "sorrely/text/quote.h"

namespace sorrely::server {
namespace {

// Turns speech requests into a StreamJob and hands it to answer_stream, which does the answering.
// The native route always streams. stream_openai_speech streams only when the request's formats
// call for it, and otherwise returns false so that its caller can answer with a whole file. In
// both, the checks made here come before answer_stream, so their refusals go out as ordinary error
// answers and not in the middle of a stream.
inline const std::vector<std::string> kStreamFormats = {"audio", "sse"};

// Returns the exception for the caller to throw. `why` is placed directly after the quoted value,
// so it must bring its own leading space.
ApiException not_streamable(const std::string &value, const std::string &why = "") {
  return ApiException(
      {400, "unsupported_response_format",
       fmt::format("unsupported response_format {}{}; set response_format to one of: {}",
                   quote_text(value), why, fmt::join(STREAM_FORMATS, ", "))});
}

void synth_stream(ServerState &state, http::Exchange &exchange, http::Response &res) {
  const auto body = validated_body(exchange.request(), res, schemas::tts_request());
  if (!body)
    return;
  const TtsRequest request = read_tts_request(*body);
  const auto tts = require_engine(state);
  const auto media = stream_media(request.response_format);
  // The refusal dereferences response_format, so stream_media may return nothing only for a format
  // that was given.
  if (!media)
    throw not_streamable(*request.response_format);
  check_lang(request.settings.lang);
  StreamJob job;
  job.text = request.text;
  job.voice = request.voice;
  job.settings = request.settings;
  job.output = native_stream_output(*media, tts->sample_rate());
  answer_stream(state, tts, exchange, std::move(job));
}

// Only A to Z are folded, without regard to the locale, and other bytes stay as they are: " SSE "
// becomes "sse".
std::string lower_trimmed(const std::string &value) {
  std::string s = trim_text(value);
  for (char &c : s) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

} // namespace

std::optional<StreamFraming> stream_framing(const std::optional<std::string> &stream_format) {
  if (!stream_format || stream_format->empty())
    return std::nullopt;
  const std::string kind = lower_trimmed(*stream_format);
  if (kind != "audio" && kind != "sse") {
    // Quotes the value as it was sent, not the trimmed and lowered form that was compared.
    throw ApiException({400, "unsupported_stream_format",
                        fmt::format("unsupported stream_format {}; set stream_format to one of: {}",
                                    quote_text(*stream_format), fmt::join(kStreamFormats, ", "))});
  }
  return kind == "sse" ? StreamFraming::kSse : StreamFraming::kBody;
}

bool stream_openai_speech(ServerState &state, const std::shared_ptr<const TTS> &tts,
                          http::Exchange &exchange, const OpenAISpeechRequest &request) {
  const auto framing = stream_framing(request.stream_format);
  if (!framing)
    return false;
  const auto media = stream_media(request.response_format);
  if (!media) {
    // The whole file, as without stream_format.
    if (*framing == StreamFraming::kBody)
      return false;
    throw not_streamable(*request.response_format, " with stream_format 'sse'");
  }
  // Checked only once a stream is certain; after a false return the caller makes this check
  // itself.
  check_lang(request.lang);
  StreamJob job;
  job.text = request.input;
  job.voice = request.voice;
  job.settings.lang = request.lang;
  job.settings.speed = request.speed;
  job.output = native_stream_output(*media, tts->sample_rate());
  job.framing = *framing;
  answer_stream(state, tts, exchange, std::move(job));
  return true;
}

void register_stream_route(http::Router &router, const std::shared_ptr<ServerState> &state) {
  router.add(make_route("POST", "/v1/tts/stream", http::Runs::kQueued,
                        [state](http::Exchange &exchange, http::Response &res) {
                          synth_stream(*state, exchange, res);
                        }));
}

} // namespace sorrely::server
