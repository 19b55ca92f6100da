#pragma once

// Loopback TCP ports for tests: whether a fixed port is free, a port that was free a moment ago,
// and a plain client connection.

namespace tessra::test {

// Whether 127.0.0.1:port can be bound now (with SO_REUSEADDR, as servers bind).
bool loopback_port_free(int port);
// A port that the system handed out for 127.0.0.1 and that nothing listens on (it was bound and
// closed again, so another program may take it in between).
int free_loopback_port();
// A connected TCP socket to 127.0.0.1:port, or -1. The caller closes it.
int connect_loopback(int port);

} // namespace tessra::test
