#include "app/dispatcher.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>

#include "app/app_commands.h"
#include "app/arguments.h"
#include "audio/audio_commands.h"
#include "library_file/library_file.h"
#include "system_capture/system_capture.h"

namespace fernwick::app {

LibraryFileBodies LibraryFileBodies::real() {
  return {library_file::tessra_icloud_save, library_file::tessra_icloud_load,
          library_file::tessra_icloud_stat};
}

using platform::Responder;

// Where a command's argument decoding and body run.
enum class Lane { Main, Opener, LibraryFile, Audio };

struct Dispatcher::Entry {
  std::string_view name;
  Lane lane;
  void (*run)(Dispatcher &, ArgumentReader &, const Responder &);
};

// Each body decodes its arguments in table order and stops at the first that fails.
struct Commands {
  static void app_info(Dispatcher &, ArgumentReader &, const Responder &respond) {
    respond(CommandResult::of(app::app_info()));
  }

  static void open_url(Dispatcher &d, ArgumentReader &args, const Responder &respond) {
    auto url = args.text("url");
    if (!url)
      return respond(CommandResult::error(std::move(url).error()));
    respond(CommandResult::of(app::open_url(d.services_.opener, *url)));
  }

  static void audio_list_devices(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(CommandResult::of(audio::audio_list_devices(d.services_.audio)));
  }

  static void audio_start_capture(Dispatcher &d, ArgumentReader &args, const Responder &respond) {
    auto device = args.optional_text("device");
    if (!device)
      return respond(CommandResult::error(std::move(device).error()));
    respond(CommandResult::of(audio::audio_start_capture(d.services_.audio, std::move(*device))));
  }

  static void audio_stop_capture(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(CommandResult::of(audio::audio_stop_capture(d.services_.audio)));
  }

  static void audio_take_capture(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(CommandResult::of(audio::audio_take_capture(d.services_.audio)));
  }

  static void audio_play(Dispatcher &d, ArgumentReader &args, const Responder &respond) {
    auto wav = args.take_text("wav");
    if (!wav)
      return respond(CommandResult::error(std::move(wav).error()));
    auto role = args.text("role");
    if (!role)
      return respond(CommandResult::error(std::move(role).error()));
    auto device = args.optional_text("device");
    if (!device)
      return respond(CommandResult::error(std::move(device).error()));
    auto guard = args.optional_bool("guard");
    if (!guard)
      return respond(CommandResult::error(std::move(guard).error()));
    respond(CommandResult::of(
        audio::audio_play(d.services_.audio, *wav, *role, std::move(*device), *guard)));
  }

  static void audio_status(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(CommandResult::of(audio::audio_status(d.services_.audio)));
  }

  static void start_system_capture(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(CommandResult::of(
        system_capture::start_system_capture(d.services_.events, d.services_.system_capture)));
  }

  static void stop_system_capture(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(CommandResult::of(system_capture::stop_system_capture(d.services_.system_capture)));
  }

  static void take_system_frames(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(CommandResult::of(system_capture::take_system_frames(d.services_.system_capture)));
  }

  static void tts_local(Dispatcher &d, ArgumentReader &args, const Responder &respond) {
    auto text = args.text("text");
    if (!text)
      return respond(CommandResult::error(std::move(text).error()));
    auto voice = args.text("voice");
    if (!voice)
      return respond(CommandResult::error(std::move(voice).error()));
    auto lang = args.text("lang");
    if (!lang)
      return respond(CommandResult::error(std::move(lang).error()));
    auto speed = args.f32("speed");
    if (!speed)
      return respond(CommandResult::error(std::move(speed).error()));

    // The job owns copies of everything it uses: it may outlive the call and the dispatcher.
    auto job = [body = d.services_.tts, respond, text = std::move(*text), voice = std::move(*voice),
                lang = std::move(*lang), speed = *speed] {
      CommandResult result = CommandResult::error("tts join: the task did not run");
      try {
        result = CommandResult::of(body(text, voice, lang, speed));
      } catch (const std::exception &e) {
        result = CommandResult::error(std::string("tts join: ") + e.what());
      } catch (...) {
        result = CommandResult::error("tts join: the task failed");
      }
      respond(std::move(result));
    };
    if (!d.services_.pool.submit(std::move(job))) {
      respond(CommandResult::error("tts join: no worker thread available"));
    }
  }

  static void tessra_icloud_save(Dispatcher &d, ArgumentReader &args, const Responder &respond) {
    auto json = args.take_text("json");
    if (!json)
      return respond(CommandResult::error(std::move(json).error()));
    respond(CommandResult::of(d.services_.library_file.save(*json)));
  }

  static void tessra_icloud_load(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(CommandResult::of(d.services_.library_file.load()));
  }

  static void tessra_icloud_stat(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(CommandResult::of(d.services_.library_file.stat()));
  }
};

namespace {

constexpr auto kCommands = std::to_array<Dispatcher::Entry>({
    {"app_info", Lane::Main, Commands::app_info},
    {"open_url", Lane::Opener, Commands::open_url},
    {"audio_list_devices", Lane::Audio, Commands::audio_list_devices},
    {"audio_start_capture", Lane::Audio, Commands::audio_start_capture},
    {"audio_stop_capture", Lane::Audio, Commands::audio_stop_capture},
    {"audio_take_capture", Lane::Audio, Commands::audio_take_capture},
    {"audio_play", Lane::Audio, Commands::audio_play},
    {"audio_status", Lane::Audio, Commands::audio_status},
    {"start_system_capture", Lane::Main, Commands::start_system_capture},
    {"stop_system_capture", Lane::Main, Commands::stop_system_capture},
    {"take_system_frames", Lane::Main, Commands::take_system_frames},
    {"tts_local", Lane::Main, Commands::tts_local},
    {"tessra_icloud_save", Lane::LibraryFile, Commands::tessra_icloud_save},
    {"tessra_icloud_load", Lane::LibraryFile, Commands::tessra_icloud_load},
    {"tessra_icloud_stat", Lane::LibraryFile, Commands::tessra_icloud_stat},
});
static_assert(kCommands.size() == 15, "the page's command surface has fifteen commands");

} // namespace

bool Dispatcher::dispatch(platform::PageCall call, const Responder &respond) {
  const auto entry = std::find_if(kCommands.begin(), kCommands.end(),
                                  [&](const Entry &e) { return e.name == call.command; });
  if (entry == kCommands.end())
    return false;
  if (entry->lane == Lane::Main) {
    ArgumentReader args(call.command, call.args, call.bytes_payload);
    entry->run(*this, args, respond);
    return true;
  }
  // The job owns the call, so a large text argument is moved to the body, never copied.
  auto owned = std::make_shared<platform::PageCall>(std::move(call));
  std::function<void()> job = [this, entry, owned, respond] {
    ArgumentReader args(owned->command, owned->args, owned->bytes_payload);
    entry->run(*this, args, respond);
  };
  SerialWorker &worker = entry->lane == Lane::Audio         ? audio_worker_
                         : entry->lane == Lane::LibraryFile ? library_file_worker_
                                                            : opener_worker_;
  // Without a thread nothing is queued on the worker either, so running here keeps the order.
  if (!worker.submit(job))
    job();
  return true;
}

} // namespace fernwick::app
