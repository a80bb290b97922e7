#pragma once
// Unpacking a downloaded update: a tar.gz whose top level is the content of the install folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kembry::updater {

// Whether an entry name stays inside the folder it is unpacked into: relative, no ".."
// component. "./" prefixes and repeated slashes are harmless.
bool safe_entry_name(std::string_view name);
// Whether a link at `entry` (inside the folder) pointing at `target` stays inside the folder.
bool safe_link_target(std::string_view entry, std::string_view target);

// Unpacks into `destination`, an existing folder. Only files, folders and symbolic links whose
// names and targets stay inside it are written; any other entry refuses the whole archive
// (what was written stays for the caller to remove). Set-id and sticky bits are dropped.
std::expected<void, std::string> extract_update_archive(const std::filesystem::path& archive,
                                                        const std::filesystem::path& destination);

}  // namespace kembry::updater
