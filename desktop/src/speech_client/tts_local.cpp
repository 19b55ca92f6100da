#include "speech_client/tts_local.h"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "speech_client/tts_request.h"
#include "tessra/base64.h"
#include "tessra/build_config.h"

namespace fernwick::speech_client {
namespace {

// libcurl's global set-up is not thread-safe and several requests may start at once.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  CURL *curl = nullptr;
  std::string body;
  bool head_received = false; // the final (non-1xx) response head has been read
  long error_status = 0;      // a status of 400 or above, which ends the transfer
};

// Called once per header line; the empty line closes a response head. Interim 1xx heads are
// followed by the real one, so only a final status counts.
size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto &ex = *static_cast<Exchange *>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200)
      ex.head_received = true;
    if (status >= 400) {
      // The sidecar's error envelope is not wanted: stop before reading it.
      ex.error_status = status;
      return 0;
    }
  }
  return size * count;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
  static_cast<Exchange *>(user)->body.append(data, size * count);
  return size * count;
}

std::string describe(CURLcode code, const char *error_buffer) {
  return error_buffer[0] != '\0' ? std::string(error_buffer)
                                 : std::string(curl_easy_strerror(code));
}

// The shortest decimal text that reads back as exactly `x` (the JSON library's own number
// output is not always the shortest), with ".0" on whole numbers so the value still reads as a
// float; JSON has no text for a non-finite number, so that is null.
std::string json_number(double x) {
  if (!std::isfinite(x))
    return "null";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".e") == std::string::npos)
    text += ".0";
  return text;
}

} // namespace

TtsEndpoint sidecar_endpoint() {
  return {std::string("http://") + tessra::kSidecarHost + ":" +
              std::to_string(tessra::kSpeechServerPort) + "/v1/tts",
          std::chrono::seconds(20)};
}

std::string tts_request_body(const std::string &text, const std::string &voice,
                             const std::string &lang, float speed) {
  const auto quoted = [](const std::string &s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // Members in ascending name order, no white space.
  return R"({"lang":)" + quoted(lang) + R"(,"response_format":"wav","speed":)" +
         json_number(static_cast<double>(speed)) + R"(,"text":)" + quoted(text) + R"(,"voice":)" +
         quoted(voice) + "}";
}

Result<std::string> post_tts_request(const TtsEndpoint &endpoint, const std::string &body) {
  init_curl_once();
  Exchange ex;
  ex.curl = curl_easy_init();
  if (ex.curl == nullptr)
    return Unexpected("sorrely request: cannot create an HTTP client");

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // Without this, curl waits for a "100 Continue" before sending larger bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(ex.curl, CURLOPT_URL, endpoint.url.c_str());
  curl_easy_setopt(ex.curl, CURLOPT_POST, 1L);
  curl_easy_setopt(ex.curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(ex.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(ex.curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(ex.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint.time_limit.count()));
  curl_easy_setopt(ex.curl, CURLOPT_NOSIGNAL, 1L); // safe on worker threads
  curl_easy_setopt(ex.curl, CURLOPT_PROXY, "");    // the sidecar is local: never via a proxy
  curl_easy_setopt(ex.curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(ex.curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(ex.curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(ex.curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(ex.curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(ex.curl, CURLOPT_WRITEDATA, &ex);

  const CURLcode code = curl_easy_perform(ex.curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(ex.curl);

  if (ex.error_status != 0)
    return Unexpected("sorrely request: " + endpoint.url + ": status code " +
                      std::to_string(ex.error_status));
  if (code != CURLE_OK) {
    const char *prefix = ex.head_received ? "read tts wav: " : "sorrely request: ";
    return Unexpected(prefix + describe(code, error_buffer));
  }
  return tessra::base64_encode(ex.body);
}

Result<std::string> tts_local(const std::string &text, const std::string &voice,
                              const std::string &lang, float speed) {
  return post_tts_request(sidecar_endpoint(), tts_request_body(text, voice, lang, speed));
}

} // namespace fernwick::speech_client
