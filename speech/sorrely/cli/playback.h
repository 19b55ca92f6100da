#pragma once

// Playing a mono buffer on the default output device (PortAudio), for `say`.

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sorrely::cli {

class AudioPlayer {
public:
  // A player on the default output device, or nullptr with the reason in `why_not` when
  // PortAudio cannot start or there is no output device.
  static std::unique_ptr<AudioPlayer> open(std::string &why_not);
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer &) = delete;
  AudioPlayer &operator=(const AudioPlayer &) = delete;

  // Plays the samples as one channel at sample_rate and returns when they have been played.
  // Throws RuntimeError when the device refuses the stream.
  void play(const std::vector<float> &samples, int sample_rate);

  // The same in steps, for audio that arrives piece by piece: begin opens and starts the
  // stream, each write returns once the device has taken the piece, end waits until everything
  // written has been heard. Throws RuntimeError as play does; a failed stream is closed.
  void begin(int sample_rate);
  void write(std::span<const float> samples);
  void end();

private:
  AudioPlayer() = default;
  void *stream_ = nullptr; // PaStream while a playback runs
};

} // namespace sorrely::cli
