/*
 * Creates owner-only folders and files on Linux. Every file write first puts a complete, fsynced
 * 0600 file at a unique temporary name beside the target. From there the file is published either
 * by rename, which replaces the target, or by link, which fails when the name is already taken.
 * After publishing, the parent directory is fsynced so the new name persists.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace kembry::platform {
namespace {

// Wraps an errno value as a system_category error_code inside an unexpected.
std::unexpected<std::error_code> os_error(int e) { return std::unexpected(std::error_code(e, std::system_category())); }

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  // The counter is shared by all threads of the process. Together with the pid it keeps temporary
  // names from colliding: the third file for "a.json" in process 42 is "a.json.tmp-42-2".
  static std::atomic<unsigned> counter{0};
  auto tmp = path;
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter++);
  return tmp;
}

// A complete 0600 file at a fresh temporary name; removed again on failure.
std::expected<std::filesystem::path, std::error_code> write_temporary(const std::filesystem::path& path,
                                                                      std::string_view bytes) {
  auto tmp = temporary_beside(path);
  // O_EXCL and O_NOFOLLOW refuse an existing file or a symlink at the temporary name, so nothing
  // already there is written through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(e);
  };
  // The process umask may only narrow 0600, but an inherited ACL default could widen it.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (int e = write_all(fd, bytes)) return fail(e);
  // The data is synced before the file is renamed or linked, so the published name never points at
  // unwritten contents.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return os_error(e);
  }
  return tmp;
}

void sync_directory_of(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the directory persists the new directory entry. If the directory cannot be opened, the
  // step is skipped and the write still counts as done.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::error_code> ensure_private_directory(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    // Every prefix of the path is created in turn. EEXIST, which the root "/" also returns, just
    // moves on to the next component.
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return os_error(errno);
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  // Only the owner's bits are kept, so 0755 becomes 0700. A directory that has no group or other
  // bits is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) return os_error(errno);
  return {};
}

std::expected<void, std::error_code> write_private_file_atomically(const std::filesystem::path& path,
                                                                   std::string_view bytes) {
  auto tmp = write_temporary(path, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return os_error(e);
  }
  sync_directory_of(path);
  return {};
}

std::expected<bool, std::error_code> create_private_file_exclusively(const std::filesystem::path& path,
                                                                     std::string_view bytes) {
  // link() publishes the finished file under its name or fails when the name is taken, so a
  // reader never sees a half-written file and a racing writer never replaces the winner's.
  auto tmp = write_temporary(path, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  int rc = ::link(tmp->c_str(), path.c_str());
  // errno is saved before the unlink, which could overwrite it. The temporary name is removed
  // whether or not the link succeeded.
  int e = errno;
  ::unlink(tmp->c_str());
  if (rc == 0) {
    sync_directory_of(path);
    return true;
  }
  if (e == EEXIST) return false;
  return os_error(e);
}

}  // namespace kembry::platform
