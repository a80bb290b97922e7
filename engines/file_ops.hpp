#pragma once
// The file-system steps of installs whose failure a test must be able to inject (tests run as
// root, so permissions cannot make a rename fail). Everything else uses std::filesystem directly.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kembry::engines {

class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // A missing path is success.
  virtual std::error_code remove_all(const std::filesystem::path& path);
  virtual std::error_code create_directories(const std::filesystem::path& path);
  // In place: created or truncated, then written.
  virtual std::error_code write_file(const std::filesystem::path& path, std::string_view text);
  // Through a temporary file beside the target, flushed, then renamed onto it.
  virtual std::error_code replace_file(const std::filesystem::path& path, std::string_view text);
  // Flushes a folder's entries (after renames inside it); failures are not reported.
  virtual void sync_directory(const std::filesystem::path& path);
};

FileOps& real_file_ops();

}  // namespace kembry::engines
