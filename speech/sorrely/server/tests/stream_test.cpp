// Streamed speech: /v1/tts/stream and the stream_format forms of /v1/audio/speech.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "server_harness.h"
#include "sorrely/server/api/stream_pipe.h"
#include "tessra/base64.h"
#include "tessra/testing/loopback.h"

namespace sorrely::server {
namespace {

using nlohmann::json;
using test_support::ServerHarness;
using Clock = std::chrono::steady_clock;

// A fixed seed makes separate requests for the same text comparable sample by sample.
constexpr std::uint64_t kSeed = 20261216;
// The tests count on this text giving three chunks, one for each paragraph.
const std::string kThreeParagraphs =
    "The first paragraph is short.\n\nThe second one says a little more than that.\n\nAnd "
    "the third ends it.";

using test_support::Answer;
using test_support::delta_bytes;
using test_support::from_pcm16;
using test_support::post;
using test_support::sse_events;

// Serves requests with a fixed seed and lets each test hook into the synthesis as its chunks start
// and finish. The hooks are plain members without a lock, so a test changes them only while no
// request is running.
class StreamTest : public ::testing::Test {
protected:
  StreamTest() {
    // Looks the hooks up when a synthesis is set up, so a test can replace them between requests.
    // An empty hook leaves the option as it was.
    server_.state().adjust_synthesis = [this](SynthesisOptions &options) {
      options.seed = kSeed;
      if (on_chunk_started_)
        options.progress.chunk_started = on_chunk_started_;
      if (on_chunk_done_)
        options.progress.chunk_done = on_chunk_done_;
    };
  }
  // Set before a request; read by the synthesis thread.
  std::function<void(std::size_t, std::size_t)> on_chunk_started_;
  // A hook may throw, which is how the tests play an engine fault at a chosen chunk.
  std::function<void(const SynthesizedChunk &)> on_chunk_done_;
  // Declared last so that it is destroyed first: the server thread is joined while the hooks it
  // may read still exist.
  ServerHarness server_;
};

// Fetches the whole-file answer of each endpoint once, then asks for the same text in every
// streamed form and compares the samples. Each endpoint is held against its own whole answer,
// because the native request sets a silence of 0.25 s and the other leaves it at the default.
TEST_F(StreamTest, StreamedSamplesEqualTheWholeTextAnswer) {
  const json native = {{"text", kThreeParagraphs}, {"voice", "F1"}, {"silence_duration", 0.25}};
  const json openai = {{"model", "sorrely-3"}, {"input", kThreeParagraphs}, {"voice", "F1"}};
  const auto whole_native =
      test_support::decode_audio(post(server_.port(), "/v1/tts", native).body);
  const auto whole_openai =
      test_support::decode_audio(post(server_.port(), "/v1/audio/speech", openai).body);
  ASSERT_TRUE(whole_native.ok && whole_openai.ok);
  // More than one second of audio at 44100 Hz, so the comparisons below cannot pass on empty or
  // trivial output.
  ASSERT_GT(whole_native.frames, 44100);

  // Takes the base request by value, so the original stays as it is for the next case; keys in
  // extra replace those already there.
  const auto with = [](json body, const json &extra) {
    body.update(extra);
    return body;
  };
  const struct {
    const char *path;
    json body;
    const char *mime;
    bool wav;
    bool sse;
    const test_support::DecodedAudio *whole;
  } cases[] = {
      {"/v1/tts/stream", native, "audio/wav", true, false, &whole_native},
      {"/v1/tts/stream", with(native, {{"response_format", " WAV "}}), "audio/wav", true, false,
       &whole_native},
      {"/v1/tts/stream", with(native, {{"response_format", "pcm"}}), "audio/pcm", false, false,
       &whole_native},
      {"/v1/audio/speech", with(openai, {{"stream_format", "audio"}}), "audio/wav", true, false,
       &whole_openai},
      {"/v1/audio/speech", with(openai, {{"stream_format", "audio"}, {"response_format", "pcm"}}),
       "audio/pcm", false, false, &whole_openai},
      {"/v1/audio/speech", with(openai, {{"stream_format", "sse"}}), "text/event-stream", true,
       true, &whole_openai},
      {"/v1/audio/speech", with(openai, {{"stream_format", "sse"}, {"response_format", "pcm"}}),
       "text/event-stream", false, true, &whole_openai},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Answer answer = post(server_.port(), c.path, c.body);
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    EXPECT_EQ(answer.header("Content-Type"), c.mime);
    EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked");
    // A chunked answer is sent before its length is known, so it must not announce one.
    EXPECT_EQ(answer.header("Content-Length"), "");
    EXPECT_EQ(answer.header("X-Sample-Rate"), "44100");
    EXPECT_EQ(answer.header("X-Sorrely-Version"), "1.3.1");
    // The joined deltas must form the same bytes as the plain audio stream, including a single WAV
    // header at the front.
    const std::string bytes = c.sse ? delta_bytes(sse_events(answer.body)) : answer.body;
    std::vector<float> samples;
    if (c.wav) {
      // The plain WAV header takes 44 bytes, with the RIFF size at offset 4 and the data size at
      // offset 40.
      ASSERT_GE(bytes.size(), 44u);
      EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\xff')); // sizes unknown
      EXPECT_EQ(bytes.substr(40, 4), std::string(4, '\xff'));
      const auto decoded = test_support::decode_audio(bytes);
      ASSERT_TRUE(decoded.ok) << "libsndfile cannot read the stream";
      EXPECT_EQ(decoded.sample_rate, 44100);
      EXPECT_EQ(decoded.channels, 1);
      samples = decoded.samples;
    } else {
      samples = from_pcm16(bytes);
    }
    // The sizes are checked first, so a missing or extra gap shows up as a count and not just as
    // unequal samples.
    ASSERT_EQ(samples.size(), c.whole->samples.size());
    // Exact equality is right here: both sides are 16-bit values divided by 32768, so no rounding
    // differs.
    EXPECT_TRUE(samples == c.whole->samples);
  }
}

TEST_F(StreamTest, EachSseDeltaIsOneChunkWithTheSilenceAfterIt) {
  // Filled by the hook during synthesis and read only after post has returned. It holds the length
  // of each chunk without the silence that follows it.
  std::vector<std::size_t> chunk_samples;
  on_chunk_done_ = [&](const SynthesizedChunk &chunk) {
    chunk_samples.push_back(chunk.samples.size());
  };
  const json body = {{"model", "sorrely-3"},
                     {"input", kThreeParagraphs},
                     {"response_format", "pcm"},
                     {"stream_format", "sse"}};
  const Answer answer = post(server_.port(), "/v1/audio/speech", body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Cache-Control"), "no-cache");
  const auto events = sse_events(answer.body);
  ASSERT_EQ(events.size(), 4u); // three chunks, then the end
  ASSERT_EQ(chunk_samples.size(), 3u);
  // This is 13230 samples, or 26460 bytes of 16-bit audio.
  const std::size_t gap = static_cast<std::size_t>(std::trunc(0.3 * 44100)); // the default
  std::size_t total = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].size(), 2u);
    EXPECT_EQ(events[i]["type"], "speech.audio.delta");
    const auto decoded = tessra::base64_decode(events[i]["audio"].get<std::string>());
    ASSERT_TRUE(decoded) << decoded.error();
    const std::string bytes(decoded->begin(), decoded->end());
    // Silence stands between chunks only, so the last one has none after it.
    const std::size_t silence = i < 2 ? gap : 0;
    // Two bytes a sample: a chunk of 1000 samples followed by the gap makes 2 * (1000 + 13230) =
    // 28460 bytes.
    ASSERT_EQ(bytes.size(), 2 * (chunk_samples[i] + silence));
    // For the last chunk both sides are empty, since the cut falls exactly at the end of the
    // bytes.
    EXPECT_EQ(bytes.substr(2 * chunk_samples[i]), std::string(2 * silence, '\0'));
    // The chunk's own audio is there, not silence.
    EXPECT_NE(bytes.substr(0, 2 * chunk_samples[i]), std::string(2 * chunk_samples[i], '\0'));
    total += chunk_samples[i] + silence;
  }
  const json &done = events[3];
  EXPECT_EQ(done["type"], "speech.audio.done");
  // The closing event counts the silences too, not just the spoken samples.
  EXPECT_EQ(done["samples"], total);
  EXPECT_EQ(done["sample_rate"], 44100);
  EXPECT_EQ(done["format"], "pcm");
  // The two gaps alone last 0.6 s, so the duration must also cover speech.
  EXPECT_GT(done["duration_s"].get<double>(), 0.6);
}

// Makes the synthesis and the client wait on each other: the second chunk may not start until the
// client has received data. A server that held everything back until the end would let the wait
// run out.
TEST_F(StreamTest, TheFirstChunkLeavesBeforeTheSecondIsMade) {
  for (const auto &[path, body] :
       {std::pair{"/v1/tts/stream", json{{"text", kThreeParagraphs}}},
        {"/v1/audio/speech",
         {{"model", "sorrely-3"}, {"input", kThreeParagraphs}, {"stream_format", "sse"}}}}) {
    SCOPED_TRACE(path);
    // Made anew for each path, because a promise can be fulfilled only once.
    std::promise<void> seen;
    auto seen_future = seen.get_future();
    bool first = true;
    bool arrived_in_time = false;
    // The synthesis of the second chunk waits until the client holds the first.
    on_chunk_started_ = [&](std::size_t index, std::size_t) {
      // Indexes count from 0, so 1 is the second chunk. The wait of 20 s stays below the 30 s read
      // timeout in post, so a server that holds data back fails the expectation below and not the
      // transfer.
      if (index == 1)
        arrived_in_time =
            seen_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    const Answer answer = post(server_.port(), path, body, [&](const std::string &) {
      // Only the first piece fulfils the promise; a second set_value would throw.
      if (std::exchange(first, false))
        seen.set_value();
    });
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(arrived_in_time);
  }
}

TEST_F(StreamTest, ChunksLeaveInTheirOrderWhenTheWriterIsHeldBack) {
  const json openai = {{"model", "sorrely-3"}, {"input", kThreeParagraphs}};
  const auto whole =
      test_support::decode_audio(post(server_.port(), "/v1/audio/speech", openai).body);
  ASSERT_TRUE(whole.ok);
  // The writer waits at the gate until every chunk is made, so all of them queue up before any
  // is sent: the order they leave in is the queue's, whatever the timing.
  auto gate = std::make_shared<WriterGate>();
  server_.state().stream_writer_gate = gate;
  // Atomic because the synthesis raises it while the test thread polls it.
  std::atomic<int> made{0};
  on_chunk_done_ = [&](const SynthesizedChunk &) { ++made; };
  for (const auto &extra : {json{{"stream_format", "audio"}, {"response_format", "pcm"}},
                            json{{"stream_format", "sse"}, {"response_format", "pcm"}}}) {
    SCOPED_TRACE(extra.dump());
    made = 0;
    // Closed before the request goes out, so no piece can slip past ahead of the others.
    gate->close();
    json body = openai;
    body.update(extra);
    // post returns only when the answer has ended, which needs the gate open, so it runs on
    // another thread while this one watches the count.
    auto answer = std::async(std::launch::async,
                             [&] { return post(server_.port(), "/v1/audio/speech", body); });
    // Waits up to 2000 * 10 ms = 20 s for the three chunks and leaves as soon as they are made.
    for (int i = 0; i < 2000 && made < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(made, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the last piece is queued
    gate->open();
    const Answer streamed = answer.get();
    ASSERT_EQ(streamed.status, 200);
    const bool sse = extra["stream_format"] == "sse";
    if (sse) {
      const auto events = sse_events(streamed.body);
      // Three deltas and the closing event.
      ASSERT_EQ(events.size(), 4u);
      EXPECT_EQ(events.back()["type"], "speech.audio.done");
    }
    const auto samples = from_pcm16(sse ? delta_bytes(sse_events(streamed.body)) : streamed.body);
    EXPECT_TRUE(samples == whole.samples) << "the chunks arrived out of order";
  }
}

// As long as no audio has left, the server can still choose the status, so faults in the request
// and in the first chunk must come back as ordinary error answers and not as a broken stream.
TEST_F(StreamTest, ErrorsFoundBeforeTheFirstChunkKeepTheirStatus) {
  const json openai = {{"model", "sorrely-3"}, {"input", "Hello."}};
  const auto with = [](json body, const json &extra) {
    body.update(extra);
    return body;
  };
  // The two blank texts differ on purpose: an empty one is refused by validation with 422, while
  // one of spaces passes it and fails in synthesis with 500. An empty message means that the
  // wording is not checked.
  const struct {
    const char *path;
    json body;
    int status;
    const char *code; // "" for the validation answer
    std::string message;
  } cases[] = {
      {"/v1/tts/stream",
       {{"text", "Hi."}, {"response_format", "flac"}},
       400,
       "unsupported_response_format",
       "unsupported response_format 'flac'; set response_format to one of: wav, pcm"},
      {"/v1/tts/stream",
       {{"text", "Hi."}, {"voice", "nobody"}},
       400,
       "unknown_voice",
       "unknown voice 'nobody'"},
      {"/v1/tts/stream", {{"text", "Hi."}, {"lang", "xx"}}, 400, "unsupported_lang", ""},
      {"/v1/tts/stream",
       {{"text", "   "}},
       500,
       "synthesis_failed",
       "synthesis failed: Text cannot be empty"},
      {"/v1/tts/stream", {{"text", "Hi."}, {"speed", 2.5}}, 422, "", ""},
      {"/v1/tts/stream", {{"text", ""}}, 422, "", ""},
      {"/v1/audio/speech", with(openai, {{"stream_format", 1}}), 422, "", ""},
      {"/v1/audio/speech", with(openai, {{"stream_format", "chunks"}}), 400,
       "unsupported_stream_format",
       "unsupported stream_format 'chunks'; set stream_format to one of: audio, sse"},
      {"/v1/audio/speech", with(openai, {{"stream_format", "sse"}, {"response_format", "ogg"}}),
       400, "unsupported_response_format",
       "unsupported response_format 'ogg' with stream_format 'sse'; set response_format to one "
       "of: wav, pcm"},
      // Without a stream, pcm is what it always was: not a format of the whole-file answer.
      {"/v1/audio/speech", with(openai, {{"response_format", "pcm"}}), 400,
       "unsupported_response_format",
       "unsupported response_format 'pcm'; set response_format to one of: wav, flac, ogg"},
      {"/v1/audio/speech", with(openai, {{"stream_format", "audio"}, {"voice", "nobody"}}), 400,
       "unknown_voice", "unknown voice 'nobody'"},
      {"/v1/audio/speech", with(openai, {{"stream_format", "sse"}, {"model", "tts-1"}}), 400,
       "unknown_model", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Answer answer = post(server_.port(), c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Validation answers are checked by status alone; the rest must carry the JSON error object
    // read below.
    if (*c.code == '\0')
      continue;
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    const json error = json::parse(answer.body)["error"];
    EXPECT_EQ(error["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(error["message"], c.message);
    }
  }
  // "audio" with a format that does not stream is the whole file, as without stream_format.
  const Answer flac = post(server_.port(), "/v1/audio/speech",
                           with(openai, {{"stream_format", "audio"}, {"response_format", "flac"}}));
  EXPECT_EQ(flac.status, 200);
  EXPECT_EQ(flac.header("Content-Type"), "audio/flac");
  // Both headers need the finished audio, which shows that this answer was not streamed.
  EXPECT_NE(flac.header("X-Audio-Duration"), "");
  EXPECT_NE(flac.header("Content-Length"), "");
  // A first chunk that fails is still answered with the envelope.
  on_chunk_done_ = [](const SynthesizedChunk &) { throw RuntimeError("engine fault"); };
  // The hook throws at the first chunk, before anything was sent, so the status can still be 500.
  const Answer failed = post(server_.port(), "/v1/tts/stream", {{"text", "Hi."}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json::parse(failed.body)["error"]["message"], "synthesis failed: engine fault");
}

// Once the first chunk is out, the 200 cannot be taken back. The only way left to signal a failure
// is to end the connection without finishing the chunked body, and the event stream also names the
// error first.
TEST_F(StreamTest, AFailureAfterTheFirstChunkBreaksTheStreamOff) {
  on_chunk_done_ = [](const SynthesizedChunk &chunk) {
    // Index 1 is the second chunk, so the first has been made without a fault.
    if (chunk.index == 1)
      throw RuntimeError("engine fault");
  };
  // Raw exchange: the client library would hide how the body ended.
  for (const auto &[path, body] :
       {std::pair{"/v1/tts/stream", json{{"text", kThreeParagraphs}}},
        {"/v1/audio/speech",
         {{"model", "sorrely-3"}, {"input", kThreeParagraphs}, {"stream_format", "sse"}}}}) {
    SCOPED_TRACE(path);
    const std::string text = body.dump();
    // Reads on until the server closes, giving up after 10 s without data; closed then tells a
    // real close from a timeout.
    const auto reply = test_support::raw_exchange(
        server_.port(),
        std::string("POST ") + path +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(text.size()) + "\r\n\r\n" + text,
        10000, true);
    EXPECT_EQ(reply.status(), 200);
    EXPECT_TRUE(reply.closed); // the connection ends, though it was not asked to
    const std::string &bytes = reply.bytes;
    // No closing zero-length chunk: the client sees the body cut off.
    EXPECT_NE(bytes.find("\r\n\r\n"), std::string::npos);
    // A chunked body that ended properly would finish with these five bytes.
    EXPECT_NE(bytes.substr(bytes.size() - 5), "0\r\n\r\n");
    // Only the event stream has a place for an error message; in the audio stream it would be
    // heard as samples.
    if (std::string(path) == "/v1/audio/speech") {
      const std::string error_event =
          "data: {\"type\":\"error\",\"error\":{\"message\":\"synthesis failed: engine "
          "fault\",\"type\":\"server_error\",\"code\":\"synthesis_failed\"}}\n\n";
      EXPECT_NE(bytes.find(error_event), std::string::npos) << bytes.substr(0, 2000);
      // The closing event would tell the client that the audio is complete.
      EXPECT_EQ(bytes.find("speech.audio.done"), std::string::npos);
    }
  }
  // The server goes on serving.
  on_chunk_done_ = nullptr;
  // With the hook cleared the same server must answer normally, so the failed streams left nothing
  // locked.
  EXPECT_EQ(post(server_.port(), "/v1/tts/stream", {{"text", "Hi."}}).status, 200);
}

// Hangs up in the middle of a long synthesis, then measures how soon the engine is free again. A
// bare socket is used so that the test decides the moment of the close.
TEST_F(StreamTest, AClientThatHangsUpFreesTheEngineWithinOneChunk) {
  // Many slow chunks: far longer than any wait below.
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "Every sentence here becomes a chunk of its own. ";
  std::atomic<int> started{0};
  on_chunk_started_ = [&](std::size_t, std::size_t) { ++started; };
  for (const auto &[path, body] :
       {std::pair{"/v1/tts/stream", json{{"text", text}, {"max_chunk_length", 10}, {"steps", 100}}},
        {"/v1/audio/speech",
         {{"model", "sorrely-3"}, {"input", text}, {"stream_format", "sse"}}}}) {
    SCOPED_TRACE(path);
    // Reset for each path, so that the count at the hang-up belongs to this request alone.
    started = 0;
    const std::string payload = body.dump();
    const int fd = tessra::test::connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    test_support::send_all(fd, std::string("POST ") + path +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                   "application/json\r\nContent-Length: " +
                                   std::to_string(payload.size()) + "\r\n\r\n" + payload);
    // Read until the audio has begun to arrive.
    std::string got;
    char buf[4096];
    // The end of the headers alone would not show that audio is flowing, so at least 2000 bytes in
    // all are awaited as well.
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < 2000) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 300);
    ::close(fd);
    // Read after the close, as the base for how many further chunks may begin.
    const int at_hang_up = started.load();
    const auto start = Clock::now();
    // Taking the lock waits for the synthesis that holds it, so held is the time the engine stayed
    // busy after the hang-up. Running through all 200 sentences would go far beyond the limit
    // below.
    auto &lock = server_.state().synth_lock;
    lock.lock();
    const auto held = Clock::now() - start;
    // Let go before the next request, which needs the engine as well.
    lock.unlock();
    // At most the chunk in hand and the one that had begun when the hang-up was seen.
    EXPECT_LE(started.load(), at_hang_up + 1);
    EXPECT_LT(held, std::chrono::seconds(3));
    // The next caller is served.
    EXPECT_EQ(post(server_.port(), "/v1/tts", {{"text", "Hi."}}).status, 200);
  }
}

} // namespace
} // namespace sorrely::server
