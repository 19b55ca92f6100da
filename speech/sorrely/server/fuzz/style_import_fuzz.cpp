// The style import route over a real loopback connection, the way a page or a local process
// reaches it: the fuzzer's bytes are the request body, sent as a multipart form (boundary
// "fuzzboundary") when the first byte is even and as a JSON body otherwise. Every answer must be
// one of the route's own; a 500, a dropped connection or no answer within five seconds is a
// fault.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "sorrely/core/tts.h"
#include "sorrely/server/app.h"

namespace {

namespace fs = std::filesystem;
using namespace sorrely::server;

struct LiveServer {
  std::unique_ptr<App> app;
  int port = 0;

  LiveServer() {
    static const fs::path styles =
        fs::temp_directory_path() / ("style_import_fuzz." + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(styles, ignored);
    });
    auto tts = std::make_shared<const sorrely::TTS>(
        "sorrely-3", fs::path(TESSRA_TESTDATA_DIR) / "sorrely-small", false);
    AppOptions options;
    options.state = std::make_shared<ServerState>("sorrely-3", tts, styles);
    app = create_app(std::move(options));
    app->startup();
    port = app->bind("127.0.0.1", 0);
    std::thread([this] { app->serve(); }).detach();
  }
};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    std::abort();
  return fd;
}

// Sends the request and reads until the server closes the connection.
std::string exchange(int port, const std::string &request) {
  const int fd = connect_to(port);
  for (std::size_t done = 0; done < request.size();) {
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      break; // the server may answer and close before reading everything
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0)
      std::abort(); // no answer in time
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

LiveServer *server = nullptr; // lives as long as the process

} // namespace

// The inference runtime keeps a few small allocations of its own for the life of the process;
// they are not the route's and not caused by any input.
extern "C" const char *__lsan_default_suppressions() { return "leak:libonnxruntime\n"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  server = new LiveServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  const bool multipart = data[0] % 2 == 0;
  const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
  const std::string request =
      std::string("POST /v1/styles/import?overwrite=true HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
      (multipart ? "Content-Type: multipart/form-data; boundary=fuzzboundary\r\n"
                 : "Content-Type: application/json\r\n") +
      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const std::string answer = exchange(server->port, request);
  if (answer.rfind("HTTP/1.1 ", 0) != 0)
    std::abort();
  const int status = std::atoi(answer.c_str() + 9);
  if (status != 200 && status != 400 && status != 409 && status != 413)
    std::abort();
  return 0;
}
