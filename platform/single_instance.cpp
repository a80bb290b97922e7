#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace kembry::platform {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr std::string_view kAck = "ok\n";

std::string errno_text(std::string_view what) { return std::string(what) + ": " + os_error_text(errno); }

// A folder that only we can enter: created 0700, or an existing one owned by us, not a link,
// with no access for others.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(dir.string()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(dir.string() + ": not a private folder of this user");
  }
  return {};
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// Reads until a line ends, the peer closes, the limit is reached or `timeout` passes.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (data.size() <= kMaxMessage) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, std::size_t(n));
    if (auto nl = data.find('\n'); nl != std::string::npos) return data.substr(0, nl);
  }
  return std::nullopt;
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// How long a start keeps trying while another instance holds the lock but does not answer
// yet: it may still be setting up, or on its way out (the lock then comes free).
constexpr auto kHandOverLimit = std::chrono::seconds(30);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// The lock is an open file description lock: it can be asked about without being taken, so a
// start that only hands over never holds it for a moment and crowds out a real first start.
struct flock whole_file(short type) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

enum class LockState { taken, held_elsewhere, failed };

LockState try_lock(int fd) {
  struct flock l = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return LockState::taken;
  return errno == EAGAIN || errno == EACCES ? LockState::held_elsewhere : LockState::failed;
}

// True when another open description holds the lock; nullopt when that cannot be told.
std::optional<bool> held_elsewhere(int fd) {
  struct flock l = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return std::nullopt;
  return l.l_type != F_UNLCK;
}

enum class Delivery { delivered, not_listening, no_answer };

// One attempt to deliver `mine` and get the acknowledgement before `deadline`.
Delivery deliver(const std::filesystem::path& path, const HandOver& mine,
                 std::chrono::steady_clock::time_point deadline, std::string& last_error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    last_error = errno_text("socket");
    return Delivery::not_listening;
  }
  // A full backlog makes connect wait; bounded, then tried again.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  auto addr = socket_address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    last_error = errno_text(path.string());
    ::close(fd);
    return Delivery::not_listening;
  }
  bool sent = send_all(fd, encode_hand_over(mine) + "\n");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto ack = sent ? read_line(fd, std::max(left, std::chrono::milliseconds(1))) : std::nullopt;
  ::close(fd);
  if (ack && *ack + "\n" == kAck) return Delivery::delivered;
  last_error = "the running instance did not answer";
  return Delivery::no_answer;
}

std::expected<int, std::string> open_lock_file(const std::filesystem::path& lock_path) {
  // Close-on-exec: a restart by exec must not carry the lock into the new image.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(lock_path.string()));
  return fd;
}

// The lock file and socket of `identifier` in `folder`, the lock file open (not yet locked).
struct InstanceFiles {
  std::filesystem::path lock_path;
  std::filesystem::path sock_path;
  int lock_fd = -1;
};

std::expected<InstanceFiles, std::string> open_instance_files(const std::filesystem::path& folder,
                                                              std::string_view identifier) {
  InstanceFiles files{folder / (std::string(identifier) + ".lock"), folder / (std::string(identifier) + ".sock")};
  if (files.sock_path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(files.sock_path.string() + ": path too long");
  }
  auto opened = open_lock_file(files.lock_path);
  if (!opened) return std::unexpected(opened.error());
  files.lock_fd = *opened;
  return files;
}

}  // namespace

std::string encode_hand_over(const HandOver& message) {
  nlohmann::json j;
  j["argv"] = message.argv;
  j["cwd"] = message.cwd;
  j["activation_token"] = message.activation_token;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HandOver> decode_hand_over(std::string_view line) {
  try {
    auto j = read_json(line);
    if (!j.is_object() || !j.contains("argv") || !j["argv"].is_array() || !j.contains("cwd") ||
        !j["cwd"].is_string()) {
      return std::nullopt;
    }
    HandOver out;
    for (const auto& a : j["argv"]) {
      if (!a.is_string()) return std::nullopt;
      out.argv.push_back(a.get<std::string>());
    }
    out.cwd = j["cwd"].get<std::string>();
    if (auto t = j.find("activation_token"); t != j.end()) {
      if (!t->is_string()) return std::nullopt;
      out.activation_token = t->get<std::string>();
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<std::filesystem::path, std::string> instance_folder() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    base = std::filesystem::path(xdg) / "kembry";
  } else {
    base = std::filesystem::path("/tmp") / ("kembry-" + std::to_string(::getuid()));
  }
  if (auto ok = ensure_private_folder(base); !ok) return std::unexpected(ok.error());
  return base;
}

struct SingleInstance::Thread {
  std::thread thread;
};

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                                   std::string_view identifier,
                                                                                   const HandOver& mine) {
  auto files = open_instance_files(folder, identifier);
  if (!files) return std::unexpected(files.error());
  const auto& [lock_path, sock_path, lock_fd] = *files;
  // Either the lock is ours, or the instance holding it takes the hand-over. It may not listen
  // yet, or may be ending: keep trying both for a while.
  const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
  std::string last_error;
  for (;;) {
    auto state = try_lock(lock_fd);
    if (state == LockState::taken) break;
    if (state == LockState::failed) {
      auto text = lock_path.string() + ": " + os_error_text(errno);
      ::close(lock_fd);
      return std::unexpected(text);
    }
    if (deliver(sock_path, mine, deadline, last_error) == Delivery::delivered) {
      ::close(lock_fd);
      return std::unique_ptr<SingleInstance>();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      return std::unexpected(last_error);
    }
    std::this_thread::sleep_for(kRetryPause);
  }

  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  guard->lock_fd_ = lock_fd;
  guard->socket_path_ = sock_path;
  // A socket left by an instance that crashed; the lock proves nobody listens on it.
  ::unlink(sock_path.c_str());
  guard->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (guard->listen_fd_ < 0) return std::unexpected(errno_text("socket"));
  auto addr = socket_address(sock_path);
  mode_t old_mask = ::umask(077);
  int bound = ::bind(guard->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(errno_text(sock_path.string()));
  if (::listen(guard->listen_fd_, 64) != 0) return std::unexpected(errno_text("listen"));
  guard->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (guard->wake_fd_ < 0) return std::unexpected(errno_text("eventfd"));
  return guard;
}

std::expected<bool, std::string> hand_over_if_running(const std::filesystem::path& folder, std::string_view identifier,
                                                     const HandOver& mine) {
  auto files = open_instance_files(folder, identifier);
  if (!files) return std::unexpected(files.error());
  const auto& [lock_path, sock_path, opened_fd] = *files;
  UniqueFd lock_fd(opened_fd);
  const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
  std::string last_error;
  for (;;) {
    auto held = held_elsewhere(lock_fd.get());
    if (!held) return std::unexpected(lock_path.string() + ": " + os_error_text(errno));
    if (!*held) return false;
    if (deliver(sock_path, mine, deadline, last_error) == Delivery::delivered) return true;
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(last_error);
    std::this_thread::sleep_for(kRetryPause);
  }
}

void SingleInstance::start(Callback callback) {
  callback_ = std::move(callback);
  thread_ = std::make_unique<Thread>();
  thread_->thread = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    bool ours = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
    if (ours) {
      auto line = read_line(fd, std::chrono::seconds(2));
      auto message = line ? decode_hand_over(*line) : std::nullopt;
      if (message) {
        if (callback_) callback_(std::move(*message));
        send_all(fd, kAck);
      }
    }
    ::close(fd);
  }
}

SingleInstance::~SingleInstance() {
  if (thread_) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_->thread.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kembry::platform
