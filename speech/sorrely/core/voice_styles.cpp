/*
 * Finds voice style files in a model's folder and turns their JSON into Style objects. Loading by
 * name resolves to a path and continues as loading by path: read the file, parse it, check that
 * the members exist, then read each tensor's dims and data and compare their counts. Faults found
 * inside a tensor travel as VoiceStyleError, which the file loader catches and rethrows as a
 * ValueError naming the path. Matching a Style against the shapes a model takes is a separate step
 * that loading does not perform.
 */
#include "sorrely/core/voice_styles.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/base/errors.h"
#include "sorrely/base/log.h"
#include "sorrely/config/config.h"
#include "tessra/json_input.h"

namespace sorrely {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("loader"); }

bool has_tensor_members(const nlohmann::json &v) {
  return v.is_object() && v.contains("dims") && v.contains("data");
}

// Returns the sizes in file order, or throws with the whole dims value quoted. A size written as
// 2.0 is refused, since JSON holds it as a floating-point number.
std::vector<std::int64_t> read_dims(const nlohmann::json &dims, const char *member) {
  const auto bad = [&] {
    return VoiceStyleError(fmt::format("'{}' dims must be a non-empty array of positive integers, "
                                       "got {}",
                                       member, dims.dump()));
  };
  if (!dims.is_array() || dims.empty())
    throw bad();
  std::vector<std::int64_t> shape;
  for (const auto &d : dims) {
    if (!d.is_number_integer())
      throw bad();
    // Each integer is compared in the signedness it is stored with. Read as signed, an unsigned
    // value such as 2^63 would turn negative, and read as unsigned, -1 would become huge. The cap
    // of 2^31 - 1 also keeps the product in read_tensor from overflowing.
    if (d.is_number_unsigned()
            ? d.get<std::uint64_t>() == 0 ||
                  d.get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()
            : d.get<std::int64_t>() <= 0 ||
                  d.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
      throw bad();
    }
    shape.push_back(d.get<std::int64_t>());
  }
  return shape;
}

// Appends the numbers of `data` in row-major order. Nested arrays must be regular: the first
// array met at each depth fixes that depth's length, and the first number fixes the one depth at
// which numbers may sit.
struct Flattener {
  const char *member;
  std::vector<std::size_t> lengths;
  std::size_t leaf_depth = 0; // 0: no number seen yet
  std::vector<float> out;

  // Walks depth first, so values land in row-major order. For [[1,2],[3,4]], depth 0 records
  // length 2, the first inner array records 2 for depth 1, the second must match it, and out ends
  // as 1, 2, 3, 4 with leaf_depth 2.
  void add(const nlohmann::json &data, std::size_t depth) {
    if (!data.is_array()) {
      throw VoiceStyleError(fmt::format("'{}' data must be an array of numbers", member));
    }
    // A call goes only one level deeper than its caller, which has already recorded its own
    // length, so depth is at most lengths.size() and the index below stays in range.
    if (depth == lengths.size()) {
      lengths.push_back(data.size());
    } else if (lengths[depth] != data.size()) {
      throw VoiceStyleError(
          fmt::format("'{}' data has arrays of unequal length at depth {} ({} and {})", member,
                      depth + 1, lengths[depth], data.size()));
    }
    for (const auto &item : data) {
      const std::size_t item_depth = depth + 1;
      if (item.is_array()) {
        // Catches an array beside or below the level of the numbers: in [1,[2]] the 1 sets
        // leaf_depth to 1, and the array then sits at depth 1 as well.
        if (leaf_depth != 0 && item_depth >= leaf_depth)
          throw mixed(item_depth);
        add(item, item_depth);
      } else if (item.is_number()) {
        if (leaf_depth == 0)
          leaf_depth = item_depth;
        // The first test catches [[1],2], where the 2 sits at depth 1 after leaf_depth became 2.
        // The second catches [[],1]: the empty array set no leaf_depth but did record a second
        // level, so a number at depth 1 is too shallow.
        if (item_depth != leaf_depth || item_depth != lengths.size())
          throw mixed(item_depth);
        out.push_back(to_float(item));
      } else {
        throw VoiceStyleError(
            fmt::format("'{}' data holds a value that is not a number: {}", member, item.dump()));
      }
    }
  }

  VoiceStyleError mixed(std::size_t depth) const {
    return VoiceStyleError(
        fmt::format("'{}' data mixes numbers and arrays at depth {}", member, depth));
  }

  // Values are held as 32-bit floats: one beyond their range would become infinity, and a voice
  // with an infinite value makes full-scale noise.
  float to_float(const nlohmann::json &item) const {
    const double v = item.get<double>();
    // The negated comparison also refuses NaN, for which every ordered comparison is false.
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) {
      throw VoiceStyleError(fmt::format(
          "'{}' data holds {}, which is beyond the range of a 32-bit float", member, item.dump()));
    }
    return static_cast<float>(v);
  }
};

// Only the number of values is compared with dims, not the nesting, so flat data and nested data
// give the same tensor.
FloatTensor read_tensor(const nlohmann::json &value, const char *member) {
  FloatTensor t;
  t.shape = read_dims(value.at("dims"), member);
  Flattener flat{member, {}, 0, {}};
  flat.add(value.at("data"), 0);
  t.data = std::move(flat.out);
  // Dimensions are capped at 2^31 each, so the product is checked as it grows.
  std::size_t expected = 1;
  for (std::int64_t d : t.shape) {
    // Sizes are at least 1, so a product past the count can never come back to it and the loop may
    // stop. Starting from 1 also makes empty data fail at once. As the product may be partial by
    // then, the message says "more" instead of a figure.
    if (expected > t.data.size())
      break;
    expected *= static_cast<std::size_t>(d);
  }
  if (expected != t.data.size()) {
    throw VoiceStyleError(fmt::format(
        "'{}' holds {} values but its dims {} need {}", member, t.data.size(),
        fmt::join(t.shape, "x"), expected > t.data.size() ? "more" : std::to_string(expected)));
  }
  return t;
}

// A negative size is a wildcard: {1, -1, 256} reads "1xanyx256".
std::string shape_text(const std::vector<std::int64_t> &shape) {
  std::vector<std::string> sizes;
  for (const auto d : shape)
    sizes.push_back(d < 0 ? "any" : std::to_string(d));
  return fmt::format("{}", fmt::join(sizes, "x"));
}

// An empty `takes` accepts every shape, and a negative entry accepts every size in its place. The
// ranks are compared first, and `fits` guards the loop so that t.shape is not indexed past its
// end.
void check_shape(const FloatTensor &t, const std::vector<std::int64_t> &takes, const char *member) {
  if (takes.empty())
    return;
  bool fits = t.shape.size() == takes.size();
  for (std::size_t i = 0; fits && i < takes.size(); ++i)
    fits = takes[i] < 0 || takes[i] == t.shape[i];
  if (!fits) {
    throw VoiceStyleError(fmt::format("'{}' has dims {}, but the model takes {}", member,
                                      shape_text(t.shape), shape_text(takes)));
  }
}

} // namespace

Style read_voice_style(const nlohmann::json &doc) {
  if (!validate_voice_style_format(doc)) {
    throw VoiceStyleError("Expected 'style_ttl' and 'style_dp' with 'dims' and 'data' fields.");
  }
  FloatTensor ttl = read_tensor(doc.at("style_ttl"), "style_ttl");
  FloatTensor dp = read_tensor(doc.at("style_dp"), "style_dp");
  return Style(std::move(ttl), std::move(dp));
}

void check_style_shapes(const Style &style, const StyleShapes &shapes) {
  check_shape(style.ttl(), shapes.ttl, "style_ttl");
  check_shape(style.dp(), shapes.dp, "style_dp");
}

// The order of the tests matters: each at() runs only after contains() has confirmed the member,
// so a document lacking one gives false instead of an exception.
bool validate_voice_style_format(const nlohmann::json &value) {
  return value.is_object() && value.contains("style_ttl") && value.contains("style_dp") &&
         has_tensor_members(value.at("style_ttl")) && has_tensor_members(value.at("style_dp"));
}

std::vector<fs::path> list_available_voice_style_paths(const fs::path &model_dir) {
  const fs::path dir = model_dir / VOICE_STYLES_DIR;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    logger()->error("Voice styles directory not found: {}", dir.string());
    throw NotFoundError(fmt::format(
        "Voice styles directory not found at {}. Please ensure the model is properly downloaded.",
        dir.string()));
  }
  std::vector<fs::path> paths;
  for (const auto &entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The length test leaves out a file called just ".json", whose voice name would be empty. An
    // entry whose type cannot be read counts as not regular and is skipped.
    if (name.size() > 5 && name.ends_with(".json") && entry.is_regular_file(ec)) {
      paths.push_back(entry.path());
    }
  }
  // Byte order of UTF-8 names is code-point order: "F1" < "M1" < "a1".
  std::sort(paths.begin(), paths.end(), [](const fs::path &a, const fs::path &b) {
    return a.filename().string() < b.filename().string();
  });
  logger()->debug("Found {} voice styles in {}", paths.size(), dir.string());
  return paths;
}

std::vector<std::string> list_available_voice_style_names(const fs::path &model_dir) {
  std::vector<std::string> names;
  for (const auto &p : list_available_voice_style_paths(model_dir)) {
    names.push_back(p.stem().string());
  }
  return names;
}

// A missing file, an unreadable one and bad content raise NotFoundError, PermissionError and
// ValueError in turn. Content faults are also logged before the throw.
Style load_voice_style_from_json_file(const fs::path &path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || fs::is_directory(path, ec)) {
    throw NotFoundError(fmt::format("Voice style file not found: {}", path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw PermissionError(fmt::format("Cannot read voice style file: {}", path.string()));
  }
  std::ostringstream content;
  content << in.rdbuf();
  // Nesting is bounded here, so reading the tensors below recurses at most that deep.
  const auto parsed = tessra::parse_json_input<nlohmann::json>(std::move(content).str());
  if (!parsed) {
    logger()->error("Invalid JSON in voice style file: {}", parsed.error().message);
    throw ValueError(fmt::format(
        "Voice style file is malformed at {}. Please check the file format.", path.string()));
  }
  const nlohmann::json &doc = *parsed;
  std::string detail;
  if (!validate_voice_style_format(doc)) {
    detail = fmt::format("Invalid voice style format in {}. Expected 'style_ttl' and 'style_dp' "
                         "with 'dims' and 'data' fields.",
                         path.string());
  } else {
    logger()->debug("Loading voice style from {}", path.string());
    try {
      return read_voice_style(doc);
    } catch (const VoiceStyleError &e) {
      detail = e.what();
    }
  }
  logger()->error("Invalid voice style format: {}", detail);
  throw ValueError(fmt::format(
      "Voice style file has invalid format at {}. Expected 'style_ttl' and 'style_dp' fields. "
      "Error: {}",
      path.string(), detail));
}

Style load_voice_style_from_name(const fs::path &model_dir, const std::string &name) {
  const fs::path path = model_dir / VOICE_STYLES_DIR / (name + ".json");
  // A separator would reach outside the folder (or into a sub-folder): no built-in voice has one.
  const bool plain_name =
      name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
  std::error_code ec;
  // plain_name is tested first, so a name with a separator or a NUL never reaches the file system.
  // If the voices folder itself is missing, the listing below throws its own NotFoundError before
  // this one is built.
  if (!plain_name || !fs::is_regular_file(path, ec)) {
    const auto names = list_available_voice_style_names(model_dir);
    logger()->error("Voice style '{}' not found", name);
    throw NotFoundError(fmt::format("Voice style '{}' not found. Available voice styles: {}", name,
                                    fmt::join(names, ", ")));
  }
  return load_voice_style_from_json_file(path);
}

} // namespace sorrely
