/*
 * Describes the API's request and response bodies as data and copies validated request bodies into
 * plain structs. Each schema function holds a function-local static, built once on first use with
 * the language's thread-safe initialisation, so a nested schema exists before the one that
 * includes it and the returned references stay valid. Small Field helpers keep members shared by
 * several requests identical. The readers need validation to have run first: they fetch required
 * members with at() and convert values without checking their type. A missing key and an explicit
 * null both become nullopt, so later stages can tell a setting left out from one that was given.
 */
#include "sorrely/server/api/api_schemas.h"

#include "sorrely/config/config.h"

namespace sorrely::server {
namespace schemas {
namespace {

using schema::Field;
using schema::Kind;
using schema::ObjectSchema;

// Both a missing member and "" fail validation. White space still passes this rule, because " "
// has length 1.
Field text_field(const char *name, const char *description) {
  return Field(name, Kind::String).require().min_len(1).describe(description);
}
// A missing key and an explicit null are equally valid, and opt_string() reads both as nullopt. No
// minimum length is set, so "" passes and reaches the caller as a given value.
Field optional_text(const char *name, const char *description) {
  return Field(name, Kind::String).allow_null().with_default(nullptr).describe(description);
}
// Unlike the other optional helpers this one is not nullable: leaving the member out selects
// DEFAULT_VOICE, and the default is a real name instead of null.
Field voice_field() {
  return Field("voice", Kind::String)
      .with_default(DEFAULT_VOICE)
      .describe("A built-in or imported voice style.");
}
// The null default lies outside the numeric range, so "not given" can never be confused with a
// speed the client chose.
Field speed_field() {
  return Field("speed", Kind::Number)
      .allow_null()
      .with_default(nullptr)
      .range(MIN_SPEED, MAX_SPEED)
      .describe("Speech speed factor; greater is faster.");
}
Field steps_field() {
  return Field("steps", Kind::Integer)
      .allow_null()
      .with_default(nullptr)
      .range(MIN_TOTAL_STEPS, MAX_TOTAL_STEPS)
      .describe("Denoising steps per chunk; higher is better and slower.");
}
// The bounds also guarantee that opt_int() can narrow the value to int. A 0 is out of range and
// refused; it does not mean "unlimited", which has no spelling here.
Field chunk_field() {
  return Field("max_chunk_length", Kind::Integer)
      .allow_null()
      .with_default(nullptr)
      .range(1, 10000)
      .describe("Characters per chunk; absent: 300, or 120 for Korean.");
}
// Here 0 is a valid choice, asking for no gap at all, and stays distinct from null, which leaves
// the length undecided.
Field silence_field() {
  return Field("silence_duration", Kind::Number)
      .allow_null()
      .with_default(nullptr)
      .range(0.0, 10.0)
      .describe("Seconds of silence between chunks.");
}
// The names are described but not enforced with one_of(), because coerce_response_format() trims
// and lower-cases: " FLAC " is a name it accepts and a list of exact spellings would not. It also
// takes "" as wav.
Field format_field() {
  return optional_text("response_format", "One of wav, flac, ogg; absent: wav.");
}
Field lang_field() {
  return optional_text("lang", "Language code; absent lets the engine choose.");
}
// Makes a key mandatory without limiting its value beyond the kind. Chaining allow_null()
// afterwards gives a member that must be present but may hold null, which differs from an optional
// one.
Field member(const char *name, Kind kind) { return Field(name, kind).require(); }

} // namespace

// Only the text is mandatory: {"text": "Hi"} is a complete request, which read_tts_request() turns
// into the default voice with every setting nullopt.
const ObjectSchema &tts_request() {
  static const ObjectSchema s{"TTSRequest",
                              "Native synthesis request.",
                              {text_field("text", "The text to speak."), voice_field(),
                               lang_field(), speed_field(), steps_field(), chunk_field(),
                               silence_field(), format_field()}};
  return s;
}

// The schema checks only that model is a string; comparing it with the served model is a separate
// step. For stream_format the two listed values are the streaming modes, and the whole-file answer
// is chosen by leaving the member out.
const ObjectSchema &openai_speech_request() {
  static const ObjectSchema s{
      "OpenAISpeechRequest",
      "Request form of the OpenAI Audio Speech API.",
      {member("model", Kind::String).describe("Must name the model this server serves."),
       text_field("input", "The text to speak."), voice_field(), format_field(), speed_field(),
       lang_field(),
       optional_text("stream_format",
                     "absent: the whole file; \"audio\": the audio streamed with chunked "
                     "transfer as it is made (response_format wav or pcm; other formats answer "
                     "the whole file); \"sse\": server-sent events, one speech.audio.delta "
                     "(base64 audio) per chunk, then speech.audio.done (wav or pcm).")
           .one_of({"audio", "sse"})}};
  return s;
}

const ObjectSchema &openai_profile_speech_request() {
  static const ObjectSchema s{
      "OpenAIProfileSpeechRequest",
      "Request form of the OpenAI Audio Speech API, as the OpenAI-compatible profile reads it.",
      {member("model", Kind::String)
           .describe("The model this server serves, or one of OpenAI's speech models (tts-1, "
                     "tts-1-hd, gpt-4o-mini-tts), which stand for it."),
       text_field("input", "The text to speak."),
       Field("voice", Kind::String)
           .with_default(DEFAULT_VOICE)
           .describe("A built-in or imported voice style, or an alias of the voice map "
                     "(OpenAI's voice names by default: alloy, ash, ballad, coral, echo, fable, "
                     "nova, onyx, sage, shimmer, verse)."),
       optional_text("instructions", "Accepted and ignored."),
       optional_text("response_format",
                     "One of mp3, opus (Ogg Opus, 48 kHz), pcm (raw 16-bit little-endian mono, "
                     "24 kHz), wav, flac, ogg; absent: mp3."),
       Field("speed", Kind::Number)
           .allow_null()
           .with_default(nullptr)
           .range(0.25, 4.0)
           .describe("OpenAI's speed, 1 the normal pace; brought into the engine's range (0.7 "
                     "to 2.0), the speed applied named in X-Speed-Applied."),
       lang_field(),
       optional_text("stream_format",
                     "absent: the whole file; \"audio\": the audio streamed with chunked "
                     "transfer as it is made (every format but flac, which answers the whole "
                     "file); \"sse\": server-sent events, one speech.audio.delta (base64 "
                     "audio) per chunk, then speech.audio.done.")
           .one_of({"audio", "sse"})}};
  return s;
}

// The voice is a nullable text and not voice_field(), since a default filled in at this level
// would hide that the item named no voice, and the batch's own voice could then never apply.
const ObjectSchema &batch_item() {
  static const ObjectSchema s{
      "BatchItem",
      "One text of a batch; absent settings come from the batch defaults.",
      {text_field("text", "The text to speak."),
       optional_text("voice", "A voice style; absent: the defaults' voice, else M1."), lang_field(),
       speed_field(), steps_field(), chunk_field(), silence_field()}};
  return s;
}

// No text is declared, as a text belongs to one item. Every member is optional, so an empty object
// is valid and changes nothing.
const ObjectSchema &batch_defaults() {
  static const ObjectSchema s{"BatchDefaults",
                              "Settings for every item that does not give its own.",
                              {optional_text("voice", "A voice style."), lang_field(),
                               speed_field(), steps_field(), chunk_field(), silence_field()}};
  return s;
}

// An empty items array is refused, and so is one of 65 texts, as kMaxBatchItems is 64. The output
// format is declared once for the whole batch and is not part of an item or of the defaults.
const ObjectSchema &batch_request() {
  static const ObjectSchema s{
      "BatchRequest",
      "Several texts spoken one after the other, answered together.",
      {member("items", Kind::Array).item_count(1, kMaxBatchItems).of(batch_item()), format_field(),
       Field("defaults", Kind::Object).allow_null().with_default(nullptr).of(batch_defaults())}};
  return s;
}

// The two style members are declared only as objects, so this schema says nothing about the
// structure inside them.
const ObjectSchema &style_import_json() {
  static const ObjectSchema s{
      "StyleImportJSON",
      "JSON form of a voice style import (a multipart form with a `file` part and an optional "
      "`name` part is accepted as well).",
      {member("name", Kind::String), member("style_ttl", Kind::Object),
       member("style_dp", Kind::Object)}};
  return s;
}

// All five keys are required, so a client can rely on their presence; sample_rate alone may be
// null.
const ObjectSchema &health_response() {
  static const ObjectSchema s{
      "HealthResponse",
      "",
      {member("status", Kind::String).one_of({"ok", "loading"}), member("model", Kind::String),
       member("sample_rate", Kind::Integer).allow_null(), member("version", Kind::String),
       member("voices_loaded", Kind::Integer)}};
  return s;
}

// The path key is present even when there is no path to report, in which case it holds null.
const ObjectSchema &style_info() {
  static const ObjectSchema s{"StyleInfo",
                              "",
                              {member("name", Kind::String),
                               member("kind", Kind::String).one_of({"builtin", "custom"}),
                               member("path", Kind::String).allow_null()}};
  return s;
}

const ObjectSchema &styles_response() {
  static const ObjectSchema s{"StylesResponse",
                              "Built-in styles first, then imported ones sorted by name.",
                              {member("styles", Kind::Array).of(style_info())}};
  return s;
}

const ObjectSchema &style_import_response() {
  static const ObjectSchema s{
      "StyleImportResponse",
      "",
      {member("name", Kind::String),
       member("stored_at", Kind::String).describe("Full path of the stored file.")}};
  return s;
}

const ObjectSchema &batch_result_item() {
  static const ObjectSchema s{
      "BatchResultItem",
      "",
      {member("audio_base64", Kind::String).describe("The encoded audio file in standard base64."),
       member("duration_s", Kind::Number), member("format", Kind::String),
       member("sample_rate", Kind::Integer)}};
  return s;
}

const ObjectSchema &batch_response() {
  static const ObjectSchema s{"BatchResponse",
                              "Items in request order.",
                              {member("items", Kind::Array).of(batch_result_item())}};
  return s;
}

// Only message is required by the schema. The envelope() function in http_util.cpp nevertheless
// writes all three keys each time, so clients of those answers need not handle a missing type or
// code.
const ObjectSchema &error_detail() {
  static const ObjectSchema s{"ErrorDetail",
                              "",
                              {member("message", Kind::String),
                               Field("type", Kind::String).with_default("invalid_request_error"),
                               Field("code", Kind::String).allow_null().with_default(nullptr)}};
  return s;
}

const ObjectSchema &error_envelope() {
  static const ObjectSchema s{"ErrorEnvelope",
                              "Every error the server detects.",
                              {member("error", Kind::Object).of(error_detail())}};
  return s;
}

namespace {

// A one_of() with a single value works as a constant: object must be exactly "model", as it must
// be "list" in the enclosing listing.
const ObjectSchema &model_entry() {
  static const ObjectSchema s{"Model",
                              "",
                              {member("id", Kind::String),
                               member("object", Kind::String).one_of({"model"}),
                               member("created", Kind::Integer)
                                   .describe("When the server loaded its model, in seconds "
                                             "since 1970."),
                               member("owned_by", Kind::String)}};
  return s;
}

} // namespace

const ObjectSchema &model_list() {
  static const ObjectSchema s{
      "ModelList",
      "The served model first, then OpenAI's speech model names that stand for it.",
      {member("object", Kind::String).one_of({"list"}),
       member("data", Kind::Array).of(model_entry())}};
  return s;
}

namespace {

const ObjectSchema &audio_model_entry() {
  static const ObjectSchema s{"AudioModel", "", {member("id", Kind::String)}};
  return s;
}

} // namespace

const ObjectSchema &audio_model_list() {
  static const ObjectSchema s{"AudioModelList",
                              "The served model first, then OpenAI's speech model names.",
                              {member("models", Kind::Array).of(audio_model_entry())}};
  return s;
}

namespace {

const ObjectSchema &voice_entry() {
  static const ObjectSchema s{
      "Voice",
      "",
      {member("id", Kind::String).describe("The name a request sends as `voice`."),
       member("name", Kind::String)
           .describe("The voice's name; for an alias, \"alias (voice)\".")}};
  return s;
}

} // namespace

const ObjectSchema &voice_list() {
  static const ObjectSchema s{"VoiceList",
                              "Built-in voices, then imported styles, then the aliases of the "
                              "voice map; at most `limit` of them.",
                              {member("voices", Kind::Array).of(voice_entry())}};
  return s;
}

} // namespace schemas

namespace {

// The null test must come before the conversion, because get<std::string>() throws on a JSON null.
// The same holds for the two numeric readers below.
std::optional<std::string> opt_string(const nlohmann::json &body, const char *key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null())
    return std::nullopt;
  return it->get<std::string>();
}
std::optional<double> opt_number(const nlohmann::json &body, const char *key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null())
    return std::nullopt;
  return it->get<double>();
}
// Validation has bounded the value, and an integral float (8.0) counts as an integer.
std::optional<int> opt_int(const nlohmann::json &body, const char *key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null())
    return std::nullopt;
  // The cast drops a fraction and is undefined for a value outside int, so it is correct only for
  // numbers that the schema has already limited to whole values in range.
  return static_cast<int>(it->get<double>());
}

SynthesisSettings read_settings(const nlohmann::json &body) {
  return SynthesisSettings{opt_string(body, "lang"), opt_number(body, "speed"),
                           opt_int(body, "steps"), opt_int(body, "max_chunk_length"),
                           opt_number(body, "silence_duration")};
}

// Serves both items and batch defaults, which is why text is optional in the result: a defaults
// object without a text gives nullopt here instead of the exception that at() would raise.
BatchEntry read_entry(const nlohmann::json &body) {
  return BatchEntry{opt_string(body, "text"), opt_string(body, "voice"), read_settings(body)};
}

} // namespace

// A body lacking text makes at() throw, so this must not be called on unvalidated input. The voice
// fallback repeats the schema's default and therefore holds whether or not validation wrote that
// default into the body.
TtsRequest read_tts_request(const nlohmann::json &body) {
  TtsRequest r;
  r.text = body.at("text").get<std::string>();
  r.voice = opt_string(body, "voice").value_or(DEFAULT_VOICE);
  r.settings = read_settings(body);
  r.response_format = opt_string(body, "response_format");
  return r;
}

// The speed is stored exactly as sent. Under the profile's schema 4.0 is valid and arrives here as
// 4.0, so bringing it into the engine's range remains the caller's work.
OpenAISpeechRequest read_openai_speech_request(const nlohmann::json &body) {
  OpenAISpeechRequest r;
  r.model = body.at("model").get<std::string>();
  r.input = body.at("input").get<std::string>();
  r.voice = opt_string(body, "voice").value_or(DEFAULT_VOICE);
  r.response_format = opt_string(body, "response_format");
  r.speed = opt_number(body, "speed");
  r.lang = opt_string(body, "lang");
  r.stream_format = opt_string(body, "stream_format");
  return r;
}

// Items keep their request order, and defaults are not merged into them. For items A and B where
// only B gives a speed of 1.2, A's speed stays nullopt and B's is 1.2, whatever the defaults say.
BatchRequest read_batch_request(const nlohmann::json &body) {
  BatchRequest r;
  for (const auto &item : body.at("items"))
    r.items.push_back(read_entry(item));
  r.response_format = opt_string(body, "response_format");
  // The member may be missing or null; both fail the is_object() test and leave r.defaults with
  // every field nullopt.
  const auto it = body.find("defaults");
  if (it != body.end() && it->is_object())
    r.defaults = read_entry(*it);
  return r;
}

} // namespace sorrely::server
