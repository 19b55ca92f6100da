// The command surface as a page sees it: names, argument decoding, answers and threads.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "audio/wav_writer.h"
#include "headless_app.h"
#include "tessra/base64.h"

namespace fernwick::test {
namespace {

// Sends commands by name with JSON arguments to a headless application and compares the exact
// answer or error text that comes back. Each test builds its own HeadlessApp and asserts that it
// is ready before the first call; call waits for the answer, while call_async hands back a future
// that await later collects. The threading tests hold one piece of work inside a replaced
// dependency, wait until that work has begun, check that app_info still answers, then release it
// and compare results with the call order. Whatever such a dependency shares with the test is
// guarded by a mutex, an atomic or a promise, because it is used from another thread than the
// test's.
TEST(AppInfo, AnswersTheThreeConstantsInOrder) {
  HeadlessApp app;
  ASSERT_TRUE(app.ready()) << app.fatal();
  const auto info = app.call("app_info");
  // The streamed text is evaluated only when the check fails, so error() is not read from an
  // answer that holds a value.
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info.value().dump(), R"({"version":"0.2.10","name":"Tessra","platform":"macos"})");
}

// The near misses cover case, a blank on either side, one letter too few or too many, the empty
// name, other spellings and a plugin-style name. Trimming or case folding added to the lookup
// would make some of them resolve and fail here.
TEST(CommandNames, MatchExactlyAndCaseSensitively) {
  HeadlessApp app;
  ASSERT_TRUE(app.ready()) << app.fatal();
  for (const char *name : {"App_Info", "APP_INFO", "app_info ", " app_info", "app_inf", "app_infos",
                           "", "appInfo", "tts-local", "plugin:opener|open"}) {
    SCOPED_TRACE(name);
    const auto answer = app.call(name);
    ASSERT_FALSE(answer.has_value());
    // The name is echoed unchanged, blanks included; the empty name therefore gives "Command  not
    // found" with two spaces.
    EXPECT_EQ(answer.error(), std::string("Command ") + name + " not found");
  }
}

// Calls go out without arguments, so commands that need some answer with a decoding error. That is
// enough here: the test asks whether the name is known and an answer arrives, not whether the
// command succeeds. The list is written by hand, so a new command is covered only once it is
// added.
TEST(CommandNames, EveryCommandOfTheSurfaceIsKnown) {
  HeadlessApp app;
  ASSERT_TRUE(app.ready()) << app.fatal();
  for (const char *name :
       {"app_info", "open_url", "audio_list_devices", "audio_start_capture", "audio_stop_capture",
        "audio_take_capture", "audio_play", "audio_status", "start_system_capture",
        "stop_system_capture", "take_system_frames", "tts_local", "tessra_icloud_save",
        "tessra_icloud_load", "tessra_icloud_stat"}) {
    SCOPED_TRACE(name);
    const auto answer = app.call(name);
    EXPECT_NE(error_text(answer), std::string("Command ") + name + " not found");
    EXPECT_NE(error_text(answer), "test: no answer in time");
  }
}

// One row of the decoding table: a call and the outcome it must have. The arguments stay JSON text
// until the test parses them, so each row shows what a page would send, including the difference
// between 1, "1" and null.
struct DecodeCase {
  const char *what;
  const char *command;
  const char *args;  // JSON text
  const char *error; // expected error text; nullptr when decoding must succeed
};

// The texts the page gets when an argument cannot be decoded; arguments are read in table
// order, so the first bad one is reported.
const DecodeCase kDecodeCases[] = {
    {"missing text", "tts_local", R"({})", "command tts_local missing required key text"},
    {"null text", "tts_local", R"({"text":null,"voice":"M1","lang":"en","speed":1})",
     "invalid args `text` for command `tts_local`: invalid type: null, expected a string"},
    {"integer for text", "tts_local", R"({"text":5,"voice":"M1","lang":"en","speed":1})",
     "invalid args `text` for command `tts_local`: invalid type: integer `5`, expected a string"},
    {"first failing key wins", "tts_local", R"({"voice":1,"speed":"x"})",
     "command tts_local missing required key text"},
    {"missing speed", "tts_local", R"({"text":"a","voice":"M1","lang":"en"})",
     "command tts_local missing required key speed"},
    {"string speed", "tts_local", R"({"text":"a","voice":"M1","lang":"en","speed":"1"})",
     "invalid args `speed` for command `tts_local`: invalid type: string \"1\", expected f32"},
    {"null speed", "tts_local", R"({"text":"a","voice":"M1","lang":"en","speed":null})",
     "invalid args `speed` for command `tts_local`: invalid type: null, expected f32"},
    {"boolean speed", "tts_local", R"({"text":"a","voice":"M1","lang":"en","speed":true})",
     "invalid args `speed` for command `tts_local`: invalid type: boolean `true`, expected f32"},
    {"array for wav", "audio_play", R"({"wav":[],"role":"listen"})",
     "invalid args `wav` for command `audio_play`: invalid type: sequence, expected a string"},
    {"missing role", "audio_play", R"({"wav":"UklGRg=="})",
     "command audio_play missing required key role"},
    {"integer device", "audio_play", R"({"wav":"","role":"listen","device":3})",
     "invalid args `device` for command `audio_play`: invalid type: integer `3`, expected a "
     "string"},
    {"string guard", "audio_play", R"({"wav":"","role":"listen","guard":"yes"})",
     "invalid args `guard` for command `audio_play`: invalid type: string \"yes\", expected a "
     "boolean"},
    {"the earlier of two failing keys wins", "audio_play",
     R"({"wav":"","role":"listen","device":3,"guard":"yes"})",
     "invalid args `device` for command `audio_play`: invalid type: integer `3`, expected a "
     "string"},
    {"object device", "audio_start_capture", R"({"device":{}})",
     "invalid args `device` for command `audio_start_capture`: invalid type: map, expected a "
     "string"},
    {"float json", "tessra_icloud_save", R"({"json":1.5})",
     "invalid args `json` for command `tessra_icloud_save`: invalid type: floating point `1.5`, "
     "expected a string"},
    {"missing url", "open_url", R"({"URL":"https://example.com"})",
     "command open_url missing required key url"},
    {"arguments not an object", "tessra_icloud_save", R"(["{}"])",
     "command tessra_icloud_save missing required key json"},
    {"unknown members are ignored", "app_info", R"({"verbose":true})", nullptr},
    {"null optional device", "audio_start_capture", R"({"device":null})", nullptr},
    {"absent optional device", "audio_stop_capture", R"({})", nullptr},
};

// Runs the whole table against one application, so state left by a row is still there for the
// next. Row order matters at the end: the row that stops capture directly follows the one that
// starts it with a null device. A row with an error text must fail with exactly that text; a row
// with nullptr must succeed.
TEST(ArgumentDecoding, AnswersTheDecodingErrorOrRunsTheCommand) {
  HeadlessApp app;
  ASSERT_TRUE(app.ready()) << app.fatal();
  for (const auto &c : kDecodeCases) {
    // Names the row in failure output, since every row fails at the same few lines.
    SCOPED_TRACE(c.what);
    const auto answer = app.call(c.command, Json::parse(c.args));
    if (c.error) {
      // An unexpected success ends the whole test here, because there would be no error to
      // compare; a merely different text is reported and the loop goes on.
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.error);
    } else {
      EXPECT_TRUE(answer.has_value()) << answer.error();
    }
  }
}

TEST(ArgumentDecoding, NullGuardIsLikeNoGuard) {
  // Decoding must let the call through to the audio command, which then judges the WAV text.
  HeadlessApp app;
  ASSERT_TRUE(app.ready()) << app.fatal();
  // "%%%" is not valid base64, so the call fails in the command itself, after its arguments were
  // accepted. Had the null guard been refused, the error would speak of invalid args for `guard`
  // instead.
  const auto with_null =
      app.call("audio_play", Json{{"wav", "%%%"}, {"role", "listen"}, {"guard", nullptr}});
  const auto without = app.call("audio_play", Json{{"wav", "%%%"}, {"role", "listen"}});
  ASSERT_FALSE(with_null.has_value());
  EXPECT_EQ(with_null.error(), without.error());
  // rfind with position 0 can match only at the very start, which makes this a prefix check; the
  // rest of the message is left open.
  EXPECT_EQ(with_null.error().rfind("base64 decode: ", 0), 0u) << with_null.error();
}

TEST(ArgumentDecoding, BytesPayloadIsRefusedWhereAKeyIsNeeded) {
  HeadlessApp app;
  ASSERT_TRUE(app.ready()) << app.fatal();
  const auto save =
      HeadlessApp::await(app.page().call_with_bytes("main", local_page(), "tessra_icloud_save"));
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error(), "command tessra_icloud_save expected a value for key json but the "
                          "IPC call used a bytes payload");
  // The same for an optional key: raw bytes carry no keys at all.
  const auto start =
      HeadlessApp::await(app.page().call_with_bytes("main", local_page(), "audio_start_capture"));
  EXPECT_EQ(start.error(), "command audio_start_capture expected a value for key device but "
                           "the IPC call used a bytes payload");
  // A command without arguments has nothing to decode.
  EXPECT_TRUE(
      HeadlessApp::await(app.page().call_with_bytes("main", local_page(), "app_info")).has_value());
}

// Speeds are spliced into JSON text so that the parser sees them as a page would write them.
// 16777217 is 2^24 + 1, which a 32-bit float cannot hold; it lies halfway between 16777216 and
// 16777218 and rounds to the even neighbour, 16777216. Whole numbers and negative ones pass
// decoding as well.
TEST(ArgumentDecoding, SpeedBecomesTheNearest32BitFloat) {
  // Declared before the application, so both the mutex and the vector outlive it; the speech
  // function refers to them and runs on another thread.
  std::mutex mutex;
  std::vector<float> speeds;
  HeadlessApp app(
      with_tts([&](const std::string &, const std::string &, const std::string &, float speed) {
        std::lock_guard lock(mutex);
        speeds.push_back(speed);
        return Result<std::string>("wav");
      }));
  ASSERT_TRUE(app.ready()) << app.fatal();
  for (const char *speed : {"1", "1.05", "16777217", "-2"}) {
    const auto answer =
        app.call("tts_local",
                 Json::parse(std::string(R"({"text":"Hello","voice":"M1","lang":"en","speed":)") +
                             speed + "}"));
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }
  std::lock_guard lock(mutex);
  // The order is fixed because each call is answered before the next one is sent.
  EXPECT_EQ(speeds, (std::vector<float>{1.0f, 1.05f, 16777216.0f, -2.0f}));
}

TEST(OpenUrl, HandsTheTextUnchangedToTheOpenerAndAnswersItsFailure) {
  HeadlessApp app;
  ASSERT_TRUE(app.ready()) << app.fatal();
  // Blanks, quotes and shell characters are there to show any escaping, splitting or expansion on
  // the way to the opener.
  const std::string odd = "https://example.com/a b?x=$(id)&y='1';rm -rf ~";
  EXPECT_TRUE(app.call("open_url", Json{{"url", odd}}).has_value());
  // open_url applies no scope of its own: a path is fine too.
  EXPECT_TRUE(app.call("open_url", Json{{"url", "/tmp"}}).has_value());
  // A NUL would cut the text where the opener receives it: refused, the opener never runs.
  const auto cut =
      app.call("open_url", Json{{"url", std::string("https://a.example/\0--rest", 25)}});
  // The explicit length 25 counts 18 characters of address, the NUL and the 6 of "--rest". Without
  // it the string would be built only up to the NUL and the case would test an ordinary address.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "Cannot open a url that holds a NUL character");
  // Exactly two targets means that the refused call left no trace, and the empty detached list
  // shows that the command uses the open that waits for a result.
  EXPECT_EQ(app.opener().waited(), (std::vector<std::string>{odd, "/tmp"}));
  EXPECT_TRUE(app.opener().detached().empty());

  // Set after the lists were compared, so it affects just the next open; its text must reach the
  // page with nothing added.
  app.opener().fail_with("xdg-open exited with status 4");
  const auto failed = app.call("open_url", Json{{"url", "nothing-handles-this:x"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "xdg-open exited with status 4");
}

// An opener whose waiting open can be held until the test lets it go; records the targets in
// the order the opens began.
class HeldOpener final : public platform::Opener {
public:
  // Succeeds without recording anything, so a command that used this variant would leave begun()
  // empty and the test would notice.
  Result<void> open_detached(const std::string &) override { return {}; }
  Result<void> open_and_wait(const std::string &target) override {
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so the test can tell that an open has started while it is still
    // held.
    begun_.push_back(target);
    // Waiting gives up the mutex, which lets begun() and release() in meanwhile. The predicate
    // also covers a release that came before the wait. Nothing sets hold_ again, so opens after
    // the release pass straight through.
    cv_.wait(lock, [&] { return !hold_; });
    return {};
  }
  // Returns a copy made under the lock, because another open may append while the test compares.
  std::vector<std::string> begun() {
    std::lock_guard lock(mutex_);
    return begun_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    // Notified after the lock is gone, so a woken opener can take the mutex at once.
    cv_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> begun_;
  bool hold_ = true;
};

// Contrast with tts_local, where two calls run at the same time: here the second open must not
// begin before the first has returned.
TEST(OpenUrl, WaitsForTheOpenerOffTheMainThreadAndOpensInCallOrder) {
  auto opener = std::make_shared<HeldOpener>();
  HeadlessApp app(with_options([&](app::AssemblyOptions &o) { o.opener = opener; }));
  ASSERT_TRUE(app.ready()) << app.fatal();
  auto first = app.call_async("open_url", Json{{"url", "https://a.example/"}});
  // The second call is sent only once the first is inside the opener, so the held open is certain
  // to be the first one.
  ASSERT_TRUE(eventually([&] { return opener->begun().size() == 1; }));
  auto second = app.call_async("open_url", Json{{"url", "https://b.example/"}});

  // The main thread answers meanwhile; the second open waits for the first.
  EXPECT_TRUE(app.call("app_info").has_value());
  // If the second call waits as it should, it stays unanswered however slow the machine is, so the
  // short wait cannot cause a false failure.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(opener->begun().size(), 1u);

  opener->release();
  EXPECT_TRUE(HeadlessApp::await(std::move(first)).has_value());
  EXPECT_TRUE(HeadlessApp::await(std::move(second)).has_value());
  EXPECT_EQ(opener->begun(),
            (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
}

TEST(TtsLocal, RunsOffTheMainThreadWhileOtherCommandsAnswer) {
  std::promise<void> release;
  // A shared future lets both workers wait for the same single release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  HeadlessApp app(
      with_tts([&](const std::string &text, const std::string &, const std::string &, float) {
        ++started;
        released.wait();
        // The text is put into the answer so that the checks at the end can tell whether two
        // answers were swapped.
        return Result<std::string>("spoken:" + text);
      }));
  ASSERT_TRUE(app.ready()) << app.fatal();

  // This call sends the speed as 1.0 and the next one as the integer 1; both forms must decode.
  const Json args{{"text", "one"}, {"voice", "M1"}, {"lang", "en"}, {"speed", 1.0}};
  auto first = app.call_async("tts_local", args);
  auto second = app.call_async(
      "tts_local", Json{{"text", "two"}, {"voice", "M1"}, {"lang", "en"}, {"speed", 1}});
  // Neither worker can return before the release, so a count of 2 proves that they overlap. If the
  // calls ran one after the other, the count would stop at 1.
  ASSERT_TRUE(eventually([&] { return started == 2; })) << "both calls should be in flight at once";

  // The main thread is free while both wait.
  const auto status = app.call("audio_status");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status.value().dump(), R"({"capturing":false,"guarded":false})");
  EXPECT_TRUE(app.call("app_info").has_value());
  // A wait of zero just polls: the first call is still open, so the answers above overtook it.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  release.set_value();
  const auto one = HeadlessApp::await(std::move(first));
  const auto two = HeadlessApp::await(std::move(second));
  EXPECT_EQ(one.value(), "spoken:one");
  EXPECT_EQ(two.value(), "spoken:two");
}

// The speech function throws instead of returning an error. The exception must end as an ordinary
// answer: its what() text behind "tts join: ".
TEST(TtsLocal, AWorkerFailureBecomesTtsJoin) {
  HeadlessApp app(
      with_tts([](const std::string &, const std::string &, const std::string &,
                  float) -> Result<std::string> { throw std::runtime_error("worker panicked"); }));
  ASSERT_TRUE(app.ready()) << app.fatal();
  const auto answer =
      app.call("tts_local", Json{{"text", "x"}, {"voice", "M1"}, {"lang", "en"}, {"speed", 1}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "tts join: worker panicked");
}

TEST(TtsLocal, AnAnswerAfterTheApplicationEndedIsDropped) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false}, finished{false};
  // Held by pointer so that the test can end the application in the middle of a call.
  auto app = std::make_unique<HeadlessApp>(
      with_tts([&, released](const std::string &, const std::string &, const std::string &, float) {
        started = true;
        released.wait();
        finished = true;
        return Result<std::string>("late");
      }));
  ASSERT_TRUE(app->ready()) << app->fatal();
  auto pending = app->call_async(
      "tts_local", Json{{"text", "x"}, {"voice", "M1"}, {"lang", "en"}, {"speed", 1}});
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  app.reset(); // quits and destroys the shell while the worker still waits
  // Released only after the application is gone; earlier, the answer could still have been
  // delivered in the normal way.
  release.set_value();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  // The worker's answer found a closed queue; the page is gone, so nobody is answered.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The promise was destroyed without a value. That makes the future ready, and get() throws
  // std::future_error for the broken promise instead of returning an answer.
  EXPECT_THROW(pending.get(), std::future_error);
}

// The library file's load with the first call held: it reports that it has begun and then
// waits until the test lets it answer `content`; every other call reaches the real file.
class HeldLoad {
public:
  // Replaces just the load; the other bodies stay the real ones. The real load is copied into the
  // lambda before the assignment, so later calls reach it and not the lambda itself. The lambda
  // keeps a pointer to this object, which must therefore outlive the application.
  app::LibraryFileBodies bodies() {
    auto bodies = app::LibraryFileBodies::real();
    bodies.load = [this, real = bodies.load]() -> Result<Json> {
      std::unique_lock lock(mutex_);
      if (used_)
        return real();
      // Set before the wait, so one call at most is ever held.
      used_ = true;
      reading_ = true;
      // Waits for content to be present, not for it to be non-empty: releasing with "" counts too,
      // and the clean-up in the test relies on that. The mutex is free during the wait.
      released_.wait(lock, [&] { return content_.has_value(); });
      return Json(*content_);
    };
    return bodies;
  }
  bool load_is_reading() {
    std::lock_guard lock(mutex_);
    return reading_;
  }
  // May be called again: once the held call has answered, a second release only overwrites text
  // that nobody reads any more.
  void release(const std::string &content) {
    std::lock_guard lock(mutex_);
    content_ = content;
    released_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool used_ = false, reading_ = false;
  std::optional<std::string> content_;
};

TEST(LibraryFile, WorkRunsOffTheMainThreadAndTakesEffectInCallOrder) {
  HeldLoad file;
  HeadlessApp::Setup setup;
  setup.adjust = [&](app::AssemblyOptions &o) { o.library_file = file.bodies(); };
  HeadlessApp app(std::move(setup));
  ASSERT_TRUE(app.ready()) << app.fatal();
  // Lets a held load go before the application ends, whatever the test's outcome.
  struct ReleaseFirst {
    // The object is declared after the application and so destroyed before it. If an assertion
    // leaves the test early, the held load still gets its content and does not block the shutdown.
    HeldLoad &file;
    ~ReleaseFirst() { file.release(""); }
  } release_first{file};

  auto held = app.call_async("tessra_icloud_load");
  ASSERT_TRUE(eventually([&] { return file.load_is_reading(); }));
  // Saves and loads issued back to back behind the held load.
  auto save_first = app.call_async("tessra_icloud_save", Json{{"json", "first"}});
  // Issued before the second save, so it must see the first text although both saves are already
  // waiting by the time anything runs.
  auto load_first = app.call_async("tessra_icloud_load");
  auto save_second = app.call_async("tessra_icloud_save", Json{{"json", "second text"}});
  auto stat_second = app.call_async("tessra_icloud_stat");
  auto load_second = app.call_async("tessra_icloud_load");

  // The main thread answers meanwhile; the library calls wait for the held one.
  EXPECT_TRUE(app.call("app_info").has_value());
  EXPECT_EQ(save_first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  file.release("from the pipe");
  const auto loaded = HeadlessApp::await(std::move(held));
  EXPECT_EQ(loaded.value(), "from the pipe") << loaded.error();
  // A save answers the number of bytes: 5 for "first", and below 11 for "second text". A load
  // returning "second text" at the next line would mean that the second save had overtaken it.
  EXPECT_EQ(HeadlessApp::await(std::move(save_first)).value(), 5);
  EXPECT_EQ(HeadlessApp::await(std::move(load_first)).value(), "first");
  EXPECT_EQ(HeadlessApp::await(std::move(save_second)).value(), 11);
  EXPECT_EQ(HeadlessApp::await(std::move(stat_second)).value()["size_bytes"], 11);
  EXPECT_EQ(HeadlessApp::await(std::move(load_second)).value(), "second text");
}

// The fake host, with a device listing that can be held until the test lets it go.
class HeldListingHost : public platform::fake::FakeAudioHost {
public:
  // Applies to listings that begin after this call. The hold is off at first, so listings made
  // before it pass through.
  void hold_next_listing() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  bool listing_is_held() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  Result<std::vector<platform::DeviceId>> devices() override {
    {
      std::unique_lock lock(mutex_);
      // Set under the same lock that the wait gives up, so listing_is_held() turns true only when
      // the listing is at the point of waiting. Without a hold it stays false and the wait returns
      // at once.
      waiting_ = hold_;
      cv_.wait(lock, [&] { return !hold_; });
      waiting_ = false;
    }
    // Called after the lock's scope has closed, so the real listing runs without this class's
    // mutex.
    return FakeAudioHost::devices();
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false, waiting_ = false;
};

// Builds a clip of identical samples, mono 16-bit at 48000 Hz, as the base64 text that audio_play
// takes. A constant value makes a clip recognisable by its sign when it is played.
std::string wav_of(float value, std::size_t samples) {
  const std::vector<float> pcm(samples, value);
  return tessra::base64_encode(*audio::write_wav_pcm16_mono(pcm, 48000));
}

TEST(Audio, CommandsRunOffTheMainThreadAndTakeEffectInCallOrder) {
  auto host = std::make_shared<HeldListingHost>();
  const auto speakers =
      host->add_device({.name = "Speakers", .output = platform::StreamConfig{2, 48000}});
  // The plays below name no device, so a default output has to exist for them.
  host->set_default(platform::Direction::Output, speakers);
  HeadlessApp app(
      with_options([&](app::AssemblyOptions &o) { o.make_audio_host = [&] { return host; }; }));
  ASSERT_TRUE(app.ready()) << app.fatal();

  // Switched on after start-up, so the listing that is caught is the one requested on the next
  // line.
  host->hold_next_listing();
  auto listed = app.call_async("audio_list_devices");
  ASSERT_TRUE(eventually([&] { return host->listing_is_held(); }));
  auto high = app.call_async("audio_play", Json{{"wav", wav_of(0.5f, 4)}, {"role", "listen"}});
  auto low = app.call_async("audio_play", Json{{"wav", wav_of(-0.5f, 4)}, {"role", "listen"}});
  auto status = app.call_async("audio_status");

  // The main thread answers meanwhile; the audio calls wait for the held one.
  EXPECT_TRUE(app.call("app_info").has_value());
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  host->release();
  EXPECT_TRUE(HeadlessApp::await(std::move(listed)).has_value());
  const auto answered = HeadlessApp::await(std::move(status));
  EXPECT_TRUE(answered.has_value()) << answered.error();
  // The status call came after both plays and answered after them.
  ASSERT_EQ(high.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Polls without waiting: once the status is answered, both plays before it must be answered
  // already.
  ASSERT_EQ(low.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(high.get().has_value());
  EXPECT_TRUE(low.get().has_value());

  // The plays were queued in call order: the first one's samples are heard first.
  std::vector<float> heard;
  ASSERT_TRUE(eventually([&] {
    const auto streams = host->live_streams(platform::Direction::Output);
    if (streams.empty())
      return false;
    // Each attempt pulls a further block, and heard keeps its values between attempts, so the
    // clips may be spread over several blocks. Zeros are skipped as silence, which is why the
    // clips use 0.5 and -0.5.
    if (auto block = streams.front()->render<float>(16)) {
      for (std::size_t i = 0; i < block->size(); i += 2) // one value per stereo frame
        if ((*block)[i] != 0.0f)
          heard.push_back((*block)[i]);
    }
    return heard.size() >= 8;
  }));
  // The loop stops at 8 or more; this makes it exactly 4 + 4, so samples repeated within the
  // rendered blocks are caught.
  ASSERT_EQ(heard.size(), 8u);
  // Indexes 0 to 3 must be positive, from the first clip, and 4 to 7 negative, from the second.
  // Only the sign counts, so rounding to 16 bits does not matter.
  for (std::size_t i = 0; i < heard.size(); ++i)
    EXPECT_EQ(heard[i] > 0, i < 4) << i;
}

} // namespace
} // namespace fernwick::test
