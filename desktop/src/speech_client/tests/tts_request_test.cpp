/*
 * Checks the JSON text of a speech request character by character, and then the HTTP exchange that
 * carries it. The body tests call tts_request_body alone, while the fixture tests run beside an
 * in-process httplib server. A test scripts the answer with respond(), posts to endpoint() and may
 * then read what arrived. The handler runs on the server's threads, so script and captured request
 * are shared under one mutex.
 */
#include "speech_client/tts_request.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tessra/base64.h"
#include "tessra/testing/loopback.h"

namespace fernwick::speech_client {
namespace {
using namespace std::chrono_literals;

// The fewest significant digits that read back as exactly `x`.
int shortest_digits(double x) {
  char buf[64];
  // Tries precisions upwards: 1.5 prints as "2" with one digit, which fails, and as "1.5" with
  // two, so the result is 2. Seventeen digits are enough for any finite double.
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, x);
    if (std::strtod(buf, nullptr) == x)
      return p;
  }
  return 17;
}

// Drops the exponent, then counts from the first nonzero digit: "0.0139703880995512" gives 15 and
// "1e+10" gives 1.
int significant_digits(const std::string &number) {
  std::string mantissa = number.substr(0, number.find_first_of("eE"));
  int digits = 0;
  bool leading = true;
  for (char c : mantissa) {
    if (c < '0' || c > '9')
      continue;
    if (leading && c == '0')
      continue;
    leading = false;
    ++digits;
  }
  // "1.0" carries a formal trailing zero that is not a significant digit of the value.
  if (mantissa.size() > 2 && mantissa.ends_with(".0"))
    --digits;
  return digits;
}

// The float is widened to double before it is written, which is why 1.05f shows as
// 1.0499999523162842. JSON has no NaN or infinity, so both are expected as null.
TEST(TtsRequestBody, IsCompactWithMembersInNameOrder) {
  const struct {
    float speed;
    const char *speed_text;
  } cases[] = {
      {1.05f, "1.0499999523162842"},
      {1.5f, "1.5"},
      {1.0f, "1.0"},
      {0.7f, "0.699999988079071"},
      {2.0f, "2.0"},
      {std::nanf(""), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {0.0139703880995512f, "0.0139703880995512"}, // one the JSON library writes with 17 digits
      {1e10f, "1e+10"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.speed_text);
    EXPECT_EQ(tts_request_body("Hello", "M1", "en", c.speed),
              std::string(R"({"lang":"en","response_format":"wav","speed":)") + c.speed_text +
                  R"(,"text":"Hello","voice":"M1"})");
  }
  // The quotes and the newline must be escaped while the UTF-8 bytes pass unchanged, and an empty
  // language is still sent as a member.
  EXPECT_EQ(tts_request_body("Sa \"gte\"\n\xC3\xA9", "F2", "", 1.0f),
            R"({"lang":"","response_format":"wav","speed":1.0,"text":"Sa \"gte\"\n)"
            "\xC3\xA9"
            R"(","voice":"F2"})");
}

TEST(TtsRequestBody, SpeedIsTheShortestTextOfTheWidenedValue) {
  // Every 9973rd float across the speeds a page can send, and well beyond them.
  int checked = 0;
  const auto bits_of = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  // For positive floats, the bit patterns rise in the same order as the values, so stepping the
  // integer walks the range upwards.
  for (std::uint32_t bits = bits_of(0.01f); bits < bits_of(8.0f); bits += 9973) {
    const float s = std::bit_cast<float>(bits);
    const std::string body = tts_request_body("", "", "", s);
    // The quoted name and its colon are 8 characters long; the number then runs up to the comma
    // before "text".
    const auto start = body.find("\"speed\":") + 8;
    const std::string number = body.substr(start, body.find(',', start) - start);
    // The first check proves that the text reads back exactly, the second that no shorter text
    // would have done so.
    ASSERT_EQ(std::strtod(number.c_str(), nullptr), static_cast<double>(s)) << number;
    ASSERT_EQ(significant_digits(number), shortest_digits(static_cast<double>(s))) << number;
    ++checked;
  }
  // The range yields 8176 values at this step; the floor guards against a loop that hardly ran.
  EXPECT_GT(checked, 5000);
}

// A stand-in sidecar on an ephemeral loopback port. Its stalling handlers wait until the test
// ends, so that they outlast the client's time limit without slowing the tests down.
class TtsRequestTest : public ::testing::Test {
protected:
  void SetUp() override {
    server_.Post("/v1/tts", [this](const httplib::Request &req, httplib::Response &res) {
      int status = 0;
      std::string reply;
      {
        // Copied out so that the lock is released before any stall: wait_for_release() takes the
        // same mutex, which is not recursive.
        std::lock_guard lock(mutex_);
        received_body_ = req.body;
        received_type_ = req.get_header_value("Content-Type");
        status = status_;
        reply = reply_;
      }
      if (status == 0) { // stall before any response head
        wait_for_release();
        return;
      }
      if (status == -1) { // head and part of the body, then stall
        // A chunked reply needs no length up front, so the head and four bytes can go out before
        // the stall. Returning false ends the transfer unfinished.
        res.set_chunked_content_provider("audio/wav", [this](size_t, httplib::DataSink &sink) {
          sink.write("RIFF", 4);
          wait_for_release();
          return false;
        });
        return;
      }
      res.status = status;
      res.set_content(reply, status < 400 ? "audio/wav" : "application/json");
    });
    // Binding before the thread starts means that port_ is set before any request can be made.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits for the accept loop, so that teardown's stop() cannot come before it has begun.
    while (!server_.is_running())
      std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    {
      // Stalled handlers are released before the server stops; otherwise the join could wait for
      // them until their 10 s limit.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  void wait_for_release() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a release that came before the wait began.
    released_cv_.wait_for(lock, 10s, [this] { return released_; });
  }

  // Takes effect from the next request on, so one test can go through several answers.
  void respond(int status, std::string reply = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    reply_ = std::move(reply);
  }

  TtsEndpoint endpoint(std::chrono::milliseconds limit = 5s) const {
    return {"http://127.0.0.1:" + std::to_string(port_) + "/v1/tts", limit};
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int status_ = 200; // 0: stall before the head; -1: stall inside the body
  std::string reply_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::string received_body_, received_type_;
};

TEST_F(TtsRequestTest, SuccessReturnsTheWholeBodyAsBase64) {
  // The explicit length of 18 keeps the embedded zero bytes, at which a plain C string would end.
  // The long tail makes a body of 100,018 bytes, so a truncated read would show.
  const std::string wav =
      std::string("RIFF\x24\x00\x00\x00WAVEfmt \0\xff", 18) + std::string(100000, '\x7f');
  respond(200, wav);
  const std::string body = tts_request_body("Hello", "M1", "en", 1.05f);
  const auto result = post_tts_request(endpoint(), body);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result.value(), tessra::base64_encode(wav));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(received_body_, body);
  EXPECT_EQ(received_type_, "application/json");
}

TEST_F(TtsRequestTest, ErrorStatusNamesTheAddressAndStatusOnly) {
  // The reply carries a message, and the exact comparison below proves that none of it reaches the
  // error text.
  for (int status : {400, 422, 500, 503}) {
    SCOPED_TRACE(status);
    respond(status, R"({"error":{"message":"unknown voice"}})");
    const auto result = post_tts_request(endpoint(), "{}");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "sorrely request: " + endpoint().url + ": status code " + std::to_string(status));
  }
}

TEST_F(TtsRequestTest, ClosedPortIsARequestError) {
  // A port that was just free and has no listener.
  const int port = tessra::test::free_loopback_port();
  ASSERT_GT(port, 0);

  const TtsEndpoint closed{"http://127.0.0.1:" + std::to_string(port) + "/v1/tts", 5s};
  const auto result = post_tts_request(closed, "{}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().rfind("sorrely request: ", 0), 0u) << result.error();
  // Leaves out the first letter so that both "Connection" and "connect" match.
  EXPECT_NE(result.error().find("onnect"), std::string::npos) << result.error();
}

TEST_F(TtsRequestTest, TimeLimitCoversTheWholeExchange) {
  // The prefix tells which phase ran out of time: waiting for the head, or reading the body.
  const struct {
    const char *name;
    int mode;
    const char *prefix;
  } cases[] = {
      {"no response head in time", 0, "sorrely request: "},
      {"body not finished in time", -1, "read tts wav: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    respond(c.mode);
    const auto started = std::chrono::steady_clock::now();
    const auto result = post_tts_request(endpoint(300ms), "{}");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind(c.prefix, 0), 0u) << result.error();
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
    // Far above the 300 ms limit yet well below the handler's 10 s stall, so a pass means that the
    // client gave up by itself.
    EXPECT_LT(took, 3s);
  }
}

} // namespace
} // namespace fernwick::speech_client
