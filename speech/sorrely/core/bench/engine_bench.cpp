// Two measurements of the synthesis pipeline (a timing program, not a test):
//
//   sorrely_engine_bench overhead [MODEL_DIR]   (default: bench-model/ of the source tree)
//     Time of one 300-character chunk through TTS::synthesize divided by the time of the same
//     four networks run directly on ONNX Runtime with prepared inputs. Make the model with
//     /usr/bin/python3 tools/make_model.py bench-model --size bench
//
//   sorrely_engine_bench memory [MODEL_DIR]     (default: testdata/sorrely-small)
//     Runs a 100000-character synthesis in a fresh child process and compares the child's peak
//     resident memory with the model's footprint plus the final waveform (built in place, so
//     the ratio stays near 1).
//
// Without arguments both run.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sorrely/core/tts.h"
#include "sorrely/text/chunk.h"

extern char **environ;

namespace {

using namespace sorrely;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sentences of ordinary prose, repeated until `length` characters.
std::string prose(std::size_t length) {
  static const char *kSentences[] = {
      "The lecture began with a short review of last week's material.",
      "Students asked how the model handles long and complicated sentences.",
      "Each paragraph is split into chunks that the engine can synthesise quickly.",
      "After the break, the professor returned to the main argument of the course.",
      "Questions were collected at the end, and the answers were posted online.",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < length; ++i) {
    const std::string s = kSentences[i % 5];
    if (!text.empty())
      text += ' ';
    text += s;
  }
  return text.substr(0, length);
}

// The longest run of whole sentences that fits in one chunk of 300 characters.
std::string one_chunk_text() {
  std::string text = prose(600);
  while (true) {
    const auto chunks = chunk_text(text, DEFAULT_MAX_CHUNK_LENGTH);
    if (chunks.size() == 1)
      return chunks.front();
    text = chunks.front();
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const Ort::MemoryInfo &cpu() {
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  return info;
}

template <typename T> Ort::Value wrap(Tensor<T> &t) {
  return Ort::Value::CreateTensor<T>(cpu(), t.data.data(), t.data.size(), t.shape.data(),
                                     t.shape.size());
}

// The four networks as the engine runs them, with every input prepared beforehand.
struct DirectRun {
  const Sorrely &engine;
  Int64Tensor ids;
  FloatTensor mask, ttl, dp, noise, latent_mask, current, total;
  int steps;

  DirectRun(const Sorrely &e, const std::string &text, const Style &style, int n_steps,
            double speed)
      : engine(e), steps(n_steps) {
    auto [i, m] = e.text_processor()({text}, UNKNOWN_LANGUAGE);
    ids = std::move(i);
    mask = std::move(m);
    ttl = style.ttl();
    dp = style.dp();
    auto durations = e({text}, style, 1, speed, UNKNOWN_LANGUAGE).second;
    auto [n, lm] = e.sample_noisy_latent(durations);
    noise = std::move(n);
    latent_mask = std::move(lm);
    current = FloatTensor({1}, 0.0f);
    total = FloatTensor({1}, static_cast<float>(steps));
  }

  std::size_t operator()() {
    const Ort::RunOptions options{nullptr};
    const char *dp_out[] = {"duration"};
    std::array dp_names{"text_ids", "style_dp", "text_mask"};
    std::array dp_in{wrap(ids), wrap(dp), wrap(mask)};
    auto d = engine.dp_ort().Run(options, dp_names.data(), dp_in.data(), 3, dp_out, 1);

    const char *enc_out[] = {"text_emb"};
    std::array enc_names{"text_ids", "style_ttl", "text_mask"};
    std::array enc_in{wrap(ids), wrap(ttl), wrap(mask)};
    auto emb = engine.text_enc_ort().Run(options, enc_names.data(), enc_in.data(), 3, enc_out, 1);

    const char *est_out[] = {"denoised_latent"};
    std::array est_names{"noisy_latent", "text_emb",     "style_ttl", "text_mask",
                         "latent_mask",  "current_step", "total_step"};
    std::array est_in{wrap(noise),       std::move(emb.front()), wrap(ttl),  wrap(mask),
                      wrap(latent_mask), wrap(current),          wrap(total)};
    for (int k = 0; k < steps; ++k) {
      current.data[0] = static_cast<float>(k);
      auto out =
          engine.vector_est_ort().Run(options, est_names.data(), est_in.data(), 7, est_out, 1);
      est_in[0] = std::move(out.front());
    }
    const char *voc_names[] = {"latent"};
    const char *voc_out[] = {"wav"};
    auto wav = engine.vocoder_ort().Run(options, voc_names, &est_in[0], 1, voc_out, 1);
    return wav.front().GetTensorTypeAndShapeInfo().GetElementCount();
  }
};

int overhead(const fs::path &model_dir) {
  if (!fs::exists(model_dir / "onnx" / "vector_estimator.onnx")) {
    fmt::print(
        stderr,
        "no model at {}; make one with\n  /usr/bin/python3 tools/make_model.py {} --size bench\n",
        model_dir.string(), model_dir.string());
    return 1;
  }
  const TTS tts("sorrely-3", model_dir, false);
  const Style style = tts.get_voice_style("M1");
  const std::string text = one_chunk_text();
  SynthesisOptions options; // 8 steps, speed 1.05, no language: "na"
  DirectRun direct(tts.model(), text, style, options.total_steps, options.speed);

  // Warm-up: the first runs of a session allocate its buffers.
  std::size_t samples = direct();
  tts.synthesize(text, style, options);

  constexpr int kRounds = 10;
  std::vector<double> piped, raw;
  for (int r = 0; r < kRounds; ++r) {
    // Interleaved, and in alternating order, so that drifts of the machine's load and whatever
    // one kind of run leaves behind (warm caches, spinning runtime threads) hit both alike.
    std::size_t piped_samples = 0;
    auto time_piped = [&] {
      const auto t0 = Clock::now();
      piped_samples = tts.synthesize(text, style, options).wav.data.size();
      piped.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    };
    auto time_raw = [&] {
      const auto t0 = Clock::now();
      samples = direct();
      raw.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    };
    if (r % 2 == 0) {
      time_piped();
      time_raw();
    } else {
      time_raw();
      time_piped();
    }
    if (piped_samples != samples) {
      fmt::print(stderr, "pipeline and direct runs disagree on the length: {} vs {}\n",
                 piped_samples, samples);
      return 1;
    }
  }
  const double p = median(piped), d = median(raw);
  const double p_min = *std::min_element(piped.begin(), piped.end());
  const double d_min = *std::min_element(raw.begin(), raw.end());
  fmt::print("overhead: {} characters, {} samples ({:.1f} s of audio), {} steps, {} rounds\n",
             text.size(), samples, samples / 44100.0, options.total_steps, kRounds);
  fmt::print(
      "  synthesize median {:.1f} ms, direct median {:.1f} ms, ratio {:.4f} (target <= 1.02)\n",
      p * 1e3, d * 1e3, p / d);
  fmt::print("  synthesize best   {:.1f} ms, direct best   {:.1f} ms, ratio {:.4f}\n", p_min * 1e3,
             d_min * 1e3, p_min / d_min);

  // On a busy machine the two timings above scatter by a few per cent. The pipeline's own work
  // around the networks (checks, chunking, ids, noise, the two waveform copies) is timed here on
  // its own, which shows the overhead without that scatter.
  const Sorrely &engine = tts.model();
  const FloatTensor durations({1}, std::vector<float>{static_cast<float>(samples) / 44100});
  std::vector<double> around;
  for (int r = 0; r < 50; ++r) {
    const auto t0 = Clock::now();
    const bool valid = engine.text_processor().validate_text(text).first;
    const auto chunks = chunk_text(text, DEFAULT_MAX_CHUNK_LENGTH);
    const auto ids = engine.text_processor()(chunks, UNKNOWN_LANGUAGE);
    const auto latent = engine.sample_noisy_latent(durations);
    std::vector<float> wav(samples, 0.5f); // the vocoder output copied out of the runtime
    std::vector<float> joined(wav.begin(), wav.end()); // and into the joined result
    around.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!valid || ids.first.data.empty() || latent.first.data.empty() || joined.empty())
      return 1;
  }
  const double a = median(around);
  fmt::print("  work around the networks {:.2f} ms per chunk = {:.4f} of the direct runs\n",
             a * 1e3, a / d);
  return 0;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs in the child process.
int memory_child(const fs::path &model_dir) {
  const TTS tts("sorrely-3", model_dir, false);
  const Style style = tts.get_voice_style("M1");
  const std::string text = prose(MAX_TEXT_LENGTH);
  // Warm the runtime on one chunk so that the baseline holds its buffers too.
  tts.synthesize(one_chunk_text(), style);
  const long baseline = resident_kib();
  const auto t0 = Clock::now();
  const auto result = tts.synthesize(text, style);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const long wav_kib = static_cast<long>(result.wav.data.size() * sizeof(float) / 1024);
  fmt::print("memory: {} characters -> {} samples ({:.0f} s of audio) in {:.1f} s\n", text.size(),
             result.wav.data.size(), result.duration, seconds);
  fmt::print("  model and runtime after warm-up {} MiB, final waveform {} MiB\n", baseline / 1024,
             wav_kib / 1024);
  fmt::print("  peak resident {} MiB; (peak - model) / waveform = {:.2f} (target <= 1.10)\n",
             usage.ru_maxrss / 1024, static_cast<double>(usage.ru_maxrss - baseline) / wav_kib);
  return 0;
}

int memory(const fs::path &model_dir) {
  // A fresh process, so that nothing measured before inflates the peak.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string mode = "memory-child", dir = model_dir.string();
  char *argv[] = {self.data(), mode.data(), dir.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", self);
    return 1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  const fs::path source = TESSRA_SOURCE_DIR;
  const fs::path arg = argc > 2 ? fs::path(argv[2]) : fs::path();
  try {
    if (mode == "overhead")
      return overhead(arg.empty() ? source / "bench-model" : arg);
    if (mode == "memory")
      return memory(arg.empty() ? source / "testdata" / "sorrely-small" : arg);
    if (mode == "memory-child")
      return memory_child(arg);
    if (mode == "all") {
      const int a = overhead(source / "bench-model");
      const int b = memory(source / "testdata" / "sorrely-small");
      return a || b;
    }
  } catch (const std::exception &e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
  fmt::print(stderr, "usage: {} [overhead|memory] [MODEL_DIR]\n", argv[0]);
  return 2;
}
