#pragma once
// The installed llama.cpp environments under an environments root, with the repairs of older
// layouts (version folders migrated to runtime/, a missing version.txt written again).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.hpp"
#include "engines/platform_rules.hpp"

namespace kembry::engines {

struct LlamaInstallation {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string variant;
  std::string path;
  std::string executable;
  std::string installed_at;
  std::string asset;
};

ordered_json to_json(const LlamaInstallation& item);
ordered_json to_json(const std::vector<LlamaInstallation>& items);

// The official environment, or nothing.
std::expected<std::vector<LlamaInstallation>, std::string> scan_official_installations(
    std::string_view root, const PlatformRules& rules = host_rules());

// The official environment first, then every other llama.cpp environment in listing order.
std::expected<std::vector<LlamaInstallation>, std::string> list_all_installations(
    std::string_view root, const PlatformRules& rules = host_rules());

// The order of the other environments: folder names compared with ASCII letters folded to
// upper case, then byte by byte (as a Windows volume lists them), so the order is the same on
// every call and every file system.
bool listing_order_less(std::string_view a, std::string_view b);

// The last component of a path given as text, trailing separators ignored.
std::string last_component(std::string_view path_text);

}  // namespace kembry::engines
