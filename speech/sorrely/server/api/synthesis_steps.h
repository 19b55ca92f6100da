#pragma once

// The steps every synthesis route shares, before and after the engine: the engine's presence,
// the voice, the checks of format and language, the plan made outside the lock, and the mapping
// of the engine's failures to answers.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorrely/core/tts.h"
#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/http_util.h"
#include "sorrely/server/api/state.h"
#include "sorrely/server/http/exchange.h"

namespace sorrely::server {

class UnknownVoice : public ValueError {
public:
  explicit UnknownVoice(std::string voice);
  const std::string &voice() const { return voice_; }

private:
  std::string voice_;
};

bool contains(const std::vector<std::string> &list, const std::string &value);

// What a synthesis refused for the memory budget is told to wait, in seconds.
inline constexpr int kMemoryRetrySeconds = 5;

// The engine, or the "not_ready" answer.
std::shared_ptr<const TTS> require_engine(const ServerState &state);

// Built-in names first, then imported styles; read from disk on every request.
Style resolve_voice(const ServerState &state, const TTS &tts, const std::string &voice);

// One synthesis, decided before it waits for its turn: the voice, the options, the plan.
struct Prepared {
  Style style;
  SynthesisOptions options;
  SynthesisPlan plan;
};

// Voice loading and planning (the argument checks, chunking and the bound on the work) happen
// before the lock; the lock covers exactly the engine call. The work stops at the next chunk
// when should_stop says so (the client went away).
Prepared prepare(ServerState &state, const TTS &tts, const std::string &text,
                 const std::string &voice, const SynthesisSettings &settings,
                 std::function<bool()> should_stop);

// A synthesis of a whole text: its waveform, its length in seconds, and its share of the memory
// budget, to be held until its answer has been written.
struct Speech {
  FloatTensor wav;
  double duration = 0;
  std::shared_ptr<const void> memory = nullptr;
};

// Runs a prepared synthesis under the lock (it alone).
Speech run_synthesis(ServerState &state, const TTS &tts, const Prepared &prepared);

// The answer to a failure of voice loading, planning or synthesis.
using FailureMap = std::function<ApiError(const std::exception_ptr &)>;

// Synthesis for the single-text routes: planned first, then given its share of the memory budget
// (for an answer at `output_rate`, 0 for the model's; or refused with nothing started), then run.
// The work stops at the next chunk once the client of the exchange has gone. A failure is
// answered as `failure` maps it (ApiException).
Speech synthesize_whole(ServerState &state, const TTS &tts, http::Exchange &exchange,
                        const std::string &text, const std::string &voice,
                        const SynthesisSettings &settings, int output_rate = 0,
                        const FailureMap &failure = nullptr);

// A share of the server's memory budget for a synthesis that needs `bytes`, or the 503 answer
// (with Retry-After) when it does not fit beside those in progress.
std::shared_ptr<const void> take_memory(ServerState &state, std::uint64_t bytes);

// The answers shared by every synthesis route; `prefix` names the batch item.
ApiError work_limit_error(const WorkLimitError &e, const std::string &prefix = "");
ApiError cancelled_error(const CancelledError &e);

// The answer to a failure of voice loading, planning or synthesis of a single-text route:
// unknown voice and work limit 400, a client that went away 499, anything else 500
// "synthesis_failed" (logged).
ApiError synthesis_failure(const std::exception_ptr &failure);

// The normalised response_format (absent: "wav"), or the "unsupported_response_format" answer;
// the long message lists the supported formats.
std::string coerce_format_or_fail(const std::optional<std::string> &value, bool long_message);

// The "unsupported_lang" answer for a code that is given and unknown.
void check_lang(const std::optional<std::string> &lang);

} // namespace sorrely::server
