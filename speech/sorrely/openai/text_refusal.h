#pragma once

// In the OpenAI-compatible profile, the engine's refusals of the caller's text answer 400 with a
// stable code instead of the 500 "synthesis_failed" of the native routes: OpenAI's clients
// retry a 5xx answer, which would only repeat the same refusal twice more.
//
//   the engine refuses                          code
//   text that is empty or white space only      "empty_text"
//   text beyond the engine's length limit       "text_too_long"
//   characters the model does not support       "unsupported_characters"
//   chunks shorter than the engine allows       "invalid_chunk_length"
//
// The message is the engine's own, unchanged.

#include <exception>
#include <optional>
#include <string>

namespace sorrely::openai {

struct Refusal {
  int status = 400;
  std::string code;
  std::string type = "invalid_request_error";
  std::string message;
};

// The profile's answer to a failure of planning or synthesis when it is a refusal of the text
// (sorrely::TextError); nothing for any other failure, which the route answers as before.
std::optional<Refusal> text_refusal(const std::exception_ptr &failure);

} // namespace sorrely::openai
