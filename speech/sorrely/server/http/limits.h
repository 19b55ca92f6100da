#pragma once

// Time and size bounds of the server's connections, and the sizes of its thread pools.

#include <chrono>
#include <cstddef>

namespace sorrely::server::http {

struct ConnectionLimits {
  // The request line and headers must be complete this long after their first byte; a request
  // still incomplete then is answered 408.
  std::chrono::milliseconds head_timeout{10000};
  // The body must be complete this long after the end of the head.
  std::chrono::milliseconds body_timeout{60000};
  // A connection may wait this long for its next request (or its first).
  std::chrono::milliseconds idle_timeout{5000};
  // A client that takes nothing of an answer for this long is dropped (and a stream's work
  // stops).
  std::chrono::milliseconds write_timeout{10000};
  // After an answer that ends the connection, the client's further bytes are read and dropped
  // for at most this long before the socket is closed, so that the answers already written reach
  // it rather than a reset.
  std::chrono::milliseconds linger_timeout{2000};
  // A head that grows past this without ending is refused (431).
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t keep_alive_max_requests = 1000;
  // Threads that read and write every connection, asynchronously. One: it does little per
  // request (bodies are parsed, and syntheses run, on the work queue), and a second
  // one costs more in locking and in taking a core from the clients and the engine than it gives
  // (health from 64 connections on 2 cores: about 50000 requests/s with one, 40000 with two).
  std::size_t io_threads = 1;
  // Threads of the work queue (validation, synthesis, imports). A synthesis waits for the engine
  // on one of them, so there are a few more than the one engine.
  std::size_t worker_threads = 8;
  // Jobs waiting for a worker; beyond them a request is answered 503 at once.
  std::size_t max_waiting_jobs = 256;
  // Request bodies held at once, from their head until their exchange is over: a declared length
  // counts from the head, a chunked body as much as its route allows. A body that does not fit
  // beside the others is answered 503 before it is read (one body alone always fits, up to its
  // route's limit).
  std::size_t max_buffered_body_bytes = 256u * 1024 * 1024;
};

} // namespace sorrely::server::http
