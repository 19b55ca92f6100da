// Streams: the bytes of every feed joined are the whole file (as stream_encoder.h says where
// they differ), they start with the first feed, and they decode to the samples fed.

#include <gtest/gtest.h>

#include "decoders.h"
#include "ogg_pages.h"
#include "sorrely/base/errors.h"
#include "sorrely/codec/encode.h"
#include "sorrely/codec/mp3_writer.h"
#include "sorrely/codec/mpeg_frame.h"
#include "sorrely/codec/stream_encoder.h"
#include "sorrely/core/pcm_stream.h"
#include "sorrely/core/tts.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely::codec {
namespace {

constexpr int kRate = 44100;
constexpr Format kStreamed[] = {Format::kWav, Format::kOgg, Format::kMp3, Format::kOpus,
                                Format::kPcm};
// mpg123 plays a stream without LAME's info frame with LAME's delay (576 samples) and its own
// (529) in front.
constexpr int kMp3StreamDelay = 576 + 529;

// A chunk as the engine hands it out: its samples and the silence after them.
struct Piece {
  std::vector<float> samples;
  std::size_t silence = 0;
};

struct Streamed {
  std::vector<std::string> feeds; // what each feed gave
  std::string all;                // every feed and finish joined
  std::vector<float> joined;      // the samples fed, silences included
};

Streamed stream_pieces(Format format, const std::vector<Piece> &pieces) {
  Streamed s;
  const auto encoder = make_stream_encoder(format, kRate);
  for (const Piece &p : pieces) {
    s.feeds.push_back(encoder->feed(p.samples, p.silence));
    s.all += s.feeds.back();
    s.joined.insert(s.joined.end(), p.samples.begin(), p.samples.end());
    s.joined.insert(s.joined.end(), p.silence, 0.0f);
  }
  s.all += encoder->finish();
  return s;
}

// Pieces of awkward sizes cut from a structured signal, some followed by silence.
std::vector<Piece> awkward_pieces() {
  const std::vector<float> x = test::structured_signal(kRate * 3, kRate);
  const std::size_t sizes[] = {1, 1000, 4095, 4097, 30000, 13230, 22050};
  const std::size_t silences[] = {0, 0, 13230, 1, 0, 4410, 0};
  std::vector<Piece> pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; at < x.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], x.size() - at);
    pieces.push_back({{x.begin() + static_cast<std::ptrdiff_t>(at),
                       x.begin() + static_cast<std::ptrdiff_t>(at + n)},
                      silences[i % std::size(silences)]});
    at += n;
  }
  return pieces;
}

// The streamed bytes against the whole file of the same samples, by the rule of each format.
void expect_stream_matches_whole(Format format, const std::string &streamed,
                                 const std::string &whole, const std::filesystem::path &dir) {
  switch (format) {
  case Format::kPcm:
    EXPECT_TRUE(streamed == whole) << test::first_difference(streamed, whole);
    return;
  case Format::kWav: {
    // The stream's header has unknown sizes; the samples after the header are the same bytes.
    ASSERT_EQ(streamed.substr(0, 44), streaming_wav_header(kRate));
    const std::size_t data = whole.find("data");
    ASSERT_NE(data, std::string::npos);
    const std::string a = streamed.substr(44), b = whole.substr(data + 8);
    EXPECT_TRUE(a == b) << test::first_difference(a, b);
    return;
  }
  case Format::kMp3: {
    // The whole file's first frame is LAME's info frame; the stream has the same frames after it.
    const auto info = parse_mpeg_frame_header(whole);
    ASSERT_TRUE(info);
    const std::string b = whole.substr(info->length);
    EXPECT_TRUE(streamed == b) << test::first_difference(streamed, b);
    return;
  }
  case Format::kOpus: {
    const std::vector<test::OggPage> a = test::ogg_pages(streamed), b = test::ogg_pages(whole);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_TRUE(a[i].comparable == b[i].comparable)
          << "page " << i << ": " << test::first_difference(a[i].comparable, b[i].comparable);
    }
    return;
  }
  case Format::kOgg: {
    // libvorbis chooses its block sizes from the samples it has at hand, so other pieces can give
    // other packets: the same length and nearly the same audio.
    const test::Audio a = test::decode_independently(format, streamed, dir);
    const test::Audio b = test::decode_independently(format, whole, dir);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    const test::Match m = test::best_match(b.samples, a.samples, 0, 0);
    EXPECT_GT(m.correlation, 0.999);
    return;
  }
  case Format::kFlac:
    break;
  }
  FAIL() << "flac does not stream";
}

TEST(StreamEncoder, FeedsJoinedAreTheWholeFile) {
  const tessra::test::TempDir dir("codec-whole");
  const std::vector<Piece> pieces = awkward_pieces();
  for (Format f : kStreamed) {
    SCOPED_TRACE(format_name(f));
    const Streamed s = stream_pieces(f, pieces);
    expect_stream_matches_whole(f, s.all, encode(s.joined, kRate, f), dir.path());
  }
}

TEST(StreamEncoder, BytesStartWithTheFirstChunk) {
  // A first chunk as the engine makes it: a second or two of speech and the pause after it.
  const std::vector<float> x = test::structured_signal(kRate * 3 / 2, kRate);
  for (Format f : kStreamed) {
    SCOPED_TRACE(format_name(f));
    const auto encoder = make_stream_encoder(f, kRate);
    const std::string first = encoder->feed(x, 13230);
    // Most of the chunk is out at once: at least its first second, in whatever the format
    // spends on a second.
    const double bytes_per_second = f == Format::kPcm   ? 2.0 * kPcmRate
                                    : f == Format::kWav ? 2.0 * kRate
                                    : f == Format::kMp3 ? kMp3BitrateKbps * 1000 / 8.0
                                                        : 0.0;
    if (bytes_per_second > 0) {
      EXPECT_GE(static_cast<double>(first.size()), bytes_per_second);
    } else if (f == Format::kOpus) {
      // The two header pages and pages of audio up to the last 200 ms.
      const std::vector<test::OggPage> pages = test::ogg_pages(first);
      ASSERT_GE(pages.size(), 3u);
      EXPECT_GE(pages.back().granule, 48000);
    } else {
      // Vorbis: the three headers at once (two pages); libsndfile's Vorbis writer sends a page
      // of audio only once about 4 kB are waiting.
      EXPECT_GE(test::ogg_pages(first).size(), 2u);
    }
  }
}

TEST(StreamEncoder, StreamsDecodeToTheSamplesFed) {
  const tessra::test::TempDir dir("codec-stream");
  const Streamed probe = stream_pieces(Format::kPcm, awkward_pieces());
  const std::vector<float> &x = probe.joined;
  for (Format f : kStreamed) {
    SCOPED_TRACE(format_name(f));
    const Streamed s = stream_pieces(f, awkward_pieces());
    const test::Audio decoded = test::decode_independently(f, s.all, dir.path());
    const int rate = output_rate(f, kRate);
    ASSERT_EQ(decoded.rate, rate);
    const std::vector<float> reference =
        rate == kRate ? x : test::resample_with_sox(x, kRate, rate, dir.path());
    const int delay = f == Format::kMp3 ? kMp3StreamDelay : 0;
    // mp3 ends with LAME's padding, under one frame, which only the info frame would drop.
    const double extra =
        static_cast<double>(decoded.samples.size()) - delay - static_cast<double>(reference.size());
    EXPECT_GE(extra, -1.0);
    EXPECT_LE(extra, f == Format::kMp3 ? 1152.0 : 1.0);
    const test::Match m = test::best_match(reference, decoded.samples, delay - 64, delay + 64);
    EXPECT_LE(std::abs(m.lag - delay), f == Format::kOpus ? test::kOpusMaxLag : 0);
    EXPECT_GT(m.correlation, test::min_correlation(f));
  }
}

TEST(StreamEncoder, TheTestModelsChunksStreamInEveryFormat) {
  const TTS tts("sorrely-3", std::filesystem::path(TESSRA_TESTDATA_DIR) / "sorrely-small", false);
  const Style style = tts.get_voice_style("F2");
  SynthesisOptions options;
  options.seed = 3;
  options.max_chunk_length = 40;
  const SynthesisPlan plan =
      tts.plan("The first sentence is here. A second one follows it. And then the third one ends.",
               style, options);
  ASSERT_GE(plan.chunks.size(), 3u);
  std::vector<Piece> chunks;
  tts.stream(plan, style, options, [&](const SynthesizedChunk &c) {
    chunks.push_back({{c.samples.begin(), c.samples.end()}, c.silence_after});
    return true;
  });
  ASSERT_EQ(tts.sample_rate(), kRate);

  const tessra::test::TempDir dir("codec-model");
  for (Format f : kStreamed) {
    SCOPED_TRACE(format_name(f));
    const Streamed s = stream_pieces(f, chunks);
    EXPECT_FALSE(s.feeds.front().empty());
    expect_stream_matches_whole(f, s.all, encode(s.joined, kRate, f), dir.path());
    const test::Audio decoded = test::decode_independently(f, s.all, dir.path());
    const int rate = output_rate(f, kRate);
    const std::vector<float> reference =
        rate == kRate ? s.joined : test::resample_with_sox(s.joined, kRate, rate, dir.path());
    const int delay = f == Format::kMp3 ? kMp3StreamDelay : 0;
    const test::Match m = test::best_match(reference, decoded.samples, delay - 64, delay + 64);
    EXPECT_LE(std::abs(m.lag - delay), f == Format::kOpus ? test::kOpusMaxLag : 0);
    EXPECT_GT(m.correlation, test::min_correlation(f));
  }
}

TEST(StreamEncoder, RefusesFlacBadRatesAndFeedsAfterFinish) {
  EXPECT_THROW(make_stream_encoder(Format::kFlac, kRate), ValueError);
  EXPECT_THROW(make_stream_encoder(Format::kMp3, 0), ValueError);
  const auto encoder = make_stream_encoder(Format::kOpus, kRate);
  const std::vector<float> x(1000, 0.1f);
  encoder->feed(x);
  encoder->finish();
  EXPECT_THROW(encoder->feed(x), RuntimeError);
  EXPECT_EQ(encoder->finish(), "");
}

} // namespace
} // namespace sorrely::codec
