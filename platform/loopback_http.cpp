#include "platform/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>
#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace kembry::platform {
namespace {

using Clock = std::chrono::steady_clock;

using Socket = UniqueFd;

// Waits for `events` until the deadline; "timed out" when the time is up.
std::expected<void, std::string> wait_ready(int fd, short events, Clock::time_point deadline) {
  // The remaining time is recomputed on each pass, so a poll that returns 0 or is interrupted by a
  // signal (EINTR) leads back here and ends as "timed out" once the deadline has passed.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected("timed out");
    pollfd p{fd, events, 0};
    // poll takes an int timeout, so the wait is capped at 2^30 ms. The loop then polls again with
    // whatever time is left.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

// One recv on the non-blocking socket, waiting for data until the deadline; 0 when the peer
// closed.
std::expected<std::size_t, std::string> receive(int fd, char* buf, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    // A return of 0 is passed through unchanged; callers read it as the peer having closed the
    // stream.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error_text(errno));
    // The socket had no data (EAGAIN), so this waits for readability within the deadline and then
    // tries recv again.
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return std::unexpected(ready.error());
  }
}

// "HTTP/1.1 200 OK" → 200.
std::expected<int, std::string> parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::unexpected("invalid response");
  auto space = line.find(' ');
  // Three status digits must follow the first space. "HTTP/1.1 200 OK" has its space at 8, so it
  // needs at least 12 characters, and the digits at 9..11 give 200.
  if (space == std::string_view::npos || line.size() < space + 4) return std::unexpected("invalid response");
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return std::unexpected("invalid response");
    code = code * 10 + (c - '0');
  }
  // After the code comes either the end of the line or a space: "HTTP/1.1 200" is accepted, while
  // "HTTP/1.1 2000" is refused.
  if (line.size() > space + 4 && line[space + 4] != ' ') return std::unexpected("invalid response");
  return code;
}

}  // namespace

namespace {

// Connects and sends the request; the socket is ready for the reply.
std::expected<Socket, std::string> send_get(std::uint16_t port, std::string_view path, Clock::time_point deadline) {
  // The socket is non-blocking from the start, so connect, send and recv never block; every wait
  // goes through wait_ready and its deadline.
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected(os_error_text(errno));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS means the connect has started but not finished. The socket becomes writable when
    // it completes, and SO_ERROR then holds the outcome, for example a refused connection.
    if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
    if (auto ready = wait_ready(sock.get(), POLLOUT, deadline); !ready) return std::unexpected(ready.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error_text(errno));
    if (err != 0) return std::unexpected(os_error_text(err));
  }

  // "Connection: close" asks the server to close after its reply, which lets loopback_http_get
  // treat end of stream as end of reply.
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                                    path, port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a send to a peer that has already closed fail with an error instead of
    // raising SIGPIPE.
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = wait_ready(sock.get(), POLLOUT, deadline); !ready) return std::unexpected(ready.error());
      continue;
    }
    return std::unexpected(os_error_text(errno));
  }
  return sock;
}

// The body of a "Transfer-Encoding: chunked" reply; nullopt when it is cut short or malformed.
std::optional<std::string> decode_chunked(std::string_view data) {
  std::string out;
  while (true) {
    // Each chunk starts with a hex size line. "5\r\nhello\r\n0\r\n\r\n" decodes to "hello". Chunk
    // extensions after ';' are dropped, and a size of 0 ends the body without reading any
    // trailers.
    auto line_end = data.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    auto digits = data.substr(0, line_end);
    auto semi = digits.find(';');
    if (semi != std::string_view::npos) digits = digits.substr(0, semi);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    // from_chars stops at the first non-hex character and does not fail on it, so only an empty or
    // wholly non-hex size is refused here.
    if (ec != std::errc{} || digits.empty()) return std::nullopt;
    data.remove_prefix(line_end + 2);
    if (size == 0) return out;
    // The chunk's data must be present together with the two bytes after it. Those two bytes are
    // skipped without being checked.
    if (data.size() < size + 2) return std::nullopt;
    out.append(data.substr(0, size));
    data.remove_prefix(size + 2);
  }
}

bool header_has(std::string_view head, std::string_view name, std::string_view value) {
  std::string lower;
  // The whole head is lowercased, so header names match in any case. `name` and `value` must
  // therefore be given in lowercase.
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Searching for a CRLF before the name means only header lines can match, never the status line.
  // The header's value is found as a substring of its own line.
  auto at = lower.find(fmt::format("\r\n{}:", name));
  if (at == std::string::npos) return false;
  auto end = lower.find("\r\n", at + 2);
  return lower.substr(at, end - at).find(value) != std::string::npos;
}

}  // namespace

std::expected<int, std::string> loopback_http_get_status(std::uint16_t port, std::string_view path,
                                                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto connected = send_get(port, path, deadline);
  if (!connected) return std::unexpected(connected.error());
  Socket sock = std::move(*connected);

  // Only the status line matters; a line longer than this is no HTTP server of ours.
  std::string head;
  char buf[512];
  // Data is read until the first CRLF or until 8192 bytes have arrived. A peer that closes first
  // yields "invalid response", and so does a head that reaches the cap without a CRLF (checked
  // below).
  while (head.find("\r\n") == std::string::npos && head.size() < 8192) {
    auto n = receive(sock.get(), buf, sizeof buf, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected("invalid response");
    head.append(buf, *n);
  }
  auto end = head.find("\r\n");
  if (end == std::string::npos) return std::unexpected("invalid response");
  return parse_status_line(std::string_view(head).substr(0, end));
}

std::expected<HttpReply, std::string> loopback_http_get(std::uint16_t port, std::string_view path,
                                                       std::chrono::milliseconds limit, std::size_t max_bytes) {
  const auto deadline = Clock::now() + limit;
  auto connected = send_get(port, path, deadline);
  if (!connected) return std::unexpected(connected.error());
  Socket sock = std::move(*connected);

  // The request says "Connection: close", so the reply ends where the stream does.
  std::string data;
  char buf[4096];
  while (true) {
    auto n = receive(sock.get(), buf, sizeof buf, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
    // The size is checked after each append, so at most one 4096-byte read past max_bytes is
    // buffered before the reply is refused.
    if (data.size() > max_bytes) return std::unexpected("response too large");
  }
  auto line_end = data.find("\r\n");
  auto head_end = data.find("\r\n\r\n");
  // The reply must hold the blank line that ends the head. A body that is cut short is kept as it
  // is, except in chunked form.
  if (line_end == std::string::npos || head_end == std::string::npos) return std::unexpected("invalid response");
  auto status = parse_status_line(std::string_view(data).substr(0, line_end));
  if (!status) return std::unexpected(status.error());
  // The head keeps the CRLF that ends its last header line, so header_has can always find where
  // that line ends.
  std::string_view head = std::string_view(data).substr(0, head_end + 2);
  std::string_view rest = std::string_view(data).substr(head_end + 4);
  HttpReply reply{.status = *status, .body = {}};
  if (header_has(head, "transfer-encoding", "chunked")) {
    auto body = decode_chunked(rest);
    if (!body) return std::unexpected("invalid response");
    reply.body = std::move(*body);
  } else {
    // Without chunking, the body is everything after the blank line. Content-Length is not
    // consulted.
    reply.body = std::string(rest);
  }
  return reply;
}

}  // namespace kembry::platform
