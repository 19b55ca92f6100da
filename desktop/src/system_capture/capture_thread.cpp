#include "system_capture/capture_thread.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "platform/capture_service.h"
#include "system_capture/frame_builder.h"
#include "system_capture/frame_handler.h"

namespace fernwick::system_capture {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Runs one capture to its end; the error message when it could not start.
Result<void> capture(const platform::EventSink &events, platform::CaptureService *service,
                     const std::stop_token &stop, FrameList &frames) {
  if (service == nullptr)
    return Unexpected("screen-recording permission needed (no capture service)");
  const Result<platform::ShareableContent> content = service->shareable_content();
  if (!content)
    return Unexpected("screen-recording permission needed (" + content.error() + ")");
  if (content->displays.empty())
    return Unexpected("no display found");

  const platform::StreamConfiguration config; // 2 x 2 pixels, audio at 48 kHz, 2 channels
  auto raw = std::make_shared<RawAudioBuffer>();
  std::unique_ptr<platform::CaptureStream> stream =
      service->create_stream(content->displays.front(), config);
  if (!stream)
    return Unexpected("start_capture: the capture service made no stream");
  stream->add_output(std::make_shared<ScreenSink>(), platform::StreamOutputType::Screen);
  stream->add_output(std::make_shared<FrameHandler>(raw), platform::StreamOutputType::Audio);
  if (auto started = stream->start_capture(); !started)
    return Unexpected("start_capture: " + started.error());

  events(kStartedEvent, true);

  FrameBuilder builder;
  while (!stop.stop_requested()) {
    const std::vector<float> block = raw->take();
    if (!block.empty()) {
      for (std::string &frame : builder.push(block))
        frames.push(std::move(frame));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Samples not yet in a whole frame, and any still in the raw buffer, are dropped.
  stream->stop_capture();
  return {};
}

} // namespace

void run_capture_thread(const platform::EventSink &events,
                        std::shared_ptr<platform::CaptureService> service, std::stop_token stop,
                        std::shared_ptr<FrameList> frames) {
  Result<void> ran;
  try {
    ran = capture(events, service.get(), stop, *frames);
  } catch (const std::exception &e) {
    // Nothing may escape a thread; the page hears of it like any other capture failure.
    ran = Unexpected(std::string("capture failed: ") + e.what());
  }
  if (!ran) {
    std::cerr << ("[system-capture] " + ran.error() + "\n") << std::flush;
    events(kErrorEvent, ran.error());
  }
}

} // namespace fernwick::system_capture
