#include "system_capture/capture_thread.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "platform/capture_service.h"
#include "shell/app_handle.h"
#include "system_capture/frame_builder.h"
#include "system_capture/frame_handler.h"

namespace fernwick::system_capture {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Runs one capture to its end; the error message when it could not start.
std::optional<std::string> capture(AppHandle &app, platform::CaptureService *service,
                                   const StopReceiver &stop, FrameList &frames) {
  if (service == nullptr)
    return "screen-recording permission needed (no capture service)";
  const platform::ShareableContent content = service->shareable_content();
  if (content.error)
    return "screen-recording permission needed (" + *content.error + ")";
  if (content.displays.empty())
    return "no display found";

  const platform::StreamConfiguration config; // 2 x 2 pixels, audio at 48 kHz, 2 channels
  auto raw = std::make_shared<RawAudioBuffer>();
  std::unique_ptr<platform::CaptureStream> stream =
      service->create_stream(content.displays.front(), config);
  if (!stream)
    return "start_capture: the capture service made no stream";
  stream->add_output(std::make_shared<ScreenSink>(), platform::StreamOutputType::Screen);
  stream->add_output(std::make_shared<FrameHandler>(raw), platform::StreamOutputType::Audio);
  if (auto failure = stream->start_capture())
    return "start_capture: " + *failure;

  app.emit(kStartedEvent, true);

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
  return std::nullopt;
}

} // namespace

void run_capture_thread(AppHandle &app, std::shared_ptr<platform::CaptureService> service,
                        StopReceiver stop, std::shared_ptr<FrameList> frames) {
  std::optional<std::string> error;
  try {
    error = capture(app, service.get(), stop, *frames);
  } catch (const std::exception &e) {
    // Nothing may escape a thread; the page hears of it like any other capture failure.
    error = std::string("capture failed: ") + e.what();
  }
  if (error) {
    std::cerr << ("[system-capture] " + *error + "\n") << std::flush;
    app.emit(kErrorEvent, *error);
  }
}

} // namespace fernwick::system_capture
