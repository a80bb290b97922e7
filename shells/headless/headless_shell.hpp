#pragma once
// The shell without windows: a loopback HTTP server for the embedded page and one WebSocket,
// /ipc, that carries calls, replies and events. A random token from the page address's
// fragment opens the socket; Host must name the listening address and Origin the page's own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shells/shell.hpp"

namespace kembry::shells {

// What connections may hold. Only a page with the token opens a socket, but anything on the
// machine can connect: connections that have not shown the token are few and short-lived, and
// a page that stops reading cannot grow the core's memory.
struct HeadlessLimits {
  // Each request, response and socket handshake must be done by then, else the connection is
  // closed; also the longest wait for a closing handshake. A page's HTTP connection idle for
  // this long is closed too (browsers open another).
  std::chrono::milliseconds handshake_timeout{10'000};
  // Connections that have not shown the token; past it the oldest is closed.
  std::size_t max_pending = 64;
  // Replies and events waiting behind the message being sent to one page; past it the page's
  // socket is closed with 1008 and what it was owed is dropped.
  std::size_t max_unsent_bytes = 8 * 1024 * 1024;
  // Out of descriptors with no pending connection to close: accepting waits this long.
  std::chrono::milliseconds accept_backoff{250};
};

struct HeadlessOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::filesystem::path> ready_file;
  HeadlessLimits limits;
};

// "127.0.0.1:PORT" or "localhost:PORT"; only loopback is served.
std::expected<std::uint16_t, std::string> parse_listen_address(std::string_view text);

// Host headers the server answers: 127.0.0.1:PORT and localhost:PORT.
bool headless_host_allowed(std::string_view host, std::uint16_t port);
// The socket is opened only by the page's own origin, http://{Host}.
bool headless_origin_allowed(std::string_view origin, std::string_view host);

class HeadlessShell {
 public:
  explicit HeadlessShell(ShellDeps deps);
  ~HeadlessShell();
  // Binds, writes the page address (with the token) to the ready file and standard output,
  // and serves until an exit signal (ShellDeps::exit_signal_fd) or a restart request.
  std::expected<ShellExit, std::string> run(const HeadlessOptions& options);
  // A second start handed over; there is no window to show.
  void on_hand_over(platform::HandOver message);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kembry::shells
