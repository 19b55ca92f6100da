#pragma once

// Restarting the clock of an idle sink whose monitor has just gained a recording stream.

#include <chrono>
#include <string>

#include "platform/pulse/pulse_connection.h"

namespace fernwick::platform::pulse {

// An idle sink renders ahead by as much latency as its clients allow: two seconds when nobody
// asks for less. A recording of its monitor that asks for less does not make it render again,
// so the recording receives nothing until the sink's clock has caught up, and whatever played
// meanwhile never reaches it. Suspending and resuming the idle sink (nothing is playing, so
// nothing is heard) restarts its clock under the recording's latency. A source that is not a
// monitor, a sink that is playing or suspended, and a server that does not answer are left as
// they are. Call with the loop lock held.
void wake_idle_sink_of_monitor(PulseConnection &connection, const std::string &source,
                               std::chrono::milliseconds timeout);

} // namespace fernwick::platform::pulse
