/*
 * Moves the captured samples out under the lock, then resamples and encodes them without holding
 * it.
 */
#include "audio/take_capture.h"

#include <vector>

#include "audio/resample.h"
#include "audio/wav_writer.h"
#include "tessra/base64.h"

namespace fernwick::audio {

Result<Json> take_capture(CaptureBuffer &buffer, const std::atomic<std::uint32_t> &sample_rate) {
  std::vector<float> taken;
  {
    PoisonMutex::Lock lock(buffer.mutex);
    if (lock.poisoned())
      return Unexpected("lock poisoned");
    if (buffer.samples.size() < kMinimumTake)
      return Json();
    // Leaves the shared buffer empty, so the samples are gone even if a later step fails.
    taken.swap(buffer.samples);
  }
  std::uint32_t rate = sample_rate.load(std::memory_order_relaxed);
  // With a zero rate the resampler would copy the input; with 1 the length test sees 16000 times
  // the samples.
  if (rate == 0)
    rate = 1;
  // Checked before resampling: an absurd device rate would multiply the length unboundedly.
  const std::size_t length = resampled_length(taken.size(), rate, kTakeRate);
  if (length > kMaxWavPcm16Samples)
    return Unexpected("wav write: " + too_long_for_wav(length));
  const auto resampled = resample_linear(taken, rate, kTakeRate);
  const auto wav = write_wav_pcm16_mono(resampled, kTakeRate);
  if (!wav)
    return Unexpected("wav write: " + wav.error());
  return Json(tessra::base64_encode(*wav));
}

} // namespace fernwick::audio
