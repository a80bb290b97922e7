#pragma once
// Names inside the environments root and inside each llama.cpp environment folder, and the
// environment.json + version.txt pair every installer writes.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/json_text.hpp"
#include "engines/file_ops.hpp"

namespace kembry::engines {

inline constexpr std::string_view kOfficialFolder = "llama.cpp";
inline constexpr std::string_view kRuntimeFolder = "runtime";
inline constexpr std::string_view kBackupFolder = ".runtime-backup";
// A runtime being undone is renamed here first, so no half-removed build ever stands as runtime.
inline constexpr std::string_view kDiscardFolder = ".runtime-discard";
inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kImportStagingPrefix = ".import-staging-";
inline constexpr std::string_view kCustomStagingFolder = ".import-staging";
inline constexpr std::string_view kLockFile = ".install.lock";
inline constexpr std::string_view kManifestFile = "environment.json";
inline constexpr std::string_view kVersionFile = "version.txt";
inline constexpr std::string_view kLibraryCacheFile = "environment-library-cache.json";
inline constexpr std::string_view kTransformersFolder = "transformers";
inline constexpr std::string_view kCustomPrefix = "custom-";
inline constexpr std::string_view kEngineName = "llama.cpp";
// A custom environment renamed aside by its deletion, until the removal has finished.
inline constexpr std::string_view kDeletingPrefix = ".deleting-";

// True when a dedicated slot folder is the official folder under another name: a link to it,
// the same folder on a volume that ignores letter case, or any folder named llama.cpp. No
// dedicated install or import may write there, whatever its id looked like.
bool is_official_folder(const std::filesystem::path& environments_root, const std::filesystem::path& folder);

// Keeps every ASCII letter, digit, ".", "-" and "_" and drops everything else.
// The characters a version keeps in folder and manifest names.
bool is_version_char(char c);
std::string sanitize_version(std::string_view version);

// The bytes of both files as they were before a writer replaced them (nullopt: absent).
struct ManifestSnapshot {
  std::optional<std::string> manifest;
  std::optional<std::string> version;
};
ManifestSnapshot take_manifest_snapshot(const std::filesystem::path& environment_folder);
void restore_manifest_snapshot(FileOps& ops, const std::filesystem::path& environment_folder,
                               const ManifestSnapshot& snapshot);

// The pair inside runtime/: both files, as bytes; nullopt unless the runtime carries both.
// Every install writes it there before the swap; runtimes of older installs have none.
std::optional<ManifestSnapshot> runtime_pair(const std::filesystem::path& environment_folder);

// The folder whose environment.json and version.txt describe the runtime: runtime/ when it
// carries its own pair (the folder's copy may lag behind it after a process ended mid-swap),
// else the environment folder.
std::filesystem::path description_folder(const std::filesystem::path& environment_folder);

// "environment.json.tmp-{pid}-{n}" / "version.txt.tmp-{pid}-{n}", the temporaries the pair's
// writers leave when their process ends between writing and renaming.
bool is_manifest_temp_name(std::string_view name);
// Removes them from the folder (files only; failures are left for a later sweep).
void sweep_manifest_temps(const std::filesystem::path& folder);
bool has_manifest_temps(const std::filesystem::path& folder);

struct ManifestWriteError {
  enum class Step { manifest, version } step;
  std::error_code error;
};

// environment.json (pretty, keys sorted), then "{version}\n" to version.txt, each through a
// temporary file and a rename so neither is ever seen half written.
std::expected<void, ManifestWriteError> write_manifest_pair(FileOps& ops, const std::filesystem::path& environment_folder,
                                                           const json& manifest, std::string_view version);

// Makes the folder's pair equal to `pair`, each file replaced only when it differs.
std::expected<void, ManifestWriteError> copy_manifest_pair(FileOps& ops, const std::filesystem::path& environment_folder,
                                                          const ManifestSnapshot& pair);

// Reads environment.json as an object; anything else (missing, unreadable, not UTF-8, not JSON,
// not an object) is an empty object.
json read_manifest_object(const std::filesystem::path& environment_folder);

// The member as text when it is a JSON string.
std::optional<std::string> manifest_text(const json& manifest, std::string_view key);

}  // namespace kembry::engines
