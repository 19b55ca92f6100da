// The engine's refusals of the caller's text, as the engine raises them on the test model, and
// the profile's answers to them.

#include <gtest/gtest.h>

#include "sorrely/core/tts.h"
#include "sorrely/openai/text_refusal.h"

namespace sorrely::openai {
namespace {

// Returns what work threw, or null when it returned normally. The exception_ptr keeps the
// exception alive after the handler ends, so a table can hold it.
std::exception_ptr failure_of(const std::function<void()> &work) {
  try {
    work();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The failures come from real calls to plan, so a change in the engine's reasons or messages shows
// up here too.
TEST(TextRefusal, TheEnginesTextRefusalsAnswer400WithAStableCode) {
  const TTS tts("sorrely-3", std::filesystem::path(TESSRA_TESTDATA_DIR) / "sorrely-small", false);
  const Style style = tts.get_voice_style("M1");
  // The chunk length stays unset unless a case gives one, as only the last row does.
  const auto plan = [&](const std::string &text, std::optional<int> chunk = std::nullopt) {
    return failure_of([&] {
      SynthesisOptions options;
      options.max_chunk_length = chunk;
      tts.plan(text, style, options);
    });
  };
  struct Case {
    const char *what;
    std::exception_ptr failure;
    const char *code;
    const char *message;
  };
  // Every plan call runs while the table is built, before the loop starts. In the third text
  // \xE2\x82\xAC occurs twice, yet the message counts 2 characters, because each distinct one is
  // listed once.
  const Case cases[] = {
      {"white space", plan(" \n\t\xC2\xA0"), "empty_text", "Text cannot be empty"},
      {"too long", plan(std::string(MAX_TEXT_LENGTH + 1, 'a')), "text_too_long",
       "Text length (100001) exceeds maximum allowed length (100000). Please split your text "
       "into smaller chunks."},
      {"unsupported", plan("Price: 5\xE2\x82\xAC, \xD0\x96 and 6\xE2\x82\xAC."),
       "unsupported_characters", "Found 2 unsupported character(s): ['\xD0\x96', '\xE2\x82\xAC']"},
      {"chunk length", plan("Hello there.", 9), "invalid_chunk_length",
       "max_len must be at least 10, got 9. Very small chunks may produce poor quality speech."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto refusal = text_refusal(c.failure);
    // ASSERT rather than EXPECT, since the lines below dereference the optional.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 400);
    EXPECT_EQ(refusal->code, c.code);
    EXPECT_EQ(refusal->type, "invalid_request_error");
    EXPECT_EQ(refusal->message, c.message);
  }
}

// The rows include a null pointer, a ValueError that is not a TextError, and a thrown int, which a
// handler for std::exception would not catch.
TEST(TextRefusal, OtherFailuresKeepTheirAnswer) {
  const std::exception_ptr others[] = {
      nullptr,
      std::make_exception_ptr(ValueError("Speed must be between 0.7 and 2.0, got 3.000000.")),
      std::make_exception_ptr(RuntimeError("onnx failed")),
      std::make_exception_ptr(WorkLimitError("the text asks for up to 7 hours")),
      std::make_exception_ptr(CancelledError("stopped")),
      std::make_exception_ptr(std::bad_alloc()),
      std::make_exception_ptr(42),
  };
  for (const auto &failure : others)
    EXPECT_FALSE(text_refusal(failure));
}

} // namespace
} // namespace sorrely::openai
