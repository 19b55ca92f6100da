// Sample buffers come from the operating system's capture service: any size and any sample
// count must be taken without reading outside the buffer, and whatever is appended must frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "system_capture/frame_builder.h"
#include "system_capture/frame_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace fernwick;
  if (size < 2)
    return 0;
  std::uint16_t n = 0;
  std::memcpy(&n, data, 2);
  auto raw = std::make_shared<system_capture::RawAudioBuffer>();
  system_capture::FrameHandler handler(raw);
  handler.on_sample_buffer({n, std::span(data + 2, size - 2)}, platform::StreamOutputType::Audio);
  const auto mono = raw->take();
  if (!mono.empty() && mono.size() != n)
    std::abort();

  system_capture::FrameBuilder builder;
  for (const auto &frame : builder.push(mono))
    if (frame.size() != 10668)
      std::abort();
  if (builder.pending() >= system_capture::kFrameSamples)
    std::abort();
  return 0;
}
