/*
 * Runs a real server inside the test program and talks to it over loopback. The harness builds the
 * app, binds a port and serves on its own thread until it is destroyed. Requests take one of two
 * ways: post goes through httplib and hands on body pieces as they come, while raw_exchange works
 * on the bare socket, so that a test sees the exact bytes and whether the connection closed. The
 * remaining helpers turn answers back into headers, samples or JSON events, and the stream parsers
 * report bad framing as test failures.
 */
#include "server_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "tessra/base64.h"
#include "tessra/testing/loopback.h"

namespace sorrely::server::test_support {
namespace fs = std::filesystem;

fs::path small_model_dir() { return fs::path(TESSRA_TESTDATA_DIR) / "sorrely-small"; }

std::shared_ptr<const TTS> small_model() {
  static std::once_flag once;
  static std::shared_ptr<const TTS> tts;
  // Concurrent callers wait here for a single load. If the constructor throws, the flag stays
  // unset and the next call tries again.
  std::call_once(once,
                 [] { tts = std::make_shared<const TTS>("sorrely-3", small_model_dir(), false); });
  return tts;
}

// dir_ is declared before styles_dir_, so the temporary directory exists by the time its path is
// used here.
ServerHarness::ServerHarness(HarnessOptions options) : styles_dir_(dir_.path() / "styles") {
  auto state = std::make_shared<ServerState>(
      options.model, options.with_engine ? small_model() : nullptr, styles_dir_);
  AppOptions app_options;
  app_options.state = state;
  app_options.cors_origins = options.cors_origins;
  app_options.connection_limits = options.limits;
  app_options.openai_compat = options.openai_compat;
  app_options.voice_map = options.voice_map;
  app_options.api_key = options.api_key;
  app_ = create_app(std::move(app_options));
  if (options.run_startup)
    app_->startup();
  // Port 0 lets the system pick a free port, so several harnesses can run at once. Binding comes
  // before the thread starts, so port_ is set by the time the constructor returns.
  port_ = app_->bind("127.0.0.1", 0);
  thread_ = std::thread([this] { app_->serve(); });
}

// The thread uses app_ through this, so it must end before the members go. stop() comes first
// because join() waits for serve() to return.
ServerHarness::~ServerHarness() {
  app_->stop();
  if (thread_.joinable())
    thread_.join();
}

httplib::Client ServerHarness::client() const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(30, 0);
  cli.set_connection_timeout(5, 0);
  return cli;
}

// send may take only part of the data, so the loop goes on from what was accepted. MSG_NOSIGNAL
// turns a closed peer into a false return instead of a SIGPIPE that would end the test program.
bool send_all(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {
// True once the bytes hold the headers and as much body as Content-Length announces.
bool answer_complete(const std::string &bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos)
    return false;
  RawReply head;
  head.bytes = bytes.substr(0, end + 4);
  const std::string length = head.header("Content-Length");
  // Without a Content-Length, as in a chunked answer, the end is unknown here, and read_reply goes
  // on until the close or the timeout.
  if (length.empty())
    return false;
  // With the blank line found at 96 and a Content-Length of 20, the answer is whole at 96 + 4 + 20
  // = 120 bytes.
  return bytes.size() >= end + 4 + std::stoull(length);
}
} // namespace

RawReply read_reply(int fd, int timeout_ms, bool until_close) {
  RawReply reply;
  char buf[8192];
  for (;;) {
    if (!until_close && answer_complete(reply.bytes))
      break;
    pollfd p{fd, POLLIN, 0};
    // The timeout starts afresh with each wait, so it bounds the silence between reads and not the
    // whole exchange. Running out leaves closed false.
    if (::poll(&p, 1, timeout_ms) <= 0)
      break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // recv gives 0 for an orderly close and -1 for an error such as a reset; both count as closed.
    if (n <= 0) {
      reply.closed = true;
      break;
    }
    reply.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

RawReply raw_exchange(int port, const std::string &request, int timeout_ms, bool until_close) {
  const int fd = tessra::test::connect_loopback(port);
  if (fd < 0)
    return {};
  send_all(fd, request);
  RawReply reply = read_reply(fd, timeout_ms, until_close);
  ::close(fd);
  return reply;
}

int RawReply::status() const {
  // The prefix takes nine characters and the code three, hence at least 12 bytes: "HTTP/1.1 200
  // OK" gives 200. Anything else gives 0.
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || bytes.size() < 12)
    return 0;
  return std::atoi(bytes.substr(9, 3).c_str());
}

namespace {
std::string lower(std::string s) {
  for (auto &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::vector<std::pair<std::string, std::string>> parse_headers(const std::string &bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto end = bytes.find("\r\n\r\n");
  // The cut leaves the last header line without its "\r", which is why the loop strips one only if
  // present. With no blank line yet, find gives npos and the headers received so far are parsed.
  std::istringstream in(bytes.substr(0, end));
  std::string line;
  std::getline(in, line); // status line
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    out.emplace_back(line.substr(0, colon), value);
  }
  return out;
}
} // namespace

std::string RawReply::header(const std::string &name) const {
  for (const auto &[key, value] : parse_headers(bytes)) {
    if (lower(key) == lower(name))
      return value;
  }
  return "";
}

std::vector<std::string> RawReply::header_names() const {
  std::vector<std::string> names;
  for (const auto &[key, value] : parse_headers(bytes))
    names.push_back(lower(key));
  return names;
}

std::string RawReply::body() const {
  // Nothing is decoded: a chunked body keeps its chunk size lines.
  const auto end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? "" : bytes.substr(end + 4);
}

nlohmann::json builtin_style_json(const std::string &name) {
  std::ifstream in(small_model_dir() / "voice_styles" / (name + ".json"));
  return nlohmann::json::parse(in);
}

namespace {
// The cursor that libsndfile moves through the callbacks below. It does not own the string, which
// must outlive the open SNDFILE.
struct MemoryReader {
  const std::string *bytes;
  sf_count_t pos = 0;
};
sf_count_t mr_len(void *u) {
  return static_cast<sf_count_t>(static_cast<MemoryReader *>(u)->bytes->size());
}
sf_count_t mr_seek(sf_count_t off, int whence, void *u) {
  auto *r = static_cast<MemoryReader *>(u);
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->pos : mr_len(u);
  r->pos = base + off;
  return r->pos;
}
sf_count_t mr_read(void *ptr, sf_count_t count, void *u) {
  auto *r = static_cast<MemoryReader *>(u);
  const sf_count_t left = mr_len(u) - r->pos;
  // At position 996 of 1000, a request for 10 bytes gives 4; a position past the end gives 0, not
  // a negative count.
  const sf_count_t n = std::max<sf_count_t>(0, std::min(count, left));
  std::memcpy(ptr, r->bytes->data() + r->pos, static_cast<std::size_t>(n));
  r->pos += n;
  return n;
}
sf_count_t mr_write(const void *, sf_count_t, void *) { return 0; }
sf_count_t mr_tell(void *u) { return static_cast<MemoryReader *>(u)->pos; }
} // namespace

DecodedAudio decode_audio(const std::string &bytes) {
  MemoryReader reader{&bytes};
  SF_VIRTUAL_IO io{mr_len, mr_seek, mr_read, mr_write, mr_tell};
  SF_INFO info{};
  SNDFILE *sf = sf_open_virtual(&io, SFM_READ, &info, &reader);
  DecodedAudio out;
  if (sf == nullptr)
    return out;
  out.channels = info.channels;
  out.sample_rate = info.samplerate;
  out.format = info.format;
  // Count the frames by reading them: Ogg streams need not declare their length.
  constexpr sf_count_t kFrames = 4096;
  std::vector<float> buffer(static_cast<std::size_t>(kFrames * std::max(1, info.channels)));
  sf_count_t n = 0;
  while ((n = sf_readf_float(sf, buffer.data(), kFrames)) > 0) {
    out.frames += n;
    // n counts frames while the buffer holds interleaved samples: 4096 stereo frames are 8192
    // floats.
    out.samples.insert(out.samples.end(), buffer.begin(), buffer.begin() + n * info.channels);
  }
  sf_close(sf);
  out.ok = true;
  return out;
}

using nlohmann::json;

std::string Answer::header(const std::string &name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

Answer post(int port, const std::string &path, const json &body,
            const std::function<void(const std::string &)> &on_data,
            const httplib::Headers &headers) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.body = body.dump();
  req.set_header("Content-Type", "application/json");
  for (const auto &[name, value] : headers)
    req.set_header(name, value);
  Answer answer;
  // Runs once the headers are in and before the body, so the status is known even if the transfer
  // breaks off later.
  req.response_handler = [&](const httplib::Response &res) {
    answer.status = res.status;
    answer.headers = res.headers;
    return true;
  };
  req.content_receiver = [&](const char *data, std::size_t n, std::uint64_t, std::uint64_t) {
    answer.body.append(data, n);
    if (on_data)
      on_data(std::string(data, n));
    return true;
  };
  const auto res = client.send(req);
  EXPECT_TRUE(res) << path << ": " << httplib::to_string(res.error());
  return answer;
}

std::vector<float> from_pcm16(const std::string &bytes) {
  // An odd last byte is dropped: 5 bytes give 2 samples. The value 16384 becomes 0.5 and -32768
  // becomes -1.
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + 2 * i, 2);
    out[i] = static_cast<float>(s) / 32768.0f;
  }
  return out;
}

std::vector<json> sse_events(const std::string &body) {
  std::vector<json> events;
  std::size_t pos = 0;
  while (pos < body.size()) {
    EXPECT_EQ(body.compare(pos, 6, "data: "), 0) << "at " << pos;
    const std::size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated event at " << pos;
      break;
    }
    // The prefix "data: " is 6 characters: for "data: {}\n\n" end is 8, the line is the 2
    // characters "{}", and the next event starts at 10.
    const std::string line = body.substr(pos + 6, end - pos - 6);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    events.push_back(json::parse(line));
    pos = end + 2;
  }
  return events;
}

std::string delta_bytes(const std::vector<json> &events) {
  std::string bytes;
  for (const auto &e : events) {
    if (e["type"] != "speech.audio.delta")
      continue;
    // Each event is decoded by itself, because base64 padding may end any of them and the joined
    // text would not decode as one.
    const auto decoded = tessra::base64_decode(e["audio"].get<std::string>());
    EXPECT_TRUE(decoded) << decoded.error();
    if (decoded)
      bytes.append(decoded->begin(), decoded->end());
  }
  return bytes;
}

} // namespace sorrely::server::test_support
