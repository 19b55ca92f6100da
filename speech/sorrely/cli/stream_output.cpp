/*
 * Runs a synthesis and passes each chunk on as it is made, either as PCM bytes to a stdio stream
 * or as float samples to an audio player. Both routes plan the text first and then give tts.stream
 * a callback, which returns false to stop the synthesis when the output has failed. The file route
 * writes from inside that callback. The player route puts the chunks in a mutex-guarded queue that
 * a second thread empties, and joins that thread before it returns or passes on an error from the
 * synthesis.
 */
#include "stream_output.h"

#include <csignal>
#include <cstring>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "playback.h"
#include "progress.h"
#include "sorrely/base/errors.h"
#include "sorrely/core/pcm_stream.h"

namespace sorrely::cli {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The plan, with the verbose lines where they are wanted.
SynthesisPlan plan_with_progress(const StreamRun &run, SynthesisOptions &options) {
  // The callbacks go into the caller's options, since the later call to stream needs them as well
  // as the planning here.
  if (run.progress_out != nullptr)
    options.progress = progress_lines(run.tts, run.progress_out);
  SynthesisPlan plan = run.tts.plan(run.text, run.style, options);
  if (run.progress_out != nullptr)
    print_plan(plan, options, run.tts.sample_rate(), run.progress_out);
  return plan;
}

} // namespace

StreamSummary stream_to_file(const StreamRun &run, std::FILE *out, bool raw) {
  SynthesisOptions options = run.options;
  const SynthesisPlan plan = plan_with_progress(run, options);
  // A reader that goes away (a player that was closed) is a write error here, not a signal
  // that ends the program without a word.
  std::signal(SIGPIPE, SIG_IGN);
  bool first = true;
  int write_error = 0;
  std::string bytes;
  const StreamSummary summary =
      run.tts.stream(plan, run.style, options, [&](const SynthesizedChunk &chunk) {
        bytes.clear();
        if (first && !raw)
          bytes = streaming_wav_header(run.tts.sample_rate());
        first = false;
        append_pcm16(bytes, chunk.samples, chunk.silence_after);
        // The flush is checked too, because stdio can accept bytes into its buffer and meet the
        // closed pipe only when it empties it.
        if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
            std::fflush(out) != 0) {
          // errno is saved at once, before later calls can change it. EIO stands in for 0, so that
          // a nonzero write_error always marks a failure.
          write_error = errno != 0 ? errno : EIO;
          return false;
        }
        return true;
      });
  if (write_error != 0)
    throw RuntimeError(fmt::format("cannot write the audio: {}", std::strerror(write_error)));
  if (run.progress_out != nullptr)
    print_totals(summary.duration, summary.samples, run.progress_out);
  return summary;
}

PlaybackReport stream_to_player(const StreamRun &run, AudioPlayer &player) {
  SynthesisOptions options = run.options;
  const SynthesisPlan plan = plan_with_progress(run, options);

  struct Piece {
    std::vector<float> samples; // the chunk and the silence after it
    Clock::time_point ready;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> queue;
  bool all_queued = false;
  bool playback_failed = false;
  std::exception_ptr playback_error;

  PlaybackReport report;
  // Starts at infinity so that the first real margin replaces it.
  report.margin = std::numeric_limits<double>::infinity();
  const Clock::time_point start = Clock::now();
  // The device is fed on a thread of its own: each write blocks while the audio plays, and the
  // synthesis of the next chunk must not wait for that.
  std::thread playing([&] {
    try {
      bool begun = false;
      Clock::time_point needed_at;
      for (;;) {
        Piece piece;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return !queue.empty() || all_queued; });
          // Woken with an empty queue means that all_queued is set, so pieces queued before the
          // end are still played.
          if (queue.empty())
            break;
          piece = std::move(queue.front());
          queue.pop_front();
        }
        if (!begun) {
          // The device is opened only when the first piece is there, so no stream runs dry while
          // that chunk is synthesised.
          player.begin(run.tts.sample_rate());
          begun = true;
          report.first_sound = seconds(Clock::now() - start);
        } else {
          // If the last write returned at 5.0 s, a piece ready at 3.5 s gives a margin of 1.5, and
          // one ready at 5.4 s gives -0.4.
          report.margin = std::min(report.margin, seconds(needed_at - piece.ready));
        }
        player.write(piece.samples);
        needed_at = Clock::now(); // the device has taken the piece: the next one is due
      }
      if (begun)
        player.end();
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is kept for the
      // calling thread to rethrow after the join. The flag makes the synthesis callback stop at
      // its next chunk.
      std::lock_guard lock(mutex);
      playback_error = std::current_exception();
      playback_failed = true;
    }
  });
  const auto stop_playing = [&] {
    {
      // Set under the lock, so the change cannot slip in between the player's check of the queue
      // and its wait and leave it asleep.
      std::lock_guard lock(mutex);
      all_queued = true;
    }
    changed.notify_all();
    playing.join();
  };

  try {
    report.summary = run.tts.stream(plan, run.style, options, [&](const SynthesizedChunk &chunk) {
      Piece piece;
      piece.samples.reserve(chunk.samples.size() + chunk.silence_after);
      piece.samples.assign(chunk.samples.begin(), chunk.samples.end());
      piece.samples.insert(piece.samples.end(), chunk.silence_after, 0.0f);
      piece.ready = Clock::now();
      {
        std::lock_guard lock(mutex);
        if (playback_failed)
          return false;
        queue.push_back(std::move(piece));
      }
      changed.notify_all();
      return true;
    });
  } catch (...) {
    // The thread must be joined before the exception leaves, as destroying a joinable std::thread
    // terminates the program. Pieces already queued are played first.
    stop_playing();
    throw;
  }
  stop_playing();
  // Read without the lock, since the thread that sets it has been joined.
  if (playback_error)
    std::rethrow_exception(playback_error);
  report.total = seconds(Clock::now() - start);
  // With fewer than two chunks no margin was measured, and 0 replaces the infinity.
  if (report.summary.chunks < 2)
    report.margin = 0;
  if (run.progress_out != nullptr)
    print_totals(report.summary.duration, report.summary.samples, run.progress_out);
  return report;
}

} // namespace sorrely::cli
