#pragma once
// Unpacking of release archives (ZIP, and tar.gz as Linux builds ship them). Nothing is ever
// written outside the destination: unsafe names are skipped, no write passes through a link,
// symbolic links are created last and only when they stay inside, and hard links only onto
// files the archive has put there before them. Sizes and checksums are verified.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kembry::engines {

// The texts of each failing step; "{}" receives the cause.
struct ExtractMessages {
  std::string open = "打开 ZIP 文件失败：{}";
  std::string directory = "ZIP 文件损坏或格式不支持：{}";
  std::string entry = "读取 ZIP 文件条目失败：{}";
  std::string make_dir = "创建解压目录失败：{}";
  std::string create_file = "创建解压文件失败：{}";
  std::string read = "解压文件失败：{}";
  std::string write = "解压文件失败：{}";
};

struct ExtractOptions {
  ExtractMessages messages;
  // Called after every chunk written, with the chunk's size.
  std::function<void(std::uint64_t bytes)> on_bytes;
};

struct ExtractReport {
  std::uint64_t files = 0;  // hard links among them
  std::uint64_t directories = 0;
  std::uint64_t links = 0;
  // Unsafe names, links that leave, hard links to anything but a file the archive put there
  // before them, devices, FIFOs.
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;
};

// The destination must exist. What was written before a failure stays for the caller to remove.
std::expected<ExtractReport, std::string> extract_archive(const std::filesystem::path& archive,
                                                          const std::filesystem::path& destination,
                                                          const ExtractOptions& options = {});

struct SizingMessages {
  std::string open = "打开 ZIP 文件失败：{}";
  std::string directory = "ZIP 文件损坏：{}";
  std::string entry = "读取 ZIP 文件信息失败：{}";
};

// Sum of the entries' uncompressed sizes, saturating; reads headers only where the format allows.
std::expected<std::uint64_t, std::string> archive_uncompressed_size(const std::filesystem::path& archive,
                                                                    const SizingMessages& messages = {});

// The stored name as a path below the destination ("a/b"), or nullopt when it is unsafe: a
// control character (NUL included), a drive or device prefix, a root separator, or a ".." above
// the top. "\" separates like "/"; "." is dropped and "a/../b" becomes "b". An empty result
// names the destination itself. Extraction also skips every entry whose name libarchive
// reports cut short at a NUL, with any entry that bears that shorter name.
std::optional<std::string> safe_relative_path(std::string_view stored_name);

// A link target that stays inside: relative, its ".." only at the start and never above the
// top, seen from the link's folder (`link_path` is the link's safe relative path).
bool link_target_stays_inside(std::string_view link_path, std::string_view target);

}  // namespace kembry::engines
