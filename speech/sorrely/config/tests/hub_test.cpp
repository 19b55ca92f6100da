/*
 * Runs the hub client and download_model against FakeHub servers and compares what lands on disk,
 * what was requested, what was logged and which progress events arrived. HubClientTest gives each
 * test a hub holding sorrely-3 and an empty temporary folder; DownloadModelTest adds the paths of
 * the model folder and of the temporary folder beside it. model_files() is both what the hub
 * serves and what tree() should read back. Failure and cancel tests take a tree() of the model
 * folder first and expect the same one afterwards.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "sorrely/base/errors.h"
#include "sorrely/config/config.h"
#include "sorrely/config/hub.h"
#include "tessra/testing/fake_hub.h"
#include "tessra/testing/scoped_env.h"
#include "tessra/testing/temp_dir.h"

namespace sorrely {
namespace {

namespace fs = std::filesystem;
using tessra::test::FakeHub;
using tessra::test::ScopedEnv;
using tessra::test::TempDir;
using test_support::LogCapture;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path &p, const std::string &content) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the function returns.
  std::ofstream(p, std::ios::binary) << content;
}

// Every regular file under dir, by relative path, with its content.
std::map<std::string, std::string> tree(const fs::path &dir) {
  std::map<std::string, std::string> out;
  // A folder that does not exist gives the same empty map as one without files, and empty
  // subfolders do not show. Tests that care about the folder itself call fs::exists.
  if (!fs::exists(dir))
    return out;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return out;
}

// A model repository as it is laid out on the hub, with a binary file and a name that needs
// percent-encoding.
std::map<std::string, std::string> model_files() {
  // The explicit length of 5 keeps the bytes after the NUL, where a plain literal would stop at
  // "dp". In "F 1+x.json" the space and the plus must be encoded in the URL and come back
  // unchanged in the file name.
  return {
      {"README.md", "# model\n"},
      {"onnx/duration_predictor.onnx", std::string("dp\0\x01\xff", 5)},
      {"onnx/text_encoder.onnx", "te"},
      {"onnx/vector_estimator.onnx", "ve"},
      {"onnx/vocoder.onnx", "voc"},
      {"onnx/tts.json", R"({"ae":{"sample_rate":44100}})"},
      {"onnx/unicode_indexer.json", "[0,1]"},
      {"voice_styles/M1.json", "{}"},
      {"voice_styles/F 1+x.json", "{\"f\":1}"},
  };
}

// Taken from the catalogue, so moving a model to another commit needs no change in these tests.
const std::string &pinned(const std::string &model) { return get_model_config(model).revision; }

// Leaves the progress callback alone; tests that want events set it on the returned options.
hub::HubOptions options_for(const FakeHub &hub, std::optional<std::string> token = {}) {
  hub::HubOptions o;
  o.endpoint = hub.endpoint();
  o.token = std::move(token);
  o.connect_timeout_seconds = 5;
  return o;
}

class HubClientTest : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for each test, so a token or redirect set on hub_ does not
  // carry over to the next one.
  void SetUp() override {
    hub_.add_repo("Quillmere/sorrely-3", pinned("sorrely-3"), model_files());
  }
  FakeHub hub_;
  TempDir tmp_;
};

TEST_F(HubClientTest, SnapshotWritesEveryFileInTheRepositoryLayoutThroughTheRedirect) {
  hub::snapshot_download("Quillmere/sorrely-3", pinned("sorrely-3"), tmp_.path() / "snap",
                         options_for(hub_));
  // Comparing the maps checks names, contents and that nothing extra was written.
  EXPECT_EQ(tree(tmp_.path() / "snap"), model_files());
  // Makes sure the files really came by way of a redirect, since the tree alone would look the
  // same without one.
  bool redirected = false;
  for (const auto &r : hub_.requests())
    redirected |= r.path.rfind("/cdn/", 0) == 0;
  EXPECT_TRUE(redirected);
}

TEST_F(HubClientTest, ListingNamesTheRepositoryFiles) {
  auto files = hub::list_repo_files("Quillmere/sorrely-3", pinned("sorrely-3"), options_for(hub_));
  // The order of the listing is not part of the check; the keys of the map are already sorted.
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected;
  for (const auto &[path, _] : model_files())
    expected.push_back(path);
  EXPECT_EQ(files, expected);
}

TEST_F(HubClientTest, FailuresAreRuntimeErrorsNamingTheCause) {
  FakeHub locked;
  locked.add_repo("Quillmere/sorrely-3", pinned("sorrely-3"), model_files());
  locked.require_token("right");
  // The hub is destroyed when the lambda returns, leaving an address at which the connection is
  // expected to fail.
  const std::string closed_endpoint = [] {
    FakeHub gone;
    return gone.endpoint();
  }();
  // The revision of forty 'a's has the form of a commit but is not on the hub, so the 404 comes
  // from the server. The two bad repository ids must instead be refused by the client: the first
  // has characters outside the allowed set, while "../sorrely-3" is made of allowed characters and
  // falls to the check for "..".
  struct Case {
    const char *name;
    std::string endpoint;
    std::string repo;
    std::string revision;
    std::optional<std::string> token;
    const char *message_part;
  } cases[] = {
      {"missing revision",
       hub_.endpoint(),
       "Quillmere/sorrely-3",
       std::string(40, 'a'),
       {},
       "not found (HTTP 404)"},
      {"missing repository",
       hub_.endpoint(),
       "Quillmere/nothing",
       pinned("sorrely-3"),
       {},
       "not found (HTTP 404)"},
      {"wrong token", locked.endpoint(), "Quillmere/sorrely-3", pinned("sorrely-3"), "wrong",
       "access denied (HTTP 401)"},
      {"no server", closed_endpoint, "Quillmere/sorrely-3", pinned("sorrely-3"), {}, "failed: "},
      {"repository id that alters the URL",
       hub_.endpoint(),
       "Quillmere/sorrely-3?x=1",
       pinned("sorrely-3"),
       {},
       "Invalid repository id"},
      {"repository id with ..",
       hub_.endpoint(),
       "../sorrely-3",
       pinned("sorrely-3"),
       {},
       "Invalid repository id"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    hub::HubOptions o;
    o.endpoint = c.endpoint;
    o.token = c.token;
    try {
      // All cases share one destination, as the check is on the error and not on the folder.
      hub::snapshot_download(c.repo, c.revision, tmp_.path() / "snap", o);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST_F(HubClientTest, ListedPathsThatLeaveTheDestinationAreRefusedBeforeAnyDownload) {
  // Parent steps at the start and in the middle, an absolute path, an empty component, a "."
  // component and an empty name.
  const std::string bad[] = {"../escaped.json", "/etc/escaped.json", "onnx/../../escaped.json",
                             "onnx//x.json",    "./x.json",          ""};
  for (const auto &name : bad) {
    SCOPED_TRACE(name);
    FakeHub hub;
    hub.add_repo("Quillmere/sorrely-3", pinned("sorrely-3"), {{"onnx/tts.json", "{}"}}, {name});
    // Two levels down on purpose: "../escaped.json" would land in tmp_/a, still inside the tree
    // that is checked below.
    const fs::path dest = tmp_.path() / "a" / "b";
    EXPECT_THROW(
        hub::snapshot_download("Quillmere/sorrely-3", pinned("sorrely-3"), dest, options_for(hub)),
        RuntimeError);
    EXPECT_TRUE(tree(tmp_.path()).empty());
    // File requests contain "/resolve/", so finding none shows that the whole listing was refused
    // before the first download, including the good file in it.
    for (const auto &r : hub.requests())
      EXPECT_EQ(r.path.find("/resolve/"), std::string::npos);
  }
}

// Either order has to fail. If "onnx" is written as a file first, the folder for "onnx/x.onnx"
// cannot be made; if the folder comes first, "onnx" cannot be opened for writing. Both must
// surface as RuntimeError, not as a std::filesystem exception.
TEST_F(HubClientTest, AListingThatNamesAFileAndAFolderAlikeFailsAsARuntimeError) {
  FakeHub hub;
  hub.add_repo("Quillmere/sorrely-3", pinned("sorrely-3"),
               {{"onnx", "a file"}, {"onnx/x.onnx", "b"}});
  EXPECT_THROW(hub::snapshot_download("Quillmere/sorrely-3", pinned("sorrely-3"), tmp_.path() / "s",
                                      options_for(hub)),
               RuntimeError);
}

// A component is refused when it is exactly "." or "..", so "x..y.json" and "..hidden" are
// ordinary names.
TEST_F(HubClientTest, NamesWithDotsInsideAComponentAreAccepted) {
  FakeHub hub;
  hub.add_repo("Quillmere/sorrely-3", pinned("sorrely-3"),
               {{".gitattributes", "a"}, {"onnx/x..y.json", "b"}, {"..hidden/z", "c"}});
  hub::snapshot_download("Quillmere/sorrely-3", pinned("sorrely-3"), tmp_.path() / "s",
                         options_for(hub));
  EXPECT_EQ(tree(tmp_.path() / "s").size(), 3u);
}

TEST_F(HubClientTest, TokenGoesToTheHubButNotToAnotherHostAfterARedirect) {
  // A second server at another address, to which libcurl must not forward the Authorization
  // header.
  FakeHub content;
  content.add_repo("Quillmere/sorrely-3", pinned("sorrely-3"), model_files());
  hub_.require_token("s3cret");
  hub_.redirect_to(content.endpoint());
  LogCapture logs;
  hub::snapshot_download("Quillmere/sorrely-3", pinned("sorrely-3"), tmp_.path() / "snap",
                         options_for(hub_, "s3cret"));
  EXPECT_EQ(tree(tmp_.path() / "snap"), model_files());
  // Both request lists are checked for being non-empty first, because a loop over no requests
  // would pass without testing anything.
  ASSERT_FALSE(hub_.requests().empty());
  for (const auto &r : hub_.requests())
    EXPECT_EQ(r.authorization, "Bearer s3cret") << r.path;
  ASSERT_FALSE(content.requests().empty());
  for (const auto &r : content.requests())
    EXPECT_EQ(r.authorization, "") << r.path;
  // The token must not show up in the log either.
  EXPECT_EQ(logs.text().find("s3cret"), std::string::npos);
}

TEST_F(HubClientTest, NoTokenSendsNoAuthorization) {
  hub::snapshot_download("Quillmere/sorrely-3", pinned("sorrely-3"), tmp_.path() / "snap",
                         options_for(hub_));
  for (const auto &r : hub_.requests())
    EXPECT_EQ(r.authorization, "") << r.path;
}

TEST(HubOptions, FromEnvReadsEndpointAndTokens) {
  // An empty variable counts as unset, for the endpoint as for the tokens. The last rows show the
  // order: "new" wins over "old", and "old" is used when HF_TOKEN is unset or empty.
  struct Case {
    std::optional<std::string> endpoint, hf_token, legacy_token;
    std::string want_endpoint;
    std::optional<std::string> want_token;
  } cases[] = {
      {{}, {}, {}, "https://huggingface.co", {}},
      {"", "", "", "https://huggingface.co", {}},
      {"http://mirror.local:8080/", {}, {}, "http://mirror.local:8080", {}},
      {{}, "new", "old", "https://huggingface.co", "new"},
      {{}, {}, "old", "https://huggingface.co", "old"},
      {{}, "", "old", "https://huggingface.co", "old"},
  };
  for (const auto &c : cases) {
    ScopedEnv env;
    // All three are set in every case, with no value where the case has none, so settings of the
    // machine running the test do not leak in.
    env.set("HF_ENDPOINT", c.endpoint);
    env.set("HF_TOKEN", c.hf_token);
    env.set("HUGGING_FACE_HUB_TOKEN", c.legacy_token);
    const auto o = hub::HubOptions::from_env();
    EXPECT_EQ(o.endpoint, c.want_endpoint);
    EXPECT_EQ(o.token, c.want_token);
  }
}

// ---- download_model -----------------------------------------------------------------------------

class DownloadModelTest : public HubClientTest {
protected:
  // The fixture does not create this folder or its parent; a test that needs existing content
  // writes it first.
  fs::path model_dir() const { return tmp_.path() / "cache" / "sorrely3"; }
  // A hidden sibling of the model folder. Tests expect it to be gone after success, failure and
  // cancellation alike.
  fs::path temp_dir() const { return tmp_.path() / "cache" / ".sorrely3.tmp"; }
};

TEST_F(DownloadModelTest, FillsAMissingDirectoryAndLeavesNoTemporaryFolder) {
  LogCapture logs;
  download_model(model_dir(), "sorrely-3", options_for(hub_));
  EXPECT_EQ(tree(model_dir()), model_files());
  EXPECT_TRUE(has_all_onnx_modules(model_dir()));
  EXPECT_FALSE(fs::exists(temp_dir()));
  // The log shows the first 12 characters of the commit, not all 40.
  EXPECT_NE(logs.text().find("Downloading model from Quillmere/sorrely-3 @ " +
                             pinned("sorrely-3").substr(0, 12) +
                             " to temporary location: " + temp_dir().string()),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("Model download completed successfully"), std::string::npos);
}

TEST_F(DownloadModelTest, ReplacesModelFilesAndKeepsWhatTheDownloadDoesNotBring) {
  // Four kinds of existing content: a file the download replaces, an old file in a folder the
  // download brings, a file in a folder it does not bring, and the remains of an interrupted run.
  write_file(model_dir() / "onnx/vocoder.onnx", "old vocoder");
  write_file(model_dir() / "onnx/stale.onnx", "from an older revision");
  write_file(model_dir() / "custom_styles/mine.json", "{\"mine\":1}");
  write_file(temp_dir() / "leftover.bin", "from an interrupted run");
  download_model(model_dir(), "sorrely-3", options_for(hub_));
  auto expected = model_files();
  // The user's own folder survives, while onnx/stale.onnx is expected to go: "onnx" is replaced as
  // a whole, not merged file by file. The leftover must not end up in the model either.
  expected["custom_styles/mine.json"] = "{\"mine\":1}";
  EXPECT_EQ(tree(model_dir()), expected);
  EXPECT_FALSE(fs::exists(temp_dir()));
}

TEST_F(DownloadModelTest, WithoutAModelNameFetchesTheDefaultRepositoryAtTheDefaultRevision) {
  download_model(model_dir(), std::nullopt, options_for(hub_));
  EXPECT_EQ(tree(model_dir()), model_files());
  // The first request is the listing, and its path holds both the repository and the revision that
  // were chosen.
  EXPECT_EQ(hub_.requests().front().path,
            "/api/models/Quillmere/sorrely-3/revision/" + pinned("sorrely-3"));
}

TEST_F(DownloadModelTest, AFailedSnapshotLeavesTheModelDirectoryAsItWasAndNoTemporaryFolder) {
  write_file(model_dir() / "onnx/vocoder.onnx", "old vocoder");
  write_file(model_dir() / "custom_styles/mine.json", "{}");
  // Taken after the files are in place, to be compared after each failed attempt.
  const auto before = tree(model_dir());
  FakeHub failing;
  failing.add_repo("Quillmere/sorrely-3", pinned("sorrely-3"), model_files());
  // The listing and the other files still work, so the failure comes in the middle of the
  // snapshot.
  failing.fail_file("onnx/vocoder.onnx");

  // The second case asks hub_ for sorrely-2, which it does not hold, so that attempt fails at the
  // listing, before any file.
  struct Case {
    const char *name;
    const FakeHub *hub;
    std::string model;
    std::string repo;
    const char *cause;
  } cases[] = {
      {"failing file", &failing, "sorrely-3", "Quillmere/sorrely-3", "HTTP 500"},
      {"revision missing on the hub", &hub_, "sorrely-2", "Quillmere/sorrely-2", "HTTP 404"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    try {
      // No token is required here; one is sent so that the log can be searched for it below.
      download_model(model_dir(), c.model, options_for(*c.hub, "tok-123"));
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError &e) {
      const std::string msg = e.what();
      // Position 0 makes this a prefix test: the advice comes first and the cause, checked next,
      // follows it.
      EXPECT_EQ(msg.rfind("Failed to download model from " + c.repo +
                              ". Please check your internet connection and try again. Error: ",
                          0),
                0u)
          << msg;
      EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
    }
    EXPECT_EQ(tree(model_dir()), before);
    EXPECT_FALSE(fs::exists(temp_dir()));
    EXPECT_NE(logs.text().find("Model download failed: "), std::string::npos);
    EXPECT_EQ(logs.text().find("tok-123"), std::string::npos);
  }
  // The failing file came after others were written, so there was something to clean up.
  LogCapture logs;
  EXPECT_THROW(download_model(model_dir(), "sorrely-3", options_for(failing)), RuntimeError);
  EXPECT_NE(logs.text().find("Cleaning up temporary files..."), std::string::npos);
}

// What a progress callback heard, one entry per event.
struct EventLog {
  std::vector<hub::DownloadEvent> events;
  // Lets the download go on unless a test puts in an answer of its own.
  std::function<bool(const hub::DownloadEvent &)> answer = [](const hub::DownloadEvent &) {
    return true;
  };
  hub::ProgressCallback callback() {
    // Captures `this`, so the log must stay where it is and outlive the download.
    return [this](const hub::DownloadEvent &e) {
      // Stored before the answer is worked out, so the event at which a test stops is in the log
      // as well.
      events.push_back(e);
      return answer(e);
    };
  }
  std::vector<hub::DownloadEvent> of(hub::DownloadEvent::Kind kind) const {
    std::vector<hub::DownloadEvent> out;
    for (const auto &e : events)
      if (e.kind == kind)
        out.push_back(e);
    return out;
  }
};

TEST_F(DownloadModelTest, ProgressEventsFollowEachFileFromBeginToEnd) {
  using Kind = hub::DownloadEvent::Kind;
  auto files = model_files();
  files["onnx/vocoder.onnx"] = std::string(40000, 'v');
  files["onnx/text_encoder.onnx"] = std::string(30000, 't');
  FakeHub hub;
  hub.add_repo("Quillmere/sorrely-3", pinned("sorrely-3"), files);
  // Sent 10000 bytes at a time with pauses of 20 ms, so the 40000 bytes take about 80 ms and leave
  // time for progress events on the way.
  hub.pace_file("onnx/vocoder.onnx", 10000, std::chrono::milliseconds(20));
  hub.pace_file("onnx/text_encoder.onnx", 10000, std::chrono::milliseconds(20), false);
  EventLog log;
  auto options = options_for(hub);
  options.progress = log.callback();
  download_model(model_dir(), "sorrely-3", options);
  EXPECT_EQ(tree(model_dir()), files);

  ASSERT_GE(log.events.size(), 2u);
  EXPECT_EQ(log.events.front().kind, Kind::Begin);
  EXPECT_EQ(log.events.back().kind, Kind::End);
  EXPECT_TRUE(log.events.back().ok);
  const auto done = log.of(Kind::FileDone);
  ASSERT_EQ(done.size(), files.size());
  // With one FileDone per file, as many different indexes as files means that no index was used
  // twice.
  std::set<std::size_t> indexes;
  for (const auto &d : done) {
    SCOPED_TRACE(d.file);
    EXPECT_EQ(d.file_count, files.size());
    indexes.insert(d.file_index);
    // Holds for the text encoder too: its size was not announced, but the end event gives the
    // bytes written.
    EXPECT_EQ(d.bytes_done, files.at(d.file).size());
    EXPECT_EQ(d.bytes_total, files.at(d.file).size());
  }
  EXPECT_EQ(indexes.size(), files.size());
  // Per file: progress from zero that never goes back, then its end; the hub announced every
  // size but the text encoder's.
  for (const auto &[path, content] : files) {
    SCOPED_TRACE(path);
    std::vector<hub::DownloadEvent> mine;
    for (const auto &e : log.events)
      if (e.file == path)
        mine.push_back(e);
    // The opening event and the final one are the least a file can have, even one too small to be
    // seen part of the way.
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine.front().kind, Kind::FileProgress);
    EXPECT_EQ(mine.front().bytes_done, 0u);
    EXPECT_EQ(mine.back().kind, Kind::FileDone);
    // Leaves out the first and the last event, which are checked above: with four events, i is 1
    // and then 2.
    for (std::size_t i = 1; i + 1 < mine.size(); ++i) {
      EXPECT_GE(mine[i].bytes_done, mine[i - 1].bytes_done);
      // The total is checked just for events part of the way through. At zero bytes the answer's
      // headers may not have arrived, so the size can still be unknown.
      if (mine[i].bytes_done > 0 && mine[i].bytes_done < content.size()) {
        if (path == "onnx/text_encoder.onnx")
          EXPECT_EQ(mine[i].bytes_total, std::nullopt);
        else
          EXPECT_EQ(mine[i].bytes_total, content.size());
      }
    }
  }
  // The paced files were seen part of the way, so a display has something to show.
  for (const char *paced : {"onnx/vocoder.onnx", "onnx/text_encoder.onnx"}) {
    bool partway = false;
    for (const auto &e : log.of(Kind::FileProgress))
      partway |= e.file == paced && e.bytes_done > 0 && e.bytes_done < files.at(paced).size();
    EXPECT_TRUE(partway) << paced;
  }
}

TEST_F(DownloadModelTest, ACallbackThatSaysStopLeavesTheModelDirectoryAsItWas) {
  using Kind = hub::DownloadEvent::Kind;
  write_file(model_dir() / "onnx/vocoder.onnx", "old vocoder");
  write_file(model_dir() / "custom_styles/mine.json", "{}");
  const auto before = tree(model_dir());
  auto files = model_files();
  // 200000 bytes in pieces of 1000 with 10 ms between them make 200 pieces, or about two seconds,
  // well above the limit of one second checked below.
  files["onnx/vocoder.onnx"] = std::string(200000, 'v');
  FakeHub hub;
  hub.add_repo("Quillmere/sorrely-3", pinned("sorrely-3"), files);
  hub.pace_file("onnx/vocoder.onnx", 1000, std::chrono::milliseconds(10));

  // One case for each stage at which the callback can be asked, from before the listing to after a
  // finished file.
  struct Case {
    const char *name;
    std::function<bool(const hub::DownloadEvent &)> stop_at;
  } cases[] = {
      {"at the start", [](const hub::DownloadEvent &e) { return e.kind == Kind::Begin; }},
      {"during the listing", [](const hub::DownloadEvent &e) { return e.kind == Kind::Listing; }},
      {"as a file starts",
       [](const hub::DownloadEvent &e) {
         // Indexes start at 0, so this is the third file; two have been written by then and must
         // be cleaned up.
         return e.kind == Kind::FileProgress && e.file_index == 2;
       }},
      {"in the middle of a file",
       [](const hub::DownloadEvent &e) {
         // Past 5000 of 200000 bytes, so the transfer is certainly running and has to be aborted
         // from inside libcurl.
         return e.file == "onnx/vocoder.onnx" && e.bytes_done > 5000;
       }},
      {"after a file", [](const hub::DownloadEvent &e) { return e.kind == Kind::FileDone; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    // Turned round: stop_at says when to stop, while a progress callback returns true to go on.
    log.answer = [&c](const hub::DownloadEvent &e) { return !c.stop_at(e); };
    auto options = options_for(hub);
    options.progress = log.callback();
    const auto started = std::chrono::steady_clock::now();
    // The cancellation must arrive as its own type, so that a caller can tell it from a failed
    // download.
    EXPECT_THROW(download_model(model_dir(), "sorrely-3", options), hub::DownloadCancelled);
    // Shows that a stop breaks off the transfer and does not wait for the file to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
        << "the paced file would take two seconds";
    EXPECT_EQ(tree(model_dir()), before);
    EXPECT_FALSE(fs::exists(temp_dir()));
    ASSERT_FALSE(log.events.empty());
    // End is sent after a stop as well, with ok false, so a display can always be closed.
    EXPECT_EQ(log.events.back().kind, Kind::End);
    EXPECT_FALSE(log.events.back().ok);
  }
}

TEST_F(DownloadModelTest, WaitingForAnotherDownloadCanBeStopped) {
  using Kind = hub::DownloadEvent::Kind;
  // The parent has to exist before it can be opened and locked.
  fs::create_directories(model_dir().parent_path());
  // Another process's download, as far as the lock on the parent folder tells.
  const int other = ::open(model_dir().parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(other, 0);
  // flock locks belong to the open file description, so a lock taken through this descriptor also
  // blocks another open of the same folder in this process. That is why no second process is
  // needed.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EventLog log;
  // Goes on until the download reports that it is waiting, then stops it; without this answer the
  // call would wait for a lock that the test itself holds.
  log.answer = [](const hub::DownloadEvent &e) { return e.kind != Kind::Waiting; };
  auto options = options_for(hub_);
  options.progress = log.callback();
  EXPECT_THROW(download_model(model_dir(), "sorrely-3", options), hub::DownloadCancelled);
  ::close(other);
  // Neither a model folder nor a request: the lock is waited for before anything is fetched or put
  // in place.
  EXPECT_FALSE(fs::exists(model_dir()));
  EXPECT_TRUE(hub_.requests().empty());
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events.back().kind, Kind::End);
}

TEST_F(DownloadModelTest, UnknownModelIsRejectedBeforeAnyRequest) {
  // A ValueError and not the RuntimeError of a failed download, because the name is looked up
  // before the hub is contacted.
  EXPECT_THROW(download_model(model_dir(), "sorrely-9", options_for(hub_)), ValueError);
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_FALSE(fs::exists(model_dir()));
}

} // namespace
} // namespace sorrely
