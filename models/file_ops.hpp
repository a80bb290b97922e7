#pragma once
// The few file operations whose failure a test must be able to inject (tests run as root, so
// permissions cannot make them fail). Production code uses real_file_ops().
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kembry::models {

class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // A rename that never replaces: fails with EEXIST when `to` exists.
  virtual std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual std::error_code remove(const std::filesystem::path& path);
  // Creates or truncates `path` and writes the bytes.
  virtual std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);
  // Copies a regular file's bytes, replacing `to`.
  virtual std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
};

FileOps& real_file_ops();

}  // namespace kembry::models
