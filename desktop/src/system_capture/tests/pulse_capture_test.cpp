// System capture through a real PulseAudio server: scripts/test.sh starts one whose default
// sink is the null sink "tessra_null". A tone played into that sink must come back, through the
// sink's monitor, as frames of the same frequency.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame_test_util.h"
#include "platform/pulse/pulse_capture_service.h"
#include "recording_events.h"
#include "system_capture/system_capture.h"
#include "tessra/testing/services.h"

namespace fernwick::system_capture {
namespace {
using namespace std::chrono_literals;
using platform::pulse::PulseCaptureService;

constexpr const char *kNoServer = "unix:/nonexistent/tessra-test/native";

// Why the shared test server cannot be used, if it cannot: the tests play only into its null
// sink, never into a real loudspeaker.
std::optional<std::string> null_sink_problem(const Result<platform::ShareableContent> &content) {
  if (!content)
    return "no PulseAudio server (" + content.error() + ")";
  if (content->displays.empty() || content->displays[0].id != "tessra_null.monitor")
    return std::string("the default sink is not the null sink tessra_null");
  return std::nullopt;
}

TEST(PulseCapture, MissingSoundServerIsReportedAsThePermissionError) {
  EXPECT_FALSE(PulseCaptureService(kNoServer).shareable_content().has_value());

  test::RecordingEvents app;
  SystemCapture capture(std::make_shared<PulseCaptureService>(kNoServer));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_system_capture(app.sink(), capture).has_value());
  ASSERT_TRUE(app.wait_for_events(1));
  ::testing::internal::GetCapturedStderr();
  const auto events = app.events();
  ASSERT_EQ(events[0].first, "tessra:system-error");
  const std::string message = events[0].second.get<std::string>();
  EXPECT_TRUE(message.starts_with("screen-recording permission needed (") &&
              message.ends_with(")") && message.size() > 38)
      << message;
}

// Plays `seconds` of a sine tone at `frequency` and amplitude 0.5 on both channels of `sink`.
std::string play_tone(const char *sink, double frequency, double seconds) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  const auto total = static_cast<std::size_t>(seconds * 48000);
  // A server buffer that holds the whole tone: the writes return at once, the drain waits.
  const auto whole = static_cast<std::uint32_t>((total + 4800) * 2 * sizeof(float));
  const auto any = static_cast<std::uint32_t>(-1);
  const pa_buffer_attr attr{any, whole, any, any, any};
  int error = 0;
  pa_simple *s = pa_simple_new(nullptr, "tessra-capture-test", PA_STREAM_PLAYBACK, sink, "tone",
                               &spec, nullptr, &attr, &error);
  if (s == nullptr)
    return pa_strerror(error);
  std::vector<float> chunk(2 * 480);
  for (std::size_t start = 0; start < total; start += 480) {
    for (std::size_t i = 0; i < 480; ++i) {
      const double t = static_cast<double>(start + i) / 48000.0;
      const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * t));
      chunk[2 * i] = chunk[2 * i + 1] = v;
    }
    if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(float), &error) < 0)
      break;
  }
  if (error == 0)
    pa_simple_drain(s, &error);
  pa_simple_free(s);
  return error == 0 ? std::string() : pa_strerror(error);
}

TEST(PulseCapture, ToneInTheDefaultSinkComesBackAtItsFrequency) {
  auto service = std::make_shared<PulseCaptureService>();
  const auto content = service->shareable_content();
  if (auto problem = null_sink_problem(content))
    TESSRA_SERVICE_MISSING(tessra::test::Service::SoundServer) << *problem;

  test::RecordingEvents app;
  SystemCapture capture(service);
  ASSERT_TRUE(start_system_capture(app.sink(), capture).has_value());
  ASSERT_TRUE(app.wait_for_events(1, 10s));
  ASSERT_EQ(app.events()[0], (test::RecordingEvents::Event{"tessra:system-started", true}))
      << app.events()[0].second.dump();

  const std::string played = play_tone("tessra_null", 1000.0, 1.0);
  ASSERT_EQ(played, "");
  std::this_thread::sleep_for(400ms); // the monitor's latency and one more pass
  const auto frames = take_system_frames(capture).value();
  stop_system_capture(capture);

  std::vector<std::int16_t> samples;
  for (const auto &frame : frames) {
    const auto s = test::frame_samples(frame.get<std::string>());
    samples.insert(samples.end(), s.begin(), s.end());
  }
  // The tone is where the signal is loud; leave out its first and last 100 ms.
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > 4000) {
      first = std::min(first, i);
      last = i;
    }
  }
  ASSERT_LT(first, last) << "no tone in " << frames.size() << " frames";
  first += 1600;
  last -= 1600;
  ASSERT_GT(last, first + 8000) << "less than half a second of tone came back";

  int crossings = 0;
  int peak = 0;
  for (std::size_t i = first + 1; i <= last; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0)
      ++crossings;
    peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  }
  const double frequency = crossings / (static_cast<double>(last - first) / 16000.0);
  RecordProperty("frequency_hz", std::to_string(frequency));
  RecordProperty("peak", std::to_string(peak));
  RecordProperty("tone_samples", std::to_string(last - first));
  EXPECT_NEAR(frequency, 1000.0, 20.0);
  EXPECT_NEAR(peak, 16383, 1700) << "amplitude 0.5 on both channels mixes to half scale";
}

// An idle sink renders up to two seconds ahead; a recording of its monitor must not wait for
// the sink's clock to catch up (it used to: the first frame came 0.5 to 2 s late and that audio
// was lost). Three rounds, since how far ahead the sink is varies from start to start.
TEST(PulseCapture, FramesStartAtOnceAndKeepUpWithTheClock) {
  auto service = std::make_shared<PulseCaptureService>();
  const auto content = service->shareable_content();
  if (auto problem = null_sink_problem(content))
    TESSRA_SERVICE_MISSING(tessra::test::Service::SoundServer) << *problem;

  for (int round = 0; round < 3; ++round) {
    // Let the sink fall back to rendering far ahead, as it does when nobody records it.
    std::this_thread::sleep_for(300ms);
    test::RecordingEvents app;
    SystemCapture capture(service);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_system_capture(app.sink(), capture).has_value());
    while (capture.frames_finished() == 0 && std::chrono::steady_clock::now() - start < 5s)
      std::this_thread::sleep_for(10ms);
    const auto first = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_until(start + 2500ms);
    const std::uint64_t frames = capture.frames_finished();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop_system_capture(capture);
    ASSERT_EQ(app.events().at(0).first, "tessra:system-started");

    const double first_ms = std::chrono::duration<double, std::milli>(first).count();
    RecordProperty("first_frame_ms_" + std::to_string(round), std::to_string(first_ms));
    // A frame is 250 ms: the first one is due 250 ms after the start plus one 100 ms pass of the
    // capture thread; the allowance beyond that is for a busy machine.
    EXPECT_LT(first_ms, 700.0) << "round " << round;
    EXPECT_GE(static_cast<double>(frames) * 0.25, elapsed - 0.7)
        << "round " << round << ": " << frames << " frames in " << elapsed << " s";
  }
}

} // namespace
} // namespace fernwick::system_capture
