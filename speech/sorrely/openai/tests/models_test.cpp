// The profile's model names and its two model listings.

#include <gtest/gtest.h>

#include "sorrely/openai/models.h"

namespace sorrely::openai {
namespace {

// The match is exact: "TTS-1" and "tts-1 " are refused, and so is "sorrely-2", which
// known_model_names lists but which is not the model served here.
TEST(ProfileModels, OpenAiNamesStandForTheServedModel) {
  struct Case {
    const char *model;
    bool served;
  };
  const Case cases[] = {
      {"tts-1", true},      {"tts-1-hd", true}, {"gpt-4o-mini-tts", true}, {"sorrely-3", true},
      {"sorrely-2", false}, {"TTS-1", false},   {"tts-1 ", false},         {"", false},
      {"whisper-1", false}, {"gpt-4o", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(names_served_model(c.model, "sorrely-3"), c.served) << c.model;
  // Comparing the whole vector fixes the order as well as the names.
  const std::vector<std::string> names = known_model_names();
  EXPECT_EQ(names, (std::vector<std::string>{"sorrely", "sorrely-2", "sorrely-3", "tts-1",
                                             "tts-1-hd", "gpt-4o-mini-tts"}));
}

TEST(ProfileModels, ListingsHaveOpenAisShapesWithTheServedModelFirst) {
  // Comparing the dumped text also checks the order of the keys, which a comparison of parsed
  // objects could miss.
  EXPECT_EQ(
      models_list("sorrely-2", 1700000000).dump(),
      R"({"object":"list","data":[)"
      R"({"id":"sorrely-2","object":"model","created":1700000000,"owned_by":"sorrely"},)"
      R"({"id":"tts-1","object":"model","created":1700000000,"owned_by":"sorrely"},)"
      R"({"id":"tts-1-hd","object":"model","created":1700000000,"owned_by":"sorrely"},)"
      R"({"id":"gpt-4o-mini-tts","object":"model","created":1700000000,"owned_by":"sorrely"}]})");
  // Another served model than above, so the first id has to come from the argument.
  EXPECT_EQ(audio_models_list("sorrely-3").dump(),
            R"({"models":[{"id":"sorrely-3"},{"id":"tts-1"},{"id":"tts-1-hd"},)"
            R"({"id":"gpt-4o-mini-tts"}]})");
}

} // namespace
} // namespace sorrely::openai
