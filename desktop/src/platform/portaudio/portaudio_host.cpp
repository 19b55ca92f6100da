#include "platform/portaudio/portaudio_host.h"

#include <dlfcn.h>
#include <portaudio.h>
#ifdef __linux__
#include <pa_linux_alsa.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef FERNWICK_PULSE_DEVICE_DIRECTORY
#include "platform/pulse/pulse_device_directory.h"
#endif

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

// One device of the current list: either PortAudio's own (by index) or a directory's.
struct Entry {
  DeviceId id;
  std::string name;
  PaDeviceIndex index = paNoDevice;
  std::optional<DirectoryEndpoint> output;
  std::optional<DirectoryEndpoint> input;
  bool from_directory() const { return index == paNoDevice; }
};

// What the host and its streams share. Every PortAudio call outside the real-time callbacks
// happens under `mutex`: stream management runs on the audio thread while the device list may
// be read from the main thread.
struct PaState {
  std::mutex mutex;
  PaError init_error = paNoError;
  bool initialised = false;
  bool ever_initialised = false;
  int open_streams = 0;
  // The directory's ALSA plugin as PortAudio lists it; its default latencies are the ones
  // suggested for the directory's devices.
  bool plugin_known = false;
  PaTime plugin_input_latency = 0.05;
  PaTime plugin_output_latency = 0.05;

  // Device keys in the order they were first seen; a device's id is its key's position plus one
  // and never changes.
  std::vector<std::string> keys;
  std::vector<Entry> current;
  std::optional<DeviceId> default_input;
  std::optional<DeviceId> default_output;
  std::chrono::steady_clock::time_point read_at{};

  // Called with the mutex held. PortAudio is first initialised on first use, on whichever thread
  // needs it, so that building the host costs the program's start-up nothing.
  void ensure_initialised(const std::string &plugin) {
    if (!ever_initialised)
      initialise(plugin);
  }
  void initialise(const std::string &plugin) {
    ProbeNoiseMuter mute;
    init_error = Pa_Initialize();
    initialised = init_error == paNoError;
    ever_initialised = true;
    plugin_known = false;
    if (!initialised || plugin.empty())
      return;
    for (PaDeviceIndex i = 0, n = Pa_GetDeviceCount(); i < n; ++i) {
      const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
      if (info != nullptr && info->name != nullptr && plugin == info->name) {
        plugin_known = true;
        plugin_input_latency = info->defaultHighInputLatency;
        plugin_output_latency = info->defaultHighOutputLatency;
        break;
      }
    }
  }
  void reinitialise(const std::string &plugin) {
    if (initialised)
      Pa_Terminate();
    initialise(plugin);
  }
  ~PaState() {
    if (initialised)
      Pa_Terminate();
  }

  DeviceId id_for(const std::string &key) {
    const auto found = std::find(keys.begin(), keys.end(), key);
    if (found != keys.end())
      return DeviceId{static_cast<std::uint64_t>(found - keys.begin()) + 1};
    keys.push_back(key);
    return DeviceId{keys.size()};
  }
  // Keys tell apart devices that share a name by their place among them.
  static std::string key(const char *source, const std::string &name,
                         std::map<std::string, int> &seen) {
    return std::string(source) + '\x1f' + name + '\x1f' + std::to_string(seen[name]++);
  }

  void take_directory_list(std::vector<DirectoryDevice> listed) {
    std::vector<Entry> entries;
    std::map<std::string, int> seen;
    default_input.reset();
    default_output.reset();
    for (auto &device : listed) {
      Entry entry;
      entry.id = id_for(key("server", device.name, seen));
      entry.name = std::move(device.name);
      entry.output = std::move(device.output);
      entry.input = std::move(device.input);
      if (entry.output && entry.output->is_default && !default_output)
        default_output = entry.id;
      if (entry.input && entry.input->is_default && !default_input)
        default_input = entry.id;
      entries.push_back(std::move(entry));
    }
    current = std::move(entries);
  }

  void take_portaudio_list() {
    std::vector<Entry> entries;
    std::map<std::string, int> seen;
    default_input.reset();
    default_output.reset();
    if (initialised) {
      const PaDeviceIndex in = Pa_GetDefaultInputDevice();
      const PaDeviceIndex out = Pa_GetDefaultOutputDevice();
      for (PaDeviceIndex i = 0, n = Pa_GetDeviceCount(); i < n; ++i) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
        const PaHostApiInfo *api = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
        if (info == nullptr || info->name == nullptr)
          continue;
        Entry entry;
        entry.name = info->name;
        entry.index = i;
        entry.id = id_for(key(api && api->name ? api->name : "?", entry.name, seen));
        if (i == in)
          default_input = entry.id;
        if (i == out)
          default_output = entry.id;
        entries.push_back(std::move(entry));
      }
    }
    current = std::move(entries);
  }

  const Entry *find(DeviceId id) const {
    for (const Entry &entry : current)
      if (entry.id == id)
        return &entry;
    return nullptr;
  }
};

std::optional<StreamConfig> portaudio_config(const PaDeviceInfo &info, Direction direction) {
  const int channels =
      direction == Direction::Input ? info.maxInputChannels : info.maxOutputChannels;
  if (channels <= 0)
    return std::nullopt;
  // PortAudio has no notion of a device's own format: it converts to whatever the stream asks
  // for. The default configuration is the device's default rate, up to two channels, and float.
  StreamConfig config;
  config.channels = static_cast<std::uint16_t>(std::min(channels, 2));
  config.sample_rate = static_cast<std::uint32_t>(std::lround(info.defaultSampleRate));
  config.format = SampleFormat::F32;
  return config;
}

struct CallbackContext {
  std::uint16_t channels;
  InputCallback input;
  OutputCallback output;
  ErrorCallback error;
  // The stream's own latency, as PortAudio reports it when the stream is opened: used when a
  // callback's timing is missing or smaller.
  PaTime latency = 0.0;
  std::atomic<bool> closing{false};
};

BlockTime block_time(PaTime reported, PaTime latency) {
  // The first callbacks of a starting stream see an empty device buffer and report no delay,
  // although the block still waits behind the buffer's prefill; the stream's latency is the
  // floor. Absurd values (a host without timing gives zeros or garbage) fall back to it.
  const PaTime seconds = reported >= 0.0 && reported < 10.0 ? std::max(reported, latency) : latency;
  return BlockTime{std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9))};
}

int on_block(const void *input, void *output, unsigned long frames,
             const PaStreamCallbackTimeInfo *time, PaStreamCallbackFlags, void *user) {
  auto *ctx = static_cast<CallbackContext *>(user);
  const std::size_t n = frames * ctx->channels;
  if (ctx->input) {
    if (input == nullptr)
      return paContinue;
    const BlockTime when = block_time(time && time->inputBufferAdcTime > 0.0
                                          ? time->currentTime - time->inputBufferAdcTime
                                          : -1.0,
                                      ctx->latency);
    ctx->input(std::span(static_cast<const float *>(input), n), when);
  } else if (ctx->output) {
    const BlockTime when = block_time(time && time->outputBufferDacTime > 0.0
                                          ? time->outputBufferDacTime - time->currentTime
                                          : -1.0,
                                      ctx->latency);
    ctx->output(std::span(static_cast<float *>(output), n), when);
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

  Result<void> play() override {
    std::lock_guard lock(state_->mutex);
    if (const PaError e = Pa_StartStream(stream_); e != paNoError)
      return Unexpected(describe(e));
    return {};
  }

private:
  std::shared_ptr<PaState> state_;
  PaStream *stream_;
  std::unique_ptr<CallbackContext> context_;
};

class PortAudioHost : public AudioHost {
public:
  explicit PortAudioHost(std::shared_ptr<DeviceDirectory> directory)
      : directory_(std::move(directory)),
        plugin_(directory_ ? directory_->alsa_plugin() : std::string()),
        state_(std::make_shared<PaState>()) {}

  Result<std::vector<DeviceId>> devices() override {
    const auto lock = read_list(true);
    if (!state_->initialised && state_->current.empty())
      return Unexpected(describe(state_->init_error));
    std::vector<DeviceId> ids;
    for (const Entry &entry : state_->current)
      ids.push_back(entry.id);
    return ids;
  }

  Result<std::string> device_name(DeviceId device) override {
    std::lock_guard lock(state_->mutex);
    const Entry *entry = state_->find(device);
    if (!entry)
      return Unexpected(kGone);
    return entry->name;
  }

  Result<bool> has_channels(DeviceId device, Direction direction) override {
    std::lock_guard lock(state_->mutex);
    const Entry *entry = state_->find(device);
    if (!entry)
      return Unexpected(kGone);
    if (entry->from_directory())
      return (direction == Direction::Input ? entry->input : entry->output).has_value();
    const PaDeviceInfo *info = Pa_GetDeviceInfo(entry->index);
    return info != nullptr && portaudio_config(*info, direction).has_value();
  }

  std::optional<DeviceId> default_device(Direction direction) override {
    // The list is read again unless a listing has just read it (the device list command asks
    // for both defaults right after listing).
    const auto lock = read_list(false);
    return direction == Direction::Input ? state_->default_input : state_->default_output;
  }

  Result<StreamConfig> default_config(DeviceId device, Direction direction) override {
    std::lock_guard lock(state_->mutex);
    const Entry *entry = state_->find(device);
    if (!entry)
      return Unexpected(kGone);
    std::optional<StreamConfig> config;
    if (entry->from_directory()) {
      const auto &side = direction == Direction::Input ? entry->input : entry->output;
      if (side)
        config = side->config;
    } else if (const PaDeviceInfo *info = Pa_GetDeviceInfo(entry->index)) {
      config = portaudio_config(*info, direction);
    }
    if (!config) {
      return Unexpected(std::string("device has no ") +
                        (direction == Direction::Input ? "input" : "output") + " channels");
    }
    return *config;
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(DeviceId device,
                                                          const StreamConfig &config,
                                                          InputCallback data,
                                                          ErrorCallback error) override {
    auto context = std::make_unique<CallbackContext>();
    context->input = std::move(data);
    return build(device, Direction::Input, config, std::move(context), std::move(error));
  }

  Result<std::unique_ptr<AudioStream>> build_output_stream(DeviceId device,
                                                           const StreamConfig &config,
                                                           OutputCallback data,
                                                           ErrorCallback error) override {
    auto context = std::make_unique<CallbackContext>();
    context->output = std::move(data);
    return build(device, Direction::Output, config, std::move(context), std::move(error));
  }

private:
  static constexpr const char *kGone = "the device is no longer present";
  static constexpr auto kFresh = std::chrono::milliseconds(500);

  // Reads the device list into the state and returns the state's mutex, locked. The directory is
  // asked without the mutex held, so that a slow sound server holds up no stream management.
  std::unique_lock<std::mutex> read_list(bool always) {
    std::unique_lock lock(state_->mutex);
    const bool fresh = std::chrono::steady_clock::now() - state_->read_at < kFresh;
    if (!always && fresh && state_->ever_initialised)
      return lock;
    std::optional<std::vector<DirectoryDevice>> listed;
    if (directory_) {
      lock.unlock();
      listed = directory_->list();
      lock.lock();
    }
    state_->ensure_initialised(plugin_);
    if (listed && state_->plugin_known) {
      state_->take_directory_list(std::move(*listed));
    } else {
      // PortAudio reads devices only when initialised, and terminating closes every stream.
      if (always && state_->open_streams == 0)
        state_->reinitialise(plugin_);
      state_->take_portaudio_list();
    }
    state_->read_at = std::chrono::steady_clock::now();
    return lock;
  }

  Result<std::unique_ptr<AudioStream>> build(DeviceId device, Direction direction,
                                             const StreamConfig &config,
                                             std::unique_ptr<CallbackContext> context,
                                             ErrorCallback error) {
    // PortAudio converts between the device's samples and the stream's, and this host reports
    // every default configuration as float: streams carry float samples only.
    if (config.format != SampleFormat::F32) {
      return Unexpected("PortAudio streams have no " + std::string(format_name(config.format)) +
                        " samples");
    }
    if (config.channels == 0)
      return Unexpected("a stream needs at least one channel");
    context->channels = config.channels;
    context->error = std::move(error);

    std::lock_guard lock(state_->mutex);
    state_->ensure_initialised(plugin_);
    if (!state_->initialised)
      return Unexpected(describe(state_->init_error));
    const Entry *entry = state_->find(device);
    if (!entry)
      return Unexpected(kGone);
    PaStreamParameters params{};
    params.channelCount = config.channels;
    params.sampleFormat = paFloat32;
#ifdef __linux__
    PaAlsaStreamInfo alsa{};
#endif
    if (entry->from_directory()) {
      const auto &side = direction == Direction::Input ? entry->input : entry->output;
      if (!side)
        return Unexpected("device has no channels in that direction");
#ifdef __linux__
      PaAlsa_InitializeStreamInfo(&alsa);
      alsa.deviceString = side->alsa_pcm.c_str();
      params.device = paUseHostApiSpecificDeviceSpecification;
      params.hostApiSpecificStreamInfo = &alsa;
#else
      return Unexpected("a sound server's devices are opened through ALSA, which is Linux only");
#endif
      params.suggestedLatency = direction == Direction::Input ? state_->plugin_input_latency
                                                              : state_->plugin_output_latency;
    } else {
      const PaDeviceInfo *info = Pa_GetDeviceInfo(entry->index);
      if (!info)
        return Unexpected(describe(paInvalidDevice));
      params.device = entry->index;
      // The higher of PortAudio's two default latencies: through a sound server on a busy
      // machine the low one underruns audibly, and a few tens of milliseconds more cost nothing
      // to queued playback or to recordings taken in pieces.
      params.suggestedLatency = direction == Direction::Input ? info->defaultHighInputLatency
                                                              : info->defaultHighOutputLatency;
    }
    PaStream *stream = nullptr;
    const PaError opened =
        Pa_OpenStream(&stream, direction == Direction::Input ? &params : nullptr,
                      direction == Direction::Output ? &params : nullptr, config.sample_rate,
                      paFramesPerBufferUnspecified, paNoFlag, &on_block, context.get());
    if (opened != paNoError)
      return Unexpected(describe(opened));
    if (const PaStreamInfo *info = Pa_GetStreamInfo(stream)) {
      context->latency = direction == Direction::Input ? info->inputLatency : info->outputLatency;
    }
    Pa_SetStreamFinishedCallback(stream, &on_finished);
    ++state_->open_streams;
    return std::unique_ptr<AudioStream>(
        std::make_unique<PaAudioStream>(state_, stream, std::move(context)));
  }

  std::shared_ptr<DeviceDirectory> directory_;
  std::string plugin_;
  std::shared_ptr<PaState> state_;
};

} // namespace

std::shared_ptr<AudioHost> make_portaudio_host(std::shared_ptr<DeviceDirectory> directory) {
  return std::make_shared<PortAudioHost>(std::move(directory));
}

std::shared_ptr<AudioHost> make_default_audio_host() {
#ifdef FERNWICK_PULSE_DEVICE_DIRECTORY
  return make_portaudio_host(pulse::make_pulse_device_directory());
#else
  return make_portaudio_host();
#endif
}

} // namespace fernwick::platform
