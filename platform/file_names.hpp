#pragma once
// Names made from another name: lock files, temporaries, partial downloads. The name they are
// made from may already be as long as a directory entry allows, so the derived name cuts it
// short (deterministically: every process derives the same name) instead of failing with
// "File name too long".
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kembry::platform {

// The longest single name, in bytes, of the file systems Kembry writes to.
inline constexpr std::size_t kMaxNameBytes = 255;

// `name` unchanged when `reserved` more bytes still fit in one name; otherwise its start (cut
// before a UTF-8 continuation byte), "~" and the first 16 hex digits of the SHA-256 of the whole
// name, kMaxNameBytes - reserved bytes in all.
std::string fit_name(std::string_view name, std::size_t reserved);

// `prefix` + fit_name(file name of `path`, prefix and suffix sizes) + `suffix`, beside `path`.
std::filesystem::path derived_path(const std::filesystem::path& path, std::string_view prefix,
                                   std::string_view suffix);

// The longest single name, in bytes, that the file system holding `folder` takes (pathconf
// NAME_MAX), asked of the nearest folder that exists; kMaxNameBytes when the system does not say.
std::size_t name_max_at(const std::filesystem::path& folder);

}  // namespace kembry::platform
