#pragma once

// The program's fifteen commands: name lookup, argument decoding in each command's argument
// order, and where each body runs. The small commands answer on the main thread before dispatch
// returns; tts_local runs on the worker pool and answers when its exchange is done. The library
// file commands and the audio commands, whose work grows with the page's data, and open_url,
// which waits for the opener program, run on one serial worker per group (decoding included),
// so that each group takes effect and answers in call order while the main thread stays free.

#include <functional>
#include <string>

#include "app/serial_worker.h"
#include "app/worker_pool.h"
#include "platform/event_sink.h"
#include "platform/page_call.h"
#include "platform/process/opener.h"
#include "platform/result.h"

namespace fernwick::audio {
class AudioEngine;
}
namespace fernwick::system_capture {
class SystemCapture;
}

namespace fernwick::app {

// The blocking body of tts_local (the speech client's, or a stand-in in tests): the spoken text
// as a base64 WAV file.
using TtsBody = std::function<Result<std::string>(const std::string &text, const std::string &voice,
                                                  const std::string &lang, float speed)>;

// The library file's bodies: the user's real file, or stand-ins in tests that need to hold one.
struct LibraryFileBodies {
  std::function<Result<Json>(const std::string &json)> save;
  std::function<Result<Json>()> load;
  std::function<Result<Json>()> stat;

  static LibraryFileBodies real();
};

// What the commands reach; everything outlives the dispatcher, whose workers finish their running
// job when it is destroyed.
struct Services {
  audio::AudioEngine &audio;
  system_capture::SystemCapture &system_capture;
  platform::EventSink events; // the page's events, for system capture
  platform::Opener &opener;
  WorkerPool &pool;
  TtsBody tts;
  LibraryFileBodies library_file = LibraryFileBodies::real();
};

class Dispatcher {
public:
  explicit Dispatcher(Services services) : services_(std::move(services)) {}

  // Runs the named command for an already admitted call. Returns false, without answering,
  // when no command has exactly this name. Main thread.
  bool dispatch(platform::PageCall call, const platform::Responder &respond);

  struct Entry;

private:
  friend struct Commands;
  Services services_;
  // Declared last: destroyed first, while everything their jobs use still exists.
  SerialWorker opener_worker_;
  SerialWorker library_file_worker_;
  SerialWorker audio_worker_;
};

} // namespace fernwick::app
