// A connection's bytes as the transport reads them: requests one after another (pipelined),
// each head judged, each body read up to a limit chosen by the first input byte. Nothing may
// crash or read outside the bytes; a body never passes its limit, a length-framed body is exactly
// its length, and every request read is the same whether the bytes arrive at once or in pieces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sorrely/server/http/request_reader.h"

namespace {

using sorrely::server::http::RequestReader;

// A request read, refused (failure: its status) or cut off by the end of the bytes (-1).
struct Outcome {
  std::string method, target, path, body;
  std::size_t headers = 0;
  int failure = 0;
  bool operator==(const Outcome &) const = default;
};
constexpr int kCutOff = -1;

void check(bool condition) {
  if (!condition)
    std::abort();
}

// Reads every request of `bytes`, handing the reader at most `piece` bytes at a time (0: all).
std::vector<Outcome> read_all(std::string_view bytes, std::size_t limit, std::size_t piece) {
  std::vector<Outcome> out;
  std::string buffer; // what the connection holds unread
  std::size_t at = 0;
  for (;;) {
    RequestReader reader(4096);
    for (;;) {
      if (reader.stage() == RequestReader::Stage::kHeadDone)
        reader.read_body(limit);
      const auto stage = reader.stage();
      if (stage == RequestReader::Stage::kDone || stage == RequestReader::Stage::kFailed)
        break;
      if (!buffer.empty()) {
        const std::size_t used = reader.feed(buffer);
        check(used <= buffer.size());
        buffer.erase(0, used);
        if (reader.stage() != stage)
          continue;
      }
      if (at == bytes.size()) {
        Outcome cut_off; // the connection ends inside a request
        cut_off.failure = kCutOff;
        out.push_back(cut_off);
        return out;
      }
      const std::size_t n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
      buffer.append(bytes.substr(at, n));
      at += n;
    }
    Outcome o;
    if (reader.stage() == RequestReader::Stage::kFailed) {
      o.failure = reader.failure_status();
      check(o.failure >= 400 && o.failure < 600);
      out.push_back(o);
      return out; // the connection closes after a refusal
    }
    const bool chunked = reader.chunked();
    const auto length = reader.content_length();
    auto request = reader.take();
    check(request.body.size() <= limit);
    check(chunked || request.body.size() == length.value_or(0));
    check(!request.method.empty() && !request.target.empty());
    o.method = request.method;
    o.target = request.target;
    o.path = request.path;
    o.body = request.body;
    o.headers = request.headers.size();
    out.push_back(o);
    if (buffer.empty() && at == bytes.size())
      return out;
  }
}

// Once Beast has had to wait for more of a head, it reads on only when the whole head is there.
// So a head that breaks off after a malformed line is refused at once when it came whole, but
// waits for the rest when it came in pieces (the connection's end or its time then answers it),
// and one that grows past the limit instead is refused for its size. Every request read must be
// the same either way, and so must every refusal before the last outcome; the last may differ
// only between a refusal and a request cut off.
bool same_reading(const std::vector<Outcome> &a, const std::vector<Outcome> &b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool last = i + 1 == a.size();
    if (!(a[i] == b[i]) && !(last && a[i].failure != 0 && b[i].failure != 0))
      return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t limit = static_cast<std::size_t>(data[0] % 16) * 97;
  const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
  const auto whole = read_all(bytes, limit, 0);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{256}}) {
    check(same_reading(read_all(bytes, limit, piece), whole));
  }
  return 0;
}
