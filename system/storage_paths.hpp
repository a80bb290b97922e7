#pragma once
// The data root and its folders: the default root on the volume with the most free space, and
// the folder trees that the settings page asks for.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.hpp"
#include "system/system_sources.hpp"
#include "platform/volumes.hpp"

namespace kembry::system {

struct StoragePaths {
  std::string root;
  std::string model;
  std::string models;
  std::string output;
  std::string environments;
};

ordered_json to_json(const StoragePaths& paths);

// `root` joined with one folder name; the separator is not doubled.
std::string join_folder(std::string_view root, std::string_view name);

struct DataRootCandidate {
  std::filesystem::path data_root;  // already ends in Kembry-Data
  std::uint64_t available_bytes = 0;
};

// The writable volumes that may hold the default data root, in disk order: the one holding
// $HOME gives $HOME/Kembry-Data; /media/$USER/*, /run/media/$USER/* and /mnt/* give
// <mount>/Kembry-Data. "/" itself never does.
std::vector<DataRootCandidate> data_root_candidates(const std::vector<platform::Disk>& disks,
                                                    const std::vector<platform::MountEntry>& table,
                                                    const std::filesystem::path& home, std::string_view user,
                                                    const std::function<bool(const std::filesystem::path&)>& writable);

// The candidate with the most free space, the later one on a tie; none with 0 bytes free.
std::optional<std::filesystem::path> pick_default_data_root(const std::vector<DataRootCandidate>& candidates);

// Creates the root, ModelHub, MyOutputs and Environments in that order; the first failure ends it.
std::expected<StoragePaths, std::string> create_data_directories(std::string_view root);

std::expected<StoragePaths, std::string> get_default_storage_paths(const SystemSources& sources);
std::expected<StoragePaths, std::string> ensure_data_directories(std::string_view root_path);
std::expected<std::string, std::string> ensure_storage_directory(std::string_view path);

}  // namespace kembry::system
