// POST /v1/tts/stream, and the streamed forms of POST /v1/audio/speech (stream_format).

#include "sorrely/server/routes_stream.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/server/http_util.h"
#include "sorrely/server/routes.h"
#include "sorrely/server/speech_stream.h"
#include "sorrely/server/synthesis_steps.h"
#include "sorrely/server/text_util.h"
#include "sorrely/text/quote.h"

namespace sorrely::server {
namespace {

// Used for the error text only; stream_openai_speech compares with the names itself, so a new
// format has to be added in both places.
inline const std::vector<std::string> kStreamFormats = {"audio", "sse"};

// Builds the exception and leaves throwing to the caller. `why` follows the quoted value directly
// and so brings its own leading space, as in "'mp3' with stream_format 'sse'".
ApiException not_streamable(const std::string &value, const std::string &why = "") {
  return ApiException(
      {400, "unsupported_response_format",
       fmt::format("unsupported response_format {}{}; set response_format to one of: {}",
                   quote_text(value), why, fmt::join(STREAM_FORMATS, ", "))});
}

// Everything that can be refused is checked before answer_stream, because a status can no longer
// change once the first chunk is out. A failed validated_body has already filled `res`, so a plain
// return is enough; the other refusals are thrown and become envelopes in make_route's wrapper.
void synth_stream(ServerState &state, http::Exchange &exchange, http::Response &res) {
  const auto body = validated_body(exchange.request(), res, schemas::tts_request());
  if (!body)
    return;
  const TtsRequest request = read_tts_request(*body);
  const auto tts = require_engine(state);
  const auto media = stream_media(request.response_format);
  // The dereference below relies on stream_media yielding a medium when the request names no
  // format.
  if (!media)
    throw not_streamable(*request.response_format);
  check_lang(request.settings.lang);
  answer_stream(state, tts, exchange, request.text, request.voice, request.settings, *media,
                StreamFraming::kBody);
}

// Changes only A to Z, so "SSE" becomes "sse" whatever the locale, and the bytes of other UTF-8
// characters stay intact.
std::string lower_trimmed(const std::string &value) {
  std::string s = trim_text(value);
  for (char &c : s) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

} // namespace

// False means that nothing has been answered and the caller should produce the whole file; true
// means that answer_stream has taken over the exchange. Refusals are thrown.
bool stream_openai_speech(ServerState &state, const std::shared_ptr<const TTS> &tts,
                          http::Exchange &exchange, const OpenAISpeechRequest &request) {
  // An empty string counts as not given.
  if (!request.stream_format || request.stream_format->empty())
    return false;
  const std::string kind = lower_trimmed(*request.stream_format);
  // Compared in lower case, but the message quotes the value as the client wrote it.
  if (kind != "audio" && kind != "sse") {
    throw ApiException(
        {400, "unsupported_stream_format",
         fmt::format("unsupported stream_format {}; set stream_format to one of: {}",
                     quote_text(*request.stream_format), fmt::join(kStreamFormats, ", "))});
  }
  const auto media = stream_media(request.response_format);
  // "audio" can fall back to a complete file in a format that cannot be streamed. "sse" has no
  // such form, so it is refused.
  if (!media) {
    // The whole file, as without stream_format.
    if (kind == "audio")
      return false;
    throw not_streamable(*request.response_format, " with stream_format 'sse'");
  }
  check_lang(request.lang);
  // Only language and speed are taken from this request form; the other settings keep their
  // defaults.
  SynthesisSettings settings;
  settings.lang = request.lang;
  settings.speed = request.speed;
  answer_stream(state, tts, exchange, request.input, request.voice, settings, *media,
                kind == "sse" ? StreamFraming::kSse : StreamFraming::kBody);
  return true;
}

// The lambda holds its own shared pointer, so the state lives as long as the route. Synthesis is
// queued, unlike the documentation pages, as it would hold up an I/O thread.
void register_stream_route(http::Router &router, const std::shared_ptr<ServerState> &state) {
  router.add(make_route("POST", "/v1/tts/stream", http::Runs::kQueued,
                        [state](http::Exchange &exchange, http::Response &res) {
                          synth_stream(*state, exchange, res);
                        }));
}

} // namespace sorrely::server
