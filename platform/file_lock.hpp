#pragma once
// OS file locks on owned descriptors. Locks are flock(2) locks: they
// belong to an open file description, so they conflict between threads of one process as well
// as between processes, and the kernel drops them when their holder dies (no stale lock after
// SIGKILL).
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/unique_fd.hpp"

namespace kembry::platform {

enum class LockWait { try_once, block };

// An exclusive lock on a lock file. The file is created (0600, never followed through a link)
// when missing and is left in place, except by remove_and_unlock.
class FileLock {
 public:
  enum class Outcome { acquired, busy };

  // `busy` only with LockWait::try_once. The error is the OS error text.
  static std::expected<std::pair<Outcome, FileLock>, std::string> acquire(const std::filesystem::path& path,
                                                                          LockWait wait);

  // Whether another open file description holds the lock right now (a holder in this process
  // counts too). A missing file has no holder.
  static std::expected<bool, std::string> held_elsewhere(const std::filesystem::path& path);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::move(other.path_)), remove_(std::exchange(other.remove_, false)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  // The lock file is removed when this lock goes (see remove_and_unlock): for lock files that
  // name one piece of work, which would otherwise pile up.
  void remove_when_done() { remove_ = true; }

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Renames the locked file while holding it; the lock follows the file.
  std::expected<void, std::string> rename_to(const std::filesystem::path& to);
  const std::filesystem::path& path() const { return path_; }
  void unlock() { fd_.reset(); }
  // Removes the lock file while still holding it, then unlocks. A waiter that opened the old
  // file notices on acquiring that the path names another file and starts again.
  void remove_and_unlock();

 private:
  FileLock(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  bool remove_ = false;
};

// The lock file beside `target`: "<dir>/.<file name>.lock".
std::filesystem::path lock_path_beside(const std::filesystem::path& target);

}  // namespace kembry::platform
