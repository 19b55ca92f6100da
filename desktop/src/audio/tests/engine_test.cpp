// The audio engine end to end on the fake host: the commands, the audio thread's handling of
// each message, device selection, stream reuse and replacement, the echo guard and the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "audio/audio_commands.h"
#include "audio/audio_engine.h"
#include "audio/tests/test_support.h"
#include "platform/fake_audio/fake_audio_host.h"
#include "tessra/base64.h"

namespace fernwick::audio {
namespace {

using namespace std::chrono_literals;
using platform::Direction;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioHost;
using platform::fake::FakeDevice;
using platform::fake::FakeStream;
using test::i16_bytes;
using test::make_wav;

const StreamConfig kMic{1, 44100, SampleFormat::F32};
// A mono WAV at 48 kHz needs no resampling here. Each sample fills both channels, so rendering n
// floats covers n / 2 frames.
const StreamConfig kSpeakers{2, 48000, SampleFormat::F32};

// Base64 text of a mono 16-bit WAV holding `samples` at `rate`.
std::string wav_text(const std::vector<std::int16_t> &samples, std::uint32_t rate = 48000) {
  // The specification is format tag, channels, rate and bits per sample. A 16-bit value v is
  // played as v / 32768, so 16384 gives 0.5 and 8192 gives 0.25.
  return tessra::base64_encode(make_wav({1, 1, rate, 16}, i16_bytes(samples)));
}

// A fake host rule's answer: refused with the text when there is one, allowed otherwise.
Result<void> refused_with(const std::optional<std::string> &text) {
  if (text)
    return Unexpected(*text);
  return {};
}

// Gives each test a fake host with one default output and one default input. Starting, stopping
// and playing are carried out on the audio thread, so a test settles before it looks at streams or
// log lines. The tests then act as the device: they render output blocks and feed microphone
// blocks by hand.
class EngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    speakers = host->add_device({.name = "Speakers", .output = kSpeakers});
    mic = host->add_device({.name = "Mic", .input = kMic});
    host->set_default(Direction::Output, speakers);
    host->set_default(Direction::Input, mic);
  }

  // Spawned on first use with the host of that moment. A test can therefore change the host before
  // the thread starts, or reset engine_ and get a new engine on a new host.
  AudioEngine &engine() {
    if (!engine_)
      engine_ = AudioEngine::spawn(host, log.sink());
    return *engine_;
  }
  // A failed ASSERT returns from this helper only: a timeout marks the test as failed, but the
  // calling test goes on.
  void settle() { ASSERT_TRUE(engine().wait_until_idle(5s)); }
  Json status() { return audio_status(engine()).value(); }

  // Only errors found by the command itself fail here. What goes wrong later on the audio thread,
  // such as a refused stream, still passes and has to be checked through the log.
  void play(const std::string &wav, const char *role, std::optional<std::string> device = {},
            std::optional<bool> guard = {}) {
    const auto r = audio_play(engine(), wav, role, std::move(device), guard);
    ASSERT_TRUE(r.has_value()) << r.error();
    settle();
  }

  // Null when no live stream is on the device. When both roles play on one device this gives the
  // first in the host's order, so tests that need a certain role index live_streams instead.
  std::shared_ptr<FakeStream> live(Direction direction, const std::string &device) {
    for (auto &s : host->live_streams(direction)) {
      if (s->device() == device)
        return s;
    }
    return nullptr;
  }

  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  test::LogRecorder log;
  platform::DeviceId speakers, mic;
  // Declared last, so it is destroyed first, before the log recorder and the fixture's pointer to
  // the host.
  std::unique_ptr<AudioEngine> engine_;
};

TEST_F(EngineTest, StatusStartsIdle) {
  EXPECT_EQ(status(), (Json{{"capturing", false}, {"guarded", false}}));
}

TEST_F(EngineTest, ListsDevicesOutputBeforeInputWithDefaults) {
  // A device with both directions gives two entries, output first. One whose name or channels
  // cannot be read is left out, without failing the whole list.
  host->add_device({.name = "Headset", .input = kMic, .output = kSpeakers});
  host->add_device({.name = "Hidden", .input = kMic, .name_fails = true});
  host->add_device({.name = "Mute", .output = kSpeakers, .channel_query_fails = true});
  const auto r = audio_list_devices(engine());
  ASSERT_TRUE(r.has_value());
  const auto entry = [](const char *name, const char *kind, bool is_default) {
    return Json{{"id", name}, {"name", name}, {"kind", kind}, {"default", is_default}};
  };
  EXPECT_EQ(r.value(),
            Json::array({entry("Speakers", "output", true), entry("Mic", "input", true),
                         entry("Headset", "output", false), entry("Headset", "input", false)}));

  // When the enumeration itself fails there is no partial list, only the error with its prefix.
  host->fail_enumeration("kAudioHardwareBadObjectError");
  EXPECT_EQ(audio_list_devices(engine()).error(),
            "core audio enumerate: kAudioHardwareBadObjectError");
}

TEST_F(EngineTest, SelectsTheFirstExactNameElseTheDefaultSilently) {
  // The two share a name and differ in rate, so 44100 on the opened stream shows that the first
  // one added was picked.
  host->add_device({.name = "Twin", .output = StreamConfig{2, 44100, SampleFormat::F32}});
  host->add_device({.name = "Twin", .output = StreamConfig{2, 32000, SampleFormat::F32}});
  play(wav_text({100}), "listen", "Twin");
  auto twin = live(Direction::Output, "Twin");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->config().sample_rate, 44100u);

  play(wav_text({100}), "speak", "twin"); // case matters: falls back to the default output
  EXPECT_TRUE(live(Direction::Output, "Speakers"));
  // No device text differs from "twin": the speak stream is replaced, one stream per role.
  play(wav_text({100}), "speak");
  EXPECT_EQ(host->live_streams(Direction::Output).size(), 2u);
  // Three were opened in all: listen on Twin, speak for "twin" and speak with no device. The
  // second was released when the third replaced it, which leaves two live.
  EXPECT_EQ(host->streams().size(), 3u);

  ASSERT_TRUE(audio_start_capture(engine(), "No such mic").has_value());
  settle();
  EXPECT_TRUE(live(Direction::Input, "Mic"));
  // Falling back to a default device, for output or input, leaves no trace in the log.
  EXPECT_TRUE(log.lines().empty());
}

// A headset plugged in while streams are open is listed and selectable at once; once unplugged
// it is neither listed nor selected, and plugged in again it is back.
TEST_F(EngineTest, DevicesThatComeAndGoAreListedAndSelectedWhileStreamsAreOpen) {
  const auto names = [&] {
    std::vector<std::string> out;
    // Kept in a named variable so that what value() refers to lives as long as the loop.
    const auto listed = audio_list_devices(engine());
    for (const auto &d : listed.value())
      out.push_back(d["kind"].get<std::string>() + " " + d["name"].get<std::string>());
    return out;
  };
  play(wav_text({100}), "speak");
  ASSERT_TRUE(audio_start_capture(engine(), std::nullopt).has_value());
  settle();
  ASSERT_EQ(host->live_streams().size(), 2u);

  const auto headset = host->add_device({.name = "Headset", .input = kMic, .output = kSpeakers});
  EXPECT_EQ(names(), (std::vector<std::string>{"output Speakers", "input Mic", "output Headset",
                                               "input Headset"}));
  play(wav_text({100}), "listen", "Headset");
  // There is one capture stream, so this replaces the one on the Mic, while the listen play above
  // opened a second output beside the speak stream.
  ASSERT_TRUE(audio_start_capture(engine(), "Headset").has_value());
  settle();
  EXPECT_TRUE(live(Direction::Output, "Headset"));
  EXPECT_TRUE(live(Direction::Input, "Headset"));
  EXPECT_TRUE(live(Direction::Output, "Speakers")); // the speak stream stays where it was

  host->remove_device(headset);
  EXPECT_EQ(names(), (std::vector<std::string>{"output Speakers", "input Mic"}));
  // The speak stream was opened with no device text, so this text replaces it. The name is no
  // longer listed, and the new stream lands on the default output again.
  play(wav_text({100}), "speak", "Headset");
  ASSERT_TRUE(audio_start_capture(engine(), "Headset").has_value());
  settle();
  const auto speak = host->live_streams(Direction::Output);
  // The last stream opened is the capture, which fell back to the default input in the same way.
  EXPECT_EQ(host->streams().back()->device(), "Mic");
  EXPECT_TRUE(live(Direction::Input, "Mic"));
  // Exactly one live output on the Speakers shows that the earlier speak stream was released when
  // its replacement opened there.
  EXPECT_EQ(std::count_if(speak.begin(), speak.end(),
                          [](const auto &s) { return s->device() == "Speakers"; }),
            1);

  host->add_device({.name = "Headset", .output = kSpeakers});
  EXPECT_EQ(names(), (std::vector<std::string>{"output Speakers", "input Mic", "output Headset"}));
  // The speak stream now on the Speakers was opened with the text "Headset", so asking for that
  // text again would reuse it. A play with another text comes in between, so that the next one has
  // to look the name up again.
  play(wav_text({100}), "speak", "Headset2");
  play(wav_text({100}), "speak", "Headset");
  EXPECT_TRUE(live(Direction::Output, "Headset"));
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

TEST_F(EngineTest, CaptureRecordsWhileUnguardedAndStopKeepsTheSamples) {
  ASSERT_TRUE(audio_start_capture(engine(), std::nullopt).has_value());
  settle();
  auto stream = live(Direction::Input, "Mic");
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->playing());
  EXPECT_EQ(status()["capturing"], true);
  // The cell starts at 16000 and takes the device's rate when capture starts; a take needs it to
  // resample correctly.
  EXPECT_EQ(engine().shared().sample_rate->load(), 44100u);

  ASSERT_TRUE(stream->feed(std::vector<float>(2000, 0.5f)));
  engine().shared().guard->store(true);
  ASSERT_TRUE(stream->feed(std::vector<float>(5000, 0.5f))); // lost to the guard
  // Setting the flag by hand leaves guard_until at 0, so the next block counts as captured after
  // the guarded time and is kept.
  engine().shared().guard->store(false);
  ASSERT_TRUE(stream->feed(std::vector<float>(1500, 0.5f)));

  ASSERT_TRUE(audio_stop_capture(engine()).has_value());
  settle();
  EXPECT_TRUE(stream->released());
  EXPECT_EQ(status()["capturing"], false);
  // 2000 samples before the guard and 1500 after it; the 5000 in between are missing, and stopping
  // did not clear the rest.
  EXPECT_EQ(engine().shared().buffer->samples.size(), 3500u);
  const auto take = audio_take_capture(engine());
  // 3500 samples reach the minimum of 3200, so the take gives text instead of null.
  ASSERT_TRUE(take.value().is_string());
}

TEST_F(EngineTest, StartCaptureEmptiesTheBufferBeforeTheThreadRuns) {
  engine().shared().buffer->samples.assign(10000, 0.1f);
  ASSERT_TRUE(audio_start_capture(engine(), std::nullopt).has_value());
  // Taken without settling, so the command itself must have emptied the buffer before it returned;
  // the 10000 samples put there would otherwise be enough for a take.
  EXPECT_TRUE(audio_take_capture(engine()).value().is_null());
}

TEST_F(EngineTest, MessagesAreHandledInOrder) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(audio_start_capture(engine(), std::nullopt).has_value());
    ASSERT_TRUE(audio_stop_capture(engine()).has_value());
  }
  ASSERT_TRUE(audio_start_capture(engine(), std::nullopt).has_value());
  settle();
  // Five from the loop and the last one. No start was skipped or merged with a later one, although
  // nothing waited between the commands.
  EXPECT_EQ(host->streams().size(), 6u);
  EXPECT_EQ(host->live_streams().size(), 1u);
  EXPECT_EQ(status()["capturing"], true);
}

TEST_F(EngineTest, CaptureFailuresAreLoggedAndLeaveCapturingAsItWas) {
  struct Case {
    const char *name;
    FakeDevice device;
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
    std::string line;
    std::uint32_t rate_after; // sample_rate once the failure was handled
  };
  // The expected rate shows the order of the steps: the rate is stored once the configuration is
  // read, before the format check and the build. Cases that fail after that leave A's rate; those
  // without a readable input configuration leave the Mic's 44100.
  const Case cases[] = {
      {"config unreadable",
       {.name = "A", .input = kMic, .input_config_error = "bad property"},
       {},
       {},
       "[audio] start_capture: default_input_config: bad property",
       44100},
      {"32-bit integer",
       {.name = "A", .input = StreamConfig{1, 96000, SampleFormat::I32}},
       {},
       {},
       "[audio] start_capture: unsupported input sample format: I32",
       96000},
      {"64-bit float",
       {.name = "A", .input = StreamConfig{1, 8000, SampleFormat::F64}},
       {},
       {},
       "[audio] start_capture: unsupported input sample format: F64",
       8000},
      {"8-bit unsigned",
       {.name = "A", .input = StreamConfig{1, 22050, SampleFormat::U8}},
       {},
       {},
       "[audio] start_capture: unsupported input sample format: U8",
       22050},
      {"build refused",
       {.name = "A", .input = StreamConfig{2, 32000, SampleFormat::I16}},
       "device busy",
       {},
       "[audio] start_capture: build_input_stream: device busy",
       32000},
      {"start refused",
       {.name = "A", .input = StreamConfig{1, 24000, SampleFormat::U16}},
       {},
       "not permitted",
       "[audio] input play failed: not permitted",
       24000},
      {"output-only device chosen by name",
       {.name = "A", .output = kSpeakers},
       {},
       {},
       "[audio] start_capture: default_input_config: device has no channels in that direction",
       44100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<FakeAudioHost>();
    engine_.reset();
    log.clear();
    // The test framework calls this only once per test, so each case calls it again to put the
    // default devices on its new host.
    SetUp();
    host->add_device(c.device);
    // Both rules refuse only the device named A, so the first capture, on the Mic, opens normally.
    host->set_build_rule([&](const FakeDevice &d, Direction, const StreamConfig &) {
      return refused_with(d.name == "A" ? c.build_error : std::nullopt);
    });
    host->set_play_rule([&](const FakeDevice &d, Direction) {
      return refused_with(d.name == "A" ? c.play_error : std::nullopt);
    });

    // A running capture first, so that the flag's "unchanged" value is true.
    ASSERT_TRUE(audio_start_capture(engine(), std::nullopt).has_value());
    ASSERT_TRUE(audio_start_capture(engine(), "A").has_value());
    settle();
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_TRUE(host->live_streams(Direction::Input).empty()); // the old one went first
    // A failed start does not write the flag, so it reads true here although no input stream is
    // live.
    EXPECT_EQ(status()["capturing"], true);
    EXPECT_EQ(engine().shared().sample_rate->load(), c.rate_after);
  }
}

TEST_F(EngineTest, NoInputDeviceAtAll) {
  host->set_default(Direction::Input, std::nullopt);
  ASSERT_TRUE(audio_start_capture(engine(), std::nullopt).has_value());
  settle();
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[audio] start_capture: no input device available"});
  // No capture had run before, so the untouched flag is still false.
  EXPECT_EQ(status()["capturing"], false);
}

TEST_F(EngineTest, EveryRefusedInputFormatIsNamedByItsShortName) {
  const std::pair<SampleFormat, const char *> refused[] = {
      {SampleFormat::I8, "I8"},   {SampleFormat::I32, "I32"}, {SampleFormat::I64, "I64"},
      {SampleFormat::U8, "U8"},   {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"},
      {SampleFormat::F64, "F64"},
  };
  for (const auto &[format, name] : refused) {
    // Each device is named after its format, so the start picks it by name and the expected line
    // can be built from the same table.
    const auto id = host->add_device({.name = name, .input = StreamConfig{1, 16000, format}});
    ASSERT_TRUE(audio_start_capture(engine(), name).has_value());
    settle();
    host->remove_device(id);
  }
  std::vector<std::string> expected;
  for (const auto &[format, name] : refused)
    expected.push_back(std::string("[audio] start_capture: unsupported input sample format: ") +
                       name);
  EXPECT_EQ(log.lines(), expected);
  // The format is checked before the host is asked to build a stream, so no attempt is recorded.
  EXPECT_TRUE(host->build_attempts().empty());
}

TEST_F(EngineTest, StreamErrorsAreLoggedAndChangeNothing) {
  ASSERT_TRUE(audio_start_capture(engine(), std::nullopt).has_value());
  play(wav_text({1}), "listen");
  settle();
  ASSERT_TRUE(live(Direction::Input, "Mic")->report_error("device unplugged"));
  ASSERT_TRUE(live(Direction::Output, "Speakers")->report_error("underrun"));
  // Read without settling: the error callbacks must have logged by the time report_error returns.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[audio] input stream error: device unplugged",
                                                   "[audio] output stream error: underrun"}));
  EXPECT_EQ(status()["capturing"], true);
  EXPECT_EQ(host->live_streams().size(), 2u);
}

TEST_F(EngineTest, PlaysMonoOnEveryChannelAtTheStreamRate) {
  // 24 kHz mono on the 48 kHz stereo default: twice the samples, the same value on both sides.
  play(wav_text({0, 16384}, 24000), "listen");
  auto out = live(Direction::Output, "Speakers");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->config().sample_rate, 48000u);
  // At twice the rate the samples 0 and 0.5 become 0, 0.25, 0.5, 0.5. Each is written to both
  // channels, which makes 8 floats, and the fifth frame is silence.
  EXPECT_EQ(*out->render<float>(10),
            (std::vector<float>{0, 0, 0.25f, 0.25f, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0}));
}

TEST_F(EngineTest, PlaysOnTheRoleStreamBackToBackAndBothRolesAtOnce) {
  play(wav_text({8192, 8192}), "listen");
  play(wav_text({16384}), "listen");
  play(wav_text({-16384}), "speak", std::nullopt, false);
  // The streams come in the order they were opened: listen first, then speak.
  auto outputs = host->live_streams(Direction::Output);
  ASSERT_EQ(outputs.size(), 2u); // one per role, both on the default device
  // The second listen play is queued behind the first on the same stream: two frames of 0.25, one
  // of 0.5, then silence.
  EXPECT_EQ(*outputs[0]->render<float>(8),
            (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, 0.5f, 0.5f, 0, 0}));
  EXPECT_EQ(*outputs[1]->render<float>(4), (std::vector<float>{-0.5f, -0.5f, 0, 0}));
  EXPECT_EQ(host->streams().size(), 2u);
}

TEST_F(EngineTest, TriesTheCandidateConfigurationsInOrder) {
  host->add_device({.name = "Odd", .output = StreamConfig{6, 96000, SampleFormat::I32}});
  // Stereo is refused at any rate, so opening has to go on until it reaches a candidate with one
  // channel.
  host->set_build_rule([](const FakeDevice &d, Direction, const StreamConfig &c) {
    return refused_with(d.name == "Odd" && c.channels == 2 ? std::optional<std::string>("no stereo")
                                                           : std::nullopt);
  });
  play(wav_text({16384}), "listen", "Odd");
  const auto attempts = host->build_attempts();
  ASSERT_EQ(attempts.size(), 3u); // the I32 default is never handed to the host
  EXPECT_EQ(attempts[0].sample_rate, 48000u);
  EXPECT_EQ(attempts[1].sample_rate, 44100u);
  EXPECT_EQ(attempts[2].channels, 1u);
  auto out = live(Direction::Output, "Odd");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->config().channels, 1u);
  EXPECT_EQ(*out->render<float>(2), (std::vector<float>{0.5f, 0.0f}));
  // Refused candidates are not logged when a later one opens.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(EngineTest, DeviceDefaultConfigComesFirstInItsOwnFormat) {
  host->add_device({.name = "Old", .output = StreamConfig{1, 16000, SampleFormat::U16}});
  play(wav_text({16384, -32768}, 16000), "listen", "Old");
  auto out = live(Direction::Output, "Old");
  ASSERT_TRUE(out);
  // In 16 bits 0.5 becomes 16383 and -1.0 becomes -32767; adding 32768 gives 49151 and 1. The
  // third frame finds the queue empty and gets the unsigned silence, 32768.
  EXPECT_EQ(*out->render<std::uint16_t>(3), (std::vector<std::uint16_t>{49151, 1, 32768}));
}

TEST_F(EngineTest, FailedOpensAreLoggedAndDropTheAudio) {
  struct Case {
    const char *name;
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
    bool no_default;
    std::string line;
  };
  const Case cases[] = {
      {"every candidate refused",
       "bad format",
       {},
       false,
       "[audio] open output failed: build_output_stream: bad format"},
      {"start refused",
       {},
       "device in use",
       false,
       "[audio] open output failed: output play: device in use"},
      {"no output device", {}, {}, true, "[audio] open output failed: no output device for Speak"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<FakeAudioHost>();
    engine_.reset();
    log.clear();
    SetUp();
    // Done after SetUp, which makes the Speakers the default output for each case.
    if (c.no_default)
      host->set_default(Direction::Output, std::nullopt);
    host->set_build_rule([&](const FakeDevice &, Direction, const StreamConfig &) {
      return refused_with(c.build_error);
    });
    host->set_play_rule([&](const FakeDevice &, Direction) { return refused_with(c.play_error); });
    play(wav_text({1000}), "speak");
    // One play gives one line, even in the first case, where several configurations are refused in
    // turn.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    // In the case where starting is refused a stream had already been built, so it must be
    // released again.
    EXPECT_TRUE(host->live_streams().empty());
    EXPECT_EQ(status()["guarded"], false); // nothing was queued, so no guard either
  }
}

TEST_F(EngineTest, AnotherDeviceReplacesTheRoleStreamAndAFailedOpenKeepsTheOldOne) {
  host->add_device({.name = "Desk", .output = kSpeakers});
  host->add_device({.name = "Broken", .output = kSpeakers});
  host->set_build_rule([](const FakeDevice &d, Direction, const StreamConfig &) {
    return refused_with(d.name == "Broken" ? std::optional<std::string>("gone") : std::nullopt);
  });
  play(wav_text({16384, 16384, 16384}), "listen");
  auto first = live(Direction::Output, "Speakers");
  ASSERT_TRUE(first);

  play(wav_text({8192}), "listen", "Desk");
  EXPECT_TRUE(first->released()); // stopped with its audio still queued
  auto desk = live(Direction::Output, "Desk");
  ASSERT_TRUE(desk);

  play(wav_text({-8192}), "listen", "Broken");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[audio] open output failed: build_output_stream: gone"});
  EXPECT_EQ(host->live_streams(Direction::Output).size(), 1u);
  // The play meant for the broken device is not lost: its sample is queued on the stream the role
  // still has, behind the 0.25 already waiting there.
  EXPECT_EQ(*desk->render<float>(6), (std::vector<float>{0.25f, 0.25f, -0.25f, -0.25f, 0, 0}));
}

TEST_F(EngineTest, SameDeviceTextReusesTheStream) {
  play(wav_text({1}), "listen", "Speakers");
  play(wav_text({1}), "listen", "Speakers");
  // The second play has the same text as the one that opened the stream, so it only adds to the
  // queue.
  EXPECT_EQ(host->streams().size(), 1u);
  // Naming the default device explicitly is another device text: the stream is replaced.
  play(wav_text({1}), "listen");
  EXPECT_EQ(host->streams().size(), 2u);
  EXPECT_EQ(host->live_streams().size(), 1u);
}

TEST_F(EngineTest, EchoGuardLifeCycle) {
  // Speak raises the guard by default; its stream lowers it once the queue is empty and its
  // audio has been heard.
  play(wav_text(std::vector<std::int16_t>(100, 1000)), "speak");
  EXPECT_EQ(status()["guarded"], true);
  ASSERT_TRUE(audio_start_capture(engine(), std::nullopt).has_value());
  settle();
  auto mic_stream = live(Direction::Input, "Mic");
  ASSERT_TRUE(mic_stream->feed(std::vector<float>(480, 0.3f)));
  // Capture may start while the guard is up; the stream runs and its blocks are thrown away.
  EXPECT_TRUE(engine().shared().buffer->samples.empty()); // recorded nothing while guarded
  EXPECT_EQ(status()["capturing"], true);

  // The guard holds until the last sample has been heard, not just handed to the device: here
  // each block is heard 30 ms after it is rendered.
  auto speak = live(Direction::Output, "Speakers");
  speak->render<float>(100, {30ms}); // 50 frames: 50 samples left
  EXPECT_EQ(status()["guarded"], true);
  speak->render<float>(100, {30ms}); // the queue is empty, its end not yet heard
  EXPECT_EQ(status()["guarded"], true);
  // Longer than the 30 ms delay, so the last sample counts as heard by the next block.
  std::this_thread::sleep_for(40ms);
  // The guard is lowered from inside the speak stream's render callback, so the time passing is
  // not enough: one more block has to be rendered.
  speak->render<float>(100, {30ms});
  EXPECT_EQ(status()["guarded"], false);
  // A block captured while the end was still being heard arrives after the guard went down; it
  // is dropped all the same. One captured since then is recorded.
  ASSERT_TRUE(mic_stream->feed(std::vector<float>(480, 0.3f), {200ms}));
  EXPECT_TRUE(engine().shared().buffer->samples.empty());
  // The end was heard about 31 ms after the last full block was rendered: 30 ms of delay and 50
  // frames at 48 kHz. The sleep took at least 40 ms, so a block captured 1 ms ago is later than
  // that.
  ASSERT_TRUE(mic_stream->feed(std::vector<float>(480, 0.3f), {1ms}));
  EXPECT_EQ(engine().shared().buffer->samples.size(), 480u);

  // Listen leaves it alone unless asked; then only the speak stream can lower it again.
  play(wav_text({1000}), "listen");
  EXPECT_EQ(status()["guarded"], false);
  play(wav_text({1000}), "listen", std::nullopt, true);
  EXPECT_EQ(status()["guarded"], true);
  // Index 1 is the listen stream, opened after speak. Emptying its queue must not touch the guard,
  // even though its own play raised it.
  host->live_streams(Direction::Output)[1]->render<float>(64);
  EXPECT_EQ(status()["guarded"], true);
  // The speak queue is empty and its last sample was heard long ago, so a single block lowers the
  // guard.
  speak->render<float>(64);
  EXPECT_EQ(status()["guarded"], false);

  // Speak with an explicit false does not raise it.
  play(wav_text({1000}), "speak", std::nullopt, false);
  EXPECT_EQ(status()["guarded"], false);
}

TEST_F(EngineTest, AudioPlayRefusesBadArgumentsWithoutSending) {
  const std::string good = wav_text({1, 2});
  struct Case {
    const char *name;
    std::string wav;
    std::string role;
    std::string error_prefix;
  };
  // The role is matched by exact case. The line break is put in after four characters, so the
  // decoder reports symbol 10 at offset 4.
  const Case cases[] = {
      {"capitalised role", good, "Speak", "unknown output role 'Speak' (want 'listen' or 'speak')"},
      {"empty role", good, "", "unknown output role '' (want 'listen' or 'speak')"},
      {"inner line break", good.substr(0, 4) + "\n" + good.substr(4), "listen",
       "base64 decode: Invalid symbol 10, offset 4."},
      {"not a WAV", tessra::base64_encode(std::string("plain text")), "listen", "wav read: "},
      {"no samples", tessra::base64_encode(make_wav({}, {})), "speak",
       "decoded WAV had no samples"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = audio_play(engine(), c.wav, c.role, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    // A search from the back that starts at position 0 can only match there, so this tests the
    // beginning of the message and leaves its end open.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
  settle();
  // Nothing was opened even after settling, so none of the refused plays reached the audio thread.
  EXPECT_TRUE(host->streams().empty());
  // Trailing line breaks and spaces are fine.
  EXPECT_TRUE(audio_play(engine(), " " + good + "\r\n", "listen", std::nullopt, {}).has_value());
}

TEST_F(EngineTest, AbsurdlyLongResamplingIsDroppedWithALine) {
  // 3000 samples at 1 Hz would become 144 million samples at 48 kHz.
  play(wav_text(std::vector<std::int16_t>(3000, 1), 1), "listen");
  // 3000 samples times 48000 is 144000000, above the limit of 2^27, which is 134217728. The count
  // is asserted first because the next line reads element 0.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("[audio] play dropped: 144000000 samples", 0), 0u);
  // The stream's rate is needed to work out the length, so the stream is open by then; its queue
  // stays empty and it plays silence.
  EXPECT_EQ(*live(Direction::Output, "Speakers")->render<float>(2), (std::vector<float>{0, 0}));
}

TEST_F(EngineTest, AfterTheThreadIsGoneOnlyTheSharedCellsAnswer) {
  engine().shared().buffer->samples.assign(4000, 0.1f);
  host->crash_on_next_enumeration();
  // The command still succeeds, since the message is accepted before the thread fails on it.
  // Waiting for idle must also return true once the thread has ended.
  play(wav_text({1}), "listen", "Anything"); // selection by name enumerates
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[audio] audio thread stopped by an unexpected failure"});
  EXPECT_EQ(audio_play(engine(), wav_text({1}), "listen", {}, {}).error(), "audio thread is gone");
  // Although this start is refused, it has already emptied the buffer. The last check relies on
  // that, as the 4000 samples would otherwise be enough for a take.
  EXPECT_EQ(audio_start_capture(engine(), std::nullopt).error(), "audio thread is gone");
  EXPECT_EQ(audio_stop_capture(engine()).error(), "audio thread is gone");
  EXPECT_TRUE(audio_status(engine()).has_value());
  // Listing works without the audio thread, and the crash was set for a single enumeration, which
  // the play used up.
  EXPECT_TRUE(audio_list_devices(engine()).has_value());
  EXPECT_TRUE(audio_take_capture(engine()).value().is_null()); // emptied by the start above
}

TEST_F(EngineTest, ReleasingTheEngineReleasesEveryStream) {
  ASSERT_TRUE(audio_start_capture(engine(), std::nullopt).has_value());
  play(wav_text({1}), "listen");
  play(wav_text({1}), "speak");
  EXPECT_EQ(host->live_streams().size(), 3u);
  engine_.reset();
  // Checked straight after the reset, so destroying the engine must release the capture stream and
  // both outputs before it returns.
  EXPECT_TRUE(host->live_streams().empty());
}

} // namespace
} // namespace fernwick::audio
