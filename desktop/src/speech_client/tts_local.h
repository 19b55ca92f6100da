#pragma once

#include <string>

#include "shell/command_result.h"

namespace fernwick::speech_client {

// Blocking body of the command tts_local; the shell runs it on a worker of its blocking pool.
CommandResult tts_local(const std::string &text, const std::string &voice, const std::string &lang,
                        float speed);

} // namespace fernwick::speech_client
