/*
 * Records one source and hands its samples to the registered outputs as planar floats.
 * start_capture opens a connection, connects a recording stream and waits until it is ready;
 * on_read then runs on the loop thread, drains the waiting fragments and passes them to deliver,
 * which reorders the samples. release() undoes all this for both stop_capture and the destructor.
 * Outputs belong in place before the start, since the loop thread walks their list during
 * delivery.
 */
#include "platform/pulse/pulse_capture_stream.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include "platform/pulse/sink_wake.h"

namespace fernwick::platform::pulse {
namespace {

constexpr auto kServerTimeout = std::chrono::seconds(5);
// Small fragments keep the delivered audio close to real time.
constexpr pa_usec_t kFragmentUsec = 20000;

void signal_loop(pa_stream *, void *loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
}

} // namespace

PulseCaptureStream::PulseCaptureStream(std::string server, std::string source,
                                       StreamConfiguration config)
    : server_(std::move(server)), source_(std::move(source)), config_(config) {}

PulseCaptureStream::~PulseCaptureStream() { release(); }

void PulseCaptureStream::add_output(std::shared_ptr<StreamOutput> output, StreamOutputType type) {
  outputs_.emplace_back(std::move(output), type);
}

Result<void> PulseCaptureStream::start_capture() {
  // The connection doubles as the started flag and only release() clears it, so stop_capture has
  // to come before another start, also after one that failed while connecting.
  if (connection_)
    return Unexpected("capture already started");
  if (!config_.captures_audio)
    return {}; // no screen images exist here
  try {
    connection_ = std::make_unique<PulseConnection>(server_);
  } catch (const std::exception &e) {
    return Unexpected(std::string(e.what()));
  }
  if (auto connected = connection_->connect(kServerTimeout); !connected)
    return connected;

  LoopLock lock(connection_->loop());
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(config_.sample_rate),
                            static_cast<uint8_t>(config_.channel_count)};
  // Tests the configured count rather than the narrowed one in spec: 258 channels would wrap to 2
  // in eight bits and look valid.
  if (config_.channel_count <= 0 || config_.channel_count > static_cast<int>(PA_CHANNELS_MAX) ||
      !pa_sample_spec_valid(&spec))
    return Unexpected("unsupported audio format");
  stream_ = pa_stream_new(connection_->context(), "System audio", &spec, nullptr);
  if (stream_ == nullptr)
    return Unexpected(connection_->last_error());
  pa_stream_set_state_callback(stream_, signal_loop, connection_->loop());
  pa_stream_set_read_callback(stream_, on_read, this);

  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  // The fields set to -1 are left to the server. For 48000 Hz stereo float, 20 ms is 960 frames of
  // 8 bytes, so fragsize becomes 7680.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    return Unexpected(connection_->last_error());

  const bool settled = connection_->wait_until(
      [&] {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      kServerTimeout);
  if (!settled)
    return Unexpected("timed out starting the recording stream");
  if (pa_stream_get_state(stream_) != PA_STREAM_READY)
    return Unexpected(connection_->last_error());
  wake_idle_sink_of_monitor(*connection_, source_, kServerTimeout);
  return {};
}

Result<void> PulseCaptureStream::stop_capture() {
  release();
  return {};
}

// Must not run on the loop thread, so an output cannot stop the capture from inside
// on_sample_buffer: stopping the loop waits for that very thread to finish. A second call does
// nothing.
void PulseCaptureStream::release() {
  if (!connection_)
    return;
  if (stream_ != nullptr) {
    LoopLock lock(connection_->loop());
    // With the callbacks cleared under the lock, no event can reach this object during the
    // teardown. The lock ends with this block, before the connection stops its thread.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  // Stops the loop thread: no callback runs after this.
  connection_.reset();
}

void PulseCaptureStream::on_read(pa_stream *stream, size_t, void *self) {
  auto *me = static_cast<PulseCaptureStream *>(self);
  while (pa_stream_readable_size(stream) > 0) {
    const void *data = nullptr;
    size_t bytes = 0;
    // Zero bytes means the buffer is empty and there is nothing to drop. A hole does have a length
    // and must be dropped, or the loop would meet it again without end.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
      return;
    // A hole in the recording (data == nullptr) carries no samples.
    if (data != nullptr)
      me->deliver(data, bytes);
    pa_stream_drop(stream);
  }
}

void PulseCaptureStream::deliver(const void *data, size_t bytes) {
  const auto channels = static_cast<size_t>(config_.channel_count);
  // 7680 bytes of stereo give 960 frames; a trailing partial frame would be cut off.
  const size_t frames = bytes / (sizeof(float) * channels);
  if (frames == 0)
    return;
  try {
    // The server's interleaved samples become one plane per channel.
    interleaved_.resize(frames * channels);
    std::memcpy(interleaved_.data(), data, frames * channels * sizeof(float));
    planar_.resize(frames * channels);
    // With 960 stereo frames, the first channel fills indexes 0 to 959 and the second starts at
    // 960.
    for (size_t f = 0; f < frames; ++f)
      for (size_t c = 0; c < channels; ++c)
        planar_[c * frames + f] = interleaved_[f * channels + c];

    // The buffer only points into planar_, which the next block overwrites, so an output that
    // needs the samples later must copy them.
    const SampleBuffer buffer{
        frames,
        {reinterpret_cast<const std::uint8_t *>(planar_.data()), planar_.size() * sizeof(float)}};
    for (auto &[output, type] : outputs_)
      if (type == StreamOutputType::Audio)
        output->on_sample_buffer(buffer, type);
  } catch (const std::bad_alloc &) {
    // This block is lost; the recording goes on.
  }
}

} // namespace fernwick::platform::pulse
