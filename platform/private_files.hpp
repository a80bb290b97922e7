#pragma once
// Files only their owner may read: folders 0700, files 0600, replaced whole through a
// temporary file so a failed write never destroys the version already on disk.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kembry::platform {

// Creates every missing folder of `dir` with mode 0700 and takes group and other access away
// from `dir` itself when it already existed with them.
std::expected<void, std::error_code> ensure_private_directory(const std::filesystem::path& dir);

// Writes a 0600 temporary file beside `path`, syncs it and renames it onto `path`; on any
// failure the temporary file is removed and `path` is left as it was.
std::expected<void, std::error_code> write_private_file_atomically(const std::filesystem::path& path,
                                                                   std::string_view bytes);

// Creates `path` with `bytes` (mode 0600) only when nothing is there yet; false when another
// writer got there first, in which case its file stays untouched.
std::expected<bool, std::error_code> create_private_file_exclusively(const std::filesystem::path& path,
                                                                     std::string_view bytes);

}  // namespace kembry::platform
