/*
 * Finds a command by its exact name in a fixed table and runs the matching function, which decodes
 * arguments, calls the subsystem that does the work and passes the result to the responder. Most
 * commands finish all this on the calling thread. The speech command decodes there too, then gives
 * a worker a job that carries its own copy of the responder. Failed decoding is answered at once,
 * before any subsystem is touched.
 */
#include "shell/dispatcher.h"

#include <exception>

#include "audio/audio_commands.h"
#include "library/library_file.h"
#include "shell/app_commands.h"
#include "shell/arguments.h"
#include "system_capture/system_capture.h"

namespace fernwick::shell {

using platform::Responder;

// Holds a plain function pointer, which lets the table be constexpr. The functions are static, so
// the dispatcher they work on is passed in as an argument.
struct Dispatcher::Entry {
  std::string_view name;
  void (*run)(Dispatcher &, const ArgumentReader &, const Responder &);
};

// Each body decodes its arguments in table order and stops at the first that fails.
struct Commands {
  // Takes no arguments and never consults the reader, so a bytes payload or stray keys do not make
  // it fail.
  static void app_info(Dispatcher &, const ArgumentReader &, const Responder &respond) {
    // The qualifier is needed: inside this struct the bare name would find this static member, not
    // the free function.
    respond(shell::app_info());
  }

  // The opener is called directly and waits, so the calling thread is held until it returns.
  static void open_url(Dispatcher &d, const ArgumentReader &args, const Responder &respond) {
    auto url = args.text("url");
    if (!url.ok())
      return respond(CommandResult::error(url.error()));
    respond(shell::open_url(d.opener_, *url));
  }

  static void audio_list_devices(Dispatcher &d, const ArgumentReader &, const Responder &respond) {
    respond(audio::audio_list_devices(d.app_.audio_engine()));
  }

  static void audio_start_capture(Dispatcher &d, const ArgumentReader &args,
                                  const Responder &respond) {
    auto device = args.optional_text("device");
    if (!device.ok())
      return respond(CommandResult::error(device.error()));
    respond(audio::audio_start_capture(d.app_.audio_engine(), std::move(*device)));
  }

  static void audio_stop_capture(Dispatcher &d, const ArgumentReader &, const Responder &respond) {
    respond(audio::audio_stop_capture(d.app_.audio_engine()));
  }

  static void audio_take_capture(Dispatcher &d, const ArgumentReader &, const Responder &respond) {
    respond(audio::audio_take_capture(d.app_.audio_engine()));
  }

  // The order of decoding decides which error the page sees: if wav and role are both missing, the
  // answer names wav. An absent device or guard is passed on as nullopt, leaving the choice of a
  // default to the audio code.
  static void audio_play(Dispatcher &d, const ArgumentReader &args, const Responder &respond) {
    auto wav = args.text("wav");
    if (!wav.ok())
      return respond(CommandResult::error(wav.error()));
    auto role = args.text("role");
    if (!role.ok())
      return respond(CommandResult::error(role.error()));
    auto device = args.optional_text("device");
    if (!device.ok())
      return respond(CommandResult::error(device.error()));
    auto guard = args.optional_bool("guard");
    if (!guard.ok())
      return respond(CommandResult::error(guard.error()));
    respond(audio::audio_play(d.app_.audio_engine(), *wav, *role, std::move(*device), *guard));
  }

  static void audio_status(Dispatcher &d, const ArgumentReader &, const Responder &respond) {
    respond(audio::audio_status(d.app_.audio_engine()));
  }

  // Unlike stop and take, starting also receives the application handle.
  static void start_system_capture(Dispatcher &d, const ArgumentReader &,
                                   const Responder &respond) {
    respond(system_capture::start_system_capture(d.app_, d.app_.system_capture()));
  }

  static void stop_system_capture(Dispatcher &d, const ArgumentReader &, const Responder &respond) {
    respond(system_capture::stop_system_capture(d.app_.system_capture()));
  }

  static void take_system_frames(Dispatcher &d, const ArgumentReader &, const Responder &respond) {
    respond(system_capture::take_system_frames(d.app_.system_capture()));
  }

  // Arguments are decoded before anything is queued, so a bad call gets its error without using a
  // worker.
  static void tts_local(Dispatcher &d, const ArgumentReader &args, const Responder &respond) {
    auto text = args.text("text");
    if (!text.ok())
      return respond(CommandResult::error(text.error()));
    auto voice = args.text("voice");
    if (!voice.ok())
      return respond(CommandResult::error(voice.error()));
    auto lang = args.text("lang");
    if (!lang.ok())
      return respond(CommandResult::error(lang.error()));
    auto speed = args.f32("speed");
    if (!speed.ok())
      return respond(CommandResult::error(speed.error()));

    // The job owns copies of everything it uses: it may outlive the call and the dispatcher.
    auto job = [body = d.tts_, respond, text = std::move(*text), voice = std::move(*voice),
                lang = std::move(*lang), speed = *speed] {
      // CommandResult has no default constructor, so a first value is required; the try block or
      // one of the handlers replaces it.
      CommandResult result = CommandResult::error("tts join: the task did not run");
      // An exception leaving the job would skip respond and the page would get no answer. It
      // becomes an error text instead: a runtime_error saying refused is reported as tts join:
      // refused.
      try {
        result = body(text, voice, lang, speed);
      } catch (const std::exception &e) {
        result = CommandResult::error(std::string("tts join: ") + e.what());
      } catch (...) {
        result = CommandResult::error("tts join: the task failed");
      }
      // Runs on the worker thread. A responder made by Shell notices this and posts the answer to
      // the main queue.
      respond(std::move(result));
    };
    // The job is moved away even when the pool refuses it, but it captured respond by copy, so the
    // original can still answer here.
    if (!d.pool_.submit(std::move(job))) {
      respond(CommandResult::error("tts join: no worker thread available"));
    }
  }

  static void tessra_icloud_save(Dispatcher &, const ArgumentReader &args,
                                 const Responder &respond) {
    auto json = args.text("json");
    if (!json.ok())
      return respond(CommandResult::error(json.error()));
    respond(library::tessra_icloud_save(*json));
  }

  static void tessra_icloud_load(Dispatcher &, const ArgumentReader &, const Responder &respond) {
    respond(library::tessra_icloud_load());
  }

  static void tessra_icloud_stat(Dispatcher &, const ArgumentReader &, const Responder &respond) {
    respond(library::tessra_icloud_stat());
  }
};

namespace {

// The length 15 is repeated in command_names here and in the header, so adding a command means
// changing them together. A length larger than the list would leave an entry with an empty name
// and a null function, which an empty command name would match.
constexpr std::array<Dispatcher::Entry, 15> kCommands{{
    {"app_info", Commands::app_info},
    {"open_url", Commands::open_url},
    {"audio_list_devices", Commands::audio_list_devices},
    {"audio_start_capture", Commands::audio_start_capture},
    {"audio_stop_capture", Commands::audio_stop_capture},
    {"audio_take_capture", Commands::audio_take_capture},
    {"audio_play", Commands::audio_play},
    {"audio_status", Commands::audio_status},
    {"start_system_capture", Commands::start_system_capture},
    {"stop_system_capture", Commands::stop_system_capture},
    {"take_system_frames", Commands::take_system_frames},
    {"tts_local", Commands::tts_local},
    {"tessra_icloud_save", Commands::tessra_icloud_save},
    {"tessra_icloud_load", Commands::tessra_icloud_load},
    {"tessra_icloud_stat", Commands::tessra_icloud_stat},
}};

} // namespace

// The application, opener and pool are kept as references and must outlive the dispatcher; the
// speech body is owned.
Dispatcher::Dispatcher(AppHandle &app, platform::Opener &opener, WorkerPool &pool, TtsBody tts)
    : app_(app), opener_(opener), pool_(pool), tts_(std::move(tts)) {}

bool Dispatcher::dispatch(const platform::PageCall &call, const Responder &respond) {
  for (const auto &entry : kCommands) {
    if (entry.name == call.command) {
      // The reader lives only for this call. Work that continues after the return must take the
      // decoded values with it, as tts_local does.
      const ArgumentReader args(call.command, call.args, call.bytes_payload);
      entry.run(*this, args, respond);
      return true;
    }
  }
  return false;
}

// The names come from the table itself, in its order, so the two cannot drift apart. The array is
// filled on first use, and its views point at string literals, so they stay valid for the whole
// run.
const std::array<std::string_view, 15> &Dispatcher::command_names() {
  static const std::array<std::string_view, 15> names = [] {
    std::array<std::string_view, 15> out{};
    for (std::size_t i = 0; i < kCommands.size(); ++i)
      out[i] = kCommands[i].name;
    return out;
  }();
  return names;
}

} // namespace fernwick::shell
