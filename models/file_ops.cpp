/*
 * Implements the production FileOps. Each operation reports failure as a returned error_code,
 * using std::filesystem's non-throwing overloads or Linux renameat2. real_file_ops hands out one
 * shared instance, which callers use unless a test passes its own.
 */
#include "models/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>

#include "platform/json_text.hpp"

namespace kembry::models {

std::error_code FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

std::error_code FileOps::rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the existence check and the rename a single kernel step, so a file that
  // appears at `to` is never overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  // Any other failure, such as a missing source or EEXIST itself, is returned as it is; only "flag
  // not supported" falls back.
  if (e != EINVAL && e != ENOSYS) return {e, std::system_category()};
  // A file system without RENAME_NOREPLACE: check, then rename.
  std::error_code ec;
  // symlink_status counts a dangling link at `to` as existing. Here the check and the rename are
  // two separate steps, unlike the kernel path above.
  if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) return {EEXIST, std::system_category()};
  return rename(from, to);
}

std::error_code FileOps::remove(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ec;
}

std::error_code FileOps::write_file(const std::filesystem::path& path, std::string_view bytes) {
  auto written = write_text_file(path, bytes);
  return written ? std::error_code() : written.error();
}

std::error_code FileOps::copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return ec;
}

FileOps& real_file_ops() {
  static FileOps ops;
  return ops;
}

}  // namespace kembry::models
