/*
 * Finds a page's command by name in a fixed table and runs its handler in the lane the table
 * gives. Main-lane commands run at once on the calling thread; the others are packed with their
 * call into a job for the worker of their lane. A handler decodes its arguments, calls the feature
 * through the shared services and answers through the responder. Speech synthesis goes one step
 * further: it is decoded on the main lane, then its body runs on the worker pool and answers from
 * there.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app_commands.h"
#include "app/arguments.h"
#include "audio/audio_commands.h"
#include "library_file/library_file.h"
#include "system_capture/system_capture.h"

namespace fernwick::app {

// The functions are given by position, so their order must stay that of the struct's members:
// save, load, stat.
LibraryFileBodies LibraryFileBodies::real() {
  return {library_file::tessra_icloud_save, library_file::tessra_icloud_load,
          library_file::tessra_icloud_stat};
}

using platform::CommandResult;
using platform::Responder;
using platform::to_command_result;

// Where a command's argument decoding and body run.
enum class Lane { Main, Opener, LibraryFile, Audio };

// One row of the command table. It holds a plain function pointer, so a handler keeps no state of
// its own and reaches everything through the dispatcher it is given.
struct Dispatcher::Entry {
  std::string_view name;
  Lane lane;
  void (*run)(Dispatcher &, ArgumentReader &, const Responder &);
};

namespace {

// Calls `body` with the values of a command's decoded arguments, given in the command's argument
// order; when one could not be decoded, answers the first such error instead.
template <class Body, class... T>
void with_arguments(const Responder &respond, Body &&body, Result<T>... decoded) {
  // The values are already decoded when this runs, so the fold alone, going left to right, decides
  // which error is reported. If audio_play lacks both "wav" and "role", the answer names "wav",
  // whatever order the compiler evaluated the readers in.
  std::optional<std::string> error;
  ((error || decoded ? void() : void(error = std::move(decoded).error())), ...);
  if (error)
    return respond(Unexpected(std::move(*error)));
  // Reached only when every value was decoded, so each dereference is valid. The body runs before
  // this function returns, which is why the handlers' lambdas may capture by reference.
  std::forward<Body>(body)(std::move(*decoded)...);
}

} // namespace

struct Commands {
  static void app_info(Dispatcher &, ArgumentReader &, const Responder &respond) {
    respond(to_command_result(app::app_info()));
  }

  // This handler has a lane of its own because opening waits for the system's opener; on the main
  // lane that wait would hold up the event loop.
  static void open_url(Dispatcher &d, ArgumentReader &args, const Responder &respond) {
    with_arguments(
        respond,
        [&](std::string url) {
          respond(to_command_result(app::open_url(d.services_.opener, url)));
        },
        args.text("url"));
  }

  static void audio_list_devices(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(to_command_result(audio::audio_list_devices(d.services_.audio)));
  }

  static void audio_start_capture(Dispatcher &d, ArgumentReader &args, const Responder &respond) {
    // A device that is absent or null arrives as an empty optional and is not an error; a value of
    // another type, such as 5, is refused before the audio engine is asked.
    with_arguments(
        respond,
        [&](std::optional<std::string> device) {
          respond(
              to_command_result(audio::audio_start_capture(d.services_.audio, std::move(device))));
        },
        args.optional_text("device"));
  }

  static void audio_stop_capture(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(to_command_result(audio::audio_stop_capture(d.services_.audio)));
  }

  static void audio_take_capture(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(to_command_result(audio::audio_take_capture(d.services_.audio)));
  }

  static void audio_play(Dispatcher &d, ArgumentReader &args, const Responder &respond) {
    with_arguments(
        respond,
        [&](std::string wav, std::string role, std::optional<std::string> device,
            std::optional<bool> guard) {
          // The wav text was taken out of the call's arguments with take_text(), so the "wav"
          // member must not be read again after this handler has decoded it.
          respond(to_command_result(
              audio::audio_play(d.services_.audio, wav, role, std::move(device), guard)));
        },
        args.take_text("wav"), args.text("role"), args.optional_text("device"),
        args.optional_bool("guard"));
  }

  static void audio_status(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(to_command_result(audio::audio_status(d.services_.audio)));
  }

  static void start_system_capture(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    // Starting is the one system capture command that also receives the event sender; stopping and
    // taking frames need only the capture object.
    respond(to_command_result(
        system_capture::start_system_capture(d.services_.events, d.services_.system_capture)));
  }

  static void stop_system_capture(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(to_command_result(system_capture::stop_system_capture(d.services_.system_capture)));
  }

  static void take_system_frames(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(to_command_result(system_capture::take_system_frames(d.services_.system_capture)));
  }

  // Decoding happens on the calling thread, so a bad argument is answered at once and never takes
  // up a pool thread. Only the synthesis itself is handed to the pool.
  static void tts_local(Dispatcher &d, ArgumentReader &args, const Responder &respond) {
    with_arguments(
        respond,
        [&](std::string text, std::string voice, std::string lang, float speed) {
          // The job owns copies of everything it uses: it may outlive the call and the
          // dispatcher.
          auto job = [body = d.services_.tts, respond, text = std::move(text),
                      voice = std::move(voice), lang = std::move(lang), speed] {
            // This preset text is replaced on each path below, by the body's result or by one of
            // the catch blocks.
            CommandResult result = Unexpected("tts join: the task did not run");
            // An exception from the body becomes an error answer, so the page still hears back.
            // The answer itself is sent after the try block; inside it, a throw while responding
            // could lead to a second answer.
            try {
              result = to_command_result(body(text, voice, lang, speed));
            } catch (const std::exception &e) {
              result = Unexpected(std::string("tts join: ") + e.what());
            } catch (...) {
              result = Unexpected("tts join: the task failed");
            }
            respond(std::move(result));
          };
          // The job is moved away here and must not be used afterwards. The refusal can still be
          // answered because the job captured its own copy of respond.
          if (!d.services_.pool.submit(std::move(job)))
            respond(Unexpected("tts join: no worker thread available"));
        },
        args.text("text"), args.text("voice"), args.text("lang"), args.f32("speed"));
  }

  static void tessra_icloud_save(Dispatcher &d, ArgumentReader &args, const Responder &respond) {
    // The library text may be large, so it is moved out of the call's arguments; the body then
    // gets it by name, without another copy made here.
    with_arguments(
        respond,
        [&](std::string json) { respond(to_command_result(d.services_.library_file.save(json))); },
        args.take_text("json"));
  }

  static void tessra_icloud_load(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(to_command_result(d.services_.library_file.load()));
  }

  static void tessra_icloud_stat(Dispatcher &d, ArgumentReader &, const Responder &respond) {
    respond(to_command_result(d.services_.library_file.stat()));
  }
};

namespace {

// Names are matched exactly and must be unique, as the search stops at the first match. Audio and
// library file commands each share one lane, so a save followed by a load goes to the same worker
// in that order.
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
// Adding or removing a row stops the build until this number is changed as well, which makes a
// change to what pages can call a deliberate one.
static_assert(kCommands.size() == 15, "the page's command surface has fifteen commands");

} // namespace

bool Dispatcher::dispatch(platform::PageCall call, const Responder &respond) {
  const auto entry = std::find_if(kCommands.begin(), kCommands.end(),
                                  [&](const Entry &e) { return e.name == call.command; });
  // Nothing has been answered at this point; false leaves the "not found" answer to the caller.
  // Once true is returned, answering is the handler's duty, and the caller must not respond again.
  if (entry == kCommands.end())
    return false;
  if (entry->lane == Lane::Main) {
    // The reader refers to call.args, which lives until this function returns. That is enough
    // here, because a main-lane handler has finished decoding by then.
    ArgumentReader args(call.command, call.args, call.bytes_payload);
    entry->run(*this, args, respond);
    return true;
  }
  // The job owns the call, so a large text argument is moved to the body, never copied.
  auto owned = std::make_shared<platform::PageCall>(std::move(call));
  // std::function needs a copyable job, so the call sits behind a shared pointer and copies of the
  // job share it. The entry points into the static table and stays valid, but the captured this
  // means the dispatcher must outlive its queued jobs.
  std::function<void()> job = [this, entry, owned, respond] {
    ArgumentReader args(owned->command, owned->args, owned->bytes_payload);
    entry->run(*this, args, respond);
  };
  // Each lane has its own worker, so an audio call does not queue behind a link that is still
  // being opened. The job is passed below as a named variable, not moved, so it can still be
  // called if the worker refuses it.
  SerialWorker &worker = entry->lane == Lane::Audio         ? audio_worker_
                         : entry->lane == Lane::LibraryFile ? library_file_worker_
                                                            : opener_worker_;
  // Without a thread nothing is queued on the worker either, so running here keeps the order.
  if (!worker.submit(job))
    job();
  return true;
}

} // namespace fernwick::app
