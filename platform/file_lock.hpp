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
// Shared holders exclude only exclusive ones: many users of a thing against one that removes it.
enum class LockKind { exclusive, shared };

// A lock on a lock file, exclusive unless asked otherwise. The file is created (0600, never
// followed through a link) when missing and is left in place, except by remove_and_unlock.
class FileLock {
 public:
  enum class Outcome { acquired, busy };

  // `busy` only with LockWait::try_once. The error is the OS error text.
  static std::expected<std::pair<Outcome, FileLock>, std::string> acquire(const std::filesystem::path& path,
                                                                          LockWait wait,
                                                                          LockKind kind = LockKind::exclusive);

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
  // file notices on acquiring that the path names another file and starts again. Only for
  // exclusive holders: a shared one would pull the file from under the others.
  void remove_and_unlock();
  // For a shared holder: when no one else holds the file, takes it exclusively and removes it as
  // remove_and_unlock does; otherwise just unlocks and leaves the file to the others.
  void unlock_removing_if_last();

 private:
  FileLock(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  bool remove_ = false;
};

// The lock file beside `target`: "<dir>/.<file name>.lock", the name cut short (fit_name) when
// the whole would be too long for one name.
std::filesystem::path lock_path_beside(const std::filesystem::path& target);

}  // namespace kembry::platform
