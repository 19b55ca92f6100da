#pragma once

// Ctrl-C on the command line. It ends the program at once with status 130 and the line
// "⚠️  Interrupted by user": inference and playback cannot be unwound from a signal handler,
// and nothing they leave behind matters. A model download is the exception: from its start to its
// end an interrupt only asks it to stop, so that it removes its temporary folder and leaves the
// model folder as it was; the program then ends the same way.

#include "sorrely/config/hub.h"

namespace sorrely::cli {

void install_interrupt_handler();

// Where the interrupt line goes: standard output, or standard error while standard output
// carries audio.
void set_interrupt_message_fd(int fd);

// `show` (may be empty) with the download's Ctrl-C handling around it: the result answers "stop"
// once an interrupt has come, and at the download's End ends the program if one did.
hub::ProgressCallback interruptible(hub::ProgressCallback show);

} // namespace sorrely::cli
