#pragma once

// The "sorrely" command line: the parser with its eight commands, the command handlers and the
// entry point with its exit statuses (0 done, 1 failure or no command, 2 argument error,
// 130 interrupted).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sorrely/auth/api_key.h"
#include "sorrely/config/config.h"
#include "tessra/build_config.h"

namespace sorrely::cli {

struct ParsedArgs;
// A command handler; returns the process exit status.
using Handler = std::function<int(const ParsedArgs &)>;

// One run's option values. Only the chosen command's options are meaningful.
struct ParsedArgs {
  std::string command; // the command's full name ("tts" also for the alias "t"); empty: none
  Handler func;        // the chosen command's handler; empty when no command was given

  // say, tts, synthesize
  std::string text;
  std::optional<std::string> output;
  std::string model = DEFAULT_MODEL; // also serve
  std::string voice = DEFAULT_VOICE;
  std::optional<std::string> custom_style_path;
  std::optional<std::string> lang;
  int steps = DEFAULT_TOTAL_STEPS;
  // --steps in decimal when its value does not fit an int (steps then holds the nearest int).
  std::optional<std::string> steps_beyond_int;
  double speed = DEFAULT_SPEED;
  std::optional<int> max_chunk_length;
  double silence_duration = DEFAULT_SILENCE_DURATION;
  bool verbose = false; // also serve
  bool raw = false;     // tts: bare 16-bit PCM instead of a WAV file

  // serve
  std::string host = "127.0.0.1";
  int port = tessra::kSpeechServerPort;
  std::optional<std::string> cors;
  std::string log_level = "info";
  std::optional<std::uint64_t> memory_budget; // bytes; absent: the server's default
  bool openai_compat = false;                 // --openai-compat or SORRELY_OPENAI_COMPAT
  std::optional<std::string> voice_map;
  // --api-key, else SORRELY_API_KEY; `api_key_source` names which, for messages (never the key).
  std::optional<std::string> api_key;
  std::string api_key_source;
};

// The environment variables of the serve command.
inline constexpr const char *kOpenAICompatEnv = "SORRELY_OPENAI_COMPAT";
inline constexpr const char *kApiKeyEnv = "SORRELY_API_KEY";

// Thrown by Parser::parse_args when the parser has ended the run itself: after printing the help
// (status 0) or the usage and an argument error (status 2).
struct ParseExit {
  int status;
};

class Parser {
public:
  Parser();
  ~Parser();
  Parser(const Parser &) = delete;
  Parser &operator=(const Parser &) = delete;

  // Parses args (without the program name). Help goes to `out`, argument errors with the usage
  // to `err`; both end in ParseExit.
  ParsedArgs parse_args(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
  // The program's help text, examples section included.
  std::string help() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Parser> create_parser();

int cmd_say(const ParsedArgs &args);
int cmd_tts(const ParsedArgs &args);
int cmd_list_voices(const ParsedArgs &args);
int cmd_info(const ParsedArgs &args);
int cmd_download(const ParsedArgs &args);
int cmd_version(const ParsedArgs &args);
int cmd_serve(const ParsedArgs &args);

// The serve command's settings, checked, as the server takes them.
struct ServeSettings {
  std::string host;
  int port = 0;
  std::string model;
  std::vector<std::string> cors_origins;
  std::string log_level;
  std::optional<std::uint64_t> memory_budget;
  bool openai_compat = false;
  std::optional<std::string> voice_map;
  std::optional<auth::ApiKey> api_key;
};
// What cmd_serve hands the prepared settings to; the default runs the HTTP server until it stops.
using ServerRunner = std::function<void(const ServeSettings &settings)>;
// cmd_serve with another runner (tests). Warnings go to `err`, the start-up lines to `out`. An
// API key that cannot be one is refused (auth::InvalidApiKey) before the runner is called.
int cmd_serve(const ParsedArgs &args, const ServerRunner &runner, std::ostream &out,
              std::ostream &err);

// The --cors value split at commas, pieces trimmed, empty pieces dropped.
std::vector<std::string> split_origins(const std::string &cors);

// Parses args with create_parser() and calls the chosen command's handler directly, without
// catching interrupts or errors; returns its status (2 after an argument error, 1 without a
// command).
int run_parsed(const std::vector<std::string> &args);

// The program's entry point: parse, run, and turn interrupts and errors into statuses.
int main_entry(int argc, char **argv);

} // namespace sorrely::cli
