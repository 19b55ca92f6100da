// The product's parts: the GTK shell, the real audio host and capture service, the desktop's
// opener and the speech client.

#include <cstdio>
#include <cstdlib>

#include "app/application.h"
#include "platform/audio_host.h"
#include "platform/capture_service.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/process/xdg_opener.h"
#include "speech_client/tts_local.h"

namespace fernwick::app {

AssemblyOptions AssemblyOptions::product() {
  AssemblyOptions options;
  options.make_shell = platform::make_gtk_shell;
  options.make_audio_host = platform::make_default_audio_host;
  options.make_capture_service = platform::make_default_capture_service;
  options.opener = platform::make_default_opener();
  options.config = Configuration::build_time();
  options.tts = speech_client::tts_local;
  return options;
}

void run() {
  auto assembled = Application::assemble(AssemblyOptions::product());
  if (!assembled) {
    std::fprintf(stderr, "%s\n", assembled.error().c_str());
    std::exit(101);
  }
  (*assembled)->run();
}

} // namespace fernwick::app
