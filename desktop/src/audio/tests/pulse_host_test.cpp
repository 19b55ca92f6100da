// The PortAudio host through a real sound server (scripts/test_services.sh starts one; without
// it the tests are skipped): the device list is live while streams are open, and listing at
// any moment never makes a chosen device unusable. Each test routes its default devices to a
// null sink of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "audio/audio_commands.h"
#include "audio/audio_engine.h"
#include "audio/device_select.h"
#include "audio/tests/pulse_test_support.h"
#include "audio/tests/test_support.h"
#include "audio/wav_reader.h"
#include "platform/portaudio/portaudio_host.h"
#include "tessra/base64.h"
#include "tessra/testing/services.h"

namespace fernwick::audio {
namespace {

using namespace std::chrono_literals;
using test::kTone;
using test::PrivateNullSink;
using test::tone_wav_text;

// Loads the test's own null sink and makes it, and its monitor, this process's defaults.
class PulseHost : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::sound_server_reachable())
      TESSRA_SERVICE_MISSING(tessra::test::Service::SoundServer)
          << "no PulseAudio daemon reachable";
    if (!sink.loaded())
      TESSRA_SERVICE_MISSING(tessra::test::Service::SoundServer)
          << "the PulseAudio daemon refused to load a null sink";
    setenv("PULSE_SINK", sink.name().c_str(), 1);
    setenv("PULSE_SOURCE", (sink.name() + ".monitor").c_str(), 1);
  }

  // "kind name" of every listed device.
  std::vector<std::string> listed(AudioEngine &engine) {
    const auto result = audio_list_devices(engine);
    EXPECT_TRUE(result.has_value()) << result.error();
    std::vector<std::string> out;
    if (result.has_value())
      for (const auto &d : result.value())
        out.push_back(d["kind"].get<std::string>() + " " + d["name"].get<std::string>());
    return out;
  }

  PrivateNullSink sink;
  test::LogRecorder log;
};

bool contains(const std::vector<std::string> &list, const std::string &entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

TEST_F(PulseHost, DeviceAddedWhileStreamsAreOpenIsListedAndOpensByName) {
  auto engine = AudioEngine::spawn(platform::make_default_audio_host(), log.sink());
  ASSERT_TRUE(
      audio_play(*engine, tone_wav_text(0.1, 48000), "listen", std::nullopt, false).has_value());
  ASSERT_TRUE(engine->wait_until_idle(10s));
  ASSERT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());

  // Plugged in after the first play, while the listen stream is open.
  const std::string name = "Fernwick-Late-" + std::to_string(getpid());
  PrivateNullSink late("late", name);
  ASSERT_TRUE(late.loaded());
  const auto devices = listed(*engine);
  ASSERT_TRUE(contains(devices, "output " + name)) << ::testing::PrintToString(devices);
  ASSERT_TRUE(contains(devices, "input Monitor of " + name)) << ::testing::PrintToString(devices);

  // Record the new sink's monitor and play into the new sink, both chosen by name.
  ASSERT_TRUE(audio_start_capture(*engine, "Monitor of " + name).has_value());
  ASSERT_TRUE(engine->wait_until_idle(10s));
  ASSERT_EQ(audio_status(*engine).value()["capturing"], true)
      << ::testing::PrintToString(log.lines());
  ASSERT_TRUE(audio_play(*engine, tone_wav_text(0.5, 48000), "speak", name, false).has_value());
  ASSERT_TRUE(engine->wait_until_idle(10s));
  std::vector<float> recorded;
  double loud = 0.0;
  for (auto deadline = std::chrono::steady_clock::now() + 8s;
       std::chrono::steady_clock::now() < deadline && loud < 0.4;) {
    std::this_thread::sleep_for(250ms);
    const auto take = audio_take_capture(*engine);
    ASSERT_TRUE(take.has_value()) << take.error();
    if (take.value().is_null())
      continue;
    const auto piece = read_wav(tessra::base64_decode(take.value().get<std::string>()).value());
    ASSERT_TRUE(piece.has_value()) << piece.error();
    for (float v : piece->samples) {
      if (std::fabs(v) > 0.02f)
        loud += 1.0 / 16000.0;
      if (std::fabs(v) > 0.02f || !recorded.empty())
        recorded.push_back(v);
    }
  }
  ASSERT_GT(loud, 0.4) << "the tone played into the new device did not come back";
  EXPECT_GT(test::power_at(recorded, kTone, 16000.0),
            100.0 * test::power_at(recorded, kTone * 1.5, 16000.0));
  ASSERT_TRUE(audio_stop_capture(*engine).has_value());
  ASSERT_TRUE(engine->wait_until_idle(10s));

  // Unplugged: gone from the list at once, though a stream of ours was open on it.
  late.unload();
  const auto after = listed(*engine);
  EXPECT_FALSE(contains(after, "output " + name)) << ::testing::PrintToString(after);
  EXPECT_TRUE(contains(after, "output Null Output")) << ::testing::PrintToString(after);
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

// A host through which every device query is followed at once by a listing, as when the page
// lists devices while the audio thread is between choosing a device and opening it.
class ListingInBetween : public platform::AudioHost {
public:
  explicit ListingInBetween(std::shared_ptr<platform::AudioHost> inner)
      : inner_(std::move(inner)) {}

  Result<std::vector<platform::DeviceId>> devices() override {
    auto ids = inner_->devices();
    (void)inner_->devices();
    return ids;
  }
  Result<std::string> device_name(platform::DeviceId device) override {
    auto name = inner_->device_name(device);
    (void)inner_->devices();
    return name;
  }
  Result<bool> has_channels(platform::DeviceId device, platform::Direction direction) override {
    return inner_->has_channels(device, direction);
  }
  std::optional<platform::DeviceId> default_device(platform::Direction direction) override {
    auto id = inner_->default_device(direction);
    (void)inner_->devices();
    return id;
  }
  Result<platform::StreamConfig> default_config(platform::DeviceId device,
                                                platform::Direction direction) override {
    auto config = inner_->default_config(device, direction);
    (void)inner_->devices();
    return config;
  }
  Result<std::unique_ptr<platform::AudioStream>>
  build_input_stream(platform::DeviceId device, const platform::StreamConfig &config,
                     platform::InputCallback data, platform::ErrorCallback error) override {
    return inner_->build_input_stream(device, config, std::move(data), std::move(error));
  }
  Result<std::unique_ptr<platform::AudioStream>>
  build_output_stream(platform::DeviceId device, const platform::StreamConfig &config,
                      platform::OutputCallback data, platform::ErrorCallback error) override {
    return inner_->build_output_stream(device, config, std::move(data), std::move(error));
  }

private:
  std::shared_ptr<platform::AudioHost> inner_;
};

// Through the sound server's list and through PortAudio's own (which is read again whenever it
// is listed while no stream is open): captures and plays, by default and by name.
TEST_F(PulseHost, ListingBetweenChoosingAndOpeningLosesNothing) {
  for (const bool server_list : {true, false}) {
    SCOPED_TRACE(server_list ? "sound server's list" : "PortAudio's list");
    log.clear();
    const auto inner =
        server_list ? platform::make_default_audio_host() : platform::make_portaudio_host();
    auto engine = AudioEngine::spawn(std::make_shared<ListingInBetween>(inner), log.sink());
    // The names this host gives the test's sink and its monitor.
    std::string output, input;
    const auto listed = list_devices(*inner);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    for (const auto &d : listed.value()) {
      if (d["default"] == true)
        (d["kind"] == "output" ? output : input) = d["name"].get<std::string>();
    }
    ASSERT_FALSE(output.empty() || input.empty()) << listed.value();

    for (const auto &device : {std::optional<std::string>(), std::optional<std::string>(input)}) {
      ASSERT_TRUE(audio_start_capture(*engine, device).has_value());
      ASSERT_TRUE(engine->wait_until_idle(20s));
      EXPECT_EQ(audio_status(*engine).value()["capturing"], true);
      ASSERT_TRUE(audio_stop_capture(*engine).has_value());
    }
    const auto blip = tone_wav_text(0.05, 48000);
    ASSERT_TRUE(audio_play(*engine, blip, "listen", std::nullopt, false).has_value());
    ASSERT_TRUE(audio_play(*engine, blip, "speak", output, false).has_value());
    ASSERT_TRUE(engine->wait_until_idle(20s));
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
  }
}

} // namespace
} // namespace fernwick::audio
