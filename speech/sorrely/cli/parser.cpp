// The argument parser: eight commands with their aliases, options, defaults and help texts.

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorrely/cli/cli.h"
#include "sorrely/server/api/memory_budget.h"

namespace sorrely::cli {
namespace {

const char *const kDescription = "Sorrely - High-quality Text-to-Speech synthesis";

// Printed as the footer of the program's help. The raw string ends at the first closing
// parenthesis followed by a double quote, so an example must not contain that pair.
const char *const kExamples = R"(Examples:
  # Generate and play speech directly (no file saved)
  sorrely say 'Hello, welcome to the world!'

  # Generate speech from text and save to file
  sorrely tts 'Hello, welcome to the world!' -o output.wav

  # Use different voice and quality
  sorrely say 'This is a female voice style.' --voice F1 --steps 10
  sorrely tts 'This is a female voice style.' -o hello.wav --voice F1 --steps 10

  # Multilingual support (sorrely-3 covers 31 languages — see --lang choices)
  sorrely say '안녕하세요! 반갑습니다.' --lang ko
  sorrely tts 'Bonjour le monde!' -o french.wav --lang fr
  sorrely tts 'Hola, bienvenido!' -o spanish.wav --lang es

  # Unknown / unsupported language fallback (sorrely-3)
  sorrely say 'Some uncommon text' --lang na

  # Use custom voice style from JSON file
  sorrely say 'This is a custom voice test.' --custom-style-path ./my_voice.json

  # Long text with custom chunking
  sorrely tts 'This is a very long text.' -o output.wav --max-chunk-length 200

  # List available voices
  sorrely list-voices)";

const char *const kVerboseHelp = "Enable verbose output with detailed logging";
const char *const kCommandsHeading = "Available commands";
const std::vector<std::string> kLogLevels = {"critical", "error", "warning",
                                             "info",     "debug", "trace"};

// One optional sign and then at least one digit: "+8", "-3" and "007" pass, while "", "-", "8.5"
// and " 8" do not. Size is not judged here; set_steps() deals with numbers too large for an int.
bool is_integer_text(const std::string &v) {
  const std::size_t start = !v.empty() && (v[0] == '+' || v[0] == '-') ? 1 : 0;
  return v.size() > start && v.find_first_not_of("0123456789", start) == std::string::npos;
}

// CLI11 takes an empty string as acceptance and other text as the error message.
const CLI::Validator kIntegerText(
    [](std::string &v) {
      return is_integer_text(v) ? std::string() : "Value " + v + " is not an integer";
    },
    "", "integer");

// A checked integer text: its value when it fits an int; otherwise the nearest int, and the
// number in plain decimal (no plus sign, no leading zeros) for the engine's message.
void set_steps(ParsedArgs &a, const std::string &text) {
  // strtoll reports overflow through errno and does not clear it on success, so an old value would
  // make a good number look too large.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  a.steps_beyond_int.reset();
  // Both tests are needed: errno catches what exceeds long long, the comparison what fits there
  // but not in an int.
  if (errno == 0 && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) {
    a.steps = static_cast<int>(v);
    return;
  }
  const bool negative = text[0] == '-';
  a.steps = negative ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
  const std::size_t sign = text[0] == '+' || negative ? 1 : 0;
  // "+0099999999999" becomes "99999999999", with steps at the largest int. A digit other than 0 is
  // certain to be found, because a text of zeros alone fits an int and has returned above.
  a.steps_beyond_int = (negative ? "-" : "") + text.substr(text.find_first_not_of('0', sign));
}

// Values as the parser writes them; copied into ParsedArgs with "given or not" resolved.
struct Storage {
  // One set of fields serves all commands: "say" and "tts" bind the same text, for example. They
  // cannot clash because a run accepts at most one command.
  std::string text, output, model, voice, custom_style_path, lang, host, cors, log_level, steps,
      memory_budget, voice_map, api_key;
  int max_chunk_length = 0, port = 0;
  double speed = 0, silence_duration = 0;
  bool verbose = false, raw = false, openai_compat = false;
};

// Ties a CLI11 subcommand to its handler. The pointers are borrowed from the app, which owns the
// objects. An option that a command does not offer stays null, and collect() tests for that before
// asking whether it was given.
struct Command {
  CLI::App *app;
  Handler handler;
  // Options whose absence is a value of its own (--custom-style-path, --lang, ...).
  CLI::Option *output = nullptr;
  CLI::Option *custom_style_path = nullptr;
  CLI::Option *lang = nullptr;
  CLI::Option *max_chunk_length = nullptr;
  CLI::Option *cors = nullptr;
  CLI::Option *memory_budget = nullptr;
  CLI::Option *voice_map = nullptr;
  CLI::Option *api_key = nullptr;
};

} // namespace

// CLI11 holds references to the fields of s from the moment an option is added, so this object
// must stay at one address. Parser keeps it behind a unique_ptr and cannot be copied.
struct Parser::Impl {
  CLI::App app{kDescription, "sorrely"};
  std::shared_ptr<CLI::Formatter> formatter = std::make_shared<CLI::Formatter>();
  Storage s;
  std::vector<Command> commands;

  Impl() {
    formatter->label("Usage", "usage");
    formatter->column_width(32);
    app.formatter(formatter);
    app.footer(kExamples);
    // Having no command is not a parse error: collect() then returns an empty handler, and
    // run_parsed() prints the help with status 1.
    app.require_subcommand(0, 1);
    // A repeated option keeps its last value rather than failing the run.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // Commands are added after the formatter settings and option defaults, because a CLI11
    // subcommand copies its parent's option defaults when it is created. The two flags at the end
    // are with_output and full.
    add_speech_command("say", "", "Generate speech and play it directly without saving a file",
                       cmd_say, "Text to synthesize and play", false, true);
    add_speech_command("tts", "t", "Generate speech from text", cmd_tts, "Text to synthesize", true,
                       true);
    // Shares the handler of tts but is not full, so it lacks --model, --lang, --speed and the
    // other extended options; their fields keep the values from reset().
    add_speech_command("synthesize", "s", "(Deprecated: use tts) Generate speech from text",
                       cmd_tts, "Text to synthesize", true, false);
    add_plain_command("list-voices", "lv", "List available voice styles", cmd_list_voices);
    add_plain_command("info", "i", "Show model information", cmd_info);
    add_plain_command("download", "d", "Download model from HuggingFace", cmd_download);
    add_plain_command("version", "v", "Show version information", cmd_version);
    add_serve_command();
  }

  CLI::App *add_command(const std::string &name, const std::string &alias,
                        const std::string &help) {
    CLI::App *sub = app.add_subcommand(name, help);
    if (!alias.empty())
      sub->alias(alias);
    sub->group(kCommandsHeading);
    sub->formatter(formatter);
    sub->footer(""); // the examples belong to the program's help only
    return sub;
  }

  void add_plain_command(const std::string &name, const std::string &alias, const std::string &help,
                         int (*handler)(const ParsedArgs &)) {
    // The option pointers are left null, so collect() fills in plain defaults for such a command.
    commands.push_back({add_command(name, alias, help), handler});
  }

  // with_output adds a required -o; full adds the model, style, language, speed and chunking
  // options. The pointers kept in c are those whose absence collect() must be able to see.
  void add_speech_command(const std::string &name, const std::string &alias,
                          const std::string &help, int (*handler)(const ParsedArgs &),
                          const std::string &text_help, bool with_output, bool full) {
    Command c{add_command(name, alias, help), handler};
    CLI::App *sub = c.app;
    sub->add_option("text", s.text, text_help)->required();
    if (with_output) {
      c.output = sub->add_option("-o,--output", s.output, "Output WAV file")->required();
    }
    if (full) {
      sub->add_option("--model", s.model,
                      fmt::format("Model to use: sorrely (English only), sorrely-2 (5 languages), "
                                  "or sorrely-3 (31 languages + 'na' fallback). Default: {}",
                                  DEFAULT_MODEL))
          ->check(CLI::IsMember(AVAILABLE_MODELS));
    }
    sub->add_option("--voice", s.voice, "Voice style (default: M1)");
    if (full) {
      // Kept so that collect() can tell "not given" from an empty value; the bound string alone
      // looks the same in both cases.
      c.custom_style_path =
          sub->add_option("--custom-style-path", s.custom_style_path,
                          "Path to custom voice style JSON file (overrides --voice if provided)");
      c.lang = sub->add_option(
                      "--lang", s.lang,
                      fmt::format("Language code (sorrely-3): {}, or 'na' for unknown / "
                                  "unsupported languages. Default: 'na' for multilingual models "
                                  "(sorrely-2/3), 'en' for sorrely v1.",
                                  fmt::join(SUPPORTED_LANGUAGES, ", ")))
                   ->check(CLI::IsMember(AVAILABLE_LANGUAGES).description(""))
                   ->type_name("LANG");
    }
    // Read as text: a count too large for an int is still a count, and the engine's range check
    // answers it (with the number as written) rather than the parser.
    sub->add_option("--steps", s.steps, "Quality steps (default: 8, higher=better)")
        ->check(kIntegerText)
        ->type_name("INT");
    if (full) {
      sub->add_option("--speed", s.speed, "Speech speed (0.7-2.0, default: 1.05, 2.0=2x faster)");
      c.max_chunk_length =
          sub->add_option("--max-chunk-length", s.max_chunk_length,
                          "Maximum characters per chunk (default: auto based on language)");
      sub->add_option("--silence-duration", s.silence_duration,
                      "Silence between chunks in seconds (default: 0.3)");
    }
    // Leaves --raw to tts alone: say has no output and synthesize is not full.
    if (with_output && full) {
      sub->add_flag("--raw", s.raw,
                    "Write bare 16-bit little-endian mono PCM at the model's rate instead of a "
                    "WAV file");
    }
    sub->add_flag("-v,--verbose", s.verbose, kVerboseHelp);
    // Stored by value, so this has to come after the option pointers are set.
    commands.push_back(c);
  }

  void add_serve_command() {
    // cmd_serve is overloaded, and the cast picks the version that takes only the parsed
    // arguments.
    Command c{add_command("serve", "",
                          "Run a local HTTP server exposing /v1/tts (and OpenAI-compatible "
                          "/v1/audio/speech)"),
              static_cast<int (*)(const ParsedArgs &)>(cmd_serve)};
    CLI::App *sub = c.app;
    sub->add_option("--host", s.host, "Interface to bind (default: 127.0.0.1; loopback only)");
    sub->add_option("--port", s.port,
                    fmt::format("Port to listen on (default: {})", tessra::kSpeechServerPort))
        ->check(CLI::Range(0, 65535));
    sub->add_option("--model", s.model,
                    fmt::format("Model to load on startup (default: {})", DEFAULT_MODEL))
        ->check(CLI::IsMember(AVAILABLE_MODELS));
    c.cors = sub->add_option("--cors", s.cors,
                             "Comma-separated CORS origins to allow, each matched exactly "
                             "(e.g. 'http://localhost:3000,https://app.example.com'; no "
                             "wildcards). Omit to disable CORS entirely.");
    sub->add_option("--log-level", s.log_level, "Log level of the HTTP server (default: info)")
        ->check(CLI::IsMember(kLogLevels));
    c.memory_budget =
        sub->add_option("--memory-budget", s.memory_budget,
                        "Memory all syntheses in progress may use together, such as 4G or 512M "
                        "(default: half of the physical memory); a synthesis beyond it is "
                        "answered 503 with Retry-After")
            ->check(CLI::Validator(
                [](std::string &value) -> std::string {
                  // Only the validity is used here. collect() parses the same text again for the
                  // number, and can count on success because this check came first.
                  return server::parse_byte_size(value)
                             ? std::string()
                             : "not a size: a number of bytes, or with K, M, G or T";
                },
                "SIZE"));
    // The pointer is kept for needs() below. With envname(), CLI11 consults the variable when the
    // flag is not on the command line.
    CLI::Option *openai =
        sub->add_flag("--openai-compat", s.openai_compat,
                      "Serve the OpenAI-compatible profile as well: OpenAI's speech model and "
                      "voice names, mp3 (the default), opus and 24 kHz pcm answers, "
                      "/v1/models and /v1/audio/voices")
            ->envname(kOpenAICompatEnv);
    // needs() makes a voice map without the OpenAI profile an argument error, rather than a file
    // that is silently ignored.
    c.voice_map = sub->add_option("--voice-map", s.voice_map,
                                  "JSON file of voice aliases for the OpenAI-compatible profile, "
                                  "such as {\"alloy\": \"F1\"}, in place of the default table")
                      ->type_name("FILE")
                      ->needs(openai);
    // Read by hand rather than by the parser: SORRELY_API_KEY may be set and empty, which is
    // refused rather than taken for no key.
    c.api_key = sub->add_option("--api-key", s.api_key,
                                fmt::format("Require 'Authorization: Bearer KEY' on the synthesis "
                                            "and import routes (or set {}, which other users "
                                            "cannot read from the process list)",
                                            kApiKeyEnv))
                    ->type_name("KEY");
    sub->add_flag("-v,--verbose", s.verbose, kVerboseHelp);
    commands.push_back(c);
  }

  // Runs before each parse, because CLI11 writes only the fields whose options were given and the
  // rest would keep values from an earlier run. The defaults are taken from ParsedArgs, so they
  // are defined in one place. Fields not set here stay empty or zero, and collect() copies the
  // optional ones among them only when given.
  void reset() {
    const ParsedArgs defaults;
    // Assigned in place: the options stay bound to the same fields.
    s = Storage{};
    s.model = defaults.model;
    s.voice = defaults.voice;
    // Stored as text because --steps is read as text and converted in collect().
    s.steps = std::to_string(defaults.steps);
    s.speed = defaults.speed;
    s.silence_duration = defaults.silence_duration;
    s.host = defaults.host;
    s.port = defaults.port;
    s.log_level = defaults.log_level;
  }

  // Turns the shared storage into the result for the one command that was parsed. If none was, the
  // loop skips them all and the defaults go back with an empty command and handler.
  ParsedArgs collect() const {
    ParsedArgs a;
    for (const auto &c : commands) {
      if (!c.app->parsed())
        continue;
      // The registered name, so "sorrely t" still yields "tts".
      a.command = c.app->get_name();
      a.func = c.handler;
      a.text = s.text;
      if (c.output && c.output->count() > 0)
        a.output = s.output;
      a.model = s.model;
      a.voice = s.voice;
      if (c.custom_style_path && c.custom_style_path->count() > 0) {
        a.custom_style_path = s.custom_style_path;
      }
      if (c.lang && c.lang->count() > 0)
        a.lang = s.lang;
      // Runs for commands without --steps too; for those it converts the default text that reset()
      // stored.
      set_steps(a, s.steps);
      a.speed = s.speed;
      if (c.max_chunk_length && c.max_chunk_length->count() > 0) {
        a.max_chunk_length = s.max_chunk_length;
      }
      a.silence_duration = s.silence_duration;
      a.verbose = s.verbose;
      a.raw = s.raw;
      a.host = s.host;
      a.port = s.port;
      if (c.cors && c.cors->count() > 0)
        a.cors = s.cors;
      a.log_level = s.log_level;
      if (c.memory_budget && c.memory_budget->count() > 0)
        a.memory_budget = server::parse_byte_size(s.memory_budget);
      a.openai_compat = s.openai_compat;
      if (c.voice_map && c.voice_map->count() > 0)
        a.voice_map = s.voice_map;
      // The option wins over the environment variable. The source is recorded beside the key so
      // that a message can name where a bad key came from without showing it.
      if (c.api_key && c.api_key->count() > 0) {
        a.api_key = s.api_key;
        a.api_key_source = "--api-key";
      } else if (const char *key = c.api_key ? std::getenv(kApiKeyEnv) : nullptr) {
        // Only serve has a non-null api_key option, so other commands ignore the variable. getenv
        // returns null when it is unset but an empty string when it is set and empty; the latter
        // is kept as an empty key, which ApiKey refuses.
        a.api_key = key;
        a.api_key_source = kApiKeyEnv;
      }
    }
    return a;
  }

  // The usage line of the command being parsed when the error came (the program's otherwise).
  std::string usage_for_error() const {
    // A subcommand counts as parsed as soon as its name has been read, even if its own arguments
    // then fail. A tts call without -o therefore shows the usage of tts, not that of the whole
    // program.
    for (const auto &c : commands) {
      if (c.app->parsed())
        return formatter->make_usage(c.app, "sorrely " + c.app->get_name());
    }
    return formatter->make_usage(&app, "sorrely");
  }
};

Parser::Parser() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Parser::~Parser() = default;

// Clears the state of earlier runs, lets CLI11 fill the storage, and collects the result. Help and
// argument errors are written to the given streams and then leave as ParseExit, which run_parsed()
// turns into the exit status.
ParsedArgs Parser::parse_args(const std::vector<std::string> &args, std::ostream &out,
                              std::ostream &err) {
  impl_->reset();
  // CLI11 takes the arguments last-first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // Forgets which commands and options an earlier parse saw; collect() and the error paths rely
    // on those marks.
    impl_->app.clear();
    impl_->app.parse(reversed);
  } catch (const CLI::CallForHelp &) {
    // CallForHelp derives from ParseError in CLI11, so its handler must stand first or a help
    // request would end as an argument error with status 2.
    const CLI::App *target = &impl_->app;
    for (const auto &c : impl_->commands) {
      if (c.app->parsed())
        target = c.app;
    }
    // A subcommand's help knows only its own name; passing "sorrely" makes its usage line read
    // "sorrely tts".
    out << (target == &impl_->app ? target->help() : target->help("sorrely"));
    out.flush();
    throw ParseExit{0};
  } catch (const CLI::ParseError &e) {
    // Gives the prefix of the error line, such as "sorrely tts: error: ...". The last return
    // spells out std::string because both returns of the lambda must have the same type.
    const std::string prog = [this] {
      for (const auto &c : impl_->commands) {
        if (c.app->parsed())
          return "sorrely " + c.app->get_name();
      }
      return std::string("sorrely");
    }();
    err << impl_->usage_for_error() << prog << ": error: " << e.what() << '\n';
    err.flush();
    throw ParseExit{2};
  }
  return impl_->collect();
}

// Help for the whole program, examples included, whatever was parsed before.
std::string Parser::help() const { return impl_->app.help(); }

std::unique_ptr<Parser> create_parser() { return std::make_unique<Parser>(); }

} // namespace sorrely::cli
