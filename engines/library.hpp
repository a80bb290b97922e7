#pragma once
// The environment library: the maker's list of dedicated environments, its strict reading, the
// cache file under the environments root, and the rule for an entry's folder name.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.hpp"
#include "engines/file_ops.hpp"

namespace kembry::engines {

struct SpecialEnvironmentConfig {
  std::string release_url;
  std::string name;
  std::string folder_name;
  std::string description;
  std::string cloud_download_url;
};

struct SpecialEnvironmentLibrary {
  std::string official_cloud_download_url;
  std::vector<SpecialEnvironmentConfig> environments;
  json others = json::object();  // top-level members of no known meaning, kept as they came
};

// The reading rules: known members matched exactly, each at most once per object, of the
// stated type (null is never a text); required entry members named in order when missing;
// unknown entry members dropped. No byte-order mark is accepted. The error is the description.
std::expected<SpecialEnvironmentLibrary, std::string> parse_environment_library(std::string_view text);

// Cache order: official_cloud_download_url, environments (all five members each), the others.
ordered_json to_ordered_json(const SpecialEnvironmentLibrary& library);
std::string serialize_library_cache(const SpecialEnvironmentLibrary& library);

// "读取本地环境库缓存失败：{}" / "本地环境库缓存格式无效：{}".
std::expected<SpecialEnvironmentLibrary, std::string> read_environment_library_cache(
    const std::filesystem::path& environments_root);

// Writes the cache through a temporary file of its own in the root, flushed, then renamed onto
// the cache, so concurrent syncs never mix their bytes and a failure keeps the old cache.
std::expected<void, std::string> write_environment_library_cache(FileOps& ops,
                                                                 const std::filesystem::path& environments_root,
                                                                 const std::string& content);

inline constexpr std::string_view kFolderNameRefused = "专属环境的解压后目录名无效，且不能与官方 llama.cpp 目录冲突。";

// Names that belong to something else in the environments root, in any letter case:
// llama.cpp, transformers, custom-*, the library cache, and every name starting with ".".
bool is_reserved_folder_name(std::string_view name);

// The trimmed name, or kFolderNameRefused.
std::expected<std::string, std::string> validate_special_folder_name(std::string_view name);

// The address, normalised, when it is an https address, else "" (a link the page opens must
// never be a local file or another scheme).
std::string https_link_or_empty(std::string_view url);

}  // namespace kembry::engines
