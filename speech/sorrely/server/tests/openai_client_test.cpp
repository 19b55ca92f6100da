// The OpenAI-compatible route with the OpenAI client library for Node.js.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "decoders.h"
#include "server_harness.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely::server {
namespace {

namespace fs = std::filesystem;
using codec::Format;
using nlohmann::json;

// Hands the command to the shell and returns what it writes to standard output. Standard error is
// included only when the command itself adds 2>&1. The exit status from pclose is dropped, so
// callers judge by the text alone: an empty string means that the pipe could not be opened or that
// nothing was printed.
std::string run(const std::string &command) {
  std::string out;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  char buf[4096];
  std::size_t n = 0;
  // A read may be short, so exactly n bytes are appended each time; 0 ends the loop at the end of
  // the output or on an error.
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0)
    out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(OpenAiClient, SpeechCreateGetsWavAndErrorsCarryTheEnvelope) {
  // The shell prints where it finds node, or nothing when node is not on the PATH, so empty output
  // skips the test instead of failing it.
  if (run("command -v node").empty())
    GTEST_SKIP() << "node is not installed";
  const fs::path package = fs::path(TESSRA_NODE_PREFIX) / "node_modules" / "openai";
  if (!fs::exists(package / "package.json")) {
    GTEST_SKIP() << "the openai package is not installed in " << TESSRA_NODE_PREFIX
                 << " (scripts/bootstrap.sh installs it)";
  }
  test_support::ServerHarness server;
  const fs::path script = fs::path(SERVER_TESTS_DIR) / "openai_client.cjs";
  // The quotes keep a path with spaces as one argument. With 2>&1 a Node.js error lands in the
  // output shown on failure, but it also means that a stray warning breaks the parse below: the
  // script must print one JSON document and nothing else.
  const std::string output = run("node '" + script.string() + "' '" + package.string() + "' " +
                                 std::to_string(server.port()) + " 2>&1");
  json result;
  ASSERT_NO_THROW(result = json::parse(output)) << output;
  EXPECT_EQ(result["status"], 200) << output;
  EXPECT_EQ(result["content_type"], "audio/wav");
  EXPECT_EQ(result["sample_rate"], "44100");
  EXPECT_EQ(result["riff"], "RIFF");
  EXPECT_EQ(result["wave"], "WAVE");
  // A plain WAV header takes 44 bytes, so a larger body has samples after it.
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
  // Checked before the fields are read, so that a run without this part stops here with the
  // script's output.
  ASSERT_TRUE(result.contains("sse")) << output;
  EXPECT_EQ(result["audio"]["status"], 200);
  EXPECT_EQ(result["audio"]["content_type"], "audio/pcm");
  EXPECT_EQ(result["audio"]["sample_rate"], "44100");
  // At two bytes a sample, 44100 bytes are 22050 samples, half a second at 44100 Hz.
  const int bytes = result["audio"]["bytes"].get<int>();
  EXPECT_GT(bytes, 44100); // three chunks and two pauses of 0.3 s
  EXPECT_EQ(result["sse"]["status"], 200);
  EXPECT_EQ(result["sse"]["content_type"], "text/event-stream");
  EXPECT_EQ(result["sse"]["types"], json::array({"speech.audio.delta", "speech.audio.delta",
                                                 "speech.audio.delta", "speech.audio.done"}));
  EXPECT_EQ(result["sse"]["bytes"], bytes);
  EXPECT_EQ(result["sse"]["same_as_audio"], true);
  // The done event counts samples, not bytes: 88200 bytes would be reported as 44100.
  EXPECT_EQ(result["sse"]["done_samples"], bytes / 2);
}

// Binary mode keeps the encoded bytes unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string read_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The profile with the client's defaults and every format and stream form: each answer is
// decoded by a program that shares no code with the encoders (mpg123, opusdec, sox) and compared
// with the WAV answer of the same request (the same noise, so the same speech): the length within
// what the format adds (mpg123 plays a stream without LAME's info frame with 1105 samples of
// delay in front and under one frame of padding after), the lag at which they line up, and the
// waveform's normalised correlation: above 0.999 for mp3, 0.97 for opus and 0.99999 for pcm
// (codec::test::min_correlation).
TEST(OpenAiClient, TheProfileAnswersEveryFormatWithAudioThatMatchesTheWav) {
  if (run("command -v node").empty())
    GTEST_SKIP() << "node is not installed";
  const fs::path package = fs::path(TESSRA_NODE_PREFIX) / "node_modules" / "openai";
  if (!fs::exists(package / "package.json")) {
    GTEST_SKIP() << "the openai package is not installed in " << TESSRA_NODE_PREFIX
                 << " (scripts/bootstrap.sh installs it)";
  }
  test_support::HarnessOptions options;
  options.openai_compat = true;
  // Must equal the key passed to the script below, or its ordinary requests would not be
  // authorised.
  options.api_key.emplace("sk-local-test", "--api-key");
  test_support::ServerHarness server(options);
  server.state().adjust_synthesis = [](SynthesisOptions &o) { o.seed = 11; };
  // The script gets this directory as its last argument; the answers are read back from it and the
  // decoders are given it too, so it has to outlive the loop over the cases.
  const tessra::test::TempDir dir("openai-profile-client");
  const fs::path script = fs::path(SERVER_TESTS_DIR) / "openai_profile_client.cjs";
  const std::string output =
      run("node '" + script.string() + "' '" + package.string() + "' " +
          std::to_string(server.port()) + " sk-local-test '" + dir.path().string() + "' 2>&1");
  json result;
  ASSERT_NO_THROW(result = json::parse(output)) << output;
  ASSERT_FALSE(result.contains("failed")) << output;
  EXPECT_EQ(result["models"], json({"sorrely-3", "tts-1", "tts-1-hd", "gpt-4o-mini-tts"}));

  // One answer to check. The name is both its key in the script's result and, with underscores
  // turned into hyphens, its file name. An empty rate means that no sample rate is compared, and
  // the flag selects the delay and padding allowed for mp3 without an info frame.
  struct Case {
    const char *name;
    Format format;
    const char *content_type;
    const char *rate;
    bool stream_without_info_frame;
  };
  const Case cases[] = {
      {"default", Format::kMp3, "audio/mpeg", "44100", false},
      {"mp3", Format::kMp3, "audio/mpeg", "44100", false},
      {"opus", Format::kOpus, "audio/opus", "48000", false},
      {"pcm", Format::kPcm, "audio/pcm", "24000", false},
      {"stream_mp3", Format::kMp3, "audio/mpeg", "44100", true},
      {"stream_opus", Format::kOpus, "audio/opus", "48000", false},
      {"stream_pcm", Format::kPcm, "audio/pcm", "24000", false},
      {"sse_mp3", Format::kMp3, "text/event-stream", "", true},
      {"sse_pcm", Format::kPcm, "text/event-stream", "", false},
  };
  ASSERT_EQ(result["wav"]["status"], 200) << output;
  const codec::test::Audio wav =
      codec::test::decode_independently(Format::kWav, read_bytes(dir.path() / "wav"), dir.path());
  ASSERT_EQ(wav.rate, 44100);
  ASSERT_GT(wav.samples.size(), 44100u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const json &seen = result[c.name];
    EXPECT_EQ(seen["status"], 200) << output;
    EXPECT_EQ(seen["content_type"], c.content_type);
    if (*c.rate) {
      EXPECT_EQ(seen["sample_rate"], c.rate);
    }
    // Looked up only when present: seen is const, and operator[] on a const json must not be given
    // a missing key.
    if (seen.contains("pieces")) {
      EXPECT_GE(seen["pieces"].get<int>(), 2); // two chunks of text
    }
    if (seen.contains("deltas")) {
      EXPECT_GE(seen["deltas"].get<int>(), 2);
      EXPECT_EQ(seen["last"], "speech.audio.done");
    }
    std::string file = c.name;
    // For example, "stream_mp3" is read from the file "stream-mp3".
    std::replace(file.begin(), file.end(), '_', '-');
    const codec::test::Audio decoded =
        codec::test::decode_independently(c.format, read_bytes(dir.path() / file), dir.path());
    const int rate = codec::output_rate(c.format, 44100);
    ASSERT_EQ(decoded.rate, rate);
    // Lengths and lags are counted in samples, so the reference must have the decoded audio's
    // rate: the WAV is used as it is at 44100 and resampled for the others.
    const std::vector<float> reference =
        rate == 44100 ? wav.samples
                      : codec::test::resample_with_sox(wav.samples, 44100, rate, dir.path());
    const int delay = c.stream_without_info_frame ? 576 + 529 : 0;
    // Worked out in double because unsigned sizes would wrap when the decoded audio is the
    // shorter. With 100000 reference samples, a streamed mp3 of 101500 gives 101500 - 1105 -
    // 100000 = 395, within the one frame of 1152 allowed.
    const double extra =
        static_cast<double>(decoded.samples.size()) - delay - static_cast<double>(reference.size());
    EXPECT_GE(extra, -1.0);
    EXPECT_LE(extra, c.stream_without_info_frame ? 1152.0 : 1.0);
    // Only lags within 64 samples of the expected delay are tried: 1041 to 1169 for mp3 without an
    // info frame, -64 to 64 otherwise. A larger shift shows up as a poor correlation.
    const codec::test::Match m =
        codec::test::best_match(reference, decoded.samples, delay - 64, delay + 64);
    // mp3 and pcm must line up to the sample; only opus is given some tolerance.
    EXPECT_LE(std::abs(m.lag - delay), c.format == Format::kOpus ? codec::test::kOpusMaxLag : 0);
    EXPECT_GT(m.correlation, codec::test::min_correlation(c.format));
  }
  // A refusal of the text is not a server error, which the client would have sent twice more.
  EXPECT_EQ(result["empty_text"]["status"], 400);
  EXPECT_EQ(result["empty_text"]["code"], "empty_text");
  EXPECT_EQ(result["aac"]["status"], 400);
  EXPECT_EQ(result["aac"]["code"], "unsupported_response_format");
  // Shows that the key is still demanded when the profile is on.
  EXPECT_EQ(result["wrong_key"]["status"], 401);
  EXPECT_EQ(result["wrong_key"]["code"], "invalid_api_key");
}

} // namespace
} // namespace sorrely::server
