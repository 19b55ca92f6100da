#pragma once

// A real server on an ephemeral loopback port, with the small committed model, a private styles
// directory, and the client helpers the HTTP tests share.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "sorrely/core/tts.h"
#include "sorrely/server/app.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely::server::test_support {

std::filesystem::path small_model_dir();

// The small model, loaded once per test program and shared by every server.
std::shared_ptr<const TTS> small_model();

struct HarnessOptions {
  bool with_engine = true; // inject the small model
  bool run_startup = true; // run the start-up step before serving
  std::vector<std::string> cors_origins;
  std::string model = "sorrely-3";
  ConnectionLimits limits;
  bool openai_compat = false;
  std::optional<std::filesystem::path> voice_map;
  std::optional<auth::ApiKey> api_key;
};

class ServerHarness {
public:
  explicit ServerHarness(HarnessOptions options = {});
  ~ServerHarness();

  int port() const { return port_; }
  App &app() { return *app_; }
  ServerState &state() { return app_->state(); }
  const std::filesystem::path &styles_dir() const { return styles_dir_; }
  httplib::Client client() const;

private:
  tessra::test::TempDir dir_{"sorrely-server-test"};
  std::filesystem::path styles_dir_;
  std::unique_ptr<App> app_;
  int port_ = 0;
  std::thread thread_;
};

// One exchange over a raw socket: sends `request`, then reads one whole answer (by its
// Content-Length) or until the server closes the connection or `timeout_ms` pass without data.
// With `until_close`, reading goes on after the answer until the server closes or the time
// passes; `closed` tells whether the server closed.
struct RawReply {
  std::string bytes;
  bool closed = false;
  int status() const;
  std::string header(const std::string &name) const; // first value, case-insensitive; "" if none
  std::vector<std::string> header_names() const;
  std::string body() const;
};
RawReply raw_exchange(int port, const std::string &request, int timeout_ms = 3000,
                      bool until_close = false);

bool send_all(int fd, const std::string &data);
RawReply read_reply(int fd, int timeout_ms, bool until_close = false);

// A voice style payload that fits the small model (a copy of one of its built-in voices).
nlohmann::json builtin_style_json(const std::string &name = "F1");

// Decoded audio: libsndfile reads the bytes back from memory.
struct DecodedAudio {
  int channels = 0;
  int sample_rate = 0;
  long long frames = 0;
  int format = 0;
  bool ok = false;
  std::vector<float> samples; // interleaved
};
DecodedAudio decode_audio(const std::string &bytes);

// An answer read piece by piece.
struct Answer {
  int status = 0;
  httplib::Headers headers;
  std::string body;
  std::string header(const std::string &name) const;
};

// POSTs `body` as JSON (with `headers`), calling `on_data` with each piece of the answer as it
// arrives.
Answer post(int port, const std::string &path, const nlohmann::json &body,
            const std::function<void(const std::string &)> &on_data = nullptr,
            const httplib::Headers &headers = {});

// Samples of a 16-bit stream as libsndfile reads them back (full scale 32768).
std::vector<float> from_pcm16(const std::string &bytes);

// The events of an SSE body; fails the test unless it is exactly "data: {json}\n\n" repeated.
std::vector<nlohmann::json> sse_events(const std::string &body);

// The audio bytes of the "speech.audio.delta" events, joined.
std::string delta_bytes(const std::vector<nlohmann::json> &events);

} // namespace sorrely::server::test_support
