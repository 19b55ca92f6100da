// Encoding time of every answer format beside the synthesis time of the same speech (a timing
// program, not a test):
//
//   sorrely_codec_bench [MODEL_DIR]   (default: bench-model/ of the source tree; make it with
//                                      /usr/bin/python3 tools/make_model.py bench-model --size
//                                      bench)
//
// Synthesises a text of a few chunks once, keeping each chunk as the engine hands it out, then
// for each format times (median of several rounds):
//   whole     encode() of the joined waveform;
//   streamed  a stream encoder fed chunk by chunk, as a streamed answer feeds it, and finished;
//   first     from the first chunk's samples to the first bytes out: making the encoder and
//             feeding it the first chunk whole, and fed in pieces of 250 ms until a feed gives
//             bytes (a streamed answer's first byte also waits for the first chunk's synthesis,
//             shown on its own line).
// Each time is given as wall-clock time and as CPU time (the encoders run on one thread; the
// synthesis's CPU time sums the inference threads), because on a shared, loaded machine the
// wall-clock time of a one-thread encoder and of a multi-threaded synthesis stretch differently.
// The goal: mp3 and opus encoding under 5 % of the synthesis time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <time.h>

#include <fmt/format.h>

#include "sorrely/codec/encode.h"
#include "sorrely/codec/stream_encoder.h"
#include "sorrely/core/tts.h"

namespace {

using namespace sorrely;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Time {
  double wall = 0;
  double cpu = 0;
};

// The median of several rounds, by wall-clock time and by this thread's CPU time.
template <typename F> Time median_time(F &&work) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    work();
    cpus.push_back(cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
    walls.push_back(seconds_since(start));
  }
  std::nth_element(walls.begin(), walls.begin() + kRounds / 2, walls.end());
  std::nth_element(cpus.begin(), cpus.begin() + kRounds / 2, cpus.end());
  return {walls[kRounds / 2], cpus[kRounds / 2]};
}

struct Chunk {
  std::vector<float> samples;
  std::size_t silence = 0;
};

int run(const fs::path &model_dir) {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  fmt::print("load average before: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);

  const TTS tts("sorrely-3", model_dir, false);
  const Style style = tts.get_voice_style(DEFAULT_VOICE);
  SynthesisOptions options;
  options.seed = 1;
  options.lang = "en";
  const std::string text =
      "The lecture began with a short review of last week's material. Students asked how the "
      "model handles long and complicated sentences, and the answer took a while. Each paragraph "
      "is split into chunks that the engine can synthesise quickly. After the break, the "
      "professor returned to the main argument of the course and took questions at the end.";
  options.max_chunk_length = 120;
  const SynthesisPlan plan = tts.plan(text, style, options);

  std::vector<Chunk> chunks;
  Time first_chunk, synthesis;
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  tts.stream(plan, style, options, [&](const SynthesizedChunk &c) {
    if (chunks.empty()) {
      first_chunk = {seconds_since(start), cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start};
    }
    chunks.push_back({{c.samples.begin(), c.samples.end()}, c.silence_after});
    return true;
  });
  synthesis = {seconds_since(start), cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start};
  std::vector<float> joined;
  for (const Chunk &c : chunks) {
    joined.insert(joined.end(), c.samples.begin(), c.samples.end());
    joined.insert(joined.end(), c.silence, 0.0f);
  }
  const int rate = tts.sample_rate();
  const double audio_seconds = static_cast<double>(joined.size()) / rate;
  fmt::print("model {}: {} chunks, {:.2f} s of audio at {} Hz\n", model_dir.string(), chunks.size(),
             audio_seconds, rate);
  fmt::print(
      "synthesis: {:.0f} ms wall, {:.0f} ms CPU; first chunk {:.0f} ms wall, {:.0f} ms CPU\n",
      synthesis.wall * 1e3, synthesis.cpu * 1e3, first_chunk.wall * 1e3, first_chunk.cpu * 1e3);
  fmt::print("(each encoding: wall ms / CPU ms, and the % of the synthesis's wall / CPU time;\n"
             " x real: seconds of audio encoded per CPU second)\n\n");

  const auto cell = [&](const Time &t) {
    return fmt::format("{:7.1f} / {:6.1f} {:5.1f}% / {:4.1f}%", t.wall * 1e3, t.cpu * 1e3,
                       100 * t.wall / synthesis.wall, 100 * t.cpu / synthesis.cpu);
  };
  fmt::print("{:<6} {:<32} {:<32} {:>7} {:<15} {:>11} {:<14} {:>8}\n", "format", "whole",
             "streamed", "x real", "first chunk ms", "first bytes", "250 ms pieces", "kB");
  for (const codec::Format f : codec::kAllFormats) {
    std::size_t size = 0;
    const Time whole = median_time([&] { size = codec::encode(joined, rate, f).size(); });
    const auto name = std::string(codec::format_name(f));
    if (!codec::streams(f)) {
      fmt::print("{:<6} {:<32} {:<32} {:>7.0f} {:<15} {:>11} {:<14} {:>8.1f}\n", name, cell(whole),
                 "-", audio_seconds / whole.cpu, "-", "-", "-", size / 1e3);
      continue;
    }
    const Time streamed = median_time([&] {
      const auto encoder = codec::make_stream_encoder(f, rate);
      for (const Chunk &c : chunks)
        encoder->feed(c.samples, c.silence);
      encoder->finish();
    });
    std::size_t first_bytes = 0;
    const Time first = median_time([&] {
      const auto encoder = codec::make_stream_encoder(f, rate);
      first_bytes = encoder->feed(chunks.front().samples, chunks.front().silence).size();
    });
    const std::span<const float> opening = chunks.front().samples;
    const std::size_t piece = static_cast<std::size_t>(rate) / 4;
    const Time first_piece = median_time([&] {
      const auto encoder = codec::make_stream_encoder(f, rate);
      for (std::size_t at = 0; at < opening.size(); at += piece) {
        if (!encoder->feed(opening.subspan(at, std::min(piece, opening.size() - at))).empty())
          break;
      }
    });
    const auto ms = [](const Time &t) {
      return fmt::format("{:5.1f} / {:5.1f}", t.wall * 1e3, t.cpu * 1e3);
    };
    fmt::print("{:<6} {:<32} {:<32} {:>7.0f} {:<15} {:>11} {:<14} {:>8.1f}\n", name, cell(whole),
               cell(streamed), audio_seconds / streamed.cpu, ms(first), first_bytes,
               ms(first_piece), size / 1e3);
  }
  getloadavg(load, 3);
  fmt::print("\nload average after: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const fs::path model_dir =
      argc > 1 ? fs::path(argv[1]) : fs::path(TESSRA_SOURCE_DIR) / "bench-model";
  try {
    return run(model_dir);
  } catch (const std::exception &e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
}
