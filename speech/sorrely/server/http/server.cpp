#include "sorrely/server/http/server.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "sorrely/base/log.h"
#include "sorrely/server/http/open_file_limit.h"
#include "sorrely/server/http/session.h"

namespace sorrely::server::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr int kListenBacklog = 1024;
// At the open-file limit, accepting waits this long when it could make room by closing idle
// connections, and longer when it could not: it never spins.
constexpr auto kRetryAfterShedding = std::chrono::milliseconds(2);
constexpr auto kRetryWhenFull = std::chrono::milliseconds(100);

bool out_of_descriptors(const error_code &ec) {
  return ec == net::error::no_descriptors || ec.value() == ENFILE ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

// Closes the connections that have waited longest for their next request (a quarter of them, at
// least one), which HTTP lets a server close at any time. The number asked to close.
std::size_t shed_idle(SessionRegistry &registry) {
  std::vector<std::shared_ptr<Session>> chosen;
  {
    std::lock_guard lock(registry.mutex);
    const std::size_t count = std::max<std::size_t>(1, registry.idle.size() / 4);
    for (const auto &weak : registry.idle) {
      if (chosen.size() == count)
        break;
      if (auto session = weak.lock())
        chosen.push_back(std::move(session));
    }
  }
  for (const auto &session : chosen)
    session->shed_if_idle();
  return chosen.size();
}

// Handlers hold the core by plain pointer: they only run inside Server::run, and those the I/O
// context still holds when the server goes are destroyed with it.
void accept_next(Server::Core *core) {
  core->acceptor.async_accept(
      net::make_strand(core->ioc), [core](const error_code &ec, tcp::socket socket) {
        if (core->stopping || ec == net::error::operation_aborted || !core->acceptor.is_open())
          return;
        if (ec) {
          if (!out_of_descriptors(ec)) {
            accept_next(core);
            return;
          }
          const bool shed = shed_idle(*core->registry) > 0;
          core->accept_retry.expires_after(shed ? kRetryAfterShedding : kRetryWhenFull);
          core->accept_retry.async_wait([core](const error_code &wait_ec) {
            if (!wait_ec && !core->stopping)
              accept_next(core);
          });
          return;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(*core, std::move(socket))->start();
        accept_next(core);
      });
}

tcp::endpoint endpoint_for(net::io_context &ioc, const std::string &host, int port) {
  error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (!ec)
    return {address, static_cast<unsigned short>(port)};
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec || results.empty())
    throw std::runtime_error(ec ? ec.message() : "no address");
  return *results.begin();
}

} // namespace

Server::Server(Service &service, const ConnectionLimits &limits)
    : core_(std::make_unique<Core>(service, limits)) {}

Server::~Server() {
  stop();
  core_->work.stop();
}

const ConnectionLimits &Server::limits() const { return core_->limits; }

int Server::bind(const std::string &host, int port) {
  raise_open_file_limit();
  try {
    const tcp::endpoint endpoint = endpoint_for(core_->ioc, host, port);
    auto &acceptor = core_->acceptor;
    acceptor.open(endpoint.protocol());
    // Address reuse for restarts, but no port sharing: a second server on a taken port must
    // fail to bind rather than split the traffic.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(kListenBacklog);
    return acceptor.local_endpoint().port();
  } catch (const std::exception &e) {
    error_code ignored;
    core_->acceptor.close(ignored);
    throw std::runtime_error(e.what());
  }
}

void Server::run() {
  accept_next(core_.get());
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < core_->limits.io_threads; ++i)
    threads.emplace_back([core = core_.get()] { core->ioc.run(); });
  core_->ioc.run();
  for (auto &thread : threads)
    thread.join();
  // Work still running learns that its clients have gone and ends at its next step.
  core_->work.stop();
}

void Server::stop() {
  if (core_->stopping.exchange(true))
    return;
  net::post(core_->ioc, [core = core_.get()] {
    error_code ignored;
    core->acceptor.close(ignored);
    core->accept_retry.cancel();
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(core->registry->mutex);
      for (const auto &weak : core->registry->sessions) {
        if (auto session = weak.lock())
          open.push_back(std::move(session));
      }
    }
    for (const auto &session : open)
      session->close_from_outside();
  });
}

bool Server::post_work(std::function<void()> job) { return core_->work.try_post(std::move(job)); }

std::size_t Server::connections() const {
  std::lock_guard lock(core_->registry->mutex);
  return core_->registry->sessions.size();
}

} // namespace sorrely::server::http
