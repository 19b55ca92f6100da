#include "playback.h"

#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "sorrely/base/errors.h"

namespace sorrely::cli {
namespace {

std::string pa_error(const char *what, PaError err) {
  return fmt::format("{}: {}", what, Pa_GetErrorText(err));
}

// While PortAudio probes its host APIs, ALSA and JACK print dozens of lines about devices that
// are not there; the outcome is reported by the return codes, so their chatter is dropped.
class QuietStderr {
public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null_fd >= 0)
      ::dup2(null_fd, STDERR_FILENO);
    if (null_fd >= 0)
      ::close(null_fd);
  }
  ~QuietStderr() {
    if (saved_ < 0)
      return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;

private:
  int saved_ = -1;
};

} // namespace

std::unique_ptr<AudioPlayer> AudioPlayer::open(std::string &why_not) {
  PaError init_result = paNoError;
  {
    QuietStderr quiet;
    init_result = Pa_Initialize();
  }
  if (const PaError err = init_result; err != paNoError) {
    why_not = pa_error("PortAudio could not start", err);
    return nullptr;
  }
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo *info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
  if (info == nullptr || info->maxOutputChannels < 1) {
    Pa_Terminate();
    why_not = "no audio output device found";
    return nullptr;
  }
  return std::unique_ptr<AudioPlayer>(new AudioPlayer());
}

AudioPlayer::~AudioPlayer() {
  if (stream_ != nullptr) {
    Pa_AbortStream(static_cast<PaStream *>(stream_));
    Pa_CloseStream(static_cast<PaStream *>(stream_));
  }
  Pa_Terminate();
}

void AudioPlayer::play(const std::vector<float> &samples, int sample_rate) {
  begin(sample_rate);
  write(samples);
  end();
}

void AudioPlayer::begin(int sample_rate) {
  PaStream *stream = nullptr;
  PaError err = paNoError;
  {
    QuietStderr quiet;
    err = Pa_OpenDefaultStream(&stream, 0, 1, paFloat32, sample_rate, paFramesPerBufferUnspecified,
                               nullptr, nullptr);
  }
  if (err != paNoError)
    throw RuntimeError(pa_error("Cannot open the audio output", err));
  err = Pa_StartStream(stream);
  if (err != paNoError) {
    Pa_CloseStream(stream);
    throw RuntimeError(pa_error("Audio playback failed", err));
  }
  stream_ = stream;
}

void AudioPlayer::write(std::span<const float> samples) {
  auto *stream = static_cast<PaStream *>(stream_);
  // Blocking writes in small blocks: the write returns as the device takes the audio, and
  // stopping the stream afterwards waits for what is still queued to be heard.
  constexpr std::size_t kBlock = 2048;
  PaError err = paNoError;
  for (std::size_t pos = 0; err == paNoError && pos < samples.size(); pos += kBlock) {
    const std::size_t n = std::min(kBlock, samples.size() - pos);
    err = Pa_WriteStream(stream, samples.data() + pos, static_cast<unsigned long>(n));
    if (err == paOutputUnderflowed)
      err = paNoError; // a gap is audible but not a failure
  }
  if (err != paNoError) {
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
    stream_ = nullptr;
    throw RuntimeError(pa_error("Audio playback failed", err));
  }
}

void AudioPlayer::end() {
  auto *stream = static_cast<PaStream *>(stream_);
  stream_ = nullptr;
  const PaError stop = Pa_StopStream(stream);
  Pa_CloseStream(stream);
  if (stop != paNoError)
    throw RuntimeError(pa_error("Audio playback failed", stop));
}

} // namespace sorrely::cli
