// Through a real sound server: a tone played on the listen role with the PortAudio host goes
// into a PulseAudio null sink, and the microphone path records it back from the sink's monitor
// (PortAudio reaches the daemon through the ALSA pulse plugin). scripts/test_services.sh starts
// the daemon; without it the test is skipped, or fails when services are required. The test loads a
// null sink of its own so that other tests playing into the shared one cannot disturb the
// recording.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>

#include <unistd.h>

#include "audio/audio_commands.h"
#include "audio/audio_engine.h"
#include "audio/tests/pulse_test_support.h"
#include "audio/tests/test_support.h"
#include "audio/wav_reader.h"
#include "platform/portaudio/portaudio_host.h"
#include "tessra/base64.h"
#include "tessra/testing/services.h"

// In sanitizer builds: libraries that ALSA loads while PortAudio probes devices keep a few
// allocations from their initialisers for good. Those are not ours; full unwinding lets the
// suppression see the ALSA frame they hang from.
extern "C" __attribute__((used)) const char *__lsan_default_suppressions() {
  return "leak:snd_dlopen\n";
}
extern "C" __attribute__((used)) const char *__lsan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace fernwick::audio {
namespace {

using namespace std::chrono_literals;
using test::command_output;
using test::kTone;
using test::power_at;
using test::PrivateNullSink;
using test::tone_wav_text;

TEST(PulseLoopback, ToneOnTheListenRoleComesBackThroughTheMonitor) {
  using tessra::test::Service;
  if (!command_output("pactl info >/dev/null 2>&1")) {
    TESSRA_SERVICE_MISSING(Service::SoundServer) << "no PulseAudio daemon reachable";
  }
  PrivateNullSink sink;
  if (!sink.loaded())
    TESSRA_SERVICE_MISSING(Service::SoundServer)
        << "the PulseAudio daemon refused to load a null sink";
  // Route this process's default playback and recording through the sink and its monitor,
  // whatever the daemon's own defaults are.
  setenv("PULSE_SINK", sink.name().c_str(), 1);
  setenv("PULSE_SOURCE", (sink.name() + ".monitor").c_str(), 1);

  auto host = platform::make_default_audio_host();
  test::LogRecorder log;
  auto engine = AudioEngine::spawn(host, log.sink());
  const auto devices = audio_list_devices(*engine);
  ASSERT_TRUE(devices.has_value()) << devices.error();
  bool has_input = false, has_output = false;
  for (const auto &d : devices.value()) {
    if (d["default"] == true)
      (d["kind"] == "input" ? has_input : has_output) = true;
  }
  if (!has_input || !has_output) {
    TESSRA_SERVICE_MISSING(Service::SoundServer)
        << "PortAudio lists no default input and output device: " << devices.value();
  }

  ASSERT_TRUE(audio_start_capture(*engine, std::nullopt).has_value());
  ASSERT_TRUE(engine->wait_until_idle(10s));
  ASSERT_EQ(audio_status(*engine).value()["capturing"], true)
      << ::testing::PrintToString(log.lines());
  auto buffered = [&] {
    PoisonMutex::Lock lock(engine->shared().buffer->mutex);
    return engine->shared().buffer->samples.size();
  };
  // The sound server takes a moment (over a second here) before the first block arrives.
  for (int i = 0; i < 100 && buffered() == 0; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_GT(buffered(), 0u) << "no microphone block within 5 s";
  (void)audio_take_capture(*engine); // whatever arrived before the tone

  ASSERT_TRUE(audio_play(*engine, tone_wav_text(1.0, 48000), "listen", std::nullopt, std::nullopt)
                  .has_value());
  ASSERT_TRUE(engine->wait_until_idle(10s));
  // Collect the recording in pieces, as the page does, until the tone has come and gone.
  std::vector<float> recorded;
  const auto quiet_tail = [&] {
    if (recorded.size() < 8000)
      return false;
    return std::all_of(recorded.end() - 8000, recorded.end(),
                       [](float v) { return std::fabs(v) <= 0.02f; });
  };
  bool heard = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline && !(heard && quiet_tail());) {
    std::this_thread::sleep_for(250ms);
    const auto take = audio_take_capture(*engine);
    ASSERT_TRUE(take.has_value()) << take.error();
    if (take.value().is_null())
      continue;
    const auto bytes = tessra::base64_decode(take.value().get<std::string>());
    ASSERT_TRUE(bytes) << bytes.error();
    const auto piece = read_wav(*bytes);
    ASSERT_TRUE(piece.has_value()) << piece.error();
    ASSERT_EQ(piece->format.sample_rate, 16000u);
    recorded.insert(recorded.end(), piece->samples.begin(), piece->samples.end());
    heard = heard || std::any_of(piece->samples.begin(), piece->samples.end(),
                                 [](float v) { return std::fabs(v) > 0.02f; });
  }
  ASSERT_TRUE(heard) << "the tone never arrived; log: " << ::testing::PrintToString(log.lines());

  // The loud stretch is the tone. A busy machine may stretch it with underrun gaps, which add
  // silence but lose nothing, so what must match the second that was played is the number of
  // loud samples: 97.4 % of a sine of amplitude 0.49 lies above 0.02.
  std::vector<float> loud;
  std::size_t loud_samples = 0;
  for (float v : recorded) {
    const bool is_loud = std::fabs(v) > 0.02f;
    if (is_loud)
      ++loud_samples;
    if (is_loud || !loud.empty())
      loud.push_back(v);
  }
  while (!loud.empty() && std::fabs(loud.back()) <= 0.02f)
    loud.pop_back();
  const double seconds = static_cast<double>(loud.size()) / 16000.0;
  ASSERT_GT(seconds, 0.8) << "recorded " << recorded.size() << " samples, log "
                          << ::testing::PrintToString(log.lines());
  EXPECT_LT(seconds, 3.0);
  EXPECT_NEAR(static_cast<double>(loud_samples) / 16000.0 / 0.974, 1.0, 0.08);

  // Its frequency: the strongest in a scan around the tone, and far above its neighbours.
  double peak = 0.0, peak_power = 0.0;
  for (double f = kTone - 200.0; f <= kTone + 200.0; f += 2.0) {
    if (const double p = power_at(loud, f, 16000.0); p > peak_power) {
      peak = f;
      peak_power = p;
    }
  }
  EXPECT_NEAR(peak, kTone, 6.0) << "over " << seconds << " s";
  EXPECT_GT(peak_power, 100.0 * power_at(loud, kTone * 0.75, 16000.0));
  EXPECT_GT(peak_power, 100.0 * power_at(loud, kTone * 1.5, 16000.0));
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

// Everything since the last take, as 16 kHz samples; empty when there was too little.
std::vector<float> take_samples(AudioEngine &engine) {
  const auto take = audio_take_capture(engine);
  EXPECT_TRUE(take.has_value()) << take.error();
  if (!take.has_value() || take.value().is_null())
    return {};
  const auto piece = read_wav(tessra::base64_decode(take.value().get<std::string>()).value());
  EXPECT_TRUE(piece.has_value()) << piece.error();
  return piece->samples;
}

// The echo guard through a real device: a guarded speak of one second is played into the sink
// whose monitor is the microphone. None of it may reach the take, however late the device
// plays its end, and the microphone records again as soon as the guard is down.
TEST(PulseLoopback, GuardedSpeakNeverReachesTheTakeAndTheMicrophoneRecordsRightAfter) {
  if (!test::sound_server_reachable())
    TESSRA_SERVICE_MISSING(tessra::test::Service::SoundServer) << "no PulseAudio daemon reachable";
  PrivateNullSink sink("guard");
  if (!sink.loaded())
    TESSRA_SERVICE_MISSING(tessra::test::Service::SoundServer)
        << "the PulseAudio daemon refused to load a null sink";
  setenv("PULSE_SINK", sink.name().c_str(), 1);
  setenv("PULSE_SOURCE", (sink.name() + ".monitor").c_str(), 1);
  test::LogRecorder log;
  auto engine = AudioEngine::spawn(platform::make_default_audio_host(), log.sink());
  ASSERT_TRUE(audio_start_capture(*engine, std::nullopt).has_value());
  ASSERT_TRUE(engine->wait_until_idle(10s));
  for (int i = 0; i < 100 && engine->shared().buffer->samples.empty(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(audio_status(*engine).value()["capturing"], true)
      << ::testing::PrintToString(log.lines());
  (void)take_samples(*engine);

  ASSERT_TRUE(audio_play(*engine, tone_wav_text(1.0, 48000), "speak", std::nullopt, std::nullopt)
                  .has_value());
  ASSERT_TRUE(engine->wait_until_idle(10s));
  const auto raised = std::chrono::steady_clock::now();
  std::vector<float> during;
  while (audio_status(*engine).value()["guarded"] == true &&
         std::chrono::steady_clock::now() - raised < 10s) {
    std::this_thread::sleep_for(20ms);
    const auto piece = take_samples(*engine);
    during.insert(during.end(), piece.begin(), piece.end());
  }
  const double held =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - raised).count();
  ASSERT_LT(held, 10.0) << "the guard never went down";
  // The tone really played: the guard stood for its second at least.
  EXPECT_GT(held, 0.95);
  // What the microphone delivers just after the guard fell was captured before: still the tone.
  std::this_thread::sleep_for(300ms);
  const auto after = take_samples(*engine);
  during.insert(during.end(), after.begin(), after.end());
  const auto loud =
      std::count_if(during.begin(), during.end(), [](float v) { return std::fabs(v) > 0.02f; });
  EXPECT_EQ(loud, 0) << loud / 16.0 << " ms of the guarded tone reached the take";
  EXPECT_GT(after.size(), 3200u) << "the microphone recorded nothing after the guard";

  // Right after: an unguarded play is recorded whole.
  ASSERT_TRUE(
      audio_play(*engine, tone_wav_text(0.5, 48000), "listen", std::nullopt, false).has_value());
  double heard = 0.0;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline && heard < 0.45;) {
    std::this_thread::sleep_for(100ms);
    for (float v : take_samples(*engine))
      heard += std::fabs(v) > 0.02f ? 1.0 / 16000.0 : 0.0;
  }
  EXPECT_GT(heard, 0.45);
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

} // namespace
} // namespace fernwick::audio
