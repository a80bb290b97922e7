#include "platform/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "platform/process.hpp"

namespace kembry::platform {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` until the deadline; false when the time is up.
std::expected<bool, std::string> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

// "HTTP/1.1 200 OK" → 200.
std::expected<int, std::string> parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::unexpected("invalid response");
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::unexpected("invalid response");
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return std::unexpected("invalid response");
    code = code * 10 + (c - '0');
  }
  if (line.size() > space + 4 && line[space + 4] != ' ') return std::unexpected("invalid response");
  return code;
}

}  // namespace

std::expected<int, std::string> loopback_http_get_status(std::uint16_t port, std::string_view path,
                                                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected(os_error_text(errno));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
    auto ready = wait_ready(sock.get(), POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected("timed out");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error_text(errno));
    if (err != 0) return std::unexpected(os_error_text(err));
  }

  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                                    path, port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = wait_ready(sock.get(), POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected("timed out");
      continue;
    }
    return std::unexpected(os_error_text(errno));
  }

  // Only the status line matters; a line longer than this is no HTTP server of ours.
  std::string head;
  char buf[512];
  while (head.find("\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n > 0) {
      head.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected("invalid response");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto ready = wait_ready(sock.get(), POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected("timed out");
      continue;
    }
    return std::unexpected(os_error_text(errno));
  }
  auto end = head.find("\r\n");
  if (end == std::string::npos) return std::unexpected("invalid response");
  return parse_status_line(std::string_view(head).substr(0, end));
}

}  // namespace kembry::platform
