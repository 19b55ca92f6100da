// The OpenAI-compatible route with the OpenAI client library for Node.js.

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace sorrely::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string run(const std::string &command) {
  std::string out;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0)
    out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(OpenAiClient, SpeechCreateGetsWavAndErrorsCarryTheEnvelope) {
  if (run("command -v node").empty())
    GTEST_SKIP() << "node is not installed";
  const fs::path package = fs::path(TESSRA_NODE_PREFIX) / "node_modules" / "openai";
  if (!fs::exists(package / "package.json")) {
    GTEST_SKIP() << "the openai package is not installed in " << TESSRA_NODE_PREFIX
                 << " (scripts/bootstrap.sh installs it)";
  }
  test_support::ServerHarness server;
  const fs::path script = fs::path(SERVER_TESTS_DIR) / "openai_client.cjs";
  const std::string output = run("node '" + script.string() + "' '" + package.string() + "' " +
                                 std::to_string(server.port()) + " 2>&1");
  json result;
  ASSERT_NO_THROW(result = json::parse(output)) << output;
  EXPECT_EQ(result["status"], 200) << output;
  EXPECT_EQ(result["content_type"], "audio/wav");
  EXPECT_EQ(result["sample_rate"], "44100");
  EXPECT_EQ(result["riff"], "RIFF");
  EXPECT_EQ(result["wave"], "WAVE");
  EXPECT_GT(result["bytes"].get<int>(), 44);
  EXPECT_EQ(result["error"]["status"], 400) << output;
  EXPECT_EQ(result["error"]["code"], "unknown_model");
  EXPECT_EQ(result["error"]["message"],
            "unknown model 'tts-1'; valid: sorrely, sorrely-2, sorrely-3");
}

TEST(OpenAiClient, StreamedBodyAndServerSentEventsAreRead) {
  if (run("command -v node").empty())
    GTEST_SKIP() << "node is not installed";
  const fs::path package = fs::path(TESSRA_NODE_PREFIX) / "node_modules" / "openai";
  if (!fs::exists(package / "package.json")) {
    GTEST_SKIP() << "the openai package is not installed in " << TESSRA_NODE_PREFIX
                 << " (scripts/bootstrap.sh installs it)";
  }
  test_support::ServerHarness server;
  // The same noise for both requests, so that both forms carry the same audio.
  server.state().adjust_synthesis = [](SynthesisOptions &options) { options.seed = 7; };
  const fs::path script = fs::path(SERVER_TESTS_DIR) / "openai_stream_client.cjs";
  const std::string output = run("node '" + script.string() + "' '" + package.string() + "' " +
                                 std::to_string(server.port()) + " 2>&1");
  json result;
  ASSERT_NO_THROW(result = json::parse(output)) << output;
  ASSERT_TRUE(result.contains("sse")) << output;
  EXPECT_EQ(result["audio"]["status"], 200);
  EXPECT_EQ(result["audio"]["content_type"], "audio/pcm");
  EXPECT_EQ(result["audio"]["sample_rate"], "44100");
  const int bytes = result["audio"]["bytes"].get<int>();
  EXPECT_GT(bytes, 44100); // three chunks and two pauses of 0.3 s
  EXPECT_EQ(result["sse"]["status"], 200);
  EXPECT_EQ(result["sse"]["content_type"], "text/event-stream");
  EXPECT_EQ(result["sse"]["types"], json::array({"speech.audio.delta", "speech.audio.delta",
                                                 "speech.audio.delta", "speech.audio.done"}));
  EXPECT_EQ(result["sse"]["bytes"], bytes);
  EXPECT_EQ(result["sse"]["same_as_audio"], true);
  EXPECT_EQ(result["sse"]["done_samples"], bytes / 2);
}

} // namespace
} // namespace sorrely::server
