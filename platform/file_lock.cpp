#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_names.hpp"
#include "platform/process.hpp"

namespace kembry::platform {
namespace fs = std::filesystem;

namespace {

// Open file description locks over the whole file: a probe (F_OFD_GETLK) asks without taking
// anything, which flock cannot do.
struct flock whole_file(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  return l;
}

bool same_file(int fd, const fs::path& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::expected<std::pair<FileLock::Outcome, FileLock>, std::string> FileLock::acquire(const fs::path& path,
                                                                                     LockWait wait, LockKind kind) {
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return std::unexpected(os_error_text(errno));
    struct flock l = whole_file(kind == LockKind::shared ? F_RDLCK : F_WRLCK);
    int cmd = wait == LockWait::block ? F_OFD_SETLKW : F_OFD_SETLK;
    int rc;
    do {
      rc = ::fcntl(fd.get(), cmd, &l);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EAGAIN || errno == EACCES) return std::pair{Outcome::busy, FileLock()};
      return std::unexpected(os_error_text(errno));
    }
    // The holder before us may have removed the file as it let go: then this lock guards
    // nothing and the current file must be locked instead.
    if (same_file(fd.get(), path)) return std::pair{Outcome::acquired, FileLock(std::move(fd), path)};
  }
}

std::expected<bool, std::string> FileLock::held_elsewhere(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error_text(errno));
  }
  struct flock l = whole_file(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &l) != 0) return std::unexpected(os_error_text(errno));
  return l.l_type != F_UNLCK;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (remove_) remove_and_unlock();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    remove_ = std::exchange(other.remove_, false);
  }
  return *this;
}

FileLock::~FileLock() {
  if (remove_) remove_and_unlock();
}

std::expected<void, std::string> FileLock::rename_to(const fs::path& to) {
  if (::rename(path_.c_str(), to.c_str()) != 0) return std::unexpected(os_error_text(errno));
  path_ = to;
  return {};
}

void FileLock::remove_and_unlock() {
  if (!fd_.valid()) return;
  if (same_file(fd_.get(), path_)) ::unlink(path_.c_str());
  fd_.reset();
}

void FileLock::unlock_removing_if_last() {
  if (!fd_.valid()) return;
  // Converting the lock fails, keeping the shared one, while anyone else holds it.
  struct flock l = whole_file(F_WRLCK);
  if (::fcntl(fd_.get(), F_OFD_SETLK, &l) == 0) {
    remove_and_unlock();
  } else {
    fd_.reset();
  }
}

fs::path lock_path_beside(const fs::path& target) { return derived_path(target, ".", ".lock"); }

}  // namespace kembry::platform
