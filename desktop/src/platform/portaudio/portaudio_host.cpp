#include "platform/portaudio/portaudio_host.h"

#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace fernwick::platform {
namespace {

std::string describe(PaError error) {
  std::string text = Pa_GetErrorText(error);
  if (error == paUnanticipatedHostError) {
    if (const PaHostErrorInfo *info = Pa_GetLastHostErrorInfo(); info && info->errorText) {
      text += ": ";
      text += info->errorText;
    }
  }
  return text + " (" + std::to_string(error) + ")";
}

// Initialising PortAudio probes every ALSA and JACK device it can think of and each library
// prints its failures to standard error. Those lines say nothing about our devices, so they are
// muted while probing. The functions are looked up at run time: the libraries come with
// PortAudio on Linux and are absent elsewhere.
class ProbeNoiseMuter {
public:
  ProbeNoiseMuter() {
    alsa_ = reinterpret_cast<AlsaSetHandler>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"));
    jack_error_ = reinterpret_cast<JackSetFunction>(dlsym(RTLD_DEFAULT, "jack_set_error_function"));
    jack_info_ = reinterpret_cast<JackSetFunction>(dlsym(RTLD_DEFAULT, "jack_set_info_function"));
    if (alsa_)
      alsa_(&quiet_alsa);
    if (jack_error_)
      jack_error_(&quiet_jack);
    if (jack_info_)
      jack_info_(&quiet_jack);
  }
  ~ProbeNoiseMuter() {
    if (alsa_)
      alsa_(nullptr); // back to ALSA's own handler
    if (jack_error_)
      jack_error_(&jack_to_stderr);
    if (jack_info_)
      jack_info_(&quiet_jack);
  }

private:
  using AlsaHandler = void (*)(const char *, int, const char *, int, const char *, ...);
  using AlsaSetHandler = int (*)(AlsaHandler);
  using JackSetFunction = void (*)(void (*)(const char *));
  static void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}
  static void quiet_jack(const char *) {}
  static void jack_to_stderr(const char *message) { std::fprintf(stderr, "jack: %s\n", message); }

  AlsaSetHandler alsa_ = nullptr;
  JackSetFunction jack_error_ = nullptr;
  JackSetFunction jack_info_ = nullptr;
};

// What the host and its streams share. Every PortAudio call outside the real-time callbacks
// happens under `mutex`: stream management runs on the audio thread while the device list may
// be read from the main thread.
struct PaState {
  std::mutex mutex;
  PaError init_error = paNoError;
  bool initialised = false;
  std::uint32_t generation = 0;
  int open_streams = 0;

  // Called with the mutex held. PortAudio is first initialised on first use, on whichever thread
  // needs it, so that building the host costs the program's start-up nothing.
  void ensure_initialised() {
    if (generation == 0)
      initialise();
  }
  void initialise() {
    ProbeNoiseMuter mute;
    init_error = Pa_Initialize();
    initialised = init_error == paNoError;
    ++generation;
  }
  void refresh() {
    if (initialised)
      Pa_Terminate();
    initialise();
  }
  ~PaState() {
    if (initialised)
      Pa_Terminate();
  }

  DeviceId id_of(PaDeviceIndex index) const {
    return DeviceId{(std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(index)};
  }
  // The device's info when the id belongs to the current list.
  HostResult<const PaDeviceInfo *> info(DeviceId id) {
    ensure_initialised();
    if (!initialised)
      return HostError{describe(init_error)};
    if ((id.value >> 32) != generation) {
      return HostError{"the device list changed since this device was chosen"};
    }
    const auto index = static_cast<PaDeviceIndex>(id.value & 0xFFFFFFFF);
    const PaDeviceInfo *device = Pa_GetDeviceInfo(index);
    if (!device)
      return HostError{describe(paInvalidDevice)};
    return device;
  }
};

struct CallbackContext {
  SampleFormat format;
  std::uint16_t channels;
  InputCallback input;
  OutputCallback output;
  ErrorCallback error;
  std::atomic<bool> closing{false};
};

int on_block(const void *input, void *output, unsigned long frames,
             const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags, void *user) {
  auto *ctx = static_cast<CallbackContext *>(user);
  const std::size_t n = frames * ctx->channels;
  if (ctx->input) {
    if (input == nullptr)
      return paContinue;
    switch (ctx->format) {
    case SampleFormat::I16:
      ctx->input(std::span(static_cast<const std::int16_t *>(input), n));
      break;
    default:
      ctx->input(std::span(static_cast<const float *>(input), n));
      break;
    }
  } else if (ctx->output) {
    switch (ctx->format) {
    case SampleFormat::I16:
      ctx->output(std::span(static_cast<std::int16_t *>(output), n));
      break;
    default:
      ctx->output(std::span(static_cast<float *>(output), n));
      break;
    }
  }
  return paContinue;
}

// A stream that ends without being asked to (the device went away) is reported as an error.
void on_finished(void *user) {
  auto *ctx = static_cast<CallbackContext *>(user);
  if (!ctx->closing.load() && ctx->error)
    ctx->error("the stream stopped unexpectedly");
}

class PaAudioStream : public AudioStream {
public:
  PaAudioStream(std::shared_ptr<PaState> state, PaStream *stream,
                std::unique_ptr<CallbackContext> context)
      : state_(std::move(state)), stream_(stream), context_(std::move(context)) {}

  ~PaAudioStream() override {
    std::lock_guard lock(state_->mutex);
    context_->closing.store(true);
    if (Pa_IsStreamStopped(stream_) == 0)
      Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    --state_->open_streams;
  }

  HostResult<void> play() override {
    std::lock_guard lock(state_->mutex);
    if (const PaError e = Pa_StartStream(stream_); e != paNoError)
      return HostError{describe(e)};
    return {};
  }

private:
  std::shared_ptr<PaState> state_;
  PaStream *stream_;
  std::unique_ptr<CallbackContext> context_;
};

class PortAudioHost : public AudioHost {
public:
  PortAudioHost() : state_(std::make_shared<PaState>()) {}

  HostResult<std::vector<DeviceId>> devices() override {
    std::lock_guard lock(state_->mutex);
    if (state_->open_streams == 0) {
      state_->refresh();
    } else {
      state_->ensure_initialised();
    }
    if (!state_->initialised)
      return HostError{describe(state_->init_error)};
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0)
      return HostError{describe(count)};
    std::vector<DeviceId> ids;
    for (PaDeviceIndex i = 0; i < count; ++i)
      ids.push_back(state_->id_of(i));
    return ids;
  }

  HostResult<std::string> device_name(DeviceId device) override {
    std::lock_guard lock(state_->mutex);
    const auto info = state_->info(device);
    if (!info)
      return HostError{info.error()};
    if ((*info)->name == nullptr)
      return HostError{"device has no name"};
    return std::string((*info)->name);
  }

  HostResult<bool> has_channels(DeviceId device, Direction direction) override {
    std::lock_guard lock(state_->mutex);
    const auto info = state_->info(device);
    if (!info)
      return HostError{info.error()};
    return max_channels(**info, direction) > 0;
  }

  std::optional<DeviceId> default_device(Direction direction) override {
    std::lock_guard lock(state_->mutex);
    state_->ensure_initialised();
    if (!state_->initialised)
      return std::nullopt;
    const PaDeviceIndex index =
        direction == Direction::Input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (index == paNoDevice)
      return std::nullopt;
    return state_->id_of(index);
  }

  // PortAudio has no notion of a device's own format: it converts to whatever the stream asks
  // for. The default configuration is the device's default rate, up to two channels, and float.
  HostResult<StreamConfig> default_config(DeviceId device, Direction direction) override {
    std::lock_guard lock(state_->mutex);
    const auto info = state_->info(device);
    if (!info)
      return HostError{info.error()};
    const int channels = max_channels(**info, direction);
    if (channels <= 0) {
      return HostError{std::string("device has no ") +
                       (direction == Direction::Input ? "input" : "output") + " channels"};
    }
    StreamConfig config;
    config.channels = static_cast<std::uint16_t>(std::min(channels, 2));
    config.sample_rate = static_cast<std::uint32_t>(std::lround((*info)->defaultSampleRate));
    config.format = SampleFormat::F32;
    return config;
  }

  HostResult<std::unique_ptr<AudioStream>> build_input_stream(DeviceId device,
                                                              const StreamConfig &config,
                                                              InputCallback data,
                                                              ErrorCallback error) override {
    auto context = std::make_unique<CallbackContext>();
    context->input = std::move(data);
    return build(device, Direction::Input, config, std::move(context), std::move(error));
  }

  HostResult<std::unique_ptr<AudioStream>> build_output_stream(DeviceId device,
                                                               const StreamConfig &config,
                                                               OutputCallback data,
                                                               ErrorCallback error) override {
    auto context = std::make_unique<CallbackContext>();
    context->output = std::move(data);
    return build(device, Direction::Output, config, std::move(context), std::move(error));
  }

private:
  static int max_channels(const PaDeviceInfo &info, Direction direction) {
    return direction == Direction::Input ? info.maxInputChannels : info.maxOutputChannels;
  }

  HostResult<std::unique_ptr<AudioStream>> build(DeviceId device, Direction direction,
                                                 const StreamConfig &config,
                                                 std::unique_ptr<CallbackContext> context,
                                                 ErrorCallback error) {
    PaSampleFormat format = 0;
    switch (config.format) {
    case SampleFormat::F32:
      format = paFloat32;
      break;
    case SampleFormat::I16:
      format = paInt16;
      break;
    default:
      return HostError{"PortAudio streams have no " + std::string(format_name(config.format)) +
                       " samples"};
    }
    if (config.channels == 0)
      return HostError{"a stream needs at least one channel"};
    context->format = config.format;
    context->channels = config.channels;
    context->error = std::move(error);

    std::lock_guard lock(state_->mutex);
    const auto info = state_->info(device);
    if (!info)
      return HostError{info.error()};
    PaStreamParameters params{};
    params.device = static_cast<PaDeviceIndex>(device.value & 0xFFFFFFFF);
    params.channelCount = config.channels;
    params.sampleFormat = format;
    // The higher of PortAudio's two default latencies: through a sound server on a busy
    // machine the low one underruns audibly, and a few tens of milliseconds more cost nothing
    // to queued playback or to recordings taken in pieces.
    params.suggestedLatency = direction == Direction::Input ? (*info)->defaultHighInputLatency
                                                            : (*info)->defaultHighOutputLatency;
    PaStream *stream = nullptr;
    const PaError opened =
        Pa_OpenStream(&stream, direction == Direction::Input ? &params : nullptr,
                      direction == Direction::Output ? &params : nullptr, config.sample_rate,
                      paFramesPerBufferUnspecified, paNoFlag, &on_block, context.get());
    if (opened != paNoError)
      return HostError{describe(opened)};
    Pa_SetStreamFinishedCallback(stream, &on_finished);
    ++state_->open_streams;
    return std::unique_ptr<AudioStream>(
        std::make_unique<PaAudioStream>(state_, stream, std::move(context)));
  }

  std::shared_ptr<PaState> state_;
};

} // namespace

std::shared_ptr<AudioHost> make_portaudio_host() { return std::make_shared<PortAudioHost>(); }

std::shared_ptr<AudioHost> make_default_audio_host() { return make_portaudio_host(); }

} // namespace fernwick::platform
