#pragma once

#include <string>

#include "platform/result.h"

namespace fernwick::speech_client {

// Blocking body of the command tts_local: the spoken text as a base64 WAV file. The dispatcher
// runs it on a worker of its blocking pool.
Result<std::string> tts_local(const std::string &text, const std::string &voice,
                              const std::string &lang, float speed);

} // namespace fernwick::speech_client
