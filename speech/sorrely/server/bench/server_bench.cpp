// Timing and memory figures of the speech server, never run by ctest.
//
//   server_bench serve MODEL_DIR PORT   serve until killed (for wrk against /v1/health)
//   server_bench ratio MODEL_DIR [N]    POST /v1/tts time over the engine's own synthesis time
//   server_bench memory MODEL_DIR       resident memory of an idle started server, by what holds
//                                        it, after one request and after many
//   server_bench soak PORT PID SECONDS [EVERY] [CLIENTS]
//                                        a steady mixed load for SECONDS against a server already
//                                        listening on PORT from CLIENTS clients at once (default
//                                        4), printing the resident and private memory of process
//                                        PID every EVERY seconds (default 10)
//   server_bench slow PORT N [SECONDS]   N clients that send a request head and then one body
//                                        byte every 2 s, while fresh clients ask for /v1/health:
//                                        its latency, for SECONDS (default 20)
//   server_bench largest KIND FILE      writes the body of the largest request of KIND that the
//                                        work limits allow (see run_largest.sh) and prints its
//                                        path and estimate
//   server_bench encode MODEL_DIR FORMAT N [EVERY]  one synthesis encoded N times in FORMAT
//                                        (wav, flac, ogg), with time and resident memory

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <httplib.h>

#include "sorrely/config/config.h"
#include "sorrely/core/work_bounds.h"
#include "sorrely/server/api/audio.h"
#include "sorrely/server/app.h"
#include "sorrely/text/chunk.h"
#include "tessra/testing/loopback.h"
#include "tessra/testing/resident_memory.h"

namespace {

namespace fs = std::filesystem;
using sorrely::server::App;
using sorrely::server::AppOptions;
using sorrely::server::ServerState;
using Clock = std::chrono::steady_clock;

const std::string kText =
    "The lecture continues with a short summary of the main ideas, followed by questions from "
    "the audience.";

using tessra::test::resident_kib;

std::uintmax_t model_bytes(const fs::path &dir) {
  std::uintmax_t total = 0;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      total += entry.file_size();
  }
  return total;
}

struct RunningServer {
  std::unique_ptr<App> app;
  std::thread thread;
  int port = 0;

  RunningServer(std::shared_ptr<const sorrely::TTS> tts, const fs::path &styles, int want_port) {
    AppOptions options;
    options.state = std::make_shared<ServerState>("sorrely-3", std::move(tts), styles);
    app = sorrely::server::create_app(std::move(options));
    app->startup();
    port = app->bind("127.0.0.1", want_port);
    thread = std::thread([this] { app->serve(); });
  }
  ~RunningServer() {
    app->stop();
    thread.join();
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int serve(const fs::path &model_dir, int port) {
  auto tts = std::make_shared<const sorrely::TTS>("sorrely-3", model_dir, false);
  RunningServer server(tts, fs::temp_directory_path() / "server-bench-styles", port);
  std::cout << "serving on 127.0.0.1:" << server.port << std::endl;
  server.thread.join();
  return 0;
}

int ratio(const fs::path &model_dir, int runs) {
  auto tts = std::make_shared<const sorrely::TTS>("sorrely-3", model_dir, false);
  const sorrely::Style style = tts->get_voice_style(sorrely::DEFAULT_VOICE);
  RunningServer server(tts, fs::temp_directory_path() / "server-bench-styles", 0);
  httplib::Client cli("127.0.0.1", server.port);
  cli.set_keep_alive(true);
  cli.set_read_timeout(300, 0);
  const std::string body =
      nlohmann::json{{"text", kText}, {"voice", sorrely::DEFAULT_VOICE}}.dump();

  // One warm-up of each, then alternate so that both see the same machine state.
  tts->synthesize(kText, style);
  cli.Post("/v1/tts", body, "application/json");
  std::vector<double> engine_ms;
  std::vector<double> server_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    tts->synthesize(kText, style);
    engine_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    const auto res = cli.Post("/v1/tts", body, "application/json");
    server_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!res || res->status != 200) {
      std::cerr << "request failed\n";
      return 1;
    }
  }
  const double engine = median(engine_ms);
  const double served = median(server_ms);
  std::cout << fmt::format(
      "text of {} characters, {} runs\nengine synthesize median: {:.1f} ms\n"
      "POST /v1/tts median:      {:.1f} ms\nratio server/engine:      {:.3f}\n",
      kText.size(), runs, engine, served, served / engine);
  return 0;
}

// This process's resident memory by what holds it, in KiB, from /proc/self/smaps.
struct ResidentParts {
  long model = 0;   // pages of the model's .onnx files (weights mapped in place)
  long runtime = 0; // ONNX Runtime's library, file-backed (its code and read-only data)
  long code = 0;    // every other file: the program and its other libraries
  long priv = 0;    // private memory: heaps, stacks, the copied pages of every mapping
  long total() const { return model + runtime + code + priv; }
};

ResidentParts resident_parts(const fs::path &model_dir) {
  const std::string model_prefix = fs::weakly_canonical(model_dir).string() + "/";
  std::ifstream smaps("/proc/self/smaps");
  ResidentParts parts;
  std::string line, path;
  long rss = 0;
  auto field = [&line](const char *name) -> long {
    const std::size_t n = std::strlen(name);
    return line.compare(0, n, name) == 0 ? std::stol(line.substr(n)) : -1;
  };
  while (std::getline(smaps, line)) {
    // A mapping's header line: "start-end perms offset dev inode [path]".
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      std::istringstream header(line);
      std::string range, perms, offset, dev, inode;
      header >> range >> perms >> offset >> dev >> inode;
      std::getline(header >> std::ws, path);
      continue;
    }
    if (const long v = field("Rss:"); v >= 0) {
      rss = v;
    } else if (const long anon = field("Anonymous:"); anon >= 0) {
      parts.priv += anon;
      const long file = rss - anon;
      if (path.empty() || path[0] != '/')
        parts.priv += file; // [stack], [vvar] and the like
      else if (path.rfind(model_prefix, 0) == 0)
        parts.model += file;
      else if (path.find("libonnxruntime") != std::string::npos)
        parts.runtime += file;
      else
        parts.code += file;
    }
  }
  return parts;
}

std::string describe(const ResidentParts &p, double model_files_mib) {
  const double total = p.total() / 1024.0;
  const double beyond = total - model_files_mib;
  return fmt::format(
      "{:.1f} MiB resident; beyond the model files {:.1f} MiB (goal <= 30: {})\n"
      "    model file pages {:.1f}, ONNX Runtime library {:.1f}, program and other libraries "
      "{:.1f}, private {:.1f} MiB",
      total, beyond, beyond <= 30 ? "met" : "not met", p.model / 1024.0, p.runtime / 1024.0,
      p.code / 1024.0, p.priv / 1024.0);
}

// The idle server, after one request and after many on fresh connections (each may land on
// another of the request threads). Every figure counts what this process has resident, the
// client's few pages included.
int memory(const fs::path &model_dir) {
  constexpr int kMoreRequests = 30;
  const double files = model_bytes(model_dir) / 1048576.0;
  const long before_model = resident_kib();
  auto tts = std::make_shared<const sorrely::TTS>("sorrely-3", model_dir, false);
  const long with_model = resident_kib();
  {
    RunningServer server(tts, fs::temp_directory_path() / "server-bench-styles", 0);
    auto post = [&](const std::string &text) {
      httplib::Client cli("127.0.0.1", server.port);
      cli.set_read_timeout(300, 0);
      const std::string body =
          nlohmann::json{{"text", text}, {"voice", sorrely::DEFAULT_VOICE}}.dump();
      const auto res = cli.Post("/v1/tts", body, "application/json");
      return res && res->status == 200;
    };
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
    httplib::Client("127.0.0.1", server.port).Get("/v1/health"); // the workers have started
    settle();
    const long idle_fresh = resident_kib();
    // The weights are mapped from the model files and become resident as a synthesis reads them:
    // the figures that count are those of the idle server after requests.
    if (!post(kText)) {
      std::cerr << "request failed\n";
      return 1;
    }
    settle();
    const ResidentParts one = resident_parts(model_dir);
    for (int i = 1; i <= kMoreRequests; ++i) {
      if (!post(kText.substr(0, 30 + (i * 37) % (kText.size() - 30)))) {
        std::cerr << "request failed\n";
        return 1;
      }
    }
    settle();
    const ResidentParts many = resident_parts(model_dir);
    std::cout << fmt::format("model files:                    {:.1f} MiB\n"
                             "resident before the model:      {:.1f} MiB\n"
                             "resident with the model loaded: {:.1f} MiB\n"
                             "resident, server started, idle: {:.1f} MiB (no synthesis yet)\n"
                             "idle after a request:           {}\n"
                             "idle after {} more requests:    {}\n",
                             files, before_model / 1024.0, with_model / 1024.0, idle_fresh / 1024.0,
                             describe(one, files), kMoreRequests, describe(many, files));
  }
  return 0;
}

// The resident and the private memory of process `pid` in KiB (the private part: its heaps,
// stacks and copied pages, what a leak would grow), from /proc/PID/smaps_rollup.
struct ProcessMemory {
  long rss = -1;
  long private_kib = -1;
};

ProcessMemory process_memory(int pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  ProcessMemory m;
  std::string line;
  long clean = 0, dirty = 0;
  while (std::getline(rollup, line)) {
    std::istringstream in(line);
    std::string key;
    long value = 0;
    in >> key >> value;
    if (key == "Rss:")
      m.rss = value;
    else if (key == "Private_Clean:")
      clean = value;
    else if (key == "Private_Dirty:")
      dirty = value;
  }
  m.private_kib = clean + dirty;
  return m;
}

// One request of the mix: syntheses in the three formats on both synthesis routes, streams, the
// batch route, listings, and the usual client errors. The text changes every time, so no answer
// repeats.
struct SoakCall {
  const char *name;
  int expect;
  httplib::Result (*send)(httplib::Client &, const std::string &text);
};

httplib::Result post_json(httplib::Client &cli, const char *path, const nlohmann::json &body) {
  return cli.Post(path, body.dump(), "application/json");
}

const std::vector<SoakCall> &soak_mix() {
  static const std::vector<SoakCall> mix = {
      {"tts wav", 200,
       [](httplib::Client &c, const std::string &t) {
         return post_json(c, "/v1/tts", {{"text", t}, {"voice", sorrely::DEFAULT_VOICE}});
       }},
      {"tts flac", 200,
       [](httplib::Client &c, const std::string &t) {
         return post_json(c, "/v1/tts",
                          {{"text", t}, {"voice", "F2"}, {"response_format", "flac"}});
       }},
      {"tts ogg", 200,
       [](httplib::Client &c, const std::string &t) {
         return post_json(c, "/v1/tts", {{"text", t}, {"voice", "M3"}, {"response_format", "ogg"}});
       }},
      {"speech ogg", 200,
       [](httplib::Client &c, const std::string &t) {
         return post_json(
             c, "/v1/audio/speech",
             {{"model", "sorrely-3"}, {"input", t}, {"voice", "F1"}, {"response_format", "ogg"}});
       }},
      {"stream wav", 200,
       [](httplib::Client &c, const std::string &t) {
         return post_json(c, "/v1/tts/stream", {{"text", t + " And a second sentence."}});
       }},
      {"stream sse", 200,
       [](httplib::Client &c, const std::string &t) {
         return post_json(c, "/v1/audio/speech",
                          {{"model", "sorrely-3"}, {"input", t}, {"stream_format", "sse"}});
       }},
      {"batch", 200,
       [](httplib::Client &c, const std::string &t) {
         return post_json(c, "/v1/tts/batch",
                          {{"items", {{{"text", t}}, {{"text", t + " again"}, {"voice", "F3"}}}}});
       }},
      {"styles", 200, [](httplib::Client &c, const std::string &) { return c.Get("/v1/styles"); }},
      {"health", 200, [](httplib::Client &c, const std::string &) { return c.Get("/v1/health"); }},
      {"invalid json", 422,
       [](httplib::Client &c, const std::string &t) {
         return c.Post("/v1/tts", "{\"text\": \"" + t, "application/json");
       }},
      {"unknown voice", 400,
       [](httplib::Client &c, const std::string &t) {
         return post_json(c, "/v1/tts", {{"text", t}, {"voice", "nobody"}});
       }},
      {"bad format", 400,
       [](httplib::Client &c, const std::string &t) {
         return post_json(c, "/v1/tts", {{"text", t}, {"response_format", "mp3"}});
       }},
      {"unknown path", 404, [](httplib::Client &c, const std::string &) { return c.Get("/nope"); }},
  };
  return mix;
}

int soak(int port, int pid, double seconds, double every, int clients) {
  const auto &mix = soak_mix();
  std::vector<std::atomic<long>> unexpected(mix.size());
  std::atomic<long> sent{0};
  std::atomic<bool> stop{false};
  // SOAK_ONLY=NAME sends only that kind of the mix, to tell which one memory follows.
  const char *only = std::getenv("SOAK_ONLY");
  std::size_t only_kind = mix.size();
  if (only) {
    only_kind = 0;
    while (only_kind < mix.size() && mix[only_kind].name != std::string(only))
      ++only_kind;
    if (only_kind == mix.size())
      return 2;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_read_timeout(300, 0);
      for (long i = t; !stop; i += clients) {
        const std::size_t kind = only ? only_kind : static_cast<std::size_t>(i) % mix.size();
        const std::string text =
            fmt::format("{} Request number {}.", kText.substr(0, 40 + i % 50), i);
        const auto res = mix[kind].send(cli, text);
        if (!res || res->status != mix[kind].expect)
          ++unexpected[kind];
        ++sent;
      }
    });
  }
  const auto start = Clock::now();
  std::cout << "seconds,requests,rss_kib,private_kib" << std::endl;
  std::vector<long> samples; // private KiB, after the first interval has warmed everything up
  for (double next = 0; next <= seconds; next += every) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(next));
    const ProcessMemory m = process_memory(pid);
    std::cout << fmt::format("{:.0f},{},{},{}", next, sent.load(), m.rss, m.private_kib)
              << std::endl;
    if (next >= every)
      samples.push_back(m.private_kib);
  }
  stop = true;
  for (auto &thread : threads)
    thread.join();
  // Syntheses in flight make single samples swing by tens of MiB; a leak shows as a later third
  // that sits higher than the first.
  const auto median_mib = [](std::vector<long> part) {
    if (part.empty())
      return 0.0;
    std::nth_element(part.begin(), part.begin() + part.size() / 2, part.end());
    return part[part.size() / 2] / 1024.0;
  };
  const std::size_t third = samples.size() / 3;
  const auto [least, most] = std::minmax_element(samples.begin(), samples.end());
  std::cout << fmt::format(
      "{} requests in {:.0f} s; private memory, median of the first and of the last third: "
      "{:.1f} and {:.1f} MiB; least {:.1f}, most {:.1f} MiB\n",
      sent.load(), seconds, median_mib(std::vector<long>(samples.begin(), samples.begin() + third)),
      median_mib(std::vector<long>(samples.end() - third, samples.end())),
      samples.empty() ? 0.0 : *least / 1024.0, samples.empty() ? 0.0 : *most / 1024.0);
  int status = 0;
  for (std::size_t k = 0; k < mix.size(); ++k) {
    if (unexpected[k] == 0)
      continue;
    std::cerr << fmt::format("{}: {} answers not {}\n", mix[k].name, unexpected[k].load(),
                             mix[k].expect);
    status = 1;
  }
  return status;
}

// Latency of GET /v1/health from fresh clients while `count` clients hold request bodies open,
// sending one byte every 2 s.
int slow(int port, int count, double seconds) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = tessra::test::connect_loopback(port);
    if (fd < 0)
      break;
    const std::string head = "POST /v1/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nContent-Length: 100000\r\n\r\n{";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (const int fd : fds)
        ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 20 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> ms;
  long failed = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(30, 0);
    cli.set_read_timeout(30, 0);
    const auto t0 = Clock::now();
    const auto res = cli.Get("/v1/health");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!res || res->status != 200)
      ++failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  trickle.join();
  for (const int fd : fds)
    ::close(fd);
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  std::cout << fmt::format("{} slow clients held; {} health requests ({} failed): p50 {:.2f} ms, "
                           "p99 {:.2f} ms, max {:.2f} ms\n",
                           fds.size(), ms.size(), failed, at(0.5), at(0.99),
                           ms.empty() ? 0.0 : ms.back());
  return failed == 0 ? 0 : 1;
}

// Sentences of about 70 characters, `length` characters in all.
std::string prose(std::size_t length) {
  std::string text;
  while (text.size() < length)
    text += (text.empty() ? "" : " ") + kText;
  return text.substr(0, length);
}

// The estimate of one text as the server plans it (English, default chunking unless given).
sorrely::WorkEstimate estimate(const std::string &text, int max_chunk_length, double speed,
                               double silence) {
  return sorrely::estimate_work(sorrely::chunk_text(text, max_chunk_length), speed, silence);
}

// The largest requests the limits let through, of three kinds:
//   text    the longest text, in ordinary sentences, with the default settings
//   silence one text of the shortest chunks at the highest speed, with as much silence between
//           them as the limit allows: the most audio, and so memory, that one text can produce
//   batch   the same spread over the 64 items of a batch
int largest(const std::string &kind, const fs::path &file) {
  using sorrely::kMaxAudioSeconds;
  nlohmann::json body;
  std::string path = "/v1/tts";
  double total = 0;
  const std::string sentence = "Hi there. "; // each sentence one chunk at max_chunk_length 10
  // The most sentences of `sentence` whose estimate stays within `limit`.
  const auto most_sentences = [&](double limit, double speed, double silence) {
    std::size_t lo = 1, hi = sorrely::MAX_TEXT_LENGTH / sentence.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi + 1) / 2;
      std::string text;
      for (std::size_t i = 0; i < mid; ++i)
        text += sentence;
      if (estimate(text, 10, speed, silence).total_seconds() <= limit)
        lo = mid;
      else
        hi = mid - 1;
    }
    std::string text;
    for (std::size_t i = 0; i < lo; ++i)
      text += sentence;
    return text;
  };
  if (kind == "text") {
    const std::string text = prose(sorrely::MAX_TEXT_LENGTH);
    body = {{"text", text}};
    total = estimate(text, sorrely::DEFAULT_MAX_CHUNK_LENGTH, sorrely::DEFAULT_SPEED,
                     sorrely::DEFAULT_SILENCE_DURATION)
                .total_seconds();
  } else if (kind == "silence") {
    const std::string text = most_sentences(kMaxAudioSeconds, 2.0, 10.0);
    body = {{"text", text}, {"max_chunk_length", 10}, {"silence_duration", 10.0}, {"speed", 2.0}};
    total = estimate(text, 10, 2.0, 10.0).total_seconds();
  } else if (kind == "batch") {
    const std::string text = most_sentences(sorrely::kMaxBatchAudioSeconds / 64, 2.0, 10.0);
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 64; ++i)
      items.push_back({{"text", text}});
    body = {{"items", items},
            {"defaults", {{"max_chunk_length", 10}, {"silence_duration", 10.0}, {"speed", 2.0}}}};
    total = 64 * estimate(text, 10, 2.0, 10.0).total_seconds();
    path = "/v1/tts/batch";
  } else {
    std::cerr << "unknown kind " << kind << "\n";
    return 2;
  }
  std::ofstream(file, std::ios::binary) << body.dump();
  std::cout << path << "\n" << fmt::format("{:.0f}", total) << "\n";
  return 0;
}

// One synthesis of the model, then N encodes of it in FORMAT: the samples' range and the
// resident memory and time along the way, without the HTTP layer around them.
int encode(const fs::path &model_dir, const std::string &format, long n, long every) {
  const sorrely::TTS tts("sorrely-3", model_dir, false);
  const auto result = tts.synthesize(kText, tts.get_voice_style("M3"));
  const auto &samples = result.wav.data;
  float lo = 0, hi = 0;
  long non_finite = 0, beyond_full_scale = 0;
  for (const float v : samples) {
    if (!std::isfinite(v)) {
      ++non_finite;
      continue;
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    if (std::fabs(v) > 1.0f)
      ++beyond_full_scale;
  }
  std::cout << fmt::format(
      "{} samples at {} Hz, range [{}, {}], {} beyond full scale, {} not finite\n", samples.size(),
      tts.sample_rate(), lo, hi, beyond_full_scale, non_finite);
  std::cout << "encodes,ms_per_encode,bytes,rss_kib" << std::endl;
  std::cout << fmt::format("0,0,0,{}", resident_kib()) << std::endl;
  auto t0 = Clock::now();
  std::size_t bytes = 0;
  for (long i = 1; i <= n; ++i) {
    bytes = sorrely::server::encode_audio(result.wav, tts.sample_rate(), format).size();
    if (i % every == 0) {
      const double ms =
          std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / every;
      std::cout << fmt::format("{},{:.1f},{},{}", i, ms, bytes, resident_kib()) << std::endl;
      t0 = Clock::now();
    }
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "serve")
    return serve(args[1], std::stoi(args[2]));
  if (args.size() >= 2 && args[0] == "ratio") {
    return ratio(args[1], args.size() >= 3 ? std::stoi(args[2]) : 9);
  }
  if (args.size() >= 2 && args[0] == "memory")
    return memory(args[1]);
  if (args.size() >= 3 && args[0] == "largest")
    return largest(args[1], args[2]);
  if (args.size() >= 4 && args[0] == "encode") {
    return encode(args[1], args[2], std::stol(args[3]), args.size() >= 5 ? std::stol(args[4]) : 50);
  }
  if (args.size() >= 4 && args[0] == "soak") {
    return soak(std::stoi(args[1]), std::stoi(args[2]), std::stod(args[3]),
                args.size() >= 5 ? std::stod(args[4]) : 10.0,
                args.size() >= 6 ? std::stoi(args[5]) : 4);
  }
  if (args.size() >= 3 && args[0] == "slow") {
    return slow(std::stoi(args[1]), std::stoi(args[2]),
                args.size() >= 4 ? std::stod(args[3]) : 20.0);
  }
  std::cerr << "usage: server_bench serve MODEL_DIR PORT | ratio MODEL_DIR [N] | memory MODEL_DIR"
               " | soak PORT PID SECONDS [EVERY] [CLIENTS] | slow PORT N [SECONDS]"
               " | largest text|silence|batch FILE | encode MODEL_DIR FORMAT N [EVERY]\n";
  return 2;
}
