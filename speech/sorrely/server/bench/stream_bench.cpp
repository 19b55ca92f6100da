// Time to the first and the last streamed byte against the whole answer, never run by ctest.
//
//   stream_bench MODEL_DIR [N]   a text of about 2000 characters, N rounds (default 3): POST
//                                /v1/tts (whole), /v1/tts/stream (WAV) and /v1/audio/speech with
//                                stream_format "sse", one after the other in each round; then, on
//                                a server with the OpenAI-compatible profile, /v1/audio/speech
//                                streamed as pcm (24 kHz), mp3 and opus; prints the medians and
//                                their ratios to the whole answer, and the load average.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sorrely/config/config.h"
#include "sorrely/server/app.h"

namespace {

namespace fs = std::filesystem;
using sorrely::server::App;
using sorrely::server::AppOptions;
using sorrely::server::ServerState;
using Clock = std::chrono::steady_clock;

std::string text_of(std::size_t length) {
  static const char *kSentences[] = {
      "The lecture began with a short review of last week's material.",
      "Students asked how the model handles long and complicated sentences.",
      "After the break, the professor returned to the main argument of the course.",
      "Several examples showed how small changes in the input affect the result.",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < length; ++i) {
    if (!text.empty())
      text += ' ';
    text += kSentences[i % 4];
  }
  return text;
}

struct Timing {
  double first_ms = 0; // first byte of audio (after a WAV header) or of the first event
  double last_ms = 0;  // the answer complete
  std::size_t bytes = 0;
};

// The time to the first byte past `skip` body bytes and to the end of the answer.
Timing timed_post(httplib::Client &cli, const std::string &path, const std::string &body,
                  std::size_t skip) {
  Timing t;
  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.body = body;
  req.set_header("Content-Type", "application/json");
  const auto start = Clock::now();
  req.content_receiver = [&](const char *, std::size_t n, std::uint64_t, std::uint64_t) {
    if (t.bytes <= skip && t.bytes + n > skip)
      t.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    t.bytes += n;
    return true;
  };
  const auto res = cli.send(req);
  t.last_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!res || res->status != 200)
    throw std::runtime_error(path + " failed");
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::cerr << "usage: stream_bench MODEL_DIR [N]\n";
    return 2;
  }
  const fs::path model_dir = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  auto tts = std::make_shared<const sorrely::TTS>("sorrely-3", model_dir, false);
  // The native server, and one with the OpenAI-compatible profile, sharing the model.
  const auto start_app = [&](bool profile) {
    AppOptions options;
    options.state = std::make_shared<ServerState>(
        "sorrely-3", tts, fs::temp_directory_path() / "stream-bench-styles");
    options.openai_compat = profile;
    auto app = sorrely::server::create_app(std::move(options));
    app->startup();
    return app;
  };
  auto app = start_app(false);
  const int port = app->bind("127.0.0.1", 0);
  std::thread serving([&] { app->serve(); });
  auto profile_app = start_app(true);
  const int profile_port = profile_app->bind("127.0.0.1", 0);
  std::thread profile_serving([&] { profile_app->serve(); });
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::cout << fmt::format("load average before: {:.2f} {:.2f} {:.2f}\n", load[0], load[1],
                           load[2]);

  const std::string text = text_of(2000);
  const std::string native =
      nlohmann::json{{"text", text}, {"voice", sorrely::DEFAULT_VOICE}}.dump();
  const std::string sse = nlohmann::json{
      {"model", "sorrely-3"},
      {"input", text},
      {"voice", sorrely::DEFAULT_VOICE},
      {"response_format", "pcm"},
      {"stream_format",
       "sse"}}.dump();
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_read_timeout(600, 0);

  httplib::Client profile_cli("127.0.0.1", profile_port);
  profile_cli.set_keep_alive(true);
  profile_cli.set_read_timeout(600, 0);
  const char *kProfileFormats[] = {"pcm", "mp3", "opus"};
  std::vector<double> profile_first[3], profile_last[3];

  std::vector<double> whole, stream_first, stream_last, sse_first, sse_last;
  timed_post(cli, "/v1/tts", native, 0); // warm-up
  for (int i = 0; i < rounds; ++i) {
    for (int f = 0; f < 3; ++f) {
      const std::string body = nlohmann::json{
          {"model", "tts-1"},
          {"input", text},
          {"voice", sorrely::DEFAULT_VOICE},
          {"response_format", kProfileFormats[f]},
          {"stream_format",
           "audio"}}.dump();
      const Timing t = timed_post(profile_cli, "/v1/audio/speech", body, 0);
      profile_first[f].push_back(t.first_ms);
      profile_last[f].push_back(t.last_ms);
    }
    whole.push_back(timed_post(cli, "/v1/tts", native, 0).last_ms);
    const Timing s = timed_post(cli, "/v1/tts/stream", native, 44);
    stream_first.push_back(s.first_ms);
    stream_last.push_back(s.last_ms);
    const Timing e = timed_post(cli, "/v1/audio/speech", sse, 0);
    sse_first.push_back(e.first_ms);
    sse_last.push_back(e.last_ms);
  }
  const double w = median(whole);
  std::cout << fmt::format(
      "text of {} characters ({} chunks), {} rounds, medians\n"
      "POST /v1/tts whole answer:          {:9.1f} ms\n"
      "/v1/tts/stream first audio byte:    {:9.1f} ms   ratio {:.3f}\n"
      "/v1/tts/stream last byte:           {:9.1f} ms   ratio {:.3f}\n"
      "speech SSE first event byte:        {:9.1f} ms   ratio {:.3f}\n"
      "speech SSE last byte:               {:9.1f} ms   ratio {:.3f}\n",
      text.size(), tts->plan(text, tts->get_voice_style(sorrely::DEFAULT_VOICE)).chunks.size(),
      rounds, w, median(stream_first), median(stream_first) / w, median(stream_last),
      median(stream_last) / w, median(sse_first), median(sse_first) / w, median(sse_last),
      median(sse_last) / w);
  for (int f = 0; f < 3; ++f) {
    std::cout << fmt::format("profile stream {:<4} first byte:       {:9.1f} ms   ratio {:.3f}\n"
                             "profile stream {:<4} last byte:        {:9.1f} ms   ratio {:.3f}\n",
                             kProfileFormats[f], median(profile_first[f]),
                             median(profile_first[f]) / w, kProfileFormats[f],
                             median(profile_last[f]), median(profile_last[f]) / w);
  }
  getloadavg(load, 3);
  std::cout << fmt::format("load average after: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
  app->stop();
  serving.join();
  profile_app->stop();
  profile_serving.join();
  return 0;
}
