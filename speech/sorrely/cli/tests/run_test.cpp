// Runs of the real `sorrely` program against the small committed model.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <portaudio.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "sorrely/config/config.h"
#include "sorrely/core/tts.h"
#include "sorrely/progress/progress_text.h"
#include "tessra/testing/fake_hub.h"
#include "tessra/testing/loopback.h"
#include "tessra/testing/services.h"
#include "tessra/testing/temp_dir.h"

// POSIX leaves it to the program to declare this variable.
extern "C" char **environ;

namespace sorrely::cli {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// Reads the bytes unchanged. A file that does not exist gives an empty string, which the polling
// loops below rely on while the child has not yet created its output.
std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the program as a child process with its output in files of a temporary directory, private
// to each test. Runs within one test reuse the same two files, so a test must keep the returned
// Run, not the files.
class RunTest : public ::testing::Test {
protected:
  struct Run {
    // The exit status, or 128 plus the signal number for a killed program; -1 if it could not be
    // started.
    int status = -1;
    // Set by interrupt_at only. It is needed there because exit status 130 and death by SIGINT
    // (128 + 2) give the same number in status.
    bool killed_by_signal = false;
    std::string out, err;
  };

  void SetUp() override { fs::create_directories(tmp_ / "home"); }

  // The environment of every run: the small model as the cache, a private HOME, and a hub
  // address where nothing listens, so that no run can reach the network.
  std::vector<std::string> environment(const Env &overrides) const {
    // These are defaults: an override replaces the value, and an override of nullopt removes the
    // variable from the child's environment altogether.
    Env vars = {{"SORRELY_CACHE_DIR", SORRELY_SMALL_MODEL_DIR},
                {"HOME", (tmp_ / "home").string()},
                {"HF_ENDPOINT", "http://127.0.0.1:9"}};
    for (const auto &[k, v] : overrides)
      vars[k] = v;
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // Inherited settings of the program and of the hub are dropped so that the developer's shell
      // cannot change a result. Names set in vars are skipped too, since they are added below and
      // would otherwise appear twice.
      if (name.rfind("SORRELY_", 0) == 0 || name.rfind("HF_", 0) == 0 || vars.count(name))
        continue;
      env.push_back(entry);
    }
    for (const auto &[k, v] : vars) {
      if (v)
        env.push_back(k + "=" + *v);
    }
    return env;
  }

  // Returns without waiting. The caller has to reap the child with waitpid; -1 means that nothing
  // was started.
  pid_t spawn(const std::vector<std::string> &args, const Env &overrides, const fs::path &out,
              const fs::path &err) const {
    std::vector<std::string> argv_strings = {SORRELY_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    // The pointers refer into argv_strings, which must not grow or be destroyed before posix_spawn
    // has returned. The same holds for envp and env_strings below.
    std::vector<char *> argv;
    for (auto &a : argv_strings)
      argv.push_back(a.data());
    // The system finds the end of the argument list by this null pointer; the environment list
    // ends the same way.
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = environment(overrides);
    std::vector<char *> envp;
    for (auto &e : env_strings)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so a run cannot wait for the keyboard.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncation removes what an earlier run of the same test left in the file.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // An EXPECT and not an ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    return rc == 0 ? pid : -1;
  }

  // Runs the program to its end (killed after a minute, which fails the test).
  Run run(const std::vector<std::string> &args, const Env &overrides = {}) const {
    // Output goes to files rather than pipes, so a program that prints a lot cannot block on a
    // full pipe while this process merely waits.
    const fs::path out = tmp_ / "stdout", err = tmp_ / "stderr";
    Run r;
    const pid_t pid = spawn(args, overrides, out, err);
    if (pid < 0)
      return r;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG the call gives 0 while the child runs and its pid once it has ended, at which
    // point status is filled in and the child is reaped.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // The killed child still has to be reaped; this also replaces status with the signal that
        // ended it.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "sorrely did not finish within a minute";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  // Runs the program and interrupts it (SIGINT, as Ctrl-C) once its output shows `marker`,
  // which must come within a minute; the run must then end within ten seconds.
  Run interrupt_at(const std::vector<std::string> &args, const std::string &marker) const {
    const fs::path out = tmp_ / "stdout", err = tmp_ / "stderr";
    Run r;
    const pid_t pid = spawn(args, {}, out, err);
    if (pid < 0)
      return r;
    int status = 0;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // waitpid comes first so that an exit is noticed before the output is read again. Once it has
    // returned the pid the child is reaped and must not be signalled, as the number may belong to
    // another process.
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) &&
           read_file(out).find(marker) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended) {
      ADD_FAILURE() << "sorrely ended before it printed " << marker;
    } else {
      kill(pid, SIGINT);
      // A new deadline: the time spent waiting for the marker does not count against the ten
      // seconds.
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          ADD_FAILURE() << "sorrely did not end after the interrupt";
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Separates a program that handled the interrupt and returned 130 from one that the signal
    // ended.
    r.killed_by_signal = WIFSIGNALED(status);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  // Owns the directory and must be declared before tmp_, which is initialised from it.
  tessra::test::TempDir dir_{"sorrely-cli"};
  const fs::path tmp_ = dir_.path();
};

// A text that keeps the small model busy for seconds and gives seconds of audio.
std::string long_text() {
  std::string text;
  // 60 sentences of 49 characters with their blank make 2940 characters, far below the limit of
  // 100000.
  for (int i = 0; i < 60; ++i)
    text += "This sentence keeps the engine busy for a while. ";
  return text;
}

struct Wav {
  // Zeroed because libsndfile expects the format field to be 0 when a file is opened for reading.
  SF_INFO info{};
  std::vector<float> samples;
};

// Gives nullopt for a file that is missing or that libsndfile does not recognise, so a test can
// assert on the result before it looks at the header.
std::optional<Wav> read_wav(const fs::path &path) {
  Wav w;
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &w.info);
  if (f == nullptr)
    return std::nullopt;
  // A frame is one sample for each channel, so the buffer needs frames * channels floats although
  // the read below counts in frames.
  w.samples.resize(static_cast<std::size_t>(w.info.frames * w.info.channels));
  sf_readf_float(f, w.samples.data(), w.info.frames);
  sf_close(f);
  return w;
}

// The largest absolute sample, 0 for an empty list. A result above 0 shows that the audio is not
// pure silence.
float peak(const std::vector<float> &samples) {
  float m = 0;
  for (float s : samples)
    m = std::max(m, std::fabs(s));
  return m;
}

// An empty part is found in any text. The tables below use "" for a stream about which a row
// expects nothing.
bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

bool ends_with(const std::string &text, const std::string &end) {
  // The size test must come first: with a shorter text the subtraction would wrap around to a huge
  // position.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(RunTest, TtsWritesAMonoSixteenBitWav) {
  // The directory "nested" does not exist before the first run, so the program has to create it.
  const fs::path wav = tmp_ / "nested" / "out.wav";
  for (const char *command : {"tts", "synthesize"}) {
    SCOPED_TRACE(command);
    // Removes the file of the previous command, so that each one must write its own. On the first
    // pass nothing is there, which is no error.
    fs::remove(wav);
    const Run r = run({command, "Hello, welcome to the world!", "-o", wav.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Loading model (sorrely-3)...\n   -> Model loaded in ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Loading voice style (M1)...\n   -> Voice style loaded in "));
    EXPECT_TRUE(contains(r.out, "Generating speech (lang=auto)...\n   -> Speech generated in "));
    EXPECT_TRUE(contains(r.out, "s audio to " + wav.string() + "...\n   -> Audio saved to " +
                                    wav.string() + "\n"));
    const auto w = read_wav(wav);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->info.channels, 1);
    EXPECT_EQ(w->info.samplerate, 44100);
    // Exact equality fixes the container and the sample type together.
    EXPECT_EQ(w->info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // 4410 frames are a tenth of a second at 44100 Hz, enough to tell speech from a header with
    // next to no data.
    EXPECT_GT(w->info.frames, 4410);
    EXPECT_GT(peak(w->samples), 0.0f);
  }
}

TEST_F(RunTest, VerboseTtsShowsTheTextAndLogsAtInfo) {
  const fs::path wav = tmp_ / "v.wav";
  // The tab in the text matters: it makes the processed text differ from the original, so that
  // both are shown.
  const Run r = run({"t", "Hello\tthere, friend!", "-o", wav.string(), "-v", "--lang", "en",
                     "--silence-duration", "0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "🎤 Generating speech: Hello\tthere, friend!...\n"));
  EXPECT_TRUE(contains(r.out, "Processing text...\n   -> Text processed in "));
  EXPECT_TRUE(contains(r.out, "   Original: Hello\tthere, friend!\n"));
  EXPECT_TRUE(contains(r.out, "   Preprocessed: ")) << "the tab is normalised away";
  EXPECT_TRUE(contains(r.out, "Generating speech (lang=en)..."));
  // The log goes to standard error, apart from the progress lines on standard output.
  EXPECT_TRUE(contains(r.err, "INFO: ")) << r.err;
  EXPECT_TRUE(read_wav(wav).has_value());
}

TEST_F(RunTest, CustomStylePathWinsOverTheVoiceName) {
  const std::string style = std::string(SORRELY_SMALL_MODEL_DIR) + "/voice_styles/F2.json";
  // The voice name does not exist, so the run would fail if it were looked up at all.
  const Run r = run({"tts", "Good morning.", "-o", (tmp_ / "c.wav").string(), "--voice",
                     "NoSuchVoice", "--custom-style-path", style});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Loading voice style (" + style + ")..."));
}

// The length of the small model's speech follows the voice's pace, the speed and the silences
// exactly, so the written file shows which of them reached the engine.
TEST_F(RunTest, TheVoiceAndTheSettingsReachTheEngine) {
  // The same engine on the same model inside the test supplies the expected lengths, so no frame
  // counts are written down here.
  const TTS tts("sorrely-3", fs::path(SORRELY_SMALL_MODEL_DIR), false);
  const std::string text = "Hello there. How are you today?";
  const std::string styles = std::string(SORRELY_SMALL_MODEL_DIR) + "/voice_styles/";
  // Counts samples, which equals the frames of the written file because the audio is mono.
  const auto engine_frames = [&](const std::string &voice, const SynthesisOptions &options) {
    return static_cast<long long>(
        tts.synthesize(text, tts.get_voice_style(voice), options).wav.data.size());
  };
  SynthesisOptions fast;
  fast.speed = 2.0;
  SynthesisOptions long_silence;
  // The sentences have 12 and 18 characters, 31 when joined, so a limit of 20 separates them. The
  // gap of 1.5 s then adds 66150 samples, which makes the effect of both options measurable.
  long_silence.max_chunk_length = 20;
  long_silence.silence_duration = 1.5;
  const struct {
    std::vector<std::string> args;
    // The voice the engine is expected to use. In the second row this is F4, from the style file,
    // although the command line also names F3.
    std::string voice;
    SynthesisOptions options;
  } cases[] = {
      {{"--voice", "F3"}, "F3", {}},
      {{"--voice", "F3", "--custom-style-path", styles + "F4.json"}, "F4", {}},
      {{"--speed", "2"}, "M1", fast},
      {{"--max-chunk-length", "20", "--silence-duration", "1.5"}, "M1", long_silence},
  };
  // The length with no option given, as the baseline for the check in the loop.
  const long long plain = engine_frames("M1", {});
  const fs::path wav = tmp_ / "s.wav";
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"tts", text, "-o", wav.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Run r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto w = read_wav(wav);
    ASSERT_TRUE(w.has_value());
    const long long expected = engine_frames(c.voice, c.options);
    // If a setting left the length unchanged, the comparison below would pass even when the option
    // was lost on the way.
    ASSERT_NE(expected, plain) << "this setting must change the length on the small model";
    EXPECT_EQ(w->info.frames, expected);
  }
}

// `-o -` streams the speech to standard output as it is made; every line of progress then goes
// to standard error, so that the output is the audio alone.
TEST_F(RunTest, TtsToStandardOutputWritesAWavStreamOrBarePcm) {
  const TTS tts("sorrely-3", fs::path(SORRELY_SMALL_MODEL_DIR), false);
  // Sentences of 12, 18 and 13 characters; no two fit into 20 together, which gives the three
  // chunks that the verbose run counts as [3/3].
  const std::string text = "Hello there. How are you today? Fine, thanks.";
  SynthesisOptions options;
  options.max_chunk_length = 20;
  options.silence_duration = 0.5;
  const auto expected = static_cast<long long>(
      tts.synthesize(text, tts.get_voice_style("F2"), options).wav.data.size());
  // The list ends with "-o" on purpose: whatever with() appends starts with the output target.
  const std::vector<std::string> args = {
      "tts", text, "--voice", "F2", "--max-chunk-length", "20", "--silence-duration", "0.5", "-o"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = args;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };

  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    const Run r =
        run(with(verbose ? std::vector<std::string>{"-", "-v"} : std::vector<std::string>{"-"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. A single progress line ahead of the header would fail it.
    ASSERT_EQ(r.out.rfind("RIFF", 0), 0u) << r.out.substr(0, 200);
    EXPECT_FALSE(contains(r.out, "Loading model"));
    EXPECT_TRUE(contains(r.err, "Loading model (sorrely-3)...\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "s audio written to standard output\n")) << r.err;
    if (verbose) {
      EXPECT_TRUE(contains(r.err, "[3/3] Processing chunk... ")) << r.err;
      EXPECT_FALSE(contains(r.out, "Processing chunk"));
    }
    const fs::path copy = tmp_ / "stdout.wav";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read back.
    std::ofstream(copy, std::ios::binary) << r.out;
    const auto w = read_wav(copy);
    ASSERT_TRUE(w.has_value()) << "libsndfile cannot read the stream";
    EXPECT_EQ(w->info.channels, 1);
    EXPECT_EQ(w->info.samplerate, 44100);
    EXPECT_EQ(w->info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The streamed chunks and silences must add up to the same length as the engine's result made
    // in one piece.
    EXPECT_EQ(w->info.frames, expected);
    EXPECT_GT(peak(w->samples), 0.0f);
  }

  const Run raw = run(with({"-", "--raw"}));
  ASSERT_EQ(raw.status, 0) << raw.err;
  // Without a header each mono sample of 16 bits takes two bytes, so the size alone shows that
  // nothing else was written.
  EXPECT_EQ(static_cast<long long>(raw.out.size()), 2 * expected);
  EXPECT_NE(raw.out.substr(0, 4), "RIFF");

  // The raw form applies to a named file as well, not just to standard output.
  const fs::path file = tmp_ / "speech.pcm";
  const Run to_file = run(with({file.string(), "--raw"}));
  ASSERT_EQ(to_file.status, 0) << to_file.out;
  EXPECT_EQ(static_cast<long long>(fs::file_size(file)), 2 * expected);
}

TEST_F(RunTest, EnglishOnlyModelIgnoresALanguageCode) {
  const Run r = run({"tts", "Good morning.", "-o", (tmp_ / "e.wav").string(), "--model", "sorrely",
                     "--lang", "ko"});
  // The test before the model name matters: "ko" is a valid code for the parser, and the
  // English-only model must carry on without it.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Loading model (sorrely)..."));
}

TEST_F(RunTest, EngineErrorsPrintTheMessageAndExitWithOne) {
  const fs::path wav = tmp_ / "never.wav";
  // A voice style nested far deeper than any real one (the loader refuses it as malformed).
  const fs::path deep = tmp_ / "deep.json";
  // 200000 nested arrays would exhaust the stack of a parser that recurses without a limit; a
  // crash would show as a status above 128 instead of 1.
  std::ofstream(deep) << R"({"style_dp":{"dims":[1],"data":[0]},"style_ttl":{"dims":[1],"data":)"
                      << std::string(200000, '[') << "0" << std::string(200000, ']') << "}}";
  struct Case {
    std::vector<std::string> args;
    std::string message;        // the "❌ Error: " line must start with this
    const char *printed_before; // a progress line that comes before the failure
  } cases[] = {
      {{"tts", "Hello.", "-o", wav.string(), "--custom-style-path", deep.string()},
       "❌ Error: Voice style file is malformed at " + deep.string() +
           ". Please check the file format.\n",
       "Loading voice style ("},
      // Control characters in the text are named as escapes, not written to the terminal.
      {{"tts", "Hi\x01 there\x1b.", "-o", wav.string()},
       "❌ Error: Found 2 unsupported character(s): ['\\x01', '\\x1b']\n",
       "Generating speech (lang=auto)..."},
      {{"tts", "Hello.", "-o", wav.string(), "--speed", "2.5"},
       "❌ Error: ",
       "   -> Voice style loaded in "},
      {{"tts", "Hello.", "-o", wav.string(), "--max-chunk-length", "5"},
       "❌ Error: max_len must be at least 10, got 5. Very small chunks may produce poor quality "
       "speech.",
       "Generating speech (lang=auto)..."},
      // A count too large for an int gets the engine's range message, not an argument error.
      {{"tts", "Hello.", "-o", wav.string(), "--steps", "99999999999999999999"},
       "❌ Error: total_steps must be between 1 and 100, got 99999999999999999999. Higher values "
       "= better quality but slower.\n",
       "Generating speech (lang=auto)..."},
      {{"tts", "Hello.", "-o", wav.string(), "--steps", "-3000000000"},
       "❌ Error: total_steps must be between 1 and 100, got -3000000000.",
       "   -> Voice style"},
      {{"tts", "Hello.", "-o", wav.string(), "--steps", "0"},
       "❌ Error: total_steps must be between 1 and 100, got 0.",
       "   -> Voice style"},
      {{"tts", "Hello.", "-o", wav.string(), "--voice", "Nobody"},
       "❌ Error: ",
       "Loading voice style (Nobody)..."},
      {{"tts", "   ", "-o", wav.string()}, "❌ Error: Text cannot be empty", ""},
      {{"tts", "bad \xC3\x28 text", "-o", wav.string()}, "❌ Error: ", ""},
      {{"say", "bad \xFF text"}, "❌ Error: ", ""},
      {{"tts", "Hello.", "-o", (tmp_ / "x.unknownformat").string()}, "❌ Error: ", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Run r = run(c.args);
    // Status 1 is for errors found while running, as opposed to 2 for a command line the parser
    // refuses.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto at = r.out.find(c.message);
    // Has to stop the test, because the position is used below and would be meaningless if the
    // message was not found.
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.printed_before), std::string::npos);
    // Checks the order: the progress line comes first, then the error. For rows with "" the
    // position is 0 and the check holds trivially.
    EXPECT_LE(r.out.find(c.printed_before), at);
    EXPECT_FALSE(fs::exists(wav));
  }
  // The speed failure comes from the engine with its own message, after model and voice loaded.
  const Run speed = run({"tts", "Hello.", "-o", wav.string(), "--speed", "2.5"});
  EXPECT_TRUE(contains(speed.out, "2.5")) << speed.out;
}

TEST_F(RunTest, TextsUpToTheLengthLimitGetTheEnginesMessages) {
  // The whole text stands on the command line while the runtime sets itself up; its telemetry,
  // even when the user's environment asks for it, must neither see it nor leave files behind.
  const fs::path wav = tmp_ / "never.wav";
  // One short of the limit of 100000. Adding the two-byte character gives 100000 characters but
  // 100001 bytes, so it must pass the length check and fail as unsupported; adding "aa" gives
  // 100001 characters and fails on length.
  const std::string body(99999, 'a');
  const struct {
    std::string text;
    const char *message;
  } cases[] = {
      {body + "\xD0\x96", "❌ Error: Found 1 unsupported character(s): ['\xD0\x96']\n"},
      {body + "aa", "❌ Error: Text length (100001) exceeds maximum allowed length (100000). "
                    "Please split your text into smaller chunks.\n"},
  };
  for (const auto &c : cases) {
    // The variable is set to the value that asks for telemetry, so the check on the home folder
    // below means something.
    const Run r = run({"tts", c.text, "-o", wav.string()}, {{"ORT_DISABLE_TELEMETRY", "0"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.out, "   -> Model loaded in ")) << r.out.substr(0, 500);
    EXPECT_TRUE(contains(r.out, c.message)) << r.out.substr(r.out.size() - 300);
  }
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(fs::exists(tmp_ / "home" / ".cache")) << "the runtime's telemetry store";
}

TEST_F(RunTest, TextThatAsksForTooMuchAudioIsRefusedBeforeAnyWork) {
  const fs::path wav = tmp_ / "never.wav";
  std::string text;
  // The phrase has 10 characters, so 2000 copies are joined, each a chunk of its own at the limit
  // of 10. The 1999 gaps of 10 s come to 19990 s, about 5 h 33 min, so the estimate passes 6 h
  // only by counting speech as well.
  while (text.size() < 20000)
    text += "Hi there. ";
  // Two thousand chunks with ten seconds of silence between them: over five hours of silence.
  const auto start = std::chrono::steady_clock::now();
  const Run r = run(
      {"tts", text, "-o", wav.string(), "--max-chunk-length", "10", "--silence-duration", "10"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "❌ Error: the text asks for up to ")) << r.out;
  EXPECT_TRUE(contains(r.out, "the limit is 6h 0m")) << r.out;
  EXPECT_FALSE(fs::exists(wav));
  // Far less time than hours of audio would take to make, so the refusal must have come before
  // synthesis.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The largest resident size of the program (the only child this test waited for).
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  // Linux reports this figure in KiB, so the limit is 500 MiB. The silence alone, held as float
  // samples at 44100 Hz, would need about 3.5 GB.
  EXPECT_LT(usage.ru_maxrss, 500 * 1024) << "KiB";
}

TEST_F(RunTest, ListVoicesAndInfoDescribeTheModel) {
  const Run voices = run({"lv"});
  ASSERT_EQ(voices.status, 0) << voices.out << voices.err;
  std::string expected = "📢 Available voice styles (10):\n\n";
  // Listed in the order in which the program must print them, since the output is compared as a
  // whole.
  for (const char *n : {"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"}) {
    expected += std::string("  • ") + n + "\n";
  }
  EXPECT_EQ(voices.out, expected);
  EXPECT_EQ(voices.err, "") << "these commands set up no log output";

  const Run info = run({"info"});
  ASSERT_EQ(info.status, 0) << info.out << info.err;
  // Also an exact comparison: the model directory is printed as it was given in the environment.
  EXPECT_EQ(info.out, std::string("ℹ️  Sorrely Model Information\n\nModel directory: ") +
                          SORRELY_SMALL_MODEL_DIR +
                          "\nSample rate: 44100 Hz\n\nAvailable voice styles: F1, F2, F3, F4, "
                          "F5, M1, M2, M3, M4, M5\n");
}

TEST_F(RunTest, ExitStatusesOfTheEntryPoint) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *out_part;
    const char *err_part;
  } cases[] = {
      {{"version"}, 0, "sorrely 1.3.1\n", ""},
      {{"v"}, 0, "sorrely 1.3.1\n", ""},
      {{}, 1, "Available commands", ""},
      {{"--help"}, 0, "Examples:", ""},
      {{"tts", "Hello."}, 2, "", "usage: sorrely tts"},
      {{"say", "Hello.", "--lang", "xx"}, 2, "", "xx"},
      {{"bogus"}, 2, "", "error"},
  };
  // Each row checks both streams. A command line without a command prints the help to standard
  // output but still ends with 1, whereas asking for help ends with 0.
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Run r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.out_part)) << r.out;
    EXPECT_TRUE(contains(r.err, c.err_part)) << r.err;
  }
}

TEST_F(RunTest, MissingModelWithoutNetworkFailsWithTheDownloadError) {
  // The folder does not exist, so the program has to try a download, and the default hub address
  // refuses the connection.
  const Run r = run({"list-voices"}, {{"SORRELY_CACHE_DIR", (tmp_ / "empty").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "❌ Error: Failed to download model from Quillmere/sorrely-3. "
                              "Please check your internet connection and try again. Error: "))
      << r.out;
  // The download is collected in a sibling folder named after the cache, with a dot before and
  // ".tmp" after. A failure must take it away again.
  EXPECT_FALSE(fs::exists(tmp_ / ".empty.tmp"));
}

TEST_F(RunTest, DownloadFetchesAgainIntoACompleteCache) {
  const fs::path cache = tmp_ / "cache";
  // Starts from a full cache, in which a normal run would find what it needs; the command has to
  // download all the same.
  fs::copy(SORRELY_SMALL_MODEL_DIR, cache, fs::copy_options::recursive);
  tessra::test::FakeHub hub;
  std::map<std::string, std::string> files;
  // The content is marked with "new ", so a file that was replaced can be told from the copied
  // one. The hub offers no voice styles, which matters for the check on M1 below.
  for (const auto &rel : get_all_onnx_module_relative_paths())
    files[rel] = "new " + rel;
  hub.add_repo("Quillmere/sorrely-3", get_model_config("sorrely-3").revision, files);

  const Run ok =
      run({"download"}, {{"SORRELY_CACHE_DIR", cache.string()}, {"HF_ENDPOINT", hub.endpoint()}});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out,
            "📥 Downloading Sorrely model...\n✅ Model downloaded to: " + cache.string() + "\n");
  EXPECT_EQ(read_file(cache / "onnx/vocoder.onnx"), "new onnx/vocoder.onnx");
  EXPECT_TRUE(fs::exists(cache / "voice_styles/M1.json")) << "entries the download lacks stay";

  // HF_ENDPOINT is not overridden here, so the default address applies and the download fails.
  const Run failed = run({"d"}, {{"SORRELY_CACHE_DIR", cache.string()}}); // nothing listens
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(contains(failed.out, "❌ Download failed: Failed to download model from "
                                   "Quillmere/sorrely-3. Please check your internet connection"))
      << failed.out;
  // The files of the successful download survive the failed one.
  EXPECT_EQ(read_file(cache / "onnx/vocoder.onnx"), "new onnx/vocoder.onnx");
}

// ---- downloads with progress
// ---------------------------------------------------------------------

// Every file of the small model by repository path, as a hub would serve it.
std::map<std::string, std::string> small_model_files() {
  // The same map is served by the hub and later compared with tree(), so equality covers names and
  // contents at once.
  std::map<std::string, std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(SORRELY_SMALL_MODEL_DIR)) {
    if (e.is_regular_file())
      files[fs::relative(e.path(), SORRELY_SMALL_MODEL_DIR).string()] = read_file(e.path());
  }
  return files;
}

// Every regular file under dir, by relative path, with its content.
std::map<std::string, std::string> tree(const fs::path &dir) {
  std::map<std::string, std::string> out;
  // Folders are left out, so an empty one does not show in a comparison.
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return out;
}

// The hub of these tests: the small model, its text encoder (253 kB) sent slowly with its size
// announced, the vector estimator (77 kB) sent slowly without one.
struct SlowHub {
  tessra::test::FakeHub hub;
  // Initialised before the constructor body runs, which hands it to the hub; tests then read it as
  // the expected content.
  std::map<std::string, std::string> files = small_model_files();
  SlowHub() {
    hub.add_repo("Quillmere/sorrely-3", get_model_config("sorrely-3").revision, files);
    // About 253 kB in pieces of 16 KiB makes 16 pieces, 30 ms apart: roughly half a second, time
    // enough for several progress updates.
    hub.pace_file("onnx/text_encoder.onnx", 16 * 1024, std::chrono::milliseconds(30));
    // The final false withholds the size, so progress for this file can show neither a share nor a
    // time left.
    hub.pace_file("onnx/vector_estimator.onnx", 8 * 1024, std::chrono::milliseconds(30), false);
  }
};

TEST_F(RunTest, FirstRunDownloadsTheModelWithAPlainLinePerFileWhenStderrIsNoTerminal) {
  SlowHub slow;
  const fs::path cache = tmp_ / "cache", wav = tmp_ / "out.wav";
  const Run r = run({"tts", "Hello.", "-o", wav.string()},
                    {{"SORRELY_CACHE_DIR", cache.string()}, {"HF_ENDPOINT", slow.hub.endpoint()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(wav));
  // Equality also rules out extra files, such as partial downloads left in the cache.
  EXPECT_EQ(tree(cache), slow.files);
  const std::size_t n = slow.files.size();
  EXPECT_TRUE(contains(r.err, "Downloading " + std::to_string(n) + " files\n")) << r.err;
  std::uint64_t total = 0;
  for (const auto &[path, content] : slow.files) {
    // Summed from the contents, because the last line must report the size of all files together.
    total += content.size();
    // "[3/16] onnx/text_encoder.onnx  253.1 kB in 0.5 s (...)"
    EXPECT_TRUE(contains(r.err, "/" + std::to_string(n) + "] " + path + "  " +
                                    progress::format_bytes(content.size()) + " in "))
        << path << "\n"
        << r.err;
  }
  EXPECT_TRUE(contains(r.err, "Downloaded " + std::to_string(n) + " files, " +
                                  progress::format_bytes(total) + " in "))
      << r.err;
  EXPECT_FALSE(contains(r.err, "\r")) << "no status line outside a terminal";
  // One line per file, the first and the total: nothing in between.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(n + 2)) << r.err;
  // Standard output keeps the normal lines of the command, free of any mention of the download.
  EXPECT_EQ(r.out.find("Download"), std::string::npos) << "progress goes to standard error";
}

// Runs sorrely with its standard streams on a pseudo-terminal 100 columns wide, as in a terminal
// window, and returns everything it wrote there and its exit status.
std::pair<std::string, int> run_on_terminal(const std::vector<std::string> &args,
                                            const std::vector<std::string> &env_strings) {
  // All strings and pointer lists are prepared before the fork, so the child has nothing left to
  // allocate. That matters if this process has other threads, one of which might hold the
  // allocator's lock at that moment.
  std::vector<std::string> argv_strings = {SORRELY_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char *> argv, envp;
  for (auto &a : argv_strings)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (auto &e : env_strings)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  winsize size{};
  size.ws_row = 40;
  // Without a size the terminal would report 0 columns. The width leaves room for the longest
  // status line the test expects.
  size.ws_col = 100;
  int master = -1;
  // The child gets the other side of the terminal as input, output and error, so the text read
  // here holds both output streams in the order written.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  // The child replaces itself at once. If that fails it leaves by _exit, which skips the exit
  // handlers and buffered output copied from the test process.
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return {"", -1};
  }
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Checked on each pass, also while output keeps coming, so a program that prints without end
    // is stopped too.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "sorrely did not finish within a minute";
      kill(pid, SIGKILL);
      break;
    }
    // A timeout of 100 ms or an interrupted call leads back to the deadline check instead of a
    // read that might block.
    if (::poll(&p, 1, 100) <= 0)
      continue;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0)
      break; // EIO: every holder of the terminal's other side has gone
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  // Reaped only after the output has been drained. Waiting first could hang, with the child
  // blocked on a full terminal buffer.
  waitpid(pid, &status, 0);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

TEST_F(RunTest, DownloadOnATerminalRedrawsOneStatusLineInPlaceForEachFile) {
  SlowHub slow;
  const fs::path cache = tmp_ / "cache";
  const auto [out, status] = run_on_terminal(
      {"download"},
      environment({{"SORRELY_CACHE_DIR", cache.string()}, {"HF_ENDPOINT", slow.hub.endpoint()}}));
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(tree(cache), slow.files);
  const std::string n = std::to_string(slow.files.size());
  // Redrawn in place: a carriage return and an erase to the line's end before each state. The
  // announced size gives a share and the time left; the other file shows its bytes and rate.
  const std::regex announced(R"(\r\x1b\[K\[\d+/)" + n +
                             R"(\] onnx/text_encoder\.onnx  \d+\.\d kB / 253\.1 kB  \d\d?%  )"
                             R"([0-9.]+ kB/s  [0-9.]+ s left\r)");
  // Between the name and the rate there may be only the byte count: no slash, no percentage and no
  // time left.
  const std::regex unannounced(R"(\r\x1b\[K\[\d+/)" + n +
                               R"(\] onnx/vector_estimator\.onnx  \d+\.\d kB  [0-9.]+ kB/s\r)");
  EXPECT_TRUE(std::regex_search(out, announced)) << out;
  EXPECT_TRUE(std::regex_search(out, unannounced)) << out;
  // Each finished file stays as a line of its own; the total comes last.
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(R"(\r\x1b\[K\[\d+/)" + n +
                 R"(\] onnx/text_encoder\.onnx  253\.1 kB in [0-9.]+ s \([0-9.]+ kB/s\)\r\n)")))
      << out;
  std::uint64_t total = 0;
  for (const auto &[path, content] : slow.files)
    total += content.size();
  // The total is also preceded by a return and an erase, so no remains of the last status line
  // stand beside it.
  EXPECT_TRUE(contains(out, "\r\x1b[KDownloaded " + n + " files, " + progress::format_bytes(total) +
                                " in "))
      << out;
  // The program writes a plain newline; the terminal turns it into a carriage return and a
  // newline.
  EXPECT_TRUE(ends_with(out, "✅ Model downloaded to: " + cache.string() + "\r\n")) << out;
}

TEST_F(RunTest, CtrlCDuringADownloadLeavesTheModelFolderAsItWasAndRemovesTheTemporaryOne) {
  const fs::path cache = tmp_ / "cache", temp = tmp_ / ".cache.tmp";
  fs::copy(SORRELY_SMALL_MODEL_DIR, cache, fs::copy_options::recursive);
  fs::create_directories(cache / "custom_styles");
  // A file that the hub does not know, as a user might add. It must survive the interrupted
  // download.
  std::ofstream(cache / "custom_styles/mine.json") << "{}";
  const auto before = tree(cache);
  tessra::test::FakeHub hub;
  auto files = small_model_files();
  // 4 MiB are 256 pieces of 16 KiB, and 40 ms for each gives about 10 s. That is longer than the
  // five seconds allowed after the interrupt, so the program cannot pass by simply finishing the
  // download.
  files["onnx/vocoder.onnx"] = std::string(4 << 20, 'n'); // 4 MB in 16 kB pieces: ten seconds
  hub.add_repo("Quillmere/sorrely-3", get_model_config("sorrely-3").revision, files);
  hub.pace_file("onnx/vocoder.onnx", 16 * 1024, std::chrono::milliseconds(40));

  // spawn() is used directly because the moment to interrupt is seen in the temporary folder, not
  // in the output that interrupt_at watches.
  const pid_t pid =
      spawn({"download"}, {{"SORRELY_CACHE_DIR", cache.string()}, {"HF_ENDPOINT", hub.endpoint()}},
            tmp_ / "stdout", tmp_ / "stderr");
  ASSERT_GT(pid, 0);
  // Interrupt once part of the slow file has arrived in the temporary folder.
  const fs::path partial = temp / "onnx/vocoder.onnx";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  // The forms with an error code are used because the file can appear or vanish between the two
  // calls, and the others would throw.
  while (!(fs::exists(partial, ec) && fs::file_size(partial, ec) > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(partial)) << read_file(tmp_ / "stderr");
  kill(pid, SIGINT);
  int status = 0;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      // FAIL returns from the test, so the child is killed and reaped before it.
      FAIL() << "sorrely did not end within five seconds of the interrupt";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string out = read_file(tmp_ / "stdout");
  // Must come before the next line: WEXITSTATUS has a meaning only for a program that exited by
  // itself.
  ASSERT_TRUE(WIFEXITED(status)) << "the program ends itself on Ctrl-C";
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_TRUE(ends_with(out, "\n⚠️  Interrupted by user\n")) << out;
  EXPECT_FALSE(contains(out, "Model downloaded"));
  // Compares all contents with those taken before the start, so not even the vocoder that was
  // being replaced may have changed.
  EXPECT_EQ(tree(cache), before);
  EXPECT_FALSE(fs::exists(temp));
}

// What `say` must do depends on whether PortAudio can open an output stream here; this asks
// PortAudio directly, the same question a user's machine answers.
bool portaudio_can_play() {
  // Pa_Terminate must be called only after a successful start, hence the early return here.
  if (Pa_Initialize() != paNoError)
    return false;
  bool ok = false;
  if (Pa_GetDefaultOutputDevice() != paNoDevice) {
    PaStream *stream = nullptr;
    // Asks for no input and one output channel of float samples at 44100 Hz. The stream is opened
    // and closed without being started, so nothing is heard.
    ok = Pa_OpenDefaultStream(&stream, 0, 1, paFloat32, 44100, 256, nullptr, nullptr) == paNoError;
    if (ok)
      Pa_CloseStream(stream);
  }
  Pa_Terminate();
  return ok;
}

TEST_F(RunTest, SayPlaysWhenAnOutputDeviceIsUsableAndFailsClearlyOtherwise) {
  const bool can_play = portaudio_can_play();
  // Where a sound server is required, a missing device is reported as such. Elsewhere the run goes
  // on and the error branch below is what gets tested.
  if (!can_play && tessra::test::service_required(tessra::test::Service::SoundServer)) {
    TESSRA_SERVICE_MISSING(tessra::test::Service::SoundServer) << "no usable output device";
  }
  const Run r = run({"say", "Hi."});
  if (can_play) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "audio...\n   -> Audio played\n")) << r.out;
  } else {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The error has to be the very first output: the device is tested before any work begins.
    EXPECT_EQ(r.out.rfind("❌ Error: ", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "'say' command")) << r.out;
    EXPECT_FALSE(contains(r.out, "Loading model")) << "checked before the model is loaded";
  }
}

TEST_F(RunTest, CtrlCDuringSynthesisEndsWithTheInterruptStatus) {
  const fs::path wav = tmp_ / "never.wav";
  // 100 is the largest step count the engine accepts and makes the synthesis slowest, so the
  // interrupt lands in the middle of it. The marker is printed once model and voice are loaded.
  const Run r =
      interrupt_at({"tts", long_text(), "-o", wav.string(), "--steps", "100"}, "Generating speech");
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_FALSE(r.killed_by_signal) << "the program ends itself on Ctrl-C";
  // The two newlines first end the open progress line and then leave a blank one before the
  // notice.
  EXPECT_TRUE(ends_with(r.out, "...\n\n⚠️  Interrupted by user\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Speech generated")) << "interrupted before the end";
  EXPECT_FALSE(fs::exists(wav));
}

TEST_F(RunTest, SayInterruptedDuringPlaybackEndsWithTheInterruptStatus) {
  // Playback cannot be interrupted without a device, and unlike the test before there is no error
  // branch to check instead.
  if (!portaudio_can_play()) {
    TESSRA_SERVICE_MISSING(tessra::test::Service::SoundServer) << "no usable output device";
  }
  // The marker appears only when synthesis is over, so the interrupt falls into the playback.
  const Run r = interrupt_at({"say", long_text()}, "Playing ");
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_FALSE(r.killed_by_signal) << "the program ends itself on Ctrl-C";
  EXPECT_TRUE(ends_with(r.out, "audio...\n\n⚠️  Interrupted by user\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Audio played"));
}

// Adds a run for a command that does not end by itself: the server is started, asked over HTTP and
// then interrupted.
class ServeTest : public RunTest {
protected:
  struct ServeRun {
    int port = 0;
    // The HTTP status of the last health request that was answered; 0 if none was.
    int health = 0;
    // The exit status, or the negated signal number for a killed server. Here 130 can therefore
    // only mean that the program ended itself, and no separate flag is needed as in Run.
    int status = -1;
    std::string out, err;
  };

  // Starts `sorrely serve` with the arguments on a free port, asks for health until it answers
  // (at most 15 s), then interrupts it as Ctrl-C would.
  ServeRun serve_until_healthy(const std::vector<std::string> &extra,
                               const Env &overrides = {}) const {
    ServeRun r;
    // Picked before the start and passed on the command line, so the client knows where to connect
    // without reading the output.
    r.port = tessra::test::free_loopback_port();
    std::vector<std::string> args = {"serve", "--port", std::to_string(r.port)};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = spawn(args, overrides, tmp_ / "serve.out", tmp_ / "serve.err");
    if (pid < 0)
      return r;
    httplib::Client client("127.0.0.1", r.port);
    // The server logs an exchange after its answer; once the next answer on the same connection
    // has come, the first exchange's line is written.
    client.set_keep_alive(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (r.health != 200 && std::chrono::steady_clock::now() < deadline) {
      // The result is empty while nothing listens on the port yet; the loop then pauses and tries
      // again.
      if (auto res = client.Get("/v1/health"))
        r.health = res->status;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)client.Get("/v1/styles");
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // Read before the output files, which are complete only once the server has ended.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); // < 0: killed
    r.out = read_file(tmp_ / "serve.out");
    r.err = read_file(tmp_ / "serve.err");
    return r;
  }
};

TEST_F(ServeTest, ServeAnnouncesItselfServesTheModelAndStopsOnInterrupt) {
#ifdef SORRELY_TESTS_WITH_SERVER
  // A list of origins with nothing but blanks and a comma reaches the server unchanged and must
  // not keep it from starting.
  const ServeRun r = serve_until_healthy({"--cors", " , "});
  EXPECT_EQ(r.health, 200);
  // Ctrl-C ends the server with the interrupt status.
  EXPECT_EQ(r.status, 130);
  const std::string base = "http://127.0.0.1:" + std::to_string(r.port);
  // The whole output is compared, so requests may not be logged to standard output.
  EXPECT_EQ(r.out, "sorrely serve listening on " + base + "\n  docs:  " + base +
                       "/docs\n  model: sorrely-3\n\n⚠️  Interrupted by user\n");
#else
  // In a build without the server the command is still parsed, but it fails at once with an error
  // that names it.
  const Run r = run({"serve", "--port", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("❌ Error: ", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "'serve' command"));
#endif
}

#ifdef SORRELY_TESTS_WITH_SERVER
TEST_F(ServeTest, ServeLogLevelDecidesWhetherRequestsAreLogged) {
  // The end of an access line. It contains the status, so a health request that was answered
  // otherwise does not match.
  const std::string access = "\"GET /v1/health HTTP/1.1\" 200\n";
  const struct {
    std::vector<std::string> args;
    bool logged;
  } cases[] = {
      {{}, true}, // info by default
      {{"--log-level", "debug"}, true},
      {{"--log-level", "warning"}, false},
      {{"--log-level", "critical"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ServeRun r = serve_until_healthy(c.args);
    ASSERT_EQ(r.health, 200) << r.out << r.err;
    // Checked both ways: the line must be there at info and debug, and must be absent at warning
    // and critical.
    EXPECT_EQ(contains(r.err, "INFO: 127.0.0.1:"), c.logged) << r.err;
    EXPECT_EQ(contains(r.err, access), c.logged) << r.err;
    // The engine's own records stay at warning: the server's level is not theirs.
    EXPECT_FALSE(contains(r.err, "INFO: Loading TTS model")) << r.err;
  }
}

TEST_F(ServeTest, AStartUpDownloadShowsItsProgressInTheLogAtAnyLevel) {
  SlowHub slow;
  const fs::path cache = tmp_ / "cache";
  // At this level the test before expects no INFO lines for requests, yet the download must show.
  // The wait for health also covers the download, because the server answers with 200 only
  // afterwards.
  const ServeRun r =
      serve_until_healthy({"--log-level", "critical"}, {{"SORRELY_CACHE_DIR", cache.string()},
                                                        {"HF_ENDPOINT", slow.hub.endpoint()}});
  ASSERT_EQ(r.health, 200) << r.out << r.err;
  const std::string n = std::to_string(slow.files.size());
  EXPECT_TRUE(contains(r.err, "INFO: Downloading " + n + " files\n")) << r.err;
  for (const auto &[path, content] : slow.files) {
    EXPECT_TRUE(contains(r.err, "/" + n + "] " + path + "  " +
                                    progress::format_bytes(content.size()) + " in "))
        << path;
  }
  std::uint64_t total = 0;
  for (const auto &[path, content] : slow.files)
    total += content.size();
  EXPECT_TRUE(contains(r.err, "INFO: Downloaded " + n + " files, " + progress::format_bytes(total) +
                                  " in "))
      << r.err;
  // The log gets one finished line for each file, without the redrawing used on a terminal.
  EXPECT_FALSE(contains(r.err, "\r"));
}
#endif

} // namespace
} // namespace sorrely::cli
