#pragma once
// One running instance per user: a lock on a file, plus a Unix socket over which a second
// start hands its arguments and folder to the first. Both live in $XDG_RUNTIME_DIR/kembry, or
// in a private 0700 folder under /tmp when that is unset. Only peers of our own uid are heard.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kembry::platform {

struct HandOver {
  std::vector<std::string> argv;
  std::string cwd;
  std::string activation_token;  // XDG_ACTIVATION_TOKEN / DESKTOP_STARTUP_ID of the second start
};

// One JSON line; decode refuses anything else.
std::string encode_hand_over(const HandOver& message);
std::optional<HandOver> decode_hand_over(std::string_view line);

// The folder of the lock and the socket, created 0700; refused when it is not ours.
std::expected<std::filesystem::path, std::string> instance_folder();

// For a start that will not run itself (its arguments do not parse): hands `mine` to a
// running instance. False when none runs; the lock is only looked at, never taken.
std::expected<bool, std::string> hand_over_if_running(const std::filesystem::path& folder, std::string_view identifier,
                                                     const HandOver& mine);

class SingleInstance {
 public:
  using Callback = std::function<void(HandOver)>;

  // The guard of the first instance, or nullptr when a running instance took `mine` (the
  // caller then ends with status 0). `folder` is where the lock and the socket live. While the
  // holder of the lock does not answer (still setting up, or ending), both are tried again
  // for a bounded time.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(const std::filesystem::path& folder,
                                                                            std::string_view identifier,
                                                                            const HandOver& mine);
  ~SingleInstance();  // stops listening and removes the socket; the lock goes with the descriptor
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Hand-overs are delivered to `callback` on the guard's own thread, one at a time.
  void start(Callback callback);
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void serve();
  struct Thread;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::filesystem::path socket_path_;
  Callback callback_;
  std::unique_ptr<Thread> thread_;
};

}  // namespace kembry::platform
