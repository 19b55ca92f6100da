// POST /v1/styles/import: a voice style as a multipart upload or as a JSON object.

#include <filesystem>

#include <fmt/format.h>

#include "sorrely/server/api/api_schemas.h"
#include "sorrely/server/api/http_util.h"
#include "sorrely/server/api/request_body.h"
#include "sorrely/server/api/routes.h"
#include "sorrely/server/api/style_import_limit.h"
#include "sorrely/server/api/styles_store.h"
#include "sorrely/server/http/multipart.h"
#include "tessra/ascii.h"
#include "tessra/json_input.h"

namespace sorrely::server {
namespace {

using ojson = nlohmann::ordered_json;

// Takes a voice style from a POST body, as a form or as JSON, and stores it as a custom style. The
// route handler settles the overwrite flag and the engine first, then picks a reader by
// Content-Type. Both readers reduce the request to a name and a JSON payload and end in store,
// which saves the style, records it in the shared state and answers. A refusal is either thrown as
// an ApiException or written straight into the response, in which case the function returns at
// once. A used form part and a whole JSON body are held to the same size limit.
ApiError too_large_error() {
  return {413, "payload_too_large",
          fmt::format("uploaded voice style exceeds {} bytes", MAX_STYLE_IMPORT_BYTES)};
}

// The boolean forms a query string usually carries; nothing for anything else.
std::optional<bool> parse_query_bool(std::string value) {
  // Case is ignored, so "YES" gives true. An empty value matches neither list and gives nothing,
  // which the route answers with 422 rather than taking it as false.
  value = tessra::ascii_lower(value);
  for (const char *t : {"true", "1", "yes", "on", "t", "y"}) {
    if (value == t)
      return true;
  }
  for (const char *f : {"false", "0", "no", "off", "f", "n"}) {
    if (value == f)
      return false;
  }
  return std::nullopt;
}

struct FormPart {
  std::string filename;
  std::string content;
  // Tells a part that arrived empty from one that never came: an absent file is refused as
  // missing, an empty one goes on to the JSON parser.
  bool seen = false;
};

struct Upload {
  FormPart file;
  FormPart name;
  // Set only when read_form returns false; it separates the 413 answer from the one for a
  // malformed form.
  bool too_large = false;
};

// Reads the multipart form, keeping only the parts the route uses. Returns false when the form
// is malformed or a part it uses is too large.
bool read_form(const http::Request &req, Upload &upload) {
  const auto boundary = http::form_boundary(req.headers.get("Content-Type"));
  if (!boundary)
    return false;
  const auto parts = http::parse_form(req.body, *boundary);
  if (!parts)
    return false;
  for (const auto &part : *parts) {
    FormPart *current = part.name == "file"   ? &upload.file
                        : part.name == "name" ? &upload.name
                                              : nullptr;
    // Skipped before the size test, so a large part under another name is not refused here.
    if (current == nullptr)
      continue;
    // A part of exactly MAX_STYLE_IMPORT_BYTES passes. Testing before the copy below keeps an
    // oversized part out of the Upload.
    if (part.content.size() > MAX_STYLE_IMPORT_BYTES) {
      upload.too_large = true;
      return false;
    }
    // A repeated part replaces the earlier.
    *current = FormPart{part.filename.value_or(""), std::string(part.content), true};
  }
  return true;
}

// The form's name wins unless it is empty. Otherwise the file name loses its directory and last
// extension, so "voices/warm.v2.json" gives "warm.v2"; without a file name the style is called
// "imported".
std::string style_name_from_upload(const Upload &upload) {
  if (upload.name.seen && !upload.name.content.empty())
    return upload.name.content;
  const std::string stem = std::filesystem::path(upload.file.filename).stem().string();
  return stem.empty() ? "imported" : stem;
}

// A name member that is neither text nor empty is shown as its JSON text in the name error.
std::optional<std::string> name_member(const ojson &body) {
  const auto it = body.find("name");
  if (it == body.end() || it->is_null())
    return std::nullopt;
  if (it->is_string()) {
    const auto &s = it->get_ref<const std::string &>();
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  }
  // false, 0, [] and {} count as no name, just as null and "" do, and lead to the missing_name
  // answer. Values such as true or 7 go on as the texts "true" and "7".
  const bool falsy = (it->is_boolean() && !it->get<bool>()) ||
                     (it->is_number() && it->get<double>() == 0.0) ||
                     ((it->is_array() || it->is_object()) && it->empty());
  if (falsy)
    return std::nullopt;
  return it->dump();
}

void store(const std::shared_ptr<ServerState> &state, const TTS &tts, const std::string &name,
           const ojson &payload, bool overwrite, http::Response &res) {
  std::filesystem::path stored;
  try {
    stored = save(state->custom_styles_dir, name, payload, tts.voice_style_names(), overwrite,
                  &tts.engine().style_shapes());
  } catch (const InvalidStyleName &e) {
    throw ApiException({400, "invalid_style_name", e.what()});
  } catch (const StyleNameConflict &e) {
    // A clash with a built-in style answers 400, any other clash 409.
    throw ApiException({e.builtin() ? 400 : 409, "style_name_conflict", e.what()});
  } catch (const ValueError &e) {
    throw ApiException({400, "invalid_style_payload", e.what()});
  } catch (const StyleStoreFull &e) {
    throw ApiException({507, "style_store_full", e.what(), kServerError});
  }
  // The name is taken from the path that save returned, not from the request, so the map and the
  // answer match the stored file. Since this follows save, a failed save leaves the map unchanged.
  const std::string stored_name = stored.stem().string();
  state->custom_styles.set(stored_name, stored);
  send_json(res, 200, {{"name", stored_name}, {"stored_at", stored.string()}});
}

void import_multipart(const std::shared_ptr<ServerState> &state, const TTS &tts, bool overwrite,
                      const http::Request &req, http::Response &res) {
  Upload upload;
  if (!read_form(req, upload)) {
    if (upload.too_large) {
      send_error(res, too_large_error());
    } else {
      send_json(res, 400, {{"detail", "There was an error parsing the body"}});
    }
    return;
  }
  if (!upload.file.seen)
    throw ApiException({400, "missing_file", "missing 'file' part"});
  const auto payload = tessra::parse_json_input<ojson>(upload.file.content);
  if (!payload) {
    throw ApiException(
        {400, "invalid_json", "invalid JSON in uploaded file: " + payload.error().message});
  }
  store(state, tts, style_name_from_upload(upload), *payload, overwrite, res);
}

void import_json(const std::shared_ptr<ServerState> &state, const TTS &tts, bool overwrite,
                 const http::Request &req, http::Response &res) {
  // Measured on the raw body before parsing, so white space and unused members count too; the form
  // route measures only the content of each used part.
  if (req.body.size() > MAX_STYLE_IMPORT_BYTES) {
    send_error(res, too_large_error());
    return;
  }
  // Only the members the route uses are built: others may be as large as the body.
  auto parsed = read_json_members(req.body, {"name", "style_ttl", "style_dp"});
  if (!parsed)
    throw ApiException({400, "invalid_json", "invalid JSON body"});
  if (!parsed->is_object()) {
    throw ApiException({400, "invalid_body", "JSON body must be an object"});
  }
  const auto name = name_member(*parsed);
  if (!name)
    throw ApiException({400, "missing_name", "missing 'name' in JSON body"});
  ojson payload = ojson::object();
  // A missing member is left out rather than added as null, so save sees exactly what was sent.
  // Moving the values out is fine here because the name was already copied.
  for (const char *key : {"style_ttl", "style_dp"}) {
    const auto it = parsed->find(key);
    if (it != parsed->end())
      payload[key] = std::move(*it);
  }
  store(state, tts, *name, payload, overwrite, res);
}

} // namespace

void register_import_route(http::Router &router, const std::shared_ptr<ServerState> &state) {
  auto route = make_route(
      "POST", kStyleImportPath, http::Runs::kQueued,
      [state](http::Exchange &exchange, http::Response &res) {
        const http::Request &req = exchange.request();
        bool overwrite = false;
        // Without the parameter nothing is overwritten.
        if (req.query.has("overwrite")) {
          const std::string given = req.query.get("overwrite");
          const auto value = parse_query_bool(given);
          if (!value) {
            res = http::Response::content(
                422, "application/json",
                schema::issues_body({{ojson::array({"query", "overwrite"}),
                                      "Input should be a valid boolean, unable to interpret input",
                                      "bool_parsing", dump_json(given)}}));
            return;
          }
          overwrite = *value;
        }
        // Taken once, so that the null test and the later uses see the same engine.
        const auto tts = state->tts;
        if (!tts)
          throw ApiException(not_ready_error());
        // Only the start of the header is compared, because the boundary parameter follows the
        // type. Every other type is read as JSON.
        if (req.headers.get("Content-Type").rfind("multipart/form-data", 0) == 0) {
          import_multipart(state, *tts, overwrite, req, res);
        } else {
          import_json(state, *tts, overwrite, req, res);
        }
      });
  // A body sent in chunks that grows past the transport's limit gets the route's own answer.
  route.too_large = [] {
    http::Response res;
    send_error(res, too_large_error());
    return res;
  };
  router.add(std::move(route));
}

} // namespace sorrely::server
