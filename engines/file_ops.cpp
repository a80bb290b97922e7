/*
 * Default FileOps steps that forward to POSIX calls and std::filesystem and turn each failure into
 * an error_code. Deploy code reaches them through a FileOps reference, and real_file_ops gives the
 * one shared default instance.
 */
#include "engines/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/json_text.hpp"

namespace kembry::engines {

namespace fs = std::filesystem;

std::error_code FileOps::rename(const fs::path& from, const fs::path& to) {
  // ::rename reports failure through errno, which is wrapped in the system category.
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::system_category()};
  return {};
}

std::error_code FileOps::remove_all(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

std::error_code FileOps::create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return ec;
}

std::error_code FileOps::write_file(const fs::path& path, std::string_view text) {
  auto r = write_text_file(path, text);
  return r ? std::error_code{} : r.error();
}

std::error_code FileOps::replace_file(const fs::path& path, std::string_view text) {
  auto r = write_file_atomically(path, text);
  return r ? std::error_code{} : r.error();
}

void FileOps::sync_directory(const fs::path& path) {
  // O_DIRECTORY makes the open fail for anything but a folder; the fsync result is ignored, as the
  // header says.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

FileOps& real_file_ops() {
  // A function-local static, so it is created once on first use and shared by every caller.
  static FileOps ops;
  return ops;
}

}  // namespace kembry::engines
