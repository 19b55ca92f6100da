/*
 * Sorts a failure by rethrowing it: a TextError becomes a Refusal with a fixed code for its
 * reason, and anything else gives nothing.
 */
#include "sorrely/openai/text_refusal.h"

#include "sorrely/base/errors.h"

namespace sorrely::openai {
namespace {

const char *code_of(TextError::Reason reason) {
  switch (reason) {
  case TextError::Reason::kEmpty:
    return "empty_text";
  case TextError::Reason::kTooLong:
    return "text_too_long";
  case TextError::Reason::kUnsupportedCharacters:
    return "unsupported_characters";
  case TextError::Reason::kChunkLengthTooSmall:
    break;
  }
  return "invalid_chunk_length";
}

} // namespace

std::optional<Refusal> text_refusal(const std::exception_ptr &failure) {
  // std::rethrow_exception requires a pointer that is not null.
  if (!failure)
    return std::nullopt;
  try {
    // An exception_ptr does not show its type, so the handlers find it; the catch-all keeps other
    // failures from escaping.
    std::rethrow_exception(failure);
  } catch (const TextError &e) {
    Refusal r;
    r.code = code_of(e.reason());
    r.message = e.what();
    return r;
  } catch (...) {
  }
  return std::nullopt;
}

} // namespace sorrely::openai
