// The speech commands: say, tts (and synthesize), list-voices, info, download and version.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "download_progress.h"
#include "interrupt.h"
#include "playback.h"
#include "progress.h"
#include "sorrely/base/log.h"
#include "sorrely/cli/cli.h"
#include "sorrely/config/hub.h"
#include "sorrely/core/format.h"
#include "sorrely/core/tts.h"
#include "sorrely/text/quote.h"
#include "sorrely/text/utf8.h"
#include "stream_output.h"
#include "text_preview.h"

namespace sorrely::cli {
namespace {

// Standard output, or standard error while standard output carries the audio.
std::FILE *lines_out = stdout;

// Progress lines are flushed one by one: the steps they announce can take long.
template <typename... Args> void line(fmt::format_string<Args...> format, Args &&...args) {
  fmt::print(lines_out, format, std::forward<Args>(args)...);
  std::fputc('\n', lines_out);
  std::fflush(lines_out);
}

// Starts when it is constructed. The steady clock keeps the figures right when the system time is
// changed during a run.
class Stopwatch {
public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Verbose only. It reports what the processor makes of the text and does not refuse unsupported
// characters itself; it just lists them.
void print_text_report(const TTS &tts, const std::string &text) {
  line("Processing text...");
  Stopwatch watch;
  const auto &processor = tts.engine().text_processor();
  const auto [valid, unsupported] = processor.validate_text(text);
  const std::string normalised = processor.preprocess_text(text);
  line("   -> Text processed in {:.3f}s", watch.seconds());
  line("   Original: {}", preview(text, 80));
  if (!valid) {
    // The min keeps the end iterator inside the list: 3 characters give 3, 25 give 10.
    const std::vector<std::string> first_ten(
        unsupported.begin(), unsupported.begin() + std::min<std::size_t>(10, unsupported.size()));
    line("   ⚠️  Unsupported chars: {}", quoted_list(first_ten));
  }
  if (normalised != text)
    line("   Preprocessed: {}", preview(normalised, 80));
}

// say, and tts to standard output or as bare PCM: the audio leaves chunk by chunk.
void speak_streamed(const TTS &tts, const ParsedArgs &a, const Style &style,
                    const SynthesisOptions &options, AudioPlayer *player,
                    const Stopwatch &synth_watch) {
  // The last member is where progress is written; null without --verbose keeps the streaming
  // quiet.
  const StreamRun run{tts, a.text, style, options, a.verbose ? lines_out : nullptr};
  // A player means say. Without one, the output name decides between standard output and a file.
  if (player != nullptr) {
    line("Playing streamed audio...");
    const PlaybackReport report = stream_to_player(run, *player);
    line("   -> Audio played");
    if (a.verbose) {
      line("   -> {:.2f}s audio; first sound after {:.2f}s, all played after {:.2f}s; the "
           "synthesis kept {:.2f}s ahead of playback",
           report.summary.duration, report.first_sound, report.total, report.margin);
    }
    return;
  }
  const std::string output = a.output.value_or("");
  if (output == "-") {
    line("Streaming audio to standard output...");
    // Here --raw chooses between bare PCM and WAV, while the named file further down gets raw
    // unconditionally: speak_or_save() sends a named file this way only when --raw was given.
    const StreamSummary summary = stream_to_file(run, stdout, a.raw);
    line("   -> Speech generated in {:.2f}s", synth_watch.seconds());
    line("   -> {:.2f}s audio written to standard output", summary.duration);
    return;
  }
  // The unique_ptr closes the file if streaming throws.
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(output.c_str(), "wb"),
                                                        &std::fclose);
  if (!file)
    throw PermissionError(fmt::format("cannot write {}: {}", output, std::strerror(errno)));
  line("Streaming raw audio to {}...", output);
  const StreamSummary summary = stream_to_file(run, file.get(), true);
  // release() hands the file over so that it is not closed a second time. The result is checked
  // because fclose writes out the last buffered bytes, and a full disk may show only then.
  if (std::fclose(file.release()) != 0)
    throw RuntimeError(fmt::format("cannot write {}: {}", output, std::strerror(errno)));
  line("   -> Speech generated in {:.2f}s", synth_watch.seconds());
  line("   -> {:.2f}s audio saved to {}", summary.duration, output);
}

// say and tts share every step but the last.
int speak_or_save(const ParsedArgs &a, bool play) {
  // Both levels let errors through, so the log call in the catch block below is printed.
  setup_logging(a.verbose ? spdlog::level::info : spdlog::level::warn);
  const bool to_stdout = !play && a.output == "-";
  if (to_stdout) {
    // Standard output now belongs to the audio, and a single status line in it would corrupt the
    // stream. The setting is not undone, so it holds for the rest of the process.
    lines_out = stderr;
    // The Ctrl-C message is written directly to a descriptor, not through lines_out, and has to be
    // redirected separately.
    set_interrupt_message_fd(STDERR_FILENO);
  }
  std::unique_ptr<AudioPlayer> player;
  // The device is opened before the model is loaded, so a machine without one ends here with the
  // reason and a hint, sparing the user the wait for a download or a load.
  if (play) {
    std::string why_not;
    player = AudioPlayer::open(why_not);
    if (!player) {
      line("❌ Error: PortAudio with a usable audio output device is required for the 'say' "
           "command ({}).",
           why_not);
      line("   Install PortAudio: sudo apt-get install libportaudio2 (Debian/Ubuntu) or "
           "brew install portaudio (macOS), and check that an output device is available.");
      line("   Or write the speech to a file instead: sorrely tts 'text' -o output.wav");
      return 1;
    }
  }
  try {
    // Checked ahead of the preview and the model load, so malformed text fails early. decode() is
    // called just for its error message; its result is dropped.
    if (!utf8::is_valid(a.text)) {
      utf8::decode(a.text); // throws, naming where the text stops being UTF-8
    }
    if (a.verbose)
      line("🎤 Generating speech: {}...", first_chars(a.text, 50));

    line("Loading model ({})...", a.model);
    Stopwatch load_watch;
    // Declared inside the try block, so a failed download or load ends as an error line and status
    // 1.
    const TTS tts(a.model, std::nullopt, true, DEFAULT_INTRA_OP_NUM_THREADS,
                  DEFAULT_INTER_OP_NUM_THREADS, download_options());
    line("   -> Model loaded in {:.2f}s", load_watch.seconds());

    if (a.verbose)
      print_text_report(tts, a.text);

    line("Loading voice style ({})...", a.custom_style_path.value_or(a.voice));
    Stopwatch style_watch;
    // A custom style file takes precedence over --voice, as the line printed above already
    // assumes.
    const Style style = a.custom_style_path ? tts.get_voice_style_from_path(*a.custom_style_path)
                                            : tts.get_voice_style(a.voice);
    line("   -> Voice style loaded in {:.3f}s", style_watch.seconds());

    line("Generating speech (lang={})...", a.lang.value_or("auto"));
    Stopwatch synth_watch;
    // An absent chunk length or language is passed on as absent, leaving the choice to the engine.
    SynthesisOptions options;
    options.total_steps = a.steps;
    options.speed = a.speed;
    options.max_chunk_length = a.max_chunk_length;
    options.silence_duration = a.silence_duration;
    options.lang = a.lang;
    // A count beyond int range cannot reach the engine's check; raise the engine's own error.
    if (a.steps_beyond_int)
      throw total_steps_error(*a.steps_beyond_int);
    // say, output to "-" and --raw deliver audio while it is still being made. tts into a named
    // WAV file goes on below, where the whole result exists before anything is saved.
    if (play || to_stdout || a.raw) {
      // The player is null for tts. The pointer is only lent: the unique_ptr above keeps ownership
      // until this function returns.
      speak_streamed(tts, a, style, options, player.get(), synth_watch);
      return 0;
    }
    const SynthesisResult result =
        a.verbose ? synthesize_with_progress(tts, a.text, style, options, lines_out)
                  : tts.synthesize(a.text, style, options);
    line("   -> Speech generated in {:.2f}s", synth_watch.seconds());

    if (play) {
      line("Playing {:.2f}s audio...", result.duration);
      player->play(result.wav.data, tts.sample_rate());
      line("   -> Audio played");
    } else {
      const std::string output = a.output.value_or("");
      line("Saving {:.2f}s audio to {}...", result.duration, output);
      save_audio(result.wav, tts.sample_rate(), output);
      line("   -> Audio saved to {}", output);
    }
  } catch (const std::exception &e) {
    // Printed through line(), so with audio on standard output the error goes to standard error.
    // With --verbose it appears a second time as a log line.
    line("❌ Error: {}", e.what());
    if (a.verbose) {
      get_logger("cli")->error("{} {}",
                               play ? "TTS playback failed with exception:"
                                    : "TTS generation failed with exception:",
                               e.what());
    }
    return 1;
  }
  return 0;
}

} // namespace

int cmd_say(const ParsedArgs &args) { return speak_or_save(args, true); }

int cmd_tts(const ParsedArgs &args) { return speak_or_save(args, false); }

int cmd_list_voices(const ParsedArgs &) {
  try {
    // The names come from a TTS built for the default model, so this command needs that model just
    // as synthesis does. Download progress goes to standard error and leaves the list on standard
    // output clean to pipe.
    const TTS tts(DEFAULT_MODEL, std::nullopt, true, DEFAULT_INTRA_OP_NUM_THREADS,
                  DEFAULT_INTER_OP_NUM_THREADS, download_options());
    const auto &names = tts.voice_style_names();
    line("📢 Available voice styles ({}):", names.size());
    line("");
    for (const auto &name : names)
      line("  • {}", name);
  } catch (const std::exception &e) {
    line("❌ Error: {}", e.what());
    return 1;
  }
  return 0;
}

int cmd_info(const ParsedArgs &) {
  try {
    // Built like the one in cmd_list_voices(); the directory, rate and voices printed are those of
    // the default model.
    const TTS tts(DEFAULT_MODEL, std::nullopt, true, DEFAULT_INTRA_OP_NUM_THREADS,
                  DEFAULT_INTER_OP_NUM_THREADS, download_options());
    line("ℹ️  Sorrely Model Information");
    line("");
    line("Model directory: {}", tts.model_dir().string());
    line("Sample rate: {} Hz", tts.sample_rate());
    line("");
    line("Available voice styles: {}", fmt::join(tts.voice_style_names(), ", "));
  } catch (const std::exception &e) {
    line("❌ Error: {}", e.what());
    return 1;
  }
  return 0;
}

int cmd_download(const ParsedArgs &) {
  line("📥 Downloading Sorrely model...");
  try {
    // Inside the try block, so a failure to find the cache directory is reported as a failed
    // download too.
    const auto dir = get_cache_dir();
    // Downloads even into a complete directory: this is how a damaged model is repaired.
    download_model(dir, std::nullopt, download_options());
    line("✅ Model downloaded to: {}", dir.string());
  } catch (const std::exception &e) {
    line("❌ Download failed: {}", e.what());
    return 1;
  }
  return 0;
}

int cmd_version(const ParsedArgs &) {
  // Builds no TTS, so it answers even where no model is present.
  line("sorrely {}", VERSION);
  return 0;
}

} // namespace sorrely::cli
