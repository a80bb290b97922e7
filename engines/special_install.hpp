#pragma once
// Installing a dedicated environment from assets of one GitHub release.
#include <expected>
#include <string>
#include <vector>

#include "engines/install_result.hpp"
#include "engines/services.hpp"
#include "engines/special_releases.hpp"

namespace kembry::engines {

struct SpecialInstallRequest {
  std::string environment_id;
  std::string environment_name;
  std::string source_url;
  std::string recommended_variant;
  std::string version;
  std::vector<SpecialInstallAsset> assets;
  std::string install_root;
};

// The `assets` argument: objects {name, url, size_bytes, role} or arrays [name, url, size, role].
std::expected<std::vector<SpecialInstallAsset>, std::string> read_install_assets(const json& value);

// Every asset must belong to the release that `source_url` and `version` name, as GitHub lists
// it; they are unpacked into one folder that is swapped in as the runtime.
std::expected<InstallResult, std::string> install_special_llama_cpp(Services& services,
                                                                    const SpecialInstallRequest& request);

}  // namespace kembry::engines
