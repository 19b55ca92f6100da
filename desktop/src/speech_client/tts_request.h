#pragma once

// The HTTP exchange behind tts_local, with its address and time limit as parameters so that
// tests can aim it at a local stand-in; the command itself always uses the fixed values.

#include <chrono>
#include <string>

#include "platform/result.h"

namespace fernwick::speech_client {

struct TtsEndpoint {
  std::string url;
  std::chrono::milliseconds time_limit;
};

// The sidecar's address and the limit for the whole exchange, connecting to the last byte.
TtsEndpoint sidecar_endpoint();

// The compact request body: members in name order, speed widened to 64 bits.
std::string tts_request_body(const std::string &text, const std::string &voice,
                             const std::string &lang, float speed);

// POSTs the body to `endpoint` and answers the response body as base64 text, or the error
// texts "sorrely request: {error}" (no response head, or a status of 400 or above) and
// "read tts wav: {error}" (the body could not be read to its end).
Result<std::string> post_tts_request(const TtsEndpoint &endpoint, const std::string &body);

} // namespace fernwick::speech_client
