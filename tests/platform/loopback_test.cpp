/*
 * Tests the loopback HTTP status client and the port probe against real sockets on the local
 * machine. Listener binds an ephemeral port, and OneShotServer runs a thread that accepts one
 * connection, records the request head, may wait, then sends its reply and closes first. Setting
 * closing under the mutex and notifying ends a hold early, which lets a test with a long hold
 * finish as soon as its checks are done.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/loopback_http.hpp"
#include "platform/port_probe.hpp"

using namespace kembry;
using namespace std::chrono_literals;

namespace {

// A listener on 127.0.0.1 (or 0.0.0.0) at an ephemeral port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // The zeroed address leaves port 0, so the kernel picks a free port, which is then read back
  // with getsockname.
  explicit Listener(in_addr_t address = INADDR_LOOPBACK, bool reuse_address = false) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Only the TIME_WAIT test asks for SO_REUSEADDR.
    if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Serves one connection: records the request head, then sends `reply` (or nothing, holding the
// connection until `hold` passes or the test ends) and closes it first, as a server does.
struct OneShotServer {
  Listener listener;
  std::string request;
  std::mutex mutex;
  std::condition_variable cv;
  bool closing = false;
  std::thread thread;
  // An empty reply sends nothing and simply closes after the hold.
  OneShotServer(std::string reply, std::chrono::milliseconds hold = 0ms) {
    thread = std::thread([this, reply = std::move(reply), hold] {
      int fd = ::accept(listener.fd, nullptr, nullptr);
      char buf[2048];
      // Reads until the blank line that ends the head, or until the peer closes or fails.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      if (hold > 0ms) {
        std::unique_lock lock(mutex);
        // Waits for the hold to pass or for the destructor to set closing.
        cv.wait_for(lock, hold, [this] { return closing; });
      }
      // MSG_NOSIGNAL keeps a client that already left from raising SIGPIPE.
      if (!reply.empty()) (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  // Without the notify first, a 60 s hold would keep the join waiting for the full hold.
  ~OneShotServer() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    cv.notify_all();
    join();
  }
};

}  // namespace

TEST(LoopbackHttp, ReadsTheStatusLineOnly) {
  // Only the status line counts: a body cut short still gives 200, while a two-digit code, a
  // non-HTTP banner or a line with no CRLF is refused.
  const std::pair<const char*, std::expected<int, std::string>> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{", 200},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n", 503},
      {"HTTP/1.1 204\r\n\r\n", 204},
      {"HTTP/1.1 20 OK\r\n\r\n", std::unexpected("invalid response")},
      {"SSH-2.0-OpenSSH\r\n", std::unexpected("invalid response")},
      {"HTTP/1.1 200 OK", std::unexpected("invalid response")},  // closed before the line ended
  };
  for (const auto& [reply, expected] : cases) {
    OneShotServer server(reply);
    auto status = platform::loopback_http_get_status(server.listener.port, "/health", 2s);
    EXPECT_EQ(status, expected) << reply;
  }
}

// The proxy variables point at another local port; the request must still reach the server
// unchanged.
TEST(LoopbackHttp, SendsAPlainGetToTheLoopbackAddressWhateverTheProxySettings) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  {
    OneShotServer server("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(platform::loopback_http_get_status(server.listener.port, "/health", 2s), 200);
    // The server thread writes request, so it is read only after the join.
    server.join();
    EXPECT_EQ(server.request, fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                                   server.listener.port));
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
}

TEST(LoopbackHttp, RefusedAndSilentServers) {
  std::uint16_t closed_port;
  {
    // Closing the listener frees the port, so connecting to it is refused.
    Listener l;
    closed_port = l.port;
  }
  auto refused = platform::loopback_http_get_status(closed_port, "/health", 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");

  // The silent server holds for 60 s; the client must give up on its own 200 ms limit, well under
  // the 30 s bound.
  OneShotServer silent("", 60s);
  auto started = std::chrono::steady_clock::now();
  auto silence = platform::loopback_http_get_status(silent.listener.port, "/health", 200ms);
  ASSERT_FALSE(silence);
  EXPECT_EQ(silence.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the client waited for the server to close";
}

TEST(PortProbe, BusyWhileAListenerHoldsThePortFreeAfterwardsDespiteTimeWait) {
  Listener loopback;
  EXPECT_FALSE(platform::loopback_port_free(loopback.port));
  // A listener on every address also makes the loopback port busy.
  Listener any(INADDR_ANY);
  EXPECT_FALSE(platform::loopback_port_free(any.port));

  // A server (which, like llama-server, sets SO_REUSEADDR) that closed a client connection
  // first leaves it in TIME_WAIT on its own port.
  Listener server(INADDR_LOOPBACK, true);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The server closes first, so the client sees end of stream and the server's side of the
  // connection stays in TIME_WAIT.
  int accepted = ::accept(server.fd, nullptr, nullptr);
  ::close(accepted);
  char byte;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  ::close(client);
  server.close();
  EXPECT_TRUE(platform::loopback_port_free(server.port));
}
