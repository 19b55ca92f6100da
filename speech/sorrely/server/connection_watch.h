#pragma once

// Whether the client of a request is still there. A long handler (a synthesis, a stream) asks
// between two pieces of work and stops once its client has gone. The HTTP library gives
// handlers no handle on their connection, so the socket is found by the addresses the request
// arrived on.

#include <functional>

#include <httplib.h>

namespace sorrely::server {

// The socket of the connection `req` arrived on, or -1 when none of the process's sockets has
// its addresses (a request that did not come over TCP).
int connection_of(const httplib::Request &req);

// True when the peer of the connected socket `fd` has closed it (or shut down its sending side)
// or it has failed. Data the client sent ahead (a pipelined request) does not count. Never
// blocks.
bool client_has_gone(int fd);

// A stop hook for `req`, to be asked only while its handler runs (the socket stays open until
// then): true once its client has gone; never true when the connection cannot be found.
std::function<bool()> stop_when_client_leaves(const httplib::Request &req);

} // namespace sorrely::server
