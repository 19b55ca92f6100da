/*
 * Plays mono audio through one output stream per role. handle_play opens or reuses the role's
 * stream, converts the samples to its rate and appends them to its queue, which the service's
 * callback drains through render_block. The guard that mutes capture is raised by handle_play
 * after queueing and lowered by the Speak stream's callback once its queue is empty and the last
 * sample has been heard.
 */
#include "audio/playback.h"

#include <algorithm>
#include <span>
#include <variant>
#include <vector>

#include "audio/device_select.h"
#include "audio/resample.h"
#include "audio/sample_convert.h"

namespace fernwick::audio {
namespace {

using platform::SampleFormat;
using platform::StreamConfig;

// Takes one mono sample per frame and copies it to every channel, writing silence when the queue
// runs dry. A short last frame is clamped to the block: 5 values with a frame of 2 end with a fill
// of one.
template <class T>
void render_frames(SampleQueue &queue, std::span<T> block, std::size_t frame, SpeakGuard *guard,
                   std::chrono::nanoseconds delay, std::int64_t now) {
  SampleQueue::Reader reader(queue);
  std::int64_t taken = 0;
  for (std::size_t i = 0; i < block.size(); i += frame) {
    float x = 0.0f;
    T value = silence<T>();
    if (reader.pop(x)) {
      value = from_float<T>(x);
      ++taken;
    }
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(i),
              block.begin() + static_cast<std::ptrdiff_t>(std::min(i + frame, block.size())),
              value);
  }
  if (guard == nullptr)
    return;
  // A block that took 480 samples at 48000 Hz with a 40 ms delay is heard until now + 40 ms + 10
  // ms. Blocks of pure silence leave last_heard alone, so the clock can pass it; a zero rate is
  // skipped because it is the divisor.
  if (taken > 0 && guard->sample_rate > 0) {
    guard->last_heard =
        now + delay.count() + taken * 1'000'000'000 / static_cast<std::int64_t>(guard->sample_rate);
  }
  if (reader.empty() && now >= guard->last_heard &&
      guard->raised->load(std::memory_order_relaxed)) {
    // The end time must be stored before the flag is lowered. The capture callback reads the flag
    // first, and on finding it down relies on this time to drop blocks recorded earlier but
    // delivered late.
    guard->until->store(guard->last_heard, std::memory_order_release);
    guard->raised->store(false, std::memory_order_release);
  }
}

// The device's own configuration is tried first, then stereo before mono and 48000 Hz before 44100
// Hz. A failed query only omits the first entry, so the list is never empty.
std::vector<StreamConfig> candidate_configs(platform::AudioHost &host, platform::DeviceId id) {
  std::vector<StreamConfig> candidates;
  if (auto config = host.default_config(id, platform::Direction::Output)) {
    candidates.push_back(*config);
  }
  candidates.push_back({2, 48000, SampleFormat::F32});
  candidates.push_back({2, 44100, SampleFormat::F32});
  candidates.push_back({1, 48000, SampleFormat::F32});
  candidates.push_back({1, 44100, SampleFormat::F32});
  return candidates;
}

Result<OutputStream> open_output(platform::AudioHost &host, const Shared &shared, OutputRole role,
                                 const std::optional<std::string> &device, const LogSink &log) {
  const auto id = select_device(host, device, platform::Direction::Output);
  if (!id)
    return Unexpected("no output device for " + std::string(display_name(role)));

  auto queue = std::make_shared<SampleQueue>();

  // Holds only the last candidate's reason. It is always set when no stream was built, because
  // each failed pass writes it.
  std::string failure;
  std::unique_ptr<platform::AudioStream> stream;
  StreamConfig chosen;
  for (const auto &candidate : candidate_configs(host, *id)) {
    if (!platform::is_block_format(candidate.format)) {
      failure = "unsupported output sample format: " +
                std::string(platform::format_name(candidate.format));
      continue;
    }
    std::shared_ptr<SpeakGuard> guard;
    // Only Speak streams get a guard, so a Listen stream never lowers it. It is made per candidate
    // because the timing needs that candidate's rate.
    if (role == OutputRole::Speak) {
      guard = std::make_shared<SpeakGuard>(
          SpeakGuard{shared.guard, shared.guard_until, candidate.sample_rate});
    }
    platform::OutputCallback data =
        [queue, guard, channels = candidate.channels](const platform::OutputBlock &block,
                                                      platform::BlockTime time) {
          render_block(*queue, block, channels, guard.get(), time.delay, steady_now_ns());
        };
    platform::ErrorCallback error = [log](const std::string &text) {
      log("[audio] output stream error: " + text);
    };
    auto built = host.build_output_stream(*id, candidate, std::move(data), std::move(error));
    if (!built) {
      failure = "build_output_stream: " + built.error();
      continue;
    }
    stream = std::move(*built);
    chosen = candidate;
    break;
  }
  if (!stream)
    return Unexpected(failure);
  if (const auto started = stream->play(); !started) {
    return Unexpected("output play: " + started.error());
  }
  // Keeps the device name as requested, not the device found. A name that fell back to the default
  // therefore still matches the next request and does not reopen the stream.
  return OutputStream{device, std::move(queue), std::move(stream), chosen.sample_rate};
}

} // namespace

void render_block(SampleQueue &queue, const platform::OutputBlock &block, std::uint16_t channels,
                  SpeakGuard *guard, std::chrono::nanoseconds delay, std::int64_t now) {
  // A frame of zero would keep the render loop from advancing.
  const std::size_t frame = channels == 0 ? 1 : channels;
  std::visit([&](auto samples) { render_frames(queue, samples, frame, guard, delay, now); }, block);
}

void handle_play(platform::AudioHost &host, const Shared &shared, Outputs &outputs, Play play,
                 const LogSink &log) {
  const auto current = outputs.find(play.role);
  if (current == outputs.end() || current->second.device != play.device) {
    auto opened = open_output(host, shared, play.role, play.device, log);
    if (opened) {
      // Replacing the entry releases the old stream at once; its queued audio is lost.
      outputs.insert_or_assign(play.role, std::move(*opened));
    } else {
      log("[audio] open output failed: " + opened.error());
    }
  }

  // Looked up again because the insert may have added the entry. After a failed open, an earlier
  // stream of this role is still there and takes the audio; with none, the play is dropped.
  const auto entry = outputs.find(play.role);
  if (entry == outputs.end())
    return;
  OutputStream &output = entry->second;
  // The length is worked out before resampling, so an oversized play is refused without building
  // its samples.
  const std::size_t length =
      resampled_length(play.samples.size(), play.sample_rate, output.sample_rate);
  if (length > kMaxPlaySamples) {
    log("[audio] play dropped: " + std::to_string(length) +
        " samples after resampling, more than the limit of " + std::to_string(kMaxPlaySamples));
    return;
  }
  if (play.sample_rate == output.sample_rate) {
    output.queue->append(play.samples);
  } else {
    output.queue->append(resample_linear(play.samples, play.sample_rate, output.sample_rate));
  }
  // Raised only after the samples are queued: a callback that found the guard up and the queue
  // still empty could lower it before the audio began.
  if (play.guard)
    shared.guard->store(true, std::memory_order_relaxed);
}

} // namespace fernwick::audio
