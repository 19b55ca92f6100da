#pragma once

// Audio encoded as it is made: the engine hands out its speech chunk by chunk, each chunk goes
// in as soon as it exists, and the bytes the encoder has finished leave at once. The bytes of
// all the feeds and of finish() together make one playable file.
//
// How a stream differs from the whole file of the same samples (encode.h):
//   opus       the same pages, except the Ogg stream serial number (chosen at random for every
//              stream) and so the pages' checksums;
//   ogg        the same length and nearly the same audio: libvorbis chooses its block sizes from
//              the samples it has at hand, so other pieces can give other packets. libsndfile's
//              Vorbis writer sends a page once about 4 kB are waiting (the headers at once), so
//              audio leaves in steps of a second or two of speech, where Opus pages hold 200 ms;
//   pcm        the same bytes;
//   wav        the header's RIFF and data sizes are 0xFFFFFFFF, read by players as "until the
//              stream ends"; the samples are the same bytes;
//   mp3        without the first frame of the whole file, LAME's info frame: it can only be
//              written once the length is known, at the front. Without it a decoder plays the
//              encoder's delay and padding as well, LAME's 576 samples plus the decoder's 529 of
//              silence at the start and under one frame (1152 samples) at the end; the audio
//              frames themselves are the same bytes.
// Resampled formats (opus, pcm) carry the resampler's state from feed to feed, so the streamed
// samples are those of one conversion of the whole.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "sorrely/codec/formats.h"

namespace sorrely::codec {

class StreamEncoder {
public:
  virtual ~StreamEncoder() = default;

  Format format() const { return format_; }
  int rate() const { return rate_; } // of the bytes

  // Encodes `samples` followed by `silence` zero samples (the pause the engine puts after a
  // chunk) and returns the bytes that are ready, possibly none: encoders hold back what belongs
  // to frames or pages not yet full. The first bytes come with the first non-empty feed (an Ogg
  // stream's headers, a WAV header, the first frames). RuntimeError when the encoder fails.
  virtual std::string feed(std::span<const float> samples, std::size_t silence = 0) = 0;
  // The rest: everything held back, the last frames or pages. Nothing may be fed afterwards.
  virtual std::string finish() = 0;

protected:
  StreamEncoder(Format format, int rate) : format_(format), rate_(rate) {}

private:
  Format format_;
  int rate_;
};

// A stream of `format` for audio made at `source_rate` Hz. ValueError for flac (streams() says
// which formats stream) or a rate that is not positive.
std::unique_ptr<StreamEncoder> make_stream_encoder(Format format, int source_rate);

} // namespace sorrely::codec
