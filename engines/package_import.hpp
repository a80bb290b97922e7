#pragma once
// Filling the official slot or a dedicated slot with archives the user picks by hand.
#include <expected>
#include <string>
#include <vector>

#include "engines/install_result.hpp"
#include "engines/services.hpp"

namespace kembry::engines {

struct PackageImportRequest {
  std::string environment_id;
  std::string environment_name;
  std::string version;
  std::string recommended_variant;
  std::string install_root;
};

std::expected<InstallResult, std::string> import_llama_environment(Services& services,
                                                                   const PackageImportRequest& request);

// The build label from the chosen file names (the first "cuda-" with digits after it), else
// "CPU" for the official slot or an empty or placeholder variant ("手动导入环境包", "版本检查中"),
// else the given variant.
std::string derive_import_variant(const std::vector<std::string>& file_names, bool official_slot,
                                  const std::string& recommended_variant);

// The given version, sanitised; for an empty or placeholder version ("等待导入", "正在检查版本"),
// or one that sanitises to nothing, the first "-b{digits}" of the file names, else
// "manual-import".
std::string derive_import_version(const std::vector<std::string>& file_names, const std::string& version);

// Checks the picked paths: each a regular file (links followed) with an archive extension.
// The error is "所选文件不是有效 ZIP：{path}".
std::expected<std::vector<std::string>, std::string> picked_archive_names(
    const std::vector<std::filesystem::path>& paths, const PlatformRules& rules);

}  // namespace kembry::engines
