#include "sorrely/core/weights_in_place.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace sorrely {
namespace {

// Field numbers of onnx.proto: ModelProto.graph, GraphProto.initializer, TensorProto.raw_data,
// TensorProto.external_data, TensorProto.data_location; StringStringEntryProto key and value.
constexpr std::uint32_t kModelGraph = 7;
constexpr std::uint32_t kGraphInitializer = 5;
constexpr std::uint32_t kTensorRawData = 9;
constexpr std::uint32_t kTensorExternalData = 13;
constexpr std::uint32_t kTensorDataLocation = 14;
constexpr std::uint64_t kDataLocationExternal = 1;

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// One field of a protobuf message: its number and wire type, the bytes of its value (the payload
// of a length-delimited field, else the encoded value) and the whole field as it was written.
struct Field {
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::string_view payload;
  std::string_view whole;
  std::uint64_t varint = 0;
};

bool read_varint(std::string_view &in, std::uint64_t &value) {
  value = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80))
      return true;
  }
  return false;
}

// Reads the next field of `in`; false at malformed bytes (and for the deprecated groups, which
// onnx.proto does not use).
bool read_field(std::string_view &in, Field &field) {
  const std::string_view start = in;
  std::uint64_t key = 0;
  if (!read_varint(in, key) || (key >> 3) == 0 || (key >> 3) > 0x1fffffff)
    return false;
  field.number = static_cast<std::uint32_t>(key >> 3);
  field.wire = static_cast<std::uint32_t>(key & 7);
  const std::string_view value = in;
  switch (field.wire) {
  case kVarint:
    if (!read_varint(in, field.varint))
      return false;
    field.payload = value.substr(0, value.size() - in.size());
    break;
  case kFixed64:
  case kFixed32: {
    const std::size_t n = field.wire == kFixed64 ? 8 : 4;
    if (in.size() < n)
      return false;
    field.payload = in.substr(0, n);
    in.remove_prefix(n);
    break;
  }
  case kLengthDelimited: {
    std::uint64_t n = 0;
    if (!read_varint(in, n) || n > in.size())
      return false;
    field.payload = in.substr(0, static_cast<std::size_t>(n));
    in.remove_prefix(static_cast<std::size_t>(n));
    break;
  }
  default:
    return false;
  }
  field.whole = start.substr(0, start.size() - in.size());
  return true;
}

void write_varint(std::string &out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void write_bytes(std::string &out, std::uint32_t number, std::string_view bytes) {
  write_varint(out, (static_cast<std::uint64_t>(number) << 3) | kLengthDelimited);
  write_varint(out, bytes.size());
  out.append(bytes);
}

void write_entry(std::string &out, std::string_view key, std::string_view value) {
  std::string entry;
  write_bytes(entry, 1, key);
  write_bytes(entry, 2, value);
  write_bytes(out, kTensorExternalData, entry);
}

struct Rewrite {
  std::string_view file;      // the whole model, to tell offsets
  std::string_view file_name; // where the runtime finds it
  std::size_t min_bytes;
  std::size_t moved = 0; // weights that now refer to the file
};

// One initializer: its raw data replaced by a reference when it qualifies, else copied whole.
bool rewrite_tensor(Rewrite &r, std::string_view tensor, std::string &out) {
  std::string_view in = tensor;
  std::string_view raw;
  int raw_fields = 0;
  bool placed_elsewhere = false;
  Field f;
  while (!in.empty()) {
    if (!read_field(in, f))
      return false;
    if (f.number == kTensorRawData && f.wire == kLengthDelimited) {
      raw = f.payload;
      ++raw_fields;
    } else if (f.number == kTensorExternalData || f.number == kTensorDataLocation) {
      placed_elsewhere = true;
    }
  }
  // A repeated raw_data field (the last one counts) or data already kept elsewhere is left to the
  // runtime as written.
  if (raw_fields != 1 || placed_elsewhere || raw.size() < r.min_bytes) {
    out.append(tensor);
    return true;
  }
  in = tensor;
  while (!in.empty()) {
    read_field(in, f);
    if (f.number != kTensorRawData)
      out.append(f.whole);
  }
  write_entry(out, "location", r.file_name);
  write_entry(out, "offset", std::to_string(raw.data() - r.file.data()));
  write_entry(out, "length", std::to_string(raw.size()));
  write_varint(out, (static_cast<std::uint64_t>(kTensorDataLocation) << 3) | kVarint);
  write_varint(out, kDataLocationExternal);
  ++r.moved;
  return true;
}

// Copies `message`, passing each length-delimited field numbered `child` through `rewrite_child`.
template <typename F>
bool rewrite_fields(std::string_view message, std::uint32_t child, std::string &out,
                    F &&rewrite_child) {
  Field f;
  while (!message.empty()) {
    if (!read_field(message, f))
      return false;
    if (f.number != child || f.wire != kLengthDelimited) {
      out.append(f.whole);
      continue;
    }
    std::string rewritten;
    if (!rewrite_child(f.payload, rewritten))
      return false;
    write_bytes(out, child, rewritten);
  }
  return true;
}

} // namespace

std::optional<std::string> weights_in_place(std::string_view model, std::string_view file_name,
                                            std::size_t min_bytes) {
  Rewrite r{model, file_name, min_bytes};
  std::string out;
  const bool ok = rewrite_fields(model, kModelGraph, out, [&](std::string_view graph, auto &g) {
    return rewrite_fields(graph, kGraphInitializer, g, [&](std::string_view tensor, auto &t) {
      return rewrite_tensor(r, tensor, t);
    });
  });
  if (!ok || r.moved == 0)
    return std::nullopt;
  return out;
}

std::optional<std::string> read_weights_in_place(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  struct stat st {};
  void *base = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    base = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED)
    return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  auto model = weights_in_place({static_cast<const char *>(base), size}, path.filename().string());
  ::munmap(base, size);
  return model;
}

} // namespace sorrely
