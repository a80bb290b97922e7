#pragma once
// FileOps whose chosen calls fail: tests run as root, so permissions cannot make them fail.
#include <functional>

#include "models/file_ops.hpp"

namespace kembry::test {

class FailingFileOps : public models::FileOps {
 public:
  // Called before each operation with its name ("rename", "remove", "write", "copy") and the
  // paths; a non-empty code fails the operation without doing it.
  std::function<std::error_code(std::string_view op, const std::filesystem::path& a, const std::filesystem::path& b)>
      fail;

  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto ec = check("rename", from, to)) return ec;
    return FileOps::rename(from, to);
  }
  std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto ec = check("rename", from, to)) return ec;
    return FileOps::rename_new(from, to);
  }
  std::error_code remove(const std::filesystem::path& path) override {
    if (auto ec = check("remove", path, {})) return ec;
    return FileOps::remove(path);
  }
  std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) override {
    if (auto ec = check("write", path, {})) return ec;
    return FileOps::write_file(path, bytes);
  }
  std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto ec = check("copy", from, to)) return ec;
    return FileOps::copy_file(from, to);
  }

 private:
  std::error_code check(std::string_view op, const std::filesystem::path& a, const std::filesystem::path& b) {
    return fail ? fail(op, a, b) : std::error_code();
  }
};

inline std::error_code io_error() { return {EIO, std::system_category()}; }

}  // namespace kembry::test
