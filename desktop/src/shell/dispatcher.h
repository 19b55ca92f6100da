#pragma once

// The program's fifteen commands: name lookup, argument decoding in each command's argument
// order, and where each body runs. Main-thread commands answer before dispatch returns;
// tts_local runs on the worker pool and answers when its exchange is done.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process/opener.h"
#include "platform/shell.h"
#include "shell/app_handle.h"
#include "shell/worker_pool.h"

namespace fernwick::shell {

// The blocking body of tts_local (the speech client's, or a stand-in in tests).
using TtsBody = std::function<CommandResult(const std::string &text, const std::string &voice,
                                            const std::string &lang, float speed)>;

class Dispatcher {
public:
  Dispatcher(AppHandle &app, platform::Opener &opener, WorkerPool &pool, TtsBody tts);

  // Runs the named command for an already admitted call. Returns false, without answering,
  // when no command has exactly this name.
  bool dispatch(const platform::PageCall &call, const platform::Responder &respond);

  static const std::array<std::string_view, 15> &command_names();

  struct Entry;

private:
  friend struct Commands;
  AppHandle &app_;
  platform::Opener &opener_;
  WorkerPool &pool_;
  TtsBody tts_;
};

} // namespace fernwick::shell
