#include "system_capture/frame_handler.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace fernwick::system_capture {

void FrameHandler::on_sample_buffer(const platform::SampleBuffer &buffer,
                                    platform::StreamOutputType type) {
  if (type != platform::StreamOutputType::Audio)
    return;
  const std::size_t n = buffer.num_samples;
  if (n == 0 || buffer.data.empty())
    return;

  try {
    // The block's bytes need not be aligned for floats: copy them out first.
    const std::size_t float_count = buffer.data.size() / sizeof(float);
    std::vector<float> data(float_count);
    // A block shorter than one float leaves `data` empty, and its null pointer may not be
    // handed to memcpy even for zero bytes.
    if (float_count > 0)
      std::memcpy(data.data(), buffer.data.data(), float_count * sizeof(float));

    // Planar data: the channel count follows from the block size, at least one. A block shorter
    // than it claims contributes only the values it has.
    const std::size_t channels = std::max<std::size_t>(1, float_count / n);
    std::vector<float> mono(n);
    for (std::size_t i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) {
        const std::size_t index = c * n + i;
        if (index < float_count)
          sum += data[index];
      }
      mono[i] = sum / static_cast<float>(channels);
    }
    raw_->append(mono);
  } catch (const std::bad_alloc &) {
    // Out of memory on the delivery thread: this block is lost, capture goes on.
  }
}

} // namespace fernwick::system_capture
