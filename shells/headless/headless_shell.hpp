#pragma once
// The shell without windows: a loopback HTTP server for the embedded page and one WebSocket,
// /ipc, that carries calls, replies and events. A random token from the page address's
// fragment opens the socket; Host must name the listening address and Origin the page's own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shells/shell.hpp"

namespace kembry::shells {

struct HeadlessOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::filesystem::path> ready_file;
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
  // and serves until SIGTERM, SIGINT, SIGHUP or a restart request.
  std::expected<ShellExit, std::string> run(const HeadlessOptions& options);
  // A second start handed over; there is no window to show.
  void on_hand_over(platform::HandOver message);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kembry::shells
