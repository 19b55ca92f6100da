// Two measurements of the synthesis pipeline (a timing program, not a test):
//
//   sorrely_core_bench overhead [MODEL_DIR]   (default: bench-model/ of the source tree)
//     Time of one 300-character chunk through TTS::synthesize divided by the time of the same
//     four networks run directly on ONNX Runtime with prepared inputs. Make the model with
//     /usr/bin/python3 tools/make_model.py bench-model --size bench
//
//   sorrely_core_bench memory [MODEL_DIR]     (default: testdata/sorrely-small)
//     Runs a 100000-character synthesis in a fresh child process and compares the child's peak
//     resident memory with the model's footprint plus the final waveform (built in place, so
//     the ratio stays near 1).
//
//   sorrely_core_bench weights [MODEL_DIR]    (default: bench-model/)
//     The engine as it is (weights mapped from the model files, working memory handed back after
//     each chunk) against the engine as it was (weights copied onto the heap, default run
//     options): resident and private memory of each in a fresh child process, and the time of
//     one chunk with each and with the weights mapped alone, interleaved in one process, with a
//     check that all give the same bytes.
//
//   sorrely_core_bench idle [MODEL_DIR]       (default: bench-model/)
//     The engine before and after the cuts of its idle memory (one working-memory arena shared by
//     the sessions; one heap for all threads, free heap pages and unused stack handed back after
//     a request, as the server does): time of a chunk in fresh processes, ways alternating, with a
//     check of the bytes and each way's private memory once idle.
//
//   sorrely_core_bench rtf [MODEL_DIR]        (default: bench-model/)
//     Real-time factor per chunk with 1 and 2 intra-op threads, and a four-chunk text run in
//     order against a pipelined run in which the next chunk's first networks overlap the previous
//     chunk's vocoder (one thread each, byte-identical output checked).
//
// Without arguments overhead and memory run.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "sorrely/config/config.h"
#include "sorrely/core/free_memory.h"
#include "sorrely/core/tts.h"
#include "sorrely/core/voice_styles.h"
#include "sorrely/core/weights_in_place.h"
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
  const Engine &engine;
  Int64Tensor ids;
  FloatTensor mask, ttl, dp, noise, latent_mask, current, total;
  int steps;

  DirectRun(const Engine &e, const std::string &text, const Style &style, int n_steps, double speed)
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
  const Style style = tts.get_voice_style(DEFAULT_VOICE);
  const std::string text = one_chunk_text();
  SynthesisOptions options; // 8 steps, speed 1.05, no language: "na"
  DirectRun direct(tts.engine(), text, style, options.total_steps, options.speed);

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
  const Engine &engine = tts.engine();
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
  const Style style = tts.get_voice_style(DEFAULT_VOICE);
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

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Fields of /proc/self/status in KiB.
long status_kib(const char *name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(name);
  while (std::getline(status, line)) {
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
      return std::stol(line.substr(n + 1));
  }
  return -1;
}

std::uintmax_t onnx_bytes(const fs::path &model_dir) {
  std::uintmax_t total = 0;
  for (const auto &rel : get_all_onnx_module_relative_paths())
    total += fs::file_size(model_dir / rel);
  return total;
}

// The engine as it was opened before its weights were mapped: every session from its path, so
// that the runtime copies the weights onto its heap.
Engine engine_with_copied_weights(const fs::path &dir) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  auto open = [&](const std::string &rel) {
    return Ort::Session(ort_env(), (dir / rel).c_str(), options);
  };
  return Engine(load_configs(dir), load_text_processor(dir), open(DP_ONNX_REL_PATH),
                open(TEXT_ENC_ONNX_REL_PATH), open(VECTOR_EST_ONNX_REL_PATH),
                open(VOCODER_ONNX_REL_PATH));
}

FloatTensor one_chunk(const Engine &engine, const std::string &text, const Style &style,
                      std::uint64_t seed) {
  NoiseGenerator noise(seed);
  return engine({text}, style, DEFAULT_TOTAL_STEPS, DEFAULT_SPEED, UNKNOWN_LANGUAGE, {}, &noise)
      .first;
}

// The engine's call split in two stages, as a pipeline would run them, every run with default
// options: the duration predictor, text encoder and vector estimator give the final latent; the
// vocoder turns it into audio.
struct Stages {
  const Engine &engine;
  const Style &style;

  Ort::Value front(const std::string &text, NoiseGenerator &noise) const {
    auto [ids, mask] = engine.text_processor()({text}, UNKNOWN_LANGUAGE);
    FloatTensor ttl = style.ttl(), dp = style.dp();
    const Ort::RunOptions options{nullptr};
    const char *dp_out[] = {"duration"};
    std::array dp_names{"text_ids", "style_dp", "text_mask"};
    std::array dp_in{wrap(ids), wrap(dp), wrap(mask)};
    auto d = engine.dp_ort().Run(options, dp_names.data(), dp_in.data(), 3, dp_out, 1);
    FloatTensor durations({1}, 0.0f);
    durations.data[0] = d.front().GetTensorData<float>()[0] / static_cast<float>(DEFAULT_SPEED);

    const char *enc_out[] = {"text_emb"};
    std::array enc_names{"text_ids", "style_ttl", "text_mask"};
    std::array enc_in{wrap(ids), wrap(ttl), wrap(mask)};
    auto emb = engine.text_enc_ort().Run(options, enc_names.data(), enc_in.data(), 3, enc_out, 1);

    auto [latent, latent_mask] = engine.sample_noisy_latent(durations, &noise);
    FloatTensor current({1}, 0.0f), total({1}, static_cast<float>(DEFAULT_TOTAL_STEPS));
    const char *est_out[] = {"denoised_latent"};
    std::array est_names{"noisy_latent", "text_emb",     "style_ttl", "text_mask",
                         "latent_mask",  "current_step", "total_step"};
    std::array est_in{wrap(latent),      std::move(emb.front()), wrap(ttl),  wrap(mask),
                      wrap(latent_mask), wrap(current),          wrap(total)};
    for (int k = 0; k < DEFAULT_TOTAL_STEPS; ++k) {
      current.data[0] = static_cast<float>(k);
      auto out =
          engine.vector_est_ort().Run(options, est_names.data(), est_in.data(), 7, est_out, 1);
      est_in[0] = std::move(out.front());
    }
    return std::move(est_in[0]);
  }

  std::vector<float> vocode(Ort::Value latent) const {
    const char *voc_names[] = {"latent"};
    const char *voc_out[] = {"wav"};
    auto wav =
        engine.vocoder_ort().Run(Ort::RunOptions{nullptr}, voc_names, &latent, 1, voc_out, 1);
    const float *p = wav.front().GetTensorData<float>();
    return std::vector<float>(p, p + wav.front().GetTensorTypeAndShapeInfo().GetElementCount());
  }
};

// Runs in the child process: one way of opening the model, its memory after loading and after
// one chunk has touched every weight.
int weights_child(const std::string &way, const fs::path &model_dir) {
  const long start = status_kib("VmRSS");
  const Engine engine =
      way == "copied" ? engine_with_copied_weights(model_dir) : load_model(model_dir, false);
  const long loaded = status_kib("VmRSS"), loaded_anon = status_kib("RssAnon");
  const Style style = load_voice_style_from_name(model_dir, DEFAULT_VOICE);
  if (way == "copied") {
    NoiseGenerator noise(1);
    const Stages before{engine, style};
    before.vocode(before.front(one_chunk_text(), noise));
  } else {
    one_chunk(engine, one_chunk_text(), style, 1);
  }
  fmt::print("  {:6}  resident: start {:6.1f}, loaded {:6.1f}, after a chunk {:6.1f} MiB;"
             " private: loaded {:6.1f}, after a chunk {:6.1f} MiB\n",
             way, start / 1024.0, loaded / 1024.0, status_kib("VmRSS") / 1024.0,
             loaded_anon / 1024.0, status_kib("RssAnon") / 1024.0);
  return 0;
}

int spawn_self(std::vector<std::string> args) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<char *> argv{self.data()};
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int weights(const fs::path &model_dir) {
  fmt::print("weights: model {}, network files {:.1f} MiB\n", model_dir.string(),
             onnx_bytes(model_dir) / 1048576.0);
  fmt::print("  before: weights copied, every run with default options; after: the engine\n");
  for (const char *way : {"copied", "mapped"}) {
    if (spawn_self({"weights-child", way, model_dir.string()}) != 0)
      return 1;
  }
  const Engine mapped = load_model(model_dir, false);
  const Engine copied = engine_with_copied_weights(model_dir);
  const Style style = load_voice_style_from_name(model_dir, DEFAULT_VOICE);
  const Stages before{copied, style}, mapped_only{mapped, style};
  const std::string text = one_chunk_text();
  auto run_stages = [&](const Stages &stages, std::uint64_t seed) {
    NoiseGenerator noise(seed);
    return stages.vocode(stages.front(text, noise));
  };
  one_chunk(mapped, text, style, 1);
  run_stages(before, 1);
  run_stages(mapped_only, 1);
  // Three ways, in a rotating order each round: the engine as it is, the weights mapped alone
  // (default run options), and the engine as it was.
  // On a shared machine the wall time scatters with the load; the process's processor time
  // (every thread of the runtime included) is reported beside it, as it scatters less.
  constexpr int kRounds = 12;
  std::vector<double> wall[3], cpu[3];
  for (int r = 0; r < kRounds; ++r) {
    FloatTensor a;
    std::vector<float> b, c;
    for (int k = 0; k < 3; ++k) {
      const int way = (r + k) % 3;
      const auto t0 = Clock::now();
      const double c0 = process_cpu_seconds();
      if (way == 0)
        a = one_chunk(mapped, text, style, 1000 + r);
      else if (way == 1)
        b = run_stages(mapped_only, 1000 + r);
      else
        c = run_stages(before, 1000 + r);
      cpu[way].push_back(process_cpu_seconds() - c0);
      wall[way].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    if (a.data != c || b != c) {
      fmt::print(stderr, "the engine before and after gave different audio in round {}\n", r);
      return 1;
    }
  }
  fmt::print("  one chunk ({} characters), {} rounds interleaved, same bytes every round\n",
             text.size(), kRounds);
  for (const auto &[what, t] : {std::pair{"wall", wall}, std::pair{"processor", cpu}}) {
    const double after = median(t[0]), m = median(t[1]), c = median(t[2]);
    fmt::print("  {:9} time: before median {:.1f} ms; weights mapped alone {:.1f} ms, ratio "
               "{:.4f}; the engine now {:.1f} ms, ratio {:.4f} (goal <= 1.02)\n",
               what, c * 1e3, m * 1e3, m / c, after * 1e3, after / c);
  }
  return 0;
}

// The sessions as they were opened before the engine's idle memory was cut: weights mapped in
// place, but each session with an arena of its own. Thread counts as load_model sets them.
Engine engine_with_own_arenas(const fs::path &dir) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  if (DEFAULT_INTRA_OP_NUM_THREADS)
    options.SetIntraOpNumThreads(*DEFAULT_INTRA_OP_NUM_THREADS);
  if (DEFAULT_INTER_OP_NUM_THREADS)
    options.SetInterOpNumThreads(*DEFAULT_INTER_OP_NUM_THREADS);
  auto open = [&](const std::string &rel) {
    const fs::path path = dir / rel;
    const auto model = read_weights_in_place(path);
    if (!model)
      throw std::runtime_error("cannot map the weights of " + path.string());
    Ort::SessionOptions in_place = options.Clone();
    in_place.AddConfigEntry("session.model_external_initializers_file_folder_path",
                            path.parent_path().c_str());
    return Ort::Session(ort_env(), model->data(), model->size(), in_place);
  };
  return Engine(load_configs(dir), load_text_processor(dir), open(DP_ONNX_REL_PATH),
                open(TEXT_ENC_ONNX_REL_PATH), open(VECTOR_EST_ONNX_REL_PATH),
                open(VOCODER_ONNX_REL_PATH));
}

// Runs in the child process: one way, a warm-up chunk, then timed chunks; writes the medians of
// processor and wall time, a digest of every chunk's bytes and the private memory once idle.
int idle_child(const std::string &way, const fs::path &model_dir, const fs::path &out) {
  const bool now = way == "now";
  if (now)
    use_one_heap(); // as the server does before it loads the model
  const Engine engine =
      way == "before" ? engine_with_own_arenas(model_dir) : load_model(model_dir, false);
  const Style style = load_voice_style_from_name(model_dir, DEFAULT_VOICE);
  const std::string text = one_chunk_text();
  one_chunk(engine, text, style, 1);
  constexpr int kChunks = 5;
  std::vector<double> wall, cpu;
  std::uint64_t digest = 0;
  for (int r = 0; r < kChunks; ++r) {
    const auto t0 = Clock::now();
    const double c0 = process_cpu_seconds();
    const FloatTensor wav = one_chunk(engine, text, style, 1000 + r);
    if (now) {
      // The server's steps once a request has been answered, timed with it: as if every chunk
      // were a request of its own, the next one finds none of the pages of the last.
      return_free_memory();
      return_unused_stack();
    }
    cpu.push_back(process_cpu_seconds() - c0);
    wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    const std::string_view bytes(reinterpret_cast<const char *>(wav.data.data()),
                                 wav.data.size() * sizeof(float));
    digest = digest * 1000003u ^ std::hash<std::string_view>()(bytes);
  }
  std::ofstream(out) << median(cpu) << ' ' << median(wall) << ' ' << digest << ' '
                     << status_kib("RssAnon") << '\n';
  return 0;
}

// The engine before and after its idle memory was cut (one working-memory arena for all
// sessions; the server's steps after a request), each in a fresh process per round, ways
// alternating: time of a chunk (goal: now / before <= 1.02), same bytes, private memory once idle.
int idle(const fs::path &model_dir) {
  constexpr int kRounds = 8;
  constexpr int kWays = 3;
  const char *ways[kWays] = {"before", "arena", "now"};
  std::vector<double> cpu[kWays], wall[kWays], priv[kWays];
  std::uint64_t digest[kWays] = {};
  const fs::path out = fs::temp_directory_path() / fmt::format("sorrely-idle-{}", getpid());
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kWays; ++k) {
      const int way = (r + k) % kWays;
      if (spawn_self({"idle-child", ways[way], model_dir.string(), out.string()}) != 0)
        return 1;
      std::ifstream in(out);
      double c = 0, w = 0;
      std::uint64_t d = 0;
      long anon = 0;
      if (!(in >> c >> w >> d >> anon))
        return 1;
      cpu[way].push_back(c);
      wall[way].push_back(w);
      priv[way].push_back(anon / 1024.0);
      if (digest[way] != 0 && digest[way] != d) {
        fmt::print(stderr, "the {} way gave different audio in round {}\n", ways[way], r);
        return 1;
      }
      digest[way] = d;
    }
  }
  fs::remove(out);
  for (int way = 1; way < kWays; ++way) {
    if (digest[way] != digest[0]) {
      fmt::print(stderr, "the {} way and the engine before gave different audio\n", ways[way]);
      return 1;
    }
  }
  fmt::print(
      "idle: {} rounds of a fresh process per way, {} chunks each after a warm-up, same "
      "bytes in every one\n"
      "  before: sessions with arenas of their own; arena: the engine now, one arena for "
      "all; now: that, one heap for all threads and the server's steps after a request, after "
      "every chunk\n",
      kRounds, 5);
  for (int way = 0; way < kWays; ++way) {
    fmt::print("  {:6} processor ms per round:", ways[way]);
    for (const double c : cpu[way])
      fmt::print(" {:.1f}", c * 1e3);
    fmt::print("\n");
  }
  for (const auto &[what, t] : {std::pair{"processor", cpu}, std::pair{"wall", wall}}) {
    const double b = median(t[0]), a = median(t[1]), n = median(t[2]);
    fmt::print("  {:9} time of a chunk: before {:.1f} ms; arena {:.1f} ms, ratio {:.4f}; now "
               "{:.1f} ms, ratio {:.4f} (goal <= 1.02)\n",
               what, b * 1e3, a * 1e3, a / b, n * 1e3, n / b);
  }
  fmt::print("  private memory once idle: before {:.1f} MiB, arena {:.1f} MiB, now {:.1f} MiB\n",
             median(priv[0]), median(priv[1]), median(priv[2]));
  return 0;
}

std::vector<float> run_in_order(const Stages &stages, const std::vector<std::string> &chunks,
                                std::uint64_t seed) {
  NoiseGenerator noise(seed);
  std::vector<float> audio;
  for (const auto &chunk : chunks) {
    const auto wav = stages.vocode(stages.front(chunk, noise));
    audio.insert(audio.end(), wav.begin(), wav.end());
  }
  return audio;
}

// The next chunk's first networks run while a second thread vocodes the previous chunk.
std::vector<float> run_pipelined(const Stages &stages, const std::vector<std::string> &chunks,
                                 std::uint64_t seed) {
  NoiseGenerator noise(seed);
  std::vector<float> audio;
  std::future<std::vector<float>> vocoding;
  for (const auto &chunk : chunks) {
    Ort::Value latent = stages.front(chunk, noise);
    if (vocoding.valid()) {
      const auto wav = vocoding.get();
      audio.insert(audio.end(), wav.begin(), wav.end());
    }
    vocoding = std::async(std::launch::async, [&stages, l = std::move(latent)]() mutable {
      return stages.vocode(std::move(l));
    });
  }
  const auto wav = vocoding.get();
  audio.insert(audio.end(), wav.begin(), wav.end());
  return audio;
}

int rtf(const fs::path &model_dir) {
  const Engine one = load_model(model_dir, false, 1);
  const Engine two = load_model(model_dir, false, 2);
  const Style style = load_voice_style_from_name(model_dir, DEFAULT_VOICE);
  const std::string text = one_chunk_text();
  const double rate = one.sample_rate();
  const Stages s1{one, style}, s2{two, style};
  const auto chunks = chunk_text(prose(1150), DEFAULT_MAX_CHUNK_LENGTH);

  // Warm-up of every session and of the second thread.
  one_chunk(one, text, style, 1);
  one_chunk(two, text, style, 1);
  run_pipelined(s1, chunks, 1);

  constexpr int kRounds = 6;
  std::vector<double> rtf1, rtf2, front1, voc1, front2, voc2;
  std::vector<double> in_order1, in_order2, pipelined1;
  double audio_seconds = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (const Engine *e : r % 2 ? std::array{&two, &one} : std::array{&one, &two}) {
      const Stages stages{*e, style};
      NoiseGenerator noise(r);
      auto t0 = Clock::now();
      Ort::Value latent = stages.front(text, noise);
      auto t1 = Clock::now();
      const auto wav = stages.vocode(std::move(latent));
      auto t2 = Clock::now();
      const double front = std::chrono::duration<double>(t1 - t0).count();
      const double voc = std::chrono::duration<double>(t2 - t1).count();
      const double seconds = wav.size() / rate;
      (e == &one ? rtf1 : rtf2).push_back((front + voc) / seconds);
      (e == &one ? front1 : front2).push_back(front);
      (e == &one ? voc1 : voc2).push_back(voc);
    }
    std::vector<float> a, b, c;
    auto time = [](auto &&f, std::vector<double> &times) {
      const auto t0 = Clock::now();
      auto out = f();
      times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      return out;
    };
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
      case 0:
        a = time([&] { return run_in_order(s1, chunks, 7 + r); }, in_order1);
        break;
      case 1:
        b = time([&] { return run_pipelined(s1, chunks, 7 + r); }, pipelined1);
        break;
      default:
        c = time([&] { return run_in_order(s2, chunks, 7 + r); }, in_order2);
        break;
      }
    }
    if (a != b) {
      fmt::print(stderr, "pipelined and in-order runs gave different audio in round {}\n", r);
      return 1;
    }
    audio_seconds = a.size() / rate;
  }
  fmt::print("rtf: one chunk of {} characters, {} rounds interleaved (seconds of work per second "
             "of audio; goal: report)\n",
             text.size(), kRounds);
  fmt::print("  1 intra-op thread:  RTF {:.3f} (first networks {:.1f} ms, vocoder {:.1f} ms)\n",
             median(rtf1), median(front1) * 1e3, median(voc1) * 1e3);
  fmt::print("  2 intra-op threads: RTF {:.3f} (first networks {:.1f} ms, vocoder {:.1f} ms)\n",
             median(rtf2), median(front2) * 1e3, median(voc2) * 1e3);
  fmt::print("  {} chunks, {:.1f} s of audio:\n", chunks.size(), audio_seconds);
  fmt::print("    in order, 1 thread:            {:.1f} ms\n", median(in_order1) * 1e3);
  fmt::print("    in order, 2 threads:           {:.1f} ms\n", median(in_order2) * 1e3);
  fmt::print("    pipelined, 1 thread per stage: {:.1f} ms (same bytes as in order)\n",
             median(pipelined1) * 1e3);
  // Overlap can hide at most the vocoder runs of every chunk but the last: a gain beyond that
  // comes from the load of the machine (two busy threads get a larger share of a shared
  // processor), not from the pipeline.
  const double ceiling = static_cast<double>(chunks.size() - 1) * median(voc1) / median(in_order1);
  fmt::print("    most the overlap can save: {:.3f} of the in-order time (the vocoder's share)\n",
             ceiling);
  const double best_in_order = std::min(median(in_order1), median(in_order2));
  fmt::print("    pipelined / best in order: {:.3f} (goal: keep only if it pays: {})\n",
             median(pipelined1) / best_in_order,
             median(pipelined1) < 0.98 * best_in_order ? "pays" : "does not pay");
  return 0;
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
    if (mode == "weights")
      return weights(arg.empty() ? source / "bench-model" : arg);
    if (mode == "weights-child" && argc > 3)
      return weights_child(argv[2], argv[3]);
    if (mode == "idle")
      return idle(arg.empty() ? source / "bench-model" : arg);
    if (mode == "idle-child" && argc > 4)
      return idle_child(argv[2], argv[3], argv[4]);
    if (mode == "rtf")
      return rtf(arg.empty() ? source / "bench-model" : arg);
    if (mode == "all") {
      const int a = overhead(source / "bench-model");
      const int b = memory(source / "testdata" / "sorrely-small");
      return a || b;
    }
  } catch (const std::exception &e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
  fmt::print(stderr, "usage: {} [overhead|memory|weights|idle|rtf] [MODEL_DIR]\n", argv[0]);
  return 2;
}
