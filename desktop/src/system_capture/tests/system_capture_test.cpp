#include "system_capture/system_capture.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame_test_util.h"
#include "platform/fake_capture/fake_capture_service.h"
#include "recording_events.h"

namespace fernwick::system_capture {
namespace {
using namespace std::chrono_literals;
using platform::FakeCaptureService;
using Counts = FakeCaptureService::Counts;

constexpr std::size_t kBlock = 12000; // 250 ms at 48 kHz: exactly one frame

std::vector<std::vector<float>> stereo(float level, std::size_t n = kBlock) {
  return {std::vector<float>(n, level), std::vector<float>(n, level)};
}

class SystemCaptureTest : public ::testing::Test {
protected:
  // Starts a capture and waits until its stream runs.
  void start_running() {
    const auto result = start_system_capture(app_.sink(), *capture_);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(service_->wait_for([](const Counts &c) { return c.streams_started == 1; }));
    ASSERT_TRUE(app_.wait_for_events(1));
  }
  bool wait_frames_finished(std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (capture_->frames_finished() < n) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::vector<std::string> take() { return take_system_frames(*capture_).value(); }

  // The app outlives the controller, whose destructor waits for its capture thread.
  test::RecordingEvents app_;
  std::shared_ptr<FakeCaptureService> service_ = std::make_shared<FakeCaptureService>();
  std::unique_ptr<SystemCapture> capture_ = std::make_unique<SystemCapture>(service_);
};

TEST_F(SystemCaptureTest, StartedCaptureAnnouncesItselfAndTurnsAudioIntoFrames) {
  start_running();
  EXPECT_EQ(app_.events(),
            (std::vector<test::RecordingEvents::Event>{{"tessra:system-started", true}}));
  const auto config = service_->last_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->width, 2);
  EXPECT_EQ(config->height, 2);
  EXPECT_TRUE(config->captures_audio);
  EXPECT_EQ(config->sample_rate, 48000);
  EXPECT_EQ(config->channel_count, 2);

  ASSERT_TRUE(service_->deliver_audio(stereo(0.5f)));
  ASSERT_TRUE(service_->deliver_audio(stereo(-0.5f, kBlock + 600)));
  ASSERT_TRUE(wait_frames_finished(2));
  const auto frames = take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(test::frame_samples(frames[0]).front(), 16383);
  EXPECT_EQ(test::frame_samples(frames[1]).back(), -16383);
  EXPECT_TRUE(take().empty()) << "a second take right after the first gets nothing";
}

TEST_F(SystemCaptureTest, KeepsOnlyTheNewest200FramesWhenThePageDoesNotCollect) {
  start_running();
  // 60 seconds of audio, each 250 ms block at its own level.
  for (int k = 0; k < 240; ++k)
    ASSERT_TRUE(service_->deliver_audio(stereo(k / 256.0f)));
  ASSERT_TRUE(wait_frames_finished(240));

  const auto frames = take();
  ASSERT_EQ(frames.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    const int k = 40 + i;
    ASSERT_EQ(test::frame_samples(frames[static_cast<std::size_t>(i)])[0],
              static_cast<std::int16_t>(k / 256.0f * 32767.0f))
        << "frame " << i;
  }
}

TEST_F(SystemCaptureTest, StartWhileRunningKeepsTheCaptureAndItsFrames) {
  start_running();
  ASSERT_TRUE(service_->deliver_audio(stereo(0.25f)));
  ASSERT_TRUE(wait_frames_finished(1));

  EXPECT_TRUE(start_system_capture(app_.sink(), *capture_).has_value());
  std::this_thread::sleep_for(150ms); // room for a wrongly started second capture to show
  EXPECT_EQ(service_->counts().content_requests, 1);
  EXPECT_EQ(service_->counts().streams_created, 1);
  EXPECT_EQ(take().size(), 1u);
  EXPECT_EQ(app_.events().size(), 1u);
}

TEST_F(SystemCaptureTest, StopEndsTheStreamAndDropsThePartialFrame) {
  start_running();
  ASSERT_TRUE(service_->deliver_audio(stereo(0.25f, kBlock + kBlock / 2)));
  ASSERT_TRUE(wait_frames_finished(1));

  EXPECT_TRUE(stop_system_capture(*capture_).has_value());
  ASSERT_TRUE(service_->wait_for([](const Counts &c) { return c.streams_released == 1; }));
  EXPECT_EQ(service_->counts().streams_stopped, 1);
  EXPECT_FALSE(service_->deliver_audio(stereo(0.25f))) << "no stream runs after the stop";
  EXPECT_EQ(take().size(), 1u);
  EXPECT_EQ(capture_->frames_finished(), 1u);
  EXPECT_TRUE(stop_system_capture(*capture_).has_value()) << "stopping twice is harmless";
}

TEST_F(SystemCaptureTest, FramesStayUntilTakenAndTheNextStartEmptiesThem) {
  start_running();
  ASSERT_TRUE(service_->deliver_audio(stereo(0.25f)));
  ASSERT_TRUE(wait_frames_finished(1));
  capture_->stop();
  ASSERT_TRUE(service_->wait_for([](const Counts &c) { return c.streams_released == 1; }));
  ASSERT_TRUE(capture_->start(app_.sink()).has_value());
  EXPECT_TRUE(take().empty());
}

TEST_F(SystemCaptureTest, StartFailuresArriveAsErrorEventsAndHoldUntilStopped) {
  const struct {
    const char *name;
    std::optional<std::string> content_error;
    int displays;
    std::optional<std::string> start_error;
    std::string message;
  } cases[] = {
      {"no permission", "Connection refused", 1, std::nullopt,
       "screen-recording permission needed (Connection refused)"},
      {"no display", std::nullopt, 0, std::nullopt, "no display found"},
      {"stream does not start", std::nullopt, 1, "No such entity", "start_capture: No such entity"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingEvents app;
    auto service = std::make_shared<FakeCaptureService>();
    service->fail_content(c.content_error);
    service->set_display_count(c.displays);
    service->fail_start(c.start_error);
    SystemCapture capture(service);

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(start_system_capture(app.sink(), capture).has_value())
        << "failures come later, as events";
    ASSERT_TRUE(app.wait_for_events(1));
    // The line is written before the event is sent.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[system-capture] " + c.message + "\n");
    EXPECT_EQ(app.events(),
              (std::vector<test::RecordingEvents::Event>{{"tessra:system-error", c.message}}));

    // Failed but not stopped: a second start does nothing.
    EXPECT_TRUE(start_system_capture(app.sink(), capture).has_value());
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(service->counts().content_requests, 1);
    EXPECT_EQ(app.events().size(), 1u);
    EXPECT_TRUE(take_system_frames(capture).value().empty());

    // After a stop, a start tries again.
    stop_system_capture(capture);
    EXPECT_TRUE(start_system_capture(app.sink(), capture).has_value());
    ASSERT_TRUE(app.wait_for_events(2));
    EXPECT_EQ(service->counts().content_requests, 2);
  }
}

TEST_F(SystemCaptureTest, DestroyingTheControllerEndsItsCapture) {
  start_running();
  capture_.reset();
  const auto counts = service_->counts();
  EXPECT_EQ(counts.streams_stopped, 1);
  EXPECT_EQ(counts.streams_released, 1);
}

} // namespace
} // namespace fernwick::system_capture
